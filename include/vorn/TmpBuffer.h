/*
 * Keeps _size bytes at _data, which points at the inline array or at a heap block; every storage
 * has one byte beyond _capacity, so c_str can terminate in place. Growth goes through
 * grown_capacity, allocate and replace_storage: the new block is filled before the old heap block
 * is freed, and capacity never shrinks, not even on clear. Writers either append or assign, or
 * call reserve_write, fill up to n bytes at the returned pointer, then commit_write the count
 * actually written.
 */
#pragma once
// Byte buffer for local variables: starts on an inline array and moves to the
// heap only when it must grow. Never copied, never created with new.

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

namespace ZBV {

template <int INITIAL_CAPACITY>
class TmpBuffer {
    static_assert(INITIAL_CAPACITY > 0, "TmpBuffer needs inline room");

public:
    TmpBuffer() : _data(_tmp_buff), _capacity(INITIAL_CAPACITY), _size(0) {}
    ~TmpBuffer() {
        if (_data != _tmp_buff) delete[] _data;
    }

    void reserve(size_t n) {
        if (n > _capacity) grow(n);
    }
    size_t capacity() const { return _capacity; }
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

    unsigned char* data() { return _data; }
    const unsigned char* data() const { return _data; }
    unsigned char* begin() { return _data; }
    const unsigned char* begin() const { return _data; }
    unsigned char* end() { return _data + _size; }
    const unsigned char* end() const { return _data + _size; }

    unsigned char& operator[](size_t i) { return _data[i]; }
    const unsigned char& operator[](size_t i) const { return _data[i]; }

    void clear() { _size = 0; }
    // Bytes beyond the old size keep whatever the storage held; growing copies only the first
    // _size bytes.
    void resize(size_t sz) {
        reserve(sz);
        _size = sz;
    }

    // Drops n bytes from the front (data always begins at _data).
    void erase(size_t n) {
#ifdef VORN_DEBUG
        assert(n <= _size && "n <= _size");
#endif
        // Erasing _size bytes or more just empties the buffer, with nothing moved.
        if (n >= _size) {
            _size = 0;
            return;
        }
        std::memmove(_data, _data + n, _size - n);
        _size -= n;
    }

    void assign(const void* src, size_t len) {
        if (len > _capacity) {
            // Copy before the old storage goes: src may lie inside it.
            unsigned char* fresh = allocate(grown_capacity(len));
            std::memcpy(fresh, src, len);
            replace_storage(fresh, grown_capacity(len));
        } else if (len) {
            // memmove because src may overlap the current contents, e.g. assigning from data() + 3
            // to drop a three-byte prefix.
            std::memmove(_data, src, len);
        }
        _size = len;
    }
    void assign(const void* begin, const void* end) {
        assign(begin, static_cast<size_t>(static_cast<const unsigned char*>(end) -
                                          static_cast<const unsigned char*>(begin)));
    }

    size_t append(const void* src, size_t len) {
        if (_size + len > _capacity) {
            // src may lie inside the storage that growing frees.
            unsigned char* fresh = allocate(grown_capacity(_size + len));
            std::memcpy(fresh, _data, _size);
            std::memcpy(fresh + _size, src, len);
            replace_storage(fresh, grown_capacity(_size + len));
        } else if (len) {
            std::memmove(_data + _size, src, len);
        }
        _size += len;
        return len;
    }
    size_t append(unsigned char byte) {
        reserve(_size + 1);
        _data[_size++] = byte;
        return 1;
    }

    unsigned char* reserve_write(size_t n) {
        reserve(_size + n);
        return _data + _size;
    }
    unsigned char* get_data_for_writing(size_t n) {
        return reserve_write(n);
    }
    // data_written must not exceed the n given to the preceding reserve_write; only debug builds
    // check it.
    size_t commit_write(size_t data_written) {
        _size += data_written;
#ifdef VORN_DEBUG
        assert(_size <= _capacity && "_size <= _capacity");
#endif
        return data_written;
    }

    // Zero-terminates in the spare byte; the inline array is mutable, so this
    // is a legitimate write even on a const buffer.
    const char* c_str() const {
        _data[_size] = 0;
        return reinterpret_cast<const char*>(_data);
    }
    char* c_str_nc() {
        _data[_size] = 0;
        return reinterpret_cast<char*>(_data);
    }

private:
    TmpBuffer(const TmpBuffer&) = delete;
    TmpBuffer& operator=(const TmpBuffer&) = delete;
    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    // At least double the current capacity, or exactly n when that is larger: from capacity 16,
    // asking for 20 gives 32 and asking for 40 gives 40. Requests above half the size_t range
    // throw bad_alloc before any storage changes.
    size_t grown_capacity(size_t n) const {
        if (n > static_cast<size_t>(-1) / 2 - 1) throw std::bad_alloc();
        return n > 2 * _capacity ? n : 2 * _capacity;
    }
    static unsigned char* allocate(size_t cap) {
        // The extra byte is the terminator slot used by c_str, matching the inline array's
        // INITIAL_CAPACITY + 1.
        return new unsigned char[cap + 1];
    }
    void replace_storage(unsigned char* fresh, size_t cap) {
        // The inline array is never freed; once the buffer moves to the heap, it does not return
        // to the inline array.
        if (_data != _tmp_buff) delete[] _data;
        _data = fresh;
        _capacity = cap;
    }
    void grow(size_t n) {
        const size_t cap = grown_capacity(n);
        unsigned char* fresh = allocate(cap);
        if (_size) std::memcpy(fresh, _data, _size);
        replace_storage(fresh, cap);
    }

    unsigned char* _data;
    mutable unsigned char _tmp_buff[INITIAL_CAPACITY + 1];
    size_t _capacity;
    size_t _size;
};

} // namespace ZBV
