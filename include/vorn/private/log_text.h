#pragma once

// Text that comes from outside (a server, an HTTP peer, a fetched
// configuration) written into a log line: control bytes, bytes that are not
// part of well-formed UTF-8 (0x9B among them) and C1 controls, and
// backslashes are escaped ("\n", "\x1b", "\x9b", "\\"), so no peer can end a
// line early, forge further lines or drive the terminal that shows the log.
// Well-formed UTF-8 text stays as it is.

#include <cstddef>
#include <ostream>
#include <string>

namespace ZBV {

struct outside_text {
    outside_text(const char* p, size_t n) : data(p), size(n) {}
    explicit outside_text(const std::string& s) : data(s.data()), size(s.size()) {}
    explicit outside_text(const char* s);

    const char* data;
    size_t size;
};

std::ostream& operator<<(std::ostream& os, const outside_text& t);

// Bytes from outside as a hex dump in a log line: the first
// OUTSIDE_DUMP_BYTES only, followed, when there were more, by the full
// length, so that one large message or datagram cannot make a line of many
// megabytes.
const size_t OUTSIDE_DUMP_BYTES = 1000;

struct outside_dump {
    outside_dump(const void* p, size_t n) : data(p), size(n) {}

    const void* data;
    size_t size;
};

std::ostream& operator<<(std::ostream& os, const outside_dump& d);

// A printed form of outside text (a server's message as it prints, already
// escaped) in a log line: the first OUTSIDE_PRINT_BYTES bytes, cut before an
// escape or a character that would not fit whole, followed, when there was
// more, by the full printed length, so that a message with long texts or many
// fields cannot make a log entry of hundreds of lines.
const size_t OUTSIDE_PRINT_BYTES = 1000;

std::string cut_printed(const std::string& printed, size_t limit = OUTSIDE_PRINT_BYTES);

class RT_Message;

// A message from a server in a log line: laid out as the message prints,
// with its key, texts and values escaped as outside_text does, and cut as
// cut_printed does.
struct outside_message {
    explicit outside_message(const RT_Message& m) : msg(m) {}

    const RT_Message& msg;
};

std::ostream& operator<<(std::ostream& os, const outside_message& m);

// The same as a string.
std::string escaped_outside_text(const char* p, size_t n);
inline std::string escaped_outside_text(const std::string& s) {
    return escaped_outside_text(s.data(), s.size());
}

// The older, plainer form some log lines keep: control bytes and bytes outside
// well-formed UTF-8 escaped as "\xNN" with upper-case hex, backslashes kept;
// line feeds stay as they are when keep_line_feeds.
std::string hex_escaped_controls(const std::string& s, bool keep_line_feeds = false);

} // namespace ZBV
