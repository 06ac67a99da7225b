// The in-process HTTPS token service of the simulated server.
#include "peers/https_peer.h"
#include "peers/sim_server.h"

namespace vorn_sim {

namespace {

// Value of a request header, "" when absent (names compared exactly).
std::string header(const std::string& request, const std::string& name) {
    // Starting the search at a CRLF skips the request line and stops a header whose name merely
    // ends with `name` from matching.
    const std::string tag = "\r\n" + name + ": ";
    const size_t at = request.find(tag);
    if (at == std::string::npos) return std::string();
    const size_t from = at + tag.size();
    // If the header is the last line and has no CRLF after it, find gives npos and substr keeps
    // the rest of the request.
    return request.substr(from, request.find("\r\n", from) - from);
}

} // namespace

SimTokenService::SimTokenService()
    : m_peer(new vorn_test::HttpsPeer(vorn_test::HttpsPeer::Tls::CA_SIGNED)) {
    // Each request is answered under m_mutex, so the setters, token_valid and the session checker
    // see a consistent state; the checker must not call back into this service.
    m_peer->set_responder([this](const std::string& request) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // never_answer is checked first, so it wins over force_status.
        if (m_never_answer) return vorn_test::PeerReply().delay_ms(24 * 3600 * 1000);
        if (m_force_status != 0)
            return vorn_test::PeerReply::status(m_force_status, m_force_reason, "");
        // The 18 characters include the trailing space, so a longer path such as /XMLTokenAuthX
        // does not take this branch.
        if (request.compare(0, 18, "GET /XMLTokenAuth ") == 0) {
            // Session form: the session must be one the checker knows.
            const std::string id = header(request, "X-Zbv-ZbvSessionId");
            // With no checker set, every session-form request gets 401.
            if (!m_session_check || !m_session_check(id, header(request, "X-Zbv-Auth-Token")))
                return vorn_test::PeerReply::status(401, "Unauthorized", "");
            // One counter numbers tokens of both forms, e.g. a first session token
            // "token-1-session" and then a user token "token-2-joe".
            const std::string token = "token-" + std::to_string(m_next_token++) + "-session";
            m_tokens.insert(token);
            return vorn_test::PeerReply::status(200, "OK", token);
        }
        // The 32 characters cover the path up to the start of the protocol, so a query string or
        // any other path gets 404.
        if (request.compare(0, 32, "GET /LunorTokenAuth/getToken HTT") != 0)
            return vorn_test::PeerReply::status(404, "Not Found", "");
        auto it = m_users.find(header(request, "X-Zbv-Username"));
        // Serial and password must both match exactly what add_user stored for that user.
        if (it == m_users.end() || it->second.first != header(request, "X-Zbv-Serial") ||
            it->second.second != header(request, "X-Zbv-Password"))
            return vorn_test::PeerReply::status(401, "Unauthorized", "");
        const std::string token = "token-" + std::to_string(m_next_token++) + "-" + it->first;
        m_tokens.insert(token);
        return vorn_test::PeerReply::status(200, "OK", token);
    });
}

SimTokenService::~SimTokenService() = default;

std::string SimTokenService::host_port() const {
    return "127.0.0.1:" + std::to_string(m_peer->port());
}

std::string SimTokenService::ca_file() {
    return vorn_test::TestCerts::get().ca_file;
}

void SimTokenService::add_user(const std::string& user, const std::string& serial,
                               const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = std::make_pair(serial, password);
}

void SimTokenService::never_answer(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_never_answer = on;
}

void SimTokenService::force_status(int status, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_force_status = status;
    m_force_reason = reason;
}

bool SimTokenService::token_valid(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tokens.count(token) != 0;
}

size_t SimTokenService::request_count() const {
    return m_peer->request_count();
}

void SimTokenService::set_session_check(SessionCheck check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_session_check = std::move(check);
}

std::vector<std::string> SimTokenService::requests() const {
    return m_peer->requests();
}

size_t SimTokenService::open_connections() const {
    return m_peer->open_connections();
}

} // namespace vorn_sim
