#pragma once
// Messages on their way from the communication thread to the application.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "vorn/detail/Lock.h"
#include "vorn/utils/time.h"

namespace ZBV {

class RT_Message;

// Owns one heap-allocated message and the time it was queued at (a
// monotonic_stamp()).
// Copying transfers the message: the source is left empty.
class QueuedMsg {
public:
    QueuedMsg() : m_msg(nullptr), m_enqueue_time(clock_type::value_type(-1)) {}
    // Takes ownership of msg, which must come from new.
    QueuedMsg(RT_Message& msg, clock_type enqueue_time)
        : m_msg(&msg), m_enqueue_time(enqueue_time) {}
    QueuedMsg(RT_Message* msg, clock_type enqueue_time)
        : m_msg(msg), m_enqueue_time(enqueue_time) {}
    QueuedMsg(const QueuedMsg& other) : m_msg(other.m_msg), m_enqueue_time(other.m_enqueue_time) {
        other.m_msg = nullptr;
    }
    QueuedMsg& operator=(const QueuedMsg& other) {
        if (this != &other) {
            clear();
            m_msg = other.m_msg;
            m_enqueue_time = other.m_enqueue_time;
            other.m_msg = nullptr;
        }
        return *this;
    }
    ~QueuedMsg() { clear(); }

    // Deletes the message, if any.
    void clear();
    // Hands the message to the caller without deleting it.
    RT_Message* release() {
        RT_Message* m = m_msg;
        m_msg = nullptr;
        return m;
    }
    RT_Message* operator->() const { return m_msg; }
    operator RT_Message*() const { return m_msg; }
    RT_Message* get() const { return m_msg; }
    clock_type enqueue_time() const { return m_enqueue_time; }

    // Microseconds since queuing (now from the same clock); -1.0 without a message.
    double age(clock_type now) const {
        if (!m_msg) return -1.0;
        return now - m_enqueue_time;
    }

private:
    mutable RT_Message* m_msg;
    clock_type m_enqueue_time;
};

typedef std::list<QueuedMsg> QueuedMsgs_t;

// Besides the messages it counts the bytes they hold. At its byte bound the
// communication thread stops reading from the server; taking from a queue at
// its bound writes a wake-up byte into the wake socket so that the thread
// reads again.
class MessageQueue : public Lockable {
public:
    MessageQueue() : Lockable(false, false), m_size(0), m_bytes(0), m_bound(SIZE_MAX), m_wake_sock(-1) {}
    ~MessageQueue() { clear(); }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Moves all of in (n messages) to the back; returns the new size.
    size_t push_all(QueuedMsgs_t& in, size_t n);
    // Moves everything to the back of out; returns (count, sum of ages in us).
    std::pair<size_t, double> pop_all(QueuedMsgs_t& out);
    size_t size() const { return m_size.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    // Deletes every queued message.
    void clear();

    // Memory the queued messages hold, as estimated by footprint.
    size_t bytes() const { return m_bytes.load(std::memory_order_acquire); }
    // The queue holds at least its byte bound (SIZE_MAX: no bound).
    bool at_bound() const { return at_bound_with(0); }
    // The queue would be at its bound with extra bytes more (a batch not yet pushed).
    bool at_bound_with(size_t extra) const {
        return bytes() + extra >= m_bound.load(std::memory_order_relaxed);
    }
    void set_byte_bound(size_t bound) { m_bound.store(bound, std::memory_order_relaxed); }
    // The socket that a take from a queue at its bound wakes; -1 for none.
    void set_wake_socket(int sock) { m_wake_sock.store(sock, std::memory_order_release); }
    // Estimated memory of one queued message: its objects, list node and
    // wire size.
    static size_t footprint(const RT_Message* msg);

private:
    void wake_reader(bool was_at_bound);

    QueuedMsgs_t m_list;
    std::atomic<size_t> m_size;  // read without the lock by statistics getters
    std::atomic<size_t> m_bytes; // written under the lock, read without it
    std::atomic<size_t> m_bound;
    std::atomic<int> m_wake_sock;
};

} // namespace ZBV
