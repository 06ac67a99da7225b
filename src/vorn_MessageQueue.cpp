#include "vorn/private/MessageQueue.h"

#include <algorithm>
#include <cassert>
#include <string>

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

void QueuedMsgs_t::splice(const_iterator pos, QueuedMsgs_t& other) {
    if (other.empty()) return;
    if (empty() && m_items.capacity() <= other.m_items.capacity()) {
        // The common hand-over: the whole block changes hands (the larger
        // one stays in use, the other goes back with other).
        swap(other);
        other.clear();
        return;
    }
    const size_t n = other.size();
    const size_t at = static_cast<size_t>(pos - m_items.cbegin());
    if (empty()) {
        clear();
        m_items.insert(m_items.end(), std::make_move_iterator(other.begin()),
                       std::make_move_iterator(other.end()));
    } else if (at == m_head && m_head >= n) {
        // In front: into the slots already taken, without moving the rest.
        m_head -= n;
        std::move(other.begin(), other.end(),
                  m_items.begin() + static_cast<std::ptrdiff_t>(m_head));
    } else {
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(at),
                       std::make_move_iterator(other.begin()),
                       std::make_move_iterator(other.end()));
    }
    other.clear();
}

namespace {

// What the allocator takes for a request of n bytes: n and its 8-byte
// header rounded up to 16, at least 32 (the usual 64-bit malloc).
size_t allocated(size_t n) {
    const size_t chunk = (n + 8 + 15) & ~size_t(15);
    return chunk < 32 ? 32 : chunk;
}

// A text's own block, when it is too long to be held inline.
size_t text_block(const std::string& s) {
    static const size_t inline_capacity = std::string().capacity();
    return s.capacity() > inline_capacity ? allocated(s.capacity() + 1) : 0;
}

} // namespace

size_t MessageQueue::footprint(const RT_Message* msg) {
    if (!msg) return sizeof(QueuedMsg);
    const RT_MessageRep& r = *msg->get_rep();
    const size_t id_block = sizeof(r.fids[0]) * (2 * static_cast<size_t>(r.fid_cap) + 1);
    return sizeof(QueuedMsg) + allocated(sizeof(RT_Message)) + allocated(sizeof(RT_MessageRep)) +
           allocated(id_block) + allocated(r.data.capacity() + 1) + text_block(r.key) +
           text_block(r.perms) + text_block(r.err_desc) + text_block(r.stale_reason) +
           text_block(r.m_originator_id);
}

size_t MessageQueue::push_all(QueuedMsgs_t& in, size_t n) {
    size_t added = 0;
    for (const QueuedMsg& m : in) added += footprint(m.get());
    return push_all(in, n, added);
}

size_t MessageQueue::push_all(QueuedMsgs_t& in, size_t n, size_t added) {
    assert(n == in.size());
    ScopedLock<Lockable> guard(*this);
    m_list.splice(m_list.end(), in);
    m_bytes.store(m_bytes.load(std::memory_order_relaxed) + added, std::memory_order_release);
    const size_t now = m_size.load(std::memory_order_relaxed) + n;
    m_size.store(now, std::memory_order_release);
    return now;
}

void MessageQueue::wake_reader(bool resumed) {
    if (!resumed) return;
    const int sock = m_wake_sock.load(std::memory_order_acquire);
    if (sock == SYS_INVALID_SOCKET) return;
    const unsigned char zero = 0;
    int written = 0;
    // Sent without SIGPIPE, as every wake-up byte.
    const int e = sys_write_socket(sock, &zero, 1, &written);
    if (e != 0) ZLOG_S(VORN_LOG_ERROR, "Could not send notify e:" << e << "\n");
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& out) {
    // An empty out takes the queue's block and leaves its own, emptied, for
    // the next pushes; a non-empty one gets the messages moved behind its own.
    const bool into_out = out.empty();
    QueuedMsgs_t taken;
    QueuedMsgs_t& fresh = into_out ? out : taken;
    // The block left to the queue should hold about as many as it holds
    // now, so that the reader's pushes do not grow it step by step, moving
    // what it holds each time. Made here, before the lock, by the taker.
    QueuedMsgs_t spare;
    const size_t expected = std::max(size(), m_last_taken.load(std::memory_order_relaxed));
    if (into_out && out.capacity() < expected) spare.reserve(expected);
    clock_type now;
    bool resumed = false;
    {
        ScopedLock<Lockable> guard(*this);
        now = monotonic_stamp();
        const bool was_at_bound = at_bound();
        fresh.swap(m_list);
        if (m_list.capacity() < spare.capacity()) m_list.swap(spare);
        m_last_taken.store(fresh.size(), std::memory_order_relaxed);
        m_size.store(0, std::memory_order_release);
        // The previous take is done with; this one is held instead.
        m_taken_bytes.store(m_bytes.load(std::memory_order_relaxed), std::memory_order_release);
        m_bytes.store(0, std::memory_order_release);
        resumed = was_at_bound && !at_bound();
    }
    wake_reader(resumed);
    // Ages are summed outside the lock: the communication thread keeps
    // pushing while a long queue is walked.
    double age_sum = 0.0;
    for (const QueuedMsg& m : fresh) age_sum += m.age(now);
    const size_t count = fresh.size();
    if (!into_out) out.splice(out.end(), taken);
    return std::make_pair(count, age_sum);
}

void MessageQueue::release_taken() {
    // Without a take held there is nothing to release, and no lock is taken.
    if (m_taken_bytes.load(std::memory_order_acquire) == 0) return;
    bool resumed = false;
    {
        ScopedLock<Lockable> guard(*this);
        const bool was_at_bound = at_bound();
        m_taken_bytes.store(0, std::memory_order_release);
        resumed = was_at_bound && !at_bound();
    }
    wake_reader(resumed);
}

void MessageQueue::clear() {
    QueuedMsgs_t doomed;
    bool resumed = false;
    {
        ScopedLock<Lockable> guard(*this);
        resumed = at_bound();
        doomed.swap(m_list);
        m_size.store(0, std::memory_order_release);
        m_bytes.store(0, std::memory_order_release);
        m_taken_bytes.store(0, std::memory_order_release);
    }
    wake_reader(resumed);
    // The messages are deleted outside the queue's lock.
}

} // namespace ZBV
