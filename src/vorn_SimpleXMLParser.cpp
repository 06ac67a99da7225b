// The XML element reader: configuration text in, flat elements out.
//
// Every byte comes from a file or text the library does not control, so each
// step is bounded by the line it works on: the line buffer is fixed, tags and
// texts that grow across lines stop at MAX_ELEMENT_SIZE, and no scan looks
// past the current line or the tag text.
#include "vorn/SimpleXMLParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "vorn/Logger.h"
#include "vorn/private/FdGuard.h"

namespace ZBV {

const size_t SimpleXMLParser::BUFF_SIZE;
const size_t SimpleXMLParser::MAX_LINE_SIZE;
const size_t SimpleXMLParser::MAX_ELEMENT_SIZE;

namespace {

// isspace of a byte: binary input must not reach isspace as a negative char.
bool is_ws(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* find_char(const char* from, const char* to, char c) {
    const void* p = std::memchr(from, c, static_cast<size_t>(to - from));
    return p ? static_cast<const char*>(p) : to;
}

size_t skip_ws_at(const std::string& s, size_t pos) {
    while (pos < s.size() && is_ws(s[pos])) ++pos;
    return pos;
}

size_t first_ws_at(const std::string& s, size_t pos) {
    while (pos < s.size() && !is_ws(s[pos])) ++pos;
    return pos;
}

// A file read through a descriptor of its own that is closed on exec from the
// open on: std::ifstream opens without that, and a child process started
// while the file is read would keep it open.
class FdReadBuf : public std::streambuf {
public:
    explicit FdReadBuf(int fd) : m_fd(fd) {}
    // A read failed (a directory opens but cannot be read).
    bool failed() const { return m_failed; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        ssize_t n;
        do {
            n = ::read(m_fd.get(), m_block, sizeof m_block);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            m_failed = m_failed || n < 0;
            return traits_type::eof();
        }
        setg(m_block, m_block, m_block + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    FdGuard m_fd;
    bool m_failed = false;
    char m_block[4096];
};

class FdInput : public std::istream {
public:
    explicit FdInput(int fd) : std::istream(nullptr), m_buf(fd) { rdbuf(&m_buf); }
    bool failed() const { return m_buf.failed(); }

private:
    FdReadBuf m_buf;
};

} // namespace

void SimpleXMLElement::clear() {
    name.clear();
    text.clear();
    attributes.clear();
}

const std::string* SimpleXMLElement::find_attribute(const char* attr_name) const {
    if (!attr_name) return nullptr;
    for (const auto& a : attributes)
        if (a.first == attr_name) return &a.second;
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& e) {
    os << "<" << e.name;
    for (const auto& a : e.attributes) os << " " << a.first << "=\"" << a.second << "\"";
    return os << ">\n" << e.text;
}

SimpleXMLParser::SimpleXMLParser()
    : infile(), buff(), buff_len(0), element(), parse_state(ENDED), r_ptr(nullptr) {}

SimpleXMLParser::~SimpleXMLParser() {}

int SimpleXMLParser::open(const char* filename) {
    infile.reset();
    end_input();
    if (!filename) return -1;
    const int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<FdInput> f(new FdInput(fd));
    // A directory opens but cannot be read: count it as unreadable.
    f->peek();
    if (f->failed()) return -1;
    f->clear();
    return start(std::move(f));
}

int SimpleXMLParser::open_string(const std::string& s) {
    infile.reset();
    end_input();
    return start(std::unique_ptr<std::istream>(new std::istringstream(s)));
}

int SimpleXMLParser::open_c_str(const char* p, size_t n) {
    infile.reset();
    end_input();
    if (!p && n > 0) return -1;
    return start(std::unique_ptr<std::istream>(new std::istringstream(std::string(p ? p : "", n))));
}

int SimpleXMLParser::start(std::unique_ptr<std::istream> in) {
    if (!in || !*in) return -1;
    infile = std::move(in);
    element.clear();
    buff[0] = '\0';
    buff_len = 0;
    r_ptr = nullptr;
    parse_state = FIND_TAG;
    return 0;
}

void SimpleXMLParser::end_input() {
    parse_state = ENDED;
    element.clear();
    r_ptr = nullptr;
}

bool SimpleXMLParser::read_line() {
    // getline stores at most MAX_LINE_SIZE characters; a longer line fails the
    // stream, which ends the input. A last line without a line end is read too.
    while (infile && infile->getline(buff, MAX_LINE_SIZE + 1)) {
        size_t n = static_cast<size_t>(infile->gcount());
        if (n > 0 && !infile->eof()) --n; // the line end was taken, not stored
        buff_len = n;
        if (buff_len == 0 || buff[0] == '#') continue;
        r_ptr = buff;
        return true;
    }
    if (infile && infile->fail() && !infile->eof() && !infile->bad())
        ZLOG_S(VORN_LOG_WARN, "SimpleXMLParser: line longer than "
                                  << MAX_LINE_SIZE << " characters, reading ends\n");
    return false;
}

bool SimpleXMLParser::append_bounded(std::string* out, const char* from, const char* to) {
    const size_t n = static_cast<size_t>(to - from);
    if (out->size() + n > MAX_ELEMENT_SIZE) {
        ZLOG_S(VORN_LOG_WARN, "SimpleXMLParser: element longer than "
                                  << MAX_ELEMENT_SIZE << " characters, reading ends\n");
        return false;
    }
    out->append(from, n);
    return true;
}

bool SimpleXMLParser::get_next_element(SimpleXMLElement& e) {
    e.clear();
    if (parse_state != FIND_TAG) return false;
    for (;;) {
        if (parse_state == COMPLETE) {
            complete(e);
            element.clear();
            parse_state = FIND_TAG;
            return true;
        }
        if (!r_ptr && !read_line()) {
            // A text that runs to the end of the input still completes its element;
            // a tag left open is dropped.
            const bool pending = parse_state == IN_TEXT;
            if (pending) complete(e);
            end_input();
            if (!pending) e.clear();
            return pending;
        }
        bool ok = false;
        switch (parse_state) {
        case FIND_TAG:
            ok = scan_to('<', nullptr, false, IN_TAG);
            break;
        case IN_TAG:
            ok = scan_to('>', &element, false, IN_TEXT);
            break;
        // The next call starts at this "<".
        case IN_TEXT:
            ok = scan_to('<', &e.text, true, COMPLETE);
            break;
        default:
            break;
        }
        if (!ok) {
            end_input();
            e.clear();
            return false;
        }
    }
}

bool SimpleXMLParser::scan_to(char stop, std::string* out, bool keep_stop, State next) {
    const char* end = buff + buff_len;
    const char* p = find_char(r_ptr, end, stop);
    if (out && !append_bounded(out, r_ptr, p)) return false;
    if (p == end) {
        r_ptr = nullptr;
    } else {
        r_ptr = keep_stop ? p : p + 1;
        parse_state = next;
    }
    return true;
}

// Name up to the first white space, then name=value pairs. A value is quoted
// (to the same quote, or to the end of the tag) or runs to the next white
// space. Text without "=" ends the list.
void SimpleXMLParser::complete(SimpleXMLElement& e) const {
    const std::string& s = element;
    size_t pos = skip_ws_at(s, 0);
    const size_t name_end = first_ws_at(s, pos);
    e.name.assign(s, pos, name_end - pos);
    pos = name_end;
    for (;;) {
        pos = skip_ws_at(s, pos);
        const size_t eq = s.find('=', pos);
        if (eq == std::string::npos) return;
        size_t name_last = eq;
        while (name_last > pos && is_ws(s[name_last - 1])) --name_last;
        std::string attr_name(s, pos, name_last - pos);
        size_t v = skip_ws_at(s, eq + 1);
        if (v >= s.size()) {
            e.attributes.emplace_back(std::move(attr_name), std::string());
            return;
        }
        size_t v_end;
        if (s[v] == '"' || s[v] == '\'') {
            const char quote = s[v];
            ++v;
            v_end = s.find(quote, v);
            if (v_end == std::string::npos) v_end = s.size();
            pos = v_end < s.size() ? v_end + 1 : v_end;
        } else {
            v_end = first_ws_at(s, v);
            pos = v_end;
        }
        e.attributes.emplace_back(std::move(attr_name), s.substr(v, v_end - v));
    }
}

} // namespace ZBV
