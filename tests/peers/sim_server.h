#pragma once
// Simulated market-data server: an in-process loopback server on its own
// thread, speaking the server side of the protocol with its own codec
// (sim_wire.h, never the library's framing or wire code). No test framework
// inside: a small program can wrap it as a stand-alone server.
//
// Usage
//   vorn_sim::SimServer server;               // listens on 127.0.0.1:<ephemeral>
//   server.add_user("joe", "7", "secret");    // credentials it accepts
//   server.add_service("ZBV1");               // named in the login reply
//   server.set_default_service("ZBV1");
//   server.add_instrument("ZBV1", "IBM", {{22, "101.5"}});
//   server.start();
//   conn.set_connection_info(("joe-7:secret@" + server.host_port()).c_str());
//   ... open the connection; server.wait_for([&]{ return server.logins() == 1; });
//   server.send_update("ZBV1", "IBM", {{22, "102"}});   // to every watcher
//   server.service_off("ZBV1");   // SERVICE_DISCONNECT; its streams end
//   server.service_on("ZBV1");    // SERVICE_ENABLE; its requests served again
//   server.received();   // everything the clients sent, decoded, in order
//
// Login: the init message carries a published Diffie-Hellman group
// (set_dh_bits: 1024, 1536 or 2048), a fresh 32-byte salt and, when a token
// service is attached (SimTokenService), its host in AUTH_SERVICE and
// USER_HOST. A Diffie-Hellman login is decrypted and checked (user, serial,
// password, time stamp within 5 minutes); a token login must carry a token
// the attached token service issued. Without a token service the
// AUTH_SERVICE field names 127.0.0.1:1, where nothing listens, so a plain
// target falls back to Diffie-Hellman at once.
// The login reply is an 'R' message, tag 0, key "CONNECTED", one SERVICE_NAME
// (9000) field per service that is on and DEFAULT_SERVICE (9010); a refusal has key
// "DISCONNECTED" with the error code and text (refuse_logins).
//
// Session: WATCH and SNAP get an image (flags INITIAL|COMPLETE, SNAP also
// CLOSED) with the instrument's fields and SEQUENCE (2); updates carry the
// next SEQUENCE of that instrument. CANCEL gets a closing message (CLOSED)
// for the tag unless close_cancels(false) (the stream just stops), or the tag
// is not one the session watches and answer_unknown_cancels(false). An unknown
// instrument gets an error message (RT_E_NOT_FOUND -53, "Not found", CLOSED).
// service_off sends SERVICE_DISCONNECT and ends the service's streams without
// a word (no more updates; a later CANCEL of one is for an unknown tag); its
// requests get RT_E_NO_SERV (-52, "No service", CLOSED) until service_on sends
// SERVICE_ENABLE. KA_REQ is answered with KA_RESP unless
// answer_keepalives(false). send_control sends 'C' messages (RECONNECT with
// any code, KA_REQ, KILL); send_event sends tag-0 'R' events
// (SERVICE_ENABLE / SERVICE_DISABLE / SERVICE_DISCONNECT / TERMINATE) and
// changes nothing else, for a server that says one thing and does another.
//
// Faults (set_fault and the one-shot calls): refuse TCP connections, accept
// and stay silent, never send the init message, close (FIN) or reset (RST)
// every session, stall the output after n bytes, cut the output into writes
// of n bytes, corrupt the next deflated chunk, drop the session in the
// middle of the next image, send the keep-alive request and the login reply
// in one write, restart (every session closed, the port kept).
//
// Short timings for the library's connection in tests (before the
// connection or the consumer owning it is built; reset afterwards):
//   ZBV::ConnectionTimings t;  t.connect_retry_ms = 100;  t.max_idle_ms = 100;
//   t.connect_wait_ms = 2000;  t.server_second_ms = 50;
//   ZBV::set_test_connection_timings(t);        // vorn/private/ConnectionTimings.h
//   ...  ZBV::reset_test_connection_timings();
// Token logins: SimTokenService tokens; tokens.add_user(...);
//   server.attach_token_service(&tokens);
//   ZBV::HttpClient2::set_default_ca_file(SimTokenService::ca_file());

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/sim_wire.h"

namespace vorn_test {
class HttpsPeer;
}

namespace vorn_sim {

using Fields = std::vector<std::pair<int, std::string>>;

// The published groups (generator 2): 1024-bit (RFC 2409 group 2),
// 1536-bit and 2048-bit (RFC 3526 groups 5 and 14), as hex.
const char* dh_prime_hex(int bits);
// A 1024-bit modulus that is not prime (2^1023 + 1), for refusal tests.
const char* dh_composite_hex();

// The server's half of a Diffie-Hellman login over one of the published
// groups: a fresh key pair, and the credentials of a login request decrypted.
class SimDhServer {
public:
    explicit SimDhServer(int bits);
    ~SimDhServer();
    SimDhServer(const SimDhServer&) = delete;
    SimDhServer& operator=(const SimDhServer&) = delete;
    // Upper-case hex, as the init message's key carries it.
    std::string public_hex() const;
    // AES-CBC under the first bits/64 bytes of the shared secret, no padding
    // removed; false when the client's value or the ciphertext does not fit.
    bool decrypt(const std::string& client_public_hex, const std::string& iv,
                 const std::string& cipher_text, std::string* plain) const;

private:
    int m_bits;
    void* m_key; // EVP_PKEY*
};

// One thing a client sent, decoded.
struct Received {
    int session = 0;    // 1 for the first accepted connection, and so on
    char type = 0;      // 'Q', 'V' (request) or 'C' (control)
    SimRequest request; // 'Q' and 'V'
    SimMsg control;     // 'C'
};

enum class Fault {
    NONE,
    REFUSE,        // nothing listens on the port
    SILENT,        // accept, read nothing, send nothing
    NO_INIT,       // accept and read, but never send the init message
    KA_WITH_REPLY, // send KA_REQ and the login reply in one write
};

class SimTokenService;

class SimServer {
public:
    // port 0: an ephemeral one.
    explicit SimServer(unsigned short port = 0);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Starts the server thread; stop() (also run by the destructor) ends it.
    void start();
    void stop();

    unsigned short port() const { return m_port; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(m_port); }

    // ---- login
    void add_user(const std::string& user, const std::string& serial, const std::string& password);
    void set_dh_bits(int bits);
    // Later init messages offer dh_composite_hex() with server value 3, a
    // group that is not one; a login that still comes is refused.
    void offer_composite_dh_group(bool on);
    // A fixed salt for later init messages (32 bytes; empty: a fresh one each).
    void set_salt(const std::string& salt);
    void attach_token_service(SimTokenService* service);
    // Next logins are refused with this code and text (0: accept again).
    void refuse_logins(int16_t code, const std::string& text = "Login refused");
    // A hostile server's texts (empty: none). Later login replies carry text
    // as their stale reason and permissions and, cut to 255 bytes, in a
    // field of id 25. A hostile init message carries it in the same places
    // and as its key and prime, without a generator: every login with it
    // fails before its request.
    void set_hostile_login_texts(const std::string& text);
    void set_hostile_init(const std::string& text);

    // ---- content
    void add_service(const std::string& name);
    void set_default_service(const std::string& name);
    // SERVICE_DISCONNECT naming it to every logged-in session, which forgets
    // its watches of it; until service_on its requests get a closing error
    // (RT_E_NO_SERV -52, "No service") and later login replies leave it out.
    void service_off(const std::string& service);
    // SERVICE_ENABLE naming it; its requests are served again (the streams
    // it had stay closed: a client requests them anew).
    void service_on(const std::string& service);
    bool service_is_on(const std::string& service) const;
    void add_instrument(const std::string& service, const std::string& key, const Fields& fields);
    // Later requests for it are answered "Not found".
    void remove_instrument(const std::string& service, const std::string& key);
    // Later answers to requests (images and "Not found") name the instrument
    // prefix + the requested key, as a server whose keys changed would; an
    // empty prefix: the key as requested.
    void rename_in_replies(const std::string& prefix);
    // Writes an update to every session watching (service, key); its count.
    size_t send_update(const std::string& service, const std::string& key, const Fields& fields);
    // count such updates in a row, each with the next SEQUENCE, under one
    // lock and one wake-up (floods); the messages written.
    size_t send_updates(const std::string& service, const std::string& key, const Fields& fields,
                        size_t count);
    // An order event of a Level 2 stream (key ending in ":L2"): an update like
    // send_update, but each event stands alone, so the instrument's image keeps
    // none of its fields.
    size_t send_order_event(const std::string& service, const std::string& key,
                            const Fields& fields);
    // 'C' message to every logged-in session (or to every session with all_sessions).
    void send_control(const std::string& key, int16_t error = 0, const std::string& text = "",
                      bool all_sessions = false);
    // Tag-0 'R' event naming services in SERVICE_NAME fields.
    void send_event(const std::string& key, const std::vector<std::string>& services,
                    int16_t error = 0, const std::string& text = "");
    // Raw bytes (chunk layer included) to every session.
    void send_raw(const std::string& bytes);
    // A message of this type around body, well formed or not, as plain
    // chunks to every logged-in session.
    void send_body(char type, const std::string& body);
    // The same, written at once from the caller's thread: output already
    // queued goes first, then the bytes, waiting for the socket to take them
    // (nothing queued behind the server's loop, nothing held back). For
    // benchmarks that stream as fast as the socket takes bytes, or one
    // message per write. The number of sessions written.
    size_t send_raw_now(const char* data, size_t size);
    // A message body as plain chunks to every logged-in session.
    void send_message(char type, const SimMsg& msg);
    // The same message `times` over, back to back in plain chunks (floods).
    void send_repeated(char type, const SimMsg& msg, size_t times);
    void answer_keepalives(bool on);
    // Whether a CANCEL is answered with the stream's closing message.
    void close_cancels(bool on);
    // Whether a CANCEL for a tag the session does not know (never watched,
    // already closed, or of a service turned off) is answered too; some
    // servers leave it unanswered. close_cancels(false) silences both.
    void answer_unknown_cancels(bool on);
    // While off, WATCH and SNAP requests are recorded but get no image; each
    // session keeps them until serve_unanswered.
    void answer_requests(bool on);
    // Answers what the logged-in sessions kept, as a slow server would (a
    // service off by now refuses); the number of requests answered.
    size_t serve_unanswered();
    // Whether what a session reads is acknowledged at once (the default) or
    // when the kernel's delayed acknowledgement has it, as most servers do.
    void quick_acks(bool on);
    // Later messages go out as deflated chunks (one zlib stream per session).
    void set_deflate(bool on);

    // ---- faults
    // Returns once the port refuses or listens as the fault says. Not from
    // an on_received hook (the server's own thread).
    void set_fault(Fault fault);
    void close_sessions();           // FIN
    void reset_sessions();           // RST
    void stall_after(size_t bytes);  // output stops after that many more bytes
    void resume();                   // ends a stall
    void split_writes(size_t piece); // 0: whole writes
    void corrupt_next_deflated();
    void drop_in_next_image();
    // Drops every session, keeps the port; the listener is closed (and opened
    // again, unless refusing) before the first session ends.
    void restart();

    // ---- observation
    // Runs on the server's thread for each request and control message as it
    // is decoded, before any answer is queued: a benchmark's timestamp of a
    // client's send. Called under the server's lock, so it must not call the
    // server. An empty function: none.
    void on_received(std::function<void(const Received&)> hook);
    std::vector<Received> received() const;
    size_t count_received(char type, int request_type = -1) const;
    size_t count_control(const std::string& key) const;
    int accepted() const; // TCP connections accepted
    int logins() const;   // successful logins
    int refusals() const; // refused logins
    int sessions() const; // connections open now
    // Whether the port takes connections (false once a REFUSE fault took effect).
    bool listening() const;
    // Subscriptions to (service, key) of the logged-in sessions.
    size_t watchers(const std::string& service, const std::string& key) const;
    // Streams the logged-in sessions serve, over every instrument.
    size_t open_watches() const;
    std::string last_login_error() const;
    // Polls pred (under no lock) every poll (a few ms) until true or timeout.
    // Time the whole process spent stopped or starved does not count against
    // timeout, up to a minute in all (see WaitBound); a pred that blocks does.
    static bool wait_for(const std::function<bool()>& pred, int timeout_ms = 10000,
                         std::chrono::microseconds poll = std::chrono::milliseconds(2));

private:
    struct Session;
    struct Requested {
        int32_t tag = 0;
        std::string service, key;
        bool snap = false;
    };
    struct Instrument {
        Fields fields;
        uint32_t seq = 0;
    };

    void run();
    void open_listener();
    void close_listener();
    int bound_socket() const;
    void update_listener();
    void accept_one();
    void on_readable(Session& s);
    void handle_message(Session& s, char type, const std::string& body);
    void handle_request(Session& s, const SimRequest& q);
    static std::vector<Requested> requested(const SimRequest& q);
    void handle_login(Session& s, const SimRequest& q);
    bool check_dh_login(Session& s, const SimRequest& q, std::string* why);
    size_t send_to_watchers(const std::string& service, const std::string& key,
                            const Fields& fields, bool keep_in_image, size_t count = 1);
    void send_image(Session& s, int32_t tag, const std::string& service, const std::string& key,
                    bool snap);
    void queue_msg(Session& s, char type, const SimMsg& m);
    void queue_bytes(Session& s, std::string bytes);
    void flush(Session& s);
    void send_init(Session& s);
    void close_session(Session& s, bool rst);
    void wake();

    mutable std::mutex m_mutex;
    int m_listen_fd = -1;
    int m_held_fd = -1; // the port, bound and not listening, while refusing
    unsigned short m_port = 0;
    int m_wake_r = -1, m_wake_w = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_started = false;

    // guarded by m_mutex
    std::map<std::string, std::pair<std::string, std::string>> m_users; // user -> serial, password
    int m_dh_bits = 1024;
    bool m_dh_composite = false;
    std::string m_fixed_salt;
    SimTokenService* m_token_service = nullptr;
    int16_t m_refuse_code = 0;
    std::string m_refuse_text;
    std::string m_hostile_reply_text;
    std::string m_hostile_init_text;
    std::vector<std::string> m_services;
    std::string m_default_service;
    std::map<std::pair<std::string, std::string>, Instrument> m_instruments;
    std::string m_reply_key_prefix;
    bool m_answer_ka = true;
    bool m_close_cancels = true;
    bool m_answer_unknown_cancels = true;
    std::set<std::string> m_off_services;
    bool m_answer_requests = true;
    bool m_quick_acks = true;
    bool m_deflate = false;
    Fault m_fault = Fault::NONE;
    size_t m_stall_after = SIZE_MAX;
    size_t m_split = 0;
    bool m_corrupt_deflated = false;
    bool m_drop_in_image = false;
    bool m_restart = false;
    bool m_relisten = false;
    // Signalled when the thread has applied m_restart and m_relisten, or stops.
    std::condition_variable m_listener_cv;
    std::vector<std::unique_ptr<Session>> m_sessions;
    int m_next_session = 1;
    std::vector<Received> m_received;
    std::function<void(const Received&)> m_on_received;
    int m_accepted = 0, m_logins = 0, m_refusals = 0;
    std::string m_last_login_error;
};

// In-process HTTPS token service (grown from HttpsPeer) with a test CA:
// GET /LunorTokenAuth/getToken with X-Zbv-Username, X-Zbv-Serial and
// X-Zbv-Password of a known user gives 200 and a token in the body, else 401
// "Unauthorized". The client trusts it through the CA file ca_file() (give
// it to the HTTP client's process-wide default CA file).
class SimTokenService {
public:
    SimTokenService();
    ~SimTokenService();

    std::string host_port() const; // "127.0.0.1:<port>"
    static std::string ca_file();
    void add_user(const std::string& user, const std::string& serial, const std::string& password);
    // Every later request waits without answering until the service ends.
    void never_answer(bool on);
    // Every later request gets this status and reason (0: normal service).
    void force_status(int status, const std::string& reason = "");
    bool token_valid(const std::string& token) const;
    // GET /XMLTokenAuth (the session form) gives a token when check accepts
    // the X-Zbv-ZbvSessionId and X-Zbv-Auth-Token headers, else 401. It runs
    // under the service's lock.
    using SessionCheck =
        std::function<bool(const std::string& session_id, const std::string& token)>;
    void set_session_check(SessionCheck check);
    size_t request_count() const;
    std::vector<std::string> requests() const;
    // Connections whose client has not closed them: a request in flight.
    size_t open_connections() const;

private:
    std::unique_ptr<vorn_test::HttpsPeer> m_peer;
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_users;
    std::set<std::string> m_tokens;
    bool m_never_answer = false;
    int m_force_status = 0;
    std::string m_force_reason;
    SessionCheck m_session_check;
    int m_next_token = 1;
};

} // namespace vorn_sim
