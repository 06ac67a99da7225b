// Logger: headers per write path and switch, level tests, output selection,
// rolling, debug categories with filters, rate-limited statements, threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"

using namespace ZBV;
using vorn_test::count_of;
using vorn_test::read_file;

namespace {

// Matches the header timestamp as two-digit groups "nn/nn nn:nn:nn". TM adds the three-digit
// milliseconds that appear when milliseconds are on.
const std::string T = R"(\d\d/\d\d \d\d:\d\d:\d\d)";
const std::string TM = T + R"(\.\d\d\d)";
// Thread-id part of a header: lower-case hex after "t:0x", with its trailing space.
const std::string TID = R"(t:0x[0-9a-f]+ )";
// File and line of a call made from this file. LOGGER_SRC allows a path before the logger's own
// source name, for lines the logger writes itself.
const std::string F = R"(test_logger\.cpp:\d+ )";
const std::string LOGGER_SRC = R"(\S*vorn_Logger\.cpp:\d+ )";

// Turns the build-kind macro into the word the opening banner uses, "debug" or "release".
std::string build_kind() {
    return std::string(VORN_TEST_KIND) == "dbg" ? "debug" : "release";
}

// getline drops each newline, so text ending in a newline yields no trailing empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// regex_match needs the whole text to match, so a pattern also proves nothing else was written.
// contains needs a match anywhere.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

bool contains(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

void log_text(LogLevel level, const std::string& text) {
    Logger::log_p(level, __FILE__, __LINE__, text.data(), text.size());
}

struct Switches {
    bool timestamps;
    bool milli;
    bool thread_id;
    bool line_num;
};
// The switch state reset_logger restores: timestamps and line numbers on, milliseconds and thread
// id off.
const Switches DEFAULTS{true, false, false, true};

void apply(const Switches& s) {
    Logger::log_timestamps(s.timestamps, s.milli);
    Logger::log_thread_id(s.thread_id);
    Logger::log_lineno(s.line_num);
}

// Closes first so any open file is released. It then restores the level, the switches and the
// 40000000-byte roll limit that a fresh process also reports.
void reset_logger() {
    Logger::close();
    Logger::log_level(VORN_LOG_ALL);
    apply(DEFAULTS);
    Logger::set_max_size(40000000);
}

std::string make_temp_dir() {
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer. An empty return marks
    // failure, which SetUp asserts against.
    std::string tmpl = ::testing::TempDir() + "vorn_logger_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
    return tmpl;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_logger();
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/test.log";
    }
    // Resets before removing the directory so the log file is closed first. The error_code
    // overload keeps a failed removal from throwing.
    void TearDown() override {
        reset_logger();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A failed ASSERT_EQ here returns only from this helper. The failure is recorded, but the
    // calling test body carries on.
    void open_log(bool append = false) { ASSERT_EQ(0, Logger::open(path_, append)); }

    // What the action appended to the log file.
    std::string written_by(const std::function<void()>& action) {
        // Takes the file size before the action and returns the bytes added after it. If the
        // action leaves the file shorter, for instance by rolling it, substr throws, so the
        // rolling tests inspect the files directly instead.
        const size_t before = read_file(path_).size();
        action();
        return read_file(path_).substr(before);
    }

    std::string dir_;
    std::string path_;
};

} // namespace

// ---- headers

TEST_F(LoggerTest, HeaderPerWritePathAndSwitch) {
    // Each row sets switches, runs one write path and matches the whole appended text. log_p,
    // limited and streamed writes keep a full header whatever the switches. ZLOG_INFO, debug and
    // activity writes follow the switches. Formatted ERROR keeps the time with switches off, while
    // formatted INFO and DEBUG drop it. Raw and always writes add no header.
    const Switches OFF{false, false, false, false};
    const Switches ALL_ON{true, true, true, true};
    const Switches TID_ONLY{false, false, true, false};
    const std::string msg = "msg\n";
    struct Case {
        const char* name;
        Switches switches;
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {"log_p ignores switches", OFF, [&] { log_text(VORN_LOG_ERROR, msg); },
         R"(ERROR\[)" + T + R"(\] )" + F + TID + "msg\n"},
        {"log_p NONE", DEFAULTS, [&] { log_text(VORN_LOG_NONE, msg); },
         R"(\?\?\?\?\?\[)" + T + R"(\] )" + F + TID + "msg\n"},
        {"log_p ALL has an empty name", DEFAULTS, [&] { log_text(VORN_LOG_ALL, msg); },
         R"(\[)" + T + R"(\] )" + F + TID + "msg\n"},
        {"log_p milliseconds", ALL_ON, [&] { log_text(VORN_LOG_INFO, msg); },
         R"(INFO \[)" + TM + R"(\] )" + F + TID + "msg\n"},
        {"info default", DEFAULTS, [&] { ZLOG_INFO(msg.data(), msg.size()); },
         R"(INFO \[)" + T + R"(\] )" + F + "msg\n"},
        {"info all off", OFF, [&] { ZLOG_INFO(msg.data(), msg.size()); }, "INFO  msg\n"},
        {"info thread id only", TID_ONLY, [&] { ZLOG_INFO(msg.data(), msg.size()); },
         "INFO  " + TID + "msg\n"},
        {"info all on", ALL_ON, [&] { ZLOG_INFO_S("msg\n"); },
         R"(INFO \[)" + TM + R"(\] )" + F + TID + "msg\n"},
        {"debug with category and key", DEFAULTS,
         [&] {
             // The debug header names the category and, after "flt:", the key.
             Logger::log_debg_p(__FILE__, __LINE__, msg.data(), msg.size(), DEB_SOCKET_IN, "7");
         },
         R"(DEBUG\[)" + T + R"(\] )" + F + "cat:SOCKET_IN flt:7 msg\n"},
        {"debug all off, no category, no key", OFF,
         [&] { Logger::log_debg_p(__FILE__, __LINE__, msg.data(), msg.size(), DEB_NONE, ""); },
         "DEBUG msg\n"},
        {"debug names the lowest bit", TID_ONLY,
         [&] {
             // With two bits set, the header names only INPUT, the lower of the two.
             Logger::log_debg_p(__FILE__, __LINE__, msg.data(), msg.size(), DEB_OUTPUT | DEB_INPUT,
                                "");
         },
         "DEBUG " + TID + "cat:INPUT msg\n"},
        {"activity default", DEFAULTS, [&] { Logger::log_activity_p(msg.data(), msg.size()); },
         R"(\[)" + T + R"(\] msg\n)"},
        {"activity all off", OFF, [&] { Logger::log_activity_p(msg.data(), msg.size()); }, "msg\n"},
        {"activity thread id", TID_ONLY, [&] { Logger::log_activity_p(msg.data(), msg.size()); },
         TID + "msg\n"},
        {"format WARN", DEFAULTS, [&] { Logger::log(VORN_LOG_WARN, "n=%d", 5); },
         R"(WARN \[)" + T + R"(\] n=5\n)"},
        {"format INFO without time", OFF, [&] { Logger::log(VORN_LOG_INFO, "n=%d", 5); },
         "INFO  n=5\n"},
        {"format ERROR keeps time", OFF, [&] { Logger::log(VORN_LOG_ERROR, "n=%s", "x"); },
         R"(ERROR\[)" + T + R"(\] n=x\n)"},
        {"format DEBUG without time", OFF, [&] { Logger::log(VORN_LOG_DEBUG, "n"); }, "DEBUG n\n"},
        {"raw bytes", ALL_ON, [&] { Logger::log(msg.data(), msg.size()); }, "msg\n"},
        {"always", ALL_ON, [&] { Logger::log_always_p(msg); }, "msg\n"},
        {"limited as log_p", OFF,
         [&] {
             // One call with limit 5 stays within the limit, so only the log_p-style header is
             // checked here.
             Logger::log_limited_p(VORN_LOG_WARN, __FILE__, __LINE__, msg.data(), msg.size(), 5,
                                   "header-case");
         },
         R"(WARN \[)" + T + R"(\] )" + F + TID + "msg\n"},
        {"streamed", DEFAULTS, [&] { ZLOG_S(VORN_LOG_PANIC, "m" << 1 << "\n"); },
         R"(PANIC\[)" + T + R"(\] )" + F + TID + "m1\n"},
    };
    // One file serves every row, and written_by isolates each row's output by the file size.
    open_log();
    for (const Case& c : cases) {
        apply(c.switches);
        const std::string out = written_by(c.write);
        EXPECT_TRUE(matches(out, c.expected)) << c.name << ": [" << out << "]";
    }
}

TEST_F(LoggerTest, HeaderIntoTheCallersStream) {
    struct Case {
        Switches switches;
        LogLevel current;
        LogLevel level;
        bool expected_result;
        std::string expected;
    } cases[] = {
        {DEFAULTS, VORN_LOG_ALL, VORN_LOG_INFO, true, R"(INFO \[)" + T + R"(\] )" + F},
        {{false, false, false, true}, VORN_LOG_ALL, VORN_LOG_INFO, true, "INFO  " + F},
        {{false, false, false, false},
         VORN_LOG_ALL,
         VORN_LOG_ERROR,
         true,
         R"(ERROR\[)" + T + R"(\] )"},
        {{false, false, true, false}, VORN_LOG_ALL, VORN_LOG_DEBUG, true, "DEBUG " + TID},
        {{true, true, true, true},
         VORN_LOG_ALL,
         VORN_LOG_NONE,
         true,
         R"(\?\?\?\?\?\[)" + TM + R"(\] )" + F + TID},
        {DEFAULTS, VORN_LOG_WARN, VORN_LOG_INFO, false, ""},
    };
    for (const Case& c : cases) {
        apply(c.switches);
        Logger::log_level(c.current);
        std::ostringstream dest;
        EXPECT_EQ(c.expected_result, Logger::log_hdr_p(&dest, c.level, __FILE__, __LINE__));
        EXPECT_TRUE(matches(dest.str(), c.expected)) << "[" << dest.str() << "]";
    }
}

// ---- level tests

TEST_F(LoggerTest, LevelTestPerWritePath) {
    // written_at says whether the path must write at a given current level. Most paths write when
    // the current level is at or below theirs. NONE, activity and always writes ignore the level,
    // and raw bytes appear only at ALL.
    const std::string msg = "x\n";
    struct Path {
        const char* name;
        std::function<void()> write;
        std::function<bool(LogLevel)> written_at;
    } paths[] = {
        {"log_p WARN", [&] { log_text(VORN_LOG_WARN, msg); },
         [](LogLevel cur) { return cur <= VORN_LOG_WARN; }},
        {"log_p NONE", [&] { log_text(VORN_LOG_NONE, msg); }, [](LogLevel) { return true; }},
        {"info", [&] { ZLOG_INFO(msg.data(), msg.size()); },
         [](LogLevel cur) { return cur <= VORN_LOG_INFO; }},
        {"debug",
         [&] { Logger::log_debg_p(__FILE__, __LINE__, msg.data(), msg.size(), DEB_APP, ""); },
         [](LogLevel cur) { return cur <= VORN_LOG_DEBUG; }},
        {"activity", [&] { Logger::log_activity_p(msg.data(), msg.size()); },
         [](LogLevel) { return true; }},
        {"format ERROR", [&] { Logger::log(VORN_LOG_ERROR, "x"); },
         [](LogLevel cur) { return cur <= VORN_LOG_ERROR; }},
        {"raw bytes", [&] { Logger::log(msg.data(), msg.size()); },
         [](LogLevel cur) { return cur == VORN_LOG_ALL; }},
        {"always", [&] { Logger::log_always_p(msg); }, [](LogLevel) { return true; }},
        {"streamed PANIC", [&] { ZLOG_S(VORN_LOG_PANIC, "x\n"); },
         [](LogLevel cur) { return cur <= VORN_LOG_PANIC; }},
    };
    open_log();
    // Walks every level from ALL up to NONE, which relies on the levels being numbered
    // contiguously in that order.
    for (uint32_t cur = VORN_LOG_ALL; cur <= VORN_LOG_NONE; ++cur) {
        Logger::log_level(static_cast<LogLevel>(cur));
        for (const Path& p : paths) {
            // A path counts as written when the file grew at all.
            const bool written = !written_by(p.write).empty();
            EXPECT_EQ(p.written_at(static_cast<LogLevel>(cur)), written) << p.name << " at " << cur;
        }
    }
}

// The lambda counts how often the streamed text is built. At ERROR, the WARN, INFO and DEBUG
// statements must skip their expressions, while the ERROR statement builds it exactly once.
TEST_F(LoggerTest, StreamedTextIsBuiltOnlyWhenWritten) {
    int built = 0;
    auto text = [&] {
        ++built;
        return "t\n";
    };
    open_log();
    Logger::log_level(VORN_LOG_ERROR);
    ZLOG_S(VORN_LOG_WARN, text());
    ZLOG_INFO_S(text());
    ZLOG_DEBUG_S(DEB_APP, text());
    EXPECT_EQ(0, built);
    ZLOG_S(VORN_LOG_ERROR, text());
    EXPECT_EQ(1, built);
}

TEST_F(LoggerTest, LevelAndSwitchSettersReturnThePreviousValue) {
    // Values outside the levels, such as 7 and 0xFFFFFFFF, leave the level unchanged and still
    // return the current one.
    EXPECT_EQ(VORN_LOG_ALL, Logger::log_level(VORN_LOG_WARN));
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(static_cast<LogLevel>(7)));
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(static_cast<LogLevel>(0xFFFFFFFF)));
    EXPECT_EQ(VORN_LOG_WARN, Logger::get_level());
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(VORN_LOG_NONE));
    EXPECT_EQ(VORN_LOG_NONE, Logger::get_level());

    // Each switch setter returns the earlier state of its main flag. Timestamps were on from the
    // defaults and are off after the first call.
    EXPECT_TRUE(Logger::log_timestamps(false, true));
    EXPECT_FALSE(Logger::log_timestamps(true, false));
    EXPECT_FALSE(Logger::log_thread_id(true));
    EXPECT_TRUE(Logger::log_thread_id(false));
    EXPECT_TRUE(Logger::log_lineno(false));
    EXPECT_FALSE(Logger::log_lineno(true));

    // set_max_size returns the previous limit and accepts 0.
    EXPECT_EQ(40000000u, Logger::set_max_size(0));
    EXPECT_EQ(0u, Logger::get_max_size());
    EXPECT_EQ(0u, Logger::set_max_size(1000));
}

// ---- output selection

TEST_F(LoggerTest, OpenWritesTheOpeningLinesOnlyAtInfoOrLower) {
    // At level ALL, opening writes two lines. The first is an INFO line with the path, the pid and
    // "Opened fresh"; the second is a banner with the build kind, version and build time.
    open_log();
    const std::vector<std::string> lines = lines_of(read_file(path_));
    ASSERT_EQ(2u, lines.size());
    // regex_replace escapes regex special characters in the temporary path, so the path matches
    // literally.
    EXPECT_TRUE(matches(
        lines[0], R"(INFO \[)" + T + R"(\] )" + LOGGER_SRC +
                      std::regex_replace(path_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      R"(\[)" + std::to_string(sys_getpid()) + R"(\], Opened fresh)"))
        << lines[0];
    const std::string banner =
        "@(#) " + build_kind() + " vorn library version 1.1.1 Build 1 built ";
    EXPECT_NE(std::string::npos, lines[1].find(banner)) << lines[1];
    EXPECT_TRUE(contains(lines[1], R"(built [A-Z][a-z]{2} [ \d]\d \d{4} @ \d\d:\d\d:\d\d by \S+$)"))
        << lines[1];
    EXPECT_EQ(path_, Logger::get_filename());

    // Closing writes a last "Closing Log" line and sends output back to stderr.
    Logger::close();
    EXPECT_TRUE(contains(read_file(path_), R"(\] Closing Log\n$)"));
    EXPECT_EQ("stderr", Logger::get_filename());

    // At WARN, the opening lines, the INFO "Debug set" lines and the closing line are all held
    // back, so the new file stays empty.
    Logger::log_level(VORN_LOG_WARN);
    open_log();
    Logger::set_debug(DEB_INPUT);
    Logger::set_debug(DEB_OUTPUT, "x");
    Logger::close();
    EXPECT_EQ("", read_file(path_));
}

TEST_F(LoggerTest, OpenWithoutAppendMovesTheOldFileAside) {
    { std::ofstream(path_) << "previous\n"; }
    // WARN keeps the opening lines out, so the file holds only what the test writes.
    Logger::log_level(VORN_LOG_WARN);
    // Opening without append first renames an existing file to the .old name.
    open_log(false);
    EXPECT_EQ("previous\n", read_file(path_ + ".old"));
    log_text(VORN_LOG_ERROR, "fresh\n");
    Logger::close();
    EXPECT_EQ(std::string::npos, read_file(path_).find("previous"));

    // Appending keeps the earlier lines and leaves the .old file as it was.
    open_log(true);
    log_text(VORN_LOG_ERROR, "appended\n");
    const std::string content = read_file(path_);
    EXPECT_NE(std::string::npos, content.find("fresh\n"));
    EXPECT_NE(std::string::npos, content.find("appended\n"));
    EXPECT_EQ("previous\n", read_file(path_ + ".old"));
}

TEST_F(LoggerTest, StandardStreamsAreSelectedSilently) {
    // The file opened first is closed when stdout is chosen. Neither standard stream gets opening
    // lines, and writes to them carry the usual header.
    open_log();
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, Logger::open("stdout", false));
    EXPECT_EQ("stdout", Logger::get_filename());
    log_text(VORN_LOG_ERROR, "to stdout\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(matches(out, R"(ERROR\[)" + T + R"(\] )" + F + TID + "to stdout\n")) << out;

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Logger::open("stderr", false));
    EXPECT_EQ("stderr", Logger::get_filename());
    log_text(VORN_LOG_ERROR, "to stderr\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err, R"(ERROR\[)" + T + R"(\] )" + F + TID + "to stderr\n")) << err;
    // Only the two opening lines reached the file: it was closed, not rolled.
    EXPECT_EQ(2u, lines_of(read_file(path_)).size());
}

TEST_F(LoggerTest, FailedOpenReportsToTheCurrentStream) {
    struct Case {
        const char* before; // "file", "stderr" or "stdout"
        const char* report_to;
        const char* name_after;
    } cases[] = {{"file", "stderr", "stderr"},
                 {"stderr", "stderr", "stderr"},
                 {"stdout", "stdout", "stdout"}};
    // The parent directory does not exist, so the open fails with ENOENT.
    const std::string bad = dir_ + "/missing-dir/x.log";
    for (const Case& c : cases) {
        if (std::string(c.before) == "file") {
            open_log();
        } else {
            ASSERT_EQ(0, Logger::open(c.before, false));
        }
        const std::string file_before = read_file(path_);
        const bool to_stdout = std::string(c.report_to) == "stdout";
        if (to_stdout) {
            testing::internal::CaptureStdout();
        } else {
            testing::internal::CaptureStderr();
        }
        EXPECT_EQ(ENOENT, Logger::open(bad, false)) << c.before;
        const std::string report = to_stdout ? testing::internal::GetCapturedStdout()
                                             : testing::internal::GetCapturedStderr();
        EXPECT_TRUE(matches(report, R"(ERROR\[)" + T + R"(\] )" + LOGGER_SRC + TID +
                                        "Logger::open Unable to open " + bad + " err:2\n"))
            << c.before << ": " << report;
        EXPECT_EQ(c.name_after, Logger::get_filename()) << c.before;
        EXPECT_EQ(file_before, read_file(path_)) << "the earlier file is closed, not written";
        EXPECT_FALSE(std::filesystem::exists(bad + ".old"));
        // Back to stderr so the next case starts from a known stream.
        Logger::open("stderr", false);
    }
}

// ---- rolling

TEST_F(LoggerTest, RollingWithASmallLimit) {
    // For both open modes, always-written messages are added until a roll creates the .old file,
    // giving up after 100 messages.
    const std::string pid = std::to_string(sys_getpid());
    for (bool append : {false, true}) {
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".old");
        open_log(append);
        // Set after opening, so the opening lines count toward the 300 bytes.
        Logger::set_max_size(300);
        int written = 0;
        while (!std::filesystem::exists(path_ + ".old") && written < 100) {
            Logger::log_always_p("message " + std::to_string(written++) +
                                 " ........................\n");
        }
        ASSERT_TRUE(std::filesystem::exists(path_ + ".old")) << append;
        const std::vector<std::string> old_lines = lines_of(read_file(path_ + ".old"));
        const std::vector<std::string> new_lines = lines_of(read_file(path_));
        ASSERT_GE(old_lines.size(), 3u);
        // The old file ends with an INFO "Rolling Log" line naming the pid, and had grown past 300
        // bytes before the roll.
        EXPECT_TRUE(matches(old_lines.back(), R"(INFO \[)" + T + R"(\] )" + LOGGER_SRC +
                                                  R"(\[pid:)" + pid + R"(\] Rolling Log)"))
            << old_lines.back();
        EXPECT_GT(read_file(path_ + ".old").size(), 300u);
        // The new file holds "Log file rolled" and then the message that caused the roll. The size
        // check therefore runs before that message is written, and the message lands in the new
        // file.
        ASSERT_EQ(2u, new_lines.size());
        EXPECT_TRUE(matches(new_lines[0], R"(INFO \[)" + T + R"(\] )" + LOGGER_SRC + R"(\[pid:)" +
                                              pid + R"(\] Log file rolled)"))
            << new_lines[0];
        EXPECT_EQ("message " + std::to_string(written - 1) + " ........................",
                  new_lines[1]);
        EXPECT_EQ(path_, Logger::get_filename());
        Logger::close();
    }
}

TEST_F(LoggerTest, SecondRollReplacesTheOldFile) {
    // At WARN the opening lines stay out, yet the roll lines are still written. Twelve lines over
    // a 100-byte limit roll more than once, so .old holds only the latest rolled-away file: it
    // starts with "Log file rolled" and ends with "Rolling Log".
    Logger::log_level(VORN_LOG_WARN);
    open_log();
    Logger::set_max_size(100);
    for (int i = 0; i < 12; ++i)
        Logger::log_always_p("line " + std::to_string(i) + " ..........\n");
    const std::string old_content = read_file(path_ + ".old");
    EXPECT_EQ(std::string::npos, old_content.find("line 0 ")) << old_content;
    EXPECT_EQ(1u, count_of(old_content, "Rolling Log"));
    EXPECT_EQ(1u, count_of(old_content, "Log file rolled"));
}

TEST_F(LoggerTest, LimitedStatementOverItsLimitStillRunsTheSizeCheck) {
    open_log();
    auto limited = [](LogLevel level) {
        Logger::log_limited_p(level, __FILE__, 5151, "limited\n", 8, 1, "roll-key");
    };
    limited(VORN_LOG_WARN); // count 1: written
    Logger::set_max_size(100);
    Logger::log_level(VORN_LOG_ERROR);
    limited(VORN_LOG_WARN); // dropped by the level: no count, no size check
    EXPECT_FALSE(std::filesystem::exists(path_ + ".old"));
    Logger::log_level(VORN_LOG_ALL);
    limited(VORN_LOG_WARN); // count 2: over the limit, yet the file is rolled first
    ASSERT_TRUE(std::filesystem::exists(path_ + ".old"));
    EXPECT_EQ(1u, count_of(read_file(path_ + ".old"), "limited\n"));
    const std::vector<std::string> lines = lines_of(read_file(path_));
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(contains(lines[0], R"(\] Log file rolled$)")) << lines[0];
}

// A roll whose rename fails disables rolling for the rest of the process, so
// these run in a child process of their own.
TEST(LoggerRollDeathTest, FailedRenameKeepsTheLogAndDisablesRolling) {
    // The threadsafe style re-executes the test binary for the child, so the child starts with a
    // fresh logger and its disabled rolling stays there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/test.log";
    // Each failed check adds a reason. The reasons and the log go to stderr, so a non-zero exit
    // comes with them.
    auto child = [&] {
        // A non-empty directory under the ".old" name: remove and rename fail.
        std::filesystem::create_directory(path + ".old");
        std::ofstream(path + ".old/keep") << "x";
        // Exit code 2 marks a failed open, distinct from 1 for failed checks.
        if (Logger::open(path, false) != 0) std::exit(2);
        Logger::set_max_size(100);
        for (int i = 0; i < 20; ++i)
            Logger::log_always_p("line " + std::to_string(i) + " ..........\n");
        const std::string content = read_file(path);
        std::string problems;
        if (content.find("Opened fresh") == std::string::npos) problems += "earlier lines lost; ";
        if (count_of(content, "Rolling Log") != 1) problems += "not exactly one roll; ";
        // Right after the single "Rolling Log" line, the logger notes that rolling is disabled and
        // keeps writing the same file. No line is lost and the file name is kept.
        if (!contains(content, R"(\] Rolling Log\nINFO \[)" + T + R"(\] )" + LOGGER_SRC +
                                   R"(\[pid:\d+\] Unable to roll log, rolling disabled\n)"))
            problems += "no disabled notice; ";
        for (int i = 0; i < 20; ++i) {
            if (content.find("line " + std::to_string(i) + " ") == std::string::npos)
                problems += "lost line; ";
        }
        if (Logger::get_filename() != path) problems += "file name dropped; ";
        std::fprintf(stderr, "%s\n%s", problems.c_str(), content.c_str());
        std::exit(problems.empty() ? 0 : 1);
    };
    // An empty pattern matches any stderr, so only the exit code decides.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(LoggerRollDeathTest, FailedReopenFallsBackToStderr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    auto child = [&] {
        // The log sits in its own subdirectory so that directory can be renamed under the open
        // file.
        const std::string path = dir + "/d/test.log";
        std::filesystem::create_directory(dir + "/d");
        if (Logger::open(path, false) != 0) std::exit(2);
        Logger::set_max_size(100);
        // The open file moves away with its directory: the roll's rename and the
        // reopen under the old name both fail.
        std::filesystem::rename(dir + "/d", dir + "/moved");
        // Captured inside the child, where the logger falls back to stderr once the reopen fails.
        testing::internal::CaptureStderr();
        for (int i = 0; i < 6; ++i)
            Logger::log_always_p("line " + std::to_string(i) + " ..........\n");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string moved = read_file(dir + "/moved/test.log");
        std::string problems;
        // The re-open error must be the first thing on stderr, followed directly by a message
        // line. The moved file must end with "Rolling Log", the last line written before the roll.
        if (!contains(err, R"(^ERROR\[)" + T + R"(\] )" + LOGGER_SRC + TID +
                               R"(Unable to re-open e:2\nline \d )"))
            problems += "no re-open error before the message; ";
        if (!contains(moved, R"(\] Rolling Log\n$)")) problems += "no rolling line last; ";
        // The six messages are split between the moved file and stderr, with none lost or doubled.
        if (count_of(err, "line ") + count_of(moved, "line ") != 6) problems += "lost lines; ";
        if (Logger::get_filename() != "stderr") problems += "name kept; ";
        std::fprintf(stderr, "%s\n[%s]\n[%s]", problems.c_str(), err.c_str(), moved.c_str());
        std::exit(problems.empty() ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Runs in a child so settings changed by other tests cannot affect what a fresh process reports:
// stderr, the 40000000-byte limit, level ALL and no debug categories.
TEST(LoggerFreshDeathTest, StartsOnStderrWithTheDefaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        const bool ok = Logger::get_filename() == "stderr" && Logger::get_max_size() == 40000000u &&
                        Logger::get_level() == VORN_LOG_ALL && Logger::is_debug() == 0;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Shared by the test and the thread it starts. tid and done are atomic because the test polls them
// while the thread runs.
struct OpenCloseRun {
    bool close;
    std::atomic<long> tid{0}; // the thread's kernel id, set before it calls
    std::atomic<bool> done{false};
};

// Records its kernel thread id before calling, so the test can watch this exact thread in /proc,
// then opens stderr or closes.
unsigned int open_or_close(void* param) {
    OpenCloseRun* run = static_cast<OpenCloseRun*>(param);
    run->tid = static_cast<long>(::syscall(SYS_gettid));
    if (run->close) {
        Logger::close();
    } else {
        Logger::open("stderr", false);
    }
    run->done = true;
    return 0;
}

// The system call a thread of this process is in: -1 while it runs, the
// call's number while it sleeps in one, nullopt when the kernel does not say.
std::optional<long> current_syscall(long tid) {
    // The first field of a task's syscall file is either "running" or the number of the call it
    // waits in, which strtol reads.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(f >> first)) return std::nullopt;
    return first == "running" ? -1 : std::strtol(first.c_str(), nullptr, 10);
}

} // namespace

// The post-office lock is taken before the logger lock by open and close (the
// remote control attaches under both); other logger calls do not need it.
TEST_F(LoggerTest, OpenAndCloseTakeThePostOfficeLockFirst) {
    // Uses the test's own thread as a probe: if its syscall file cannot be read, a waiting thread
    // cannot be seen.
    if (!current_syscall(static_cast<long>(::syscall(SYS_gettid))))
        GTEST_SKIP() << "no /proc/self/task/<tid>/syscall to see a thread wait";
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "open");
        OpenCloseRun run;
        run.close = close;
        // The test holds the post-office lock while the thread calls open or close, so the thread
        // should sleep on a futex waiting for it.
        ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
        sys_thread_t tid;
        ASSERT_EQ(0, sys_thread_create(&tid, open_or_close, &run));
        // Until the thread has either finished (it did not wait) or sleeps on a
        // lock, the only one held being ours.
        const auto blocked = [&run] {
            return run.tid != 0 && current_syscall(run.tid) == std::optional<long>(SYS_futex);
        };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits, yielding, until the thread finishes, is seen sleeping on a futex, or 20 seconds
        // pass.
        while (!run.done && !blocked() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        // Finishing while this lock is held would mean the call never took it.
        EXPECT_FALSE(run.done.load()) << "did not wait";
        EXPECT_TRUE(blocked());
        // This getter returning the expected value is taken as the sign that the logger lock is
        // free while the thread waits.
        EXPECT_EQ(40000000u, Logger::get_max_size()) << "the logger lock stays free meanwhile";
        // Releasing the lock lets the thread's call finish, and then join returns.
        ASSERT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
        EXPECT_EQ(0, sys_thread_join(tid, nullptr));
        EXPECT_TRUE(run.done.load());
    }
}

// ---- debug categories

TEST_F(LoggerTest, KeyedDebugTests) {
    // With a key, is_debug returns 1 only when the category is enabled, has a filter and the key
    // matches it. Filters and keys compare upper-cased, '|' separates alternatives, and "a.*"
    // takes "a.b" but not "b.a". With several bits, the lowest bit's filter decides, and setting a
    // category without a filter drops its old one.
    struct Case {
        const char* name;
        std::function<void()> setup;
        DebugCategory cat;
        const char* key;
        int expected;
    } cases[] = {
        {"no filter never passes", [] { Logger::set_debug(DEB_INPUT); }, DEB_INPUT, "POSTOFFICE",
         0},
        {"filter stored upper-cased", [] { Logger::set_debug(DEB_INPUT, "postoffice"); }, DEB_INPUT,
         "POSTOFFICE", 1},
        {"key upper-cased", [] { Logger::set_debug(DEB_INPUT, "POSTOFFICE"); }, DEB_INPUT,
         "PostOffice", 1},
        {"other key", [] { Logger::set_debug(DEB_INPUT, "postoffice"); }, DEB_INPUT, "OTHER", 0},
        {"alternatives, second", [] { Logger::set_debug(DEB_SOCKET_IN, "7|9"); }, DEB_SOCKET_IN,
         "9", 1},
        {"alternatives, none", [] { Logger::set_debug(DEB_SOCKET_IN, "7|9"); }, DEB_SOCKET_IN, "12",
         0},
        {"wildcard token", [] { Logger::set_debug(DEB_OUTPUT, "a.*"); }, DEB_OUTPUT, "a.b", 1},
        {"wildcard other", [] { Logger::set_debug(DEB_OUTPUT, "a.*"); }, DEB_OUTPUT, "b.a", 0},
        {"category not enabled", [] { Logger::set_debug(DEB_OUTPUT, "X"); }, DEB_INPUT, "X", 0},
        {"lowest bit without filter", [] { Logger::set_debug(DEB_OUTPUT, "X"); },
         DEB_INPUT | DEB_OUTPUT, "X", 0},
        {"lowest bit with filter", [] { Logger::set_debug(DEB_OUTPUT, "X"); },
         DEB_OUTPUT | DEB_SOCKET_OUT, "X", 1},
        {"one filter for several bits", [] { Logger::set_debug(DEB_INPUT | DEB_OUTPUT, "x"); },
         DEB_OUTPUT, "X", 1},
        {"plain set drops the filter",
         [] {
             Logger::set_debug(DEB_INPUT, "X");
             Logger::set_debug(DEB_INPUT);
         },
         DEB_INPUT, "X", 0},
        {"filter replaced",
         [] {
             Logger::set_debug(DEB_INPUT, "X");
             Logger::set_debug(DEB_INPUT, "Y");
         },
         DEB_INPUT, "X", 0},
        {"cleared set",
         [] {
             Logger::set_debug(DEB_INPUT, "X");
             Logger::clear_debug();
         },
         DEB_INPUT, "X", 0},
        {"filter kept over clear",
         [] {
             Logger::set_debug(DEB_INPUT, "X");
             Logger::clear_debug();
             Logger::set_debug(DEB_OUTPUT | DEB_INPUT, "Z");
             Logger::set_debug(DEB_OUTPUT);
         },
         DEB_INPUT, "Z", 1},
        {"closed",
         [] {
             Logger::set_debug(DEB_INPUT, "X");
             Logger::close();
         },
         DEB_INPUT, "X", 0},
    };
    Logger::log_level(VORN_LOG_WARN); // keep the "Debug set" lines off stderr
    for (const Case& c : cases) {
        // Closing before each row resets categories and filters, which the "closed" row shows
        // close does.
        Logger::close();
        c.setup();
        EXPECT_EQ(c.expected, Logger::is_debug(c.cat, c.key)) << c.name;
    }
}

TEST_F(LoggerTest, EnabledSetAndItsLines) {
    open_log();
    // No category is enabled right after open.
    EXPECT_EQ(0, Logger::is_debug());
    const std::string out = written_by([] {
        // set_debug with no argument enables APP, as the first expected line shows.
        Logger::set_debug();
        Logger::set_debug(DEB_OUTPUT | DEB_INPUT);
        Logger::set_debug(DEB_SOCKET_IN, "a|b");
    });
    const std::string head = R"(INFO \[)" + T + R"(\] )" + LOGGER_SRC;
    // Each newly set bit gets its own INFO line, in bit order. A filtered set uses a shorter form
    // with the filter upper-cased; the backslash before '|' is only for the regex.
    EXPECT_TRUE(matches(out, head + "Debug set for category: APP\n" + head +
                                 "Debug set for category: INPUT\n" + head +
                                 "Debug set for category: OUTPUT\n" + head +
                                 R"(Debug set for cat: SOCKET_IN filt: A\|B\n)"))
        << out;
    EXPECT_EQ(static_cast<int>(DEB_APP | DEB_INPUT | DEB_OUTPUT | DEB_SOCKET_IN),
              Logger::is_debug());
    // Given a mask, is_debug returns only the enabled bits within it.
    EXPECT_EQ(static_cast<int>(DEB_APP), Logger::is_debug(DEB_APP | DEB_TRACE));
    EXPECT_EQ(0, Logger::is_debug(DEB_TRACE));
    EXPECT_EQ("A|B", Logger::get_filter(DEB_SOCKET_IN));

    // clear_debug disables the categories but keeps their filters; only close drops them.
    Logger::clear_debug();
    EXPECT_EQ(0, Logger::is_debug());
    EXPECT_EQ("A|B", Logger::get_filter(DEB_SOCKET_IN));
    Logger::close();
    EXPECT_EQ("", Logger::get_filter(DEB_SOCKET_IN));
}

TEST_F(LoggerTest, DebugMacrosFollowCategoryAndFilter) {
    open_log();
    // TRACE is enabled without a filter and SOCKET_IN with filter 7. A keyed statement therefore
    // writes only for SOCKET_IN with key 7, and never for TRACE.
    Logger::set_debug(DEB_TRACE);
    Logger::set_debug(DEB_SOCKET_IN, "7");
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {"enabled", [] { ZLOG_DEBUG_S(DEB_TRACE, "t " << 1 << "\n"); },
         R"(DEBUG\[)" + T + R"(\] )" + F + "cat:TRACE t 1\n"},
        {"disabled", [] { ZLOG_DEBUG_S(DEB_APP, "t\n"); }, ""},
        {"key passes", [] { ZLOG_DEBUG_KEY_S(DEB_SOCKET_IN, std::to_string(7), "k\n"); },
         R"(DEBUG\[)" + T + R"(\] )" + F + "cat:SOCKET_IN flt:7 k\n"},
        {"key fails", [] { ZLOG_DEBUG_KEY_S(DEB_SOCKET_IN, "8", "k\n"); }, ""},
        {"unfiltered category with key", [] { ZLOG_DEBUG_KEY_S(DEB_TRACE, "7", "k\n"); }, ""},
    };
    for (const Case& c : cases) {
        const std::string out = written_by(c.write);
        EXPECT_TRUE(matches(out, c.expected)) << c.name << ": [" << out << "]";
    }
    // At INFO, debug statements write nothing, even for an enabled category.
    Logger::log_level(VORN_LOG_INFO);
    EXPECT_EQ("", written_by([] { ZLOG_DEBUG_S(DEB_TRACE, "t\n"); }));
}

// category_to_enum matches names exactly, with case and spaces counting. Any name giving DEB_NONE,
// "NONE" included, also logs an ERROR line, while a known name writes nothing.
TEST_F(LoggerTest, CategoryNamesToValues) {
    struct Case {
        const char* name;
        DebugCategory expected;
    } cases[] = {
        {"ALL", DEB_ALL},     {"DB_ALL", DEB_DB_ALL}, {"INIT", DEB_INIT},
        {"OPEN", DEB_OPEN},   {"APP", DEB_APP},       {"SOCKET_OUT", DEB_SOCKET_OUT},
        {"RESV7", DEB_RESV7}, {"NONE", DEB_NONE},     {"trace", DEB_NONE},
        {"", DEB_NONE},       {"TRACE ", DEB_NONE},
    };
    open_log();
    for (const Case& c : cases) {
        // Preset to DEB_ALL, so a result left unassigned would fail every row but ALL.
        DebugCategory got = DEB_ALL;
        const std::string out = written_by([&] { got = Logger::category_to_enum(c.name); });
        EXPECT_EQ(c.expected, got) << c.name;
        // The name goes into the pattern unescaped; none of these names has regex special
        // characters.
        const std::string error_line = R"(ERROR\[)" + T + R"(\] )" + LOGGER_SRC + TID +
                                       "Invalid debug category: " + std::string(c.name) + "\n";
        EXPECT_EQ(c.expected == DEB_NONE, matches(out, error_line)) << c.name << ": " << out;
        if (c.expected != DEB_NONE) {
            EXPECT_EQ("", out);
        }
    }
}

TEST(DebugCategoryTable, RowsFollowTheBits) {
    // Row 0 is NONE, and rows 1 to 32 each hold bit row-1, which debug_category_row maps back to
    // its row.
    EXPECT_STREQ("NONE", _deb_categories[0].category);
    for (int row = 1; row <= 32; ++row) {
        EXPECT_EQ(1u << (row - 1), static_cast<uint32_t>(_deb_categories[row].bit_number)) << row;
        EXPECT_EQ(row, debug_category_row(_deb_categories[row].bit_number));
    }
    // After the 32 bit rows come DB_ALL, ALL and an empty-named DEB_NONE row that ends the table.
    // DEB_NONE itself maps to row 0.
    EXPECT_STREQ("DB_ALL", _deb_categories[33].category);
    EXPECT_STREQ("ALL", _deb_categories[34].category);
    EXPECT_STREQ("", _deb_categories[35].category);
    EXPECT_EQ(DEB_NONE, _deb_categories[35].bit_number);
    EXPECT_EQ(0, debug_category_row(DEB_NONE));
    // For the DB_ALL mask, debug_category_name returns a single-bit row's name rather than
    // "DB_ALL".
    EXPECT_STREQ("DB_LOOKUP", debug_category_name(DEB_DB_ALL));
}

TEST_F(LoggerTest, FilterDescriptions) {
    // With two bits, the description is stored under INPUT only, as the empty read for OUTPUT
    // shows.
    Logger::set_filt_info(DEB_OUTPUT | DEB_INPUT, "first");
    EXPECT_EQ("first", Logger::get_filt_info(DEB_INPUT));
    EXPECT_EQ("", Logger::get_filt_info(DEB_OUTPUT));
    Logger::set_filt_info(DEB_INPUT, "second");
    EXPECT_EQ("second", Logger::get_filt_info(DEB_INPUT));
    // DEB_NONE stores nothing.
    Logger::set_filt_info(DEB_NONE, "ignored");
    EXPECT_EQ("", Logger::get_filt_info(DEB_NONE));
    Logger::clr_filt_info(DEB_INPUT);
    EXPECT_EQ("", Logger::get_filt_info(DEB_INPUT));
    // Like filters, descriptions survive clear_debug and are dropped only by close.
    Logger::set_filt_info(DEB_APP, "kept until close");
    Logger::clear_debug();
    EXPECT_EQ("kept until close", Logger::get_filt_info(DEB_APP));
    Logger::close();
    EXPECT_EQ("", Logger::get_filt_info(DEB_APP));
}

// ---- rate-limited statements

TEST_F(LoggerTest, LimitedStatements) {
    // Each row gives the limit, the call count, the messages expected and whether a note follows.
    // With limits of 2 or more, the note comes right after the message that reaches the limit,
    // even when no later call follows. Limit 1 writes one message with no note, and limit 0 writes
    // none.
    struct Case {
        unsigned limit;
        int calls;
        size_t messages;
        bool suppression_line;
    } cases[] = {
        {3, 5, 3, true}, {1, 3, 1, false}, {0, 3, 0, false}, {2, 2, 2, true}, {5, 2, 2, false}};
    open_log();
    int index = 0;
    for (const Case& c : cases) {
        // A fresh key per row keeps each row's count apart, since counts outlive close and reopen.
        const std::string key = "case" + std::to_string(index++);
        const std::string out = written_by([&] {
            for (int i = 0; i < c.calls; ++i) {
                const std::string text = "limited " + key + "\n";
                Logger::log_limited_p(VORN_LOG_WARN, __FILE__, __LINE__, text.data(), text.size(),
                                      c.limit, key);
            }
        });
        EXPECT_EQ(c.messages, count_of(out, "limited " + key + "\n")) << key;
        const std::string note = R"(WARN \[)" + T + R"(\] )" + F + TID +
                                 R"(Supressing future occurances of this statement; key=\[)" + key +
                                 R"(\] limit=\[)" + std::to_string(c.limit) + R"(\]\n)";
        // The note directly follows the last message that passed.
        EXPECT_EQ(c.suppression_line, contains(out, "limited " + key + "\n" + note + "$")) << out;
        // At most one note per row.
        EXPECT_EQ(c.suppression_line ? 1u : 0u, count_of(out, "Supressing")) << key;
    }
}

// The three WARN calls at ERROR are dropped before counting, so at ALL the count starts afresh:
// two messages, then the note.
TEST_F(LoggerTest, LimitedCountsOnlyMessagesThatPassTheLevel) {
    open_log();
    auto write = [] {
        ZBV::Logger::log_limited_p(VORN_LOG_WARN, __FILE__, 4242, "m\n", 2, 2, "level-key");
    };
    Logger::log_level(VORN_LOG_ERROR);
    EXPECT_EQ("", written_by([&] {
                  write();
                  write();
                  write();
              }));
    Logger::log_level(VORN_LOG_ALL);
    const std::string out = written_by([&] {
        write();
        write();
        write();
    });
    EXPECT_EQ(2u, count_of(out, "m\n"));
    EXPECT_EQ(1u, count_of(out, "Supressing"));
}

TEST_F(LoggerTest, LimitedCheckCountsWhateverTheLevel) {
    open_log();
    // log_limited_check counts even at NONE and reports whether the new count is within the limit.
    // Here the counts run 1 to 4, and only 1 and 2 are within.
    Logger::log_level(VORN_LOG_NONE);
    unsigned counts[4];
    bool within[4];
    for (int i = 0; i < 4; ++i) {
        within[i] = Logger::log_limited_check(2, "dir/file.cpp", 77, "check-key", counts[i]);
    }
    EXPECT_EQ(1u, counts[0]);
    EXPECT_EQ(4u, counts[3]);
    EXPECT_TRUE(within[1]);
    EXPECT_FALSE(within[2]);
    // Counts persist over close and reopen.
    Logger::close();
    unsigned count = 0;
    // "other/file.cpp" shares the base name, line and key with the earlier calls, so the count
    // goes on from 4 to 5.
    Logger::log_limited_check(2, "other/file.cpp", 77, "check-key", count);
    EXPECT_EQ(5u, count) << "the statement is named by the base name";

    // A count from the check is used as given.
    open_log(true);
    Logger::log_level(VORN_LOG_ALL);
    const std::string out = written_by([] {
        Logger::log_limited_p(VORN_LOG_ERROR, "file.cpp", 77, "given\n", 6, 2, "check-key", 2);
        Logger::log_limited_p(VORN_LOG_ERROR, "file.cpp", 77, "given\n", 6, 2, "check-key", 9);
    });
    EXPECT_EQ(2u, count_of(out, "given\n"));
    EXPECT_EQ(1u, count_of(out, "Supressing"));
}

// ZLOG_LIMITED_S builds its text only for calls within the limit, here the first 2 of 5.
TEST_F(LoggerTest, LimitedMacroBuildsTextOnlyWithinTheLimit) {
    open_log();
    int built = 0;
    auto text = [&] {
        ++built;
        return "macro\n";
    };
    const std::string out = written_by([&] {
        for (int i = 0; i < 5; ++i) ZLOG_LIMITED_S(VORN_LOG_WARN, 2, "macro-key", text());
    });
    EXPECT_EQ(2, built);
    EXPECT_EQ(2u, count_of(out, "macro\n"));
    EXPECT_EQ(1u, count_of(out, "Supressing"));
}

// ---- threads

namespace {

// A thread's argument: its index and, for the toggling thread, the flag that ends its loop.
struct ThreadRun {
    int index;
    std::atomic<bool>* stop;
};

// Writes 300 lines alternating WARN and INFO, plus a debug line whenever APP happens to be
// enabled. Returning 100 plus the index lets join show it got this thread's result.
unsigned int write_lines(void* param) {
    const ThreadRun* run = static_cast<ThreadRun*>(param);
    for (int i = 0; i < 300; ++i) {
        if (i % 2 == 0) {
            ZLOG_S(VORN_LOG_WARN, "thread " << run->index << " line " << i << "\n");
        } else {
            ZLOG_INFO_S("thread " << run->index << " line " << i << "\n");
        }
        if (Logger::is_debug(DEB_APP)) ZLOG_DEBUG_S(DEB_APP, "thread " << run->index << " dbg\n");
    }
    return 100 + static_cast<unsigned int>(run->index);
}

// Keeps enabling and clearing APP and flipping milliseconds, so writers build headers while these
// settings change.
unsigned int toggle_debug(void* param) {
    const ThreadRun* run = static_cast<ThreadRun*>(param);
    unsigned int toggles = 0;
    while (!run->stop->load()) {
        Logger::set_debug(DEB_APP);
        Logger::clear_debug();
        Logger::log_timestamps(true, toggles % 2 == 0);
        ++toggles;
    }
    return 1;
}

} // namespace

// Opened at WARN to keep the opening lines out, then set to ALL so every writer line passes.
TEST_F(LoggerTest, LinesOfThreadsNeverInterleave) {
    Logger::log_level(VORN_LOG_WARN);
    open_log();
    Logger::log_level(VORN_LOG_ALL);
    std::atomic<bool> stop{false};
    ThreadRun runs[5];
    sys_thread_t tids[5];
    for (int i = 0; i < 5; ++i) {
        runs[i] = ThreadRun{i, &stop};
        // Threads 0 to 3 write; thread 4 toggles until stop is set.
        ASSERT_EQ(0, sys_thread_create(&tids[i], i < 4 ? write_lines : toggle_debug, &runs[i]));
    }
    for (int i = 0; i < 4; ++i) {
        unsigned int code = 0;
        EXPECT_EQ(0, sys_thread_join(tids[i], &code));
        EXPECT_EQ(100u + i, code);
    }
    // Set only after all writers have joined, so the toggling covers their whole run.
    stop = true;
    unsigned int code = 0;
    EXPECT_EQ(0, sys_thread_join(tids[4], &code));
    EXPECT_EQ(1u, code);
    // Restores the millisecond switch, which the toggler may have left on.
    Logger::log_timestamps(true, false);

    const std::string any_time = R"(\d\d/\d\d \d\d:\d\d:\d\d(\.\d\d\d)?)";
    // Each line must be exactly one whole entry, with or without milliseconds. It can be a WARN
    // line with thread id, an INFO line without one, a debug line, or an INFO "Debug set" line
    // from the toggler. Two writes mixed into one line would fail the match.
    const std::regex line_pattern(R"((WARN \[)" + any_time + R"(\] )" + F + TID + R"(|INFO \[)" +
                                  any_time + R"(\] )" + F + R"()thread \d line \d+|DEBUG\[)" +
                                  any_time + R"(\] )" + F + R"(cat:APP thread \d dbg|INFO \[)" +
                                  any_time + R"(\] )" + LOGGER_SRC + "Debug set for category: APP");
    size_t thread_lines = 0;
    for (const std::string& line : lines_of(read_file(path_))) {
        EXPECT_TRUE(std::regex_match(line, line_pattern)) << line;
        if (line.find(" line ") != std::string::npos) ++thread_lines;
    }
    // Every writer line arrived, 4 threads times 300. Debug and "Debug set" lines lack " line "
    // and are not counted.
    EXPECT_EQ(4u * 300u, thread_lines);
}
