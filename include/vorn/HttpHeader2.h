#pragma once

#include <cstddef>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "vorn/export.h"
#include "vorn/utils/istream.h"
#include "vorn/utils/string.h"

namespace ZBV {

// Ordered list of header lines with a case-insensitive index and an exact
// count of the bytes of its serialized form.
class VORN_EXPORT HttpHeader2 {
public:
    typedef std::pair<std::string, std::string> value_type;
    typedef std::list<value_type> list_type;
    typedef list_type::iterator iterator;
    typedef list_type::const_iterator const_iterator;

    HttpHeader2();
    HttpHeader2(const HttpHeader2& other);
    HttpHeader2& operator=(const HttpHeader2& other);

    template <class T>
    HttpHeader2& set(const std::string& name, const T& value) {
        set_helper(name, ZBV::to_string(value));
        return *this;
    }

    template <class T>
    HttpHeader2& append(const std::string& name, const T& value) {
        append_helper(name, ZBV::to_string(value));
        return *this;
    }

    template <class T>
    bool get(const std::string& name, T* value) const {
        std::string text;
        if (!get_helper(name, text)) return false;
        *value = ZBV::from_string<T>(text);
        return true;
    }

    template <class T>
    T get(const std::string& name, T def_val) const {
        std::string text;
        if (!get_helper(name, text)) return def_val;
        return ZBV::from_string<T>(text);
    }

    std::string get(const std::string& name) const;

    bool exists(const std::string& name) const;
    void erase(const std::string& name);
    void clear();

    // Bytes `serialize` needs, terminating zero included.
    size_t serialize_size() const { return m_len; }

    // Writes "name: value\r\n" per header and a terminating zero; 0 on success.
    // Refuses (-1, nothing but the zero written) when a header could not travel
    // as one line: see `valid`.
    int serialize(char* dest, size_t* bytes_written) const;

    // Parses header lines from zero-terminated text: 0 at the empty line that
    // ends the header, 1 when more text is needed, -1 for a malformed line.
    int deserialize(const char* src, size_t* consumed);

    iterator begin() { return m_headers.begin(); }
    iterator end() { return m_headers.end(); }
    const_iterator begin() const { return m_headers.begin(); }
    const_iterator end() const { return m_headers.end(); }

    // A header line can carry a name and value only if neither can break the
    // line (CR, LF, NUL) and the name is non-empty without a colon.
    static bool valid_name(const std::string& name);
    static bool valid_value(const std::string& value);
    bool valid() const;

    // Secret headers (passwords, tokens, session ids, cookies) are masked
    // wherever a header reaches a log or a dump.
    static bool is_secret(const std::string& name);
    static const char* masked_text() { return "*****"; }
    // Copy of raw header text with the values of secret headers overwritten.
    static std::string mask_secrets(const char* text, size_t size);

private:
    typedef std::map<std::string, iterator> index_type;

    bool get_helper(const std::string& name, std::string& value) const;
    void set_helper(const std::string& name, const std::string& value);
    void append_helper(const std::string& name, const std::string& value);
    void rebuild_index();

    list_type m_headers;
    index_type m_searcher;
    size_t m_len;
};

// Each header as "name: value\n" in list order, secret values masked.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const HttpHeader2& header);

} // namespace ZBV
