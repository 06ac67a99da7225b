/*
 * Thin wrappers that send logging calls to Logger and keep process-wide properties in one
 * ConfigFile guarded by its own lock. RT_LogLevel values reach Logger through a plain cast. The
 * property state is built lazily, under vorn_global_lock, in static storage. Each property
 * function caches its pointer in a function-local static, so it calls getGlobalState only on its
 * first run.
 */
#include "vorn/rt_api.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"

namespace ZBV {

namespace {

const char CLIENT_ID[] = "KZB Linux C++ 5.2.2.3";

// The process-wide property store.
struct RT_GlobalState : public Lockable {
    RT_GlobalState() : Lockable(false, false) {}
    ConfigFile cfg;
};

// Built in place on first use and never destroyed, so properties stay valid
// through static destruction.
alignas(RT_GlobalState) unsigned char g_state_storage[sizeof(RT_GlobalState)];
// Set only inside getGlobalState, under vorn_global_lock, so two first callers cannot build the
// state twice.
RT_GlobalState* g_state = nullptr;

RT_GlobalState* getGlobalState() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock);
    if (g_state == nullptr) g_state = new (g_state_storage) RT_GlobalState();
    return g_state;
}

LogLevel to_log_level(RT_LogLevel level) {
    return static_cast<LogLevel>(level);
}

} // namespace

rt_errno ZLN::log_open(const char* file_name, bool append) {
    if (file_name == nullptr || Logger::open(file_name, append) != 0) return RT_E_ACCESS;
    // Logged only after a successful open. A null name or a failed open returns RT_E_ACCESS and
    // logs nothing.
    const std::string line = std::string(CLIENT_ID) + "\n";
    Logger::log_info_p(__FILE__, __LINE__, line.data(), line.size());
    return RT_NO_ERROR;
}

void ZLN::log_close() {
    Logger::close();
}

void ZLN::log(RT_LogLevel level, const char* text, size_t size) {
    if (text == nullptr) return;
    // strnlen stops at the first NUL or at size, whichever comes first, so a text bounded by size
    // needs no terminator.
    const size_t len = strnlen(text, size);
    // The length must fit the int precision of "%.*s" below.
    if (len > static_cast<size_t>(INT_MAX)) {
        ZLOG_S(VORN_LOG_ERROR, "ZLN::log text too long: " << len << " bytes\n");
        return;
    }
    // The caller's text is data, never a format.
    Logger::log(to_log_level(level), "%.*s", static_cast<int>(len), text);
}

RT_LogLevel ZLN::log_level(RT_LogLevel level) {
    return static_cast<RT_LogLevel>(Logger::log_level(to_log_level(level)));
}

size_t ZLN::log_set_max(size_t bytes) {
    return Logger::set_max_size(bytes);
}

size_t ZLN::get_property(const char* name, char* dest, const char* def_val) {
    static RT_GlobalState* const state = getGlobalState();
    // A null dest returns 0 before any lock or lookup. A null name or default reads as an empty
    // string.
    if (dest == nullptr) return 0;
    size_t len = 0;
    VORN_LOCK_REGION(*state) {
        const std::string value = state->cfg.get(name != nullptr ? name : "",
                                                 std::string(def_val != nullptr ? def_val : ""));
        // Fills all MAX_PROPERTY_SIZE bytes, zero-padded, and always terminates.
        std::strncpy(dest, value.c_str(), MAX_PROPERTY_SIZE);
        dest[MAX_PROPERTY_SIZE - 1] = 0;
        // dest must hold MAX_PROPERTY_SIZE bytes. With 256 of them, a 300-byte value copies 255
        // bytes plus a NUL and returns 255, while a 10-byte value returns 10.
        len = value.size() < MAX_PROPERTY_SIZE - 1 ? value.size() : MAX_PROPERTY_SIZE - 1;
    }
    return len;
}

void ZLN::set_property(const char* name, const char* value) {
    static RT_GlobalState* const state = getGlobalState();
    VORN_LOCK_REGION(*state) {
        state->cfg.set(name != nullptr ? name : "", std::string(value != nullptr ? value : ""));
    }
}

rt_errno ZLN::load_properties(const char* source, bool append) {
    static RT_GlobalState* const state = getGlobalState();
    // Both a null source and any nonzero read result come back as RT_E_NOT_FOUND.
    if (source == nullptr) return RT_E_NOT_FOUND;
    int rc = 0;
    VORN_LOCK_REGION(*state) {
        rc = state->cfg.read(source, append, true);
    }
    return rc == 0 ? RT_NO_ERROR : RT_E_NOT_FOUND;
}

void rt_log_p(RT_LogLevel level, const char* text, size_t size, const char* file, int line) {
    if (text == nullptr) return;
    // INFO keeps the file and line, ALL is logged with neither level nor location, and every other
    // level is cast and logged with its location.
    switch (level) {
    case RT_LOG_INFO:
        Logger::log_info_p(file, line, text, size);
        break;
    case RT_LOG_ALL:
        Logger::log(text, size);
        break;
    default:
        Logger::log_p(to_log_level(level), file, line, text, size);
        break;
    }
}

} // namespace ZBV
