#pragma once
// The application's consumer: server targets and credentials, connect and
// disconnect, subscriptions, features, and dispatch of messages, records and
// control events to the application's callbacks.
//
//   RT_Consumer consumer("etc/app.cfg");
//   consumer.set_connection_info("user-serial:secret@host:port");
//   consumer.set_connection_ctrl_cb(on_control, &app, nullptr);
//   consumer.connect(false, "2.5", "gcc9a_x86_linux64");
//   int tag = 0;
//   consumer.request(RT_Request("ZBV1", "IBM"), on_message, &app, &tag);
//   while (running) consumer.dispatch(100);
//   consumer.disconnect(false);
//
// A connection string has no scheme: "user[-serial]:password@host:port",
// several joined by "|", or "file:PATH" of a configuration file; "%" escapes
// ("%40" for "@") where a user or password holds one of "@:/?#%|".
//
// Callbacks run on the thread that calls dispatch (the stale notices of a
// disconnect(true) made while no dispatch runs: on the thread that calls
// it), with the consumer locked; they may call the consumer again (not
// dispatch), and even destroy it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/KeyCounter.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

class RT_ConsumerImpl;
class RT_Feature;
class RT_Message;
class RT_Record;
class RT_Request;

class VORN_EXPORT RT_Consumer {
public:
    // Message and record are read-only and valid only during the call.
    typedef void (*MesgCB)(int clnt_tag, const RT_Message* msg, const RT_Record* rec,
                           void* closure);
    typedef void (*CtrlCB)(bool connected, const RT_Message* msg, void* closure);
    typedef void (*NtfyFxn)(void* closure);

    // A configuration file path, a "file" URL or an "http" URL; an unreadable
    // source is logged and the consumer is built with the defaults.
    explicit RT_Consumer(const char* config_path);
    // Frees the consumer at once, or, when a dispatch of it is running (on
    // this thread inside a callback, or waiting on another thread), lets that
    // dispatch free it and return RT_E_SHUTDOWN.
    ~RT_Consumer();

    // The process-wide consumer, built from "etc/zbvrt.cfg" on first use and
    // never destroyed.
    static RT_Consumer& get_default();

    // ---- targets and credentials
    rt_errno set_connection_info(const char* uri);
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    rt_errno set_connection_info(const char* host_port, const char* user, const char* file_name,
                                 const char* key, const char* counter, const char* path,
                                 bool force_input, bool machine_account);
    const char* get_connection_info(size_t* dest_sz);

    // ---- one-time passwords
    // Ids sent to the one-time-password service; without them the
    // configuration's DEFAULT_OTP_APP_ID and DEFAULT_OTP_DEVICE_ID. Always 0.
    rt_errno set_otp_app_id(const char* app_id);
    rt_errno set_otp_device_id(const char* device_id);
    // Asks the provisioning service (OTP_INDIV_SERVICE_HOST) for a passcode
    // for the user; 0, RT_E_NO_CONN, or RT_E_INVAL for a null user or serial.
    rt_errno request_passcode(const char* user, const char* serial);
    // Exchanges the passcode for the user's key and start counter, which go
    // to the eight-argument set_connection_info. 0, RT_E_NO_CONN,
    // RT_E_NOT_FOUND, or RT_E_INVAL for a null user, serial or passcode;
    // key_counter_out changes only on success.
    rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                 KeyCounter& key_counter_out);
    // HTTPS proxy ("host:port") of every HTTPS request of the connection,
    // from the next one on; an empty host means none. The one-argument form
    // keeps user and password. Takes no consumer lock; always true.
    bool set_http_proxy(const char* proxy_host);
    bool set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password);

    // ---- connection
    // version must be "2.5" and platform "gcc9a_x86_linux64": any other value
    // returns RT_E_VERSION before anything else and leaves the consumer as it
    // was. Which states are open and which closed: docs/consumer.md, "Open
    // and closed", the one list. On an open consumer connect first drops every
    // subscription, as disconnect(false) does; on a closed one the kept
    // subscriptions are requested again on the new session. A synchronous
    // connect logs in before it returns and posts no "CONNECTED"; when it
    // fails, nothing retries it and the consumer is closed. An asynchronous
    // one reports through the control callback and keeps trying by itself.
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // keep_registrations on an open consumer: the subscriptions stay, marked
    // stale, for a later connect. While no dispatch of the consumer runs,
    // their message callbacks get the stale state at once, on the calling
    // thread; otherwise a dispatch delivers it after a "DISCONNECTED" event
    // (RT_E_SHUTDOWN, "disconnect() called"). On a closed consumer (see
    // connect) either form drops every subscription and held request, with
    // no stale mark and no event: a closed consumer's kept subscriptions come
    // back only through connect.
    rt_errno disconnect(bool keep_registrations);
    bool is_connected();
    const char* get_connected_host();
    rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);

    // ---- control events and wake-ups
    rt_errno set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    // notify_socket points to a sys_socket_t; RT_E_NO_CONN before the first
    // successful connect.
    rt_errno get_notify_socket(void* notify_socket);
    rt_errno create_mswin_dispatch_window();
    rt_errno destroy_mswin_dispatch_window();

    // ---- subscriptions
    // One instrument (the key's part before any comma).
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    // A comma-separated key list: tags gets the master's tag, then one tag per
    // instrument kept.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, std::vector<int>& tags);
    rt_errno cancel(int tag, void** closure);
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    // The subscription's own record, updated by later dispatches.
    rt_errno get_record(int tag, const RT_Record** r, void** closure);
    // A copy of the record. RT_E_NOT_FOUND, r unchanged, while the record
    // holds no field (e.g. a stream closed by an error alone), where the
    // pointer form hands the record back.
    rt_errno get_record(int tag, RT_Record& r, void** closure);
    // Fills msg with one SERVICE_NAME field per announced service, at most
    // 254 (a message's field limit; the first in name order). Returns the
    // number of fields filled.
    size_t get_services(RT_Message* msg);
    unsigned int num_tags(unsigned int* num_srv_subs);
    int get_next_tag(int tag_after, unsigned int* srv_tag);

    // ---- features (no lock: call on the dispatching thread or under lock())
    bool enable(RT_Feature& ftr);
    bool disable(RT_Feature& ftr);
    bool is_active(RT_Feature& ftr);
    void set_send_unchanged_fields(bool enable);
    bool get_send_unchanged_fields();

    // ---- dispatch
    // 0 waits not at all, a negative value without limit. A positive wait
    // also bounds the handling: the call returns once that time is up, even
    // while messages keep coming; what is left stays queued, in order, for
    // the next call. 0 and a negative wait return after the batch taken.
    // When a callback closed the consumer and the time is up, the rest of
    // the closed session's updates is dropped; its "DISCONNECTED" and stale
    // marks still come in that call. An exception from a callback leaves
    // dispatch; a control callback's only after the library has done its own
    // part of the event (stale marks, recovery, the disconnect on TERMINATE).
    // On a consumer that is not open: RT_E_SHUTDOWN after a 10 ms pause,
    // whatever the wait.
    rt_errno dispatch(int max_wait_time_in_ms);
    // Drops the updates queued so far; control events stay, and so does the
    // first image (or close) of a stream that is still waiting for it.
    void clear_queue();
    void set_high_water_mark(unsigned int mark);
    unsigned int get_high_water_mark();
    size_t message_queue_size();
    // Mean time the messages taken so far waited in the queue, in
    // microseconds of wall time read from the monotonic clock.
    double avg_msg_age_in_queue();
    uint64_t msg_count();
    uint64_t get_bytes_read_count();

    // ---- callback timing: microseconds of wall time, read from the monotonic
    // clock around each callback (not processor time, which would count the
    // work of every thread of the process), only while cb_warn_time_threshold
    // is above 0; otherwise callbacks are neither timed nor counted, and
    // avg_cb_time and cb_count keep their values (0 after connect)
    size_t cb_warn_time_threshold();
    void cb_warn_time_threshold(size_t usecs);
    double avg_cb_time();
    uint64_t cb_count();

    // Holds the consumer across several calls, keeping dispatch out.
    rt_errno lock();
    rt_errno unlock();

private:
    // The library reaches the implementation through RT_ConsumerImpl::of.
    friend class RT_ConsumerImpl;

    RT_Consumer(const RT_Consumer&);
    RT_Consumer& operator=(const RT_Consumer&);

    RT_ConsumerImpl* impl;
};

} // namespace ZBV
