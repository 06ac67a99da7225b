/*
 * Holds a key and a counter text behind a heap-held Impl. Copies duplicate the Impl, while moves
 * hand it over and leave the source with none. Impl overwrites the key's bytes with
 * OPENSSL_cleanse before they are freed.
 */
#include "vorn/KeyCounter.h"

#include <openssl/crypto.h>

#include <string>

namespace ZBV {

struct KeyCounter::Impl {
    std::string m_key;
    std::string m_counter;

    Impl(const char* key, const char* counter)
        : m_key(key != nullptr ? key : ""), m_counter(counter != nullptr ? counter : "") {}
    // The key is a secret: wiped before its memory goes back.
    ~Impl() {
        if (!m_key.empty()) OPENSSL_cleanse(&m_key[0], m_key.size());
    }
};

KeyCounter::KeyCounter() : impl(new Impl("", "")) {}

KeyCounter::KeyCounter(const char* key, const char* counter) : impl(new Impl(key, counter)) {}

KeyCounter::KeyCounter(const KeyCounter& other)
    : impl(other.impl ? new Impl(*other.impl) : nullptr) {}

KeyCounter& KeyCounter::operator=(const KeyCounter& other) {
    if (this == &other) return *this;
    impl.reset(other.impl ? new Impl(*other.impl) : nullptr);
    return *this;
}

KeyCounter::KeyCounter(KeyCounter&& other) noexcept : impl(std::move(other.impl)) {}

KeyCounter& KeyCounter::operator=(KeyCounter&& other) noexcept {
    if (this != &other) impl = std::move(other.impl);
    return *this;
}

KeyCounter::~KeyCounter() = default;

const char* KeyCounter::get_key() const {
    // With no Impl, as after a move, both getters return an empty text instead of reading through
    // null.
    return impl ? impl->m_key.c_str() : "";
}

const char* KeyCounter::get_counter() const {
    return impl ? impl->m_counter.c_str() : "";
}

std::ostream& operator<<(std::ostream& os, const KeyCounter& kc) {
    return os << "Key: " << kc.get_key() << std::endl
              << "Counter: " << kc.get_counter() << std::endl;
}

} // namespace ZBV
