// Printing helpers: hex dumps, local time stamps, argument lists, escaped
// strings, and wide text on narrow streams.

#include "vorn/utils/ostream.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>

namespace ZBV {

namespace {

// Printable ASCII runs from space to tilde; every other byte shows as '.' in the text column of
// the dumps.
inline bool is_printable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// Restores a stream's flags, fill and width when it goes out of scope.
template <class CharT>
class StreamStateSaver {
public:
    explicit StreamStateSaver(std::basic_ostream<CharT>& os)
        : m_os(os), m_flags(os.flags()), m_fill(os.fill()), m_width(os.width()) {}
    ~StreamStateSaver() {
        m_os.flags(m_flags);
        m_os.fill(m_fill);
        m_os.width(m_width);
    }
    StreamStateSaver(const StreamStateSaver&) = delete;
    StreamStateSaver& operator=(const StreamStateSaver&) = delete;

private:
    std::basic_ostream<CharT>& m_os;
    std::ios_base::fmtflags m_flags;
    CharT m_fill;
    std::streamsize m_width;
};

// Lays out at most max_size bytes, 16 per line. Each line has a hex offset counted from
// begin_addr, then the bytes as two hex digits with an extra gap after the eighth, then the bytes
// as text between bars. The saver puts the caller's formatting back afterwards.
template <class CharT>
void write_hex_dump(std::basic_ostream<CharT>& os, const hex_dump& d) {
    StreamStateSaver<CharT> saver(os);
    // Of the caller's flags only uppercase survives, so the case of the hex digits follows the
    // caller while showbase, left alignment and the like cannot disturb the columns.
    const std::ios_base::fmtflags upper = os.flags() & std::ios_base::uppercase;
    os.flags(std::ios_base::hex | std::ios_base::right | upper);
    os.fill(os.widen('0'));
    os.width(0); // a pending field width would pad the layout

    const unsigned char* bytes = static_cast<const unsigned char*>(d.buff);
    const size_t n = d.size < d.max_size ? d.size : d.max_size;
    if (d.begin_addr == 0) os << '\n';
    for (size_t line = 0; line < n; line += 16) {
        const size_t count = (n - line) < 16 ? (n - line) : 16;
        char text[17];
        // setw applies to one insertion only, so each offset and each byte sets its own width;
        // offsets of more than four digits simply widen the column.
        os << std::setw(4) << (d.begin_addr + line) << "    ";
        for (size_t j = 0; j < count; ++j) {
            const unsigned char c = bytes[line + j];
            os << std::setw(2) << static_cast<unsigned>(c) << ' ';
            if (j == 7) os << ' ';
            text[j] = is_printable(c) ? static_cast<char>(c) : '.';
        }
        // A short last line is padded to the width of a full one: three blanks per missing byte,
        // plus the middle gap when the eighth byte is missing. Five bytes, for example, get one
        // blank and eleven triples, so the bars line up with the lines above.
        if (count < 16) {
            if (count <= 7) os << ' ';
            for (size_t j = count; j < 16; ++j) {
                os << "   ";
                text[j] = ' ';
            }
        }
        text[16] = '\0';
        os << "  |" << text << "|\n";
    }
    os.flush();
}

// "MM/DD/YY hh:mm:ss" or with ".mmm"; dashes when the local time
// cannot be had, so a bad stamp never takes the caller down.
void format_time(char (&buf)[64], const print_time& p) {
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    // sys_localtime fills tmv and returns null when the time cannot be converted. A negative p.m
    // means the stamp carries no milliseconds.
    const struct tm* lt = sys_localtime(&p.t, &tmv);
    if (!lt) {
        if (p.m < 0)
            std::snprintf(buf, sizeof buf, "--/--/-- --:--:--");
        else
            std::snprintf(buf, sizeof buf, "--/--/-- --:--:--.%03d", p.m);
        return;
    }
    // tm_year counts from 1900; only the last two digits of the full year are printed.
    const int yy = (lt->tm_year + 1900) % 100;
    if (p.m < 0)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", lt->tm_mon + 1, lt->tm_mday,
                      yy, lt->tm_hour, lt->tm_min, lt->tm_sec);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d", lt->tm_mon + 1,
                      lt->tm_mday, yy, lt->tm_hour, lt->tm_min, lt->tm_sec, p.m);
}

// Prints argc and then argc entries of argv, each in braces. A null argv prints no entries, and a
// null entry prints as empty braces.
template <class CharT>
void write_args(std::basic_ostream<CharT>& os, const args_dump& a) {
    os << " argc:" << a.argc << " { ";
    for (int i = 0; i < a.argc && a.argv; ++i) {
        if (i) os << ", ";
        os << '{' << (a.argv[i] ? a.argv[i] : "") << '}';
    }
    os << " }";
}

template <class CharT>
void write_escaped(std::basic_ostream<CharT>& os, const std::string& s) {
    for (char c : s) {
        if (std::strchr("()[\\]{|}", c) && c != '\0') os << '\\';
        os << c;
    }
}

} // namespace

std::ostream& operator<<(std::ostream& os, const hex_dump& d) {
    write_hex_dump(os, d);
    return os;
}

std::wostream& operator<<(std::wostream& os, const hex_dump& d) {
    write_hex_dump(os, d);
    return os;
}

// Uses the same layout as write_hex_dump but writes to a C stream, with no size cap, no leading
// newline and the offset in lowercase hex of at least four digits. A size of zero or less prints
// nothing and only flushes.
void hexdump_file(const void* buff, int size, int start, FILE* fp) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buff);
    for (int line = 0; line < size; line += 16) {
        const int count = (size - line) < 16 ? (size - line) : 16;
        char text[17];
        std::fprintf(fp, "%.4x    ", static_cast<unsigned>(start + line));
        for (int j = 0; j < count; ++j) {
            const unsigned char c = bytes[line + j];
            std::fprintf(fp, "%.2x ", c);
            if (j == 7) std::fputc(' ', fp);
            text[j] = is_printable(c) ? static_cast<char>(c) : '.';
        }
        if (count < 16) {
            if (count <= 7) std::fputc(' ', fp);
            for (int j = count; j < 16; ++j) {
                std::fputs("   ", fp);
                text[j] = ' ';
            }
        }
        text[16] = '\0';
        std::fprintf(fp, "  |%s|\n", text);
    }
    std::fflush(fp);
}

// The stamp is formatted once as narrow text; the wide overload below relies on the wide stream
// widening each char of it.
std::ostream& operator<<(std::ostream& os, const print_time& p) {
    char buf[64];
    format_time(buf, p);
    return os << buf;
}

std::wostream& operator<<(std::wostream& os, const print_time& p) {
    char buf[64];
    format_time(buf, p);
    return os << buf;
}

std::ostream& operator<<(std::ostream& os, const args_dump& a) {
    write_args(os, a);
    return os;
}

std::wostream& operator<<(std::wostream& os, const args_dump& a) {
    write_args(os, a);
    return os;
}

std::ostream& escape_container_string(std::ostream& os, const std::string& s) {
    write_escaped(os, s);
    return os;
}

std::wostream& escape_container_string(std::wostream& os, const std::string& s) {
    write_escaped(os, s);
    return os;
}

namespace Detail {
namespace VornOStream {

// Converts wide text to narrow through the codecvt facet of the global locale, since a default
// std::locale is a copy of it. It works in chunks of at most 256 output bytes and writes each
// chunk as soon as it is produced. Null or empty input writes nothing.
void write_wide(std::ostream& os, const wchar_t* begin, const wchar_t* end) {
    if (!begin || end <= begin) return;
    typedef std::codecvt<wchar_t, char, std::mbstate_t> Cvt;
    const std::locale loc;
    const Cvt& cvt = std::use_facet<Cvt>(loc);
    std::mbstate_t state = std::mbstate_t();
    char buf[256];
    const wchar_t* from = begin;
    while (from < end) {
        const wchar_t* from_next = from;
        char* to_next = buf;
        // out leaves from_next and to_next where it stopped, so a partial result simply continues
        // from there on the next pass.
        const auto r = cvt.out(state, from, end, from_next, buf, buf + sizeof buf, to_next);
        if (to_next > buf) os.write(buf, to_next - buf);
        // noconv means the facet treats both types alike; each remaining wchar_t is then cut to a
        // char.
        if (r == Cvt::noconv) {
            for (; from < end; ++from) os.put(static_cast<char>(*from));
            return;
        }
        if (r == Cvt::error) {
            // Skip the character that has no narrow form and go on.
            from = from_next + 1;
            // The shift state may be mid-sequence after an error, so it starts fresh for the next
            // character.
            state = std::mbstate_t();
            continue;
        }
        // Without this return, a facet that neither consumes nor produces would keep the loop
        // spinning.
        if (from_next == from && to_next == buf) return; // no progress possible
        from = from_next;
    }
}

std::ostream& operator<<(std::ostream& os, const std::wstring& s) {
    write_wide(os, s.data(), s.data() + s.size());
    return os;
}

std::ostream& operator<<(std::ostream& os, const wchar_t* s) {
    // A null pointer prints nothing.
    if (s) write_wide(os, s, s + std::wcslen(s));
    return os;
}

std::ostream& operator<<(std::ostream& os, wchar_t c) {
    // A single character goes through the same conversion as a one-element range.
    write_wide(os, &c, &c + 1);
    return os;
}

} // namespace VornOStream
} // namespace Detail

} // namespace ZBV
