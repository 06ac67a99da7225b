#pragma once
// SOCKS 4, 4a and 5 messages without any I/O: the requests the client builds
// and the replies it reads, bytes in and results out. The connect functions of
// the socket layer feed the gateway's replies to these decoders as they
// arrive, so every length a gateway sends is judged here before it is read.

#include <cstddef>
#include <string>

#include "vorn/TmpBuffer.h"

namespace ZBV {
namespace socks {

constexpr int SOCKS_BUFF_SIZE = 256;
constexpr unsigned char SOCKS_SUCCESS = 0;
constexpr unsigned char SOCKS_AUTH_METHOD_NONE = 0;
constexpr unsigned char SOCKS_AUTH_METHOD_UPASS = 2;
constexpr unsigned char SOCKS_AUTH_NOT_ACCEPTABLE = 0xFF;
constexpr unsigned char SOCKS_AUTH_PROTOCOL = 1;
constexpr unsigned char SOCKS_CMD_TCP_CONNECT = 1;
constexpr unsigned char SOCKS_CMD_TCP_BIND = 2;      // not used
constexpr unsigned char SOCKS_CMD_UDP_ASSOCIATE = 3; // not used
constexpr unsigned char SOCKS_ATYP_IPV4 = 1;
constexpr unsigned char SOCKS_ATYP_DOMAINNAME = 3;
constexpr unsigned char SOCKS_ATYP_IPV6 = 4;

// User names, passwords and host names travel behind one length byte.
constexpr size_t SOCKS_MAX_FIELD = 255;

constexpr unsigned char SOCKS4_GRANTED = 0x5A;
constexpr unsigned char SOCKS4_REJECTED = 0x5B;
constexpr size_t SOCKS4_REPLY_SIZE = 8;

constexpr size_t SOCKS5_CHOICE_SIZE = 2;
constexpr size_t SOCKS5_AUTH_REPLY_SIZE = 2;
constexpr size_t SOCKS5_REPLY_HEAD_SIZE = 4;
// Head, length byte, the longest name and the port.
constexpr size_t SOCKS5_MAX_REPLY_SIZE = SOCKS5_REPLY_HEAD_SIZE + 1 + SOCKS_MAX_FIELD + 2;

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// ---- requests (out is cleared first) ----

// CONNECT to ip:port with the user id (null: empty). A non-null host makes it
// a 4a request: address 0.0.0.1 and the host name behind the user id.
void build_v4_request(SocksBuffer& out, unsigned int ip, unsigned short port, const char* uname,
                      const char* host);
void build_v5_offer(SocksBuffer& out, bool with_credentials);
// False, with nothing built, when either text is longer than SOCKS_MAX_FIELD.
bool build_v5_auth(SocksBuffer& out, const char* uname, const char* pass);
void build_v5_request_ipv4(SocksBuffer& out, unsigned int ip, unsigned short port);
// False, with nothing built, when the name is longer than SOCKS_MAX_FIELD.
bool build_v5_request_name(SocksBuffer& out, const char* host, size_t host_len,
                           unsigned short port);

// ---- replies ----

enum class V4Reply { granted, rejected, identd };
// The 8-byte reply; only its second byte counts.
V4Reply decode_v4_reply(const unsigned char* reply);

// The error number for a version-5 reply code (0 for success).
int v5_reply_error(unsigned int reply_code);

// The whole size of a version-5 reply judged from its first `have` bytes; it
// equals `have` once the reply is complete and never exceeds
// SOCKS5_MAX_REPLY_SIZE. A failing reply code ends the reply after its head.
size_t v5_reply_size(const unsigned char* bytes, size_t have);

struct V5Reply {
    int error = 0;            // from the reply code
    bool bound_known = false; // an IPv4 address or a name
    std::string bound_addr;   // "a.b.c.d:port", "name:port" or "unknown"
};
// Decodes a complete reply (n == v5_reply_size(bytes, n)). False when it is
// not complete.
bool decode_v5_reply(const unsigned char* bytes, size_t n, V5Reply* reply);

} // namespace socks
} // namespace ZBV
