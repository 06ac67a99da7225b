#include "vorn/private/MessageQueue.h"

#include <cassert>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/sys/networking.h"

namespace ZBV {

void QueuedMsg::clear() {
    delete m_msg;
    m_msg = nullptr;
    m_enqueue_time = clock_type(clock_type::value_type(-1));
}

size_t MessageQueue::footprint(const RT_Message* msg) {
    // A list node holds the QueuedMsg and two links.
    const size_t node = sizeof(QueuedMsg) + 2 * sizeof(void*);
    if (!msg) return node;
    return node + sizeof(RT_Message) + sizeof(RT_MessageRep) + msg->size();
}

size_t MessageQueue::push_all(QueuedMsgs_t& in, size_t n) {
    assert(n == in.size());
    size_t added = 0;
    for (const QueuedMsg& m : in) added += footprint(m.get());
    ScopedLock<Lockable> guard(*this);
    m_list.splice(m_list.end(), in);
    m_bytes.store(m_bytes.load(std::memory_order_relaxed) + added, std::memory_order_release);
    const size_t now = m_size.load(std::memory_order_relaxed) + n;
    m_size.store(now, std::memory_order_release);
    return now;
}

void MessageQueue::wake_reader(bool was_at_bound) {
    if (!was_at_bound) return;
    const int sock = m_wake_sock.load(std::memory_order_acquire);
    if (sock == SYS_INVALID_SOCKET) return;
    const unsigned char zero = 0;
    int written = 0;
    // Sent without SIGPIPE, as every wake-up byte.
    const int e = sys_write_socket(sock, &zero, 1, &written);
    if (e != 0) ZLOG_S(VORN_LOG_ERROR, "Could not send notify e:" << e << "\n");
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& out) {
    QueuedMsgs_t taken;
    clock_type now;
    bool was_at_bound = false;
    {
        ScopedLock<Lockable> guard(*this);
        now = monotonic_stamp();
        was_at_bound = at_bound();
        taken.swap(m_list);
        m_size.store(0, std::memory_order_release);
        m_bytes.store(0, std::memory_order_release);
    }
    wake_reader(was_at_bound);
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
    bool was_at_bound = false;
    {
        ScopedLock<Lockable> guard(*this);
        was_at_bound = at_bound();
        doomed.swap(m_list);
        m_size.store(0, std::memory_order_release);
        m_bytes.store(0, std::memory_order_release);
    }
    wake_reader(was_at_bound);
    // The messages are deleted outside the queue's lock.
}

} // namespace ZBV
