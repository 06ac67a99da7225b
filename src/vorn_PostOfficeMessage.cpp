// The post office's datagram codec and the reader's checks on a datagram.
// No sockets and no locks here: the reader thread feeds these functions.
#include "vorn/private/PostOfficeMessage.h"

#include <cstdlib>

#include "vorn/utils/numeric.h"

namespace ZBV {

namespace {

std::string* field(PostOfficeMessage& m, int i) {
    std::string* const fields[PostOfficeMessage::FIELD_COUNT] = {
        &m.dest_app, &m.dest_pid, &m.src_app, &m.src_pid, &m.subject, &m.body};
    return fields[i];
}

const std::string& field(const PostOfficeMessage& m, int i) {
    return *field(const_cast<PostOfficeMessage&>(m), i);
}

} // namespace

size_t PostOfficeMessage::encoded_size() const {
    size_t size = HEADER_SIZE;
    for (int i = 0; i < FIELD_COUNT; ++i) size += field(*this, i).size();
    return size;
}

bool PostOfficeMessage::encode(std::string* out) const {
    // MAX_SIZE also keeps every length inside its 16 bits.
    const size_t size = encoded_size();
    if (size > MAX_SIZE) return false;
    std::string bytes(size, '\0');
    char* p = &bytes[0];
    for (int i = 0; i < FIELD_COUNT; ++i) p += setstringbe(p, field(*this, i));
    out->swap(bytes);
    return true;
}

bool PostOfficeMessage::decode(const void* data, size_t size) {
    if (size < HEADER_SIZE || size > MAX_SIZE) return false;
    const char* p = static_cast<const char*>(data);
    const char* const end = p + size;
    PostOfficeMessage got;
    for (int i = 0; i < FIELD_COUNT; ++i) {
        const int used = parse_stringbe(p, end, field(got, i));
        if (used == 0) return false; // a length that claims more than is left
        p += used;
    }
    if (p != end) return false; // bytes after the sixth string
    *this = std::move(got);
    return true;
}

std::string PostOfficeMessage::describe() const {
    return dest_app + ":" + dest_pid + "|" + src_app + ":" + src_pid + "[" + subject + "] " + body;
}

bool po_source_allowed(unsigned int sender_ip) {
    return (sender_ip >> 24) == 127u;
}

bool po_addressed_to(const PostOfficeMessage& msg, const std::string& app_name, int pid) {
    if (!msg.dest_pid.empty() && msg.dest_pid[0] == '*') {
        return (!msg.dest_app.empty() && msg.dest_app[0] == '*') || msg.dest_app == app_name;
    }
    // Read as strtol does with base 0; the text ends at its first zero byte.
    const long target = std::strtol(msg.dest_pid.c_str(), nullptr, 0);
    return target == static_cast<long>(pid);
}

} // namespace ZBV
