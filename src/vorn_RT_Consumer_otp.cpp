// The consumer's one-time-password and proxy operations: trace lines, the
// consumer lock, and forwarding to the connection.
#include "vorn/detail/RT_Consumer.h"

#include "vorn/Logger.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/otp.h"

namespace ZBV {

namespace {

// The caller's text opens the call, as in "name(" followed by its arguments; the macro adds the
// closing ")" and the newline, so every trace line ends the same way.
#define CONSUMER_OTP_TRACE(args) ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::" << args << ")\n")

// A null pointer is traced as "(null)" and is never handed to log_safe; any other text goes
// through log_safe first.
std::string shown(const char* s) {
    return s ? log_safe(s) : std::string("(null)");
}

} // namespace

rt_errno RT_Consumer::set_otp_app_id(const char* app_id) {
    // The guard is built before every other step, so it stays in force through the trace line, the
    // early return and the locked call.
    const DeferredCancellation held;
    CONSUMER_OTP_TRACE("set_otp_app_id(" << shown(app_id));
    // A consumer without impl fails with RT_E_INVAL before any lock is taken.
    if (!impl) return RT_E_INVAL;
    // The consumer's own lock is held until return, so calls from different threads reach the
    // connection one at a time.
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().set_otp_app_id(app_id));
}

rt_errno RT_Consumer::set_otp_device_id(const char* device_id) {
    const DeferredCancellation held;
    CONSUMER_OTP_TRACE("set_otp_device_id(" << shown(device_id));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().set_otp_device_id(device_id));
}

rt_errno RT_Consumer::request_passcode(const char* user, const char* serial) {
    const DeferredCancellation held;
    CONSUMER_OTP_TRACE("request_passcode(" << shown(user) << "-" << shown(serial));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(impl->get_connection().request_passcode(user, serial));
}

rt_errno RT_Consumer::get_key_and_counter(const char* user, const char* serial,
                                          const char* passcode, KeyCounter& key_counter_out) {
    const DeferredCancellation held;
    // Only user and serial are traced; the passcode never reaches the log.
    CONSUMER_OTP_TRACE("get_key_and_counter(" << shown(user) << "-" << shown(serial));
    if (!impl) return RT_E_INVAL;
    ScopedLock<Lock> guard(*impl);
    return to_rt_errno(
        impl->get_connection().get_key_and_counter(user, serial, passcode, key_counter_out));
}

// No consumer lock and no trace line here. True means only that impl existed; nothing from the
// connection is reported.
bool RT_Consumer::set_http_proxy(const char* proxy_host) {
    const DeferredCancellation held;
    if (!impl) return false;
    impl->get_connection().set_http_proxy(proxy_host);
    return true;
}

bool RT_Consumer::set_http_proxy(const char* proxy_host, const char* proxy_user,
                                 const char* proxy_password) {
    const DeferredCancellation held;
    if (!impl) return false;
    impl->get_connection().set_http_proxy(proxy_host, proxy_user, proxy_password);
    return true;
}

} // namespace ZBV
