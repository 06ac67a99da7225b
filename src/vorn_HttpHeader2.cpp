/*
 * Keeps HTTP header fields in insertion order, with a case-insensitive index from each lower-cased
 * name to the field's position, and a running count m_len of the bytes serialize writes. Every
 * add, change or removal goes through set_helper, append_helper or erase, which keep the list, the
 * index and m_len in step. Copying rebuilds the index so that it points into the copy. deserialize
 * turns CRLF-separated lines into fields and joins repeated names with commas. serialize writes
 * the fields back after refusing any name or value that holds CR, LF or NUL, while mask_secrets
 * and operator<< hide secret values for logging.
 */
#include "vorn/HttpHeader2.h"

#include <cstring>
#include <iterator>
#include <ostream>

#include "vorn/Logger.h"
#include "vorn/private/HttpCodec.h"
#include "vorn/private/log_text.h"
#include "vorn/private/secrets.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

size_t share_of(const std::string& name, const std::string& value) {
    return name.size() + value.size() + 4; // ": " and "\r\n"
}

using http_codec::holds_line_breaker;
using http_codec::is_space;

} // namespace

// m_len starts at 1 for the NUL that serialize writes after the last field; clear restores it to
// 1.
HttpHeader2::HttpHeader2() : m_len(1) {}

HttpHeader2::HttpHeader2(const HttpHeader2& other)
    : m_headers(other.m_headers), m_len(other.m_len) {
    // The index holds positions in m_headers; copied positions would point into other, so the
    // index is rebuilt over this object's own list.
    rebuild_index();
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
    if (this != &other) {
        m_headers = other.m_headers;
        m_len = other.m_len;
        rebuild_index();
    }
    return *this;
}

void HttpHeader2::rebuild_index() {
    m_searcher.clear();
    for (iterator it = m_headers.begin(); it != m_headers.end(); ++it)
        m_searcher[to_lower(static_cast<const std::string&>(it->first))] = it;
}

std::string HttpHeader2::get(const std::string& name) const {
    std::string value;
    get_helper(name, value);
    return value;
}

bool HttpHeader2::get_helper(const std::string& name, std::string& value) const {
    // Lookup is by lower-cased name, so "content-length" finds "Content-Length". value is left
    // untouched when the name is absent.
    index_type::const_iterator found = m_searcher.find(to_lower(name));
    if (found == m_searcher.end()) return false;
    value = found->second->second;
    return true;
}

bool HttpHeader2::exists(const std::string& name) const {
    return m_searcher.find(to_lower(name)) != m_searcher.end();
}

void HttpHeader2::set_helper(const std::string& name, const std::string& value) {
    std::string key = to_lower(name);
    index_type::iterator found = m_searcher.find(key);
    if (found == m_searcher.end()) {
        // The original spelling of name is kept for output; only the index key is lower-cased.
        m_headers.push_back(value_type(name, value));
        m_searcher[key] = std::prev(m_headers.end());
        m_len += share_of(name, value);
        return;
    }
    value_type& entry = *found->second;
    // Replace the old value's share of m_len with the new one, e.g. "Host" with "a" counts 9 bytes
    // (4 + 1 + ": " + CRLF), and with "ab" it counts 10.
    m_len -= share_of(entry.first, entry.second);
    entry.second = value;
    m_len += share_of(entry.first, entry.second);
}

void HttpHeader2::append_helper(const std::string& name, const std::string& value) {
    index_type::iterator found = m_searcher.find(to_lower(name));
    if (found == m_searcher.end()) {
        set_helper(name, value);
        return;
    }
    std::string& stored = found->second->second;
    stored += ',';
    stored += value;
    // The + 1 counts the comma. No blank is added after it, so appending "a" and then "b" gives
    // "a,b".
    m_len += value.size() + 1;
}

void HttpHeader2::erase(const std::string& name) {
    index_type::iterator found = m_searcher.find(to_lower(name));
    if (found == m_searcher.end()) return;
    m_len -= share_of(found->second->first, found->second->second);
    // found->second is used before the index entry that holds it is erased.
    m_headers.erase(found->second);
    m_searcher.erase(found);
}

void HttpHeader2::clear() {
    m_headers.clear();
    m_searcher.clear();
    m_len = 1;
}

bool HttpHeader2::valid_name(const std::string& name) {
    // A colon would split the name when the line is read back.
    return !name.empty() && !holds_line_breaker(name) && name.find(':') == std::string::npos;
}

bool HttpHeader2::valid_value(const std::string& value) {
    return !holds_line_breaker(value);
}

bool HttpHeader2::valid() const {
    for (const value_type& h : m_headers)
        if (!valid_name(h.first) || !valid_value(h.second)) return false;
    return true;
}

int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
    if (bytes_written != nullptr) *bytes_written = 0;
    if (!valid()) {
        // A CR or LF inside a name or value would let it inject header lines.
        HTTP_LOG_ERROR_TEXT(
            "Cannot serialize HttpHeader2. Header name or value holds CR, LF or NUL.\n");
        // dest still gets an empty string, so a caller that prints it sees nothing.
        dest[0] = '\0';
        return -1;
    }
    char* out = dest;
    for (const value_type& h : m_headers) {
        std::memcpy(out, h.first.data(), h.first.size());
        out += h.first.size();
        *out++ = ':';
        *out++ = ' ';
        std::memcpy(out, h.second.data(), h.second.size());
        out += h.second.size();
        *out++ = '\r';
        *out++ = '\n';
    }
    *out = '\0';
    // The count excludes the final NUL, so it is one less than m_len.
    if (bytes_written != nullptr) *bytes_written = static_cast<size_t>(out - dest);
    return 0;
}

int HttpHeader2::deserialize(const char* src, size_t* consumed) {
    *consumed = 0;
    const char* line = src;
    for (;;) {
        // src must be zero-terminated. Without a CRLF the input is incomplete: 1 is returned, and
        // the fields already read stay appended.
        const char* eol = std::strstr(line, "\r\n");
        if (eol == nullptr) return 1;
        // An empty line ends the header, and its 2 bytes are counted in consumed.
        if (eol == line) {
            *consumed += 2;
            return 0;
        }
        const char* colon = static_cast<const char*>(std::memchr(line, ':', eol - line));
        if (colon == nullptr) {
            HTTP_LOG_ERROR_TEXT("Cannot deserialize HttpHeader2. Malformed header.\n");
            return -1;
        }
        const char* value = colon + 1;
        while (value < eol && is_space(*value)) ++value;
        // Repeated names are joined with commas through append_helper.
        append_helper(std::string(line, colon), std::string(value, eol));
        *consumed += static_cast<size_t>(eol - line) + 2;
        line = eol + 2;
    }
}

bool HttpHeader2::is_secret(const std::string& name) {
    return secrets::is_secret_name(name);
}

namespace {

void mask_value(std::string& out, size_t from, size_t eol) {
    size_t end = eol;
    // The CR before the LF stays, and so do blanks, keeping the layout: "Basic abc" becomes "*****
    // ***".
    if (end > from && out[end - 1] == '\r') --end;
    for (size_t i = from; i < end; ++i)
        if (!is_space(out[i])) out[i] = '*';
}

// A request or status line: its first blank comes before any colon.
bool is_start_line(const std::string& out, size_t pos, size_t eol) {
    const size_t blank = out.find(' ', pos);
    const size_t colon = out.find(':', pos);
    // With no colon on the line, colon is npos, so any blank marks a start line. "GET /a HTTP/1.1"
    // qualifies, while "Host: a b" does not because its colon comes first.
    return blank < eol && blank < colon;
}

// The URL of a request line (between its first two blanks) loses its user
// information and query.
void mask_start_line(std::string& out, size_t pos, size_t eol) {
    const size_t url = out.find(' ', pos) + 1;
    size_t url_end = out.find(' ', url);
    // A request line without a second blank is masked to the end of the line.
    if (url_end > eol) url_end = eol;
    if (url < url_end) secrets::mask_url_in_place(&out[url], &out[0] + url_end);
}

} // namespace

std::string HttpHeader2::mask_secrets(const char* text, size_t size) {
    std::string out(text, size);
    size_t pos = 0;
    bool masking = false; // a folded line continues the value above it
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        // A line starting with a blank or tab continues the field above it, and is masked only if
        // that field was secret.
        const bool folded = out[pos] == ' ' || out[pos] == '\t';
        // Only the first line can be a request or status line; it also turns masking off.
        if (pos == 0 && is_start_line(out, pos, eol)) {
            mask_start_line(out, pos, eol);
            masking = false;
        } else if (folded && masking) {
            mask_value(out, pos, eol);
        } else if (!folded) {
            const size_t colon = out.find(':', pos);
            // Each unfolded line decides afresh whether masking is on; a line without a colon
            // turns it off.
            masking = colon < eol && is_secret(out.substr(pos, colon - pos));
            if (masking) mask_value(out, colon + 1, eol);
        }
        pos = eol + 1;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& header) {
    for (const HttpHeader2::value_type& h : header) {
        os << outside_text(h.first) << ": ";
        // Secret values are replaced whole rather than masked character by character.
        if (HttpHeader2::is_secret(h.first))
            os << HttpHeader2::masked_text();
        else
            os << outside_text(h.second);
        os << "\n";
    }
    return os;
}

} // namespace ZBV
