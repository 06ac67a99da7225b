#pragma once

// A loopback HTTP and HTTPS server for tests. It listens on 127.0.0.1 with an
// ephemeral port, records every request it reads (raw bytes: request line,
// headers and body) and answers each one with the next scripted reply.
//
//   vorn_test::HttpsPeer peer(vorn_test::HttpsPeer::Tls::CA_SIGNED);
//   peer.push_reply(vorn_test::PeerReply::status(200, "OK", "hello"));
//   ... client GET peer.url("/x") with CA file vorn_test::TestCerts::get().ca_file ...
//   peer.wait_requests(1);  peer.requests()[0] starts "GET /x HTTP/1.1\r\n"
//
// Certificates are made once per process at test time in a temporary
// directory: a CA, a server certificate signed by it for IP 127.0.0.1 and
// DNS localhost, a self-signed one for the same names, and one signed by the
// CA for another host name only.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_test {

struct TestCerts {
    std::string dir;
    std::string ca_file;     // PEM of the test CA
    std::string server_cert; // signed by the CA; SAN IP:127.0.0.1, DNS:localhost
    std::string server_key;
    std::string self_signed_cert; // same names, signed by itself
    std::string self_signed_key;
    std::string wrong_host_cert; // signed by the CA; SAN DNS:wrong-host.invalid only
    std::string wrong_host_key;

    // Made on first use, removed at process exit.
    static const TestCerts& get();
};

// What the peer does after it has read one complete request.
class PeerReply {
public:
    struct Step {
        enum Kind { SEND, DELAY, CLOSE, SEND_ENDLESSLY } kind;
        std::string bytes; // SEND, SEND_ENDLESSLY
        int ms = 0;        // DELAY
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    PeerReply& send(std::string bytes);
    PeerReply& delay_ms(int ms);
    PeerReply& close(); // ends the connection; without it the peer reads the next request
    // The bytes again and again until the client goes (an endless body).
    PeerReply& send_endlessly(std::string bytes);

    // "HTTP/1.1 <code> <reason>", the headers, Content-Length of body,
    // "Connection: close", the body, then close.
    static PeerReply status(int code, const std::string& reason, const std::string& body = "",
                            const Headers& headers = {});
    // Raw bytes, then close.
    static PeerReply raw(std::string bytes);

    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

class HttpsPeer {
public:
    enum class Tls { OFF, CA_SIGNED, SELF_SIGNED, WRONG_HOST };

    explicit HttpsPeer(Tls tls = Tls::OFF);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:<port><path>" or "https://...".
    std::string url(const std::string& path = "/") const;
    // The same with host "localhost".
    std::string url_localhost(const std::string& path = "/") const;

    // Replies are used in order, one per request; then the default reply
    // (status 200 "OK" with an empty body unless set).
    void push_reply(PeerReply reply);
    void set_default_reply(PeerReply reply);
    // A function that answers every request (raw bytes) in place of the
    // script; it runs on the peer's connection thread.
    using Responder = std::function<PeerReply(const std::string& request)>;
    void set_responder(Responder responder);
    // Answer "Expect: 100-continue" with an interim 100 block (default on).
    void answer_continue(bool on);

    std::vector<std::string> requests() const;
    size_t request_count() const;
    size_t connection_count() const;
    // Connections whose client has not closed its end (a request it still
    // waits on, or a connection it keeps).
    size_t open_connections() const;
    // Waits (generously) until at least n requests were read.
    bool wait_requests(size_t n, int timeout_ms = 20000) const;

private:
    class Conn;

    void accept_loop();
    void serve(int fd, uint64_t id);
    bool read_request(Conn& conn, std::string& pending, std::string& request);
    PeerReply next_reply(const std::string& request);
    bool run_reply(Conn& conn, const PeerReply& reply);
    void record(std::string request);

    const Tls m_tls;
    int m_listen_fd = -1;
    unsigned short m_port = 0;
    void* m_ssl_ctx = nullptr; // SSL_CTX*
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<PeerReply> m_script;
    PeerReply m_default;
    Responder m_responder;
    bool m_answer_continue = true;
    std::vector<std::string> m_requests;
    size_t m_connections = 0;
    std::set<int> m_open_fds;
    // One thread per connection; a finished one is joined at the next
    // accept, so that a long-lived peer does not keep every stack.
    std::map<uint64_t, std::thread> m_workers;
    std::vector<uint64_t> m_finished;
    uint64_t m_next_worker = 0;
    std::thread m_acceptor;
};

} // namespace vorn_test
