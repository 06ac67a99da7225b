/*
 * Subclass of std::unordered_map whose default constructor asks for N0 (100) buckets up front.
 * Copying, assignment and at() forward unchanged to the base map.
 */
#pragma once
// Unordered map with the library's default bucket count.

#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace ZBV {

template <class Key, class T, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>,
          class Alloc = std::allocator<std::pair<const Key, T>>>
class HashMap : public std::unordered_map<Key, T, Hash, KeyEqual, Alloc> {
    typedef std::unordered_map<Key, T, Hash, KeyEqual, Alloc> base_type;

public:
    typedef typename base_type::size_type size_type;
    typedef typename base_type::hasher hasher;
    typedef typename base_type::key_equal key_equal;
    typedef typename base_type::allocator_type allocator_type;

    // The minimum bucket count passed to the base when none is given, so the first inserts do not
    // rehash; the base may create more buckets than this.
    static const size_type N0 = 100;

    explicit HashMap(size_type n = N0, const hasher& hf = hasher(),
                     const key_equal& eql = key_equal(), const allocator_type& a = allocator_type())
        : base_type(n, hf, eql, a) {}

    HashMap(const HashMap& other) : base_type(other) {}
    HashMap& operator=(const HashMap& other) = default;
    ~HashMap() {}

    // Throws std::out_of_range for an absent key, like the standard map.
    T& at(const Key& k) { return base_type::at(k); }
    const T& at(const Key& k) const { return base_type::at(k); }
};

// Definition of N0 outside the class, which code before C++17 needs whenever N0 is odr-used, for
// example when it is bound to a const reference.
template <class Key, class T, class Hash, class KeyEqual, class Alloc>
const typename HashMap<Key, T, Hash, KeyEqual, Alloc>::size_type
    HashMap<Key, T, Hash, KeyEqual, Alloc>::N0;

} // namespace ZBV
