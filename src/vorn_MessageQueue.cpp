#include "vorn/private/MessageQueue.h"

#include <cassert>

#include "vorn/detail/RT_Message.h"
#include "vorn/private/monotonic_clock.h"

namespace ZBV {

void QueuedMsg::clear() {
    delete m_msg;
    m_msg = nullptr;
    m_enqueue_time = clock_type(clock_type::value_type(-1));
}

size_t MessageQueue::push_all(QueuedMsgs_t& in, size_t n) {
    assert(n == in.size());
    ScopedLock<Lockable> guard(*this);
    m_list.splice(m_list.end(), in);
    const size_t now = m_size.load(std::memory_order_relaxed) + n;
    m_size.store(now, std::memory_order_release);
    return now;
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& out) {
    QueuedMsgs_t taken;
    clock_type now;
    {
        ScopedLock<Lockable> guard(*this);
        now = monotonic_stamp();
        taken.swap(m_list);
        m_size.store(0, std::memory_order_release);
    }
    // Ages are summed outside the lock: the communication thread keeps
    // pushing while a long queue is walked.
    double age_sum = 0.0;
    size_t count = 0;
    for (const QueuedMsg& m : taken) {
        age_sum += m.age(now);
        ++count;
    }
    out.splice(out.end(), taken);
    return std::make_pair(count, age_sum);
}

void MessageQueue::clear() {
    QueuedMsgs_t doomed;
    {
        ScopedLock<Lockable> guard(*this);
        doomed.swap(m_list);
        m_size.store(0, std::memory_order_release);
    }
    // The messages are deleted outside the queue's lock.
}

} // namespace ZBV
