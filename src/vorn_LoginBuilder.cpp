// The login requests built from the init message, without I/O (LoginBuilder.h).
// Runs on whichever thread connects; holds no state of its own. The
// plaintext credentials and the shared secret are wiped before they go.
#include "vorn/private/LoginBuilder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/DiffieHellman.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/private/log_text.h"
#include "vorn/private/rt_msgs.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/encryption.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/prng.h"

namespace ZBV {

// Builds the login request a connection sends after the server's init message, in one of two ways.
// The token path prepares an HTTPS request to an auth host, and token_login_from_reply, called
// with that request's transport result and response, turns the reply into the login request. The
// Diffie-Hellman path encrypts the credentials under an AES key agreed with the server and leaves
// the cipher and IV in DhLoginKeys for the caller. Each builder fills the caller's RT_RequestRep
// and returns 0, or sets its key to an error text and returns an RT_E_ code.
const char LOGIN_CLIENT_ID[] = "KZB Linux C++ 5.2.2.3";

namespace {

const char kInvalidInit[] = "Server sent invalid init msg";
const char kCannotBuild[] = "Couldn't build login request";
const char kAuthServerError[] = "Error receiving response from auth server";
// The salt must be exactly this long: all of it seeds the PRNG, and the IV is copied from it
// starting at an offset of 0 to 15.
const size_t kSaltSize = 32;

// Frees the transient key pair of a Diffie-Hellman login, whatever the outcome.
class DH_Guard {
public:
    explicit DH_Guard(void*& dh) : m_dh(dh) {}
    // The guard holds a reference to the caller's pointer, so a key pair that dh_agree stores
    // there after the guard is built is still freed on every return, and the pointer is left null.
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
        // Wipes the stored bytes before the vector releases its storage; an empty buffer has
        // nothing to wipe.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// present tells an absent field from an empty one; an absent field yields an empty string.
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
    req->options = LOGIN_CLIENT_ID;
}

// user ["-" serial] ":" password NUL, the time stamp (32 bits, big-endian),
// then 1 to 16 bytes of the IV so the length is a whole number of blocks.
void credentials_plaintext(const ConnectionInfo& who, uint32_t now_secs, const unsigned char* ivec,
                           std::vector<unsigned char>* out) {
    std::vector<unsigned char>& p = *out;
    p.reserve(who.user.size() + who.serial.size() + who.passwd.size() + 40);
    p.insert(p.end(), who.user.begin(), who.user.end());
    if (!who.serial.empty()) {
        p.push_back('-');
        p.insert(p.end(), who.serial.begin(), who.serial.end());
    }
    p.push_back(':');
    p.insert(p.end(), who.passwd.begin(), who.passwd.end());
    p.push_back(0);
    // Big-endian: a time of 0x01020304 is pushed as the bytes 01 02 03 04.
    p.push_back(static_cast<unsigned char>(now_secs >> 24));
    p.push_back(static_cast<unsigned char>(now_secs >> 16));
    p.push_back(static_cast<unsigned char>(now_secs >> 8));
    p.push_back(static_cast<unsigned char>(now_secs));
    // Pads with a whole block when the length is already aligned. With a block of 16, a length of
    // 37 gets 11 bytes and becomes 48, and a length of 32 gets 16. So ivec must hold at least one
    // block.
    const size_t pad = AES::BLOCK_SIZE - p.size() % AES::BLOCK_SIZE;
    p.insert(p.end(), ivec, ivec + pad);
}

} // namespace

// ---------------------------------------------------------------- token login

int build_token_service_request(const RT_Message& init_msg, const ConnectionInfo& who,
                                const TokenLoginSession* session, HttpRequest2* request,
                                RT_RequestRep* login_req) {
    bool present = false;
    // With an OTP session, the host comes from USER_HOST, and otherwise from AUTH_SERVICE. A
    // missing field and an empty one are refused alike.
    const std::string host =
        field_text(init_msg, session ? FIDS::USER_HOST : FIDS::AUTH_SERVICE, &present);
    if (host.empty()) {
        ZLOG_S(VORN_LOG_ERROR, (session ? "Server sent invalid init msg, cannot find OTP host\n"
                                        : "Server sent invalid init msg, cannot find auth host\n"));
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }
    request->method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    request->url().protocol("https");
    request->url().host(host.c_str());
    // A session sends its id and token as headers. Without one, the user, serial and password go
    // as headers, carried only by the https protocol.
    if (session) {
        request->url().path("XMLTokenAuth");
        request->header().append("Accept-Encoding", "deflate");
        request->header().append("X-Zbv-ZbvSessionId", session->session_id);
        request->header().append("X-Zbv-Auth-Token", session->auth_token);
    } else {
        request->url().path("LunorTokenAuth/getToken");
        request->header().append("X-Zbv-Username", who.user);
        request->header().append("X-Zbv-Serial", who.serial);
        request->header().append("X-Zbv-Password", who.passwd);
    }
    return 0;
}

int token_login_from_reply(int transport_result, const HttpResponse2& response,
                           RT_RequestRep* login_req) {
    // A nonzero transport result means the server was not reached, so the response is never read.
    if (transport_result != 0) {
        ZLOG_S(VORN_LOG_ERROR,
               "Error receiving response from auth server: " << transport_result << "\n");
        login_req->key = kAuthServerError;
        return RT_E_NO_CONN;
    }
    const int status = static_cast<int>(response.status());
    // For 401, the server's reason becomes the key so the caller can show why access was denied.
    // The log line uses the escaped form of that reason.
    if (status == 401) {
        ZLOG_S(VORN_LOG_ERROR, "Error authenticating: " << outside_text(response.reason()) << "\n");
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
    // The response body is taken byte for byte as the token of the login request.
    login_req->auth_token.assign(static_cast<const char*>(response.content()),
                                 response.content_size());
    return 0;
}

// ---------------------------------------------------------------- Diffie-Hellman login

DhLoginKeys::DhLoginKeys() = default;

DhLoginKeys::~DhLoginKeys() {
    OPENSSL_cleanse(ivec, sizeof ivec);
}

void DhLoginKeys::clear() {
    // Unlike the destructor, which uses OPENSSL_cleanse, clear zeroes the IV with memset.
    cipher.reset();
    std::memset(ivec, 0, sizeof ivec);
}

int build_dh_login_request(const RT_Message& init_msg, const ConnectionInfo& who, uint32_t now_secs,
                           RT_RequestRep* login_req, DhLoginKeys* keys) {
    bool has_generator = false;
    bool has_salt = false;
    const std::string generator = field_text(init_msg, FIDS::GENERATOR, &has_generator);
    const std::string salt = field_text(init_msg, FIDS::SALT, &has_salt);
    int prime_size = 0;
    const char* prime_text = init_msg.get_permissions(&prime_size);
    const std::string prime =
        prime_text ? std::string(prime_text, static_cast<size_t>(prime_size)) : std::string();
    // The salt and generator must be present, the salt exactly kSaltSize bytes long, and the prime
    // (carried in the permissions field) non-empty.
    if (!has_salt || salt.size() != kSaltSize || !has_generator || prime.empty()) {
        // A server can send this on every reconnect.
        ZLOG_SITE_S(VORN_LOG_ERROR, "Invalid params in init_msg ->" << outside_message(init_msg));
        login_req->key = kInvalidInit;
        return RT_E_PROTOCOL;
    }
    void* dh = nullptr;
    DH_Guard guard(dh);
    // Drops any cipher left from an earlier login, so a failure below leaves none in keys.
    keys->cipher.reset();

    // The offset is the low nibble of the first salt byte. For example, a first byte of 0x3A gives
    // offset 10, so the IV starts at salt[10].
    const size_t o = static_cast<unsigned char>(salt[0]) & 0x0F;
    std::memcpy(keys->ivec, salt.data() + o, sizeof keys->ivec);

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
    // A non-library failure and a library failure differ only in their log text; both are reported
    // as RT_E_UNKNOWN.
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
    // For a 256-byte prime, the key is 256 bits, so at least 32 bytes of shared secret are needed.
    const size_t key_bytes = static_cast<size_t>(key_bits) / 8;
    if (agreement.secret.size() < key_bytes) {
        ZLOG_S(VORN_LOG_ERROR, "Couldn't compute DH shared key: secret too short\n");
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }
    std::unique_ptr<AES> aes(new AES(key_bits, agreement.secret.data(), keys->ivec));
    if (!aes->valid()) {
        login_req->key = kCannotBuild;
        return RT_E_UNKNOWN;
    }

    WipedBytes plain;
    credentials_plaintext(who, now_secs, keys->ivec, &plain.bytes);
    // The plaintext is already block-aligned, so the cipher text has the same length. plain is
    // wiped when the function returns.
    std::string cipher_text(plain.bytes.size(), '\0');
    aes->encrypt(plain.bytes.data(), &cipher_text[0], plain.bytes.size());
    // The cipher moves to keys only after a successful encryption, for the caller to use later in
    // the session.
    keys->cipher = std::move(aes);

    fill_login_request(login_req, AUTH_DH);
    login_req->auth_token.swap(cipher_text);
    // The login carries the encrypted credentials as its token and the client's public value, in
    // hex, as its key.
    login_req->key = agreement.client_public_hex;
    return 0;
}

} // namespace ZBV
