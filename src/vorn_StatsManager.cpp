// Process-wide statistics registry.
#include "vorn/StatsManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <list>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/FdGuard.h"
#include "vorn/private/file_io.h"
#include "vorn/sys/process.h"

namespace ZBV {
namespace {

// Closes the header and each module's block in a print.
const char* const kDashLine = "----------------------------------------\n";

// One registered module: sid is its slot in subs_by_id, closure goes back to both callbacks, and
// only enabled entries are visited by prints and clears.
struct Subscription {
    unsigned int sid;
    std::string module;
    void* closure;
    bool enabled;
    StatsManager::OnPrintStatsCB print_cb;
    StatsManager::OnClearStatsCB clear_cb;
};

// A list, so the iterators kept in subs_by_id and next_cb_it stay valid while other entries are
// added or erased.
typedef std::list<Subscription> SubList;

// The statistics file, written through the descriptor it was checked on;
// print_stats rewinds it before each print.
class StatFileBuf : public std::streambuf {
public:
    // Output collects in a 4096-byte buffer that is written out when full, on a flush and before
    // any seek.
    explicit StatFileBuf(int fd) : m_fd(fd) { setp(m_buf, m_buf + sizeof m_buf); }
    // The destructor body runs before m_fd is destroyed, so the last buffered bytes are written
    // while the descriptor is still open.
    ~StatFileBuf() override { sync(); }

protected:
    // The buffer is emptied first, so the character always fits; an eof argument, as on a flush,
    // only writes.
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        // The buffer is reset whether or not the write succeeds, so bytes of a failed write are
        // not kept for another try.
        setp(m_buf, m_buf + sizeof m_buf);
        return file_io::write_all(m_fd.get(), m_buf, n) ? 0 : -1;
    }
    // Positions as a file stream does: what is buffered is written first, then
    // the descriptor moves (tellp is a move by 0 from the current position).
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        // Only the output side has a position; a failed sync fails the seek without moving the
        // descriptor.
        if ((which & std::ios_base::out) == 0 || sync() != 0) return pos_type(off_type(-1));
        const int whence = dir == std::ios_base::beg   ? SEEK_SET
                           : dir == std::ios_base::cur ? SEEK_CUR
                                                       : SEEK_END;
        const off_t at = ::lseek(m_fd.get(), static_cast<off_t>(off), whence);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    FdGuard m_fd;
    char m_buf[4096];
};

class StatFile : public std::ostream {
public:
    // The base is built before m_buf, so it starts with no buffer; rdbuf installs m_buf and clears
    // the badbit a null buffer sets.
    explicit StatFile(int fd) : std::ostream(nullptr), m_buf(fd) { rdbuf(&m_buf); }

private:
    StatFileBuf m_buf;
};

struct StatsState {
    // Built lazily by state() and dropped by discard_if_unused, so app_name, last_time and the ids
    // start over after a discard.
    StatsState()
        : pid(static_cast<unsigned int>(sys_getpid())),
          stat_file(&std::cout),
          file_opened(false),
          in_print_stats(false),
          running(0),
          last_time(sys_time(nullptr)),
          next_cb_it(subs.end()) {
        // The default name joins pid and start time: pid 4321 and time 5000 give
        // ?4321unknown5000?.
        char buf[64];
        std::snprintf(buf, sizeof buf, "?%iunknown%i?", static_cast<int>(pid),
                      static_cast<int>(last_time));
        app_name = buf;
    }

    std::string app_name;
    std::string file_name;
    unsigned int pid;
    // std::cout, or file while file_opened.
    std::ostream* stat_file;
    std::unique_ptr<StatFile> file; // owned while file_opened
    bool file_opened;
    // Set only during a print, so close can refuse to destroy the stream being written.
    bool in_print_stats;
    int running; // a print or clear is visiting the modules
    // Time of the last print or clear; a print's delta counts from it.
    sys_time_t last_time;
    SubList subs;
    // Indexed by sid; subs.end() marks a free id.
    std::vector<SubList::iterator> subs_by_id;
    std::vector<int> free_ids;
    // The entry a running walk visits next; subs.end() when none runs.
    SubList::iterator next_cb_it;
};

// Never destroyed: modules may unsubscribe from static destructors.
std::unique_ptr<StatsState>& state_slot() {
    // Allocated and never deleted, so the slot outlives static destruction; only the StatsState it
    // holds is reset.
    static std::unique_ptr<StatsState>* slot = new std::unique_ptr<StatsState>();
    return *slot;
}

// Caller holds vorn_global_lock_r.
StatsState& state() {
    std::unique_ptr<StatsState>& slot = state_slot();
    if (!slot) slot.reset(new StatsState());
    return *slot;
}

// Drops the state once nothing uses it; never under a running print or
// clear, which discards it itself when it returns.
void discard_if_unused(StatsState& s) {
    // A subscription, an open file or a running walk each keeps the state alive.
    if (s.running == 0 && s.subs.empty() && !s.file_opened) state_slot().reset();
}

void write_header(StatsState& s, std::ostream& out, sys_time_t ctime, int delta) {
    struct tm tmv = {};
    char when[64] = "00/00/00 00:00:00";
    if (sys_localtime(&ctime, &tmv)) {
        std::snprintf(when, sizeof when, "%02d/%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1,
                      tmv.tm_mday, tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    // Without a local time this reads, say, app:4321 Statistics - 00/00/00 00:00:00[Delta:60],
    // with no space before the bracket.
    out << s.app_name << ":" << s.pid << " Statistics - " << when << "[Delta:" << delta << "]\n"
        << kDashLine;
}

// Visits the enabled modules in order; a callback may remove any module
// (next_cb_it is moved past a removed entry by unsubscribe).
template <class Visit>
void visit_enabled(StatsState& s, Visit visit) {
    SubList::iterator it = s.subs.begin();
    while (it != s.subs.end()) {
        if (!it->enabled) {
            ++it;
            continue;
        }
        // Saved before the call so unsubscribe can step it past an erased entry; a module
        // subscribed from a callback is appended and reached only if the visited entry was not the
        // last.
        s.next_cb_it = std::next(it);
        visit(*it); // may erase *it: not used afterwards
        it = s.next_cb_it;
        s.next_cb_it = s.subs.end();
    }
}

// A nested walk would leave next_cb_it at subs.end() and end the outer walk early, so print_stats
// and clear_stats refuse instead.
int refuse_nested(const char* what) {
    ZLOG_S(VORN_LOG_ERROR, "StatsManager::" << what << " called from a statistics callback\n");
    return 22;
}

int set_enabled(const std::string& module, bool enabled) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    // ALL matches every module; otherwise every module of that exact name changes, and -1 means
    // none matched.
    const bool all = module == "ALL";
    int rc = -1;
    for (Subscription& sub : s.subs) {
        if (all || sub.module == module) {
            sub.enabled = enabled;
            rc = 0;
        }
    }
    return rc;
}

} // namespace

int StatsManager::open(const std::string& name) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    if (s.file_opened) {
        ZLOG_S(VORN_LOG_ERROR, "StatsManager stats file already opened\n");
        return 22;
    }
    // Opens nothing: output stays on std::cout and file_opened stays false.
    if (name == "stdout") return 0;
    // The name is fixed here, so a later set_application_name does not rename an open file.
    s.file_name = name.empty() ? "stat/" + s.app_name + ".stat" : name;
    // As a log file: never through a link (it would empty the file it names),
    // only a regular file (a FIFO would block), created 0640.
    errno = 0;
    FdGuard fd(file_io::open_regular_for_writing(s.file_name));
    if (fd.get() < 0) {
        const int err = errno != 0 ? errno : 13;
        ZLOG_S(VORN_LOG_ERROR, "StatsManager open failed for " << s.file_name << "\n");
        return err;
    }
    ZLOG_INFO_S("Stat File opened: " << s.file_name << "\n");
    // Built before the guard lets go, so a failed allocation still closes the descriptor;
    // afterwards only the buffer closes it.
    s.file.reset(new StatFile(fd.get()));
    fd.release();
    s.stat_file = s.file.get();
    s.file_opened = true;
    return 0;
}

int StatsManager::close() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    if (s.file_opened) {
        // A callback closing here would destroy the stream it writes to.
        if (s.in_print_stats) {
            ZLOG_S(VORN_LOG_ERROR, "StatsManager::close() currently printing stats\n");
            return 22;
        }
        s.stat_file = &std::cout;
        s.file.reset();
        s.file_opened = false;
    }
    // Without subscriptions this drops the state, and the application name with it.
    discard_if_unused(s);
    return 0;
}

int StatsManager::set_application_name(const std::string& name) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    state().app_name = name;
    return 0;
}

std::string StatsManager::get_filename() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    return s.file_opened ? s.file_name : std::string("stdout");
}

int StatsManager::print_stats(sys_time_t ctime) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    // Checked before the seek, so a callback cannot rewind the file under a running print.
    if (s.running) return refuse_nested("print_stats");
    // Not truncated: the junk line marks where a shorter print ends. A
    // module that failed the stream in an earlier print does not end the
    // file's later prints.
    if (s.file_opened) {
        // clear drops earlier error flags; seekp(0) flushes and moves to the start, so the new
        // print overwrites the old in place.
        s.file->clear();
        s.file->seekp(0);
    }
    return print_stats(ctime, *s.stat_file);
}

int StatsManager::print_stats(sys_time_t ctime, std::ostream& out) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    if (s.running) return refuse_nested("print_stats");
    s.in_print_stats = true;
    ++s.running;
    const int delta = static_cast<int>(ctime - s.last_time);
    bool header = false;
    visit_enabled(s, [&](Subscription& sub) {
        // The header comes only before the first enabled module, so with none enabled nothing is
        // written, yet last_time still moves to ctime.
        if (!header) {
            write_header(s, out, ctime, delta);
            header = true;
        }
        out << "Module: " << sub.module << "\n";
        if (sub.print_cb) sub.print_cb(sub.sid, out, ctime, delta, sub.closure);
        out << kDashLine;
    });
    if (header) out << "   ----- Anything after this line is junk!! ----- " << std::endl;
    --s.running;
    s.in_print_stats = false;
    s.last_time = ctime;
    discard_if_unused(s);
    return 0;
}

int StatsManager::clear_stats() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    if (s.running) return refuse_nested("clear_stats");
    ++s.running;
    // Moved before the callbacks, so the next delta counts from this clear and every module gets
    // the same time.
    s.last_time = sys_time(nullptr);
    const sys_time_t when = s.last_time;
    visit_enabled(s, [&](Subscription& sub) {
        if (sub.clear_cb) sub.clear_cb(sub.sid, when, sub.closure);
    });
    --s.running;
    discard_if_unused(s);
    return 0;
}

int StatsManager::enable(const std::string& module) {
    return set_enabled(module, true);
}

int StatsManager::disable(const std::string& module) {
    return set_enabled(module, false);
}

void StatsManager::print_modules_to_log() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    for (const Subscription& sub : state().subs) {
        ZLOG_INFO_S("Stats Module:" << sub.module << " Enabled: " << (sub.enabled ? 1 : 0) << "\n");
    }
}

int StatsManager::subscribe(const std::string& module, OnPrintStatsCB print_cb,
                            OnClearStatsCB clear_cb, void* closure, unsigned int* id,
                            bool enabled) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    unsigned int sid;
    if (!s.free_ids.empty()) {
        // Last freed comes back first: with 0, 1, 2 taken and 1 then 2 freed, the next subscribe
        // gets 2.
        sid = static_cast<unsigned int>(s.free_ids.back());
        s.free_ids.pop_back();
    } else {
        sid = static_cast<unsigned int>(s.subs_by_id.size());
        // A placeholder slot, overwritten below; the entry is appended, so it is visited after all
        // earlier modules.
        s.subs_by_id.push_back(s.subs.end());
    }
    s.subs.push_back(Subscription{sid, module, closure, enabled, print_cb, clear_cb});
    s.subs_by_id[sid] = std::prev(s.subs.end());
    if (id) *id = sid;
    return 0;
}

int StatsManager::unsubscribe(unsigned int id) {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    StatsState& s = state();
    // An id never given out or already freed returns 22.
    if (id >= s.subs_by_id.size() || s.subs_by_id[id] == s.subs.end()) return 22;
    SubList::iterator it = s.subs_by_id[id];
    // A walk about to visit this entry moves on past it; an entry may also erase itself while
    // being visited.
    if (it == s.next_cb_it) ++s.next_cb_it;
    s.subs.erase(it);
    s.subs_by_id[id] = s.subs.end();
    s.free_ids.push_back(static_cast<int>(id));
    // During a walk this does nothing; the print or clear calls it again on return.
    discard_if_unused(s);
    return 0;
}

void StatsManager::lock() {
    // The same global lock every method takes; print_stats(ctime) holds it while
    // print_stats(ctime, out) takes it again.
    VORN_MUTEX_CALL(pthread_mutex_lock(&vorn_global_lock_r));
}

void StatsManager::unlock() {
    VORN_MUTEX_CALL(pthread_mutex_unlock(&vorn_global_lock_r));
}

StatsClient::StatsClient(const std::string& module_name, bool enabled)
    : statsclient_cb(this), stats_live(false) {
    // Subscribes this object's call_print and call_clear; stats_live stays false until
    // stats_ready.
    statsclient_cb.subscribe(module_name, &StatsClient::call_print, &StatsClient::call_clear,
                             enabled);
}

StatsClient::~StatsClient() {
    stats_unsubscribe();
}

void StatsClient::stats_ready() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    stats_live = true;
}

void StatsClient::stats_unsubscribe() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    stats_live = false;
    statsclient_cb.clear();
}

} // namespace ZBV
