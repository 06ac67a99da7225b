#pragma once
// The post office's datagram and the checks the reader makes before it
// believes one. Pure functions of their input, so they are fuzzed and tested
// without sockets.
#include <cstddef>
#include <string>

namespace ZBV {

// Six strings, each a 16-bit big-endian length and its bytes, in this order.
struct PostOfficeMessage {
    static constexpr size_t MAX_SIZE = 5000;  // the twelve length bytes included
    static constexpr size_t HEADER_SIZE = 12; // six empty strings
    static constexpr int FIELD_COUNT = 6;

    std::string dest_app; // application name or "*"
    std::string dest_pid; // process id in decimal or "*"
    std::string src_app;
    std::string src_pid;
    std::string subject; // "_..." the post office's own, "%..." a reply
    std::string body;

    size_t encoded_size() const;
    // The datagram into *out; false (and *out untouched) above MAX_SIZE.
    bool encode(std::string* out) const;
    // Every field from the datagram; false unless exactly six strings fill it
    // to its last byte and it is no larger than MAX_SIZE. *this is left
    // unchanged on false.
    bool decode(const void* data, size_t size);

    // dest_app ":" dest_pid "|" src_app ":" src_pid "[" subject "] " body
    std::string describe() const;
};

// The bus takes datagrams from loopback senders only (127.0.0.0/8; the
// address in host byte order).
bool po_source_allowed(unsigned int sender_ip);

// Whether a datagram's destination names this process: dest_pid "*" with
// dest_app "*..." or app_name, else dest_pid read like strtol with base 0.
bool po_addressed_to(const PostOfficeMessage& msg, const std::string& app_name, int pid);

} // namespace ZBV
