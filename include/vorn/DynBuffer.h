#pragma once
// Growable heap byte buffer. Data is consumed from the front by moving the
// data start, room is reserved and committed at the back, and the storage
// always holds one spare byte beyond the capacity so that the contents can be
// zero-terminated without growing.

#include <cassert>
#include <cstddef>

#include "vorn/export.h"

namespace ZBV {

class VORN_EXPORT DynBuffer {
public:
    explicit DynBuffer(size_t initial_capacity);
    DynBuffer(const DynBuffer& other);
    ~DynBuffer();

    DynBuffer& operator=(const DynBuffer& other);
    void swap(DynBuffer& other);

    // Room for size_needed bytes counted from the data start (stored bytes
    // included): compacts first, grows (at least doubling) only if needed.
    void reserve(size_t size_needed) {
        if (size_needed > m_avail) make_room(size_needed);
    }

    size_t capacity() const { return static_cast<size_t>(m_data - m_buff) + m_avail; }
    // Bytes added by growing are not initialised.
    void resize(size_t sz) {
        reserve(sz);
        m_size = sz;
    }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    void clear() {
        m_avail += static_cast<size_t>(m_data - m_buff);
        m_data = m_buff;
        m_size = 0;
    }

    void assign(const void* src, size_t len);
    void assign(const void* begin, const void* end) {
        assign(begin, static_cast<size_t>(static_cast<const unsigned char*>(end) -
                                          static_cast<const unsigned char*>(begin)));
    }
    size_t append(const void* src, size_t len);

    // Consumes n bytes from the front; n >= size() empties the buffer.
    void erase(size_t n) {
#ifdef VORN_DEBUG
        assert(n <= m_size && "size <= m_size");
#endif
        if (n < m_size) {
            m_data += n;
            m_size -= n;
            m_avail -= n;
        } else {
            clear();
        }
    }

    unsigned char& operator[](size_t off) {
        return m_data[off];
    }
    const unsigned char& operator[](size_t off) const {
        return m_data[off];
    }

    unsigned char* data() {
        return m_data;
    }
    const unsigned char* data() const {
        return m_data;
    }
    unsigned char* begin() {
        return m_data;
    }
    const unsigned char* begin() const {
        return m_data;
    }
    unsigned char* end() {
        return m_data + m_size;
    }
    const unsigned char* end() const {
        return m_data + m_size;
    }

    // Zero-terminates the contents in the spare room and returns them as text.
    const char* c_str() const {
        m_data[m_size] = 0;
        return reinterpret_cast<const char*>(m_data);
    }
    char* c_str_nc() {
        m_data[m_size] = 0;
        return reinterpret_cast<char*>(m_data);
    }

    // Room for size_needed more bytes at end(); write there, then commit.
    unsigned char* reserve_write(size_t size_needed) {
        reserve(m_size + size_needed);
        return end();
    }
    unsigned char* get_data_for_writing(size_t size_needed) {
        return reserve_write(size_needed);
    }
    size_t commit_write(size_t data_written) {
#ifdef VORN_DEBUG
        assert(data_written + m_size <= m_avail && "data_written + m_size <= m_avail");
#endif
        m_size += data_written;
        return data_written;
    }

private:
    void make_room(size_t size_needed);

    size_t m_avail;
    size_t m_size;
    unsigned char* m_buff;
    unsigned char* m_data;
};

} // namespace ZBV
