#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/export.h"

namespace ZBV {

class HttpClient2Impl;

// Lets another thread abort a client's transfer promptly: abort() raises a
// flag that the transfer's progress callback watches and shuts down the
// transfer's open sockets, so a peer that never answers cannot hold it.
// It stays raised until reset().
class VORN_EXPORT HttpAbortSignal {
public:
    void abort();
    void reset();
    bool aborted() const { return m_flag.load(); }

    // Used by the client: sockets of the transfer as they open and close.
    void add_socket(int fd);
    void remove_socket(int fd);

private:
    std::atomic<bool> m_flag{false};
    std::mutex m_mutex;
    std::set<int> m_sockets; // guarded by m_mutex
};

// Sends one HTTP or HTTPS request at a time and fills an HttpResponse2 with
// the status, reason, version, headers and body of the reply. A client
// belongs to one thread; make one per thread.
//
// HTTPS peers are verified (certificate chain and host name) against the CA
// file named by set_ca_file, by default the system's CA bundle. Only
// set_verify_peer(false) switches verification off.
//
// Results of send_request and get: 0 when a response was received and its
// header parsed (an HTTP error status is no failure), -1 for a failure the
// client detects itself, else the positive libcurl code of a failed transfer.
class VORN_EXPORT HttpClient2 {
public:
    // The system's CA bundle (ca-certificates).
    static const char* const DEFAULT_CA_FILE;
    // Longest response header block and body accepted; longer ones fail the
    // transfer rather than being cut.
    static constexpr size_t MAX_RESPONSE_HEADER_SIZE = 64 * 1024;
    static constexpr size_t MAX_RESPONSE_BODY_SIZE = 64 * 1024 * 1024;

    HttpClient2();
    ~HttpClient2();

    // Apply from the next transfer on; an empty host means a direct connection.
    void set_proxy(const std::string& host, const std::string& user, const std::string& password);
    void clear_proxy();

    // CA file for verifying HTTPS peers (and HTTPS proxies); "" restores the
    // default, default_ca_file(). ca_file() is the file the next transfer uses.
    void set_ca_file(const std::string& path);
    std::string ca_file() const;
    // The CA file of clients given none by set_ca_file, process-wide; ""
    // restores the system's bundle. The application names its CA here for
    // the library's own HTTPS requests.
    static void set_default_ca_file(const std::string& path);
    static std::string default_ca_file();
    // Transfers end when signal is aborted (result CURLE_ABORTED_BY_CALLBACK,
    // 42). Null: none. The signal must outlive the client's transfers.
    void set_abort_signal(HttpAbortSignal* signal);
    // Limits each transfer to ms milliseconds, overriding timeout_secs; 0: off.
    void set_timeout_ms(long ms);
    // false turns off verification of certificate chain and host name.
    void set_verify_peer(bool on);
    bool verify_peer() const;

    // timeout_secs limits the whole transfer; 0 or negative means no limit.
    int send_request(HttpResponse2& response, const HttpRequest2& request, int timeout_secs);
    // A GET with HTTP/1.1, no body and no extra headers.
    int get(const std::string& url, HttpResponse2* response, int timeout_secs);

private:
    HttpClient2(const HttpClient2&);
    HttpClient2& operator=(const HttpClient2&);

    std::unique_ptr<HttpClient2Impl> m_impl;
};

} // namespace ZBV
