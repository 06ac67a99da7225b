#include "vorn/private/ConnectionInfo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/file_io.h"
#include "vorn/private/otp.h"
#include "vorn/private/url_parts.h"
#include "vorn/rt_api.h"
#include "vorn/utils/string.h"

namespace ZBV {

const char* const ATTACH_SOCKET_HOST = "&attach_socket&";
const char* const WORKSTATION_HOST = "&workstation&";

namespace {

const char* const MASK = "****";
// A configuration source may name further sources; a loop must not recurse
// without end.
const int MAX_SOURCE_DEPTH = 8;

std::string masked(const std::string& secret) {
    return secret.empty() ? std::string() : MASK;
}

// The entry with [from, to) as MASK; nothing to hide when the range is empty.
std::string masked_between(const std::string& entry, size_t from, size_t to) {
    if (from >= to) return entry;
    return entry.substr(0, from) + MASK + entry.substr(to);
}

// An entry as a log line may show it: password masked, control bytes as "?"
// so that no entry can forge further log lines.
std::string shown_entry(const std::string& entry) {
    std::string shown = mask_connection_entry(entry);
    for (char& c : shown) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return shown;
}

// CR or LF would end an HTTP header line of the token login early, NUL would
// cut the text short: such bytes have no place in a credential or a host.
bool has_forbidden_byte(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

void split_user_serial(const std::string& user_text, ConnectionInfo& target) {
    const size_t dash = user_text.find('-');
    if (dash == std::string::npos) {
        target.user = user_text;
        target.serial.clear();
    } else {
        target.user = user_text.substr(0, dash);
        target.serial = user_text.substr(dash + 1);
    }
}

// Refuses targets that must never reach a connect: control bytes in any
// credential or host, an attach target that does not name a stream socket.
int check_target(const ConnectionInfo& t, const std::string& entry_shown) {
    if (has_forbidden_byte(t.user) || has_forbidden_byte(t.serial) ||
        has_forbidden_byte(t.passwd) || has_forbidden_byte(t.host)) {
        ZLOG_S(VORN_LOG_ERROR,
               "Connection target holds a line break or zero byte: " << entry_shown << "\n");
        return RT_E_INVAL;
    }
    if (t.host.find('@') != std::string::npos) {
        // Parsing cuts at the first "@": a second one means a user name or
        // password held an unescaped "@", and the host now holds its rest.
        ZLOG_S(VORN_LOG_ERROR,
               "Connection target's host holds an \"@\" (write it as %40 in a user "
               "name or password): "
                   << entry_shown << "\n");
        return RT_E_INVAL;
    }
    if (t.is_attach_socket()) {
        sys_socket_t sock = SYS_INVALID_SOCKET;
        if (t.attached_socket(&sock) != 0) {
            ZLOG_S(VORN_LOG_ERROR,
                   "Attached socket is not an open stream socket: " << entry_shown << "\n");
            return RT_E_INVAL;
        }
    }
    return 0;
}

// Steps shared by host entries and configuration sources: host check,
// credentials of the first target, serial split, append.
int add_parsed_target(std::string user_text, std::string passwd, const std::string& host,
                      const std::string& entry, ConnectionInfoList& list) {
    const std::string shown = shown_entry(entry);
    if (host.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Retrieving RT_CONNECTION from: " << shown << "\n");
        return RT_E_INVAL;
    }
    if (user_text.empty() && !list.empty()) {
        user_text = list.front().user;
        passwd = list.front().passwd;
    }
    ConnectionInfo target;
    split_user_serial(user_text, target);
    target.passwd = passwd;
    target.host = host;
    const int rc = check_target(target, shown);
    if (rc != 0) return rc;
    list.push_back(target);
    ZLOG_DEBUG_S(DEB_TRACE, "parse_connection_info {" << target.user << "}:{"
                                                      << masked(target.passwd) << "}@"
                                                      << target.host << "\n");
    return 0;
}

int parse_targets(const char* uri, ConnectionInfoList& list, int depth);

int parse_config_source(const std::string& entry, ConnectionInfoList& list, int depth) {
    const std::string shown = shown_entry(entry);
    if (depth >= MAX_SOURCE_DEPTH) {
        ZLOG_S(VORN_LOG_ERROR, "Connection sources nested too deeply: " << shown << "\n");
        return RT_E_INVAL;
    }
    ConfigFile source;
    const int rc = source.read(entry.c_str(), false, true);
    if (rc != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to open:" << shown << "\n");
        return rc;
    }
    const std::string connection = source.get("RT_CONNECTION");
    if (!connection.empty()) return parse_targets(connection.c_str(), list, depth + 1);
    return add_parsed_target(source.get("RT_USER"), source.get("RT_PASSWD"), source.get("RT_HOST"),
                             entry, list);
}

int parse_host_entry(const std::string& entry, ConnectionInfoList& list) {
    std::string host, user, passwd;
    split_url(make_url_from_connection(entry).c_str(), nullptr, &host, &user, &passwd, nullptr,
              nullptr, nullptr);
    return add_parsed_target(user, passwd, host, entry, list);
}

int parse_targets(const char* uri, ConnectionInfoList& list, int depth) {
    if (uri == nullptr) return RT_E_INVAL;
    std::vector<std::string> entries;
    split(&entries, uri, '|', false, false);
    for (const std::string& entry : entries) {
        std::string scheme;
        split_url(entry.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const int rc = (scheme == "file" || scheme == "reg")
                           ? parse_config_source(entry, list, depth)
                           : parse_host_entry(entry, list);
        if (rc != 0) return rc;
    }
    return 0;
}

// A property as a whole: false when it may have been cut at the facade's
// buffer size, which would silently shorten a host or a password.
bool read_property(const char* name, std::string& value) {
    char buf[ZLN::MAX_PROPERTY_SIZE];
    const size_t len = ZLN::get_property(name, buf, "");
    if (len >= ZLN::MAX_PROPERTY_SIZE - 1) {
        ZLOG_S(VORN_LOG_ERROR, "Property " << name << " is too long\n");
        return false;
    }
    value.assign(buf, len);
    return true;
}

// A null argument takes the property when that is set, else keeps the part.
bool fill_from_property(const char* given, const char* property, std::string& part) {
    if (given != nullptr) {
        part = given;
        return true;
    }
    std::string value;
    if (!read_property(property, value)) return false;
    if (!value.empty()) part = value;
    return true;
}

std::string otp_base_name(const std::string& file_name) {
    const size_t n = file_name.size();
    if (n >= 6 && file_name[n - 5] == '.' && strcasecmp(file_name.c_str() + n - 4, "data") == 0)
        return file_name.substr(0, n - 5);
    return file_name;
}

bool parse_int64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    value = static_cast<int64_t>(v);
    return true;
}

// A value the session file keeps, for its writer and its reader alike: not
// empty, no line feed (it ends the line), and for the token and the id, which
// go into request headers, no control byte at all.
bool is_session_line(const std::string& value, bool header_value) {
    if (value.empty()) return false;
    for (const unsigned char c : value) {
        if (c == '\n' || (header_value && (c < 0x20 || c == 0x7F))) return false;
    }
    return true;
}

// Reads a regular file of at most `limit` bytes; false when it cannot be read,
// is larger, or is not a regular file (a FIFO there would hold the caller).
bool read_small_file(const std::string& path, size_t limit, std::string& out, bool& too_large) {
    const int e = file_io::read_regular_file(path, limit, &out);
    too_large = e == EFBIG;
    return e == 0;
}

} // namespace

// ---- ConnectionInfo ---------------------------------------------------------------

bool ConnectionInfo::is_workstation_connection() const {
    return host == WORKSTATION_HOST;
}

bool ConnectionInfo::is_attach_socket() const {
    return host == ATTACH_SOCKET_HOST;
}

int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

int ConnectionInfo::attached_socket(sys_socket_t* sock) const {
    *sock = SYS_INVALID_SOCKET;
    // Only a whole decimal number: no sign, no blanks, nothing after it.
    if (user.empty() || user.size() > 10 ||
        user.find_first_not_of("0123456789") != std::string::npos)
        return RT_E_INVAL;
    const unsigned long long number = std::strtoull(user.c_str(), nullptr, 10);
    if (number > static_cast<unsigned long long>(INT_MAX)) return RT_E_INVAL;
    const int fd = static_cast<int>(number);

    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return RT_E_INVAL;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return RT_E_INVAL;
    *sock = fd;
    return 0;
}

bool ConnectionInfo::write_counter_file(const char* new_key, const char* new_counter) const {
    // The file holds a secret: created 0600 and replaced whole.
    if (new_key == nullptr || new_counter == nullptr || counter_file.empty() ||
        file_io::replace_file(counter_file, std::string(new_key) + "\n" + new_counter) != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to write OTP counter file " << counter_file << "\n");
        return false;
    }
    return true;
}

bool ConnectionInfo::write_counter_file(const char* new_key, int64_t new_counter) const {
    return write_counter_file(new_key, std::to_string(new_counter).c_str());
}

bool ConnectionInfo::read_counter_file(std::string& out_key, std::string& out_counter) const {
    std::string data;
    bool too_large = false;
    if (!read_small_file(counter_file, OTP_COUNTER_FILE_MAX, data, too_large)) {
        if (too_large)
            ZLOG_S(VORN_LOG_ERROR, "Malformed OTP counter file " << counter_file << "\n");
        else
            ZLOG_S(VORN_LOG_ERROR, "Unable to read OTP counter file " << counter_file << "\n");
        return false;
    }
    const size_t lf = data.find('\n');
    if (lf == std::string::npos || lf + 1 == data.size()) {
        ZLOG_S(VORN_LOG_ERROR, "Malformed OTP counter file " << counter_file << "\n");
        return false;
    }
    std::string file_key = data.substr(0, lf);
    if (!file_key.empty() && file_key.back() == '\r') file_key.pop_back();
    std::string file_counter = data.substr(lf + 1);
    trim(file_counter);
    if (file_key.empty() || file_counter.empty()) return false;
    out_key.swap(file_key);
    out_counter.swap(file_counter);
    return true;
}

bool ConnectionInfo::read_counter_file(std::string& out_key, int64_t& out_counter) const {
    std::string text;
    if (!read_counter_file(out_key, text)) return false;
    int64_t value = 0;
    out_counter = parse_int64(text, value) ? value : 0;
    return true;
}

bool ConnectionInfo::write_session_file(const std::string& token, const std::string& session_id,
                                        const std::string& expiry) const {
    const std::string shown = file_name + "-Session.data";
    // What the reader would refuse is not written: the session serves the
    // login at hand from memory and the next one starts afresh.
    const struct {
        const char* name;
        const std::string& value;
        bool header_value;
    } values[] = {
        {"token", token, true}, {"session id", session_id, true}, {"expiry", expiry, false}};
    for (const auto& v : values) {
        if (!is_session_line(v.value, v.header_value)) {
            ZLOG_S(VORN_LOG_ERROR, "Unable to write to "
                                       << shown << ": the session's " << v.name << " ["
                                       << masked(v.value)
                                       << "] is empty or holds a byte the file cannot keep; "
                                          "the session serves this login only\n");
            return false;
        }
    }
    if (session_file.empty() ||
        file_io::replace_file(session_file, token + "\n" + session_id + "\n" + expiry) != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to write to " << shown << "\n");
        return false;
    }
    return true;
}

bool ConnectionInfo::read_session_file(std::string& token, std::string& session_id,
                                       std::string& expiry) const {
    const std::string shown = file_name + "-Session.data";
    std::string data;
    bool too_large = false;
    if (session_file.empty() ||
        !read_small_file(session_file, OTP_COUNTER_FILE_MAX, data, too_large)) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to read " << shown << "\n");
        return false;
    }
    std::string lines[3];
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t lf = data.find('\n', from);
        lines[i] = data.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        from = lf == std::string::npos ? data.size() : lf + 1;
    }
    for (const std::string& line : lines) {
        if (line.empty()) {
            ZLOG_S(VORN_LOG_ERROR, "Value in " << shown << " is empty\n");
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!is_session_line(lines[i], i < 2)) {
            ZLOG_S(VORN_LOG_ERROR, "Malformed " << shown << "\n");
            return false;
        }
    }
    token.swap(lines[0]);
    session_id.swap(lines[1]);
    expiry.swap(lines[2]);
    return true;
}

std::string ConnectionInfo::generate_otp(int64_t counter_value, int64_t& next_counter) const {
    std::string otp = otp_password(key, counter_value);
    if (otp.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "OTP key of " << file_name << " is not hexadecimal\n");
        return otp;
    }
    next_counter = static_cast<int64_t>(static_cast<uint64_t>(counter_value) + 1);
    ZLOG_DEBUG_S(DEB_APP, "OTP for counter " << counter_value << ": " << mask_secret(otp) << "\n");
    return otp;
}

// ---- text helpers -------------------------------------------------------------------

std::string make_url_from_connection(const std::string& entry) {
    std::string url;
    url.reserve(entry.size() + 8);
    if (entry.empty() || entry[0] != '/') url = "//";
    for (char c : entry) {
        if (c == '+')
            url += "%2B";
        else
            url += c;
    }
    return url;
}

namespace {

// Entries that parsing gives no user part: whatever looks like "user:password@"
// from where a user part may begin is hidden all the same (a mistyped
// "/user:pw@host" or a password holding an unescaped "/").
std::string mask_unparsed_entry(const std::string& entry) {
    size_t start = 0;
    if (entry.compare(0, 2, "//") == 0) {
        start = 2;
    } else {
        const size_t stop = entry.find_first_of(":/");
        if (stop != std::string::npos && entry[stop] == ':' &&
            entry.compare(stop + 1, 2, "//") == 0)
            start = stop + 3;
    }
    const size_t at = entry.rfind('@');
    if (at == std::string::npos || at < start) return entry;
    const size_t colon = entry.find(':', start);
    if (colon == std::string::npos || colon > at) return entry;
    return masked_between(entry, colon + 1, at);
}

} // namespace

std::string mask_connection_entry(const std::string& entry) {
    // The text that parsing splits: a source's URI as it stands, a host entry
    // behind the "//" that make_url_from_connection puts in front ("+" only
    // grows there, and no delimiter is one).
    std::string scheme;
    split_url(entry.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const bool source = scheme == "file" || scheme == "reg";
    const size_t lead = !source && (entry.empty() || entry[0] != '/') ? 2 : 0;
    const std::string url = std::string(lead, '/') + entry;
    const url_parts::Authority a = url_parts::locate_authority(url.c_str());
    if (!a.present || a.at == std::string::npos) return mask_unparsed_entry(entry);
    const size_t colon = url.find(':', a.begin);
    const size_t last_at = url.rfind('@', a.end - 1);
    if (last_at == a.at) {
        // Exactly the password that parsing takes: behind the first ":" of
        // the user part, up to its "@".
        if (colon > a.at) return entry;
        return masked_between(entry, colon + 1 - lead, a.at - lead);
    }
    // More "@" in the authority: a user name or password holds one unescaped,
    // and the target is refused. Everything behind the user name is hidden.
    const size_t from = colon < a.at ? colon + 1 : a.at + 1;
    return masked_between(entry, from - lead, last_at - lead);
}

// ---- list operations -----------------------------------------------------------------

int parse_connection_targets(const char* uri, ConnectionInfoList& list) {
    return parse_targets(uri, list, 0);
}

int set_host_user_target(const char* host, const char* user, const char* passwd,
                         ConnectionInfoList& list) {
    std::string h, u, p;
    if (host == nullptr || user == nullptr || passwd == nullptr) {
        std::string connection;
        if (!read_property("RT_CONNECTION", connection)) return RT_E_INVAL;
        if (!connection.empty())
            split_url(make_url_from_connection(connection).c_str(), nullptr, &h, &u, &p, nullptr,
                      nullptr, nullptr);
    }
    if (!fill_from_property(host, "RT_HOST", h) || !fill_from_property(user, "RT_USER", u) ||
        !fill_from_property(passwd, "RT_PASSWD", p))
        return RT_E_INVAL;
    if (h.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "host name not specified\n");
        return RT_E_INVAL;
    }
    ConnectionInfo target;
    split_user_serial(u, target);
    target.passwd = p;
    target.host = h;
    const int rc = check_target(target, shown_entry(target.user + "@" + target.host));
    if (rc != 0) return rc;
    list.clear();
    list.push_back(target);
    ZLOG_DEBUG_S(DEB_TRACE, "set_connection {" << target.user << "}:{" << masked(target.passwd)
                                               << "}@" << target.host << "\n");
    return 0;
}

int set_otp_targets(const char* host_port, const char* user, const char* file_name, const char* key,
                    const char* counter, const char* path, bool force_input, bool machine_account,
                    ConnectionInfoList& list) {
    if (host_port == nullptr) {
        ZLOG_S(VORN_LOG_ERROR, "host name not specified\n");
        return RT_E_INVAL;
    }
    if (user == nullptr) {
        ZLOG_S(VORN_LOG_ERROR, "user not specified\n");
        return RT_E_INVAL;
    }
    if (file_name == nullptr) {
        ZLOG_S(VORN_LOG_ERROR, "file name not specified\n");
        return RT_E_INVAL;
    }
    const std::string base = otp_base_name(file_name);
    if (force_input && (key == nullptr || counter == nullptr)) {
        ZLOG_S(VORN_LOG_ERROR,
               "OTP key and counter must be provided when force_input is set to true\n");
        return RT_E_INVAL;
    }
    std::vector<std::string> hosts;
    split(&hosts, host_port, '|', false, false);

    ConnectionInfo tmpl;
    split_user_serial(user, tmpl);
    for (const std::string& h : hosts) {
        tmpl.host = h;
        const int rc = check_target(tmpl, shown_entry(tmpl.user + "@" + h));
        if (rc != 0) return rc;
    }

    list.clear();
    const std::string prefix = path != nullptr ? std::string(path) + "/" : std::string();
    tmpl.file_name = base;
    tmpl.machine_account = machine_account;
    tmpl.counter_file = prefix + base + ".data";
    tmpl.session_file = prefix + base + "-Session.data";

    if (!force_input && tmpl.read_counter_file(tmpl.key, tmpl.counter)) {
        // The text is fixed: operators search for it.
        ZLOG_INFO_S(
            "Found an existing counter file, use the values in the file instead. If this "
            "is not desired, pls set the flag force_input as true\n");
    } else {
        if (counter == nullptr) {
            ZLOG_S(VORN_LOG_ERROR, "OTP counter not provided\n");
            return RT_E_INVAL;
        }
        if (key == nullptr) {
            ZLOG_S(VORN_LOG_ERROR, "OTP key not provided\n");
            return RT_E_INVAL;
        }
        if (has_forbidden_byte(key) || has_forbidden_byte(counter)) {
            // Either would break the two-line counter file.
            ZLOG_S(VORN_LOG_ERROR, "OTP key or counter holds a line break\n");
            return RT_E_INVAL;
        }
        if (!is_usable_otp_key(key)) {
            // The one-time passwords and the counter file's reader would refuse it later.
            ZLOG_S(VORN_LOG_ERROR, "OTP key is not hexadecimal or longer than "
                                       << OTP_KEY_MAX_DIGITS << " digits\n");
            return RT_E_INVAL;
        }
        tmpl.key = key;
        tmpl.counter = counter;
        if (force_input)
            ZLOG_INFO_S(
                "Flag force_input is set to true, will use the inputted counter value "
                "and overwrite the value in current counter file if it exists\n");
        else
            ZLOG_INFO_S("No existing counter file found\n");
        if (!tmpl.write_counter_file(key, counter)) return RT_E_INVAL;
        ZLOG_INFO_S("Created a new counter file " << tmpl.counter_file << "\n");
    }

    for (const std::string& h : hosts) {
        tmpl.host = h;
        list.push_back(tmpl);
        ZLOG_DEBUG_S(DEB_TRACE, "set_connection {" << tmpl.user << "}:{" << masked(tmpl.key) << "}@"
                                                   << h << "\n");
    }
    return 0;
}

std::string connection_targets_text(const ConnectionInfoList& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        const ConnectionInfo& t = list[i];
        std::string piece = t.user;
        if (!t.serial.empty()) piece += "-" + t.serial;
        if (t.passwd.empty()) {
            if (!t.file_name.empty()) piece += ":" + t.file_name;
            if (!t.key.empty()) piece += ":" + t.key;
            if (!t.counter.empty()) piece += ":" + t.counter;
        } else {
            piece += ":" + t.passwd;
        }
        if (!piece.empty()) piece += "@";
        piece += t.host;
        if (i + 1 < list.size()) piece += "|";
        text += piece;
    }
    return text;
}

} // namespace ZBV
