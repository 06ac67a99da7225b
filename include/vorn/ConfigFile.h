#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "vorn/export.h"
#include "vorn/utils/istream.h"
#include "vorn/utils/string.h"

namespace ZBV {

// Named parameters, each with an ordered list of string values, kept in the
// order of first definition. Read from a file, an "http" URL or a stream:
//
//   NAME = "value one", "value two"   // comment
//          "continued value"
//   # comment line
//   PATH = "%HOME%/x"                 # expands to another parameter or env var
//
// No lock inside: the owner serializes access.
class VORN_EXPORT ConfigFile {
public:
    typedef std::map<std::string, std::vector<std::string> > ParamMap;
    typedef std::vector<std::string>::const_iterator key_iterator;

    ConfigFile();
    ~ConfigFile();

    // Reads a path, "file" URL or "http" URL: 0, an error number, the HTTP
    // client's error or an HTTP status other than 200; 22 for other schemes.
    // Without append an "http" source empties the set before it is fetched,
    // so a failed "http" read leaves the set empty; a failed file read leaves
    // it as it was.
    int read(const char* uri, bool append = false, bool expand = true);
    int read(const std::string& uri, bool append = false, bool expand = true);
    int read(std::istream& in, bool append = false, bool expand = true);

    // Parses the text format; never fails (problems are WARN lines naming file).
    int read_stream(std::istream& in, const std::string& file, bool append);
    void expand_variables();

    // Writes "NAME = "v1", "v2"" lines in order of first definition; 0 or an
    // error number.
    int write(const std::string& file, bool append) const;

    ConfigFile& append(const ConfigFile& other, bool expand);

    bool exists(const std::string& name) const { return params.find(name) != params.end(); }
    bool empty() const { return params.empty(); }
    void clear();

    key_iterator keys_begin() const { return m_param_names.begin(); }
    key_iterator keys_end() const { return m_param_names.end(); }

    template <class T>
    ConfigFile& set(const std::string& name, const T& val) {
        return set_one(name, ZBV::to_string(val));
    }
    ConfigFile& set(const std::string& name, const char* val) {
        return set_one(name, val != nullptr ? std::string(val) : std::string());
    }
    ConfigFile& set_all(const std::string& name, const std::vector<std::string>& vals);

    // Every value of a parameter (null when it does not exist).
    const std::vector<std::string>* get_all(const std::string& name) const;

    template <class T>
    bool get(const std::string& name, T* val) const {
        const std::string* first = first_value(name);
        if (first == nullptr) return false;
        *val = ZBV::from_string<T>(*first);
        return true;
    }

    template <class T>
    T get(const std::string& name, T def_val) const {
        const std::string* first = first_value(name);
        return first != nullptr ? ZBV::from_string<T>(*first) : def_val;
    }

    std::string get(const std::string& name, const char* def_val) const {
        return get(name, std::string(def_val != nullptr ? def_val : ""));
    }

    std::string get(const std::string& name) const { return get(name, std::string()); }

    // Values that expansion may produce; a longer result is refused.
    static constexpr size_t MAX_EXPANDED_VALUE = 1024 * 1024;
    // References nested deeper than this are refused (the stack stays bounded).
    static constexpr size_t MAX_EXPANSION_DEPTH = 64;
    // What the parameters of an "http" source or a file may take: their texts
    // plus a fixed share per parameter and per value for the containers. A
    // source past it is refused with an ERROR line and 27 (EFBIG). A file
    // is read only when it is a regular file of at most as many bytes as an
    // "http" source may send, or /dev/null (empty); anything else is refused
    // as an unreadable file: 22 (21 for a directory), or 27 with an ERROR line
    // for a longer file.
    static constexpr size_t MAX_HTTP_PARAMETER_BYTES = 16 * 1024 * 1024;
    static constexpr size_t PARAMETER_OVERHEAD = 128;
    static constexpr size_t VALUE_OVERHEAD = 32;

    friend std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

private:
    struct Expansion;

    int read_file(const std::string& file, bool append);
    int read_http(const std::string& url, bool append);
    int read_registry(const std::string& uri, bool append);
    // Parses a source's text bounded by MAX_HTTP_PARAMETER_BYTES; a source
    // past it leaves the set as it was.
    int read_source(std::istream& in, const std::string& source, bool append);
    // read_stream that stops with EFBIG once the parameters it read take
    // more than max_bytes (counted as for MAX_HTTP_PARAMETER_BYTES).
    int read_stream_bounded(std::istream& in, const std::string& file, bool append,
                            size_t max_bytes);

    ConfigFile& set_one(const std::string& name, const std::string& value);
    std::vector<std::string>& define(const std::string& name);
    const std::string* first_value(const std::string& name) const;
    std::string expand(const std::string& name, Expansion& state);
    void expand_value(const std::string& name, std::string& value, Expansion& state);

    ParamMap params;
    std::vector<std::string> m_param_names;
};

// "ConfigFile:\n" then "  NAME = v1,v2\n" per parameter in order of first
// definition. Each value of a parameter whose name holds, in any case, pass,
// pwd, key, token, secret, session, cookie or authorization shows as "*****".
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

} // namespace ZBV
