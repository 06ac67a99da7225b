// SOCKS 4/4a and 5 message bytes: requests built into a buffer, replies
// judged and decoded from the bytes read so far. No I/O and no logging here;
// the connect functions in vorn_SocksClient own the socket and the log lines.

#include "vorn/private/SocksCodec.h"

#include <cstring>

#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/numeric.h"

namespace ZBV {
namespace socks {

namespace {

const unsigned char SOCKS_V4 = static_cast<unsigned char>(SOCKS_PROTOCOL_4);
const unsigned char SOCKS_V5 = static_cast<unsigned char>(SOCKS_PROTOCOL_5);

void append_u16(SocksBuffer& out, unsigned short v) {
    unsigned char b[2];
    setuint16be(b, v);
    out.append(b, 2);
}

void append_u32(SocksBuffer& out, unsigned int v) {
    unsigned char b[4];
    setuint32be(b, v);
    out.append(b, 4);
}

// The text and its zero byte.
void append_zstring(SocksBuffer& out, const char* s) {
    if (s) out.append(s, std::strlen(s));
    out.append(static_cast<unsigned char>(0));
}

// One length byte and the text; the caller has checked the length.
void append_counted(SocksBuffer& out, const char* s, size_t len) {
    out.append(static_cast<unsigned char>(len));
    out.append(s, len);
}

} // namespace

void build_v4_request(SocksBuffer& out, unsigned int ip, unsigned short port, const char* uname,
                      const char* host) {
    out.clear();
    out.append(SOCKS_V4);
    out.append(SOCKS_CMD_TCP_CONNECT);
    append_u16(out, port);
    append_u32(out, host ? 1u : ip); // 0.0.0.1: the gateway resolves the name behind
    append_zstring(out, uname);
    if (host) append_zstring(out, host);
}

void build_v5_offer(SocksBuffer& out, bool with_credentials) {
    out.clear();
    out.append(SOCKS_V5);
    out.append(static_cast<unsigned char>(with_credentials ? 2 : 1));
    out.append(SOCKS_AUTH_METHOD_NONE);
    if (with_credentials) out.append(SOCKS_AUTH_METHOD_UPASS);
}

bool build_v5_auth(SocksBuffer& out, const char* uname, const char* pass) {
    out.clear();
    const size_t ulen = std::strlen(uname);
    const size_t plen = std::strlen(pass);
    if (ulen > SOCKS_MAX_FIELD || plen > SOCKS_MAX_FIELD) return false;
    out.append(SOCKS_AUTH_PROTOCOL);
    append_counted(out, uname, ulen);
    append_counted(out, pass, plen);
    return true;
}

namespace {
void append_v5_request_head(SocksBuffer& out, unsigned char atyp) {
    out.clear();
    out.append(SOCKS_V5);
    out.append(SOCKS_CMD_TCP_CONNECT);
    out.append(static_cast<unsigned char>(0));
    out.append(atyp);
}
} // namespace

void build_v5_request_ipv4(SocksBuffer& out, unsigned int ip, unsigned short port) {
    append_v5_request_head(out, SOCKS_ATYP_IPV4);
    append_u32(out, ip);
    append_u16(out, port);
}

bool build_v5_request_name(SocksBuffer& out, const char* host, size_t host_len,
                           unsigned short port) {
    out.clear();
    if (host_len > SOCKS_MAX_FIELD) return false;
    append_v5_request_head(out, SOCKS_ATYP_DOMAINNAME);
    append_counted(out, host, host_len);
    append_u16(out, port);
    return true;
}

V4Reply decode_v4_reply(const unsigned char* reply) {
    if (reply[1] == SOCKS4_GRANTED) return V4Reply::granted;
    if (reply[1] == SOCKS4_REJECTED) return V4Reply::rejected;
    return V4Reply::identd;
}

int v5_reply_error(unsigned int reply_code) {
    // Reply codes of RFC 1928; 1, 2 and the unassigned ones have no errno.
    static const int SOCKS_ERROR_TABLE[] = {
        0,                      // succeeded
        -1,                     // general SOCKS server failure
        -1,                     // connection not allowed by ruleset
        SYS_ERROR_ENETUNREACH,  // network unreachable
        SYS_ERROR_EHOSTUNREACH, // host unreachable
        SYS_ERROR_ECONNREFUSED, // connection refused
        SYS_ERROR_ETIMEDOUT,    // TTL expired
        SYS_ERROR_EOPNOTSUPP,   // command not supported
        SYS_ERROR_EAFNOSUPPORT, // address type not supported
    };
    const unsigned int n = sizeof SOCKS_ERROR_TABLE / sizeof SOCKS_ERROR_TABLE[0];
    return reply_code < n ? SOCKS_ERROR_TABLE[reply_code] : -1;
}

size_t v5_reply_size(const unsigned char* bytes, size_t have) {
    if (have < SOCKS5_REPLY_HEAD_SIZE) return SOCKS5_REPLY_HEAD_SIZE;
    if (bytes[1] != SOCKS_SUCCESS) return SOCKS5_REPLY_HEAD_SIZE;
    switch (bytes[3]) {
    case SOCKS_ATYP_IPV4:
        return SOCKS5_REPLY_HEAD_SIZE + 4 + 2;
    case SOCKS_ATYP_IPV6:
        return SOCKS5_REPLY_HEAD_SIZE + 16 + 2;
    case SOCKS_ATYP_DOMAINNAME:
        if (have < SOCKS5_REPLY_HEAD_SIZE + 1) return SOCKS5_REPLY_HEAD_SIZE + 1;
        return SOCKS5_REPLY_HEAD_SIZE + 1 + bytes[SOCKS5_REPLY_HEAD_SIZE] + 2;
    default:
        // Of unknown length: the head is all that can be read.
        return SOCKS5_REPLY_HEAD_SIZE;
    }
}

bool decode_v5_reply(const unsigned char* bytes, size_t n, V5Reply* reply) {
    if (n < SOCKS5_REPLY_HEAD_SIZE || v5_reply_size(bytes, n) != n) return false;
    reply->error = v5_reply_error(bytes[1]);
    reply->bound_known = false;
    reply->bound_addr = "unknown";
    if (reply->error != 0) return true;
    const unsigned char* addr = bytes + SOCKS5_REPLY_HEAD_SIZE;
    if (bytes[3] == SOCKS_ATYP_IPV4) {
        reply->bound_addr = sys_ip_port_to_string(getuint32be(addr), getuint16be(addr + 4));
        reply->bound_known = true;
    } else if (bytes[3] == SOCKS_ATYP_DOMAINNAME) {
        const size_t len = addr[0];
        reply->bound_addr.assign(reinterpret_cast<const char*>(addr + 1), len);
        reply->bound_addr += ':';
        reply->bound_addr += std::to_string(getuint16be(addr + 1 + len));
        reply->bound_known = true;
    }
    return true;
}

} // namespace socks
} // namespace ZBV
