// The logger's remote control: "LOGGER.<command>" datagrams of the post office
// and the LOGGER_ environment variables end in one handler, handle_po_msg.
//
// Post-office commands run on a delivery thread of their own (the
// subscription is multi-thread-safe). The handler takes vorn_global_lock_r and
// then the logger lock, and holds both while it changes the settings, writes
// its line and sends the reply; both are recursive, so the handler may reopen
// the log and the open may apply the environment through the handler.
#include "vorn/private/LoggerRemote.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/detail/DebugCategory.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/file_io.h"
#include "vorn/private/log_text.h"
#include "vorn/utils/istream.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

const unsigned int NO_REPLY = PostOffice::INVALID_SUBSCRIPTION_ID;

// The logger's subscription; guarded by the logger lock.
unsigned int post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;

const char* const HELP_TEXT =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {true|false to turn on timestamps}\n"
    "LOGGER.TSTAMP_MS     {true|false to turn on milliseconds}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

const char* const ENV_COMMANDS[] = {"DEBUG",     "LIMIT",     "SEVERITY", "TSTAMP",
                                    "TSTAMP_MS", "THREAD_ID", "LINE_NUM"};

// The largest rolling limit a remote command may set, in MB: any process of
// the host can send one, and the log may fill the disk up to twice the limit.
const unsigned long MAX_REMOTE_LIMIT_MB = 1000;

struct LoggerLockHold {
    LoggerLockHold() { logger_lock_acquire(); }
    ~LoggerLockHold() { logger_lock_release(); }
    LoggerLockHold(const LoggerLockHold&) = delete;
    LoggerLockHold& operator=(const LoggerLockHold&) = delete;
};

// When on, leaves out what the logger would write while it lives; otherwise
// changes nothing (a command inside a muted one stays muted). REQUIRES: the
// logger lock held for its whole life.
class MutedLog {
public:
    explicit MutedLog(bool on) : m_on(on), m_was(on ? logger_mute(true) : false) {}
    ~MutedLog() {
        if (m_on) logger_mute(m_was);
    }
    MutedLog(const MutedLog&) = delete;
    MutedLog& operator=(const MutedLog&) = delete;

private:
    bool m_on;
    bool m_was;
};

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Text from outside as it goes into a log line (line feeds kept only when
// keep_lines).
std::string printable(const std::string& s, bool keep_lines = false) {
    return hex_escaped_controls(s, keep_lines);
}

bool has_control(const std::string& s) {
    for (unsigned char c : s) {
        if (is_control(c)) return true;
    }
    return false;
}

bool is_ws(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

size_t skip_space(const std::string& s, size_t pos) {
    while (pos < s.size() && is_ws(s[pos])) ++pos;
    return pos;
}

size_t word_end(const std::string& s, size_t pos) {
    while (pos < s.size() && !is_ws(s[pos])) ++pos;
    return pos;
}

DebugCategory bit_category(int bit) {
    return static_cast<DebugCategory>(1u << bit);
}

const std::string DASHES(45, '-');

std::string debug_listing() {
    std::string out = "The following filter descriptions are defined\n" + DASHES + "\n";
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        const std::string info = Logger::get_filt_info(bit_category(bit));
        if (info.empty()) continue;
        out += std::string("  Debug Cat: ") + debug_category_name(bit_category(bit)) +
               "  Filt Info: [" + info + "]\n";
    }
    out += "\nThe following DEBUGS are set for this process\n" + DASHES + "\n";
    const uint32_t enabled = static_cast<uint32_t>(Logger::is_debug());
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        if ((enabled >> bit & 1u) == 0) continue;
        const std::string filter = Logger::get_filter(bit_category(bit));
        out += std::string("  Debug Cat: ") + debug_category_name(bit_category(bit)) + "[" +
               std::to_string(bit + 1) + "] " + " Filt: [" + (filter.empty() ? "{None}" : filter) +
               "]\n";
    }
    return out;
}

std::string change_limit(const std::string& body, bool remote) {
    const unsigned long megabytes = from_string<unsigned long>(body);
    unsigned long limit = 0;
    if (__builtin_mul_overflow(megabytes, 1000000UL, &limit)) {
        // Refused, never wrapped into a small limit; the product in decimal.
        return "ERROR: Invalid logger limit: " + std::to_string(megabytes) + "000000";
    }
    if (limit <= 9999 || (remote && megabytes > MAX_REMOTE_LIMIT_MB))
        return "ERROR: Invalid logger limit: " + std::to_string(limit);
    const size_t previous = Logger::set_max_size(limit);
    return "Changed limit from " + std::to_string(previous) + " to " + std::to_string(limit);
}

// A name from the post office is a bare file name: it cannot leave the
// folder of the application's own log.
bool is_bare_file_name(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos && !has_control(name);
}

// Nothing there, or a plain file: only such a name is reopened or moved aside.
bool absent_or_regular(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

std::string refuse_open(const std::string& name, const std::string& why) {
    const std::string line = "LOGGER.OPEN refused for " + printable(name) + ": " + why + "\n";
    Logger::log_p(VORN_LOG_WARN, __FILE__, __LINE__, line.data(), line.size());
    return "ERROR: opening logfile: " + printable(name);
}

// Any process of the host can send LOGGER.OPEN, so the remote form is
// confined: a bare name in the folder of the log the application opened
// itself, never a link, and only a log of this process (the current one, or
// one it opened before) is reopened or moved aside; any other name must be
// new, and so must its ".old".
std::string reopen(const std::string& body) {
    std::string name = body;
    std::string path = body;
    if (name.empty()) {
        if (!logger_file_open()) return "ERROR: Logfile is opened as stdout and or stderr";
        name = path = Logger::get_filename();
    } else if (name != "stderr" && name != "stdout") {
        if (!is_bare_file_name(name)) return refuse_open(name, "not a bare file name");
        const std::string folder = logger_app_log_folder();
        if (!folder.empty()) path = folder + (folder.back() == '/' ? "" : "/") + name;
    }
    const bool append = logger_last_append();
    if (path != "stderr" && path != "stdout") {
        if (!absent_or_regular(path)) return refuse_open(name, "not a regular file");
        // A file beside the log (the application's configuration, its notes)
        // is not the sender's to move aside or write into; nor is the ".old"
        // of a new name, which the log's first roll would remove.
        if (!logger_opened_as_log(path)) {
            if (file_io::exists_at(path))
                return refuse_open(name, "exists and is not a log of this process");
            if (file_io::exists_at(path + ".old"))
                return refuse_open(name, "its \".old\" exists and is not a log of this process");
        }
        if (!append && !absent_or_regular(path + ".old"))
            return refuse_open(name, "its \".old\" is not a regular file");
    }
    if (logger_open_remote(path, append) != 0) return refuse_open(name, "cannot be opened");
    return "Opened logfile: " + name;
}

// Any process of the host can send commands: past the first ones of an
// interval (as many as a limited log site writes), a command runs without
// writing to the log (neither its line nor the lines the logger writes for
// it), and the next one written is preceded by their count.
bool admit_remote_command() {
    static LogSiteLimit commands;
    const LogSiteAdmission admission = commands.admit();
    log_site_left_out(VORN_LOG_INFO, __FILE__, __LINE__, admission);
    return admission.write;
}

std::string switch_reply(bool on, const char* what) {
    return std::string(on ? "Start" : "Stop") + " logging " + what;
}

std::string run_command(const std::string& subj, const std::string& body, bool remote) {
    if (subj == "LOGGER.DEBUG") return change_debug(to_upper(body));
    if (subj == "LOGGER.DEBUG_ALL") return change_debug("ALL");
    if (subj == "LOGGER.CLEAR") return change_debug("CLEAR");
    if (subj == "LOGGER.PRINT") return change_debug("PRINT");
    if (subj == "LOGGER.LIMIT") return change_limit(body, remote);
    if (subj == "LOGGER.OPEN") return reopen(body);
    if (subj == "LOGGER.SEVERITY") return change_severity(to_upper(body));
    const bool on = from_string<bool>(body);
    if (subj == "LOGGER.TSTAMP") {
        logger_set_timestamps(on);
        return switch_reply(on, "timestamps");
    }
    if (subj == "LOGGER.TSTAMP_MS") {
        logger_set_milli_secs(on);
        return switch_reply(on, "milli-seconds");
    }
    if (subj == "LOGGER.THREAD_ID") {
        Logger::log_thread_id(on);
        return switch_reply(on, "thread-id");
    }
    if (subj == "LOGGER.LINE_NUM") {
        Logger::log_lineno(on);
        return switch_reply(on, "file/line information");
    }
    return "Invalid Logger Subject: " + printable(subj);
}

} // namespace

void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void*) {
    ScopedLock<sys_mutex_t> post_office_guard(vorn_global_lock_r);
    LoggerLockHold logger_guard;
    const bool remote = sub_id != NO_REPLY;
    std::string reply;
    {
        MutedLog muted(remote && !admit_remote_command());
        reply = run_command(subj, body, remote);
        const std::string line = printable(subj) + " " + printable(body) + " <" + printable(from) +
                                 ">" + " reply ==>\n" + printable(reply, true) + "\n";
        Logger::log_info_p(__FILE__, __LINE__, line.data(), line.size());
    }
    if (remote) PostOffice::reply(from, subj, reply);
}

std::string change_severity(const std::string& text) {
    static const char* const names[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    for (uint32_t level = VORN_LOG_ALL; level <= VORN_LOG_NONE; ++level) {
        if (text != names[level]) continue;
        Logger::log_level(static_cast<LogLevel>(level));
        return "Log Severity changed to VORN_LOG_" + text;
    }
    return "ERROR: Invalid severity: " + printable(text);
}

std::string change_debug(const std::string& text) {
    if (text == "CLEAR") {
        Logger::clear_debug();
        return "Debug's cleared";
    }
    if (text == "PRINT") return debug_listing();

    size_t pos = 0;
    if (text.size() >= 6 && text.compare(0, 5, "DEBUG") == 0) pos = word_end(text, 0);
    pos = skip_space(text, pos);
    if (pos == text.size()) {
        Logger::set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    const size_t name_end = word_end(text, pos);
    // A name with control bytes matches no category; its error line shows it escaped.
    const std::string name = printable(text.substr(pos, name_end - pos));
    const std::string filter = printable(text.substr(skip_space(text, name_end)));
    const DebugCategory cat = Logger::category_to_enum(name);
    if (cat == DEB_NONE) return "Invalid debug category: DEB_" + name;
    if (filter.empty()) {
        Logger::set_debug(cat);
        return "Debug set for DEB_" + name;
    }
    Logger::set_debug(cat, filter);
    return "Debug set for DEB_" + name + " filter: " + filter;
}

void read_environment_variables() {
    for (int row = 1; row < DEB_CATEGORY_ROWS && _deb_categories[row].bit_number != DEB_NONE;
         ++row) {
        const char* value =
            std::getenv((std::string("LOGGER_DEBUG_") + _deb_categories[row].category).c_str());
        if (value == nullptr) continue;
        const std::string filter = printable(to_upper(std::string(value)));
        if (filter.empty()) {
            Logger::set_debug(_deb_categories[row].bit_number);
        } else {
            Logger::set_debug(_deb_categories[row].bit_number, filter);
        }
    }
    for (const char* command : ENV_COMMANDS) {
        const char* value = std::getenv((std::string("LOGGER_") + command).c_str());
        if (value == nullptr) continue;
        handle_po_msg(NO_REPLY, "ENVIRONMENT", std::string("LOGGER.") + command,
                      to_upper(std::string(value)), nullptr);
    }
}

void logger_remote_on_open() {
    if (post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) {
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        // A failure is not reported: the next open tries again.
        if (PostOffice::subscribe("LOGGER.*", HELP_TEXT, handle_po_msg, nullptr, &id, true, true) ==
            0) {
            post_office_sub_id = id;
        }
    }
    read_environment_variables();
}

void logger_remote_on_close() {
    if (post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) return;
    PostOffice::unsubscribe(post_office_sub_id);
    post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
}

// Applies the environment while the library loads.
LogEnvironmentReader g_vorn_environment_reader;

} // namespace ZBV
