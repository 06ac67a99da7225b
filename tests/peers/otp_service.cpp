/*
 * Runs a fake HTTPS one-time-password service on an HttpsPeer whose responder hands each raw
 * request to answer, which routes by path to passcode issuing, key provisioning or authenticate.
 * Test-side setters and the responder share all state under m_mutex; answer takes the lock once,
 * and authenticate and cookie_value run inside it. Authentication compares the posted otp with
 * reference_otp over the user's stored counter, advances that counter on a match and records a new
 * session, while queued push_status entries replace the normal answer one request at a time.
 * Bodies are read as flat JSON objects of string members only.
 */
#include "peers/otp_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <ctime>

#include "peers/https_peer.h"

namespace vorn_test {

namespace {

// Value of one hex digit in either case, -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Value of a request header, names compared without case; "" when absent.
std::string header_value(const std::string& request, const std::string& name) {
    // The search runs on a lower-cased copy of the head, but lowering keeps every byte in place,
    // so an offset found there indexes the original request too and the value keeps its case.
    const std::string head = lower(request.substr(0, request.find("\r\n\r\n")));
    // The leading CRLF anchors the match to the start of a header line, so the request line and
    // text inside other values cannot match.
    const std::string tag = "\r\n" + lower(name) + ":";
    const size_t at = head.find(tag);
    if (at == std::string::npos) return std::string();
    size_t from = at + tag.size();
    while (from < request.size() && request[from] == ' ') ++from;
    // Takes the value up to the end of its line; spaces after the colon are dropped, trailing
    // spaces are kept.
    return request.substr(from, request.find("\r\n", from) - from);
}

// Formats t as an HTTP date in GMT with English day and month names, the shape the Expires
// attribute of a cookie uses.
std::string http_date(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm g;
    gmtime_r(&t, &g);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
             months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

// Builds a full response whose headers come out in the order given, followed by Content-Length and
// Connection: close, so the client reads exactly the body and then sees the connection end.
std::string reply_bytes(int status, const std::string& reason, const std::string& body,
                        const PeerReply::Headers& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

} // namespace

// Single pass with index i shared by the two lambdas; members is cleared first, so on failure it
// may hold the members read before the error.
bool parse_json_strings(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& members) {
    members.clear();
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    // Reads one quoted string at i into out and leaves i just past the closing quote; false on a
    // raw control character, an unknown escape or a missing closing quote.
    auto string_at = [&](std::string& out) {
        if (i >= text.size() || text[i] != '"') return false;
        ++i;
        out.clear();
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= text.size()) return false;
            c = text[i++];
            switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(c);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                if (i + 4 > text.size()) return false;
                int v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int d = hex_digit(text[i + k]);
                    if (d < 0) return false;
                    v = v * 16 + d;
                }
                i += 4;
                if (v > 0x7F) return false; // ASCII is enough here
                out.push_back(static_cast<char>(v));
                break;
            }
            default:
                return false;
            }
        }
        if (i >= text.size()) return false;
        ++i;
        return true;
    };
    skip();
    if (i >= text.size() || text[i++] != '{') return false;
    skip();
    // An empty object is accepted with no members, as long as only whitespace follows it.
    if (i < text.size() && text[i] == '}') return ++i, skip(), i == text.size();
    for (;;) {
        std::string name, value;
        skip();
        if (!string_at(name)) return false;
        skip();
        if (i >= text.size() || text[i++] != ':') return false;
        skip();
        if (!string_at(value)) return false;
        members.emplace_back(name, value);
        skip();
        // After a comma the loop demands another string, so a trailing comma as in {"a":"b",} is
        // rejected.
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '}') {
            ++i;
            skip();
            // Text after the closing brace, other than whitespace, makes the whole parse fail.
            return i == text.size();
        }
        return false;
    }
}

// Decodes the key two hex digits at a time; a final odd digit is ignored, so "0a1" gives the
// single byte 0x0a.
std::string reference_otp(const std::string& key_hex, uint64_t counter) {
    std::string key;
    for (size_t i = 0; i + 1 < key_hex.size(); i += 2)
        key.push_back(static_cast<char>(hex_digit(key_hex[i]) << 4 | hex_digit(key_hex[i + 1])));
    if (key.size() > 64) key.resize(64);
    unsigned char msg[8];
    // Counter as 8 bytes, most significant first: counter 1 gives 00 00 00 00 00 00 00 01.
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Each MAC byte becomes two upper-case hex digits, so the 64-byte SHA-512 MAC gives 128
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(digits[mac[i] >> 4]);
        out.push_back(digits[mac[i] & 15]);
    }
    return out;
}

// The responder runs on the peer's threads; it copies the delay under the lock and then calls
// answer, which takes the lock itself, so the mutex is never held twice.
OtpService::OtpService() : m_peer(new HttpsPeer(HttpsPeer::Tls::CA_SIGNED)) {
    m_peer->set_responder([this](const std::string& request) {
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            delay = m_delay_ms;
        }
        const std::string bytes = answer(request);
        PeerReply reply;
        if (delay > 0) reply.delay_ms(delay);
        // Every answer closes the connection after it is sent, matching the Connection: close
        // header from reply_bytes.
        return reply.send(bytes).close();
    });
}

// The peer goes first: its threads use the members below.
OtpService::~OtpService() {
    // Members are destroyed in reverse order of declaration, which would leave m_peer, declared
    // first, until last; resetting it here stops the responder before the maps and mutex it uses
    // go away.
    m_peer.reset();
}

std::string OtpService::host_port() const {
    return "127.0.0.1:" + std::to_string(m_peer->port());
}

unsigned short OtpService::port() const {
    return m_peer->port();
}

void OtpService::add_user(const std::string& user, const std::string& serial,
                          const std::string& key_hex, uint64_t next_counter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding a known user again overwrites its serial, key and counter.
    User& u = m_users[user];
    u.serial = serial;
    u.key = key_hex;
    u.counter = next_counter;
}

uint64_t OtpService::next_counter(const std::string& user) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_users.find(user);
    // An unknown user reads as counter 0, the same as a user added with counter 0.
    return it == m_users.end() ? 0 : it->second.counter;
}

void OtpService::push_status(int status, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued statuses are consumed first in, first out, one per authentication request.
    m_forced.emplace_back(status, reason);
}

void OtpService::set_cookie_mode(Cookie mode, int expires_in_secs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cookie = mode;
    m_expires_in = expires_in_secs;
}

void OtpService::set_delay_ms(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay_ms = ms;
}

void OtpService::set_token_header(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_token_header = name;
}

bool OtpService::session_valid(const std::string& id, const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(id);
    return it != m_sessions.end() && it->second == token;
}

std::function<bool(const std::string&, const std::string&)> OtpService::session_checker() const {
    // Captures this, so the checker must not be called after the service is destroyed.
    return [this](const std::string& id, const std::string& token) {
        return session_valid(id, token);
    };
}

void OtpService::set_session_id_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_session_prefix = prefix;
}

int OtpService::sessions_issued() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_next_session starts at 1 and grows once per successful authentication; sessions from
    // add_session are not counted.
    return m_next_session - 1;
}

void OtpService::add_session(const std::string& id, const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[id] = token;
}

std::string OtpService::passcode(const std::string& user) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_passcodes.find(user);
    return it == m_passcodes.end() ? std::string() : it->second;
}

void OtpService::set_key_reply(int status, const std::string& reason, const std::string& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key_status = status;
    m_key_reason = reason;
    m_key_body = body;
}

size_t OtpService::request_count() const {
    return m_peer->request_count();
}

std::vector<std::string> OtpService::requests() const {
    return m_peer->requests();
}

// Reads m_cookie and m_expires_in without locking; it is called from authenticate, where m_mutex
// is already held.
std::string OtpService::cookie_value(const std::string& session_id) const {
    const time_t now = std::time(nullptr);
    switch (m_cookie) {
    case Cookie::NORMAL:
        // With the default 3600 seconds the cookie expires one hour after the answer is built.
        return "ZbvSessionId=" + session_id + "; Path=/; Expires=" + http_date(now + m_expires_in) +
               "; Secure";
    case Cookie::NO_EXPIRES:
        return "ZbvSessionId=" + session_id + "; Path=/; Secure";
    case Cookie::EXPIRED:
        return "ZbvSessionId=" + session_id + "; Path=/; Expires=" + http_date(now - 3600) +
               "; Secure";
    case Cookie::NO_SESSION_ID:
        return "Path=/; Expires=" + http_date(now + m_expires_in);
    case Cookie::GARBLED_DATE:
        return "ZbvSessionId=" + session_id + "; Expires=soon; Secure";
    }
    // Only reached for a value outside the enumerators.
    return std::string();
}

std::string OtpService::answer(const std::string& request) {
    // The method runs to the first space and the path to the second, as in "POST
    // /services/Passcode HTTP/1.1".
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    const std::string method = request.substr(0, sp1);
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t head_end = request.find("\r\n\r\n");
    // The body is everything after the blank line; Content-Length is not consulted.
    const std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
    // The content type must equal application/json apart from case, so a value with parameters
    // such as "; charset=utf-8" is rejected with 400.
    if (method != "POST" || lower(header_value(request, "Content-Type")) != "application/json")
        return reply_bytes(400, "Bad Request", "", {});

    std::vector<std::pair<std::string, std::string>> members;
    if (!parse_json_strings(body, members)) return reply_bytes(400, "Bad Request", "", {});
    // Building the map keeps the first of any duplicate names; an absent name read through
    // operator[] below is the empty string.
    std::map<std::string, std::string> m(members.begin(), members.end());

    std::lock_guard<std::mutex> lock(m_mutex);
    if (path == "/services/Passcode") {
        // The passcode number is 100000 plus the number of users already holding one: the first
        // request gives PC100000, a second user PC100001, and a repeat by the first user then
        // PC100002, replacing the earlier code.
        const std::string code = "PC" + std::to_string(100000 + m_passcodes.size());
        m_passcodes[m["username"]] = code;
        return reply_bytes(200, "OK", "{\"status\":\"sent\"}", {});
    }
    if (path == "/services/OtpKey") {
        // The passcode is only checked when the key reply is 200; any other configured status is
        // sent to every caller.
        if (m_key_status == 200) {
            auto it = m_passcodes.find(m["username"]);
            if (it == m_passcodes.end() || it->second != m["passcode"])
                return reply_bytes(401, "Unauthorized", "", {});
        }
        return reply_bytes(m_key_status, m_key_reason, m_key_body, {});
    }
    // Every other path, whatever it is, is treated as an authentication.
    return authenticate(body, path);
}

// REQUIRES: m_mutex held.
std::string OtpService::authenticate(const std::string& body, const std::string&) {
    std::vector<std::pair<std::string, std::string>> members;
    // The result is not checked here because answer has already parsed the same body successfully.
    parse_json_strings(body, members);
    std::map<std::string, std::string> m(members.begin(), members.end());
    auto it = m_users.find(m["username"]);
    // A queued status answers even for an unknown user or a wrong serial; the otp still matters,
    // since only a correct one is spent.
    if (!m_forced.empty()) {
        const auto forced = m_forced.front();
        m_forced.pop_front();
        // Any answer but 500 means the password was seen and is spent.
        if (forced.first != 500 && it != m_users.end() &&
            reference_otp(it->second.key, it->second.counter) == m["otp"])
            ++it->second.counter;
        return reply_bytes(forced.first, forced.second, "", {});
    }
    if (it == m_users.end() || it->second.serial != m["serial"] ||
        reference_otp(it->second.key, it->second.counter) != m["otp"])
        return reply_bytes(401, "Unauthorized", "", {{"X-VelQon-Request-Key", "rk-1"}});
    ++it->second.counter;
    // With the default prefix the first session is "S1" with token "otp-token-S1".
    const std::string id = m_session_prefix + std::to_string(m_next_session++);
    const std::string token = "otp-token-" + id;
    m_sessions[id] = token;
    return reply_bytes(200, "OK", "", {{m_token_header, token}, {"Set-Cookie", cookie_value(id)}});
}

} // namespace vorn_test
