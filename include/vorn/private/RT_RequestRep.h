#pragma once

#include <string>
#include <vector>

#include "vorn/detail/RT_Request.h"

namespace ZBV {

// The request's content; the consumer hands shared copies of it to the
// communication thread.
struct RT_RequestRep {
    typedef RT_Request::ReqType ReqType;
    typedef RT_Request::SymbolType SymbolType;

    int tag = -1;
    std::vector<int> tags;
    ReqType type = RT_Request::REQUEST_TYPE_WATCH;
    SymbolType symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    std::string service;
    std::string key;
    std::string options;
    std::string auth_token;
    RT_RequestRep* next = nullptr;
    bool m_bypass_filters = false;

    bool bypass_filters() const { return m_bypass_filters; }
    void bypass_filters(bool on) { m_bypass_filters = on; }
    // Back to the values of a new representation.
    void clear();

    bool is_extended_req() const { return key.find(',') != std::string::npos; }

    // Whether the request can go out as one message: every text within its
    // length field and the body within a message's limit.
    bool fits_frame() const;
    unsigned int size() const;
    int serialize(void* dest, unsigned int* bytes_written) const;
    int deserialize(const void* src, unsigned int src_len);
    int deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version);

    static int rep_freelist_total_size(bool);
};

} // namespace ZBV
