// The public consumer handle: trace lines, the locks the handle takes, and
// forwarding to RT_ConsumerImpl. Every call holds the thread's cancellation
// off (DeferredCancellation.h): a cancel acts only in the windows the
// implementation opens, or once the call returns. Destruction while a
// dispatch of the consumer runs is left to that dispatch (see
// RT_ConsumerImpl::destroy_from_handle).
#include "vorn/detail/RT_Consumer.h"

#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/utils/string.h"

namespace ZBV {

namespace {

// Expands to a debug trace at DEB_TRACE that prefixes "RT_Consumer::" and appends ")\n", so each
// argument list opens its own parenthesis: "connect(" << "2.5" logs "RT_Consumer::connect(2.5)".
#define CONSUMER_TRACE(args) ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::" << args << ")\n")

// Connection strings in trace lines: passwords masked, control bytes shown
// as '?'.
std::string shown_uri(const char* uri) {
    // A null URI is printed as "(null)" instead of being read.
    if (!uri) return "(null)";
    // Each '|'-separated entry is masked on its own and the pieces are joined again with '|', so
    // "a|b" becomes mask(a) + "|" + mask(b).
    std::vector<std::string> entries;
    split(&entries, std::string(uri), '|', false, false);
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += '|';
        out += mask_connection_entry(entries[i]);
    }
    // The control-byte pass runs after masking, over the joined text.
    for (char& c : out) {
        // The cast to unsigned keeps bytes 0x80 to 0xFF as they are; as signed chars they would be
        // negative, pass the < 0x20 test and turn into '?'.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

// Null-safe text for trace lines, so a null argument never reaches the stream.
const char* text(const char* s) {
    return s ? s : "(null)";
}

} // namespace

RT_Consumer::RT_Consumer(const char* config_path) : impl(nullptr) {
    const DeferredCancellation held;
    ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::RT_Consumer()\n");
    // With a null config_path the implementation reads no file and runs on its built-in defaults.
    impl = new RT_ConsumerImpl(config_path);
}

RT_Consumer::~RT_Consumer() {
    // Runs to its end: a cancellation acting in a destructor ends the process.
    const DeferredCancellation held;
    ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::~RT_Consumer()\n");
    // A null impl means no implementation is left to tear down, so the destructor does nothing
    // more.
    if (!impl) return;
    RT_ConsumerImpl* doomed = impl;
    // The HTTPS requests are aborted before the lock is taken: a provisioning call may hold the
    // consumer lock through its request, and lock() would wait on it.
    doomed->get_connection().abort_https_requests(); // as in disconnect
    doomed->lock();
    // impl is cleared while the lock is held, so calls on this handle that come after it see null
    // and return their "no consumer" result instead of reaching the object being freed.
    impl = nullptr;
    // Either deletes the implementation at once, or, if a dispatch is running, leaves the free to
    // that dispatch and only unlocks.
    RT_ConsumerImpl::destroy_from_handle(doomed); // releases the lock
}

// Lazily creates one process-wide consumer from "etc/zbvrt.cfg". The global lock makes the first
// creation happen once even when threads race; the object is never deleted.
RT_Consumer& RT_Consumer::get_default() {
    const DeferredCancellation held;
    static RT_Consumer* the_default = nullptr;
    ScopedLock<sys_mutex_t> guard(vorn_global_lock_r);
    if (!the_default) the_default = new RT_Consumer("etc/zbvrt.cfg");
    return *the_default;
}

rt_errno RT_Consumer::set_connection_info(const char* uri) {
    const DeferredCancellation held;
    // The URI goes through shown_uri, so the trace line carries masked passwords and no raw
    // control bytes.
    CONSUMER_TRACE("set_connection_info(" << shown_uri(uri));
    if (!impl) return RT_E_INVAL;
    // Connection settings change only under the consumer lock, the same lock the other locked
    // calls take.
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().set_connection_info(uri));
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user,
                                          const char* passwd) {
    const DeferredCancellation held;
    // Only whether a password was given is logged: "****" or "(null)".
    CONSUMER_TRACE("set_connection_info(" << text(user) << ":" << (passwd ? "****" : "(null)")
                                          << "@" << text(host_name));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().set_connection_info(host_name, user, passwd));
}

rt_errno RT_Consumer::set_connection_info(const char* host_port, const char* user,
                                          const char* file_name, const char* key,
                                          const char* counter, const char* path, bool force_input,
                                          bool machine_account) {
    const DeferredCancellation held;
    // The key is logged like a password: "****" or "(null)".
    CONSUMER_TRACE("set_connection_info(" << text(user) << ":" << (key ? "****" : "(null)") << "@"
                                          << text(host_port));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().set_connection_info(
        host_port, user, file_name, key, counter, path, force_input, machine_account));
}

const char* RT_Consumer::get_connection_info(size_t* dest_sz) {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_connection_info(");
    // Returns null, and leaves dest_sz untouched, once the consumer is gone.
    if (!impl) return nullptr;
    ScopedLock<Lock> guard(*impl);
    return impl->get_connection().get_connection_info(dest_sz);
}

rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
    const DeferredCancellation held;
    CONSUMER_TRACE("connect(" << text(version));
    if (!impl) return RT_E_INVAL;
    // Not locked here: the implementation checks version and platform first and only then takes
    // the lock itself.
    return impl->connect(async_connect, version, platform);
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
    const DeferredCancellation held;
    CONSUMER_TRACE("disconnect(" << (keep_registrations ? 1 : 0));
    // Unlike most calls, disconnecting a consumer that is gone counts as success, not RT_E_INVAL.
    if (!impl) return RT_NO_ERROR;
    // A provisioning call may hold the consumer lock through its HTTPS
    // request: end that first (close lowers the signal again).
    impl->get_connection().abort_https_requests();
    // The implementation takes the consumer lock itself, which is free by now that any blocking
    // HTTPS request has been aborted.
    return impl->disconnect(keep_registrations);
}

bool RT_Consumer::is_connected() {
    const DeferredCancellation held;
    CONSUMER_TRACE("is_connected(");
    if (!impl) return false;
    ScopedLock<Lock> guard(*impl);
    return impl->get_is_connected();
}

const char* RT_Consumer::get_connected_host() {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_connected_host(");
    if (!impl) return nullptr;
    ScopedLock<Lock> guard(*impl);
    return impl->get_connection().get_connected_host();
}

// Always fails with RT_E_INVAL, ignores its arguments and writes no trace line.
rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) {
    const DeferredCancellation held;
    return RT_E_INVAL;
}

rt_errno RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
    const DeferredCancellation held;
    CONSUMER_TRACE("set_connection_ctrl_cb(" << (cb ? 1 : 0) << ", " << closure);
    if (!impl) return RT_E_INVAL;
    // The implementation takes the lock itself and stores the previous closure through old_closure
    // when that is non-null.
    return impl->set_connection_ctrl_cb(cb, closure, old_closure);
}

RT_Consumer::NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                      NtfyFxn thread_create_fxn,
                                                      NtfyFxn thread_destroy_fxn,
                                                      void** old_closure) {
    const DeferredCancellation held;
    // No trace line is written for this call; with no consumer the previous function is reported
    // as null.
    if (!impl) return nullptr;
    return impl->set_notify_function(notify_fxn, closure, thread_create_fxn, thread_destroy_fxn,
                                     old_closure);
}

rt_errno RT_Consumer::get_notify_socket(void* notify_socket) {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_notify_socket(" << notify_socket);
    if (!impl) return RT_E_INVAL;
    return impl->get_notify_socket(notify_socket);
}

rt_errno RT_Consumer::create_mswin_dispatch_window() {
    const DeferredCancellation held;
    CONSUMER_TRACE("create_mswin_dispatch_window(");
    // Always RT_E_INVAL; no dispatch window is ever created.
    return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
    const DeferredCancellation held;
    CONSUMER_TRACE("destroy_mswin_dispatch_window(");
    return RT_E_INVAL;
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    const DeferredCancellation held;
    CONSUMER_TRACE("request(" << req << ", " << (cb ? 1 : 0) << ", " << closure << ", "
                              << static_cast<void*>(tag));
    if (!impl) return RT_E_INVAL;
    // Forwarded without the handle taking the lock; locking is left to the implementation.
    return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure,
                              std::vector<int>& tags) {
    const DeferredCancellation held;
    CONSUMER_TRACE("request(" << req << ", " << (cb ? 1 : 0) << ", " << closure << ", tags");
    if (!impl) return RT_E_INVAL;
    // Same as the single-tag request, but every tag it creates is stored in tags.
    return impl->request(req, cb, closure, tags);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
    const DeferredCancellation held;
    CONSUMER_TRACE("cancel(" << tag << ", " << static_cast<void*>(closure));
    if (!impl) return RT_E_INVAL;
    return impl->cancel(tag, closure);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
    const DeferredCancellation held;
    CONSUMER_TRACE("update_cb(" << tag << ", " << (cb ? 1 : 0) << ", " << closure);
    if (!impl) return RT_E_INVAL;
    // The lock is taken here, at the handle, unlike cancel just above.
    ScopedLock<Lock> guard(*impl);
    return impl->update_cb(tag, cb, closure, old_closure);
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_record(" << tag << ", " << static_cast<const void*>(r) << ", "
                                 << static_cast<void*>(closure));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return impl->get_record(tag, r, closure);
}

rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_record(" << tag << ", " << static_cast<const void*>(&r));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    const RT_Record* own = nullptr;
    // The record pointer is fetched and copied under one hold of the lock, so the record cannot
    // change while it is copied.
    const rt_errno rc = impl->get_record(tag, &own, closure);
    if (rc != RT_NO_ERROR) return rc;
    // A success code with a null or empty record still reports RT_E_NOT_FOUND, and r is left
    // untouched.
    if (!own || own->empty()) return RT_E_NOT_FOUND;
    r = *own;
    return RT_NO_ERROR;
}

size_t RT_Consumer::get_services(RT_Message* msg) {
    const DeferredCancellation held;
    // The trace line prints *msg, so it is written only for a non-null msg; a null msg returns 0
    // without reaching the implementation.
    if (msg) CONSUMER_TRACE("get_services(" << *msg);
    if (!impl || !msg) return 0;
    ScopedLock<Lock> guard(*impl);
    return impl->get_services(msg);
}

unsigned int RT_Consumer::num_tags(unsigned int* num_srv_subs) {
    const DeferredCancellation held;
    CONSUMER_TRACE("num_tags(");
    if (!impl) return 0;
    ScopedLock<Lock> guard(*impl);
    return impl->num_tags(num_srv_subs);
}

int RT_Consumer::get_next_tag(int tag_after, unsigned int* srv_tag) {
    const DeferredCancellation held;
    CONSUMER_TRACE("get_next_tag(" << tag_after);
    // 0 is also the result when no consumer is left.
    if (!impl) return 0;
    ScopedLock<Lock> guard(*impl);
    return impl->get_next_tag(tag_after, srv_tag);
}

bool RT_Consumer::enable(RT_Feature& ftr) {
    const DeferredCancellation held;
    // The feature calls take no lock and write no trace line; each reports false when no consumer
    // is left.
    return impl ? impl->enable(ftr) : false;
}
bool RT_Consumer::disable(RT_Feature& ftr) {
    const DeferredCancellation held;
    return impl ? impl->disable(ftr) : false;
}
bool RT_Consumer::is_active(RT_Feature& ftr) {
    const DeferredCancellation held;
    return impl ? impl->is_active(ftr) : false;
}
void RT_Consumer::set_send_unchanged_fields(bool enable) {
    const DeferredCancellation held;
    if (impl) impl->set_send_unchanged_fields(enable);
}
bool RT_Consumer::get_send_unchanged_fields() {
    const DeferredCancellation held;
    return impl ? impl->get_send_unchanged_fields() : false;
}

// Takes no lock: dispatch manages the lock itself, and a destructor running on another thread
// defers the free to it.
rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) {
    const DeferredCancellation held;
    CONSUMER_TRACE("dispatch(" << max_wait_time_in_ms);
    // impl is read once into p, so the null check and the call use the same pointer.
    RT_ConsumerImpl* p = impl;
    // RT_E_SHUTDOWN tells a dispatch loop that the consumer has been destroyed.
    if (!p) return RT_E_SHUTDOWN;
    return p->dispatch(max_wait_time_in_ms);
}

void RT_Consumer::clear_queue() {
    const DeferredCancellation held;
    // The queue and statistics calls take no lock at this level and fall back to zero values, or
    // do nothing, when no consumer is left.
    if (impl) impl->clear_queue();
}
void RT_Consumer::set_high_water_mark(unsigned int mark) {
    const DeferredCancellation held;
    if (impl) impl->set_high_water_mark(mark);
}
unsigned int RT_Consumer::get_high_water_mark() {
    const DeferredCancellation held;
    return impl ? impl->get_high_water_mark() : 0;
}
size_t RT_Consumer::message_queue_size() {
    const DeferredCancellation held;
    return impl ? impl->message_queue_size() : 0;
}
double RT_Consumer::avg_msg_age_in_queue() {
    const DeferredCancellation held;
    return impl ? impl->avg_msg_age_in_queue() : 0.0;
}
uint64_t RT_Consumer::msg_count() {
    const DeferredCancellation held;
    return impl ? impl->msg_count() : 0;
}
uint64_t RT_Consumer::get_bytes_read_count() {
    const DeferredCancellation held;
    return impl ? impl->get_bytes_read_count() : 0;
}

// The threshold is in microseconds, as the setter's usecs parameter shows.
size_t RT_Consumer::cb_warn_time_threshold() {
    const DeferredCancellation held;
    return impl ? impl->cb_warn_time_threshold() : 0;
}
void RT_Consumer::cb_warn_time_threshold(size_t usecs) {
    const DeferredCancellation held;
    if (impl) impl->cb_warn_time_threshold(usecs);
}
double RT_Consumer::avg_cb_time() {
    const DeferredCancellation held;
    return impl ? impl->avg_cb_time() : 0.0;
}
uint64_t RT_Consumer::cb_count() {
    const DeferredCancellation held;
    return impl ? impl->cb_count() : 0;
}

// Takes the same consumer lock that the locked calls above hold; each lock() needs a matching
// unlock() on the same handle.
rt_errno RT_Consumer::lock() {
    const DeferredCancellation held;
    CONSUMER_TRACE("lock(");
    if (impl) impl->lock();
    // Success is reported even when no consumer is left and nothing was locked.
    return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() {
    const DeferredCancellation held;
    CONSUMER_TRACE("unlock(");
    // Releases the lock taken by lock(); after destruction this is a no-op that still returns
    // RT_NO_ERROR.
    if (impl) impl->unlock();
    return RT_NO_ERROR;
}

} // namespace ZBV
