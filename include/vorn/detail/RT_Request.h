#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "vorn/export.h"

namespace ZBV {

struct RT_RequestRep;

// What the client asks of the server: watch, snapshot, cancel, login or
// logout. A key holding commas names several instruments and makes the
// request extended (one tag per instrument).
class VORN_EXPORT RT_Request {
public:
    // Fixed underlying type: any byte read from the wire is a valid value.
    enum ReqType : int {
        REQUEST_TYPE_WATCH = 1,
        REQUEST_TYPE_SNAP = 2,
        REQUEST_TYPE_CANCEL = 3,
        REQUEST_TYPE_LOGIN = 4,
        REQUEST_TYPE_LOGOUT = 5
    };
    enum SymbolType : int {
        SYMBOL_TYPE_UNKNOWN = 0,
        SYMBOL_TYPE_NATIVE = 1,
        SYMBOL_TYPE_CUSIP = 2,
        SYMBOL_TYPE_ISIN = 3,
        SYMBOL_TYPE_SEDOL = 4
    };

    RT_Request();
    // The key goes through set_key, so "SERVICE::KEY" sets both.
    RT_Request(const char* service, const char* key, bool snapshot_only = false,
               SymbolType symbol_type = SYMBOL_TYPE_UNKNOWN, const char* options = nullptr,
               const char* auth_token = nullptr);
    RT_Request(ReqType type, const char* service, const char* key, const char* options,
               const char* auth_token);
    // Decodes the plain wire form; the decoder's result goes to *error.
    RT_Request(const void* src, int src_len, int* error);
    RT_Request(const RT_Request& other);
    RT_Request& operator=(const RT_Request& other);
    ~RT_Request();

    RT_Request& set_type(ReqType t);
    RT_Request& set_symbol_type(SymbolType t);
    RT_Request& set_snapshot(bool snapshot);
    RT_Request& set_service(const char* service);
    RT_Request& set_service(const char* service, int len);
    RT_Request& set_key(const char* key);
    RT_Request& set_key(const char* key, int len);
    RT_Request& set_options(const char* options);
    RT_Request& set_options(const char* options, int len);
    RT_Request& set_auth(const char* token);
    RT_Request& set_auth(const char* token, int len);

    int get_tag() const;
    const std::vector<int>& tags() const;
    ReqType get_type() const;
    SymbolType get_symbol_type() const;
    const char* get_service(int* len = nullptr) const;
    const char* get_key(int* len = nullptr) const;
    const char* get_options(int* len = nullptr) const;
    const char* get_auth(int* len = nullptr) const;
    bool is_snapshot() const;
    bool is_extended_req() const;

    // Wire forms (plain, or extended when the key holds a comma).
    unsigned int size() const;
    // Writes size() bytes; refuses (RT_E_LIMIT, nothing written) a request
    // whose texts do not fit their wire lengths.
    int serialize(void* dest, unsigned int* bytes_written) const;
    int deserialize(const void* src, unsigned int src_len);
    int deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version);

    // Key lists of the bulk form.
    int decode_key(std::vector<std::string>& symbols) const;
    int encode_key(const std::vector<std::string>& symbols);
    int split(const std::vector<std::string>& req_keys, std::vector<RT_Request>& reqs) const;

    RT_RequestRep* get_rep() { return rep; }
    const RT_RequestRep* get_rep() const { return rep; }

private:
    RT_RequestRep* rep;
};

VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_Request& r);

} // namespace ZBV
