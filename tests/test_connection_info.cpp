/*
 * Tests, with gtest, how the vorn library turns connection strings into a ConnectionInfoList and
 * writes a list back out with connection_targets_text. Connection strings can come from direct
 * text, from file sources, from attached sockets, from host, user and password properties, or from
 * one-time-password counter files. The helpers print a list as text, write files and give each
 * test its own scratch directory. StderrCapture collects log output so tests can check that
 * passwords and keys are masked. Several tests change process-wide state (the log level, debug
 * flags and ZLN properties) and reset it at the end, because later tests in the same process read
 * it. The ConsumerConnection tests check that the same parsing and printing reach the connection's
 * own members.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/otp.h"
#include "vorn/rt_api.h"

using namespace ZBV;
using vorn_test::read_file;
using vorn_test::StderrCapture;

namespace {

// ---- helpers -----------------------------------------------------------------------

// "user|serial|passwd|host" per target, ";" between targets.
std::string describe(const ConnectionInfoList& list) {
    // Prints the fields of each target in a fixed order: user, serial, passwd, host. For example,
    // a target with user "a", password "1" and host "h1" prints as "a||1|h1". An empty list gives
    // "", which is what the tables expect for input that was refused before any target was taken.
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        // The ";" goes only in front of the second and later targets, so the text has no leading
        // or trailing separator.
        if (i) out += ";";
        out += list[i].user + "|" + list[i].serial + "|" + list[i].passwd + "|" + list[i].host;
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    // trunc lets a loop rewrite the same path with new content. Binary mode writes "\r\n" exactly
    // as given, which the counter-file rows depend on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A directory of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so it is handed the string's own buffer
        // rather than a copy.
        std::string tmpl = std::string(::testing::TempDir()) + "vorn_targets_XXXXXX";
        // If mkdtemp fails, path_ stays empty. The destructor then removes nothing.
        path_ = ::mkdtemp(&tmpl[0]) ? tmpl : std::string();
    }
    ~TempDir() {
        // Removes the directory and everything the test wrote into it. This runs only when mkdtemp
        // succeeded.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    // Only joins the name onto the directory path; the file need not exist yet.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Substring test, used to look for expected and forbidden fragments in captured log text.
bool has(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// ---- connection strings ----------------------------------------------------------------

struct ParseRow {
    const char* input;
    // Expected return value: 0, RT_E_INVAL, or the failure code of a source that cannot be opened,
    // such as ENOENT or 22.
    int rc;
    // On failure this still lists the targets parsed before the bad entry, because parsing keeps
    // them.
    const char* targets; // as describe() prints them
    // The text connection_targets_text rebuilds from the list. Escapes come back decoded, and
    // shared credentials are written out on every target.
    const char* rebuilt; // connection_targets_text of the result
};

TEST(ConnectionString, ParseTable) {
    // Each row is parsed into a fresh list and checked three ways: the return code, the targets,
    // and the rebuilt text.
    const ParseRow rows[] = {
        // user with serial and password; second target takes the credentials
        {"joe-123:secret@srv1|srv2:7000", 0, "joe|123|secret|srv1;joe||secret|srv2:7000",
         "joe-123:secret@srv1|joe:secret@srv2:7000"},
        {"srv1", 0, "|||srv1", "srv1"},
        {"joe@srv1", 0, "joe|||srv1", "joe@srv1"},
        {"joe:pw@srv1:6681", 0, "joe||pw|srv1:6681", "joe:pw@srv1:6681"},
        // "+" stays a plus sign; %2B decodes to one, %20 to a blank
        {"a+b:p+w@h", 0, "a+b||p+w|h", "a+b:p+w@h"},
        {"a%2Bb:p%20w@h", 0, "a+b||p w|h", "a+b:p w@h"},
        // escaped separators; the password may hold further ":"
        {"u%40x:p%7Cq%2F%25@h", 0, "u@x||p|q/%|h", "u@x:p|q/%@h"},
        {"u:pa:ss@h", 0, "u||pa:ss|h", "u:pa:ss@h"},
        {"a-b-c:p@h", 0, "a|b-c|p|h", "a-b-c:p@h"},
        {"u:p@h/path?q=1#frag", 0, "u||p|h", "u:p@h"},
        {"u:@h", 0, "u|||h", "u@h"},
        // a later target's own user wins; its password comes with it
        {"a:1@h1|b@h2|h3", 0, "a||1|h1;b|||h2;a||1|h3", "a:1@h1|b@h2|a:1@h3"},
        // an empty user takes the first target's user and password, not its serial
        {"a-9:1@h1|:2@h2", 0, "a|9|1|h1;a||1|h2", "a-9:1@h1|a:1@h2"},
        {"u:p@&workstation&", 0, "u||p|&workstation&", "u:p@&workstation&"},
        // a text before ":" that is not file or reg is a user name
        {"files:pw@h", 0, "files||pw|h", "files:pw@h"},
        {"file", 0, "|||file", "file"},
        // malformed: no host, empty entries
        {"", RT_E_INVAL, "", ""},
        {"u@", RT_E_INVAL, "", ""},
        {"u:p@/x", RT_E_INVAL, "", ""},
        {"/h", RT_E_INVAL, "", ""},
        {"|h", RT_E_INVAL, "", ""},
        {"a@h1||h2", RT_E_INVAL, "a|||h1", "a@h1"},
        {"a@h1|", RT_E_INVAL, "a|||h1", "a@h1"},
        // control bytes in a decoded credential or host
        {"u%0D:p@h", RT_E_INVAL, "", ""},
        {"u:p%0Ax@h", RT_E_INVAL, "", ""},
        {"u-s%00:p@h", RT_E_INVAL, "", ""},
        {"u:p@h%0D%0A", RT_E_INVAL, "", ""},
        {"ok@h1|u:p%00@h2", RT_E_INVAL, "ok|||h1", "ok@h1"},
        // reg sources never work here; earlier targets stay
        {"reg:HKEY_LOCAL_MACHINE\\x", 22, "", ""},
        // exactly "file" or "reg" before the first ":" makes a source, even
        // when a user name with a password was meant
        {"file:pw@h", ENOENT, "", ""},
        {"reg:pw@h", 22, "", ""},
        {"u:p@h1|reg:x", 22, "u||p|h1", "u:p@h1"},
        // attach targets need a descriptor number naming a stream socket
        {"@&attach_socket&", RT_E_INVAL, "", ""},
        {"x@&attach_socket&", RT_E_INVAL, "", ""},
        {"+7@&attach_socket&", RT_E_INVAL, "", ""},
        {"7 @&attach_socket&", RT_E_INVAL, "", ""},
        {"99999999999@&attach_socket&", RT_E_INVAL, "", ""},
        {"u:p@h|&attach_socket&", RT_E_INVAL, "u||p|h", "u:p@h"},
    };
    // log_level returns the previous level, so it can be put back after the table. The rows that
    // are meant to fail would otherwise fill the output.
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    for (const ParseRow& r : rows) {
        // A new list for every row, since parse_connection_targets appends to the list it is
        // given.
        ConnectionInfoList list;
        EXPECT_EQ(r.rc, parse_connection_targets(r.input, list)) << r.input;
        EXPECT_EQ(r.targets, describe(list)) << r.input;
        EXPECT_EQ(r.rebuilt, connection_targets_text(list)) << r.input;
    }
    Logger::log_level(old);
}

TEST(ConnectionString, ParsingAppendsAndLaterTargetsTakeTheListsFirstCredentials) {
    ConnectionInfoList list;
    // The second call appends to what the first call left. Its host-only entry "h1" takes the user
    // and password of the list's first target but not its serial, while "x:y@h2" keeps its own
    // credentials.
    ASSERT_EQ(0, parse_connection_targets("boss-1:pw@h0", list));
    ASSERT_EQ(0, parse_connection_targets("h1|x:y@h2", list));
    EXPECT_EQ("boss|1|pw|h0;boss||pw|h1;x||y|h2", describe(list));
}

TEST(ConnectionString, NullIsRefused) {
    ConnectionInfoList list;
    // Null input is refused before anything is added.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets(nullptr, list));
    EXPECT_TRUE(list.empty());
}

TEST(ConnectionString, UrlPreparation) {
    // "+" is escaped to %2B in the user and password, and "//" is put in front. Input that already
    // starts with "/" is returned as it stands, and empty input gives just "//".
    EXPECT_EQ("//a%2Bb:p%2B@h", make_url_from_connection("a+b:p+@h"));
    EXPECT_EQ("/x", make_url_from_connection("/x"));
    EXPECT_EQ("//", make_url_from_connection(""));
}

TEST(ConnectionString, MaskingHidesEveryPassword) {
    const struct {
        const char* entry;
        const char* shown;
    } rows[] = {
        {"u:pw@h", "u:****@h"},
        {"u-1:pw@h:7000", "u-1:****@h:7000"},
        {"u@h", "u@h"},
        {"u:@h", "u:@h"},
        {"h:7000", "h:7000"},
        {"u:p@ss@h", "u:****@h"},
        {"u:p/w@h", "u:****@h"},
        {"u:pw@", "u:****@"},
        {"//u:pw@h", "//u:****@h"},
        {"file://u:pw@h/x.cfg", "file://u:****@h/x.cfg"},
        {"file:/etc/x.cfg", "file:/etc/x.cfg"},
        {"/x", "/x"},
        {"/u:pw@h", "/u:****@h"},
        {"", ""},
        // Cut where parsing cuts: the first "@" of the authority ends the
        // user part, an "@" behind the authority is no part of it.
        {"u:pw@h/x@y", "u:****@h/x@y"},
        {"file://u:pw@h/a@b.cfg", "file://u:****@h/a@b.cfg"},
        {"u%40x:p%40w@h", "u%40x:****@h"},
        // An unescaped "@" in a user name or password: all behind the name.
        {"john@corp:s3cret@h", "john@****@h"},
        {"u:p@ss:x@h", "u:****@h"},
    };
    // The password becomes four stars; the user, the host and anything after the authority stay. A
    // row with no password, or with an empty one, is unchanged.
    for (const auto& r : rows) EXPECT_EQ(r.shown, mask_connection_entry(r.entry)) << r.entry;
}

TEST(ConnectionString, LogLinesNeverShowThePassword) {
    // The trace level makes the parser log each entry it handles. Debug is cleared right after the
    // log text is taken.
    Logger::set_debug(DEB_TRACE);
    StderrCapture log(VORN_LOG_ALL);
    ConnectionInfoList list;
    EXPECT_EQ(0, parse_connection_targets("joe:TopSecret1@srv", list));
    // No host, so the entry is refused. The log line still shows only the masked text "joe:****@".
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("joe:TopSecret2@", list));
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("joe:TopSecret3%0D@srv", list));
    // A reg source returns 22, and the name logged with the open failure is masked.
    EXPECT_EQ(22, parse_connection_targets("reg://joe:TopSecret4@x", list));
    // A raw line break in an entry cannot forge a log line.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("joe:TopSecret5@srv\nFORGED", list));
    // A mistyped leading "/" leaves no user part, but the text stays hidden.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("/joe:TopSecret6@srv", list));
    // An unescaped "@" in the user name: parsing cuts at it, so the password
    // would land in the host; the target is refused instead.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("joe@corp:TopSecret7@srv", list));
    // Parsing cuts at the first "@", so "Secret8@srv" would become the host. The test expects that
    // entry to be refused, like the one above it.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets("joe:Top@Secret8@srv", list));
    const std::string text = log.text();
    Logger::clear_debug();
    // The trace line puts braces around the user and the masked password, followed by "@" and the
    // host.
    EXPECT_TRUE(has(text, "parse_connection_info {joe}:{****}@srv")) << text;
    EXPECT_TRUE(has(text, "Retrieving RT_CONNECTION from: joe:****@")) << text;
    EXPECT_TRUE(has(text, "Unable to open:reg://joe:****@x")) << text;
    // The raw line feed shows up as "?" inside one log line. The next check makes sure no log line
    // starts with the injected text.
    EXPECT_TRUE(has(text, "joe:****@srv?FORGED")) << text;
    EXPECT_FALSE(has(text, "\nFORGED")) << text;
    EXPECT_TRUE(
        has(text, "host holds an \"@\" (write it as %40 in a user name or password): joe@****@srv"))
        << text;
    EXPECT_FALSE(has(text, "TopSecret")) << text;
    // Checked separately, because masking has to hide everything up to the last "@" of the
    // authority, not just the text before the first one.
    EXPECT_FALSE(has(text, "Secret8")) << text;
}

// ---- configuration sources -------------------------------------------------------------

class ConnectionSource : public ::testing::Test {
protected:
    // Writes the text into the test's directory and returns it in the "file:<path>" form that the
    // parser reads as a source.
    std::string source(const std::string& name, const std::string& text) {
        write_file(dir.file(name), text);
        return "file:" + dir.file(name);
    }
    // Each fixture instance makes its own directory, so tests never see each other's files.
    TempDir dir;
};

TEST_F(ConnectionSource, ConnectionKeyGivesAllItsTargets) {
    // The RT_CONNECTION value in a source is parsed like a direct string: the serial is split off,
    // the escapes are decoded, and later hosts share the credentials.
    const std::string src = source("two.cfg", "RT_CONNECTION = \"u1-9:p%2B1@hA|hB:7001\"\n");
    ConnectionInfoList list;
    ASSERT_EQ(0, parse_connection_targets(src.c_str(), list));
    EXPECT_EQ("u1|9|p+1|hA;u1||p+1|hB:7001", describe(list));
    EXPECT_EQ("u1-9:p+1@hA|u1:p+1@hB:7001", connection_targets_text(list));

    // A "file" URL with three slashes and a source among host entries.
    list.clear();
    const std::string mixed = "boss:pw@h0|file://" + dir.file("two.cfg") + "|h9";
    ASSERT_EQ(0, parse_connection_targets(mixed.c_str(), list));
    EXPECT_EQ("boss||pw|h0;u1|9|p+1|hA;boss||pw|hB:7001;boss||pw|h9", describe(list));
}

TEST_F(ConnectionSource, HostUserPasswordFallbackIsTakenAsItStands) {
    // An empty RT_CONNECTION makes the parser fall back to RT_HOST, RT_USER and RT_PASSWD. Those
    // values are taken literally: %41 is not decoded, but "-5" is still split off as the serial.
    const std::string src = source("fallback.cfg",
                                   "RT_CONNECTION = \"\"\n"
                                   "RT_HOST = \"hC:7002\"\nRT_USER = \"u2-5\"\n"
                                   "RT_PASSWD = \"p+2%41\"\n");
    ConnectionInfoList list;
    ASSERT_EQ(0, parse_connection_targets(src.c_str(), list));
    EXPECT_EQ("u2|5|p+2%41|hC:7002", describe(list));
    EXPECT_EQ("u2-5:p+2%41@hC:7002", connection_targets_text(list));

    // Appends to the list from the first source. A source with only RT_HOST takes the user and
    // password of the list's first target but not its serial.
    const std::string host_only = source("host_only.cfg", "RT_HOST = \"hD\"\n");
    ASSERT_EQ(0, parse_connection_targets(host_only.c_str(), list));
    EXPECT_EQ("u2|5|p+2%41|hC:7002;u2||p+2%41|hD", describe(list));
}

TEST_F(ConnectionSource, FailuresEndTheParse) {
    // Has neither RT_CONNECTION nor RT_HOST, so there is no target to take.
    const std::string empty = source("empty.cfg", "# nothing here\nOTHER = \"x\"\n");
    // The carriage return inside the quoted password is a control byte, so the target is refused.
    const std::string crlf = source("crlf.cfg",
                                    "RT_HOST = \"h\"\nRT_USER = \"u\"\n"
                                    "RT_PASSWD = \"bad\r\"\n");
    const std::string self = "file:" + dir.file("self.cfg");
    // The file's RT_CONNECTION names the file itself after one host.
    write_file(dir.file("self.cfg"), "RT_CONNECTION = \"h1|" + self + "\"\n");
    const std::string missing = "file:" + dir.file("missing.cfg");

    StderrCapture log(VORN_LOG_ALL);
    ConnectionInfoList list;
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets(empty.c_str(), list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets(crlf.c_str(), list));
    EXPECT_TRUE(list.empty());
    // A missing file returns the failure code from opening it, not RT_E_INVAL, and adds nothing.
    EXPECT_EQ(2, parse_connection_targets(missing.c_str(), list));
    EXPECT_TRUE(list.empty());
    // A source naming itself stops instead of recursing without end.
    EXPECT_EQ(RT_E_INVAL, parse_connection_targets(self.c_str(), list));
    // "h1" was appended before the nested reference to the same file was refused, so the list is
    // not empty.
    EXPECT_FALSE(list.empty());
    const std::string text = log.text();
    EXPECT_TRUE(has(text, "Retrieving RT_CONNECTION from: " + empty)) << text;
    EXPECT_TRUE(has(text, "Unable to open:" + missing)) << text;
}

// ---- attached sockets ------------------------------------------------------------------

class Descriptor {
public:
    // Owns one descriptor number and closes it on destruction if it is not negative. -1 marks
    // "none".
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // The decimal form, used as the user part of an "N@&attach_socket&" entry.
    std::string text() const { return std::to_string(fd_); }

private:
    int fd_;
};

TEST(AttachSocket, OnlyAnOpenStreamSocketIsAdopted) {
    int pair[2];
    // A connected stream socket pair; this is the only kind of descriptor the test expects to be
    // adopted.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    Descriptor a(pair[0]), b(pair[1]);
    int dpair[2];
    // A datagram pair, which must be refused even though it is a socket.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, dpair));
    Descriptor da(dpair[0]), db(dpair[1]);
    TempDir dir;
    write_file(dir.file("plain"), "x");
    // A regular file, which must be refused because it is not a socket.
    Descriptor file(::open(dir.file("plain").c_str(), O_RDONLY));
    ASSERT_GE(file.get(), 0);
    // dup then close gives a number that was valid a moment ago but is now closed.
    int closed_fd = ::dup(a.get());
    ::close(closed_fd);

    ConnectionInfoList list;
    const std::string good = a.text() + "@&attach_socket&";
    ASSERT_EQ(0, parse_connection_targets(good.c_str(), list));
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(list[0].is_attach_socket());
    sys_socket_t sock = 0;
    // attached_socket returns the adopted descriptor through the pointer and 0 as its result.
    EXPECT_EQ(0, list[0].attached_socket(&sock));
    EXPECT_EQ(a.get(), sock);
    // The rebuilt text is the same as the input, since an attach target has no password or serial.
    EXPECT_EQ(good, connection_targets_text(list));

    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    // Refused user parts: a datagram socket, a regular file, a closed number, a leading zero with
    // trailing junk, a negative sign, and an empty string.
    for (const std::string& user : {da.text(), file.text(), std::to_string(closed_fd),
                                    "0" + a.text() + "x", "-" + a.text(), std::string("")}) {
        list.clear();
        const std::string bad = user + "@&attach_socket&";
        EXPECT_EQ(RT_E_INVAL, parse_connection_targets(bad.c_str(), list)) << bad;
        EXPECT_TRUE(list.empty()) << bad;
        // This builds the target directly, without parsing, to show that attached_socket checks
        // the descriptor itself.
        ConnectionInfo t;
        t.host = ATTACH_SOCKET_HOST;
        t.user = user;
        // sock is preset to 5 so the next check shows it is overwritten with SYS_INVALID_SOCKET
        // when the call fails.
        sock = 5;
        EXPECT_EQ(RT_E_INVAL, t.attached_socket(&sock)) << bad;
        EXPECT_EQ(SYS_INVALID_SOCKET, sock);
    }
    Logger::log_level(old);
}

// ---- resolution ---------------------------------------------------------------------------

TEST(Resolve, NamesAddressesPortsAndServices) {
    const struct {
        const char* host;
        unsigned int ip;
        unsigned short port;
    } rows[] = {
        {"127.0.0.1", 0x7F000001u, 6681},
        {"10.1.2.3:7000", 0x0A010203u, 7000},
        {"192.168.0.255:65535", 0xC0A800FFu, 65535},
        {"localhost", 0x7F000001u, 6681}, // from the hosts file, no DNS
        {"localhost:1", 0x7F000001u, 1},
    };
    for (const auto& r : rows) {
        ConnectionInfo t;
        t.host = r.host;
        unsigned int ip = 0;
        unsigned short port = 0;
        EXPECT_EQ(0, t.resolve(&ip, &port)) << r.host;
        EXPECT_EQ(r.ip, ip) << r.host;
        EXPECT_EQ(r.port, port) << r.host;
    }

    ConnectionInfo bad_port;
    bad_port.host = "127.0.0.1:no-such-service-here";
    unsigned int ip = 0;
    unsigned short port = 0;
    // A port part that is neither a number nor a known service name makes resolve fail.
    EXPECT_NE(0, bad_port.resolve(&ip, &port));

    // The service check needs "http" in the services database. Systems without that database skip
    // only this last part.
    if (::getservbyname("http", "tcp") == nullptr)
        GTEST_SKIP() << "this system has no services database";
    ConnectionInfo service;
    service.host = "127.0.0.1:http";
    EXPECT_EQ(0, service.resolve(&ip, &port));
    EXPECT_EQ(80, port);
}

// ---- host, user and password -------------------------------------------------------------

class HostUserForm : public ::testing::Test {
protected:
    // ZLN properties are process-wide. They are cleared before and after each test so that no test
    // sees another test's values.
    void SetUp() override { clear_properties(); }
    void TearDown() override { clear_properties(); }
    // Clearing here means setting each property to the empty string, which the code treats as not
    // set.
    static void clear_properties() {
        for (const char* name : {"RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"})
            ZLN::set_property(name, "");
    }
};

TEST_F(HostUserForm, GivenArgumentsAreTakenUnchanged) {
    ConnectionInfoList list;
    ASSERT_EQ(0, parse_connection_targets("a@h1|h2", list));
    // Replaces the list that was parsed first with one target. The arguments are taken unchanged
    // (%41 stays, "+" stays), but the serial is still split off at "-".
    ASSERT_EQ(0, set_host_user_target("h:1", "u%41-7", "p+w", list));
    EXPECT_EQ("u%41|7|p+w|h:1", describe(list));
    EXPECT_EQ("u%41-7:p+w@h:1", connection_targets_text(list));
}

TEST_F(HostUserForm, NullsComeFromTheProperties) {
    // With all three arguments null, the RT_CONNECTION property is parsed as a single target.
    ZLN::set_property("RT_CONNECTION", "cu-1:c+p@ch:5|x");
    ConnectionInfoList list;
    ASSERT_EQ(0, set_host_user_target(nullptr, nullptr, nullptr, list));
    // The whole property is one target: "|" is no separator here.
    EXPECT_EQ("cu|1|c+p|ch:5|x", describe(list));

    // RT_HOST and RT_PASSWD now override the host and password from RT_CONNECTION. The user and
    // serial still come from RT_CONNECTION.
    ZLN::set_property("RT_HOST", "ph");
    ZLN::set_property("RT_PASSWD", "pp");
    ASSERT_EQ(0, set_host_user_target(nullptr, nullptr, nullptr, list));
    EXPECT_EQ("cu|1|pp|ph", describe(list));

    // A given user replaces both the user and the serial from the property.
    ASSERT_EQ(0, set_host_user_target(nullptr, "given", nullptr, list));
    EXPECT_EQ("given||pp|ph", describe(list));

    ZLN::set_property("RT_CONNECTION", "");
    ZLN::set_property("RT_USER", "pu-3");
    // An empty password argument is kept empty rather than falling back to a property. The user
    // comes from RT_USER, since RT_CONNECTION is now empty.
    ASSERT_EQ(0, set_host_user_target("gh", nullptr, "", list));
    EXPECT_EQ("pu|3||gh", describe(list));
}

TEST_F(HostUserForm, RefusalsLeaveTheListUnchanged) {
    ConnectionInfoList list;
    ASSERT_EQ(0, parse_connection_targets("keep@h", list));
    StderrCapture log(VORN_LOG_ALL);
    // No host argument and no host property, so the call is refused.
    EXPECT_EQ(RT_E_INVAL, set_host_user_target(nullptr, "u", "p", list));
    EXPECT_EQ(RT_E_INVAL, set_host_user_target("", "u", "p", list));
    EXPECT_EQ(RT_E_INVAL, set_host_user_target("h", "u\r\nX-Evil: 1", "p", list));
    EXPECT_EQ(RT_E_INVAL, set_host_user_target("h", "u", "p\n", list));
    // The attach-socket host cannot be set through this form.
    EXPECT_EQ(RT_E_INVAL, set_host_user_target("&attach_socket&", "x", "p", list));
    // A property that may have been cut short is not used: 255 characters
    // is all the facade hands out, so a longer value looks the same.
    ZLN::set_property("RT_CONNECTION", std::string(300, 'h').c_str());
    EXPECT_EQ(RT_E_INVAL, set_host_user_target(nullptr, "u", "p", list));
    // "u:p@" plus 251 characters makes 255, the limit, so the value is refused. It cannot be told
    // apart from one that was cut short.
    ZLN::set_property("RT_CONNECTION", ("u:p@" + std::string(251, 'h')).c_str());
    EXPECT_EQ(RT_E_INVAL, set_host_user_target(nullptr, "u", "p", list));
    // None of the refused calls touched the target parsed at the start.
    EXPECT_EQ("keep|||h", describe(list));
    const std::string text = log.text();
    EXPECT_TRUE(has(text, "host name not specified")) << text;
}

TEST_F(HostUserForm, PropertiesUpTo254CharactersAreUsedWhole) {
    const std::string host(250, 'h');
    // 4 plus 250 is 254 characters, one below the limit, so the value is used whole.
    ZLN::set_property("RT_CONNECTION", ("u:p@" + host).c_str());
    ConnectionInfoList list;
    ASSERT_EQ(0, set_host_user_target(nullptr, nullptr, nullptr, list));
    EXPECT_EQ("u||p|" + host, describe(list));
}

TEST_F(HostUserForm, DebugLineMasksThePassword) {
    Logger::set_debug(DEB_TRACE);
    StderrCapture log(VORN_LOG_ALL);
    ConnectionInfoList list;
    // Password and key tests look for the masked form and for the missing secret.
    ASSERT_EQ(0, set_host_user_target("h", "u-1", "Hidden99", list));
    const std::string text = log.text();
    Logger::clear_debug();
    EXPECT_TRUE(has(text, "set_connection {u}:{****}@h")) << text;
    EXPECT_FALSE(has(text, "Hidden99")) << text;
}

// ---- one-time-password targets ---------------------------------------------------------------

class OtpForm : public ::testing::Test {
protected:
    // Wraps set_otp_targets and passes the test's own directory as the counter-file directory and
    // the fixture's list as the output.
    int set(const char* hosts, const char* user, const char* file, const char* key,
            const char* counter, bool force, bool machine = false) {
        return set_otp_targets(hosts, user, file, key, counter, dir.path().c_str(), force, machine,
                               list);
    }
    TempDir dir;
    ConnectionInfoList list;
};

TEST_F(OtpForm, MissingArgumentsLeaveTheListUnchanged) {
    ASSERT_EQ(0, parse_connection_targets("keep@h", list));
    StderrCapture log(VORN_LOG_ALL);
    EXPECT_EQ(RT_E_INVAL, set(nullptr, "u", "f", "K", "1", false));
    EXPECT_EQ(RT_E_INVAL, set("h", nullptr, "f", "K", "1", false));
    EXPECT_EQ(RT_E_INVAL, set("h", "u", nullptr, "K", "1", false));
    // With force set, the key and the counter both have to be given.
    EXPECT_EQ(RT_E_INVAL, set("h", "u", "f", nullptr, "1", true));
    EXPECT_EQ(RT_E_INVAL, set("h", "u", "f", "K", nullptr, true));
    // A control byte in the user name is refused like a missing argument.
    EXPECT_EQ(RT_E_INVAL, set("h", "u\r", "f", "K", "1", true));
    EXPECT_EQ("keep|||h", describe(list));
    const std::string text = log.text();
    EXPECT_TRUE(has(text, "host name not specified")) << text;
    EXPECT_TRUE(has(text, "user not specified")) << text;
    EXPECT_TRUE(has(text, "file name not specified")) << text;
    EXPECT_TRUE(has(text, "OTP key and counter must be provided when force_input is set to true"))
        << text;
}

TEST_F(OtpForm, NewCounterFileAndOneTargetPerHost) {
    {
        StderrCapture log(VORN_LOG_ALL);
        // No counter file exists yet, so one is created from the given key and counter. machine is
        // set to true. The ".DATA" suffix is matched without regard to case and removed to give
        // the base name "Keys".
        ASSERT_EQ(0, set("h1|h2:7000", "u-s1", "Keys.DATA", "ABCD", "5", false, true));
        EXPECT_TRUE(has(log.text(), "No existing counter file found")) << log.text();
        EXPECT_TRUE(has(log.text(), "Created a new counter file " + dir.file("Keys.data")))
            << log.text();
        // The key must not appear in any log line.
        EXPECT_FALSE(has(log.text(), "ABCD")) << log.text();
    }
    ASSERT_EQ(2u, list.size());
    for (const ConnectionInfo& t : list) {
        EXPECT_TRUE(t.is_otp_connection());
        // The user "u-s1" is split into user and serial. OTP targets have an empty password.
        EXPECT_EQ("u", t.user);
        EXPECT_EQ("s1", t.serial);
        EXPECT_EQ("", t.passwd);
        EXPECT_EQ("Keys", t.file_name);
        EXPECT_EQ("ABCD", t.key);
        EXPECT_EQ("5", t.counter);
        EXPECT_EQ(dir.file("Keys.data"), t.counter_file);
        EXPECT_EQ(dir.file("Keys-Session.data"), t.session_file);
        EXPECT_TRUE(t.machine_account);
    }
    EXPECT_EQ("h1", list[0].host);
    EXPECT_EQ("h2:7000", list[1].host);
    // The OTP text form is user-serial:file:key:counter@host, repeated for each host.
    EXPECT_EQ("u-s1:Keys:ABCD:5@h1|u-s1:Keys:ABCD:5@h2:7000", connection_targets_text(list));

    // The counter file holds the key, a line feed and the counter, with no trailing newline. It is
    // created with mode 0600.
    EXPECT_EQ("ABCD\n5", read_file(dir.file("Keys.data")));
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("Keys.data").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(OtpForm, BaseNames) {
    const struct {
        const char* given;
        const char* base;
    } rows[] = {{"Keys.DATA", "Keys"}, {"x.data", "x"},     {".data", ".data"},
                {"k.dat", "k.dat"},    {"a.b.Data", "a.b"}, {"plain", "plain"}};
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    for (const auto& r : rows) {
        // Every call replaces the list, so it always holds exactly one target.
        ASSERT_EQ(0, set("h", "u", r.given, "AB", "1", true)) << r.given;
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(r.base, list[0].file_name) << r.given;
        EXPECT_EQ(dir.file(std::string(r.base) + ".data"), list[0].counter_file);
        EXPECT_EQ(dir.file(std::string(r.base) + "-Session.data"), list[0].session_file);
        EXPECT_FALSE(list[0].machine_account);
    }
    Logger::log_level(old);
}

TEST_F(OtpForm, AnExistingCounterFileWinsUnlessForced) {
    // An existing file with CRLF and padding. Without force, its values are used after trimming,
    // and the file is left exactly as it was.
    write_file(dir.file("k.data"), "FILEKEY\r\n  42 \n");
    {
        StderrCapture log(VORN_LOG_ALL);
        ASSERT_EQ(0, set("h", "u", "k", "0A1B2C", "7", false));
        EXPECT_TRUE(has(log.text(),
                        "Found an existing counter file, use the values in the file "
                        "instead. If this is not desired, pls set the flag "
                        "force_input as true"))
            << log.text();
    }
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("FILEKEY", list[0].key);
    EXPECT_EQ("42", list[0].counter);
    EXPECT_EQ("FILEKEY\r\n  42 \n", read_file(dir.file("k.data")));

    {
        StderrCapture log(VORN_LOG_ALL);
        // With force, the given key and counter replace the file's contents and the list's values.
        ASSERT_EQ(0, set("h", "u", "k", "0A1B2C", "7", true));
        EXPECT_TRUE(has(log.text(),
                        "Flag force_input is set to true, will use the inputted "
                        "counter value and overwrite the value in current counter "
                        "file if it exists"))
            << log.text();
    }
    EXPECT_EQ("0A1B2C", list[0].key);
    EXPECT_EQ("7", list[0].counter);
    EXPECT_EQ("0A1B2C\n7", read_file(dir.file("k.data")));
}

TEST_F(OtpForm, WithoutCounterFileBothValuesAreNeeded) {
    ASSERT_EQ(0, parse_connection_targets("keep@h", list));
    StderrCapture log(VORN_LOG_ALL);
    // "none" has no counter file and force is off, so both values must be given. Unlike the
    // refusals in the earlier tests, these calls leave the list empty.
    EXPECT_EQ(RT_E_INVAL, set("h", "u", "none", "K", nullptr, false));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(RT_E_INVAL, set("h", "u", "none", nullptr, "1", false));
    EXPECT_EQ(RT_E_INVAL, set("h", "u", "none", "K\nX", "1", false));
    EXPECT_TRUE(list.empty());
    // The counter file cannot be written.
    EXPECT_EQ(RT_E_INVAL, set_otp_targets("h", "u", "k", "AB", "1", dir.file("no/such").c_str(),
                                          true, false, list));
    EXPECT_TRUE(list.empty());
    const std::string text = log.text();
    EXPECT_TRUE(has(text, "OTP counter not provided")) << text;
    EXPECT_TRUE(has(text, "OTP key not provided")) << text;
    EXPECT_TRUE(has(text, "Unable to write OTP counter file " + dir.file("no/such/k.data")))
        << text;
}

TEST_F(OtpForm, KeysTheCounterFileCannotHoldAreRefused) {
    const struct {
        const char* what;
        std::string key;
    } rows[] = {
        {"letters beyond F", "ABCX"},
        {"an odd number of digits", "ABC"},
        {"a control byte", std::string("AB\x01"
                                       "C")},
        {"an escape", std::string("AB\x1b[2J")},
        {"longer than the counter file's reader takes", std::string(OTP_KEY_MAX_DIGITS + 2, 'A')},
        {"ten megabytes", std::string(10u << 20, 'A')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        StderrCapture log(VORN_LOG_ALL);
        EXPECT_EQ(RT_E_INVAL, set("h", "u", "k", r.key.c_str(), "1", true));
        EXPECT_TRUE(has(log.text(), "OTP key is not hexadecimal or longer than")) << log.text();
        EXPECT_TRUE(list.empty()); // as for a key with a line feed
        // No counter file was created for a refused key.
        EXPECT_NE(0, ::access(dir.file("k.data").c_str(), F_OK));
    }
    // The longest key accepted is read back from its counter file.
    const std::string longest(OTP_KEY_MAX_DIGITS, 'f');
    // The longest key allowed and the most negative 64-bit counter both survive writing and
    // reading back.
    ASSERT_EQ(0, set("h", "u", "k", longest.c_str(), std::to_string(INT64_MIN).c_str(), true));
    std::string key, counter;
    ASSERT_TRUE(list[0].read_counter_file(key, counter));
    EXPECT_EQ(longest, key);
    EXPECT_EQ(std::to_string(INT64_MIN), counter);
}

TEST_F(OtpForm, DebugLineMasksTheKey) {
    Logger::set_debug(DEB_TRACE);
    StderrCapture log(VORN_LOG_ALL);
    ASSERT_EQ(0, set("h", "u", "k", "5EC7E77A", "1", true));
    const std::string text = log.text();
    Logger::clear_debug();
    EXPECT_TRUE(has(text, "set_connection {u}:{****}@h")) << text;
    EXPECT_FALSE(has(text, "5EC7E77A")) << text;
}

// ---- counter file ---------------------------------------------------------------------------

TEST(CounterFile, ReadingRules) {
    TempDir dir;
    ConnectionInfo t;
    // Each row is written to the same path and read twice: once as strings and once with the
    // counter as a 64-bit number.
    t.counter_file = dir.file("c.data");
    const struct {
        const char* content;
        bool ok;
        const char* key;
        const char* counter;
        int64_t number;
    } rows[] = {
        {"K\n1", true, "K", "1", 1},
        {"K\r\n 12 \n", true, "K", "12", 12},
        {"K\n-3", true, "K", "-3", -3},
        {"K\nabc", true, "K", "abc", 0},
        {"K\n99999999999999999999", true, "K", "99999999999999999999", 0},
        {"K\n", false, "", "", 0},
        {"K", false, "", "", 0},
        {"\n5", false, "", "", 0},
        {"K\n   ", false, "", "", 0},
    };
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    for (const auto& r : rows) {
        write_file(t.counter_file, r.content);
        std::string key, counter;
        // The string read trims the line end and surrounding blanks. It fails when the key or the
        // counter is empty or missing.
        EXPECT_EQ(r.ok, t.read_counter_file(key, counter)) << r.content;
        if (r.ok) {
            EXPECT_EQ(r.key, key);
            EXPECT_EQ(r.counter, counter);
        }
        int64_t number = -99;
        std::string key2;
        EXPECT_EQ(r.ok, t.read_counter_file(key2, number)) << r.content;
        if (r.ok) {
            EXPECT_EQ(r.number, number) << r.content;
        }
    }
    // Far larger than any key and counter.
    write_file(t.counter_file, "K\n" + std::string(200000, '1'));
    std::string key, counter;
    EXPECT_FALSE(t.read_counter_file(key, counter));
    Logger::log_level(old);

    // The 64-bit overload writes the number in decimal after the key line.
    EXPECT_TRUE(t.write_counter_file("NEWKEY", int64_t{-7}));
    EXPECT_EQ("NEWKEY\n-7", read_file(t.counter_file));
}

TEST(CounterFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDir dir;
    write_file(dir.file("victim"), "untouched");
    // The counter path is a symbolic link to another file. Writing must put a regular file in
    // place of the link and leave the target untouched.
    ASSERT_EQ(0, ::symlink(dir.file("victim").c_str(), dir.file("c.data").c_str()));
    ConnectionInfo t;
    t.counter_file = dir.file("c.data");
    EXPECT_TRUE(t.write_counter_file("K", "1"));
    EXPECT_EQ("untouched", read_file(dir.file("victim")));
    EXPECT_EQ("K\n1", read_file(dir.file("c.data")));
}

// ---- the connection's members -----------------------------------------------------------------

TEST(ConsumerConnectionTargets, SetParseAndShow) {
    ConsumerConnection conn;
    size_t size = 99;
    // A new connection reports an empty text and a size of 0. The size is written through the
    // pointer.
    EXPECT_STREQ("", conn.get_connection_info(&size));
    EXPECT_EQ(0u, size);

    ASSERT_EQ(0, conn.set_connection_info("joe-123:pw@srv1|srv2:7000"));
    const char* text = conn.get_connection_info(&size);
    EXPECT_STREQ("joe-123:pw@srv1|joe:pw@srv2:7000", text);
    // The size is the length of the rebuilt text. A null size pointer is also accepted.
    EXPECT_EQ(std::strlen(text), size);
    EXPECT_STREQ("joe-123:pw@srv1|joe:pw@srv2:7000", conn.get_connection_info(nullptr));
    EXPECT_EQ(2u, conn.get_connection_infos().size());

    // A new string replaces the list; a failure keeps what was parsed before it.
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    // A new string replaces the old list. "a@h1" was parsed before the empty entry failed, so it
    // stays.
    EXPECT_EQ(RT_E_INVAL, conn.set_connection_info("a@h1||h2"));
    Logger::log_level(old);
    EXPECT_STREQ("a@h1", conn.get_connection_info(&size));
    EXPECT_EQ(4u, size);

    // parse_connection_info appends (the caller holds the lock).
    conn.lock();
    EXPECT_EQ(0, conn.parse_connection_info("b:q@h3"));
    conn.unlock();
    EXPECT_STREQ("a@h1|b:q@h3", conn.get_connection_info(nullptr));

    // The three-argument overload is the host, user and password form. It replaces the whole list.
    ASSERT_EQ(0, conn.set_connection_info("hx", "ux-1", "px"));
    EXPECT_STREQ("ux-1:px@hx", conn.get_connection_info(nullptr));
}

TEST(ConsumerConnectionTargets, NullStringIsTheHostUserFormWithNulls) {
    // RT_CONNECTION is emptied so that the separate host, user and password properties are used.
    ZLN::set_property("RT_CONNECTION", "");
    ZLN::set_property("RT_HOST", "prop-host:7001");
    ZLN::set_property("RT_USER", "pu");
    ZLN::set_property("RT_PASSWD", "pp");
    ConsumerConnection conn;
    // The cast selects the single-string overload with a null argument, which behaves like the
    // host form with three nulls.
    EXPECT_EQ(0, conn.set_connection_info(static_cast<const char*>(nullptr)));
    EXPECT_STREQ("pu:pp@prop-host:7001", conn.get_connection_info(nullptr));
    for (const char* name : {"RT_HOST", "RT_USER", "RT_PASSWD"}) ZLN::set_property(name, "");
}

TEST(ConsumerConnectionTargets, OneTimePasswordForm) {
    TempDir dir;
    ConsumerConnection conn;
    const LogLevel old = Logger::log_level(VORN_LOG_NONE);
    // The OTP overload takes the hosts, user, file name, key, counter, counter directory, force
    // and machine-account flag. It makes one target per host.
    ASSERT_EQ(0, conn.set_connection_info("h1|h2", "u-s", "Keys.data", "AB12", "3",
                                          dir.path().c_str(), true, false));
    Logger::log_level(old);
    EXPECT_STREQ("u-s:Keys:AB12:3@h1|u-s:Keys:AB12:3@h2", conn.get_connection_info(nullptr));
    const std::vector<ConnectionInfo> infos = conn.get_connection_infos();
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ(dir.file("Keys-Session.data"), infos[1].session_file);
}

} // namespace
