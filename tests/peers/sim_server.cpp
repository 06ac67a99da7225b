// The simulated market-data server: one thread polls the listening socket,
// a wake-up pipe and every session; the test's calls change the shared state
// under m_mutex and wake the thread. All socket work happens on that thread.
#include "peers/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "support/wait_bound.h"

namespace vorn_sim {

namespace {

// Field numbers put into or read from messages; F_SEQUENCE carries an instrument's running update
// count, which send_to_watchers raises and send_image reports without raising.
const int F_SEQUENCE = 2;
const int F_AUTH_SERVICE = 8998;
const int F_USER_HOST = 8999;
const int F_SERVICE_NAME = 9000;
const int F_GENERATOR = 9008;
const int F_SALT = 9009;
const int F_DEFAULT_SERVICE = 9010;
// Error codes for replies: E_NO_SERV when the service is switched off, E_NOT_FOUND for an unknown
// instrument, and E_ACCESS for a refused login when refuse_logins set no code of its own.
const int16_t E_NO_SERV = -52;
const int16_t E_NOT_FOUND = -53;
const int16_t E_ACCESS = -64;

// Deleters that let unique_ptr release OpenSSL objects with their own free functions, so every
// early return in the helpers below frees what was made.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// BN_hex2bn allocates a new BIGNUM because b starts null; it returns 0 when no hex digit could be
// parsed, and the empty Bn then tells callers the input was unusable.
Bn bn_hex(const std::string& hex) {
    BIGNUM* b = nullptr;
    if (BN_hex2bn(&b, hex.c_str()) == 0) return Bn();
    return Bn(b);
}

// A DH key from the group and, when pub is given, only that public value;
// otherwise a freshly generated key pair.
Pkey dh_key(int bits, const BIGNUM* pub) {
    // The group is the prime from dh_prime_hex for this size, with the generator fixed at 2, which
    // matches the "02" sent as F_GENERATOR in send_init.
    Bn p = bn_hex(dh_prime_hex(bits));
    Bn g(BN_new());
    BN_set_word(g.get(), 2);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g.get());
    if (pub) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* made = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    // With a peer value the selection builds a public-only key for derivation; without one it
    // builds just the domain parameters, and a key pair is generated from them below.
    EVP_PKEY_fromdata(ctx.get(), &made, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                      params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    Pkey domain(made);
    // A peer key, or a failed import (null), goes back unchanged; only a parameters object
    // continues on to key generation.
    if (pub || !domain) return domain;
    Pctx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    EVP_PKEY* key = nullptr;
    // A failed generation returns an empty Pkey, so callers must check for null before using the
    // key.
    if (EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_generate(kctx.get(), &key) <= 0)
        return Pkey();
    return Pkey(key);
}

// Reads the public value back as a BIGNUM and returns it as BN_bn2hex text; the result is empty
// when the key has no public value. Both OpenSSL buffers are freed here.
std::string pub_hex(EVP_PKEY* key) {
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) <= 0) return std::string();
    char* hex = BN_bn2hex(pub);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(pub);
    return out;
}

// The shared secret, big-endian without leading zero bytes.
bool dh_secret(int bits, EVP_PKEY* own, const std::string& peer_hex, std::string* secret) {
    // Both a hex value that cannot be parsed and a value the DH import rejects make the derivation
    // fail, with no secret written.
    Bn peer_pub = bn_hex(peer_hex);
    if (!peer_pub) return false;
    Pkey peer = dh_key(bits, peer_pub.get());
    if (!peer) return false;
    Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t len = 0;
    // Padding makes derive return exactly the prime's length; the call with a null buffer only
    // asks for that length, and the second call writes the secret.
    if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return false;
    std::string out(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len) <= 0)
        return false;
    out.resize(len);
    // Leading zeros are stripped after padding, so a 128-byte secret that begins 00 00 yields 126
    // bytes. An all-zero secret yields an empty string, which callers then reject as shorter than
    // their key length.
    const size_t first = out.find_first_not_of('\0');
    *secret = first == std::string::npos ? std::string() : out.substr(first);
    return true;
}

bool aes_cbc_decrypt(const std::string& key, const std::string& iv, const std::string& in,
                     std::string* out) {
    // The key length picks the AES size: 16, 24 or 32 bytes; any other length fails. The IV is
    // read as 16 bytes.
    const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                          : key.size() == 24 ? EVP_aes_192_cbc()
                          : key.size() == 32 ? EVP_aes_256_cbc()
                                             : nullptr;
    // CBC needs whole 16-byte blocks. Padding is turned off below, so the plaintext keeps its
    // padding bytes and the caller checks them itself.
    if (!c || in.empty() || in.size() % 16) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // One spare block, because EVP_DecryptUpdate may write up to a block more than it was given.
    std::string o(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    if (EVP_DecryptInit_ex(ctx.get(), c, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&o[0]), &n1,
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&o[n1]), &n2) != 1)
        return false;
    o.resize(static_cast<size_t>(n1 + n2));
    *out = o;
    return true;
}

// A chunk is a 2-byte big-endian header followed by the payload. The low 11 bits hold the length,
// at most 2047, and 0x800 marks a deflated payload: 300 deflated bytes give header 0x092C, sent as
// 09 2C.
std::string chunk(const std::string& payload, bool deflated) {
    std::string o;
    const unsigned h = static_cast<unsigned>(payload.size()) | (deflated ? 0x800u : 0u);
    o.push_back(static_cast<char>(h >> 8));
    o.push_back(static_cast<char>(h & 0xFF));
    return o + payload;
}

// Cuts the bytes into pieces no longer than the 11-bit length field allows: 5000 bytes become
// chunks of 2047, 2047 and 906. Empty input yields no chunk at all.
std::string chunks(const std::string& bytes, bool deflated) {
    std::string o;
    for (size_t at = 0; at < bytes.size(); at += 2047) o += chunk(bytes.substr(at, 2047), deflated);
    return o;
}

} // namespace

// The key pair is made once here and owned as a raw pointer that the destructor frees. It is null
// if generation failed, and public_hex and decrypt both check for that.
SimDhServer::SimDhServer(int bits) : m_bits(bits), m_key(dh_key(bits, nullptr).release()) {}

SimDhServer::~SimDhServer() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

std::string SimDhServer::public_hex() const {
    return m_key ? pub_hex(static_cast<EVP_PKEY*>(m_key)) : std::string();
}

bool SimDhServer::decrypt(const std::string& client_public_hex, const std::string& iv,
                          const std::string& cipher_text, std::string* plain) const {
    std::string secret;
    // The AES key is the first bits/64 bytes of the secret: 1024 bits give 16 bytes (AES-128),
    // 1536 give 24 and 2048 give 32.
    const size_t key_len = static_cast<size_t>(m_bits) / 64;
    if (!m_key || !dh_secret(m_bits, static_cast<EVP_PKEY*>(m_key), client_public_hex, &secret) ||
        secret.size() < key_len)
        return false;
    return aes_cbc_decrypt(secret.substr(0, key_len), iv, cipher_text, plain);
}

// Per-connection state, touched only while m_mutex is held. Bytes flow in → stream →
// handle_message; replies go to out and leave through flush.
struct SimServer::Session {
    int id = 0;
    int fd = -1;
    std::string in;     // chunk layer not yet undone
    std::string stream; // message stream not yet decoded
    // Bytes waiting for the socket. flush sends them when the socket is writable, within the stall
    // budget and the split size.
    std::string out;
    bool logged_in = false;
    // Set by close_session. run removes dead sessions only at the end of its loop, so a Session&
    // stays valid for the rest of a turn.
    bool dead = false;
    // Set when drop_in_next_image queues half a message; once out drains, flush closes the session
    // with a reset.
    bool rst_after_flush = false;
    // Replaced in send_init by the server's m_dh_bits at accept time, so set_dh_bits affects only
    // connections accepted later.
    int dh_bits = 1024;
    Pkey dh;
    std::string salt;
    // One deflate stream per session, kept across messages so the compression history carries over
    // from one message to the next.
    z_stream def{};
    bool def_ready = false;
    // A request tag stays here until it is cancelled or its service is switched off;
    // send_to_watchers matches on the service/key pair.
    std::map<int32_t, std::pair<std::string, std::string>> watches; // tag -> service, key
    std::vector<Requested> unanswered; // while answer_requests(false), for serve_unanswered

    // deflateEnd runs only for an initialised stream. close_session sets fd to -1, so a socket it
    // closed is not closed a second time here.
    ~Session() {
        if (def_ready) deflateEnd(&def);
        if (fd >= 0) ::close(fd);
    }
};

// ---------------------------------------------------------------- lifetime

SimServer::SimServer(unsigned short port) : m_port(port) {
    // The pipe is non-blocking, so wake never blocks on a full pipe and run's drain loop stops at
    // EAGAIN.
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        m_wake_r = p[0];
        m_wake_w = p[1];
    }
    // Binding at construction fixes the port before start; port 0 is replaced by the port the
    // kernel chose.
    open_listener();
}

SimServer::~SimServer() {
    // Stopping first joins the thread, so it is no longer polling these descriptors when they are
    // closed.
    stop();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    if (m_held_fd >= 0) ::close(m_held_fd);
    if (m_wake_r >= 0) ::close(m_wake_r);
    if (m_wake_w >= 0) ::close(m_wake_w);
}

void SimServer::open_listener() {
    // The port held while refusing becomes the listener again: no other
    // process can have taken it in between.
    int fd = m_held_fd;
    m_held_fd = -1;
    // With no held socket a fresh one is bound to m_port.
    if (fd < 0) fd = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // On failure m_listen_fd is left unset, so listening() reports false until a later
    // open_listener succeeds.
    if (fd < 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "sim server: cannot listen on 127.0.0.1:%u: %s\n", m_port,
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    m_listen_fd = fd;
    // Keeping the actual port means later rebinds in bound_socket reuse it, even when the server
    // was created with port 0.
    m_port = ntohs(a.sin_port);
}

// Connections are refused, and the port stays this server's: a socket bound
// to it and not listening. Closing the listener alone would free the port
// for another process's bind or connect until the server listens again.
void SimServer::close_listener() {
    if (m_listen_fd < 0) return;
    ::close(m_listen_fd);
    m_listen_fd = -1;
    // If this bind fails, no port is held and the next open_listener binds afresh.
    if (m_held_fd < 0) m_held_fd = bound_socket();
}

int SimServer::bound_socket() const {
    // The socket is non-blocking so accept4 in accept_one returns at once when no connection is
    // waiting. SO_REUSEADDR lets the rebind succeed while earlier connections on the port linger.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void SimServer::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calling start twice has no effect. m_stop is cleared so that a stopped server can be started
    // again.
    if (m_started) return;
    m_started = true;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void SimServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) return;
        m_started = false;
        m_stop = true;
        // Waiters in set_fault and restart also return once m_started is false, so they cannot
        // hang on a thread that is exiting.
        m_listener_cv.notify_all();
    }
    wake();
    // join happens outside the lock because run needs m_mutex to see m_stop. Sessions are cleared
    // only afterwards; their destructors close the sockets.
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
}

void SimServer::wake() {
    const char b = 0;
    // One byte makes run's poll return. A failed write is ignored: a full pipe already holds bytes
    // that will wake it.
    if (m_wake_w >= 0) (void)!::write(m_wake_w, &b, 1);
}

// Polls pred on the caller's thread without m_mutex held, so pred may call the locking getters; it
// returns false once the bound has expired.
bool SimServer::wait_for(const std::function<bool()>& pred, int timeout_ms,
                         std::chrono::microseconds poll) {
    vorn_test::WaitBound bound{std::chrono::milliseconds(timeout_ms)};
    while (!pred()) {
        if (bound.expired()) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// ---------------------------------------------------------------- settings

void SimServer::add_user(const std::string& user, const std::string& serial,
                         const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = std::make_pair(serial, password);
}

void SimServer::set_dh_bits(int bits) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied into each session by send_init, so this affects only connections accepted afterwards.
    m_dh_bits = bits;
}

void SimServer::offer_composite_dh_group(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dh_composite = on;
}

void SimServer::set_salt(const std::string& salt) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty salt means each session gets 32 fresh random bytes; any other value replaces them
    // for every later session.
    m_fixed_salt = salt;
}

void SimServer::attach_token_service(SimTokenService* service) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_token_service = service;
}

void SimServer::refuse_logins(int16_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A non-zero code makes handle_login refuse even valid credentials and send this code and
    // text; 0 restores normal logins.
    m_refuse_code = code;
    m_refuse_text = text;
}

void SimServer::set_hostile_login_texts(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostile_reply_text = text;
}

void SimServer::set_hostile_init(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostile_init_text = text;
}

namespace {

// Puts a hostile text into a message's texts and one of its values.
void carry_hostile_text(SimMsg& m, const std::string& text) {
    // An empty text leaves the message untouched. The field value is cut to its first 255 bytes,
    // while the texts keep all of it.
    if (text.empty()) return;
    m.stale = true;
    m.stale_reason = text;
    m.has_permissions = true;
    m.permissions = text;
    m.fields.emplace_back(25, text.substr(0, 255));
}

} // namespace

void SimServer::add_service(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_services.push_back(name);
}

void SimServer::set_default_service(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_service = name;
}

// Logged-in sessions are told with SERVICE_DISCONNECT. The service's watches are dropped in every
// live session, and later image requests for it get E_NO_SERV from send_image.
void SimServer::service_off(const std::string& service) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_off_services.insert(service);
        SimMsg m;
        m.key = "SERVICE_DISCONNECT";
        m.fields.emplace_back(F_SERVICE_NAME, service);
        for (auto& s : m_sessions) {
            if (s->dead) continue;
            if (s->logged_in) queue_msg(*s, 'R', m);
            // The streams end without a word, as a real server's do.
            for (auto it = s->watches.begin(); it != s->watches.end();)
                it = it->second.first == service ? s->watches.erase(it) : std::next(it);
        }
    }
    wake();
}

void SimServer::service_on(const std::string& service) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_off_services.erase(service);
    }
    // Only the SERVICE_ENABLE event goes out; watches dropped by service_off are not restored, so
    // clients must request again.
    send_event("SERVICE_ENABLE", {service});
}

// Replays each live, logged-in session's kept requests as images, in arrival order, and returns
// how many were answered. A kept snapshot gets no watch, as in handle_request.
size_t SimServer::serve_unanswered() {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions) {
            if (s->dead || !s->logged_in) continue;
            for (const Requested& r : s->unanswered)
                send_image(*s, r.tag, r.service, r.key, r.snap);
            n += s->unanswered.size();
            s->unanswered.clear();
        }
    }
    wake();
    return n;
}

bool SimServer::service_is_on(const std::string& service) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_off_services.count(service) == 0;
}

void SimServer::add_instrument(const std::string& service, const std::string& key,
                               const Fields& fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] keeps an existing entry's sequence number and replaces only its fields.
    m_instruments[std::make_pair(service, key)].fields = fields;
}

void SimServer::remove_instrument(const std::string& service, const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Later requests get E_NOT_FOUND. Existing watches stay, and a following send_update would
    // create the entry again through operator[].
    m_instruments.erase(std::make_pair(service, key));
}

void SimServer::rename_in_replies(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The prefix goes in front of the key in image replies only; watches and updates keep the
    // requested key.
    m_reply_key_prefix = prefix;
}

void SimServer::close_cancels(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_close_cancels = on;
}

void SimServer::answer_unknown_cancels(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer_unknown_cancels = on;
}

void SimServer::answer_keepalives(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer_ka = on;
}

void SimServer::answer_requests(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer_requests = on;
}

void SimServer::quick_acks(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quick_acks = on;
}

void SimServer::set_deflate(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deflate = on;
}

void SimServer::set_fault(Fault fault) {
    // Before start the listener is changed directly. While the thread runs, m_relisten hands the
    // change to it, and this call waits on m_listener_cv until the thread has done it or has
    // stopped.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_fault = fault;
    if (!m_started) {
        update_listener();
        return;
    }
    // The thread may be polling the listener: it changes it itself, before
    // this returns, so that a session ended next meets the new listener.
    m_relisten = true;
    wake();
    m_listener_cv.wait(lock, [&] { return !m_relisten || !m_started; });
}

// REQUIRES: m_mutex held, and the thread not polling (or not running).
void SimServer::update_listener() {
    // REFUSE keeps the port bound but not listening (close_listener); leaving REFUSE listens
    // again, on the held socket when there is one.
    if (m_fault == Fault::REFUSE && m_listen_fd >= 0) {
        close_listener();
    } else if (m_fault != Fault::REFUSE && m_listen_fd < 0) {
        open_listener();
    }
}

void SimServer::close_sessions() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A plain close sends FIN; reset_sessions below sets a zero linger so the peer gets RST.
        // Either way run removes the sessions on its next sweep.
        for (auto& s : m_sessions) close_session(*s, false);
    }
    wake();
}

void SimServer::reset_sessions() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions) close_session(*s, true);
    }
    wake();
}

void SimServer::stall_after(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Total bytes flush may still send across all sessions; 0 stops output entirely, since run
    // then asks for no POLLOUT. This setter does not wake the thread; poll's 200 ms timeout bounds
    // the delay.
    m_stall_after = bytes;
}

void SimServer::resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // SIZE_MAX means unlimited: flush does not count it down.
        m_stall_after = SIZE_MAX;
    }
    wake();
}

void SimServer::split_writes(size_t piece) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each send is at most piece bytes and only one goes out per turn of run; 0 turns splitting
    // off.
    m_split = piece;
}

void SimServer::corrupt_next_deflated() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One-shot: the first deflated message queued afterwards, for whichever session, gets a broken
    // first byte.
    m_corrupt_deflated = true;
}

void SimServer::drop_in_next_image() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One-shot: the next full image, for whichever session, is sent half-written, and its session
    // is then reset.
    m_drop_in_image = true;
}

void SimServer::restart() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The listener closes before any session ends. A client connects
        // again when its session ends, and a handshake that meets the close
        // of a listener can be left established on the client's side with
        // no peer and no reset (the kernel drops its last ACK).
        if (m_started) {
            // The thread closes the listener and reopens it itself (see run), and this waits until
            // that is done or the thread has stopped.
            m_restart = true;
            wake();
            m_listener_cv.wait(lock, [&] { return !m_restart || !m_started; });
        } else {
            // close_listener keeps the port on a held socket, and update_listener listens on it
            // again unless the fault is REFUSE.
            close_listener();
            update_listener();
        }
        // Sessions are reset only after the listener has been recycled, as the comment above
        // requires.
        for (auto& s : m_sessions) close_session(*s, true);
    }
    wake();
}

// ---------------------------------------------------------------- sending

size_t SimServer::send_update(const std::string& service, const std::string& key,
                              const Fields& fields) {
    // One message, merged into the image; the return value counts messages queued over all
    // watching tags.
    return send_to_watchers(service, key, fields, true);
}

size_t SimServer::send_updates(const std::string& service, const std::string& key,
                               const Fields& fields, size_t count) {
    // count messages, each with its own sequence number: from seq 5 with count 3 they carry 6, 7
    // and 8.
    return send_to_watchers(service, key, fields, true, count);
}

size_t SimServer::send_order_event(const std::string& service, const std::string& key,
                                   const Fields& fields) {
    // Not merged into the image, but it still raises the sequence number, so a later image shows
    // the higher number.
    return send_to_watchers(service, key, fields, false);
}

size_t SimServer::send_to_watchers(const std::string& service, const std::string& key,
                                   const Fields& fields, bool keep_in_image, size_t count) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] creates an unknown instrument, so an update makes it available to later image
        // requests.
        Instrument& inst = m_instruments[std::make_pair(service, key)];
        // Replaces a field with the same number or appends a new one: image {(22,"1")} with update
        // {(22,"2"),(25,"x")} becomes {(22,"2"),(25,"x")}. Order events iterate an empty Fields,
        // leaving the image as it was.
        for (const auto& f : keep_in_image ? fields : Fields()) {
            auto it = std::find_if(
                inst.fields.begin(), inst.fields.end(),
                [&](const std::pair<int, std::string>& g) { return g.first == f.first; });
            if (it != inst.fields.end())
                it->second = f.second;
            else
                inst.fields.push_back(f);
        }
        for (size_t i = 0; i < count; ++i) {
            SimMsg m;
            m.key = key;
            m.fields = fields;
            // One sequence number per repetition, shared by every watcher of that message.
            m.fields.emplace_back(F_SEQUENCE, std::to_string(++inst.seq));
            for (auto& s : m_sessions) {
                if (!s->logged_in || s->dead) continue;
                for (const auto& w : s->watches) {
                    // A session watching the instrument under several tags gets one copy per tag,
                    // each carrying its own tag.
                    if (w.second != std::make_pair(service, key)) continue;
                    m.tag = w.first;
                    queue_msg(*s, 'R', m);
                    ++n;
                }
            }
        }
    }
    wake();
    return n;
}

void SimServer::send_control(const std::string& key, int16_t error, const std::string& text,
                             bool all_sessions) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SimMsg m;
        m.key = key;
        m.error = error;
        m.error_text = text;
        for (auto& s : m_sessions)
            if ((all_sessions || s->logged_in) && !s->dead) queue_msg(*s, 'C', m);
    }
    wake();
}

void SimServer::send_event(const std::string& key, const std::vector<std::string>& services,
                           int16_t error, const std::string& text) {
    SimMsg m;
    m.key = key;
    m.error = error;
    m.error_text = text;
    // One F_SERVICE_NAME field per service, in the order given.
    for (const std::string& name : services) m.fields.emplace_back(F_SERVICE_NAME, name);
    send_message('R', m);
}

void SimServer::send_message(char type, const SimMsg& msg) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions)
            if (s->logged_in && !s->dead) queue_msg(*s, type, msg);
    }
    wake();
}

void SimServer::send_repeated(char type, const SimMsg& msg, size_t times) {
    // Framed once and repeated back to back, then chunked as one stream, so message boundaries
    // fall inside chunks. This path never deflates, even with set_deflate(true).
    const std::string framed = frame_message(type, encode_msg(msg));
    std::string stream;
    stream.reserve(framed.size() * times);
    for (size_t i = 0; i < times; ++i) stream += framed;
    const std::string bytes = chunks(stream, false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions)
            if (s->logged_in && !s->dead) queue_bytes(*s, bytes);
    }
    wake();
}

void SimServer::send_body(char type, const std::string& body) {
    // The body is framed exactly as given and sent uncompressed, bypassing encode_msg.
    const std::string bytes = chunks(frame_message(type, body), false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions)
            if (s->logged_in && !s->dead) queue_bytes(*s, bytes);
    }
    wake();
}

// Bytes go out as given, with no chunk layer, to every live session, logged in or not.
void SimServer::send_raw(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_sessions)
            if (!s->dead) queue_bytes(*s, bytes);
    }
    wake();
}

namespace {
// Writes all of data to the non-blocking fd, waiting while it is full;
// false when the peer went away.
bool write_all_waiting(int fd, const char* data, size_t size) {
    // Retries until everything is written, waiting up to a second for POLLOUT each time the socket
    // is full; any other error or a zero write means the peer is gone.
    while (size > 0) {
        const ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (w <= 0) return false;
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}
} // namespace

// Writes on the caller's thread while holding m_mutex, so run cannot flush at the same time. Each
// session's queued output goes first to keep the byte order. Stall and split limits do not apply.
// Returns how many sessions received the bytes; failed sessions are closed.
size_t SimServer::send_raw_now(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t written = 0;
    for (auto& s : m_sessions) {
        if (s->dead || s->fd < 0) continue;
        if (!write_all_waiting(s->fd, s->out.data(), s->out.size()) ||
            !write_all_waiting(s->fd, data, size)) {
            close_session(*s, false);
            continue;
        }
        s->out.clear();
        ++written;
    }
    return written;
}

// REQUIRES: m_mutex held.
void SimServer::queue_msg(Session& s, char type, const SimMsg& m) {
    // Z_SYNC_FLUSH ends each message on a byte boundary, so the client can inflate every message
    // as it arrives while the dictionary carries over. The loop runs again while a 4096-byte
    // buffer fills completely, because more output may be pending.
    const std::string framed = frame_message(type, encode_msg(m));
    if (!m_deflate) {
        queue_bytes(s, chunks(framed, false));
        return;
    }
    if (!s.def_ready) s.def_ready = deflateInit(&s.def, Z_DEFAULT_COMPRESSION) == Z_OK;
    std::string packed;
    s.def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(framed.data()));
    s.def.avail_in = static_cast<uInt>(framed.size());
    unsigned char buf[4096];
    do {
        s.def.next_out = buf;
        s.def.avail_out = sizeof buf;
        deflate(&s.def, Z_SYNC_FLUSH);
        packed.append(reinterpret_cast<char*>(buf), sizeof buf - s.def.avail_out);
    } while (s.def.avail_out == 0);
    if (m_corrupt_deflated && !packed.empty()) {
        m_corrupt_deflated = false;
        packed[0] = static_cast<char>(0xFF); // reserved block type / bad header
    }
    queue_bytes(s, chunks(packed, true));
}

// Only appends; nothing leaves until run flushes, which is why the public senders call wake().
void SimServer::queue_bytes(Session& s, std::string bytes) {
    s.out += bytes;
}

// Closing twice has no effect. rst sets a zero linger, so close sends RST and discards unsent
// data; without it the peer sees FIN. The Session stays in m_sessions until run's sweep.
void SimServer::close_session(Session& s, bool rst) {
    if (s.dead || s.fd < 0) return;
    if (rst) {
        linger l{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(s.fd);
    s.fd = -1;
    s.dead = true;
}

// ---------------------------------------------------------------- thread

void SimServer::run() {
    // m_mutex is held except during poll. Entry 0 of fds is the wake pipe, entry 1 the listener
    // (fd -1 is ignored by poll), and entry 2+i is session i.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{m_wake_r, POLLIN, 0});
        fds.push_back(pollfd{m_listen_fd, POLLIN, 0});
        for (auto& s : m_sessions) {
            short ev = 0;
            // SILENT asks for no events at all; poll still reports POLLHUP or POLLERR, which reach
            // on_readable below.
            if (m_fault != Fault::SILENT) ev |= POLLIN;
            // POLLOUT is asked for only when output waits and the stall budget is not used up;
            // otherwise poll would return at once on every turn.
            if (!s->out.empty() && m_stall_after > 0 && m_fault != Fault::SILENT) ev |= POLLOUT;
            fds.push_back(pollfd{s->fd, ev, 0});
        }
        // accept_one below appends sessions that have no entry in fds, so only the first
        // n_sessions are matched against poll results.
        const size_t n_sessions = m_sessions.size();
        lock.unlock();
        ::poll(fds.data(), fds.size(), 200);
        lock.lock();
        // A restart is a close followed by a relisten, so the listener comes back on the held port
        // unless the fault is REFUSE.
        if (m_restart) {
            m_restart = false;
            close_listener();
            m_relisten = true;
        }
        if (m_relisten) {
            m_relisten = false;
            update_listener();
            m_listener_cv.notify_all();
            // Poll reports level-triggered events, so session events skipped here are reported
            // again on the next turn.
            continue; // the polled descriptors are stale
        }
        if (fds[0].revents) {
            char buf[64];
            // Drained fully, or the next poll would return at once.
            while (::read(m_wake_r, buf, sizeof buf) > 0) {
            }
        }
        // The fd comparison skips accepting when the listener polled is no longer the current one.
        if (fds[1].fd >= 0 && fds[1].fd == m_listen_fd && (fds[1].revents & POLLIN)) accept_one();
        for (size_t i = 0; i < n_sessions && i < m_sessions.size(); ++i) {
            Session& s = *m_sessions[i];
            // A session closed while the lock was released has fd -1 and no longer matches its
            // poll entry, so it is skipped.
            if (s.dead || fds[i + 2].fd != s.fd) continue;
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) on_readable(s);
            if (!s.dead && (fds[i + 2].revents & POLLOUT)) flush(s);
        }
        // Queued output of sessions that became writable while we looked.
        for (auto& s : m_sessions)
            if (!s->dead && !s->out.empty() && m_fault != Fault::SILENT) flush(*s);
        // The only place sessions leave the vector apart from stop, which keeps Session&
        // references valid within one turn.
        m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                        [](const std::unique_ptr<Session>& s) { return s->dead; }),
                         m_sessions.end());
    }
}

void SimServer::accept_one() {
    // TCP_NODELAY below sends small replies at once. Every accepted connection counts in
    // m_accepted, whatever the fault.
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Session> s(new Session());
    s->id = m_next_session++;
    s->fd = fd;
    ++m_accepted;
    // Under the other faults the session exists but gets no init message.
    if (m_fault == Fault::NONE || m_fault == Fault::KA_WITH_REPLY) send_init(*s);
    m_sessions.push_back(std::move(s));
}

// Each session gets its own key pair and 32 random salt bytes, unless set_salt fixed the salt. The
// init carries the public value hex as key and the prime hex as permissions.
void SimServer::send_init(Session& s) {
    s.dh_bits = m_dh_bits;
    s.dh = dh_key(s.dh_bits, nullptr);
    s.salt.assign(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&s.salt[0]), 32);
    if (!m_fixed_salt.empty()) s.salt = m_fixed_salt;
    SimMsg init;
    init.key = s.dh ? pub_hex(s.dh.get()) : std::string();
    init.has_permissions = true;
    init.permissions = dh_prime_hex(s.dh_bits);
    if (m_dh_composite) {
        // With dh reset, check_dh_login fails with "bad client public value" for every login on
        // this session.
        s.dh.reset(); // no secret to share: a login is refused
        init.key = "03";
        init.permissions = dh_composite_hex();
    }
    const std::string token_host =
        m_token_service ? m_token_service->host_port() : std::string("127.0.0.1:1");
    init.fields = {{F_AUTH_SERVICE, token_host},
                   {F_USER_HOST, token_host},
                   {F_GENERATOR, "02"},
                   {F_SALT, s.salt}};
    if (!m_hostile_init_text.empty()) {
        // The hostile text replaces the key, and the generator field is removed;
        // carry_hostile_text then puts it in the texts and field 25.
        init.key = m_hostile_init_text;
        init.fields.erase(std::remove_if(init.fields.begin(), init.fields.end(),
                                         [](const std::pair<int, std::string>& f) {
                                             return f.first == F_GENERATOR;
                                         }),
                          init.fields.end());
        carry_hostile_text(init, m_hostile_init_text);
    }
    queue_msg(s, 'R', init);
}

void SimServer::flush(Session& s) {
    // Each send takes the smallest of what is queued, the stall budget and the split size: with
    // 5000 queued, a budget of 3000 and a split of 1000 it sends 1000, leaves a budget of 2000 and
    // returns. EAGAIN waits for POLLOUT on a later turn.
    while (!s.out.empty() && m_stall_after > 0) {
        size_t n = std::min(s.out.size(), m_stall_after);
        if (m_split > 0) n = std::min(n, m_split);
        const ssize_t w = ::send(s.fd, s.out.data(), n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (w <= 0) {
            close_session(s, false);
            return;
        }
        s.out.erase(0, static_cast<size_t>(w));
        if (m_stall_after != SIZE_MAX) m_stall_after -= static_cast<size_t>(w);
        // Split writes go out one per turn so the client sees them apart.
        if (m_split > 0) return;
    }
    // Once the half-message queued by send_image has gone out, the session is reset.
    if (s.out.empty() && s.rst_after_flush) close_session(s, true);
}

void SimServer::on_readable(Session& s) {
    char buf[16384];
    for (;;) {
        // Reads until EAGAIN; a zero read (peer closed) or an error closes the session.
        const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
            close_session(s, false);
            return;
        }
        s.in.append(buf, static_cast<size_t>(r));
    }
    // Acknowledged at once unless quick_acks(false): a client that writes
    // small messages without TCP_NODELAY would otherwise wait for the delayed
    // acknowledgement before its next write leaves (the kernel clears the
    // flag again).
    const int one = 1;
    // Acks are made quick only after data has arrived.
    if (m_quick_acks) ::setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    size_t pos = 0;
    while (s.in.size() - pos >= 2) {
        const unsigned h = (static_cast<unsigned char>(s.in[pos]) << 8) |
                           static_cast<unsigned char>(s.in[pos + 1]);
        // The 0x800 flag is masked off, so incoming chunks are taken as uncompressed. An
        // incomplete chunk stays in s.in for the next read.
        const size_t len = h & 0x7FF;
        if (s.in.size() - pos - 2 < len) break;
        s.stream.append(s.in, pos + 2, len);
        pos += 2 + len;
    }
    s.in.erase(0, pos);
    size_t at = 0;
    // A message is a type byte and a 3-byte big-endian body length; 'V' has four more header bytes
    // that are not read here. 'Q' 00 00 0A is a 14-byte message with a 10-byte body.
    while (s.stream.size() - at >= 4) {
        const char type = s.stream[at];
        const size_t n = (static_cast<unsigned char>(s.stream[at + 1]) << 16) |
                         (static_cast<unsigned char>(s.stream[at + 2]) << 8) |
                         static_cast<unsigned char>(s.stream[at + 3]);
        const size_t header = type == 'V' ? 8 : 4;
        if (s.stream.size() - at < header + n) break;
        const std::string body = s.stream.substr(at + header, n);
        at += header + n;
        handle_message(s, type, body);
        // A handler that closed the session ends parsing; its buffers no longer matter.
        if (s.dead) return;
    }
    s.stream.erase(0, at);
}

// Runs on the server thread with m_mutex held, so m_on_received is called under the lock and must
// not call any of the locking methods. Bodies that do not decode are dropped without a record.
void SimServer::handle_message(Session& s, char type, const std::string& body) {
    Received r;
    r.session = s.id;
    r.type = type;
    if (type == 'C') {
        if (!decode_msg(body, &r.control)) return;
        m_received.push_back(r);
        if (m_on_received) m_on_received(r);
        // KA_RESP echoes the request's permissions text, present or not.
        if (r.control.key == "KA_REQ" && m_answer_ka) {
            SimMsg resp;
            resp.key = "KA_RESP";
            resp.has_permissions = r.control.has_permissions;
            resp.permissions = r.control.permissions;
            queue_msg(s, 'C', resp);
        }
        return;
    }
    if (type != 'Q' && type != 'V') return;
    if (!decode_request(type, body, &r.request)) return;
    m_received.push_back(r);
    if (m_on_received) m_on_received(r);
    handle_request(s, r.request);
}

void SimServer::handle_request(Session& s, const SimRequest& q) {
    // Type 4 (login) is handled in any state; every other request is ignored until the session has
    // logged in.
    if (q.type == 4) {
        handle_login(s, q);
        return;
    }
    if (!s.logged_in) return;
    if (q.type == 3) {
        // A cancel removes the watch and any kept request with this tag; a closed reply is sent
        // only with close_cancels on, and for unknown tags only when answer_unknown_cancels is
        // also on.
        bool known = s.watches.erase(q.tag) > 0;
        // A kept request that is cancelled is never answered, but its cancel is.
        const auto kept = std::remove_if(s.unanswered.begin(), s.unanswered.end(),
                                         [&](const Requested& r) { return r.tag == q.tag; });
        known = known || kept != s.unanswered.end();
        s.unanswered.erase(kept, s.unanswered.end());
        if (!m_close_cancels || (!known && !m_answer_unknown_cancels)) return;
        SimMsg closed;
        closed.tag = q.tag;
        closed.flags = FLAG_CLOSED;
        queue_msg(s, 'R', closed);
        return;
    }
    // Type 2 is a snapshot (see requested); any other type gets no answer.
    if (q.type != 1 && q.type != 2) return;
    for (Requested& r : requested(q)) {
        if (m_answer_requests)
            send_image(s, r.tag, r.service, r.key, r.snap);
        else
            s.unanswered.push_back(std::move(r));
    }
}

// One instrument per tag; an extended request names several, comma-separated.
std::vector<SimServer::Requested> SimServer::requested(const SimRequest& q) {
    // Tags are paired with the comma-separated keys in order. Tags {1,2} with "A,B,C" give
    // (1,A),(2,B), and C is dropped; tags {1,2,3} with "A" give only (1,A).
    std::vector<Requested> out;
    const bool snap = q.type == 2;
    if (q.wire_type != 'V') {
        out.push_back({q.tag, q.service, q.key, snap});
        return out;
    }
    size_t from = 0;
    for (size_t i = 0; i < q.tags.size(); ++i) {
        const size_t comma = q.key.find(',', from);
        out.push_back({q.tags[i], q.service, q.key.substr(from, comma - from), snap});
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

// A switched-off service is checked first, so it wins over an unknown instrument. Both error cases
// answer with a closed message and register no watch.
void SimServer::send_image(Session& s, int32_t tag, const std::string& service,
                           const std::string& key, bool snap) {
    auto it = m_instruments.find(std::make_pair(service, key));
    SimMsg m;
    m.tag = tag;
    m.key = m_reply_key_prefix + key;
    const bool off = m_off_services.count(service) != 0;
    if (off || it == m_instruments.end()) {
        m.error = off ? E_NO_SERV : E_NOT_FOUND;
        m.error_text = off ? "No service" : "Not found";
        m.flags = FLAG_CLOSED;
        queue_msg(s, 'R', m);
        return;
    }
    // The image reports the current sequence number without raising it. A snapshot is closed and
    // registers no watch.
    m.flags = FLAG_INITIAL | FLAG_COMPLETE | (snap ? FLAG_CLOSED : 0);
    m.fields = it->second.fields;
    m.fields.emplace_back(F_SEQUENCE, std::to_string(it->second.seq));
    if (!snap) s.watches[tag] = std::make_pair(service, key);
    // The watch is registered even for the cut image. Half of the chunked bytes are queued,
    // without deflate, and flush resets the session once they are gone.
    if (m_drop_in_image) {
        m_drop_in_image = false;
        const std::string bytes = chunks(frame_message('R', encode_msg(m)), false);
        queue_bytes(s, bytes.substr(0, bytes.size() / 2));
        s.rst_after_flush = true;
        return;
    }
    queue_msg(s, 'R', m);
}

void SimServer::handle_login(Session& s, const SimRequest& q) {
    std::string why;
    bool ok = false;
    // The tag chooses the scheme: 3 checks a token with the token service, 2 checks DH-encrypted
    // credentials, and anything else is refused.
    if (q.tag == 3) {
        ok = m_token_service && m_token_service->token_valid(q.auth_token);
        if (!ok) why = "token not issued by the token service";
    } else if (q.tag == 2) {
        ok = check_dh_login(s, q, &why);
    } else {
        why = "unknown login scheme " + std::to_string(q.tag);
    }
    // A refuse code overrides success. When the login failed for its own reason,
    // m_last_login_error keeps that reason while the reply carries the refuse code and text.
    if (ok && m_refuse_code != 0) {
        ok = false;
        why = m_refuse_text;
    }
    SimMsg reply;
    if (!ok) {
        ++m_refusals;
        m_last_login_error = why;
        reply.key = "DISCONNECTED";
        reply.error = m_refuse_code != 0 ? m_refuse_code : E_ACCESS;
        reply.error_text = m_refuse_code != 0 ? m_refuse_text : "Login refused";
        carry_hostile_text(reply, m_hostile_reply_text);
        queue_msg(s, 'R', reply);
        return;
    }
    ++m_logins;
    s.logged_in = true;
    reply.key = "CONNECTED";
    // Services are listed in the order they were added, leaving out those switched off.
    for (const std::string& name : m_services)
        if (m_off_services.count(name) == 0) reply.fields.emplace_back(F_SERVICE_NAME, name);
    if (!m_default_service.empty()) reply.fields.emplace_back(F_DEFAULT_SERVICE, m_default_service);
    carry_hostile_text(reply, m_hostile_reply_text);
    // Both messages go in one uncompressed chunk sequence and reach the client in a single read.
    if (m_fault == Fault::KA_WITH_REPLY) {
        // Both messages in one write: the keep-alive request, then the reply.
        SimMsg ka;
        ka.key = "KA_REQ";
        const std::string bytes = chunks(
            frame_message('C', encode_msg(ka)) + frame_message('R', encode_msg(reply)), false);
        queue_bytes(s, bytes);
        return;
    }
    queue_msg(s, 'R', reply);
}

// The plaintext must be "user[-serial]:password", a zero byte, a 4-byte big-endian Unix time, then
// pad bytes equal to the first pad bytes of the IV. For example "bob-7:pw\0" (9 bytes) plus 4
// makes 13, pad 3, total 16.
bool SimServer::check_dh_login(Session& s, const SimRequest& q, std::string* why) {
    std::string secret;
    if (!s.dh || !dh_secret(s.dh_bits, s.dh.get(), q.key, &secret)) {
        *why = "bad client public value";
        return false;
    }
    // The same key length as SimDhServer: bits/64 bytes, so 16 for 1024 bits.
    const size_t key_len = static_cast<size_t>(s.dh_bits) / 8 / 8;
    if (secret.size() < key_len) {
        *why = "short secret";
        return false;
    }
    // The IV is 16 salt bytes starting at an offset of 0 to 15, taken from the low four bits of
    // the first salt byte.
    const size_t o = static_cast<unsigned char>(s.salt[0]) & 15;
    const std::string iv = s.salt.substr(o, 16);
    std::string plain;
    if (!aes_cbc_decrypt(secret.substr(0, key_len), iv, q.auth_token, &plain)) {
        *why = "credentials not decryptable";
        return false;
    }
    const size_t colon = plain.find(':');
    // The zero byte is searched for from the colon onward, so the password cannot contain one.
    const size_t zero = plain.find('\0', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || zero == std::string::npos ||
        plain.size() < zero + 1 + 4 + 1) {
        *why = "credentials malformed";
        return false;
    }
    std::string user = plain.substr(0, colon);
    std::string serial;
    // The user is split at its first dash; without one the serial is empty and must match an empty
    // stored serial.
    const size_t dash = user.find('-');
    if (dash != std::string::npos) {
        serial = user.substr(dash + 1);
        user.erase(dash);
    }
    const std::string password = plain.substr(colon + 1, zero - colon - 1);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(plain.data()) + zero + 1;
    const long stamp = static_cast<long>((uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) |
                                         (uint32_t(t[2]) << 8) | uint32_t(t[3]));
    const size_t used = zero + 1 + 4;
    // Pad runs from 1 to 16: a used length that is a multiple of 16 gets a full extra block.
    const size_t pad = 16 - used % 16;
    if (plain.size() != used + pad || plain.compare(used, pad, iv, 0, pad) != 0) {
        *why = "bad padding";
        return false;
    }
    // The time stamp must lie within 300 seconds of the server clock in either direction.
    if (std::labs(stamp - static_cast<long>(std::time(nullptr))) > 300) {
        *why = "stale time stamp";
        return false;
    }
    auto it = m_users.find(user);
    if (it == m_users.end() || it->second.first != serial || it->second.second != password) {
        *why = "unknown user or wrong serial or password";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- observation

void SimServer::on_received(std::function<void(const Received&)> hook) {
    // The hook runs on the server thread with m_mutex held (see handle_message).
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on_received = std::move(hook);
}

std::vector<Received> SimServer::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can read it without holding the lock.
    return m_received;
}

size_t SimServer::count_received(char type, int request_type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_received.begin(), m_received.end(), [&](const Received& r) {
            // A negative request_type counts every message of that wire type.
            return r.type == type && (request_type < 0 || r.request.type == request_type);
        }));
}

size_t SimServer::count_control(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_received.begin(), m_received.end(),
                      [&](const Received& r) { return r.type == 'C' && r.control.key == key; }));
}

int SimServer::accepted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

int SimServer::logins() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logins;
}

int SimServer::refusals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusals;
}

bool SimServer::listening() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listen_fd >= 0;
}

// Sessions already closed but not yet swept by run are not counted.
int SimServer::sessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(
        std::count_if(m_sessions.begin(), m_sessions.end(),
                      [](const std::unique_ptr<Session>& s) { return !s->dead; }));
}

// Counts watching tags across live, logged-in sessions, so one session can count more than once.
size_t SimServer::watchers(const std::string& service, const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& s : m_sessions) {
        if (!s->logged_in || s->dead) continue;
        for (const auto& w : s->watches) n += w.second == std::make_pair(service, key) ? 1 : 0;
    }
    return n;
}

size_t SimServer::open_watches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& s : m_sessions)
        if (s->logged_in && !s->dead) n += s->watches.size();
    return n;
}

std::string SimServer::last_login_error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_login_error;
}

} // namespace vorn_sim
