/*
 * Encodes, decodes and prints requests made of a type, a symbol type, a service, a key, options
 * and an auth token, in two big-endian wire forms. The short form carries one 32-bit tag and four
 * 16-bit-length strings. The extended form carries a counted list of 32-bit tags and gives the key
 * a 32-bit length. RT_Request owns one RT_RequestRep, allocated in every constructor and
 * deep-copied on copy, and forwards its setters, getters and wire calls to it. Parse failures log
 * a hex dump with the auth token's bytes masked, and printing shows only the token's size.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/private/WireReader.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

// The short form's fixed part: a 4-byte tag, the type and symbol-type bytes, and four 2-byte
// string lengths, with all strings empty.
const size_t MIN_REQUEST_BYTES = 14;
const size_t MAX_SHORT_TEXT = 0xFFFF;
const size_t MAX_LONG_TEXT = 0xFFFFFFFFu;

// A null pointer or a length of zero or less leaves dst empty rather than reading from s.
void assign_text(std::string& dst, const char* s, int len) {
    if (s && len > 0)
        dst.assign(s, static_cast<size_t>(len));
    else
        dst.clear();
}

int text_len(const char* s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

// The pointer stays valid only until the field changes or the request is destroyed.
const char* text_out(const std::string& s, int* len) {
    if (len) *len = static_cast<int>(s.size());
    return s.c_str();
}

// Where the reader found the token's bytes, so that an error dump can hide
// them; empty when the reader never reached the token.
struct TokenSpan {
    size_t from = 0;
    size_t to = 0;
};

// The hex dump of the whole input, with the token's bytes (as far as they
// lie inside it) shown as '*': a login request carries a secret there.
std::string dumped(const unsigned char* src, unsigned int len, TokenSpan token = TokenSpan()) {
    std::ostringstream os;
    // An empty span, which is the default, dumps the input unmasked.
    if (token.from >= token.to) {
        os << hex_dump(src, len, 0, 0xFFFFFFFFu);
    } else {
        std::string masked(reinterpret_cast<const char*>(src), len);
        // The span lies inside [0, len) because read_strings clips to against len and from is at
        // most len.
        masked.replace(token.from, token.to - token.from, token.to - token.from, '*');
        os << hex_dump(masked.data(), masked.size(), 0, 0xFFFFFFFFu);
    }
    return os.str();
}

// The dump uses length 0 when src is null, so a null input can be logged without being read.
int too_short(const unsigned char* src, unsigned int len) {
    // Under 14 bytes no token byte can be present.
    ZLOG_S(VORN_LOG_ERROR,
           "Parse overflow req must be >= 13 bytes" << dumped(src, src ? len : 0) << "\n");
    return RT_E_PROTOCOL;
}

int protocol_error(const unsigned char* src, unsigned int len, TokenSpan token = TokenSpan()) {
    ZLOG_S(VORN_LOG_ERROR, "RT_Request. Protocol error!!" << dumped(src, len, token) << "\n");
    return RT_E_PROTOCOL;
}

// The four strings from src + pos on; the key's length is 32-bit in the
// extended form. A string that does not fit is left unchanged and consumes
// nothing, so that the end check catches it. Returns the reading position.
size_t read_strings(RT_RequestRep& r, const unsigned char* src, size_t pos, unsigned int len,
                    bool long_key, TokenSpan* token) {
    const unsigned char* p = src + pos;
    const unsigned char* const e = src + len;
    p += parse_stringbe(p, e, &r.service);
    p += long_key ? parse_longstringbe(p, e, &r.key) : parse_stringbe(p, e, &r.key);
    p += parse_stringbe(p, e, &r.options);
    // The span is recorded only when the token's 2-byte length is present. For example, with 3
    // bytes left and a declared length of 10, the span covers the 1 byte that is there.
    if (e - p >= 2) {
        token->from = static_cast<size_t>(p - src) + 2;
        token->to = std::min<size_t>(token->from + getuint16be(p), len);
    }
    p += parse_stringbe(p, e, &r.auth_token);
    return static_cast<size_t>(p - src);
}

// Worked example: a short-form request with service "A", key "B" and empty options and token takes
// 14 + 2 = 16 bytes. In the extended form, 16 is 4 (count) + 2 (type bytes) + 2 + 4 + 2 + 2
// (lengths), plus 4 bytes per tag.
uint64_t wire_size(const RT_RequestRep& r) {
    uint64_t n = uint64_t(r.service.size()) + r.key.size() + r.options.size() + r.auth_token.size();
    return n + (r.is_extended_req() ? 16 + 4 * uint64_t(r.tags.size()) : 14);
}

// Every text within its length field: a longer one would go out with a
// wrapped length.
bool texts_fit(const RT_RequestRep& r) {
    return r.service.size() <= MAX_SHORT_TEXT && r.options.size() <= MAX_SHORT_TEXT &&
           r.auth_token.size() <= MAX_SHORT_TEXT &&
           r.key.size() <= (r.is_extended_req() ? MAX_LONG_TEXT : MAX_SHORT_TEXT);
}

// Secrets never reach a log line: only the token's size is shown.
void print_opaque(std::ostream& os, const std::string& token) {
    os << "AUTH:{OPAQUE sz=" << token.size() << "}";
}

} // namespace

// ---------------------------------------------------------------- RT_RequestRep

void RT_RequestRep::clear() {
    *this = RT_RequestRep();
}

// The argument is ignored, and every call logs a warning and returns 0.
int RT_RequestRep::rep_freelist_total_size(bool) {
    ZLOG_S(VORN_LOG_WARN,
           "RT_Request freeList is not maintained on Linux or when SmartHeap is enabled\n");
    return 0;
}

// Both checks are needed: each text can fit its length field while the total still exceeds the
// frame body limit.
bool RT_RequestRep::fits_frame() const {
    return texts_fit(*this) && wire_size(*this) <= RT_MAX_MSG_BODY;
}

unsigned int RT_RequestRep::size() const {
    // Truncates when the size exceeds unsigned int, but serialize refuses any request larger than
    // INT_MAX.
    return static_cast<unsigned int>(wire_size(*this));
}

// The buffer length is not checked, so dest must have room for size() bytes. The extended form is
// chosen by is_extended_req(), and in that case the tags list is written and the single tag is
// ignored.
int RT_RequestRep::serialize(void* dest, unsigned int* bytes_written) const {
    if (bytes_written) *bytes_written = 0;
    if (!dest) return RT_E_INVAL;
    const bool extended = is_extended_req();
    // The whole form must also be countable by size() and the int-sized writers.
    if (!texts_fit(*this) || tags.size() > static_cast<size_t>(INT32_MAX) ||
        wire_size(*this) > static_cast<uint64_t>(INT_MAX))
        return RT_E_LIMIT;

    unsigned char* const start = static_cast<unsigned char*>(dest);
    unsigned char* p = start;
    if (extended) {
        p += setint32be(p, static_cast<int32_t>(tags.size()));
        for (int t : tags) p += setint32be(p, t);
    } else {
        p += setint32be(p, tag);
    }
    *p++ = static_cast<unsigned char>(type);
    *p++ = static_cast<unsigned char>(symbol_type);
    p += setstringbe(p, service);
    p += extended ? setlongstringbe(p, key) : setstringbe(p, key);
    p += setstringbe(p, options);
    p += setstringbe(p, auth_token);
    // bytes_written stays 0 on every failure, because it was reset at entry.
    if (bytes_written) *bytes_written = static_cast<unsigned int>(p - start);
    return RT_NO_ERROR;
}

int RT_RequestRep::deserialize(const void* src_v, unsigned int src_len) {
    const unsigned char* const src = static_cast<const unsigned char*>(src_v);
    // The length is checked before the null test, so a null src with a short length reports a
    // protocol error and not RT_E_INVAL.
    if (src_len < MIN_REQUEST_BYTES) return too_short(src, src_len);
    if (!src) return RT_E_INVAL;

    tag = getint32be(src);
    // After a short-form read, tags holds exactly the one tag, so split and the extended-form
    // logic see a consistent list.
    tags.assign(1, tag);
    type = static_cast<ReqType>(src[4]);
    symbol_type = static_cast<SymbolType>(src[5]);
    TokenSpan token;
    const size_t pos = read_strings(*this, src, 6, src_len, false, &token);
    // Any leftover or missing bytes, including a string that did not fit, make the position differ
    // from src_len and the whole input a protocol error.
    return pos == src_len ? RT_NO_ERROR : protocol_error(src, src_len, token);
}

int RT_RequestRep::deserialize_ext(const void* src_v, unsigned int src_len, unsigned int) {
    const unsigned char* const src = static_cast<const unsigned char*>(src_v);
    if (src_len < MIN_REQUEST_BYTES) return too_short(src, src_len);
    if (!src) return RT_E_INVAL;

    const int32_t count = getint32be(src);
    if (count <= 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "Number of tags contained in the extended request should not be less than or equal "
               "to zero"
                   << dumped(src, src_len) << "\n");
        return RT_E_PROTOCOL;
    }
    // The tags must lie inside the input before any room is reserved for them.
    const uint64_t tags_end = 4 + 4 * static_cast<uint64_t>(count);
    if (tags_end > src_len) return protocol_error(src, src_len);

    // Earlier tags are discarded only after the bounds checks pass, but a later failure in the
    // strings leaves tags and the type bytes overwritten.
    tags.clear();
    tags.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        tags.push_back(getint32be(src + 4 + 4 * static_cast<size_t>(i)));
    size_t pos = static_cast<size_t>(tags_end);
    // The type and symbol-type bytes must follow the tags.
    if (pos + 2 > src_len) return protocol_error(src, src_len);
    type = static_cast<ReqType>(src[pos]);
    symbol_type = static_cast<SymbolType>(src[pos + 1]);
    TokenSpan token;
    pos = read_strings(*this, src, pos + 2, src_len, true, &token);
    return pos == src_len ? RT_NO_ERROR : protocol_error(src, src_len, token);
}

// ---------------------------------------------------------------- RT_Request

RT_Request::RT_Request() : rep(new RT_RequestRep) {}

// The service is set before the key, so a "SERVICE::KEY" key overrides the service argument. Null
// options or tokens leave those fields empty.
RT_Request::RT_Request(const char* service, const char* key, bool snapshot_only,
                       SymbolType symbol_type, const char* options, const char* auth_token)
    : rep(new RT_RequestRep) {
    set_service(service);
    rep->type = snapshot_only ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH;
    rep->symbol_type = symbol_type;
    set_key(key);
    if (options) set_options(options);
    if (auth_token) set_auth(auth_token);
}

RT_Request::RT_Request(ReqType type, const char* service, const char* key, const char* options,
                       const char* auth_token)
    : rep(new RT_RequestRep) {
    rep->type = type;
    set_service(service);
    set_key(key);
    // Null options or a null token clear the field, through assign_text.
    set_options(options);
    set_auth(auth_token);
}

// A negative length is rejected without reading src. The rc result is only reported through error,
// so callers must pass it to learn whether parsing failed.
RT_Request::RT_Request(const void* src, int src_len, int* error) : rep(new RT_RequestRep) {
    const int rc = src_len < 0 ? static_cast<int>(RT_E_INVAL)
                               : rep->deserialize(src, static_cast<unsigned int>(src_len));
    if (error) *error = rc;
}

RT_Request::RT_Request(const RT_Request& o) : rep(new RT_RequestRep(*o.rep)) {}

RT_Request& RT_Request::operator=(const RT_Request& o) {
    // Copies the contents into the existing rep, so rep keeps its own allocation and pointers from
    // earlier getters may dangle.
    if (this != &o) *rep = *o.rep;
    return *this;
}

RT_Request::~RT_Request() {
    delete rep;
}

RT_Request& RT_Request::set_type(ReqType t) {
    rep->type = t;
    return *this;
}

RT_Request& RT_Request::set_symbol_type(SymbolType t) {
    rep->symbol_type = t;
    return *this;
}

// Clearing the flag turns only a snapshot into a watch, so cancel, login and other types keep
// their type.
RT_Request& RT_Request::set_snapshot(bool snapshot) {
    if (snapshot)
        rep->type = REQUEST_TYPE_SNAP;
    else if (rep->type == REQUEST_TYPE_SNAP)
        rep->type = REQUEST_TYPE_WATCH;
    return *this;
}

RT_Request& RT_Request::set_service(const char* service) {
    return set_service(service, text_len(service));
}

RT_Request& RT_Request::set_service(const char* service, int len) {
    assign_text(rep->service, service, len);
    return *this;
}

RT_Request& RT_Request::set_key(const char* key) {
    return set_key(key, text_len(key));
}

// "SERVICE::KEY" names the service too; only the first "::" splits.
RT_Request& RT_Request::set_key(const char* key, int len) {
    // A null or empty key clears only the key, and the service is kept.
    if (!key || len <= 0) {
        rep->key.clear();
        return *this;
    }
    const size_t n = static_cast<size_t>(len);
    // Worked example: "NYSE::IBM" sets the service to "NYSE" and the key to "IBM". "A::B::C" gives
    // service "A" and key "B::C", and "::X" gives an empty service.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (key[i] == ':' && key[i + 1] == ':') {
            rep->service.assign(key, i);
            rep->key.assign(key + i + 2, n - i - 2);
            return *this;
        }
    }
    rep->key.assign(key, n);
    return *this;
}

RT_Request& RT_Request::set_options(const char* options) {
    return set_options(options, text_len(options));
}

RT_Request& RT_Request::set_options(const char* options, int len) {
    assign_text(rep->options, options, len);
    return *this;
}

RT_Request& RT_Request::set_auth(const char* token) {
    return set_auth(token, text_len(token));
}

RT_Request& RT_Request::set_auth(const char* token, int len) {
    assign_text(rep->auth_token, token, len);
    return *this;
}

int RT_Request::get_tag() const {
    return rep->tag;
}
const std::vector<int>& RT_Request::tags() const {
    return rep->tags;
}
RT_Request::ReqType RT_Request::get_type() const {
    return rep->type;
}
RT_Request::SymbolType RT_Request::get_symbol_type() const {
    return rep->symbol_type;
}
const char* RT_Request::get_service(int* len) const {
    return text_out(rep->service, len);
}
const char* RT_Request::get_key(int* len) const {
    return text_out(rep->key, len);
}
const char* RT_Request::get_options(int* len) const {
    return text_out(rep->options, len);
}
const char* RT_Request::get_auth(int* len) const {
    return text_out(rep->auth_token, len);
}
bool RT_Request::is_snapshot() const {
    return rep->type == REQUEST_TYPE_SNAP;
}
bool RT_Request::is_extended_req() const {
    return rep->is_extended_req();
}

unsigned int RT_Request::size() const {
    return rep->size();
}
int RT_Request::serialize(void* dest, unsigned int* bytes_written) const {
    return rep->serialize(dest, bytes_written);
}
int RT_Request::deserialize(const void* src, unsigned int src_len) {
    return rep->deserialize(src, src_len);
}
int RT_Request::deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version) {
    return rep->deserialize_ext(src, src_len, ext_version);
}

int RT_Request::decode_key(std::vector<std::string>& symbols) const {
    symbols.clear();
    // An empty key returns RT_E_PROTOCOL with symbols left empty.
    if (rep->key.empty()) {
        ZLOG_S(VORN_LOG_WARN, "RT_Request. Trying to decode empty key\n");
        return RT_E_PROTOCOL;
    }
    ZBV::split(&symbols, rep->key, ',', true, true);
    return 0;
}

int RT_Request::encode_key(const std::vector<std::string>& symbols) {
    rep->key.clear();
    // An empty vector leaves the key cleared and returns RT_E_PROTOCOL.
    if (symbols.empty()) {
        ZLOG_S(VORN_LOG_WARN, "RT_Request. Trying to encode empty vector\n");
        return RT_E_PROTOCOL;
    }
    join(&rep->key, symbols, ',');
    return 0;
}

// Builds one request per key that copies the type, service, options and token. When tags exist,
// request i gets tags[i]. A key in "SERVICE::KEY" form replaces the copied service through
// set_key.
int RT_Request::split(const std::vector<std::string>& req_keys,
                      std::vector<RT_Request>& reqs) const {
    reqs.clear();
    // An empty key list is not an error: it returns 0 with reqs left empty.
    if (req_keys.empty()) {
        ZLOG_S(VORN_LOG_WARN, "No valid symbols to create requests.\n");
        return 0;
    }
    // One tag per key: with fewer, some requests would go out untagged.
    if (!rep->tags.empty() && rep->tags.size() < req_keys.size()) {
        ZLOG_S(VORN_LOG_ERROR, "RT_Request. Cannot split " << req_keys.size() << " keys with "
                                                           << rep->tags.size() << " tags\n");
        return RT_E_INVAL;
    }
    reqs.reserve(req_keys.size());
    for (size_t i = 0; i < req_keys.size(); ++i) {
        RT_Request r;
        r.rep->type = rep->type;
        r.rep->service = rep->service;
        r.set_key(req_keys[i].data(), static_cast<int>(req_keys[i].size()));
        r.rep->options = rep->options;
        r.rep->auth_token = rep->auth_token;
        if (!rep->tags.empty()) r.rep->tag = rep->tags[i];
        // Each request is copied into the vector, which allocates a new rep per push.
        reqs.push_back(r);
    }
    return 0;
}

std::ostream& operator<<(std::ostream& os, const RT_Request& r) {
    const RT_RequestRep& q = *r.get_rep();
    // Watch and snapshot requests print their fields, omitting empty options and the token. Cancel
    // prints only the tag. Login, logout and unknown types always print the service, key, token
    // size and options.
    switch (q.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP:
        os << "REQ(T:" << q.tag << " K:" << q.key << " S:" << q.service
           << " snap:" << (r.is_snapshot() ? 1 : 0);
        if (!q.options.empty()) os << " o:" << q.options;
        if (!q.auth_token.empty()) {
            os << " a:";
            print_opaque(os, q.auth_token);
        }
        return os << ")";
    case RT_Request::REQUEST_TYPE_CANCEL:
        return os << "CXL(" << q.tag << ")";
    case RT_Request::REQUEST_TYPE_LOGIN:
        os << "LOGIN(" << q.service << "," << q.key << ",";
        print_opaque(os, q.auth_token);
        return os << "," << q.options << ")";
    default:
        os << (q.type == RT_Request::REQUEST_TYPE_LOGOUT ? "LOGOUT(" : "UNKNOWN(") << q.service
           << "," << q.key << ",";
        print_opaque(os, q.auth_token);
        return os << "," << q.options << ")";
    }
}

} // namespace ZBV
