// Outside text in log lines: a server, an HTTP peer or a fetched
// configuration cannot end a log line early or forge further lines.
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>
#include <string>

#include "peers/md_server_peer.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/log_text.h"
#include "vorn/sys/networking.h"

using namespace ZBV;
using vorn_test::MdServerPeer;
using vorn_test::PeerEncoder;
using vorn_test::StderrCapture;

namespace {

// Starts with a real newline and then text shaped like an error-level log header. Each test puts
// it into outside text and uses has_forged_line to check that no log line begins with it.
const char kForged[] = "\nERROR[12/14 00:00:00] forged.cpp:1 forged line";

// Starts at -1 so the KILL case can show that record_exit ran, since that case expects 0
// afterwards.
int g_exit_code = -1;
// Passed to set_exit_function, so a KILL control message records its exit code here instead of
// ending the test process.
void record_exit(int code) {
    g_exit_code = code;
}

// True when some line of the log starts like a forged one.
bool has_forged_line(const std::string& log) {
    // Only a real newline before the header matches. The escaped form has a backslash and an 'n'
    // there instead, so it does not count.
    return log.find("\nERROR[12/14 00:00:00] forged") != std::string::npos;
}

} // namespace

// Each row is checked through the string function and through the stream wrapper. The two forms
// must agree byte for byte, the empty row included.
TEST(OutsideText, ControlBytesAndBackslashesAreEscaped) {
    const struct {
        std::string in;
        const char* out;
    } rows[] = {
        {"plain text", "plain text"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
        // Well-formed UTF-8 stays; every byte outside it is escaped, and so
        // are the C1 controls, whose 8-bit introducer 0x9B drives terminals.
        {"\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0",
         "\xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"\x9b"
         "31m",
         "\\x9b31m"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xff"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xe2\x82x", "\\xe2\\x82x"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.out, escaped_outside_text(r.in));
        std::ostringstream os;
        os << outside_text(r.in);
        EXPECT_EQ(r.out, os.str());
    }
    // With true, as passed here, the output differs from outside-text escaping: hex digits come
    // out upper case, a backslash stays single, and the newline and the well-formed two-byte
    // sequence pass unchanged. 0x9B is still escaped, both alone and after 0xC2.
    EXPECT_EQ("a\\x9B\\xC2\\x9Bb\\\xc3\xa9\n", hex_escaped_controls("a\x9b\xc2\x9b"
                                                                    "b\\\xc3\xa9\n",
                                                                    true));
    // A null C string prints nothing.
    std::ostringstream null_text;
    null_text << outside_text(static_cast<const char*>(nullptr));
    EXPECT_EQ("", null_text.str());
}

// A printed message is cut where no escape or character breaks, and says
// how long it was.
TEST(OutsideText, PrintedFormsAreCutWithTheirFullLength) {
    // A cut never splits an escape or a character. In "01234567\\x1bz" (13 bytes) the four-byte
    // escape covers bytes 8 to 11, so a cut at 10 would split it and only 8 bytes are kept. In
    // "012345\\x1bz" the escape ends exactly at byte 10 and stays. The note always gives the full
    // length.
    const struct {
        const char* what;
        std::string printed;
        size_t limit;
        std::string out;
    } rows[] = {
        {"short", "short", 10, "short"},
        {"exactly the limit", "0123456789", 10, "0123456789"},
        {"one byte over", "0123456789k", 10, "0123456789... 11 bytes, the first 10 shown\n"},
        {"an escape across the cut", "01234567\\x1bz", 10,
         "01234567... 13 bytes, the first 8 shown\n"},
        {"a short escape across the cut", "012345678\\nz", 10,
         "012345678... 12 bytes, the first 9 shown\n"},
        {"an escape ending at the cut", "012345\\x1bz", 10,
         "012345\\x1b... 11 bytes, the first 10 shown\n"},
        {"a character across the cut", "01234567\xe2\x82\xac!", 10,
         "01234567... 12 bytes, the first 8 shown\n"},
        {"a character ending at the cut", "012345\xf0\x9f\x98\x80!", 10,
         "012345\xf0\x9f\x98\x80... 11 bytes, the first 10 shown\n"},
        {"about a kilobyte by default", std::string(5000, 'm'), OUTSIDE_PRINT_BYTES,
         std::string(1000, 'm') + "... 5000 bytes, the first 1000 shown\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.out, cut_printed(r.printed, r.limit));
    }
}

TEST(OutsideText, AServerMessageInALogLineIsEscapedAndCut) {
    RT_Message m;
    // The key is over 3000 bytes and carries the forged header, so one call tests both the
    // escaping and the 1000-byte cut.
    m.set_key(("K" + std::string(kForged) + std::string(3000, 'k')).c_str());
    m.set(22, "1\x1b[2J");
    std::ostringstream logged;
    logged << outside_message(m);
    const std::string line = logged.str();
    EXPECT_FALSE(has_forged_line(line)) << line;
    // The escaped key follows the message's own "  T:0 K:" prefix, with the forged header reduced
    // to a literal backslash-n.
    EXPECT_EQ(0u, line.find("  T:0 K:K\\nERROR[12/14 00:00:00] forged.cpp:1 forged linekkk"))
        << line;
    // The 1000 kept bytes plus the prefix and the length note stay under 1100, far below the
    // 3000-plus bytes of the key.
    EXPECT_LE(line.size(), 1100u);
    EXPECT_NE(std::string::npos, line.find(" bytes, the first 1000 shown\n")) << line;
    // The message's own printing stays whole and as it is.
    std::ostringstream whole;
    // Streaming the RT_Message itself still prints the raw key and value, so the escaping happens
    // only where outside_message is used.
    whole << m;
    EXPECT_NE(std::string::npos, whole.str().find("K" + std::string(kForged) + "kkk"));
    EXPECT_NE(std::string::npos, whole.str().find("Val = 1\x1b[2J Size=5\n"));
}

TEST(OutsideText, ControlMessageKeyAndKillReasonCannotForgeLines) {
    ConsumerConnection conn;
    conn.set_exit_function(&record_exit);
    StderrCapture log(VORN_LOG_ALL);
    RT_Message unknown;
    unknown.set_key((std::string("ZZ") + kForged).c_str());
    // An unknown key returns 0 and logs the escaped key, followed by "; Ignoring." on the same
    // line.
    EXPECT_EQ(0, conn.handle_line_ctrl_msg(unknown));
    RT_Message kill;
    kill.set_key("KILL");
    kill.set_error(static_cast<rt_errno>(7), (std::string("bye") + kForged).c_str());
    // KILL returns RT_E_SHUTDOWN and calls the exit function with 0; its error text, escaped,
    // follows "KILL reason: ".
    EXPECT_EQ(RT_E_SHUTDOWN, conn.handle_line_ctrl_msg(kill));
    EXPECT_EQ(0, g_exit_code);
    const std::string text = log.text();
    EXPECT_TRUE(
        log.has("Unknown control message type: ZZ\\nERROR[12/14 00:00:00] forged.cpp:1 forged "
                "line; Ignoring.\n"))
        << text;
    EXPECT_TRUE(log.has("KILL reason: bye\\nERROR[")) << text;
    EXPECT_FALSE(has_forged_line(text)) << text;
}

TEST(OutsideText, UnknownMessageTypeByteIsEscaped) {
    MdServerPeer peer;
    ConsumerConnection conn;
    const int fd = peer.connect_client();
    ASSERT_GE(fd, 0);
    // Non-blocking, so a read with nothing ready does not wait.
    sys_so_set_blocking(fd, false);
    conn.start_session(fd);
    StderrCapture log;
    // The message's type byte is a newline, which the drop line must show as backslash-n before
    // the real line end.
    ASSERT_TRUE(peer.send(PeerEncoder::plain_chunks(PeerEncoder::message('\n', "x"))));
    int result = 0;
    // Up to 100 rounds, each polling the socket and reading only when it is readable. The loop
    // stops as soon as the drop line appears.
    for (int i = 0; i < 100 && !log.has("mtype: "); ++i) {
        int ev = 0;
        sys_poll1(fd, POLLIN, &ev, 20);
        if (ev) result = conn.read_messages();
    }
    EXPECT_EQ(0, result);
    EXPECT_TRUE(log.has("RT: Bad Protocol; Dropping Msg. mtype: \\n\n")) << log.text();
}

TEST(OutsideText, TracedControlMessagesAndHttpPrintersEscapeTheirTexts) {
    ConsumerConnection conn;
    // Trace debug must be on for the keepalive response to be logged. It is cleared right after
    // the text is taken, so later tests start without it.
    Logger::set_debug(DEB_TRACE);
    StderrCapture log(VORN_LOG_ALL);
    RT_Message answer;
    answer.set_key("KA_RESP");
    answer.set_error(static_cast<rt_errno>(3), (std::string("desc") + kForged).c_str());
    EXPECT_EQ(0, conn.handle_line_ctrl_msg(answer));
    const std::string text = log.text();
    Logger::clear_debug();
    EXPECT_TRUE(log.has("Received a Keepalive response:  T:")) << text;
    EXPECT_TRUE(log.has("error desc-> desc\\nERROR[")) << text;
    EXPECT_FALSE(has_forged_line(text)) << text;

    HttpResponse2 rsp;
    // Both the status reason and a header value carry the forged header, and streaming the
    // response must escape each.
    rsp.version(HTTPVERSION_11).status(HTTPSTATUS_OK).reason((std::string("OK") + kForged).c_str());
    rsp.header().append("X-Note", std::string("v") + kForged);
    std::ostringstream r;
    r << rsp;
    EXPECT_FALSE(has_forged_line(r.str())) << r.str();
    EXPECT_NE(std::string::npos, r.str().find(" 200 OK\\nERROR[")) << r.str();
    EXPECT_NE(std::string::npos, r.str().find("X-Note: v\\nERROR[")) << r.str();
}

TEST(OutsideText, ConfigurationWarningsEscapeNamesAndValues) {
    StderrCapture log;
    ConfigFile cfg;
    // The name A\x1b[2J is repeated to draw a duplicate warning. B's value opens a quote that its
    // line never closes, and the warning quoting that value must escape it too.
    std::istringstream in("A\x1b[2J = \"1\"\nA\x1b[2J = \"2\"\nB = \"open\x1b]0;title\n");
    cfg.read(in, false, false);
    EXPECT_TRUE(log.has("Duplicate paramater name A\\x1b[2J")) << log.text();
    EXPECT_TRUE(log.has("value: \"open\\x1b]0;title")) << log.text();
    // No raw ESC byte may reach the log through any warning.
    EXPECT_FALSE(log.has("\x1b")) << log.text();
}
