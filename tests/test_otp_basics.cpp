// One-time-password pieces that need no service: the HMAC password, JSON
// bodies, cookie values and dates, the provisioning counter, KeyCounter, the
// session file and the secret files' mode.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>

#include "support/foreign_process.h"
#include "support/log_capture.h"
#include "vorn/KeyCounter.h"
#include "vorn/Logger.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/otp.h"

namespace {

using namespace ZBV;
using vorn_test::TempDir;

// Writes n bytes as hex, byte i having the value i & 0xff. For example, n = 2 gives "0001" and n =
// 64 gives 64 bytes counting up from zero.
std::string key_bytes_hex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out.push_back(digits[(i >> 4) & 15]);
        out.push_back(digits[i & 15]);
    }
    return out;
}

void write_file(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // An ASSERT inside a void helper returns from the helper only; the calling test goes on.
    ASSERT_NE(nullptr, f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Returns only the permission bits, or 0 when stat fails, so a missing file fails the 0600 checks
// instead of matching them.
mode_t file_mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- the one-time password --------------------------------------------------------------------

// Expected values from an independent HMAC-SHA-512.
TEST(OtpPassword, KnownValues) {
    // Each expected value pairs this 64-byte key with one counter; the 80-byte case below must
    // differ from it only through the counter.
    const std::string key64 = key_bytes_hex(64);
    EXPECT_EQ(
        "2142FD323744CA3EF0518C3E84480F174CA792C7EDE9A2A8E8C5446C51D7F404"
        "E48F7BDE04BDDDC14EFC277D2FFB8F1A91DFAD0B2205BAFC6108BB5385412983",
        otp_password(key64, 0));
    EXPECT_EQ(
        "29882991F70EB28D9FA523A36BCEFBEA1FA59B0F8795D128BFA2E0A401817052"
        "963412A459E8161C2936F915B79DF34425EE51773F669C2254FECD911CC0CE3B",
        otp_password(key64, 1));
    // Only the first 64 bytes of a longer key count.
    EXPECT_EQ(
        "E9DF2BB54070893F3D2D29F776DADEE559049EC119AE3521CD32E379955201ED"
        "44E5048F7FE39987B07D29053A6F3A43EC5AA8742E30D52B4880ED11A079E5D2",
        otp_password(key_bytes_hex(80), 5));
    // A short key is used as it is; upper-case hex digits read the same.
    EXPECT_EQ(
        "6E51B6DB748271C070EBFD80FE52D58A81C79FD5DF972E52789EB0C8110B1053"
        "5C8C71FBF0FA7E1FB28A035AB71C82E1837E957F6485ACBBB459E6E2E4A1CB06",
        otp_password("0102", 5));
    EXPECT_EQ(otp_password("0a0B", 9), otp_password("0A0b", 9));
    // The length is fixed by OTP_LEN whatever the counter.
    EXPECT_EQ(OTP_LEN, otp_password(key64, 123456789).size());
}

TEST(OtpPassword, KeysThatAreNotHexAreRefused) {
    // Empty, odd-length, non-hex, spaced, prefixed and newline-ended keys all give an empty
    // password rather than a partial one.
    for (const char* bad : {"", "0", "abc", "zz", "00 11", "0x11", "11\n"})
        EXPECT_EQ("", otp_password(bad, 0)) << bad;

    TempDir dir;
    ConnectionInfo t;
    t.key = "nothex";
    t.file_name = "k";
    int64_t next = 42;
    vorn_test::StderrCapture log;
    // Through ConnectionInfo a bad key leaves next untouched and logs the key's file_name.
    EXPECT_EQ("", t.generate_otp(0, next));
    EXPECT_EQ(42, next);
    EXPECT_TRUE(log.has("OTP key of k is not hexadecimal")) << log.text();

    t.key = key_bytes_hex(64);
    // A good key gives the same password as otp_password and sets next to the counter plus one,
    // here 0 to 1.
    EXPECT_EQ(otp_password(t.key, 0), t.generate_otp(0, next));
    EXPECT_EQ(1, next);
}

TEST(OtpPassword, DebugLineNeverShowsThePassword) {
    ConnectionInfo t;
    t.key = key_bytes_hex(64);
    vorn_test::StderrCapture log;
    // With DEB_APP set, generate_otp logs the counter with the password masked; debugging is
    // cleared before any expectation can fail.
    Logger::set_debug(DEB_APP);
    int64_t next = 0;
    const std::string otp = t.generate_otp(7, next);
    Logger::clear_debug();
    EXPECT_TRUE(log.has("OTP for counter 7: ****")) << log.text();
    // Checks the first 16 characters of the real password are absent, not just that a mask is
    // present.
    EXPECT_FALSE(log.has(otp.substr(0, 16))) << log.text();
}

// ---- JSON bodies ------------------------------------------------------------------------------

TEST(OtpJson, ValuesAreEscaped) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\"}, \"admin\":\"1", "\\\"}, \\\"admin\\\":\\\"1"},
        {"line\nfeed\r\ttab", "line\\nfeed\\r\\ttab"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.out, json_escape(r.in)) << r.in;

    // json_object writes no members as "{}", keeps the given order and escapes each value.
    EXPECT_EQ("{}", json_object({}));
    EXPECT_EQ("{\"username\":\"jo\\\"e\",\"serial\":\"7\"}",
              json_object({{"username", "jo\"e"}, {"serial", "7"}}));
}

// ---- cookies and dates --------------------------------------------------------------------------

TEST(OtpCookie, SessionValues) {
    const std::string cookie =
        "ZbvSessionId=abc123; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Secure";
    const struct {
        const char* name;
        const char* value;
    } rows[] = {
        {"ZbvSessionId", "abc123"},
        {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
        {"Path", "/"},
        {"Missing", ""},
        {"Secure", ""}, // no delimiter follows it
    };
    // The value is reset to "stale" each round, showing a missing name, or one with no "=" after
    // it, empties the output.
    for (const auto& r : rows) {
        std::string value = "stale";
        find_session_value(value, cookie, r.name, "=", ";");
        EXPECT_EQ(r.value, value) << r.name;
    }
    // The value runs to the end without an end mark; the search is case-sensitive.
    std::string value;
    // The last pair has no ";" after it, so the value runs to the end of the text.
    find_session_value(value, "a=1; ZbvSessionId=last", "ZbvSessionId", "=", ";");
    EXPECT_EQ("last", value);
    // A lower-case name does not match, and the earlier "last" is cleared.
    find_session_value(value, "zbvsessionid=x", "ZbvSessionId", "=", ";");
    EXPECT_EQ("", value);
}

TEST(OtpCookie, DatesRoundTrip) {
    // Unreadable or empty text gives -1. A formatted date uses dashes between day, month and year,
    // fits in 29 characters and parses back to the same time.
    EXPECT_EQ(2139722880, parse_cookie_date("Wed, 21 Oct 2037 07:28:00 GMT"));
    EXPECT_EQ(-1, parse_cookie_date("soon"));
    EXPECT_EQ(-1, parse_cookie_date(""));
    const std::string text = format_cookie_date(2139722880);
    EXPECT_EQ("Wed, 21-Oct-2037 07:28:00 GMT", text);
    EXPECT_LE(text.size(), 29u);
    EXPECT_EQ(2139722880, parse_cookie_date(text));
}

// ---- provisioning reply ----------------------------------------------------------------------

TEST(OtpProvisioning, HexCounters) {
    // Leading spaces and a 0x or 0X prefix are allowed, parsing stops at the first non-hex
    // character ("12zz" gives 18), and leading zeros do not count toward width. All 64 bits are
    // used, so a set top bit prints negative. A failure leaves the output unchanged.
    const struct {
        const char* text;
        bool ok;
        const char* decimal;
    } rows[] = {
        {"1f", true, "31"},
        {"0", true, "0"},
        {"ffffffffffffffff", true, "-1"},
        {"7fffffffffffffff", true, "9223372036854775807"},
        {"  0x1F", true, "31"},
        {"0X10", true, "16"},
        {"0x", true, "0"},
        {"12zz", true, "18"},
        {"000000000000000000001", true, "1"},
        {"", false, ""},
        {"zz", false, ""},
        {"   ", false, ""},
        {"-1", false, ""},
        {"10000000000000000", false, ""}, // 65 bits
    };
    for (const auto& r : rows) {
        std::string decimal = "unchanged";
        EXPECT_EQ(r.ok, hex_counter_to_decimal(r.text, decimal)) << r.text;
        EXPECT_EQ(r.ok ? r.decimal : "unchanged", decimal) << r.text;
    }
}

TEST(OtpProvisioning, QuotedMembersAndMasking) {
    std::string v;
    // find_quoted_after returns the text from the end of the marker to the next quote; it fails
    // when either the marker or the closing quote is missing.
    EXPECT_TRUE(find_quoted_after("{\"key\":\"ABCD\",\"counter\":\"1f\"}", "key\":\"", v));
    EXPECT_EQ("ABCD", v);
    EXPECT_FALSE(find_quoted_after("{\"key\":\"ABCD", "key\":\"", v));
    EXPECT_FALSE(find_quoted_after("{\"counter\":\"1\"}", "key\":\"", v));

    // mask_json_member replaces a matching member's value with "****". The second case shows a
    // member named otpkey masked as well as key, spacing around the colon kept, and an escaped
    // quote inside a value covered by the mask.
    EXPECT_EQ("{\"key\":\"****\",\"counter\":\"1f\"}",
              mask_json_member("{\"key\":\"ABCD\",\"counter\":\"1f\"}", "key"));
    EXPECT_EQ("{\"otpkey\" : \"****\",\"key\":\"****\"}",
              mask_json_member("{\"otpkey\" : \"S1\",\"key\":\"S\\\"2\"}", "key"));
    EXPECT_EQ("no secret", mask_json_member("no secret", "key"));
    // log_safe writes a line feed as \n and ESC as \x1b, so one logged value stays on one line.
    EXPECT_EQ("a\\nb\\x1b", log_safe("a\nb\x1b"));
}

TEST(KeyCounterTest, CopiesMovesAndPrinting) {
    // A default KeyCounter returns empty strings, not null. Printing gives two labelled lines.
    // Self copy-assignment and self move-assignment keep the values, and a moved-from object can
    // be assigned again.
    KeyCounter empty;
    EXPECT_STREQ("", empty.get_key());
    EXPECT_STREQ("", empty.get_counter());

    KeyCounter kc("K", "5");
    std::ostringstream os;
    os << kc;
    EXPECT_EQ("Key: K\nCounter: 5\n", os.str());

    KeyCounter copy(kc);
    copy = copy;
    EXPECT_STREQ("K", copy.get_key());
    KeyCounter other("X", "9");
    other = kc;
    EXPECT_STREQ("5", other.get_counter());

    KeyCounter moved(std::move(other));
    EXPECT_STREQ("K", moved.get_key());
    other = KeyCounter("N", "1"); // a moved-from object may be assigned to
    EXPECT_STREQ("N", other.get_key());
    moved = std::move(moved);
    EXPECT_STREQ("K", moved.get_key());
}

// ---- files ----------------------------------------------------------------------------------

class OtpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets both files in its own TempDir; the log lines checked below name the
        // session file "Keys-Session.data".
        t.file_name = "Keys";
        t.counter_file = dir.file("Keys.data");
        t.session_file = dir.file("Keys-Session.data");
    }
    TempDir dir;
    ConnectionInfo t;
};

TEST_F(OtpFiles, SecretFilesAre0600AndReplacedWhole) {
    // With the process mask at 0, a 0600 result shows the writer sets the mode itself; the mask is
    // restored right after.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(t.write_counter_file("K", "1"));
    ASSERT_TRUE(t.write_session_file("tok", "sid", "Wed, 21 Oct 2037 07:28:00 GMT"));
    ::umask(old_mask);
    EXPECT_EQ(0600u, file_mode(t.counter_file));
    EXPECT_EQ(0600u, file_mode(t.session_file));

    // A file with a longer old content is replaced, not overwritten in place.
    write_file(t.session_file, "a-much-longer-old-token\nold-session-id\nold-expiry-text-here");
    // If the shorter write went over the old bytes in place, the old tail would survive past "E".
    ASSERT_TRUE(t.write_session_file("T", "S", "E"));
    EXPECT_EQ("T\nS\nE", vorn_test::read_file(t.session_file));
    EXPECT_EQ(0600u, file_mode(t.session_file));

    // No temporary is left beside them.
    size_t n = 0;
    // Only names not starting with '.' are counted, so anything beyond the two files, such as a
    // leftover temporary, raises the count.
    DIR* d = ::opendir(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(2u, n);
}

// The file holds token, id and expiry on three lines. A final line feed is dropped but a CR is
// kept. An empty line or fewer than three lines logs "is empty". A CR in the token line logs
// "Malformed". A missing file logs "Unable to read".
TEST_F(OtpFiles, SessionFileReading) {
    const struct {
        const char* content;
        bool ok;
        const char* token;
        const char* id;
        const char* expiry;
        const char* line;
    } rows[] = {
        {"T\nS\nE", true, "T", "S", "E", ""},
        {"T\nS\nWed, 21 Oct 2037 07:28:00 GMT\n", true, "T", "S", "Wed, 21 Oct 2037 07:28:00 GMT",
         ""},
        {"T\nS\nE\r", true, "T", "S", "E\r", ""}, // the expiry keeps its carriage return
        {"T\n\nE", false, "", "", "", "Value in Keys-Session.data is empty"},
        {"T\nS", false, "", "", "", "Value in Keys-Session.data is empty"},
        {"", false, "", "", "", "Value in Keys-Session.data is empty"},
        {"T\r\nS\nE", false, "", "", "", "Malformed Keys-Session.data"},
    };
    for (const auto& r : rows) {
        write_file(t.session_file, r.content);
        std::string token, id, expiry;
        vorn_test::StderrCapture log;
        EXPECT_EQ(r.ok, t.read_session_file(token, id, expiry)) << r.content;
        if (r.ok) {
            EXPECT_EQ(r.token, token);
            EXPECT_EQ(r.id, id);
            EXPECT_EQ(r.expiry, expiry);
        } else {
            EXPECT_TRUE(log.has(r.line)) << log.text();
        }
    }
    ::unlink(t.session_file.c_str());
    std::string token, id, expiry;
    vorn_test::StderrCapture log;
    EXPECT_FALSE(t.read_session_file(token, id, expiry));
    EXPECT_TRUE(log.has("Unable to read Keys-Session.data")) << log.text();
}

// A FIFO or a directory at either file's name is refused at once: a reader that
// opened a FIFO would wait for a writer, holding the consumer or its login.
TEST_F(OtpFiles, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    enum Kind { kFifo, kDirectory };
    enum Which { kCounter, kSession };
    const struct {
        Kind kind;
        Which which;
        const char* line;
    } rows[] = {
        {kFifo, kCounter, "Unable to read OTP counter file"},
        {kDirectory, kCounter, "Unable to read OTP counter file"},
        {kFifo, kSession, "Unable to read Keys-Session.data"},
        {kDirectory, kSession, "Unable to read Keys-Session.data"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << (r.kind == kFifo ? "FIFO" : "directory") << " as the "
                     << (r.which == kCounter ? "counter" : "session") << " file");
        const std::string path = r.which == kCounter ? t.counter_file : t.session_file;
        // The FIFO or directory takes the exact path the reader will open.
        ASSERT_EQ(0, r.kind == kFifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700));
        vorn_test::StderrCapture log;
        // The read runs on another thread, so a reader stuck opening a FIFO shows as a timeout
        // instead of hanging the test.
        auto read = std::async(std::launch::async, [&] {
            std::string a, b, c;
            return r.which == kCounter ? t.read_counter_file(a, b) : t.read_session_file(a, b, c);
        });
        const bool returned = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the read waits for a writer of the FIFO";
        if (!returned) {
            // Let the stuck reader go: a writer that comes and leaves gives it an end of file.
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
        // get() also joins the thread; the read must report failure either way.
        EXPECT_FALSE(read.get());
        EXPECT_TRUE(log.has(r.line)) << log.text();
        // The node is removed so the next row can create its own at the same path.
        ASSERT_EQ(0, r.kind == kFifo ? ::unlink(path.c_str()) : ::rmdir(path.c_str()));
    }
}

TEST_F(OtpFiles, SessionFileWriterAndReaderRefuseTheSameBytes) {
    // Logging is silenced for the 42 writes and reads below and restored at the end.
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    // Control bytes (the line feed ends a line: the reader cannot see it inside
    // one), their neighbours, DEL and bytes above it. The token and the id go
    // into request headers: no control byte there; the expiry keeps them all.
    const struct {
        int byte;
        bool in_header;
    } bytes[] = {{0x00, false}, {0x01, false}, {0x07, false}, {0x09, false}, {0x0D, false},
                 {0x1B, false}, {0x1F, false}, {0x20, true},  {0x41, true},  {0x7E, true},
                 {0x7F, false}, {0x80, true},  {0x9B, true},  {0xFF, true}};
    for (const auto& r : bytes) {
        const int b = r.byte;
        for (int slot = 0; slot < 3; ++slot) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " in value " << slot);
            std::string values[3] = {"T", "S", "E"};
            values[slot] = std::string("a") + static_cast<char>(b) + "z";
            ::unlink(t.session_file.c_str());
            const bool written = t.write_session_file(values[0], values[1], values[2]);
            // The expiry (slot 2) takes every listed byte. Token and id take only bytes marked
            // in_header: space through tilde and everything from 0x80. Control bytes and DEL are
            // refused there.
            EXPECT_EQ(slot == 2 || r.in_header, written);
            // A refused value is written raw, so the reader faces exactly what the writer declined
            // and must refuse it too.
            if (!written)
                write_file(t.session_file, values[0] + "\n" + values[1] + "\n" + values[2]);
            std::string token, id, expiry;
            EXPECT_EQ(written, t.read_session_file(token, id, expiry));
            if (written) {
                EXPECT_EQ(values[0], token);
                EXPECT_EQ(values[1], id);
                EXPECT_EQ(values[2], expiry);
            }
        }
    }
    Logger::log_level(old);
}

TEST_F(OtpFiles, ASessionThatCannotBeStoredIsLoggedMasked) {
    vorn_test::StderrCapture log;
    // An ESC in the token and a CR in the id are both refused, and no file is created.
    EXPECT_FALSE(t.write_session_file("HIDDENtok\x1b[2J", "S", "E"));
    EXPECT_FALSE(t.write_session_file("T", "HIDDENsid\r", "E"));
    EXPECT_NE(0, ::access(t.session_file.c_str(), F_OK));
    // The message names which value failed and shows it as [****]; "HIDDEN" must never reach
    // stderr.
    EXPECT_TRUE(
        log.has("Unable to write to Keys-Session.data: the session's token [****] is empty "
                "or holds a byte the file cannot keep; the session serves this login only"))
        << log.text();
    EXPECT_TRUE(log.has("the session's session id [****]")) << log.text();
    EXPECT_FALSE(log.has("HIDDEN")) << log.text();
}

TEST_F(OtpFiles, SessionFileWriteFailuresAndLineFeeds) {
    vorn_test::StderrCapture log;
    // A line feed in the token and a missing directory both fail with the same log prefix, counted
    // twice.
    EXPECT_FALSE(t.write_session_file("T\nX", "S", "E"));
    t.session_file = dir.file("no/such/dir/Keys-Session.data");
    EXPECT_FALSE(t.write_session_file("T", "S", "E"));
    EXPECT_EQ(2u, log.count("Unable to write to Keys-Session.data")) << log.text();
}

} // namespace
