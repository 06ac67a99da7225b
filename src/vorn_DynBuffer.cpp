// Growable heap byte buffer with a consumed front and a spare byte.

#include "vorn/DynBuffer.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace ZBV {

namespace {

// Storage of cap usable bytes plus the spare byte.
unsigned char* allocate_storage(size_t cap) {
    if (cap >= static_cast<size_t>(-1) / 2) throw std::bad_alloc();
    return new unsigned char[cap + 1];
}

size_t grown_capacity(size_t current, size_t needed) {
    const size_t doubled =
        current > static_cast<size_t>(-1) / 2 ? static_cast<size_t>(-1) : 2 * current;
    return needed > doubled ? needed : doubled;
}

} // namespace

DynBuffer::DynBuffer(size_t initial_capacity)
    : m_avail(initial_capacity),
      m_size(0),
      m_buff(allocate_storage(initial_capacity)),
      m_data(m_buff) {}

DynBuffer::DynBuffer(const DynBuffer& other)
    : m_avail(other.capacity()),
      m_size(other.m_size),
      m_buff(allocate_storage(other.capacity())),
      m_data(m_buff) {
    if (m_size) std::memcpy(m_buff, other.m_data, m_size);
}

DynBuffer::~DynBuffer() {
    delete[] m_buff;
}

DynBuffer& DynBuffer::operator=(const DynBuffer& other) {
    assign(other.data(), other.size());
    return *this;
}

void DynBuffer::swap(DynBuffer& other) {
    std::swap(m_avail, other.m_avail);
    std::swap(m_size, other.m_size);
    std::swap(m_buff, other.m_buff);
    std::swap(m_data, other.m_data);
}

void DynBuffer::make_room(size_t size_needed) {
    const size_t cap = capacity();
    if (size_needed > cap) {
        const size_t new_cap = grown_capacity(cap, size_needed);
        unsigned char* fresh = allocate_storage(new_cap);
        if (m_size) std::memcpy(fresh, m_data, m_size);
        delete[] m_buff;
        m_buff = m_data = fresh;
        m_avail = new_cap;
        return;
    }
    // The storage is large enough; reclaim the consumed front.
    if (m_size) std::memmove(m_buff, m_data, m_size);
    m_avail = cap;
    m_data = m_buff;
}

void DynBuffer::assign(const void* src, size_t len) {
    const size_t cap = capacity();
    if (len > cap) {
        const size_t new_cap = grown_capacity(cap, len);
        unsigned char* fresh = allocate_storage(new_cap);
        // Copy before freeing: src may lie inside the old storage.
        std::memcpy(fresh, src, len);
        delete[] m_buff;
        m_buff = m_data = fresh;
        m_avail = new_cap;
    } else {
        if (len && src != m_buff) std::memmove(m_buff, src, len);
        m_avail = cap;
        m_data = m_buff;
    }
    m_size = len;
}

size_t DynBuffer::append(const void* src, size_t len) {
    if (len == 0) return 0;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (m_size + len > m_avail && s >= m_buff && s <= m_buff + capacity()) {
        // src lies inside our own storage, which reserve moves or frees:
        // take a copy first.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[len]);
        std::memcpy(copy.get(), s, len);
        reserve(m_size + len);
        std::memcpy(m_data + m_size, copy.get(), len);
    } else {
        reserve(m_size + len);
        std::memcpy(m_data + m_size, s, len);
    }
    m_size += len;
    return len;
}

} // namespace ZBV
