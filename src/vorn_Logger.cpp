#include "vorn/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "vorn/HashMap.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/FdGuard.h"
#include "vorn/private/LoggerRemote.h"
#include "vorn/private/file_io.h"
#include "vorn/private/logger_seam.h"
#include "vorn/sys/process.h"
#include "vorn/sys/time.h"
#include "vorn/utils/string.h"

#ifndef VORN_BUILD_KIND
#define VORN_BUILD_KIND "release"
#endif
#ifndef VORN_BUILD_USER
#define VORN_BUILD_USER "unknown"
#endif

namespace ZBV {

const char* const _loglevels[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
std::atomic<LogLevel> g_currloglevel{VORN_LOG_ALL};
std::atomic<DebugCategory> g_logDebugFlags{DEB_NONE};
const char vorn_label[] =
    "@(#) " VORN_BUILD_KIND " vorn library version 1.1.1 Build 1 built " __DATE__ " @ " __TIME__
    " by " VORN_BUILD_USER;

namespace {

// All logger state below is guarded by this lock. It is recursive because the
// logger's operations call each other, and constant-initialised so that
// logging works during static initialisation. Everything here is trivially
// destructible, so logging also works during static destruction.
sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

FILE* _theLog = nullptr;
char* _logfile = nullptr;
char* _logfile_old = nullptr;
size_t _log_max_size = 40000000;
bool _log_append = false;
bool _disable_roll = false;
// The fresh file after a roll could not be made: the log is on stderr and
// the file is tried again on the first write from _reopen_due_ms on.
bool _reopen_pending = false;
int64_t _reopen_due_ms = 0;
// Folder of the log the application last opened itself; null for its
// working directory. Remote reopens are confined to it.
char* _app_log_dir = nullptr;
// Names this process opened as its log, the latest last; a remote open
// may roll or reopen only these and the current log file. A few suffice: a
// name forgotten is refused, never lost.
const int kOpenedLogsKept = 32;
char* _opened_logs[kOpenedLogsKept] = {};
int _opened_logs_next = 0;
void (*_fresh_file_hook)(const char* path) = nullptr;
char* _logfilters[MAX_DEBUG_CATEGORIES] = {};
char* _logfilterinfo[MAX_DEBUG_CATEGORIES] = {};
HashMap<std::string, unsigned>* stmt_count_map = nullptr;
// Set while a remote command past its log limit runs: the write paths that
// test the level leave its lines out. Only the lock's holder writes
// meanwhile, so no other thread's lines are lost.
bool _muted = false;

// Read without the lock by log_hdr_p.
std::atomic<bool> _log_timestamps{true};
std::atomic<bool> _log_milli_secs{false};
std::atomic<bool> _log_thread_id{false};
std::atomic<bool> _log_line_num{true};

// The logger lock, with the thread's cancellation held off meanwhile: a log
// line is written in the middle of the library's own work (marking every
// subscription stale, say), which is no place for the thread to end.
class LoggerGuard {
public:
    explicit LoggerGuard(sys_mutex_t& lock) : m_lock(lock) {}

private:
    DeferredCancellation m_deferred; // first: held until the lock is released
    ScopedLock<sys_mutex_t> m_lock;
};

// ---- Remote control hooks.
// The post-office subscription ("LOGGER.*") and the logger's environment
// settings attach here. open and close call them holding the post-office
// lock (vorn_global_lock_r) and then the logger lock, the library's lock
// order, and drop the post-office lock once they return.
void remote_control_on_open() {
    logger_remote_on_open();
}
void remote_control_on_close() {
    logger_remote_on_close();
}

// ---- Small text helpers.

const char* level_name(LogLevel level) {
    return static_cast<uint32_t>(level) <= VORN_LOG_PANIC ? _loglevels[level] : "?????";
}

const char* base_name(const char* path) {
    return path != nullptr ? get_basename(path) : "";
}

void vappendf(std::string& out, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void vappendf(std::string& out, const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        const size_t old = out.size();
        out.resize(old + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[old], static_cast<size_t>(n) + 1, format, copy);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(copy);
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vappendf(out, format, ap);
    va_end(ap);
}

std::string time_text() {
    sys_time_t secs = 0;
    unsigned int usecs = 0;
    const bool milli = _log_milli_secs.load(std::memory_order_relaxed);
    if (milli) {
        sys_gettimeofday(&secs, &usecs);
    } else {
        secs = sys_time(nullptr);
    }
    struct tm lt;
    std::memset(&lt, 0, sizeof lt);
    sys_localtime(&secs, &lt);
    std::string out;
    if (milli) {
        appendf(out, "%02d/%02d %02d:%02d:%02d.%03d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                lt.tm_min, lt.tm_sec, static_cast<int>(usecs / 1000));
    } else {
        appendf(out, "%02d/%02d %02d:%02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                lt.tm_sec);
    }
    return out;
}

unsigned long thread_id_value() {
    return static_cast<unsigned long>(pthread_self());
}

void append_thread_id(std::string& out) {
    appendf(out, "t:0x%lx ", thread_id_value());
}

int errno_or_minus_one(int err) {
    return err != 0 ? err : -1;
}

void free_text(char*& text) {
    std::free(text);
    text = nullptr;
}

// ---- Output selection (lock held).

FILE* output() {
    if (_theLog == nullptr) _theLog = stderr;
    return _theLog;
}

bool output_is_file() {
    return _theLog != nullptr && _theLog != stderr && _theLog != stdout;
}

// Closes a file output and falls back to stderr; stderr/stdout stay as they are.
void close_file_output() {
    if (!output_is_file()) return;
    std::fclose(_theLog);
    _theLog = stderr;
}

void drop_names() {
    free_text(_logfile);
    free_text(_logfile_old);
}

void write_out(const std::string& header, const void* data, size_t size) {
    FILE* out = output();
    if (!header.empty()) std::fwrite(header.data(), 1, header.size(), out);
    if (size != 0) std::fwrite(data, 1, size, out);
    std::fflush(out);
}

// ---- Headers.

std::string full_header(LogLevel level, const char* file, int line) {
    std::string hdr;
    appendf(hdr, "%s[%s] %s:%i t:0x%lx ", level_name(level), time_text().c_str(), base_name(file),
            line, thread_id_value());
    return hdr;
}

// "INFO [time] " / "DEBUG[time] ", or the name and a blank without time.
std::string switched_header(const char* name_with_time, const char* name_without_time,
                            const char* file, int line) {
    std::string hdr;
    if (_log_timestamps.load(std::memory_order_relaxed)) {
        appendf(hdr, "%s[%s] ", name_with_time, time_text().c_str());
    } else {
        hdr += name_without_time;
    }
    if (_log_line_num.load(std::memory_order_relaxed))
        appendf(hdr, "%s:%i ", base_name(file), line);
    if (_log_thread_id.load(std::memory_order_relaxed)) append_thread_id(hdr);
    return hdr;
}

// New log files get 0640, or less when the umask says so. exclusive creates
// a file that must not exist yet, never through a link: after a move to
// ".old" the directory may be writable by others. no_follow refuses a link
// at the name. regular_only refuses anything but a plain file (a name from
// outside may be a FIFO, whose open would block).
struct FileOpenMode {
    bool append;
    bool exclusive;
    bool no_follow;
    bool regular_only;
};

FILE* open_log_file(const char* path, const FileOpenMode& mode) {
    const bool append = mode.append;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0) |
                      (mode.exclusive ? O_EXCL | O_NOFOLLOW : (append ? 0 : O_TRUNC)) |
                      (mode.no_follow ? O_NOFOLLOW : 0) | (mode.regular_only ? O_NONBLOCK : 0);
    FdGuard fd(::open(path, flags, 0640));
    if (fd.get() < 0) return nullptr;
    if (mode.regular_only) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
            errno = EINVAL;
            return nullptr;
        }
    }
    FILE* f = ::fdopen(fd.get(), append ? "a" : "w");
    if (f == nullptr) return nullptr;
    fd.release();
    return f;
}

const int kFreshFileTries = 3;

// The fresh file under a name whose old file was just moved to ".old":
// created exclusively, never through a link. Something that appeared at the
// name meanwhile is removed (unlink never follows a link) and the creation
// tried again, a few times; then errno tells why it failed.
FILE* create_fresh_file(const char* path, bool append) {
    for (int attempt = 1;; ++attempt) {
        if (_fresh_file_hook != nullptr) _fresh_file_hook(path);
        errno = 0;
        FILE* f = open_log_file(path, FileOpenMode{append, true, true, false});
        if (f != nullptr || errno != EEXIST || attempt == kFreshFileTries) return f;
        ::unlink(path);
    }
}

int64_t monotonic_ms() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- Rolling (lock held).

void write_roll_notice(const char* what, int line) {
    std::fprintf(_theLog, "INFO [%s] %s:%i [pid:%i] %s\n", time_text().c_str(), __FILE__, line,
                 sys_getpid(), what);
}

// Moves the file to its ".old" name; a failed rename disables rolling for good.
void roll() {
    std::remove(_logfile_old);
    if (std::rename(_logfile, _logfile_old) != 0) _disable_roll = true;
}

// The file after a roll: fresh, or the full one again for appending when
// the move failed (truncating it would throw the whole log away).
FILE* reopen_after_roll() {
    errno = 0;
    if (_disable_roll) return open_log_file(_logfile, FileOpenMode{true, false, false, false});
    return create_fresh_file(_logfile, _log_append);
}

void select_reopened(FILE* f) {
    _theLog = f;
    _reopen_pending = false;
    if (_disable_roll) {
        write_roll_notice("Unable to roll log, rolling disabled", __LINE__);
    } else {
        write_roll_notice("Log file rolled", __LINE__);
    }
    std::fflush(_theLog);
}

// A lost race for the fresh file does not end file logging: lines go to
// stderr meanwhile, and the file is tried again at most once a second.
void retry_reopen() {
    if (monotonic_ms() < _reopen_due_ms) return;
    FILE* f = reopen_after_roll();
    if (f == nullptr) {
        _reopen_due_ms = monotonic_ms() + 1000;
        return;
    }
    select_reopened(f);
}

void check_limit() {
    if (_reopen_pending) {
        retry_reopen();
        return;
    }
    if (_disable_roll || !output_is_file() || _logfile == nullptr) return;
    const long pos = std::ftell(_theLog);
    if (pos < 0 || static_cast<size_t>(pos) <= _log_max_size) return;

    write_roll_notice("Rolling Log", __LINE__);
    close_file_output();
    roll();
    FILE* f = reopen_after_roll();
    if (f != nullptr) {
        select_reopened(f);
        return;
    }
    const int err = errno;
    std::fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", time_text().c_str(),
                 __FILE__, __LINE__, thread_id_value(), err);
    std::fflush(stderr);
    _reopen_pending = true;
    _reopen_due_ms = monotonic_ms() + 1000;
}

// ---- Rate-limited statements (lock held).

unsigned get_stmt_count(const char* file, int line, const std::string& key) {
    if (stmt_count_map == nullptr) stmt_count_map = new HashMap<std::string, unsigned>();
    std::string name(base_name(file));
    appendf(name, ":%i:", line);
    name += key;
    unsigned& count = (*stmt_count_map)[name];
    return ++count;
}

// The statement table is the only logger state destroyed at exit.
struct StmtTableReaper {
    ~StmtTableReaper() {
        LoggerGuard guard(vorn_logger_lock);
        delete stmt_count_map;
        stmt_count_map = nullptr;
    }
} stmt_table_reaper;

// ---- Debug categories (lock held).

void log_info_text(int line, const std::string& text) {
    Logger::log_info_p(__FILE__, line, text.data(), text.size());
}

void log_error_text(int line, const std::string& text) {
    Logger::log_p(VORN_LOG_ERROR, __FILE__, line, text.data(), text.size());
}

// Index of the lowest set bit, or -1 for DEB_NONE.
int lowest_bit_index(DebugCategory cat) {
    return debug_category_row(cat) - 1;
}

bool is_bit_set(DebugCategory cat, int bit) {
    return (static_cast<uint32_t>(cat) >> bit & 1u) != 0;
}

DebugCategory bit_category(int bit) {
    return static_cast<DebugCategory>(1u << bit);
}

// clear_debug empties the set without the lock, so add with a CAS loop.
void add_enabled(DebugCategory cat) {
    DebugCategory current = g_logDebugFlags.load();
    while (!g_logDebugFlags.compare_exchange_weak(current, current | cat)) {
    }
}

} // namespace

// ---- Output.

namespace {

// Who asked for the open: the application, or the post office. A remote open
// never follows a link, opens only a regular file, and leaves the current log
// as it is when it fails.
enum class Opener { APPLICATION, REMOTE };

// The folder part of a log file name; null for a bare name (the working
// directory).
char* folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return nullptr;
    return strdup(slash == 0 ? "/" : name.substr(0, slash).c_str());
}

void remember_app_log(const std::string& name) {
    free_text(_app_log_dir);
    if (name != "stderr" && name != "stdout") _app_log_dir = folder_of(name);
}

bool opened_as_log(const char* path) {
    if (_logfile != nullptr && std::strcmp(path, _logfile) == 0) return true;
    for (const char* name : _opened_logs) {
        if (name != nullptr && std::strcmp(path, name) == 0) return true;
    }
    return false;
}

void remember_opened_log(const char* path) {
    for (const char* name : _opened_logs) {
        if (name != nullptr && std::strcmp(path, name) == 0) return;
    }
    char* copy = strdup(path);
    if (copy == nullptr) return;
    free_text(_opened_logs[_opened_logs_next]);
    _opened_logs[_opened_logs_next] = copy;
    _opened_logs_next = (_opened_logs_next + 1) % kOpenedLogsKept;
}

bool regular_file_at(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void adopt_names(char* file, char* file_old) {
    drop_names();
    _logfile = file;
    _logfile_old = file_old;
    _reopen_pending = false;
}

// After the move to ".old" the name is created afresh and exclusively; when
// there was nothing to move, or the move failed (a name such as /dev/null),
// the name is opened as it is but never through a link. The application's
// own open with append keeps following a link it may have set up itself. A
// remote open of a name that was never this process's log only creates it:
// whatever appeared there meanwhile is not ours to empty or extend.
FILE* open_named(const char* path, bool append, bool rolled, Opener opener, bool own_log) {
    if (rolled) return create_fresh_file(path, false);
    const bool remote = opener == Opener::REMOTE;
    errno = 0;
    return open_log_file(path, FileOpenMode{append, remote && !own_log, remote || !append, remote});
}

// Writes the opening lines even inside a remote command past its limit: a
// file the command created or rolled would begin without them.
void write_opening_lines(const std::string& name, bool past_mute) {
    const bool was_muted = _muted;
    if (past_mute) _muted = false;
    log_info_text(__LINE__, name + "[" + std::to_string(sys_getpid()) + "], Opened fresh" + "\n");
    log_info_text(__LINE__, std::string(vorn_label) + "\n");
    _muted = was_muted;
}

int open_log(const std::string& name, bool append, Opener opener) {
    ScopedLock<sys_mutex_t> post_office_guard(vorn_global_lock_r);
    LoggerGuard guard(vorn_logger_lock);
    remote_control_on_open();
    post_office_guard.unlock();
    _log_append = append;
    const bool remote = opener == Opener::REMOTE;

    if (name == "stderr" || name == "stdout") {
        close_file_output();
        _theLog = name == "stderr" ? stderr : stdout;
        drop_names();
        _reopen_pending = false;
        if (!remote) remember_app_log(name);
        return 0;
    }

    errno = 0;
    char* file = strdup(name.c_str());
    char* file_old = static_cast<char*>(std::malloc(name.size() + 5));
    if (file == nullptr || file_old == nullptr) {
        const int err = errno;
        std::free(file);
        std::free(file_old);
        log_error_text(__LINE__, "Logger::open malloc err:" + std::to_string(err) + "\n");
        return errno_or_minus_one(err);
    }
    std::memcpy(file_old, name.c_str(), name.size());
    static const char kOldSuffix[] = ".old";
    std::memcpy(file_old + name.size(), kOldSuffix, sizeof kOldSuffix); // with its NUL

    // The application's open drops the current log first; a remote one keeps
    // it until the new file is open.
    if (!remote) {
        close_file_output();
        adopt_names(file, file_old);
    }

    // A remote open rolls only a log of this process that is there to roll,
    // so the ".old" it removes is that log's own.
    const bool own_log = !remote || opened_as_log(file);
    const bool existed = remote && file_io::exists_at(file);
    bool rolled = false;
    if (!append && (!remote || (own_log && regular_file_at(file)))) {
        std::remove(file_old);
        rolled = std::rename(file, file_old) == 0;
    }

    FILE* f = open_named(file, append, rolled, opener, own_log);
    if (f != nullptr) {
        if (remote) {
            close_file_output();
            adopt_names(file, file_old);
        }
        _theLog = f;
        remember_opened_log(file);
        if (!remote) remember_app_log(name);
        write_opening_lines(name, !remote || !append || !existed);
        return 0;
    }

    const int err = errno;
    log_error_text(__LINE__,
                   "Logger::open Unable to open " + name + " err:" + std::to_string(err) + "\n");
    if (rolled) std::rename(file_old, file);
    if (remote) {
        std::free(file);
        std::free(file_old);
    } else {
        drop_names();
    }
    return errno_or_minus_one(err);
}

} // namespace

int Logger::open(const std::string& name, bool append) {
    return open_log(name, append, Opener::APPLICATION);
}

int logger_open_remote(const std::string& path, bool append) {
    return open_log(path, append, Opener::REMOTE);
}

bool logger_opened_as_log(const std::string& path) {
    LoggerGuard guard(vorn_logger_lock);
    return opened_as_log(path.c_str());
}

std::string logger_app_log_folder() {
    LoggerGuard guard(vorn_logger_lock);
    return _app_log_dir != nullptr ? std::string(_app_log_dir) : std::string();
}

void set_logger_fresh_file_hook(void (*hook)(const char* path)) {
    LoggerGuard guard(vorn_logger_lock);
    _fresh_file_hook = hook;
}

void Logger::close() {
    ScopedLock<sys_mutex_t> post_office_guard(vorn_global_lock_r);
    LoggerGuard guard(vorn_logger_lock);
    remote_control_on_close();
    post_office_guard.unlock();
    if (output_is_file() && _logfile != nullptr) {
        log_info_text(__LINE__, std::string(_logfile) + "[" + std::to_string(sys_getpid()) +
                                    "] Closing Log" + "\n");
    }
    close_file_output();
    _theLog = stderr;
    drop_names();
    _reopen_pending = false;
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        free_text(_logfilters[bit]);
        free_text(_logfilterinfo[bit]);
    }
    g_logDebugFlags.store(DEB_NONE);
}

std::string Logger::get_filename() {
    LoggerGuard guard(vorn_logger_lock);
    if (_theLog == nullptr || _theLog == stderr) return "stderr";
    if (_theLog == stdout) return "stdout";
    return _logfile != nullptr ? std::string(_logfile) : std::string("stderr");
}

size_t Logger::get_max_size() {
    LoggerGuard guard(vorn_logger_lock);
    return _log_max_size;
}

size_t Logger::set_max_size(size_t max_size) {
    LoggerGuard guard(vorn_logger_lock);
    const size_t previous = _log_max_size;
    _log_max_size = max_size;
    return previous;
}

// ---- Switches.

LogLevel Logger::log_level(LogLevel level) {
    LoggerGuard guard(vorn_logger_lock);
    const LogLevel previous = g_currloglevel.load();
    if (static_cast<uint32_t>(level) <= VORN_LOG_NONE) g_currloglevel.store(level);
    return previous;
}

bool Logger::log_timestamps(bool on, bool milli_secs) {
    LoggerGuard guard(vorn_logger_lock);
    _log_milli_secs.store(milli_secs);
    return _log_timestamps.exchange(on);
}

bool Logger::log_thread_id(bool on) {
    LoggerGuard guard(vorn_logger_lock);
    return _log_thread_id.exchange(on);
}

bool Logger::log_lineno(bool on) {
    LoggerGuard guard(vorn_logger_lock);
    return _log_line_num.exchange(on);
}

// ---- Debug categories.

void Logger::set_debug() {
    set_debug(DEB_APP);
}

void Logger::set_debug(DebugCategory cat) {
    LoggerGuard guard(vorn_logger_lock);
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        if (!is_bit_set(cat, bit)) continue;
        free_text(_logfilters[bit]);
        log_info_text(__LINE__, std::string("Debug set for category: ") +
                                    debug_category_name(bit_category(bit)) + "\n");
    }
    add_enabled(cat);
}

void Logger::set_debug(DebugCategory cat, const std::string& filter) {
    LoggerGuard guard(vorn_logger_lock);
    const std::string upper = to_upper(filter);
    uint32_t collected = 0;
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        if (!is_bit_set(cat, bit)) continue;
        errno = 0;
        char* copy = strdup(upper.c_str());
        if (copy == nullptr) {
            log_error_text(__LINE__,
                           "Logger::set_debug malloc err:" + std::to_string(errno) + "\n");
            break;
        }
        std::free(_logfilters[bit]);
        _logfilters[bit] = copy;
        collected |= 1u << bit;
        log_info_text(__LINE__, std::string("Debug set for cat: ") +
                                    debug_category_name(bit_category(bit)) + " filt: " + upper +
                                    "\n");
    }
    add_enabled(static_cast<DebugCategory>(collected));
}

void Logger::clear_debug() {
    g_logDebugFlags.store(DEB_NONE);
}

int Logger::is_debug(DebugCategory cat, const std::string& key) {
    LoggerGuard guard(vorn_logger_lock);
    if ((cat & g_logDebugFlags.load()) == DEB_NONE) return 0;
    const char* filter = _logfilters[lowest_bit_index(cat)];
    if (filter == nullptr) return 0;
    return multisubjcmp(to_upper(key).c_str(), filter) ? 1 : 0;
}

DebugCategory Logger::category_to_enum(const std::string& name) {
    LoggerGuard guard(vorn_logger_lock);
    for (int row = 1; row < DEB_CATEGORY_ROWS && _deb_categories[row].bit_number != DEB_NONE;
         ++row) {
        if (name == _deb_categories[row].category) return _deb_categories[row].bit_number;
    }
    log_error_text(__LINE__, "Invalid debug category: " + name + "\n");
    return DEB_NONE;
}

void Logger::set_filt_info(DebugCategory cat, const std::string& info) {
    LoggerGuard guard(vorn_logger_lock);
    const int bit = lowest_bit_index(cat);
    if (bit < 0) return;
    errno = 0;
    char* copy = strdup(info.c_str());
    if (copy == nullptr) {
        log_error_text(__LINE__,
                       "Logger::set_filt_info malloc err:" + std::to_string(errno) + "\n");
        return;
    }
    std::free(_logfilterinfo[bit]);
    _logfilterinfo[bit] = copy;
}

void Logger::clr_filt_info(DebugCategory cat) {
    LoggerGuard guard(vorn_logger_lock);
    const int bit = lowest_bit_index(cat);
    if (bit >= 0) free_text(_logfilterinfo[bit]);
}

std::string Logger::get_filter(DebugCategory cat) {
    LoggerGuard guard(vorn_logger_lock);
    const int bit = lowest_bit_index(cat);
    return bit >= 0 && _logfilters[bit] != nullptr ? std::string(_logfilters[bit]) : std::string();
}

std::string Logger::get_filt_info(DebugCategory cat) {
    LoggerGuard guard(vorn_logger_lock);
    const int bit = lowest_bit_index(cat);
    return bit >= 0 && _logfilterinfo[bit] != nullptr ? std::string(_logfilterinfo[bit])
                                                      : std::string();
}

// ---- Write paths: lock, select output, level test, size check, write + flush.

void Logger::log_p(LogLevel level, const char* file, int line, const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || level < g_currloglevel.load()) return;
    check_limit();
    write_out(full_header(level, file, line), data, size);
}

void Logger::log_info_p(const char* file, int line, const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || g_currloglevel.load() > VORN_LOG_INFO) return;
    check_limit();
    write_out(switched_header("INFO ", "INFO  ", file, line), data, size);
}

void Logger::log_debg_p(const char* file, int line, const void* data, size_t size,
                        DebugCategory cat, const std::string& key) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || g_currloglevel.load() > VORN_LOG_DEBUG) return;
    check_limit();
    std::string hdr = switched_header("DEBUG", "DEBUG ", file, line);
    if (cat != DEB_NONE) appendf(hdr, "cat:%s ", debug_category_name(cat));
    if (!key.empty()) appendf(hdr, "flt:%s ", key.c_str());
    write_out(hdr, data, size);
}

void Logger::log_activity_p(const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    check_limit();
    std::string hdr;
    if (_log_timestamps.load()) appendf(hdr, "[%s] ", time_text().c_str());
    if (_log_thread_id.load()) append_thread_id(hdr);
    write_out(hdr, data, size);
}

void Logger::log(LogLevel level, const char* format, ...) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || level < g_currloglevel.load()) return;
    check_limit();
    std::string text;
    if (level > VORN_LOG_INFO || _log_timestamps.load()) {
        appendf(text, "%s[%s] ", level_name(level), time_text().c_str());
    } else {
        appendf(text, "%s ", level_name(level));
    }
    va_list ap;
    va_start(ap, format);
    vappendf(text, format, ap);
    va_end(ap);
    text += '\n';
    write_out(std::string(), text.data(), text.size());
}

void Logger::log(const void* data, size_t size) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || g_currloglevel.load() != VORN_LOG_ALL) return;
    check_limit();
    write_out(std::string(), data, size);
}

bool Logger::log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line) {
    if (level < g_currloglevel.load(std::memory_order_relaxed)) return false;
    *dest << level_name(level);
    if (level > VORN_LOG_INFO || _log_timestamps.load(std::memory_order_relaxed)) {
        *dest << "[" << time_text() << "] ";
    } else {
        *dest << ' ';
    }
    if (_log_line_num.load(std::memory_order_relaxed))
        *dest << base_name(file) << ':' << line << ' ';
    if (_log_thread_id.load(std::memory_order_relaxed)) {
        std::string tid;
        append_thread_id(tid);
        *dest << tid;
    }
    return true;
}

void Logger::log_always_p(const std::string& text) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    check_limit();
    write_out(std::string(), text.data(), text.size());
}

// ---- Rate-limited statements.

bool Logger::log_limited_check(unsigned limit, const char* file, int line, const std::string& key,
                               unsigned& count) {
    LoggerGuard guard(vorn_logger_lock);
    count = get_stmt_count(file, line, key);
    return count <= limit;
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned limit, const std::string& key) {
    log_limited_p(level, file, line, data, size, limit, key, 0);
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned limit, const std::string& key, unsigned count) {
    LoggerGuard guard(vorn_logger_lock);
    output();
    if (_muted || level < g_currloglevel.load()) return;
    // The size check belongs to every message that passed the level test, so a
    // statement over its limit may still roll the file.
    check_limit();
    if (count == 0) {
        count = get_stmt_count(file, line, key);
        if (count > limit) return;
    }
    FILE* out = output();
    const std::string hdr = full_header(level, file, line);
    std::fwrite(hdr.data(), 1, hdr.size(), out);
    if (size != 0) std::fwrite(data, 1, size, out);
    if (count == limit && limit > 1) {
        std::string note = full_header(level, file, line);
        note += "Supressing future occurances of this statement; key=[" + key + "] limit=[" +
                std::to_string(limit) + "]\n";
        std::fwrite(note.data(), 1, note.size(), out);
    }
    std::fflush(out);
}

// ---- State the remote control reads or sets alone.

void logger_lock_acquire() {
    VORN_MUTEX_CALL(pthread_mutex_lock(&vorn_logger_lock));
}

void logger_lock_release() {
    VORN_MUTEX_CALL(pthread_mutex_unlock(&vorn_logger_lock));
}

bool logger_mute(bool on) {
    LoggerGuard guard(vorn_logger_lock);
    const bool was = _muted;
    _muted = on;
    return was;
}

bool logger_last_append() {
    LoggerGuard guard(vorn_logger_lock);
    return _log_append;
}

bool logger_file_open() {
    LoggerGuard guard(vorn_logger_lock);
    return output_is_file() && _logfile != nullptr;
}

void logger_set_timestamps(bool on) {
    LoggerGuard guard(vorn_logger_lock);
    _log_timestamps.store(on);
}

void logger_set_milli_secs(bool on) {
    LoggerGuard guard(vorn_logger_lock);
    _log_milli_secs.store(on);
}

} // namespace ZBV
