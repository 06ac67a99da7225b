/*
 * Sends HTTP requests through one libcurl easy handle that each HttpClient2 reuses from call to
 * call. send_request turns the request's headers into a curl list. curl_perform then points the
 * handle at per-call stack state, runs the transfer, and detaches that state again. During the
 * transfer, the header and write callbacks fill the response, and parse_header reads the kept
 * status and header lines afterwards. An optional HttpAbortSignal, shared across threads, records
 * every socket the handle opens so that abort can shut them down. A static initializer brings up
 * libcurl and the TLS state for the whole life of the process.
 */
#include "vorn/HttpClient2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vorn/Logger.h"
#include "vorn/private/SSLContext.h"
#include "vorn/private/log_text.h"
#include "vorn/utils/string.h"

namespace ZBV {

// Used when neither the client nor set_default_ca_file gives a CA file.
const char* const HttpClient2::DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

namespace {

const char MODULE_NAME[] = "vorn_HttpClient2";
// First storage of a response body; it doubles from there up to the limit.
const size_t kFirstBodyCapacity = 16 * 1024;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/" a major digit, an optional "." and minor digit, a blank and a
// three-digit status, then the end or a blank.
bool is_status_line(const std::string& line) {
    // "HTTP/1.1 200 OK": p moves past ".1" to 8, line[8] is a blank, 9 to 11 are digits and
    // line[12] is a blank, so it passes. "HTTP/2 404" passes too, since p + 4 equals its length.
    if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 6 || !is_digit(line[5])) return false;
    size_t p = 6;
    if (p + 1 < line.size() && line[p] == '.' && is_digit(line[p + 1])) p += 2;
    if (p + 4 > line.size() || line[p] != ' ') return false;
    if (!is_digit(line[p + 1]) || !is_digit(line[p + 2]) || !is_digit(line[p + 3])) return false;
    return p + 4 == line.size() || line[p + 4] == ' ';
}

// Holds the process-wide default CA path. An empty value means DEFAULT_CA_FILE.
std::mutex g_default_ca_mutex;
std::string g_default_ca_file; // guarded by g_default_ca_mutex

} // namespace

// The flag is stored before the lock is taken. A socket that add_socket inserts at the same moment
// is either in the set when this loop runs, or sees the flag already set and shuts itself down.
void HttpAbortSignal::abort() {
    m_flag.store(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The socket stays open (and its number ours) until remove_socket.
    for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
}

// Only clears the flag. Sockets already shut down stay shut down, and the socket set is untouched.
void HttpAbortSignal::reset() {
    m_flag.store(false);
}

void HttpAbortSignal::add_socket(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.insert(fd);
    if (m_flag.load()) ::shutdown(fd, SHUT_RDWR);
}

void HttpAbortSignal::remove_socket(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.erase(fd);
}

// Holds the handle and the client's settings. Settings are copied into the handle at each
// transfer, so changes between calls take effect on the next request.
class HttpClient2Impl {
public:
    HttpClient2Impl() : m_curl_handle(nullptr), m_err_buff(), m_verify_peer(true) {}
    ~HttpClient2Impl() {
        if (m_curl_handle != nullptr) curl_easy_cleanup(m_curl_handle);
    }
    HttpClient2Impl(const HttpClient2Impl&) = delete;
    HttpClient2Impl& operator=(const HttpClient2Impl&) = delete;

    // Lives on curl_perform's stack for one transfer. The header and write callbacks reach it
    // through the user pointer.
    struct ResponseData {
        explicit ResponseData(HttpResponse2& r) : rsp(r) {}
        std::vector<std::string> header_lines;
        size_t header_bytes = 0;
        bool at_block_start = true; // before the first line, or right after a blank one
        // Tracks the storage this transfer gave the response body, so reserve_body knows when to
        // grow it.
        size_t body_capacity = 0;   // of the body storage this transfer made; 0: none yet
        HttpResponse2& rsp;
    };

    // A cursor over the request body. read_callback advances it until size reaches 0.
    struct RequestContent {
        const char* data;
        size_t size;
    };

    int curl_perform(const std::string& url, int timeout, HttpMethod method, const void* body,
                     size_t body_size, HttpVersion version, curl_slist* headers,
                     HttpResponse2& rsp);

    CURL* m_curl_handle;
    char m_err_buff[CURL_ERROR_SIZE];
    std::string m_proxy_host;
    std::string m_proxy_user;
    std::string m_proxy_pass;
    std::string m_ca_file;
    bool m_verify_peer;
    // Not owned. It must outlive every transfer made while it is set.
    HttpAbortSignal* m_abort = nullptr;
    // A value above 0 is applied after the seconds timeout, so it is the value used whenever it is
    // set.
    long m_timeout_ms = 0;

private:
    int init_curl_handle();
    void apply_transfer_options(int timeout);
    bool apply_method(HttpMethod method, size_t body_size);
    bool apply_version(HttpVersion version);
    static int parse_header(const std::vector<std::string>& header_lines, HttpResponse2& rsp);

    static size_t header_callback(char* data, size_t size, size_t count, void* user);
    static size_t write_callback(char* data, size_t size, size_t count, void* user);
    static void reserve_body(ResponseData& rd, size_t needed);
    static size_t read_callback(char* dest, size_t size, size_t count, void* user);
    static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr);
    static int close_socket(void* user, curl_socket_t fd);
};

// A nonzero return makes libcurl abort the transfer. The callback runs only while NOPROGRESS is 0,
// which apply_transfer_options sets only when a signal exists.
int HttpClient2Impl::progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const HttpClient2Impl* self = static_cast<const HttpClient2Impl*>(user);
    return self->m_abort != nullptr && self->m_abort->aborted() ? 1 : 0;
}

// Every socket libcurl opens comes through here, so the abort signal knows each one. SOCK_CLOEXEC
// keeps it from leaking into child processes.
curl_socket_t HttpClient2Impl::open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    HttpClient2Impl* self = static_cast<HttpClient2Impl*>(user);
    const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    if (self->m_abort != nullptr) self->m_abort->add_socket(fd);
    return fd;
}

// Deregisters the socket before closing it, so abort never shuts down a number the process has
// already reused.
int HttpClient2Impl::close_socket(void* user, curl_socket_t fd) {
    HttpClient2Impl* self = static_cast<HttpClient2Impl*>(user);
    if (self->m_abort != nullptr) self->m_abort->remove_socket(fd);
    return ::close(fd);
}

// Runs once, on the first transfer. The options set here stay on the handle for every later
// transfer.
int HttpClient2Impl::init_curl_handle() {
    m_curl_handle = curl_easy_init();
    if (m_curl_handle == nullptr) {
        ZLOG_S(VORN_LOG_ERROR, "Error initializing CURL handle\n");
        return -1;
    }
    CURL* h = m_curl_handle;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
    // Peer verification is set per transfer from the client's TLS settings.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM);
    // Without it libcurl would switch the process's SIGPIPE disposition
    // around every transfer.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A declared length over the body limit, or one that overflows, fails the
    // transfer at once instead of being read to the close.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(HttpClient2::MAX_RESPONSE_BODY_SIZE));
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpClient2Impl::progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &HttpClient2Impl::open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient2Impl::close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    return 0;
}

void HttpClient2Impl::apply_transfer_options(int timeout) {
    CURL* h = m_curl_handle;
    // A negative timeout becomes 0, which libcurl treats as no time limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout < 0 ? 0 : timeout));
    if (m_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m_timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, m_abort != nullptr ? 0L : 1L);

    // Empty strings after clear_proxy tell libcurl to use no proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());

    const long verify = m_verify_peer ? 1L : 0L;
    const std::string ca_file = m_ca_file.empty() ? HttpClient2::default_ca_file() : m_ca_file;
    const char* ca = ca_file.c_str(); // libcurl copies option strings
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, m_verify_peer ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    // With no CA directory, only the one CA file is trusted, for the server and the proxy alike.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, m_verify_peer ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
}

// Returns false, and logs, for any method other than GET, POST, HEAD or PUT.
bool HttpClient2Impl::apply_method(HttpMethod method, size_t body_size) {
    CURL* h = m_curl_handle;
    // The handle is reused: undo what an earlier HEAD or PUT left behind.
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    switch (method) {
    case HTTPMETHOD_GET:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return true;
    case HTTPMETHOD_POST:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS is never set, so libcurl pulls the POST body through read_callback, up to
        // this size.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
        return true;
    case HTTPMETHOD_HEAD:
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return true;
    case HTTPMETHOD_PUT:
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
        return true;
    default:
        ZLOG_S(VORN_LOG_ERROR,
               "HTTP request method not supported: " << static_cast<int>(method) << "\n");
        return false;
    }
}

// Only HTTP/1.0 and 1.1 can be requested. Any other value fails the call.
bool HttpClient2Impl::apply_version(HttpVersion version) {
    switch (version) {
    case HTTPVERSION_10:
        curl_easy_setopt(m_curl_handle, CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_1_0));
        return true;
    case HTTPVERSION_11:
        curl_easy_setopt(m_curl_handle, CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_1_1));
        return true;
    default:
        ZLOG_S(VORN_LOG_ERROR, "HTTP request version has not been set\n");
        return false;
    }
}

// Returns -1 for a setup, status or parse failure, and the CURLcode for a failed transfer.
// Otherwise it returns 0 or parse_header's result.
int HttpClient2Impl::curl_perform(const std::string& url, int timeout, HttpMethod method,
                                  const void* body, size_t body_size, HttpVersion version,
                                  curl_slist* headers, HttpResponse2& rsp) {
    if (m_curl_handle == nullptr && init_curl_handle() != 0) return -1;
    CURL* h = m_curl_handle;
    // The response must start empty, since header_callback tests content_size() == 0 to tell a new
    // status line from one after the body.
    rsp.clear();

    ResponseData response_data(rsp);
    // A null body sends nothing, whatever body_size says.
    RequestContent content{static_cast<const char*>(body), body != nullptr ? body_size : 0};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_data);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response_data);
    curl_easy_setopt(h, CURLOPT_READDATA, &content);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    apply_transfer_options(timeout);
    if (!apply_method(method, content.size)) return -1;
    if (!apply_version(version)) return -1;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    // Cleared so that a message left from an earlier transfer is not reported for this one.
    m_err_buff[0] = 0;
    CURLcode rc = curl_easy_perform(h);
    // A shut-down socket fails the transfer in its own way; report the abort.
    if (rc != CURLE_OK && m_abort != nullptr && m_abort->aborted()) rc = CURLE_ABORTED_BY_CALLBACK;
    // The handle must not keep pointers into this call's stack.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(nullptr));
    if (rc != CURLE_OK) {
        const char* text = m_err_buff[0] != 0 ? m_err_buff : curl_easy_strerror(rc);
        ZLOG_S(VORN_LOG_ERROR, "Error during HTTP transfer: " << outside_text(text) << "\n");
        return static_cast<int>(rc);
    }

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // A code of 0 means no response status was received.
    if (code == 0) {
        ZLOG_S(VORN_LOG_ERROR, "Unable to get status code from HTTP response\n");
        return -1;
    }
    rsp.status(static_cast<HttpStatus>(code));
    // With no kept header lines, the response gets its status only, with no version, reason or
    // headers.
    return response_data.header_lines.empty() ? 0 : parse_header(response_data.header_lines, rsp);
}

int HttpClient2Impl::parse_header(const std::vector<std::string>& lines, HttpResponse2& rsp) {
    const std::string& status_line = lines.front();
    const size_t first_blank = status_line.find(' ');
    if (first_blank == std::string::npos) {
        ZLOG_S(VORN_LOG_ERROR,
               "Bad HTTP status line in response: " << outside_text(status_line) << "\n");
        return -1;
    }
    const std::string version = status_line.substr(0, first_blank);
    if (version == "HTTP/1.0") {
        rsp.version(HTTPVERSION_10);
    } else if (version == "HTTP/1.1") {
        rsp.version(HTTPVERSION_11);
    } else {
        rsp.version(HTTPVERSION_UNDEFINED);
        ZLOG_S(VORN_LOG_ERROR,
               "HTTP version not recognized in response: " << outside_text(version) << "\n");
        return -1;
    }
    const size_t second_blank = status_line.find(' ', first_blank + 1);
    if (second_blank == std::string::npos) {
        ZLOG_S(VORN_LOG_ERROR,
               "Bad HTTP status line in response: " << outside_text(status_line) << "\n");
        return -1;
    }
    rsp.reason(status_line.c_str() + second_blank + 1);

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            ZLOG_S(VORN_LOG_ERROR,
                   "Bad HTTP header in response: "
                       << outside_text(HttpHeader2::mask_secrets(line.data(), line.size()))
                       << "\n");
            return -1;
        }
        // The name is taken as is. The value loses its leading blanks here; trailing ones were
        // already trimmed in header_callback.
        rsp.header().append(line.substr(0, colon), ltrim(line.substr(colon + 1)));
    }
    return 0;
}

// libcurl calls this once per raw header line, including each blank line that ends a block. Blocks
// such as interim or redirect responses each start with a status line, so only the last block's
// lines are kept. header_bytes counts raw bytes, line endings included.
size_t HttpClient2Impl::header_callback(char* data, size_t size, size_t count, void* user) {
    ResponseData* rd = static_cast<ResponseData*>(user);
    const size_t total = size * count;
    if (rd == nullptr) return total;
    std::string line(data, total);
    rtrim(line);
    // Only the status line of a new response block starts the count afresh:
    // any header line may begin with "HTTP/".
    if (rd->at_block_start && rd->rsp.content_size() == 0 && is_status_line(line)) {
        rd->header_lines.clear();
        rd->header_bytes = 0;
    }
    rd->at_block_start = line.empty();
    if (line.empty()) return total;
    rd->header_bytes += total;
    if (rd->header_bytes > HttpClient2::MAX_RESPONSE_HEADER_SIZE) {
        ZLOG_S(VORN_LOG_ERROR, "HTTP response header too long\n");
        // Returning a count other than total makes libcurl stop with a write error.
        return 0; // fails the transfer
    }
    rd->header_lines.push_back(std::move(line));
    return total;
}

size_t HttpClient2Impl::write_callback(char* data, size_t size, size_t count, void* user) {
    ResponseData* rd = static_cast<ResponseData*>(user);
    const size_t total = size * count;
    if (rd == nullptr) return total;
    // Written as a subtraction so that content_size() + total cannot overflow. It relies on the
    // content never exceeding the limit.
    if (total > HttpClient2::MAX_RESPONSE_BODY_SIZE - rd->rsp.content_size()) {
        ZLOG_S(VORN_LOG_ERROR, "HTTP response body too long\n");
        return 0; // fails the transfer
    }
    reserve_body(*rd, rd->rsp.content_size() + total);
    rd->rsp.append_content(data, total);
    return total;
}

// The body grows by doubling, but never past the body limit: an endless body
// is refused holding at most the limit, not the doubled storage behind it.
void HttpClient2Impl::reserve_body(ResponseData& rd, size_t needed) {
    if (needed <= rd.body_capacity) return;
    const size_t limit = HttpClient2::MAX_RESPONSE_BODY_SIZE;
    const size_t doubled = rd.body_capacity > limit / 2 ? limit : 2 * rd.body_capacity;
    const size_t capacity =
        std::min(std::max(needed, std::max(doubled, kFirstBodyCapacity)), limit);
    DynBuffer grown(capacity);
    grown.append(rd.rsp.content(), rd.rsp.content_size());
    rd.rsp.swap_content(grown);
    rd.body_capacity = capacity;
}

// Returning 0 tells libcurl the upload is complete. A null cursor counts as an empty body.
size_t HttpClient2Impl::read_callback(char* dest, size_t size, size_t count, void* user) {
    RequestContent* rc = static_cast<RequestContent*>(user);
    if (rc == nullptr) return 0;
    const size_t room = size * count;
    const size_t n = room < rc->size ? room : rc->size;
    if (n > 0) {
        std::memcpy(dest, rc->data, n);
        rc->data += n;
        rc->size -= n;
    }
    return n;
}

// ---------------------------------------------------------------------------

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl()) {}

HttpClient2::~HttpClient2() = default;

// These settings are applied on the next transfer. Empty strings mean no proxy.
void HttpClient2::set_proxy(const std::string& host, const std::string& user,
                            const std::string& password) {
    m_impl->m_proxy_host = host;
    m_impl->m_proxy_user = user;
    m_impl->m_proxy_pass = password;
}

void HttpClient2::clear_proxy() {
    m_impl->m_proxy_host.clear();
    m_impl->m_proxy_user.clear();
    m_impl->m_proxy_pass.clear();
}

void HttpClient2::set_ca_file(const std::string& path) {
    m_impl->m_ca_file = path;
}

// Applies to every client with no CA file of its own, from its next transfer on. An empty path
// restores DEFAULT_CA_FILE.
void HttpClient2::set_default_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_default_ca_mutex);
    g_default_ca_file = path;
}

std::string HttpClient2::default_ca_file() {
    std::lock_guard<std::mutex> lock(g_default_ca_mutex);
    return g_default_ca_file.empty() ? std::string(DEFAULT_CA_FILE) : g_default_ca_file;
}

// Pass null to detach the signal. The pointer is not owned.
void HttpClient2::set_abort_signal(HttpAbortSignal* signal) {
    m_impl->m_abort = signal;
}

// 0 or less leaves only the seconds timeout given to each request.
void HttpClient2::set_timeout_ms(long ms) {
    m_impl->m_timeout_ms = ms;
}

std::string HttpClient2::ca_file() const {
    return m_impl->m_ca_file.empty() ? default_ca_file() : m_impl->m_ca_file;
}

void HttpClient2::set_verify_peer(bool on) {
    m_impl->m_verify_peer = on;
}

bool HttpClient2::verify_peer() const {
    return m_impl->m_verify_peer;
}

// Returns -1 if the header is refused or cannot be built. Otherwise it returns curl_perform's
// result.
int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request,
                              int timeout_secs) {
    // A CR, LF or NUL in a name or value would let it smuggle in header lines.
    if (!request.header().valid()) {
        ZLOG_S(VORN_LOG_ERROR, "HTTP request header refused: line break or NUL in a header\n");
        return -1;
    }
    HeaderList headers;
    for (const HttpHeader2::value_type& h : request.header()) {
        // curl_slist_append copies the string. When it returns null, the existing list stays whole
        // and is still owned by headers.
        curl_slist* grown = curl_slist_append(headers.get(), (h.first + ": " + h.second).c_str());
        if (grown == nullptr) {
            ZLOG_S(VORN_LOG_ERROR, "Error initializing CURL handle\n");
            return -1;
        }
        // The appended list can have the same head pointer as before, and reset would then free
        // it. Releasing first avoids that.
        headers.release();
        headers.reset(grown);
    }
    return m_impl->curl_perform(request.url().to_string(), timeout_secs, request.method(),
                                request.content(), request.content_size(), request.version(),
                                headers.get(), response);
}

// A bodiless HTTP/1.1 GET with no extra headers. A null response gives -1.
int HttpClient2::get(const std::string& url, HttpResponse2* response, int timeout_secs) {
    if (response == nullptr) return -1;
    return m_impl->curl_perform(url, timeout_secs, HTTPMETHOD_GET, nullptr, 0, HTTPVERSION_11,
                                nullptr, *response);
}

// ---------------------------------------------------------------------------
// Library start-up: the TLS state reference and libcurl, for the whole life
// of the process. Only constant-initialised state is touched here, so the
// order in which units initialise does not matter.

namespace {

// SSLContext is initialized before libcurl and cleaned up after it, in reverse order.
class CURLGlobalInitializer {
public:
    CURLGlobalInitializer() {
        SSLContext::initialize(MODULE_NAME);
        const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
        if (rc != CURLE_OK) {
            ZLOG_S(VORN_LOG_PANIC, "Error initializing libcurl: " << static_cast<int>(rc) << "\n");
            // The process exits, since no transfer can work without libcurl.
            std::exit(1);
        }
    }
    ~CURLGlobalInitializer() {
        curl_global_cleanup();
        SSLContext::cleanup(MODULE_NAME);
    }
    CURLGlobalInitializer(const CURLGlobalInitializer&) = delete;
    CURLGlobalInitializer& operator=(const CURLGlobalInitializer&) = delete;
};

// Constructed during static initialization and destroyed when the process exits.
CURLGlobalInitializer g_curl_initializer;

} // namespace

} // namespace ZBV
