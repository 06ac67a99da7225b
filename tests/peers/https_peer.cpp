/*
 * Runs a loopback HTTP or HTTPS server for tests. An acceptor thread polls the listening socket
 * and starts one worker thread per connection. Each worker does the TLS handshake when a context
 * exists, reads complete requests (framed by Content-Length or chunked encoding), records them and
 * plays back the next PeerReply. Scripted replies, the default reply, the responder, the request
 * log, the open fds and the worker map are all shared under m_mutex, and m_cv carries both "a
 * request arrived" and "stop now". Certificates come from one function-local CertStore that writes
 * them to a temporary directory on first use.
 */
#include "peers/https_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorn_test {

// ---------------------------------------------------------------------------
// Test-time certificates

namespace {

// Deleters that let unique_ptr release OpenSSL keys and certificates through their own free
// functions.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Every certificate failure throws from here. Because TestCerts::get builds its store as a
// function-local static, a throw leaves the store unbuilt and the next call tries again.
[[noreturn]] void pki_fail(const char* what) {
    throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr make_key() {
    // Each certificate gets a fresh P-256 key, and a null result throws.
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) pki_fail("key generation");
    return key;
}

// Builds one extension from its text form. The context names both issuer and subject so that
// values such as "hash" and "keyid:always" can be computed; X509_add_ext stores its own copy, so
// the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value));
    if (ext == nullptr) pki_fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer null: self-signed with `key`.
CertPtr make_cert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca, const char* san) {
    CertPtr cert(X509_new());
    if (!cert) pki_fail("X509_new");
    X509* x = cert.get();
    // Version index 2 is X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Validity starts an hour back, so a verifier whose clock is slightly behind still accepts a
    // certificate made moments ago; it ends 30 days out.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vorn tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate names itself as issuer and signs with its own key.
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // The subject key identifier must come before the authority key identifier, because
    // "keyid:always" reads the issuer's identifier, which for a self-signed certificate is the one
    // just added.
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, san);
    }
    // X509_sign returns 0 on failure; the issuer's key signs when there is one, otherwise the
    // certificate's own key.
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) pki_fail("sign");
    return cert;
}

// Writes the certificate as PEM, replacing any file already at the path.
void write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) pki_fail("open cert file");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) pki_fail("open key file");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// Owns the temporary directory and every PEM file in it. The constructor writes them all, and the
// destructor removes them when the static in TestCerts::get is destroyed at process exit.
class CertStore {
public:
    CertStore() {
        // TMPDIR is used when it is set and non-empty; otherwise /tmp.
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vorn_pki_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated
        // buffer rather than the string's const data.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) == nullptr) pki_fail("mkdtemp");
        certs.dir = buf.data();

        const char* localhost_san = "IP:127.0.0.1,DNS:localhost";
        KeyPtr ca_key = make_key();
        // The CA takes serial 1 and the leaves take 2, 3 and 4, so no two certificates from this
        // issuer share a serial.
        CertPtr ca = make_cert("vorn test CA", 1, ca_key.get(), nullptr, nullptr, true, nullptr);
        certs.ca_file = file("ca.pem");
        write_cert(certs.ca_file, ca.get());

        make_leaf("server", 2, ca.get(), ca_key.get(), localhost_san, certs.server_cert,
                  certs.server_key);
        // A null issuer makes this a self-signed leaf with the same names, which a client that
        // trusts only the CA must reject.
        make_leaf("self", 3, nullptr, nullptr, localhost_san, certs.self_signed_cert,
                  certs.self_signed_key);
        make_leaf("wrong", 4, ca.get(), ca_key.get(), "DNS:wrong-host.invalid",
                  certs.wrong_host_cert, certs.wrong_host_key);
    }

    ~CertStore() {
        // Unlinks each written file and then the directory; rmdir succeeds only once the directory
        // is empty, so the files go first.
        for (const std::string* f :
             {&certs.ca_file, &certs.server_cert, &certs.server_key, &certs.self_signed_cert,
              &certs.self_signed_key, &certs.wrong_host_cert, &certs.wrong_host_key}) {
            if (!f->empty()) ::unlink(f->c_str());
        }
        ::rmdir(certs.dir.c_str());
    }

    TestCerts certs;

private:
    // Paths are built from certs.dir, which the constructor sets before it makes any file.
    std::string file(const char* name) const { return certs.dir + "/" + name; }

    // Writes "<name>-cert.pem" and "<name>-key.pem" and returns both paths through the output
    // strings.
    void make_leaf(const char* name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                   const char* san, std::string& cert_path, std::string& key_path) {
        KeyPtr key = make_key();
        CertPtr cert = make_cert(name, serial, key.get(), issuer, issuer_key, false, san);
        cert_path = file((std::string(name) + "-cert.pem").c_str());
        key_path = file((std::string(name) + "-key.pem").c_str());
        write_cert(cert_path, cert.get());
        write_key(key_path, key.get());
    }
};

} // namespace

// The static is initialised once, thread-safely, on first call; every later call returns the same
// paths.
const TestCerts& TestCerts::get() {
    static CertStore store;
    return store.certs;
}

// ---------------------------------------------------------------------------
// Scripted replies

PeerReply& PeerReply::send(std::string bytes) {
    // Each builder appends one step and returns *this, so steps chain in the order they run.
    m_steps.push_back(Step{Step::SEND, std::move(bytes), 0});
    return *this;
}

PeerReply& PeerReply::send_endlessly(std::string bytes) {
    m_steps.push_back(Step{Step::SEND_ENDLESSLY, std::move(bytes), 0});
    return *this;
}

// Only the ms field matters for a delay; run_reply waits that long, unless the peer is stopping.
PeerReply& PeerReply::delay_ms(int ms) {
    m_steps.push_back(Step{Step::DELAY, std::string(), ms});
    return *this;
}

PeerReply& PeerReply::close() {
    m_steps.push_back(Step{Step::CLOSE, std::string(), 0});
    return *this;
}

// Caller headers come before Content-Length. Example: status(404, "Not Found", "hi") yields
// "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi" followed by a CLOSE
// step.
PeerReply PeerReply::status(int code, const std::string& reason, const std::string& body,
                            const Headers& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& h : headers) text += h.first + ": " + h.second + "\r\n";
    text +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    PeerReply reply;
    // The trailing close ends the connection, which matches the "Connection: close" header sent to
    // the client.
    reply.send(std::move(text)).close();
    return reply;
}

PeerReply PeerReply::raw(std::string bytes) {
    PeerReply reply;
    reply.send(std::move(bytes)).close();
    return reply;
}

// ---------------------------------------------------------------------------
// One connection, plain or TLS

class HttpsPeer::Conn {
public:
    // With a context, the fd is wrapped in an SSL object; without one, it is read and written
    // directly. Conn never closes the fd, because serve does that after Conn is gone.
    Conn(int fd, SSL_CTX* ctx) : m_fd(fd) {
        if (ctx != nullptr) {
            m_ssl = SSL_new(ctx);
            if (m_ssl != nullptr) SSL_set_fd(m_ssl, fd);
        }
    }
    // A TLS close notice is sent only after a completed handshake; the SSL object is freed in
    // every case.
    ~Conn() {
        if (m_ssl != nullptr) {
            if (m_handshake_done) SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // A plain connection counts as already done. Clearing the thread's OpenSSL error queue keeps a
    // failed accept from affecting later TLS calls on this thread.
    bool handshake() {
        if (m_ssl == nullptr) return true;
        m_handshake_done = SSL_accept(m_ssl) == 1;
        ERR_clear_error();
        return m_handshake_done;
    }

    // Bytes read, 0 at end of stream or on error.
    size_t read_some(char* buf, size_t len) {
        // Any non-positive SSL_read result, whether a close notice or an error, is reported as 0
        // and ends the connection.
        if (m_ssl != nullptr) {
            const int n = SSL_read(m_ssl, buf, static_cast<int>(len));
            ERR_clear_error();
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
        // recv is retried after a signal interruption; any other error, like end of stream,
        // returns 0.
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, len, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return 0;
        }
    }

    // Loops because a single write may send only part of the bytes; it returns false on the first
    // failed write.
    bool write_all(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t left = bytes.size() - done;
            if (m_ssl != nullptr) {
                const int n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(left));
                ERR_clear_error();
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            } else {
                // MSG_NOSIGNAL turns a write to a vanished client into an error return instead of
                // SIGPIPE.
                const ssize_t n = ::send(m_fd, bytes.data() + done, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    // Tells the destructor whether a TLS shutdown may be sent.
    bool m_handshake_done = false;
};

// ---------------------------------------------------------------------------
// The server

namespace {

// Caps the bytes buffered for one connection and the size of any single chunk, at 64 MiB.
const size_t MAX_REQUEST = 64u * 1024 * 1024;

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Value of a header in a raw header block, "" when absent.
std::string header_value(const std::string& head, const std::string& name) {
    // Matching "\r\n<name>:" on a lowercased copy makes the search case-insensitive and anchored
    // at a line start. Offsets carry over to head because lowercasing keeps the length. Example:
    // "...\r\nContent-Length:  5\r\n" with name "content-length" gives "5", with leading blanks
    // stripped but trailing ones kept.
    const std::string lhead = lower(head);
    const std::string key = "\r\n" + lower(name) + ":";
    const size_t at = lhead.find(key);
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size();
    const size_t end = head.find("\r\n", start);
    while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
    return head.substr(start, end - start);
}

// Size of a complete chunked body starting at `from` in `body`, 0 while incomplete.
size_t chunked_length(const std::string& body, size_t from) {
    // Walks hex size lines, and strtoul stops at ';', so chunk extensions are ignored. Example:
    // "5\r\nhello\r\n0\r\n\r\n" moves pos 0→3→10, then "0" ends at 13, and the result is 13+2−0 =
    // 15, the whole body. A full body is at least 5 bytes, so 0 cannot be a real length.
    size_t pos = from;
    for (;;) {
        const size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) return 0;
        const unsigned long size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
            const size_t end = body.find("\r\n", pos); // no trailers from our clients
            return end == std::string::npos ? 0 : end + 2 - from;
        }
        // An oversized chunk stays "incomplete" for good, and read_request then drops the
        // connection once the buffered bytes pass the cap.
        if (size > MAX_REQUEST || body.size() < pos + size + 2) return 0;
        pos += size + 2;
    }
}

// The mask applies only to the calling thread. This matters for TLS writes, which cannot pass
// MSG_NOSIGNAL.
void block_sigpipe_in_this_thread() {
    // The peer must not be killed by a client that goes away mid-write, and
    // the process's own disposition stays untouched.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

// The default reply is 200 "OK" with an empty body. CA_SIGNED keeps the server certificate chosen
// first.
HttpsPeer::HttpsPeer(Tls tls) : m_tls(tls) {
    m_default = PeerReply::status(200, "OK");
    if (tls != Tls::OFF) {
        const TestCerts& certs = TestCerts::get();
        const std::string* cert = &certs.server_cert;
        const std::string* key = &certs.server_key;
        if (tls == Tls::SELF_SIGNED) {
            cert = &certs.self_signed_cert;
            key = &certs.self_signed_key;
        } else if (tls == Tls::WRONG_HOST) {
            cert = &certs.wrong_host_cert;
            key = &certs.wrong_host_key;
        }
        // SSL_CTX_free accepts null, so one cleanup covers every failure, and the throw happens
        // before any socket exists.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr ||
            SSL_CTX_use_certificate_file(ctx, cert->c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key->c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("https peer: TLS context");
        }
        m_ssl_ctx = ctx;
    }

    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back.
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_listen_fd < 0 ||
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 64) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A throwing constructor runs no destructor, so the socket and context are released here.
        if (m_listen_fd >= 0) ::close(m_listen_fd);
        SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl_ctx));
        throw std::runtime_error("https peer: listen");
    }
    m_port = ntohs(addr.sin_port);
    // The acceptor starts last, after every member it reads has been set.
    m_acceptor = std::thread([this] { accept_loop(); });
}

HttpsPeer::~HttpsPeer() {
    // m_stop is set first so that the acceptor, the read loops, delays and endless sends all stop
    // once they are woken.
    m_stop = true;
    ::shutdown(m_listen_fd, SHUT_RDWR); // wakes the acceptor's poll now
    // The acceptor is joined before m_workers is touched, so no worker can be added during the
    // joins below.
    m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script.clear();
        m_cv.notify_all(); // cuts scripted delays short
        // Shutting down each open fd makes a worker blocked in a read or write return, so the
        // joins below finish. The workers close the fds themselves.
        for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joins every worker, including finished ones the acceptor has not yet reaped.
    for (auto& w : m_workers) w.second.join();
    ::close(m_listen_fd);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl_ctx));
}

std::string HttpsPeer::url(const std::string& path) const {
    return std::string(m_tls == Tls::OFF ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string HttpsPeer::url_localhost(const std::string& path) const {
    return std::string(m_tls == Tls::OFF ? "http" : "https") +
           "://localhost:" + std::to_string(m_port) + path;
}

// Queued replies are taken first in, first out, by next_reply.
void HttpsPeer::push_reply(PeerReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(std::move(reply));
}

void HttpsPeer::set_default_reply(PeerReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(reply);
}

// Read afresh each time a request's body is still incomplete.
void HttpsPeer::answer_continue(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer_continue = on;
}

// Returns a copy taken under the lock, so the caller can read it while workers keep adding.
std::vector<std::string> HttpsPeer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t HttpsPeer::request_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// Counts every connection accepted, including ones already closed.
size_t HttpsPeer::connection_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

// Only POLLRDHUP is asked for, but hang-ups and errors are always reported, so an fd with no event
// counts as open. Pending request bytes raise no event here.
size_t HttpsPeer::open_connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t open = 0;
    for (int fd : m_open_fds) {
        // A client that closed its end shows a hang-up, even while this side
        // still waits in a reply's delay.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
}

// The predicate is checked under the lock after each notify from record, and false means the
// timeout passed with fewer than n requests.
bool HttpsPeer::wait_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return m_requests.size() >= n; });
}

void HttpsPeer::accept_loop() {
    block_sigpipe_in_this_thread();
    while (!m_stop) {
        pollfd pfd{m_listen_fd, POLLIN, 0};
        // The 50 ms poll bounds how long m_stop can go unnoticed.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ids in m_finished belong to workers that have already unlocked and are about to exit, so
        // joining them here frees their threads.
        for (uint64_t id : m_finished) {
            auto w = m_workers.find(id);
            w->second.join(); // it only has to return
            m_workers.erase(w);
        }
        m_finished.clear();
        ++m_connections;
        // The fd is registered before its worker starts, so open_connections and the destructor
        // see it from the start.
        m_open_fds.insert(fd);
        const uint64_t id = m_next_worker++;
        m_workers.emplace(id, std::thread([this, fd, id] { serve(fd, id); }));
    }
}

void HttpsPeer::serve(int fd, uint64_t id) {
    block_sigpipe_in_this_thread();
    {
        // The inner scope frees the SSL state before the fd is closed below.
        Conn conn(fd, static_cast<SSL_CTX*>(m_ssl_ctx));
        if (conn.handshake()) {
            std::string pending;
            std::string request;
            // Serves requests one after another on the same connection until a read fails, a reply
            // ends the connection or the peer stops.
            while (!m_stop && read_request(conn, pending, request)) {
                record(request);
                if (!run_reply(conn, next_reply(request))) break;
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing and closing under the lock means the destructor's shutdown loop never touches a
    // closed fd number that may have been reused.
    m_open_fds.erase(fd);
    ::close(fd);
    // The id is pushed last; the next accept or the destructor joins it.
    m_finished.push_back(id);
}

// pending keeps the bytes that follow one request, so pipelined requests are served in order on
// later calls.
bool HttpsPeer::read_request(Conn& conn, std::string& pending, std::string& request) {
    bool continued = false;
    char buf[16384];
    for (;;) {
        const size_t head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // The head keeps its final CRLF so that header_value finds the end of its last line.
            const std::string head = pending.substr(0, head_end + 2);
            const size_t body_at = head_end + 4;
            // The body is measured in place: copying it on every read would
            // make a large upload quadratic.
            size_t body_len = 0;
            bool complete = true;
            // Chunked encoding takes precedence over Content-Length.
            if (lower(header_value(head, "Transfer-Encoding")).find("chunked") !=
                std::string::npos) {
                body_len = chunked_length(pending, body_at);
                complete = body_len != 0;
            } else {
                const std::string cl = header_value(head, "Content-Length");
                // A missing or non-numeric Content-Length means an empty body. Example:
                // "Content-Length: 5" with 3 body bytes buffered is incomplete, so more is read.
                body_len = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
                complete = pending.size() - body_at >= body_len;
            }
            if (complete) {
                // The recorded request is the raw head, blank line and body; anything after it
                // stays in pending.
                request = pending.substr(0, body_at + body_len);
                pending.erase(0, body_at + body_len);
                return true;
            }
            bool answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                answer = m_answer_continue;
            }
            // The interim 100 is sent at most once per request, and only while the body is
            // incomplete; a body that arrived with the headers gets none.
            if (!continued && answer && lower(header_value(head, "Expect")) == "100-continue") {
                continued = true;
                if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
            }
        }
        if (pending.size() > MAX_REQUEST) return false;
        const size_t n = conn.read_some(buf, sizeof buf);
        // End of stream or an error ends the connection.
        if (n == 0) return false;
        pending.append(buf, n);
    }
}

// The responder is copied under the lock and called outside it, so it can block or call the peer's
// locking methods without deadlock. The script is consumed only when no responder is set, and the
// default is copied so it can be reused.
PeerReply HttpsPeer::next_reply(const std::string& request) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        responder = m_responder;
    }
    if (responder) return responder(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_script.empty()) return m_default;
    PeerReply reply = std::move(m_script.front());
    m_script.pop_front();
    return reply;
}

// Returns false whenever the connection must end: a failed write, CLOSE, stop, or the end of an
// endless send. True means the worker reads the next request.
bool HttpsPeer::run_reply(Conn& conn, const PeerReply& reply) {
    for (const PeerReply::Step& step : reply.steps()) {
        switch (step.kind) {
        case PeerReply::Step::SEND:
            if (!conn.write_all(step.bytes)) return false;
            break;
        case PeerReply::Step::DELAY: {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Waiting on m_cv rather than sleeping lets the destructor's notify_all cut the delay
            // short.
            m_cv.wait_for(lock, std::chrono::milliseconds(step.ms),
                          [this] { return m_stop.load(); });
            if (m_stop) return false;
            break;
        }
        case PeerReply::Step::CLOSE:
            return false;
        case PeerReply::Step::SEND_ENDLESSLY:
            // Runs until a write fails, which happens when the client goes away or the destructor
            // shuts the fd down, or until stop.
            while (!m_stop && conn.write_all(step.bytes)) {
            }
            return false;
        }
    }
    return true;
}

// Takes over from the script for every later request; an empty function switches back to the
// script.
void HttpsPeer::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void HttpsPeer::record(std::string request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::move(request));
    // Wakes wait_requests callers so they can recheck the count.
    m_cv.notify_all();
}

} // namespace vorn_test
