/*
 * Tests the process-wide ZLN property store and log. Properties are set and read by name through
 * fixed-size buffers and can be loaded from a file or an HTTP peer, either replacing every
 * property or adding to them. The log is opened on a path, filtered by a level and closed.
 * Properties and the log level are global state shared by all tests. So tests use their own names,
 * and the log fixture restores the level it changed. Temporary files carry the process id and
 * VORN_TEST_KIND in their names so that concurrent runs do not collide.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/https_peer.h"
#include "support/log_capture.h"
#include "vorn/rt_api.h"

using vorn_test::read_file;
using ZBV::ZLN;

namespace {

// TMPDIR is used only when set and not empty; otherwise /tmp.
std::string temp_path(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vorn_zln_" +
           std::to_string(::getpid()) + "_" + VORN_TEST_KIND + "_" + name;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Reads into a MAX_PROPERTY_SIZE buffer and returns it as a string up to its first zero byte. If
// len is given, it receives the count get_property returned.
std::string get(const char* name, const char* def = nullptr, size_t* len = nullptr) {
    char buf[ZLN::MAX_PROPERTY_SIZE];
    const size_t n = ZLN::get_property(name, buf, def);
    if (len != nullptr) *len = n;
    return buf;
}

// ---------------------------------------------------------------------------
// Properties

TEST(ZlnProperty, UnknownNameWithNullDefaultZeroesWholeBuffer) {
    // With a null default, an unknown name returns 0 and every byte of the buffer is zeroed, not
    // just the first.
    char buf[ZLN::MAX_PROPERTY_SIZE];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(ZLN::get_property("zln.never.set", buf, nullptr), 0u);
    for (size_t i = 0; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;

    std::memset(buf, 0x55, sizeof buf);
    // A default is copied (4 bytes for "dflt") and the rest of the buffer is still zeroed.
    EXPECT_EQ(ZLN::get_property("zln.never.set", buf, "dflt"), 4u);
    EXPECT_STREQ(buf, "dflt");
    for (size_t i = 4; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;
}

// Values longer than 255 characters come back cut to 255, and the returned count says so.
TEST(ZlnProperty, LengthLimits) {
    struct Case {
        size_t value_len;
        size_t expect_len;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{254, 254}, Case{255, 255}, Case{256, 255},
                          Case{300, 255}, Case{5000, 255}}) {
        SCOPED_TRACE(c.value_len);
        std::string value(c.value_len, 'v');
        // Cycling letters make the cut position visible in the content.
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
        ZLN::set_property("zln.long", value.c_str());
        // Eight extra 0x55 bytes past MAX_PROPERTY_SIZE detect any write beyond the stated size.
        char buf[ZLN::MAX_PROPERTY_SIZE + 8];
        std::memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(ZLN::get_property("zln.long", buf, "default"), c.expect_len);
        EXPECT_EQ(std::string(buf), value.substr(0, c.expect_len));
        EXPECT_EQ(buf[ZLN::MAX_PROPERTY_SIZE - 1], 0);
        // Exactly MAX_PROPERTY_SIZE bytes are written, no more.
        for (size_t i = ZLN::MAX_PROPERTY_SIZE; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x55) << i;
    }
}

// The second set replaces the first, and the default "x" is not used because the name exists.
TEST(ZlnProperty, SetReplacesAllValues) {
    ZLN::set_property("zln.letter", "a");
    ZLN::set_property("zln.letter", "b");
    size_t len = 0;
    EXPECT_EQ(get("zln.letter", "x", &len), "b");
    EXPECT_EQ(len, 1u);
}

// A null value is stored as an existing empty property, so get returns "" and 0, not the default.
TEST(ZlnProperty, NullValueIsEmptyNotDefault) {
    ZLN::set_property("zln.nullvalue", nullptr);
    size_t len = 99;
    EXPECT_EQ(get("zln.nullvalue", "fallback", &len), "");
    EXPECT_EQ(len, 0u);
}

// Each file made through file() is recorded and removed in TearDown, even when the test fails.
class ZlnLoad : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string& f : m_files) ::unlink(f.c_str());
    }
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = temp_path(name);
        write_file(path, text);
        m_files.push_back(path);
        return path;
    }
    std::vector<std::string> m_files;
};

// A load with false drops every property set before it, zln.before included. "%A%" expands to A's
// value from earlier in the same file. Of B's two quoted values, get returns the first. A load
// with true keeps A and replaces B. Loading the same file again with false drops A.
TEST_F(ZlnLoad, ReplaceOrAppend) {
    ZLN::set_property("zln.before", "kept?");
    const std::string first =
        file("first.cfg", "A = \"one\"\nB = \"two\" \"second\"\nC = \"%A%-x\"\n");
    ASSERT_EQ(ZLN::load_properties(first.c_str(), false), ZBV::RT_NO_ERROR);
    EXPECT_EQ(get("zln.before", "gone"), "gone");
    EXPECT_EQ(get("A"), "one");
    EXPECT_EQ(get("B"), "two");
    EXPECT_EQ(get("C"), "one-x"); // expanded

    const std::string second = file("second.cfg", "B = \"new\"\nD = \"four\"\n");
    ASSERT_EQ(ZLN::load_properties(second.c_str(), true), ZBV::RT_NO_ERROR);
    EXPECT_EQ(get("A"), "one");
    EXPECT_EQ(get("B"), "new");
    EXPECT_EQ(get("D"), "four");

    ASSERT_EQ(ZLN::load_properties(second.c_str(), false), ZBV::RT_NO_ERROR);
    EXPECT_EQ(get("A", "none"), "none");
    EXPECT_EQ(get("B"), "new");
}

// A missing file, a null source, an unreachable https server and the ftp and reg schemes all give
// RT_E_NOT_FOUND. Because each call asks to add, the property set before them survives.
TEST_F(ZlnLoad, SourcesThatFail) {
    ZLN::set_property("zln.survivor", "still here");
    const std::string missing = temp_path("does-not-exist.cfg");
    EXPECT_EQ(ZLN::load_properties(missing.c_str(), true), ZBV::RT_E_NOT_FOUND);
    EXPECT_EQ(ZLN::load_properties(nullptr, true), ZBV::RT_E_NOT_FOUND);
    for (const char* uri : {"https://127.0.0.1:1/x.cfg", "ftp://127.0.0.1/x.cfg", "reg://HKLM/x"}) {
        EXPECT_EQ(ZLN::load_properties(uri, true), ZBV::RT_E_NOT_FOUND) << uri;
    }
    EXPECT_EQ(get("zln.survivor"), "still here");
}

// The peer answers the queued replies in order. The 200 reply is loaded. The 404 reply fails the
// load and its body is not read as properties.
TEST_F(ZlnLoad, FromHttpPeer) {
    vorn_test::HttpsPeer peer;
    peer.push_reply(vorn_test::PeerReply::status(200, "OK", "HTTP_A = \"from peer\"\n"));
    peer.push_reply(vorn_test::PeerReply::status(404, "Not Found", "HTTP_B = \"no\"\n"));
    ASSERT_EQ(ZLN::load_properties(peer.url("/props.cfg").c_str(), false), ZBV::RT_NO_ERROR);
    EXPECT_EQ(get("HTTP_A"), "from peer");
    EXPECT_EQ(ZLN::load_properties(peer.url("/gone.cfg").c_str(), true), ZBV::RT_E_NOT_FOUND);
    EXPECT_EQ(get("HTTP_B", "absent"), "absent");
    ASSERT_EQ(peer.request_count(), 2u);
    EXPECT_EQ(peer.requests()[0].substr(0, 20), "GET /props.cfg HTTP/");
}

// Property operations from many threads at once (meaningful under TSan).
TEST(ZlnProperty, ConcurrentUse) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // An ASSERT inside the lambda ends only that thread's loop, not the test.
        threads.emplace_back([t] {
            const std::string name = "zln.thread." + std::to_string(t % 3);
            for (int i = 0; i < 300; ++i) {
                const std::string value = std::to_string(t) + ":" + std::to_string(i);
                ZLN::set_property(name.c_str(), value.c_str());
                char buf[ZLN::MAX_PROPERTY_SIZE];
                const size_t n = ZLN::get_property(name.c_str(), buf, "");
                ASSERT_EQ(n, std::strlen(buf));
                ASSERT_NE(std::strchr(buf, ':'), nullptr);
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

// ---------------------------------------------------------------------------
// Log

class ZlnLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = temp_path("log.txt");
        // log_level returns the previous level, which TearDown restores.
        m_saved_level = ZLN::log_level(ZBV::RT_LOG_ALL);
    }
    void TearDown() override {
        ZLN::log_close();
        ZLN::log_level(m_saved_level);
        ::unlink(m_path.c_str());
        ::unlink((m_path + ".old").c_str());
    }
    std::string m_path;
    ZBV::RT_LogLevel m_saved_level = ZBV::RT_LOG_ALL;
};

// Opening the log writes an identification line before anything is logged.
TEST_F(ZlnLog, OpenWritesClientIdentification) {
    ASSERT_EQ(ZLN::log_open(m_path.c_str(), false), ZBV::RT_NO_ERROR);
    ZLN::log_close();
    const std::string text = read_file(m_path);
    EXPECT_NE(text.find("KZB Linux C++ 5.2.2.3\n"), std::string::npos) << text;
}

// An unopenable path and a null path both give RT_E_ACCESS.
TEST_F(ZlnLog, OpenFailure) {
    const std::string bad = temp_path("no-such-dir") + "/log.txt";
    EXPECT_EQ(ZLN::log_open(bad.c_str(), true), ZBV::RT_E_ACCESS);
    EXPECT_EQ(ZLN::log_open(nullptr, true), ZBV::RT_E_ACCESS);
}

TEST_F(ZlnLog, LevelsAndTexts) {
    ASSERT_EQ(ZLN::log_open(m_path.c_str(), false), ZBV::RT_NO_ERROR);
    // Setting WARN returns ALL, the level SetUp chose.
    EXPECT_EQ(ZLN::log_level(ZBV::RT_LOG_WARN), ZBV::RT_LOG_ALL);
    // Out of range: unchanged, current level returned.
    EXPECT_EQ(ZLN::log_level(static_cast<ZBV::RT_LogLevel>(7)), ZBV::RT_LOG_WARN);
    EXPECT_EQ(ZLN::log_level(ZBV::RT_LOG_WARN), ZBV::RT_LOG_WARN);

    // Only the first 3 bytes are written, followed by a line end, so "abcd" never appears.
    ZLN::log(ZBV::RT_LOG_WARN, "abcdefXYZ", 3);
    ZLN::log(ZBV::RT_LOG_INFO, "below level", 11);
    ZLN::log(ZBV::RT_LOG_ERROR, "fmt %s %n %x %%", 15); // data, never a format
    // Writing stops at the zero byte, although the length given is 10.
    ZLN::log(ZBV::RT_LOG_ERROR, "cut\0hidden", 10);
    // rt_log_p obeys the level too: ALL is below WARN, so this line is dropped.
    ZBV::rt_log_p(ZBV::RT_LOG_ALL, "raw-while-warn", 14, __FILE__, __LINE__);
    // With a position, the entry shows the file name and line as "caller.cpp:77".
    ZBV::rt_log_p(ZBV::RT_LOG_ERROR, "positioned\n", 11, "some/dir/caller.cpp", 77);
    ZLN::log_level(ZBV::RT_LOG_ALL);
    // After the level is back to ALL, raw output at RT_LOG_ALL is written.
    ZBV::rt_log_p(ZBV::RT_LOG_ALL, "raw-bytes|", 10, __FILE__, __LINE__);
    ZBV::rt_log_p(ZBV::RT_LOG_INFO, "info line\n", 10, "caller.cpp", 5);
    ZLN::log_close();

    const std::string text = read_file(m_path);
    EXPECT_NE(text.find("WARN "), std::string::npos) << text;
    EXPECT_NE(text.find("] abc\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcd"), std::string::npos) << text;
    EXPECT_EQ(text.find("below level"), std::string::npos) << text;
    EXPECT_NE(text.find("fmt %s %n %x %%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] cut\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("raw-while-warn"), std::string::npos) << text;
    EXPECT_NE(text.find("caller.cpp:77"), std::string::npos) << text;
    EXPECT_NE(text.find("positioned\n"), std::string::npos) << text;
    EXPECT_NE(text.find("raw-bytes|"), std::string::npos) << text;
    EXPECT_NE(text.find("info line\n"), std::string::npos) << text;
}

// log_set_max returns the previous maximum. Setting it back leaves the global state as it was.
TEST_F(ZlnLog, SetMaxReturnsPrevious) {
    const size_t original = ZLN::log_set_max(12345);
    EXPECT_EQ(ZLN::log_set_max(original), 12345u);
}

} // namespace
