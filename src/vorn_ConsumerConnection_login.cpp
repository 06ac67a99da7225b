// The login step of the connect state machine: the token login over HTTPS
// and the Diffie-Hellman login. Runs on the connecting thread with the
// connection lock held. No password, serial, token or ciphertext reaches a
// log line.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <vector>

#include "vorn/HttpClient2.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/DiffieHellman.h"
#include "vorn/private/log_text.h"
#include "vorn/private/rt_msgs.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/encryption.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/prng.h"

namespace ZBV {

namespace {

const char kClientId[] = "KZB Linux C++ 5.2.2.3";
const char kInvalidInit[] = "Server sent invalid init msg";
const char kCannotBuild[] = "Couldn't build login request";
const char kAuthServerError[] = "Error receiving response from auth server";
const size_t kSaltSize = 32;

// Frees the transient key pair of a Diffie-Hellman login, whatever the outcome.
class DH_Guard {
public:
    explicit DH_Guard(void*& dh) : m_dh(dh) {}
    ~DH_Guard() {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(m_dh));
        m_dh = nullptr;
    }
    DH_Guard(const DH_Guard&) = delete;
    DH_Guard& operator=(const DH_Guard&) = delete;

private:
    void*& m_dh;
};

// A byte buffer wiped when it goes away: it holds a password or a secret.
class WipedBytes {
public:
    std::vector<unsigned char> bytes;
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

std::string field_text(const RT_Message& msg, int fid, bool* present) {
    int size = 0;
    const char* value = msg.get(fid, &size);
    *present = value != nullptr;
    return value ? std::string(value, static_cast<size_t>(size)) : std::string();
}

void fill_login_request(RT_RequestRep* req, int scheme) {
    req->tag = scheme;
    req->type = RT_Request::REQUEST_TYPE_LOGIN;
    req->service = "LOGIN";
    req->options = kClientId;
}

} // namespace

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
        poll_socks[1].events = 1;
    }
    return 0;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_login_request_tavik(const RT_Message& init_msg,
                                                  RT_RequestRep* login_req, bool has_otp_session) {
    bool present = false;
    const std::string host =
        field_text(init_msg, has_otp_session ? FIDS::USER_HOST : FIDS::AUTH_SERVICE, &present);
    if (host.empty()) {
        ZLOG_S(VORN_LOG_ERROR,
               (has_otp_session ? "Server sent invalid init msg, cannot find OTP host\n"
                                : "Server sent invalid init msg, cannot find auth host\n"));
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }
    HttpRequest2 request;
    request.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    request.url().protocol("https");
    request.url().host(host.c_str());
    if (has_otp_session) {
        request.url().path("XMLTokenAuth");
        request.header().append("Accept-Encoding", "deflate");
        request.header().append("X-Zbv-ZbvSessionId", otp_zbvsession_id);
        request.header().append("X-Zbv-Auth-Token", otp_auth_token);
    } else {
        request.url().path("LunorTokenAuth/getToken");
        request.header().append("X-Zbv-Username", current_connection.user);
        request.header().append("X-Zbv-Serial", current_connection.serial);
        request.header().append("X-Zbv-Password", current_connection.passwd);
    }
    HttpClient2 client;
    apply_proxy(client);
    // A token service that never answers must not hold the attempt (and
    // with it close) for ever: the request gets the attempt's budget, and
    // close aborts it.
    client.set_timeout_ms(connect_wait_time_param);
    client.set_abort_signal(&m_http_abort);
    HttpResponse2 response;
    const int rc = client.send_request(response, request, -1);
    const int status = static_cast<int>(response.status());
    if (rc != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Error receiving response from auth server: " << rc << "\n");
        login_req->key = kAuthServerError;
        return RT_E_NO_CONN;
    }
    if (status == 401) {
        ZLOG_S(VORN_LOG_ERROR,
               "Error authenticating: " << outside_text(response.reason()) << "\n");
        login_req->key = response.reason();
        return RT_E_ACCESS;
    }
    if (status != 200) {
        ZLOG_S(VORN_LOG_ERROR, "Error receiving response from auth server: "
                                   << outside_text(response.reason()) << "(" << status << ")\n");
        login_req->key = kAuthServerError;
        return RT_E_NO_CONN;
    }
    fill_login_request(login_req, AUTH_TAVIK);
    login_req->auth_token.assign(static_cast<const char*>(response.content()),
                                 response.content_size());
    return 0;
}

// REQUIRES: the connection lock is held.
int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    bool has_generator = false;
    bool has_salt = false;
    const std::string generator = field_text(init_msg, FIDS::GENERATOR, &has_generator);
    const std::string salt = field_text(init_msg, FIDS::SALT, &has_salt);
    int prime_size = 0;
    const char* prime_text = init_msg.get_permissions(&prime_size);
    const std::string prime =
        prime_text ? std::string(prime_text, static_cast<size_t>(prime_size)) : std::string();
    if (!has_salt || salt.size() != kSaltSize || !has_generator || prime.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Invalid params in init_msg ->" << init_msg);
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY*>(dh));
    dh = nullptr;
    DH_Guard guard(dh);
    delete cipher;
    cipher = nullptr;

    const size_t o = static_cast<unsigned char>(salt[0]) & 0x0F;
    std::memcpy(ivec, salt.data() + o, sizeof ivec);

    unsigned char seed[kSaltSize];
    std::memcpy(seed, salt.data(), kSaltSize);
    if (seed_PRNG(seed, kSaltSize) != 0) {
        ZLOG_S(VORN_LOG_ERROR, "Seed PRNG failure; rand_bytes: "
                                   << hex_dump(seed, kSaltSize, 0, 0xFFFFFFFFu) << "\n");
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }

    int key_size = 0;
    const char* key_text = init_msg.get_key(&key_size);
    const std::string server_value =
        key_text ? std::string(key_text, static_cast<size_t>(key_size)) : std::string();
    DhAgreement agreement;
    std::string why;
    const DhResult agreed = dh_agree(generator, prime, server_value, &dh, &agreement, &why);
    if (agreed != DH_OK) {
        if (agreed == DH_LIBRARY_ERROR)
            ZLOG_S(VORN_LOG_ERROR, "Couldn't compute DH shared key e:" << why << "\n");
        else
            ZLOG_S(VORN_LOG_ERROR, "Couldn't compute DH shared key: " << why << "\n");
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }
    // Key length in bits equals the prime's length in bytes: 128, 192, 256.
    const int key_bits = static_cast<int>(agreement.prime_bytes);
    const size_t key_bytes = static_cast<size_t>(key_bits) / 8;
    if (agreement.secret.size() < key_bytes) {
        ZLOG_S(VORN_LOG_ERROR, "Couldn't compute DH shared key: secret too short\n");
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }
    std::unique_ptr<AES> aes(new AES(key_bits, agreement.secret.data(), ivec));
    if (!aes->valid()) {
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }

    WipedBytes plain;
    std::vector<unsigned char>& p = plain.bytes;
    const ConnectionInfo& who = current_connection;
    p.reserve(who.user.size() + who.serial.size() + who.passwd.size() + 40);
    p.insert(p.end(), who.user.begin(), who.user.end());
    if (!who.serial.empty()) {
        p.push_back('-');
        p.insert(p.end(), who.serial.begin(), who.serial.end());
    }
    p.push_back(':');
    p.insert(p.end(), who.passwd.begin(), who.passwd.end());
    p.push_back(0);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    p.push_back(static_cast<unsigned char>(now >> 24));
    p.push_back(static_cast<unsigned char>(now >> 16));
    p.push_back(static_cast<unsigned char>(now >> 8));
    p.push_back(static_cast<unsigned char>(now));
    const size_t pad = AES::BLOCK_SIZE - p.size() % AES::BLOCK_SIZE;
    p.insert(p.end(), ivec, ivec + pad);

    std::string cipher_text(p.size(), '\0');
    aes->encrypt(p.data(), &cipher_text[0], p.size());
    cipher = aes.release();

    fill_login_request(login_req, AUTH_DH);
    login_req->auth_token.swap(cipher_text);
    login_req->key = agreement.client_public_hex;
    return 0;
}

} // namespace ZBV
