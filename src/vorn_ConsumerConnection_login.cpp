// The login step of the connect state machine: the token login's HTTPS
// exchange and the writing of the login request, which LoginBuilder.h builds.
// Runs on the connecting thread with the connection lock held. No password,
// serial, token or ciphertext reaches a log line.
#include <openssl/crypto.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "vorn/HttpClient2.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/LoginBuilder.h"

namespace ZBV {

// REQUIRES: the connection lock is held.
int ConsumerConnection::handle_state_send_login_req(bool& built, const RT_Message& init_msg,
                                                    RT_RequestRep& login_req, RT_Message* login_msg,
                                                    const std::string& connect_string,
                                                    ConnectionState& state,
                                                    sys_poll_sock_t* poll_socks) {
    int r = 0;
    if (built) {
        r = flush_socket();
    } else {
        int b = 0;
        if (current_connection.is_workstation_connection()) {
            b = build_login_request_dh(init_msg, &login_req);
        } else if (current_connection.is_otp_connection()) {
            b = login_with_otp_session(init_msg, &login_req);
            if (b != 0 && m_http_abort.aborted()) {
                login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
                disconnect();
                return RT_E_SHUTDOWN;
            }
        } else {
            b = build_login_request_tavik(init_msg, &login_req, false);
            if (b != 0 && m_http_abort.aborted()) {
                // Closing: no fallback login.
                login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
                disconnect();
                return RT_E_SHUTDOWN;
            }
            if (b != 0) {
                ZLOG_S(VORN_LOG_WARN,
                       "Error authenticating with Tavik: " << b << ". Trying old auth scheme\n");
                b = build_login_request_dh(init_msg, &login_req);
            }
        }
        if (b != 0) {
            login_msg->set_error(to_rt_errno(b), login_req.key.c_str());
            disconnect();
            return b;
        }
        built = true;
        r = write_request(login_req);
        // The request is in the output buffers now; the plain copy can go.
        if (!login_req.auth_token.empty())
            OPENSSL_cleanse(&login_req.auth_token[0], login_req.auth_token.size());
        login_req.auth_token.clear();
    }
    if (r != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Writing login req " << connect_string << " e:" << r << "\n");
        login_msg->set_error(to_rt_errno(r), "Writing login req");
        disconnect();
        return r;
    }
    if (write_buff.empty() && sock_out_buff.empty()) {
        state = READ_LOGIN_MSG;
        poll_socks[1].events = SYS_POLL_IN;
    }
    return 0;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_login_request_tavik(const RT_Message& init_msg,
                                                  RT_RequestRep* login_req, bool has_otp_session) {
    const TokenLoginSession session{otp_zbvsession_id, otp_auth_token};
    HttpRequest2 request;
    const int built = build_token_service_request(
        init_msg, current_connection, has_otp_session ? &session : nullptr, &request, login_req);
    if (built != 0) return built;
    HttpClient2 client;
    apply_proxy(client);
    // A token service that never answers must not hold the attempt (and
    // with it close) for ever: the request gets the attempt's budget, and
    // close aborts it.
    client.set_timeout_ms(connect_wait_time_param);
    client.set_abort_signal(&m_http_abort);
    HttpResponse2 response;
    const int rc = client.send_request(response, request, -1);
    return token_login_from_reply(rc, response, login_req);
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    return build_dh_login_request(init_msg, current_connection,
                                  static_cast<uint32_t>(std::time(nullptr)), login_req, &m_dh_keys);
}

} // namespace ZBV
