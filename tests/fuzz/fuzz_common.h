#pragma once

// The fuzzers' common steps: logging off, a hard stop on a broken property,
// and, for the round-trip fuzzers, encoding into a buffer of the size the
// object claims.

#include <cstdlib>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/private/RT_RequestRep.h"

namespace fuzz {

// The decoders log every refused input; that noise only slows the run.
inline void quiet_logs() {
    static const bool quiet = (ZBV::Logger::log_level(ZBV::VORN_LOG_NONE), true);
    (void)quiet;
}

inline void check(bool ok) {
    if (!ok) std::abort();
}

// serialize() into exactly size() bytes; *rc is what serialize() returned.
template <class Wire>
std::vector<unsigned char> encode(const Wire& obj, unsigned int* written, int* rc) {
    std::vector<unsigned char> out(obj.size());
    *written = 0;
    *rc = static_cast<int>(obj.serialize(out.data(), written));
    return out;
}

// Decodes a request in the form it was encoded in.
inline int decode_request(ZBV::RT_RequestRep& r, const std::vector<unsigned char>& in,
                          unsigned int n, bool extended) {
    return extended ? r.deserialize_ext(in.data(), n, 1) : r.deserialize(in.data(), n);
}

// Every request field both wire forms carry (the tags differ between them).
inline bool same_request_fields(const ZBV::RT_RequestRep& a, const ZBV::RT_RequestRep& b) {
    return a.type == b.type && a.symbol_type == b.symbol_type && a.service == b.service &&
           a.key == b.key && a.options == b.options && a.auth_token == b.auth_token;
}

} // namespace fuzz
