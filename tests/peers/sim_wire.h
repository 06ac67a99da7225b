#pragma once
// The simulated server's own codec of message and request bodies, written
// from the wire format alone and independent of the library's code, so that
// a misunderstanding shared by both sides cannot hide.
//
// Message body: i32be tag, u8 flags, u8 0x66, u16be key length, key,
//   [i16be error, u16be length, text]   when flags & 128
//   [u16be length, stale reason]        when flags & 16
//   [u16be length, permissions]         when flags & 8
//   u16be D, u8 n, n u16le field ids, n values (u8 length + bytes).
// Request body, plain ('Q'): i32be tag, u8 type, u8 symbol type, then service,
//   key, options, auth token as u16be length + bytes.
// Extended ('V', after the u32be word 1): i32be count, count i32be tags, u8 type,
//   u8 symbol type, service (u16be), key (u32be length), options, auth token.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn_sim {

enum MsgFlag : uint8_t {
    FLAG_INITIAL = 2,
    FLAG_PERMISSIONS = 8,
    FLAG_STALE = 16,
    FLAG_COMPLETE = 32,
    FLAG_CLOSED = 64,
    FLAG_ERROR = 128
};

struct SimMsg {
    int32_t tag = 0;
    uint8_t flags = 0; // FLAG_ERROR, FLAG_STALE, FLAG_PERMISSIONS follow the texts below
    std::string key;
    int16_t error = 0; // nonzero: written with its text
    std::string error_text;
    bool stale = false;
    std::string stale_reason;
    bool has_permissions = false;
    std::string permissions;
    std::vector<std::pair<int, std::string>> fields; // id, value (at most 255 bytes)

    const std::string* field(int id) const;
};

struct SimRequest {
    char wire_type = 'Q';
    int32_t tag = -1;
    std::vector<int32_t> tags; // extended form
    uint8_t type = 0;          // 1 watch, 2 snap, 3 cancel, 4 login, 5 logout
    uint8_t symbol_type = 0;
    std::string service, key, options, auth_token;
};

std::string encode_msg(const SimMsg& m);
bool decode_msg(const std::string& body, SimMsg* out);
// body excludes the message header (and the extra word of 'V').
bool decode_request(char wire_type, const std::string& body, SimRequest* out);

// A message with its 4-byte header ('V' with its extra word).
std::string frame_message(char type, const std::string& body);

// Lower-case or upper-case hex of bytes; and back (false on a bad digit).
std::string to_hex(const std::string& bytes);
bool from_hex(const std::string& hex, std::string* bytes);

} // namespace vorn_sim
