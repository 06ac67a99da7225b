// The login requests built from the server's init message, without a socket:
// the token service request and the login request made of its reply, and the
// Diffie-Hellman login decrypted by the server's half of the key agreement.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peers/sim_server.h"
#include "support/log_capture.h"
#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/LoginBuilder.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/encryption.h"

namespace {

using namespace ZBV;

// Builds the credentials the builders read, filling only user, serial and passwd; every other
// field of ConnectionInfo keeps its default.
ConnectionInfo credentials(const char* user, const char* serial, const char* password) {
    ConnectionInfo who;
    who.user = user;
    who.serial = serial;
    who.passwd = password;
    return who;
}

// Serializes into a buffer sized by approx_serialize_size, then trims it to the n bytes serialize
// reports. A failed serialize yields an empty string, so every later find on it fails the test
// rather than reading garbage.
std::string request_text(const HttpRequest2& request) {
    std::string text(request.approx_serialize_size(), '\0');
    size_t n = 0;
    if (request.serialize(&text[0], &n, false) != 0) return std::string();
    text.resize(n);
    return text;
}

// ---------------------------------------------------------------- token login

TEST(TokenServiceRequest, EachFormAsksItsHostWithItsHeadersInOrder) {
    const ConnectionInfo who = credentials("joe", "77", "s3cr3t");
    const std::string session_id = "sid-1";
    const std::string token = "tok-1";
    const TokenLoginSession session{session_id, token};
    // A null session selects the password form and a non-null one the session form. A null host
    // leaves that field out of the init message, while "" sends it present but empty.
    struct Row {
        const char* name;
        const TokenLoginSession* session;
        const char* auth_host;
        const char* user_host;
        int result;
        std::string text; // start line and header lines; or the ERROR line
    } rows[] = {
        {"password form", nullptr, "auth.example:8443", "otp.example", 0,
         "GET /LunorTokenAuth/getToken HTTP/1.1\r\nHost: auth.example:8443\r\n"
         "X-Zbv-Username: joe\r\nX-Zbv-Serial: 77\r\nX-Zbv-Password: s3cr3t\r\n"},
        {"session form", &session, "auth.example", "otp.example:9443", 0,
         "GET /XMLTokenAuth HTTP/1.1\r\nHost: otp.example:9443\r\n"
         "Accept-Encoding: deflate\r\nX-Zbv-ZbvSessionId: sid-1\r\nX-Zbv-Auth-Token: tok-1\r\n"},
        {"password form without its host", nullptr, nullptr, "otp.example", RT_E_PROTOCOL,
         "Server sent invalid init msg, cannot find auth host"},
        {"password form with an empty host", nullptr, "", "otp.example", RT_E_PROTOCOL,
         "Server sent invalid init msg, cannot find auth host"},
        {"session form without its host", &session, "auth.example", nullptr, RT_E_PROTOCOL,
         "Server sent invalid init msg, cannot find OTP host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RT_Message init;
        // The fields are appended only for non-null hosts, which is what separates the "without
        // its host" rows from the "empty host" row.
        if (row.auth_host) init.append(FIDS::AUTH_SERVICE, row.auth_host);
        if (row.user_host) init.append(FIDS::USER_HOST, row.user_host);
        HttpRequest2 request;
        RT_RequestRep login;
        vorn_test::StderrCapture log;
        EXPECT_EQ(row.result,
                  build_token_service_request(init, who, row.session, &request, &login));
        if (row.result != 0) {
            EXPECT_TRUE(log.has(row.text)) << log.text();
            // On failure the request's key carries only the generic "Server sent invalid init
            // msg", while the captured log holds the specific reason.
            EXPECT_EQ("Server sent invalid init msg", login.key);
            continue;
        }
        // A successful build writes nothing to stderr.
        EXPECT_EQ("", log.text());
        EXPECT_EQ("https", request.url().protocol());
        std::string text = request_text(request);
        // Host comes from the URL; the rest of the lines in the order sent.
        EXPECT_EQ(0u, text.find(row.text.substr(0, row.text.find("\r\n") + 2))) << text;
        // at is the offset of the last non-Host line found. Each later expected line must be found
        // at or after it, which enforces the header order while allowing other headers in between.
        size_t at = 0;
        for (size_t line = 0; line < row.text.size();) {
            // Every success row ends in CRLF, so each find here returns a real position and end
            // never wraps.
            const size_t end = row.text.find("\r\n", line) + 2;
            const std::string want = row.text.substr(line, end - line);
            const size_t found = text.find(want);
            EXPECT_NE(std::string::npos, found) << want;
            if (found != std::string::npos) {
                // Host is exempt from the order check because it is produced from the URL,
                // wherever serialize places it.
                if (want.compare(0, 5, "Host:") != 0) {
                    EXPECT_LE(at, found) << want;
                    at = found;
                }
            }
            line = end;
        }
    }
}

TEST(TokenServiceReply, OnlyA200BecomesALoginRequest) {
    struct Row {
        const char* name;
        int transport;
        int status;
        const char* reason;
        std::string body;
        int result;
        std::string key; // the request's key: the error text on failure
        const char* log;
    } rows[] = {
        {"200", 0, 200, "OK", std::string("token-\0\x01\xFF", 9), 0, "", nullptr},
        {"401", 0, 401, "Unauthorized", "", RT_E_ACCESS, "Unauthorized",
         "Error authenticating: Unauthorized"},
        {"503", 0, 503, "Unavailable", "", RT_E_NO_CONN,
         "Error receiving response from auth server",
         "Error receiving response from auth server: Unavailable(503)"},
        {"transport failure", 111, 0, "", "", RT_E_NO_CONN,
         "Error receiving response from auth server",
         "Error receiving response from auth server: 111"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse2 response;
        // The status is cast from int so that the table can hold any code, including 0 for the
        // transport row.
        response.status(static_cast<HttpStatus>(row.status)).reason(row.reason);
        response.set_content(row.body.data(), row.body.size());
        RT_RequestRep login;
        vorn_test::StderrCapture log;
        // A nonzero transport value reports RT_E_NO_CONN even though the status is 0, and the log
        // names the number ("111") instead of a reason and status.
        EXPECT_EQ(row.result, token_login_from_reply(row.transport, response, &login));
        EXPECT_EQ(row.key, login.key);
        // Rows with a log line are failures: the request stays untagged (-1) and carries no token.
        if (row.log) {
            EXPECT_TRUE(log.has(row.log)) << log.text();
            EXPECT_EQ(-1, login.tag);
            EXPECT_TRUE(login.auth_token.empty());
            continue;
        }
        // A good reply turns into login request tag 3 with the body as its auth token.
        EXPECT_EQ(3, login.tag);
        EXPECT_EQ(RT_Request::REQUEST_TYPE_LOGIN, login.type);
        EXPECT_EQ("LOGIN", login.service);
        EXPECT_EQ(LOGIN_CLIENT_ID, login.options);
        EXPECT_EQ(row.body, login.auth_token); // byte for byte
        // The token's bytes must not appear in the log.
        EXPECT_EQ(std::string::npos, log.text().find("token-"));
    }
}

// ---------------------------------------------------------------- Diffie-Hellman login

std::string salt_starting_with(unsigned char first) {
    // Builds a 32-byte salt whose first byte is chosen by the test, followed by 0x41, 0x42 and so
    // on. The first byte's low nibble is what picks the IV offset below.
    std::string salt;
    for (int i = 0; i < 32; ++i) salt.push_back(static_cast<char>(i == 0 ? first : 0x40 + i));
    return salt;
}

// The init message carries the server's public value as its key, the prime as its permissions,
// generator "02" and the binary salt with an explicit length, since the salt may begin with 0x00.
RT_Message dh_init(const vorn_sim::SimDhServer& server, int bits, const std::string& salt) {
    RT_Message init;
    init.set_key(server.public_hex().c_str());
    init.set_permissions(vorn_sim::dh_prime_hex(bits));
    init.append(FIDS::GENERATOR, "02");
    init.append(FIDS::SALT, salt.data(), static_cast<int>(salt.size()));
    return init;
}

TEST(DiffieHellmanLogin, TheServerDecryptsTheCredentialsStampAndPadding) {
    // plain_head is user, then "-serial" only when the serial is non-empty, then ":password", a
    // NUL and the 4 bytes of now, high byte first. For example, "u", "12", "pw" and 0x5F5E0FFF
    // give "u-12:pw\0" followed by 5F 5E 0F FF.
    struct Row {
        const char* user;
        const char* serial;
        const char* password;
        int bits;
        unsigned char salt_first;
        uint32_t now;
        std::string plain_head; // before the padding
        size_t plain_size;
    } rows[] = {
        // 1 + 1 + 3 + 4 = 9: 7 bytes of padding, one block.
        {"a", "", "bb", 1024, 0x00, 0x01020304u, std::string("a:bb\0\x01\x02\x03\x04", 9), 16},
        // 1 + 3 + 1 + 3 + 4 = 12.
        {"u", "12", "pw", 1536, 0x1F, 0x5F5E0FFFu, std::string("u-12:pw\0\x5F\x5E\x0F\xFF", 12),
         16},
        // Exactly 32 bytes: a whole block of padding.
        {"abcdefghij", "", "0123456789abcdef", 2048, 0xF7, 0u,
         std::string("abcdefghij:0123456789abcdef\0\0\0\0\0", 32), 48},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.user);
        vorn_sim::SimDhServer server(row.bits);
        const std::string salt = salt_starting_with(row.salt_first);
        // The IV is 16 salt bytes starting at the first byte's low nibble. 0x00 gives offset 0,
        // 0x1F gives 15 (bytes 15 to 30) and 0xF7 gives 7, so a 32-byte salt always covers the
        // slice.
        const std::string iv = salt.substr(row.salt_first & 0x0F, 16);
        RT_RequestRep login;
        DhLoginKeys keys;
        vorn_test::StderrCapture log;
        ASSERT_EQ(0, build_dh_login_request(dh_init(server, row.bits, salt),
                                            credentials(row.user, row.serial, row.password),
                                            row.now, &login, &keys));
        EXPECT_EQ("", log.text());
        EXPECT_EQ(2, login.tag);
        EXPECT_EQ(RT_Request::REQUEST_TYPE_LOGIN, login.type);
        EXPECT_EQ("LOGIN", login.service);
        EXPECT_EQ(LOGIN_CLIENT_ID, login.options);
        // The key sent is the client's public value, and only uppercase hex digits are accepted.
        EXPECT_EQ(std::string::npos, login.key.find_first_not_of("0123456789ABCDEF"));
        EXPECT_EQ(iv, std::string(reinterpret_cast<const char*>(keys.ivec), 16));
        ASSERT_NE(nullptr, keys.cipher);
        std::string plain;
        // Only the server's half of the agreement, fed the client's public value and the IV, can
        // recover the plaintext from auth_token.
        ASSERT_TRUE(server.decrypt(login.key, iv, login.auth_token, &plain));
        // The padding is taken from the IV's leading bytes. Row one needs 16 - 9 = 7 of them; row
        // three is already 32 bytes long, so it gains a full 16 and reaches 48.
        const size_t pad = row.plain_size - row.plain_head.size();
        EXPECT_EQ(row.plain_head + iv.substr(0, pad), plain);
    }
}

// What the connection keeps: parameters that are missing change nothing;
// once they are there, the old cipher goes and the salt's IV comes.
TEST(DiffieHellmanLogin, RefusedInitMessagesLeaveTheirErrorText) {
    vorn_sim::SimDhServer server(1024);
    const std::string salt = salt_starting_with(0x03);
    struct Row {
        const char* name;
        // salt false omits the salt field; salt_size is the length appended when it is present,
        // with 31 being one byte short.
        bool salt;
        size_t salt_size;
        bool generator;
        bool prime;
        const char* server_value; // null: the server's own
        int result;
        const char* key;
        const char* log;
        bool keys_replaced;
    } rows[] = {
        {"no salt", false, 32, true, true, nullptr, RT_E_PROTOCOL, "Server sent invalid init msg",
         "Invalid params in init_msg ->", false},
        {"salt of 31 bytes", true, 31, true, true, nullptr, RT_E_PROTOCOL,
         "Server sent invalid init msg", "Invalid params in init_msg ->", false},
        {"no generator", true, 32, false, true, nullptr, RT_E_PROTOCOL,
         "Server sent invalid init msg", "Invalid params in init_msg ->", false},
        {"no prime", true, 32, true, false, nullptr, RT_E_PROTOCOL, "Server sent invalid init msg",
         "Invalid params in init_msg ->", false},
        {"server value 1", true, 32, true, true, "1", RT_E_UNKNOWN, "Couldn't build login request",
         "Couldn't compute DH shared key: generator or server value out of range", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RT_Message init;
        // A server value of "1" passes the parameter checks but is rejected when the shared key is
        // computed.
        init.set_key(row.server_value ? row.server_value : server.public_hex().c_str());
        if (row.prime) init.set_permissions(vorn_sim::dh_prime_hex(1024));
        if (row.generator) init.append(FIDS::GENERATOR, "02");
        if (row.salt) init.append(FIDS::SALT, salt.data(), static_cast<int>(row.salt_size));
        DhLoginKeys keys;
        // The keys are preset with an IV of nines and a live cipher, so the test can tell whether
        // a refused init message touched them.
        const unsigned char old_iv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        std::memcpy(keys.ivec, old_iv, sizeof old_iv);
        keys.cipher.reset(new AES(128, old_iv, old_iv));
        RT_RequestRep login;
        vorn_test::StderrCapture log;
        EXPECT_EQ(row.result,
                  build_dh_login_request(init, credentials("a", "", "bb"), 0, &login, &keys));
        EXPECT_EQ(row.key, login.key);
        EXPECT_TRUE(log.has(row.log)) << log.text();
        EXPECT_TRUE(login.auth_token.empty());
        // A missing or short parameter leaves the old cipher and IV in place. Once all parameters
        // are present, the cipher is dropped even though the key computation then fails.
        EXPECT_EQ(row.keys_replaced, keys.cipher == nullptr);
        const std::string iv(reinterpret_cast<const char*>(keys.ivec), 16);
        // The replacement IV comes from salt offset 3, because this salt starts with 0x03.
        EXPECT_EQ(row.keys_replaced ? salt.substr(3, 16)
                                    : std::string(reinterpret_cast<const char*>(old_iv), 16),
                  iv);
    }
}

TEST(DiffieHellmanLogin, NoCredentialReachesTheLog) {
    vorn_sim::SimDhServer server(1024);
    RT_RequestRep login;
    DhLoginKeys keys;
    // Logging is captured at VORN_LOG_ALL, so even the most detailed lines are checked for
    // credentials.
    vorn_test::StderrCapture log(VORN_LOG_ALL);
    ASSERT_EQ(0, build_dh_login_request(dh_init(server, 1024, salt_starting_with(0)),
                                        credentials("joe", "77", "s3cr3t-pass"), 7, &login, &keys));
    // Neither the password nor the user name may appear anywhere in the captured output.
    EXPECT_EQ(std::string::npos, log.text().find("s3cr3t"));
    EXPECT_EQ(std::string::npos, log.text().find("joe"));
}

} // namespace
