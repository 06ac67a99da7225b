// The consumer object: construction from a configuration source, the
// defaults it fills in, connect and disconnect, destruction (also while a
// dispatch of the consumer runs), the control-callback and notify settings.
//
// All of it runs on application threads with the consumer lock held; the
// communication thread belongs to the connection and never takes that lock.
#include "vorn/private/RT_ConsumerImpl.h"

#include <cstring>
#include <sstream>

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectSeam.h"
#include "vorn/rt_fields.h"

namespace ZBV {

namespace {

const char* const kClientId = "KZB Linux C++ 5.2.2.3";
const char* const kInterfaceVersion = "2.5";
const char* const kPlatform = "gcc9a_x86_linux64";

struct ConfigDefault {
    const char* key;
    const char* value;
};

// Keys the one-time-password operations read through the shared
// configuration; the hosts are placeholders an application overrides.
const ConfigDefault kConfigDefaults[] = {
    {"OTP_INDIV_SERVICE_HOST", "otp-service.zbv.example"},
    {"OTP_INDIV_PASSCODE_PATH", "/services/Passcode"},
    {"OTP_INDIV_KEY_PATH", "/services/OtpKey"},
    {"OTP_INDIV_AUTH_HOST", "otp-auth.zbv.example"},
    {"OTP_INDIV_AUTH_PATH", "/otpv1"},
    {"OTP_INDIV_TOKEN_HEADER", "X-Velqon-Auth-Token"},
    {"OTP_MACHINE_AUTH_HOST", "otp-machine-auth.zbv.example"},
    {"OTP_MACHINE_AUTH_PATH", "/fetchotpv1"},
    {"OTP_MACHINE_TOKEN_HEADER", "X-Zbv-Auth-Token"},
    {"DEFAULT_OTP_APP_ID", "ZD_MERIDOX"},
    {"DEFAULT_OTP_DEVICE_ID", "00000000-0000-0000-0000-000000000000"},
};

} // namespace

RT_ConsumerImpl::RT_ConsumerImpl(const char* config_path)
    : Lockable(false, true),
      StatsClient("RT_Consumer", true),
      caching_enabled(true),
      is_connected(false),
      is_opened(false),
      in_dispatch(false),
      dispatch_waiting(false),
      is_send_unchanged_fields(false),
      num_disconnects(0),
      m_settles(0),
      m_session_unreported(false),
      high_water_mark(0),
      notify_fd(SYS_INVALID_SOCKET),
      window_id(nullptr),
      connection_ctrl_cb(nullptr),
      conn_ctrl_closure(nullptr),
      m_config(std::make_shared<ConfigFile>()),
      srv_sub_map(100),
      next_server_tag(1),
      next_client_tag(1),
      default_service("ZBV1"),
      m_cb_warn_time_threshold_us(0.0),
      m_avg_cb_time_us(0.0),
      m_cb_count(0),
      m_cb_warn_limit(CB_WARN_LIMIT_MAX),
      m_clear_lock(false),
      m_clear_gen(0) {
    load_config(config_path);
    stats_ready();
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
    // First out of the registry: a print on another thread must never reach
    // a consumer that is going away.
    stats_unsubscribe();
    window_id = nullptr;
    connection_ctrl_cb = nullptr;
    conn_ctrl_closure = nullptr;
    for (RT_FilterBase* f : m_filters) {
        f->stop();
        delete f;
    }
    m_filters.clear();
    cb_tags.clear();
    clear_server_subs();
    clear_clnt_subs();
    is_connected.store(false, std::memory_order_release);
    is_opened = false;
    num_disconnects = 0;
    notify_fd = SYS_INVALID_SOCKET;
    unlock();
    // The connection's destructor stops and joins the communication thread.
}

void RT_ConsumerImpl::load_config(const char* path) {
    ZLOG_INFO_S("Loading config from " << (path ? path : "(null)") << "\n");
    // A null path reads nothing: the consumer runs on the defaults.
    const int rc = path ? m_config->read(path, false, true) : 22;
    if (rc != 0) ZLOG_S(VORN_LOG_WARN, "Unable to read config: error " << rc << "\n");
    set_missing_config_to_defaults();
    connection.set_config(m_config);
}

void RT_ConsumerImpl::set_missing_config_to_defaults() {
    for (const ConfigDefault& d : kConfigDefaults)
        if (!m_config->exists(d.key)) m_config->set(d.key, d.value);
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, sys_time_t now, int delta_secs) {
    connection.on_print_stats(os, now, delta_secs);
}

void RT_ConsumerImpl::on_clear_stats(sys_time_t now) {
    connection.on_clear_stats(now);
}

// ---------------------------------------------------------------- destruction

void RT_ConsumerImpl::destroy_from_handle(RT_ConsumerImpl* impl) {
    if (impl->in_dispatch) {
        // The running dispatch (or stale delivery) frees it when control
        // returns to it; a dispatch waiting on another thread is woken.
        impl->in_dispatch = false;
        if (impl->dispatch_waiting) send_notify(impl->connection.get_thread_comm_sock(), 0);
        impl->unlock();
        return;
    }
    delete impl; // releases the lock
}

void RT_ConsumerImpl::free_after_shutdown(ScopedLock<Lock>& guard) {
    guard.dismiss(); // the lock goes with the object
    // Reached inside a public call only, whose hold keeps a cancellation out
    // of the destructor.
    delete this;
}

// ---------------------------------------------------------------- connection

rt_errno RT_ConsumerImpl::connect(bool async_connect, const char* version, const char* platform) {
    ZLOG_INFO_S("version: " << kClientId << "\n");
    if (!version || std::strcmp(version, kInterfaceVersion) != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Client application connecting with version: "
                                   << (version ? version : "")
                                   << " library version = " << kInterfaceVersion << "\n");
        return RT_E_VERSION;
    }
    if (!platform || std::strcmp(platform, kPlatform) != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Client application connecting with platform: "
                                   << (platform ? platform : "")
                                   << " library platform = " << kPlatform << "\n");
        return RT_E_VERSION;
    }
    ScopedLock<Lock> guard(*this);
    if (is_opened) {
        // Through the public operation, trace line included.
        ZLOG_DEBUG_S(DEB_TRACE, "RT_Consumer::disconnect(0)\n");
        disconnect(false);
    }
    // Events a closed session left behind must not reach the new one.
    m_cut_batch = CutBatch();
    if (settle_closed_session(guard) == RT_E_SHUTDOWN) return RT_E_SHUTDOWN;

    RT_Message login;
    const int rc = connection.open(async_connect, &login);
    if (rc != 0) return to_rt_errno(rc);
    is_connected.store(!async_connect, std::memory_order_release);
    m_session_unreported = async_connect;
    run_test_after_thread_start();
    // The thread may hold the connection lock already, through a whole login
    // or the thread-start hook: the notify socket is read without that lock.
    notify_fd = connection.getFD();
    is_opened = true;
    m_avg_cb_time_us.store(0.0, std::memory_order_relaxed);
    m_cb_count.store(0, std::memory_order_relaxed);
    m_cb_warn_limit.store(CB_WARN_LIMIT_MAX, std::memory_order_relaxed);
    if (!async_connect) {
        insert_services(&login);
        reconnect_services(&login);
    }
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::deliver_stale_all(ScopedLock<Lock>& guard) {
    const bool outer = in_dispatch; // a dispatch of this thread runs further up
    in_dispatch = true;             // no nested dispatch; a destructor in a callback is deferred
    rt_errno rc = RT_NO_ERROR;
    try {
        rc = handle_server_disconnect(std::string());
    } catch (...) {
        if (!in_dispatch) {
            if (!outer) {
                free_after_shutdown(guard);
            }
        } else if (!outer) {
            in_dispatch = false;
        }
        throw;
    }
    if (!in_dispatch) {
        // A callback destroyed the consumer: whoever set the flag frees it.
        if (!outer) {
            free_after_shutdown(guard);
        }
        return RT_E_SHUTDOWN;
    }
    if (!outer) in_dispatch = false;
    return rc;
}

rt_errno RT_ConsumerImpl::settle_closed_session(ScopedLock<Lock>& guard) {
    QueuedMsgs_t left;
    take_messages(left);
    bool disconnected = false;
    for (QueuedMsg& m : left) {
        if (!m.get() || m->get_tag() != 0 || event_of(*m) != EVENT_DISCONNECTED) continue;
        disconnected = true;
        // The application still hears of the loss, from a later dispatch.
        // One notice is enough: it comes with the live session's state.
        if (m_late_notices.empty()) m_late_notices.push_back(std::move(m));
    }
    left.clear();
    if (!disconnected) return RT_NO_ERROR;
    ++m_settles;
    is_connected.store(false, std::memory_order_release);
    available_services.clear();
    // Clients a running fan-out of the closed session's data has yet to call
    // get the stale mark instead.
    cb_tags.clear();
    return deliver_stale_all(guard) == RT_E_SHUTDOWN ? RT_E_SHUTDOWN : RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
    ScopedLock<Lock> guard(*this);
    const bool was_open = is_opened;
    // Only a dispatch waiting on another thread needs the wake-up; one that
    // runs this from a callback would find a stale byte at its next wait.
    connection.close(dispatch_waiting);
    {
        // Events a clear_queue kept belong to the session that ends here.
        ScopedLock<Lock> kept(m_clear_lock);
        m_kept_events.clear();
    }
    m_cut_batch = CutBatch();
    is_connected.store(false, std::memory_order_release);
    is_opened = false;
    m_session_unreported = false;
    ++num_disconnects;
    if (keep_registrations && was_open) {
        if (in_dispatch) {
            connection.post_control_msg(ConsumerConnection::make_control_msg(
                "DISCONNECTED", RT_E_SHUTDOWN, "disconnect() called"));
            return RT_NO_ERROR;
        }
        available_services.clear();
        // Any other result than a destroyed consumer is of no interest here.
        if (deliver_stale_all(guard) == RT_E_SHUTDOWN) return RT_E_SHUTDOWN;
        return RT_NO_ERROR;
    }
    cb_tags.clear();
    m_cut_fan_out = CutFanOut();
    clear_server_subs();
    clear_clnt_subs();
    available_services.clear();
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::set_connection_ctrl_cb(RT_Consumer::CtrlCB cb, void* closure,
                                                 void** old_closure) {
    ScopedLock<Lock> guard(*this);
    if (old_closure) *old_closure = conn_ctrl_closure;
    connection_ctrl_cb = cb;
    conn_ctrl_closure = closure;
    return RT_NO_ERROR;
}

RT_Consumer::NtfyFxn RT_ConsumerImpl::set_notify_function(RT_Consumer::NtfyFxn notify_fxn,
                                                          void* closure,
                                                          RT_Consumer::NtfyFxn thread_create_fxn,
                                                          RT_Consumer::NtfyFxn thread_destroy_fxn,
                                                          void** old_closure) {
    ScopedLock<Lock> guard(*this);
    return connection.set_notify_function(notify_fxn, closure, thread_create_fxn,
                                          thread_destroy_fxn, old_closure);
}

rt_errno RT_ConsumerImpl::get_notify_socket(void* notify_socket) {
    if (!notify_socket) return RT_E_INVAL;
    ScopedLock<Lock> guard(*this);
    *static_cast<sys_socket_t*>(notify_socket) = notify_fd;
    return notify_fd == SYS_INVALID_SOCKET ? RT_E_NO_CONN : RT_NO_ERROR;
}

} // namespace ZBV
