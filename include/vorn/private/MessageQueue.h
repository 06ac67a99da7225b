#pragma once
// Messages on their way from the communication thread to the application.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vorn/detail/Lock.h"
#include "vorn/private/ServerEvents.h"
#include "vorn/utils/time.h"

namespace ZBV {

class RT_Message;

// Owns one heap-allocated message, the time it was queued at (a
// monotonic_stamp()) and, for an event, its position among the server's
// events (ServerEvents.h); a message the library makes itself comes after
// every event. Move-only: moving transfers the message and leaves the source
// empty.
class QueuedMsg {
public:
    QueuedMsg() : m_msg(nullptr), m_enqueue_time(clock_type::value_type(-1)) {}
    // Takes ownership of msg, which must come from new.
    QueuedMsg(RT_Message& msg, clock_type enqueue_time)
        : m_msg(&msg), m_enqueue_time(enqueue_time) {}
    QueuedMsg(RT_Message* msg, clock_type enqueue_time, EventPos position = kAfterEveryEvent)
        : m_msg(msg), m_enqueue_time(enqueue_time), m_position(position) {}
    QueuedMsg(QueuedMsg&& other) noexcept
        : m_msg(other.m_msg), m_enqueue_time(other.m_enqueue_time), m_position(other.m_position) {
        other.m_msg = nullptr;
    }
    QueuedMsg& operator=(QueuedMsg&& other) noexcept {
        if (this != &other) {
            clear();
            m_msg = other.m_msg;
            m_enqueue_time = other.m_enqueue_time;
            m_position = other.m_position;
            other.m_msg = nullptr;
        }
        return *this;
    }
    QueuedMsg(const QueuedMsg&) = delete;
    QueuedMsg& operator=(const QueuedMsg&) = delete;
    ~QueuedMsg() {
        if (m_msg) clear();
    }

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
    EventPos position() const { return m_position; }

    // Microseconds since queuing (now from the same clock); -1.0 without a message.
    double age(clock_type now) const {
        if (!m_msg) return -1.0;
        return now - m_enqueue_time;
    }

private:
    RT_Message* m_msg;
    clock_type m_enqueue_time;
    EventPos m_position = kAfterEveryEvent;
};

// Queued messages in order, in one block rather than a node each: taking
// from the front moves a start index, and a whole block changes hands
// between the queue and its taker (splice into an empty one swaps blocks),
// so steady traffic allocates nothing per message. Moving elements leaves
// them in order; iterators are those of the block.
class QueuedMsgs_t {
public:
    typedef std::vector<QueuedMsg>::iterator iterator;
    typedef std::vector<QueuedMsg>::const_iterator const_iterator;

    QueuedMsgs_t() = default;
    QueuedMsgs_t(QueuedMsgs_t&& other) noexcept { swap(other); }
    QueuedMsgs_t& operator=(QueuedMsgs_t&& other) noexcept {
        QueuedMsgs_t(std::move(other)).swap(*this);
        return *this;
    }

    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }
    iterator begin() { return m_items.begin() + static_cast<std::ptrdiff_t>(m_head); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin() + static_cast<std::ptrdiff_t>(m_head); }
    const_iterator end() const { return m_items.end(); }
    QueuedMsg& front() { return m_items[m_head]; }
    QueuedMsg& back() { return m_items.back(); }

    void push_back(QueuedMsg&& m) { m_items.push_back(std::move(m)); }
    template <class... Args>
    void emplace_back(Args&&... args) {
        m_items.emplace_back(std::forward<Args>(args)...);
    }
    // Destroys the front element (deleting its message, if it still has one).
    void pop_front() {
        m_items[m_head].clear();
        if (++m_head == m_items.size()) clear();
    }
    // Destroys every element; the block is kept for reuse.
    void clear() {
        m_items.clear();
        m_head = 0;
    }
    iterator erase(iterator it) {
        const std::ptrdiff_t at = it - m_items.begin();
        m_items.erase(it);
        return m_items.begin() + at;
    }
    // Destroys the elements for which drop(element) holds, keeping the
    // order of the others; one pass.
    template <class Pred>
    void erase_if(Pred drop) {
        iterator kept = begin();
        for (iterator it = begin(); it != end(); ++it) {
            if (drop(*it)) continue;
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        m_items.erase(kept, m_items.end());
        if (empty()) clear();
    }
    // Moves all of other in front of pos (begin() or end() of this one, or
    // any position); other is left empty.
    void splice(const_iterator pos, QueuedMsgs_t& other);
    // Room for n elements in all without a new block.
    void reserve(size_t n) { m_items.reserve(m_head + n); }
    size_t capacity() const { return m_items.capacity() - m_head; }
    void swap(QueuedMsgs_t& other) noexcept {
        m_items.swap(other.m_items);
        std::swap(m_head, other.m_head);
    }

private:
    std::vector<QueuedMsg> m_items;
    size_t m_head = 0; // elements before it were taken
};

// Besides the messages it counts the memory they hold, and what its last
// take handed out until the taker is done with it: a taker works through a
// whole batch while the communication thread reads on, so both count toward
// the byte bound. At the bound the communication thread stops reading from
// the server; a take or release that brings the queue below its bound
// writes a wake-up byte into the wake socket so that the thread reads again.
class MessageQueue : public Lockable {
public:
    MessageQueue()
        : Lockable(false, false),
          m_size(0),
          m_bytes(0),
          m_taken_bytes(0),
          m_bound(SIZE_MAX),
          m_wake_sock(-1) {}
    ~MessageQueue() { clear(); }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Moves all of in (n messages) to the back; returns the new size.
    size_t push_all(QueuedMsgs_t& in, size_t n);
    // The same for a batch whose footprints the caller has summed already.
    size_t push_all(QueuedMsgs_t& in, size_t n, size_t bytes);
    // Moves everything to the back of out; returns (count, sum of ages in
    // us). What it moves counts as taken, in place of the previous take,
    // until the next pop_all or release_taken.
    std::pair<size_t, double> pop_all(QueuedMsgs_t& out);
    // The taker has handled or dropped what it took: it no longer counts.
    void release_taken();
    size_t size() const { return m_size.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    // Deletes every queued message; the last take no longer counts either.
    void clear();

    // Memory the queued messages hold, as estimated by footprint.
    size_t bytes() const { return m_bytes.load(std::memory_order_acquire); }
    // The same with the last take, still held by its taker: what the bound limits.
    size_t held_bytes() const { return bytes() + m_taken_bytes.load(std::memory_order_acquire); }
    // The queue holds at least its byte bound (SIZE_MAX: no bound).
    bool at_bound() const { return at_bound_with(0); }
    // The queue would be at its bound with extra bytes more (a batch not yet pushed).
    bool at_bound_with(size_t extra) const {
        return held_bytes() + extra >= m_bound.load(std::memory_order_relaxed);
    }
    void set_byte_bound(size_t bound) { m_bound.store(bound, std::memory_order_relaxed); }
    // The socket that a take from a queue at its bound wakes; -1 for none.
    void set_wake_socket(int sock) { m_wake_sock.store(sock, std::memory_order_release); }
    // Memory one queued message holds: its place in the queue's block, its
    // objects and every block they own, as allocated (capacities, not
    // sizes: a representation reused from the pool keeps its larger ones),
    // with the allocator's own overhead. Null: the place alone.
    static size_t footprint(const RT_Message* msg);

private:
    void wake_reader(bool resumed);

    QueuedMsgs_t m_list;
    std::atomic<size_t> m_size;        // read without the lock by statistics getters
    std::atomic<size_t> m_bytes;       // written under the lock, read without it
    std::atomic<size_t> m_taken_bytes; // of the last take; written under the lock
    std::atomic<size_t> m_bound;
    std::atomic<int> m_wake_sock;
    // Messages of the last pop_all, the size of the block it leaves;
    // written under the lock, read before it.
    std::atomic<size_t> m_last_taken{0};
};

} // namespace ZBV
