#pragma once
// Process-wide registry of statistics modules.
//
// Modules subscribe under a name with a print and a clear callback; the
// application asks the registry to print every enabled module into the
// statistics file (or standard output, or a stream of its own) and to clear
// them. Every operation holds vorn_global_lock_r for its whole run, callbacks
// included, so callbacks may call the registry again (not print or clear).
//
// Objects with statistics derive from StatsClient:
//
//   class Cache : public StatsClient {
//    public:
//     Cache() : StatsClient("Cache", true) { /* set up */ stats_ready(); }
//     ~Cache() override { stats_unsubscribe(); /* then tear down */ }
//     void on_print_stats(std::ostream& out, sys_time_t, int) override;
//     void on_clear_stats(sys_time_t) override;
//   };
#include <ostream>
#include <string>

#include "vorn/export.h"
#include "vorn/sys/time.h"

namespace ZBV {

class VORN_EXPORT StatsManager {
public:
    typedef void (*OnPrintStatsCB)(unsigned int sid, std::ostream& out, sys_time_t ctime,
                                   int delta_secs, void* closure);
    typedef void (*OnClearStatsCB)(unsigned int sid, sys_time_t ctime, void* closure);

    // Interface of an object with statistics.
    class StatsVirtualCB {
    public:
        virtual void on_print_stats(std::ostream& out, sys_time_t ctime, int delta_secs) = 0;
        virtual void on_clear_stats(sys_time_t ctime) = 0;
        virtual ~StatsVirtualCB() {}
    };

    // Binds one subscription to two member functions of an object.
    template <class Type>
    class StatCB {
    public:
        typedef void (Type::*PrintFn)(std::ostream&, sys_time_t, int);
        typedef void (Type::*ClearFn)(sys_time_t);
        static constexpr unsigned int NO_ID = 0xFFFFFFFFu;

        explicit StatCB(Type* obj)
            : sub_id(NO_ID), object(obj), print_cb(nullptr), clear_cb(nullptr) {}
        ~StatCB() { clear(); }

        // Unsubscribes first when already subscribed. Returns the registry's result.
        int subscribe(const std::string& module, PrintFn p, ClearFn c, bool enabled) {
            StatsManager::lock(); // a print on another thread sees the pointers set
            clear();
            print_cb = p;
            clear_cb = c;
            int rc = StatsManager::subscribe(module, &StatCB::on_print, &StatCB::on_clear, this,
                                             &sub_id, enabled);
            if (rc != 0) {
                sub_id = NO_ID;
                print_cb = nullptr;
                clear_cb = nullptr;
            }
            StatsManager::unlock();
            return rc;
        }

        void clear() {
            StatsManager::lock();
            if (sub_id != NO_ID) {
                StatsManager::unsubscribe(sub_id);
                sub_id = NO_ID;
                print_cb = nullptr;
                clear_cb = nullptr;
            }
            StatsManager::unlock();
        }

        bool subscribed() const { return sub_id != NO_ID; }

        static void on_print(unsigned int, std::ostream& out, sys_time_t ctime, int delta,
                             void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->print_cb) (self->object->*(self->print_cb))(out, ctime, delta);
        }
        static void on_clear(unsigned int, sys_time_t ctime, void* closure) {
            StatCB* self = static_cast<StatCB*>(closure);
            if (self->clear_cb) (self->object->*(self->clear_cb))(ctime);
        }

        unsigned int sub_id;
        Type* object;
        PrintFn print_cb;
        ClearFn clear_cb;

    private:
        StatCB(const StatCB&);
        StatCB& operator=(const StatCB&);
    };

    StatsManager() = delete;

    // Selects the statistics file: "stdout", a path, or "" for
    // "stat/<application name>.stat". 0, 22 when a file is already open, or
    // the error number of the failed open.
    static int open(const std::string& name);
    // Gives up the statistics file. 0, or 22 when called from a print.
    static int close();
    // Kept while a module is subscribed or a file is open; otherwise close,
    // unsubscribe, print_stats and clear_stats discard it with the rest of
    // the registry, and the next use starts with a new default name
    // ("?<pid>unknown<time>?").
    static int set_application_name(const std::string& name);
    // The open file's name, else "stdout".
    static std::string get_filename();

    static int print_stats(sys_time_t ctime);
    static int print_stats(sys_time_t ctime, std::ostream& out);
    static int clear_stats();

    // Module name compared exactly, or "ALL". 0, or -1 when nothing matched.
    static int enable(const std::string& module);
    static int disable(const std::string& module);
    static void print_modules_to_log();

    static int subscribe(const std::string& module, OnPrintStatsCB print_cb,
                         OnClearStatsCB clear_cb, void* closure, unsigned int* id, bool enabled);
    // 0, or 22 for an id that is not subscribed.
    static int unsubscribe(unsigned int id);

    // Holds the registry across several calls.
    static void lock();
    static void unlock();
};

// Base of an object that registers itself as a statistics module for its
// whole life. A print or clear on another thread must never call into a
// half-built or half-destroyed object, so the most derived class calls
// stats_ready() last in its constructor (until then the module's callbacks do
// nothing) and stats_unsubscribe() first in its destructor; the base
// destructor unsubscribes again as a fallback.
class VORN_EXPORT StatsClient : public StatsManager::StatsVirtualCB {
public:
    StatsClient(const std::string& module_name, bool enabled);
    ~StatsClient() override;

    // Through the registry these run under its lock.
    void call_print(std::ostream& out, sys_time_t ctime, int delta_secs) {
        if (stats_live) on_print_stats(out, ctime, delta_secs);
    }
    void call_clear(sys_time_t ctime) {
        if (stats_live) on_clear_stats(ctime);
    }

protected:
    // The object is complete: its callbacks may run from now on.
    void stats_ready();
    // Removes the module; waits for a print or clear running on another thread.
    void stats_unsubscribe();

    StatsManager::StatCB<StatsClient> statsclient_cb;
    bool stats_live; // guarded by the registry's lock

private:
    StatsClient(const StatsClient&);
    StatsClient& operator=(const StatsClient&);
};

} // namespace ZBV
