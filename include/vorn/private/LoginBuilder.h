#pragma once
// The login request, built from the server's first message (the init
// message) and the target's credentials, without any I/O. The token login is
// two halves around the HTTPS exchange the connection performs: the request
// to the token service, then the login request from its reply. The
// Diffie-Hellman login is built whole. Failures leave a short error text in
// the login request's key and log their ERROR line; no password, serial,
// token, secret or ciphertext reaches a log line.

#include <cstdint>
#include <memory>
#include <string>

namespace ZBV {

class ConnectionInfo;
class HttpRequest2;
class HttpResponse2;
class RT_Message;
class SymmetricCipher;
struct RT_RequestRep;

// The identification every login request carries in its options.
extern const char LOGIN_CLIENT_ID[];

// The one-time-password session the token login's session form sends.
struct TokenLoginSession {
    const std::string& session_id;
    const std::string& auth_token;
};

// The token service request: with session, the session form (host from the
// init message's USER_HOST); without, the password form with who's user,
// serial and password (host from AUTH_SERVICE). 0, or RT_E_PROTOCOL when the
// host is missing (login_req->key then holds the error text).
int build_token_service_request(const RT_Message& init_msg, const ConnectionInfo& who,
                                const TokenLoginSession* session, HttpRequest2* request,
                                RT_RequestRep* login_req);

// The login request from the token service's reply; transport_result is the
// HTTPS client's result. 0 (200: the body is the token), RT_E_ACCESS (401:
// key holds the reason phrase) or RT_E_NO_CONN (anything else).
int token_login_from_reply(int transport_result, const HttpResponse2& response,
                           RT_RequestRep* login_req);

// What a Diffie-Hellman login leaves on the connection: the IV and the AES
// made from the shared secret.
struct DhLoginKeys {
    unsigned char ivec[16] = {};
    std::unique_ptr<SymmetricCipher> cipher;

    DhLoginKeys();
    ~DhLoginKeys(); // wipes the IV
    DhLoginKeys(const DhLoginKeys&) = delete;
    DhLoginKeys& operator=(const DhLoginKeys&) = delete;
    // Drops the cipher and zeroes the IV.
    void clear();
};

// The Diffie-Hellman login request: who's credentials AES-encrypted under the
// secret agreed with the server's value, stamped with now_secs (seconds since
// 1970). Once the init message's parameters are found, keys loses its old
// cipher and takes the salt's IV; on success it holds the new cipher.
// 0, RT_E_PROTOCOL (parameters missing, salt not 32 bytes) or RT_E_UNKNOWN.
int build_dh_login_request(const RT_Message& init_msg, const ConnectionInfo& who, uint32_t now_secs,
                           RT_RequestRep* login_req, DhLoginKeys* keys);

} // namespace ZBV
