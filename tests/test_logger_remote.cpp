// The logger's remote control: every "LOGGER." command sent as a datagram with
// its reply and its log line, reopening the log from outside, and the LOGGER_
// environment variables read at load and at every open (a child process
// started with them set).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/post_office_address.h"
#include "support/post_office_kit.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/sys/process.h"

using namespace ZBV;
using vorn_test::ChildProcess;
using vorn_test::Collector;
using vorn_test::read_file;
using vorn_test::Received;

namespace {

const std::string APP = "lrtest";

std::string own_address() {
    return std::to_string(sys_getpid()) + ":" + APP;
}

// Uppercases byte by byte through unsigned char, since toupper on a negative char is undefined;
// the reply subjects and the log lines show a command's subject this way, e.g. "logger.debug"
// becomes "LOGGER.DEBUG", while its body is left as sent.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Restores every setting the commands change, so each test starts alike: all severities,
// timestamps without milliseconds, no thread id, file/line shown, and a 40000000 byte limit, which
// the "Changed limit from 40000000" replies rely on.
void reset_logger() {
    Logger::close();
    Logger::log_level(VORN_LOG_ALL);
    Logger::log_timestamps(true, false);
    Logger::log_thread_id(false);
    Logger::log_lineno(true);
    Logger::set_max_size(40000000);
}

class LoggerRemoteTest : public ::testing::Test {
protected:
    // The log-site limits are raised before any command runs, and restored in TearDown before the
    // logger is reset.
    void SetUp() override {
        // Every command of these tests is logged; the limit has its own test.
        set_test_log_site_limits(LogSiteLimits{10000, 1000});
        ASSERT_EQ(0, PostOffice::set_application_name(APP));
        reset_logger();
        std::string tmpl = ::testing::TempDir() + "vorn_remote_XXXXXX";
        // mkdtemp replaces the XXXXXX of the template in place, so the string's own buffer is
        // passed and then holds the folder's name.
        ASSERT_NE(nullptr, ::mkdtemp(&tmpl[0]));
        m_dir = tmpl;
        m_log = m_dir + "/remote.log";
        ASSERT_EQ(0, Logger::open(m_log, false)); // subscribes "LOGGER.*"
    }
    void TearDown() override {
        reset_test_log_site_limits();
        reset_logger();
        // The error_code overload is used so that a folder that cannot be removed does not throw
        // out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Sends one command to this process and returns the body of its ACK.
    std::string command(const std::string& subj, const std::string& body) {
        // Emptied first, so that a late ACK of an earlier command cannot be taken for this one's.
        m_acks.clear();
        EXPECT_EQ(0, PostOffice::post("", subj, body));
        Received r;
        // The reply subject is "%REPLY.ACK." plus the uppercased subject: "logger.debug" waits for
        // "%REPLY.ACK.LOGGER.DEBUG".
        EXPECT_TRUE(m_acks.wait_subject("%REPLY.ACK." + upper(subj), &r)) << subj << " " << body;
        EXPECT_EQ(own_address(), r.from) << "the reply comes from this process";
        return r.body;
    }

    std::string m_dir;
    std::string m_log;
    // A member, so it is built with the fixture, before SetUp opens the log, and it hears every
    // ACK of a LOGGER command.
    Collector m_acks{"%REPLY.ACK.LOGGER.*"};
};

// Sends one command from a second process and returns what it printed: the
// ACK's body as "ack:BODY\n".
std::string command_from_peer(const std::string& subj, const std::string& body) {
    // The peer helper is run as "send GROUP PORT ADDRESS SUBJECT BODY" with no extra environment;
    // it sends to this process's address on the test's private bus.
    const vorn_test::BusAddress bus = vorn_test::private_bus_address();
    ChildProcess sender({VORN_PO_PEER, "send", std::to_string(bus.group), std::to_string(bus.port),
                         own_address(), subj, body},
                        {});
    EXPECT_TRUE(sender.started());
    // When the child never started, the failed expectation above is enough and an empty string is
    // returned, so the caller's comparison of the output fails too.
    if (!sender.started()) return "";
    // The output is read to its end before the exit is awaited.
    const std::string out = sender.read_all();
    EXPECT_EQ(0, sender.wait_exit()) << out;
    return out;
}

std::string first_line(const std::string& text) {
    // With no newline, find gives npos and npos + 1 wraps to 0, so the result is empty; "a\nb"
    // gives "a\n".
    return text.substr(0, text.find('\n') + 1);
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size check comes first, since text.size() - tail.size() is unsigned and would wrap for a
    // short text.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Everything the log file got from the action on.
std::string logged_by(const std::string& path, const std::function<void()>& action) {
    // The result is the bytes beyond the earlier length, which is right while the action only adds
    // to the end of that file.
    const size_t before = read_file(path).size();
    action();
    return read_file(path).substr(before);
}

} // namespace

// The cases run in order and share the logger's state: PRINT lists the debugs that the earlier
// DEBUG cases set, and the first CLEAR drops the debugs yet keeps the INPUT filter. LIMIT bodies
// are in megabytes: "1" becomes 1000000, "abc" is read as 0, and the refused bodies show in their
// replies the product they were turned into. A refused value leaves the limit at 1000000.
TEST_F(LoggerRemoteTest, EveryCommandRepliesAndIsLoggedWithItsReply) {
    // Each heading of the PRINT reply is underlined by 45 dashes.
    const std::string dashes(45, '-');
    struct Case {
        const char* subj;
        const char* body;
        std::string reply;
        std::function<bool()> effect;
    } cases[] = {
        {"logger.debug", "input postoffice", "Debug set for DEB_INPUT filter: POSTOFFICE",
         [] { return Logger::is_debug(DEB_INPUT, "postoffice") == 1; }},
        {"LOGGER.DEBUG", "output postoffice|other",
         "Debug set for DEB_OUTPUT filter: POSTOFFICE|OTHER",
         [] {
             // "postoffice|other" sets two names for the output filter: either one matches, a
             // third does not.
             return Logger::is_debug(DEB_OUTPUT, "other") == 1 &&
                    Logger::is_debug(DEB_OUTPUT, "third") == 0;
         }},
        {"LOGGER.DEBUG", "debug init", "Debug set for DEB_INIT",
         [] { return Logger::is_debug(DEB_INIT) != 0 && Logger::get_filter(DEB_INIT).empty(); }},
        {"LOGGER.DEBUG", "debug", "Invalid debug category: DEB_DEBUG", [] { return true; }},
        {"LOGGER.DEBUG", "nosuch", "Invalid debug category: DEB_NOSUCH", [] { return true; }},
        {"LOGGER.DEBUG", "", "Debug set for non-category debug information",
         [] { return Logger::is_debug(DEB_APP) != 0; }},
        {"LOGGER.PRINT", "",
         "The following filter descriptions are defined\n" + dashes +
             "\n  Debug Cat: INPUT  Filt Info: [input from the bus]\n"
             "\nThe following DEBUGS are set for this process\n" +
             dashes +
             "\n  Debug Cat: INIT[1]  Filt: [{None}]\n"
             "  Debug Cat: INPUT[3]  Filt: [POSTOFFICE]\n"
             "  Debug Cat: OUTPUT[6]  Filt: [POSTOFFICE|OTHER]\n"
             "  Debug Cat: APP[31]  Filt: [{None}]\n",
         [] { return true; }},
        {"LOGGER.CLEAR", "", "Debug's cleared",
         [] { return Logger::is_debug() == 0 && Logger::get_filter(DEB_INPUT) == "POSTOFFICE"; }},
        {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL",
         [] { return static_cast<unsigned>(Logger::is_debug()) == 0xFFFFFFFFu; }},
        {"LOGGER.CLEAR", "", "Debug's cleared", [] { return Logger::is_debug() == 0; }},
        {"LOGGER.SEVERITY", "loud", "ERROR: Invalid severity: LOUD",
         [] { return Logger::get_level() == VORN_LOG_ALL; }},
        {"LOGGER.SEVERITY", "debug", "Log Severity changed to VORN_LOG_DEBUG",
         [] { return Logger::get_level() == VORN_LOG_DEBUG; }},
        {"LOGGER.LIMIT", "1", "Changed limit from 40000000 to 1000000",
         [] { return Logger::get_max_size() == 1000000; }},
        {"LOGGER.LIMIT", "0", "ERROR: Invalid logger limit: 0",
         [] { return Logger::get_max_size() == 1000000; }},
        {"LOGGER.LIMIT", "abc", "ERROR: Invalid logger limit: 0",
         [] { return Logger::get_max_size() == 1000000; }},
        // Products past 64 bits are refused, never wrapped into a small limit.
        {"LOGGER.LIMIT", "18446744073710", "ERROR: Invalid logger limit: 18446744073710000000",
         [] { return Logger::get_max_size() == 1000000; }},
        {"LOGGER.LIMIT", "-1", "ERROR: Invalid logger limit: 18446744073709551615000000",
         [] { return Logger::get_max_size() == 1000000; }},
        {"LOGGER.LIMIT", "18446744073709", "ERROR: Invalid logger limit: 18446744073709000000",
         [] { return Logger::get_max_size() == 1000000; }},
        {"LOGGER.LIMIT", "40", "Changed limit from 1000000 to 40000000", [] { return true; }},
        {"LOGGER.TSTAMP", "no", "Stop logging timestamps", [] { return true; }},
        {"LOGGER.TSTAMP", "2", "Start logging timestamps", [] { return true; }},
        {"LOGGER.TSTAMP_MS", "yes", "Start logging milli-seconds", [] { return true; }},
        {"LOGGER.TSTAMP_MS", "False", "Stop logging milli-seconds", [] { return true; }},
        {"LOGGER.THREAD_ID", "true", "Start logging thread-id", [] { return true; }},
        {"LOGGER.THREAD_ID", "0", "Stop logging thread-id", [] { return true; }},
        {"LOGGER.LINE_NUM", "false", "Stop logging file/line information", [] { return true; }},
        {"LOGGER.LINE_NUM", "YES", "Start logging file/line information", [] { return true; }},
        {"LOGGER.NOPE", "x", "Invalid Logger Subject: LOGGER.NOPE", [] { return true; }},
    };
    // Set before the loop, so that the first section of the PRINT reply lists INPUT with this
    // description.
    Logger::set_filt_info(DEB_INPUT, "input from the bus");
    for (const Case& c : cases) {
        std::string reply;
        // The ACK is awaited inside the action, so the handler's line has been written by the time
        // the file is read again.
        const std::string logged = logged_by(m_log, [&] { reply = command(c.subj, c.body); });
        EXPECT_EQ(c.reply, reply) << c.subj << " " << c.body;
        EXPECT_TRUE(c.effect()) << c.subj << " " << c.body;
        // The handler logs the uppercased subject, the body as sent, the sender's address and then
        // the reply on its own line, e.g. "LOGGER.DEBUG debug init <PID:lrtest> reply ==>\nDebug
        // set for DEB_INIT\n".
        const std::string line =
            upper(c.subj) + " " + c.body + " <" + own_address() + "> reply ==>\n" + c.reply + "\n";
        EXPECT_NE(std::string::npos, logged.find(line)) << c.subj << " " << c.body << ":\n"
                                                        << logged;
    }
}

// Each switch takes effect before the handler writes its own line, so that line's header already
// shows the new format: no timestamp after "TSTAMP no", milliseconds after "TSTAMP_MS 1", a
// "t:0x..." thread id after "THREAD_ID yes", and no file:line after "LINE_NUM no".
TEST_F(LoggerRemoteTest, SwitchesShowInTheHandlersOwnLine) {
    struct Case {
        const char* subj;
        const char* body;
        std::string header; // of the handler's line, which follows the switch
    } cases[] = {
        {"LOGGER.TSTAMP", "no", R"(INFO  vorn_LoggerRemote\.cpp:\d+ LOGGER\.TSTAMP no <)"},
        {"LOGGER.TSTAMP", "yes",
         R"(INFO \[\d\d/\d\d \d\d:\d\d:\d\d\] vorn_LoggerRemote\.cpp:\d+ LOGGER)"},
        {"LOGGER.TSTAMP_MS", "1",
         R"(INFO \[\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] vorn_LoggerRemote\.cpp:\d+ LOGGER)"},
        {"LOGGER.TSTAMP_MS", "no",
         R"(INFO \[\d\d/\d\d \d\d:\d\d:\d\d\] vorn_LoggerRemote\.cpp:\d+ LOGGER)"},
        {"LOGGER.THREAD_ID", "yes",
         R"(INFO \[[^\]]+\] vorn_LoggerRemote\.cpp:\d+ t:0x[0-9a-f]+ LOGGER)"},
        {"LOGGER.THREAD_ID", "no", R"(INFO \[[^\]]+\] vorn_LoggerRemote\.cpp:\d+ LOGGER)"},
        {"LOGGER.LINE_NUM", "no", R"(INFO \[[^\]]+\] LOGGER\.LINE_NUM no <)"},
        {"LOGGER.LINE_NUM", "yes", R"(INFO \[[^\]]+\] vorn_LoggerRemote\.cpp:\d+ LOGGER)"},
    };
    for (const Case& c : cases) {
        const std::string logged = logged_by(m_log, [&] { command(c.subj, c.body); });
        // Without the multiline flag, "^" in std::regex matches only at the start of the text, so
        // the header must be the very first thing the command wrote.
        EXPECT_TRUE(std::regex_search(logged, std::regex("^" + c.header)))
            << c.subj << " " << c.body << ":\n"
            << logged;
    }
}

TEST_F(LoggerRemoteTest, SeverityAboveInfoSilencesTheHandlersLine) {
    // The handler's line, reply included, is written at INFO, which the new WARN severity already
    // filters out, so nothing at all reaches the file.
    const std::string logged = logged_by(m_log, [&] {
        EXPECT_EQ("Log Severity changed to VORN_LOG_WARN", command("logger.severity", "warn"));
    });
    EXPECT_EQ(VORN_LOG_WARN, Logger::get_level());
    EXPECT_EQ("", logged);
}

TEST_F(LoggerRemoteTest, OpenReopensTheLogOrOpensAnotherOne) {
    // An empty body reopens the current log; since SetUp opened it without append, its earlier
    // contents, which begin with the "Opened fresh" line, are moved to ".old".
    EXPECT_EQ("Opened logfile: " + m_log, command("LOGGER.OPEN", ""));
    EXPECT_EQ(m_log, Logger::get_filename());
    EXPECT_NE(std::string::npos, read_file(m_log + ".old").find("Opened fresh"))
        << "reopened without append";

    // A bare name goes next to the log the application opened.
    const std::string other = m_dir + "/other.log";
    EXPECT_EQ("Opened logfile: other.log", command("LOGGER.OPEN", "other.log"));
    EXPECT_EQ(other, Logger::get_filename());
    struct stat st;
    ASSERT_EQ(0, ::stat(other.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0007u) << "nothing for other users";
    // 0137 holds owner execute and group write and execute; 0640 & 0137 is 0, so any mode within
    // 0640 passes, 0660 would not.
    EXPECT_EQ(0u, st.st_mode & 0137u) << "created within 0640";
    EXPECT_NE(std::string::npos, read_file(other).find("LOGGER.OPEN other.log <"))
        << "the command's own line goes to the new log";
    // The folder stays the application's, whatever the remote opened since.
    EXPECT_EQ("Opened logfile: third.log", command("LOGGER.OPEN", "third.log"));
    // The folder comes from the application's own log, not from other.log, although here both are
    // the same folder.
    EXPECT_EQ(m_dir + "/third.log", Logger::get_filename());

    // A name with control bytes is refused, and shown escaped.
    EXPECT_EQ("ERROR: opening logfile: bad\\x01name", command("LOGGER.OPEN", "bad\x01name"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/bad\x01name"));
    EXPECT_EQ(m_dir + "/third.log", Logger::get_filename()) << "the current log stays open";
}

TEST_F(LoggerRemoteTest, OpenNeverFollowsALinkAtTheName) {
    const std::string victim = m_dir + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    ASSERT_EQ(0, ::symlink(victim.c_str(), (m_dir + "/link.log").c_str()));

    // Without append the link is not moved aside: it is refused.
    EXPECT_EQ("ERROR: opening logfile: link.log", command("LOGGER.OPEN", "link.log"));
    EXPECT_EQ("keep\n", read_file(victim));
    struct stat st;
    ASSERT_EQ(0, ::lstat((m_dir + "/link.log").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(m_log, Logger::get_filename());

    // Appending to a link is refused, and the log stays where it was.
    ASSERT_EQ(0, Logger::open(m_log, true));
    EXPECT_EQ("ERROR: opening logfile: link.log", command("LOGGER.OPEN", "link.log"));
    EXPECT_EQ("keep\n", read_file(victim));
    EXPECT_EQ(m_log, Logger::get_filename());
}

// The remote form from another process of the host: only a bare name, placed
// in the folder of the application's own log; anything else is refused with
// a WARN line and the current log stays open.
TEST_F(LoggerRemoteTest, OpenFromAnotherProcessIsConfinedToTheLogFolder) {
    const std::string victim = m_dir + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    ASSERT_EQ(0, ::symlink(victim.c_str(), (m_dir + "/link.log").c_str()));
    // A subfolder of the log's folder, for the absolute path and the "sub/x.log" case.
    const std::string elsewhere = m_dir + "/sub";
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    const std::string absolute = elsewhere + "/abs.log";
    const vorn_test::BusAddress bus = vorn_test::private_bus_address();
    struct Case {
        std::string body;
        std::string reply;
        std::string now_logging_to;
    } cases[] = {
        {absolute, "ERROR: opening logfile: " + absolute, m_log},
        {"sub/x.log", "ERROR: opening logfile: sub/x.log", m_log},
        {"../x", "ERROR: opening logfile: ../x", m_log},
        {"link.log", "ERROR: opening logfile: link.log", m_log},
        {".", "ERROR: opening logfile: .", m_log},
        {"good.log", "Opened logfile: good.log", m_dir + "/good.log"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The file name is taken before the action runs, so the file read is the one current when
        // the command was sent, the one a WARN line of a refusal would go to.
        const std::string logged = logged_by(Logger::get_filename(), [&] {
            ChildProcess sender({VORN_PO_PEER, "send", std::to_string(bus.group),
                                 std::to_string(bus.port), own_address(), "LOGGER.OPEN", c.body},
                                {});
            // An ASSERT inside a lambda returning void leaves only the lambda, and the test goes
            // on with an empty output.
            ASSERT_TRUE(sender.started());
            out = sender.read_all();
            EXPECT_EQ(0, sender.wait_exit()) << out;
        });
        EXPECT_EQ("ack:" + c.reply + "\n", out) << c.body;
        EXPECT_EQ(c.now_logging_to, Logger::get_filename()) << c.body;
        // Only the refused cases leave m_log current; "good.log" switches the log, so no WARN is
        // looked for there.
        if (c.now_logging_to == m_log) {
            EXPECT_NE(std::string::npos, logged.find("WARN [")) << c.body << ":\n" << logged;
        }
    }
    // None of the refused names left a file behind, and the link's target is as it was.
    EXPECT_FALSE(std::filesystem::exists(absolute));
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/x.log"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/../x"));
    EXPECT_EQ("keep\n", read_file(victim));
    struct stat st;
    ASSERT_EQ(0, ::stat((m_dir + "/good.log").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0137u) << "created within 0640";
}

// A remote open moves aside or writes into only a log of this process: a
// file beside the log that never was one (the application's configuration)
// is refused, and so is a new name whose ".old" is there (the log's first
// roll would remove it). The logs this process opened roll as before.
TEST_F(LoggerRemoteTest, OpenFromAnotherProcessLeavesOtherFilesBesideTheLogAlone) {
    // A file beside the log that no open of this process ever made.
    const std::string config = m_dir + "/zbvrt.cfg";
    const std::string config_text = "app.key = \"value\"\n";
    { std::ofstream(config) << config_text; }
    // Only "notes.old" exists; "notes" itself does not, so an open of "notes" would create a new
    // log whose first roll replaces that file.
    const std::string notes = m_dir + "/notes";
    { std::ofstream(notes + ".old") << "kept\n"; }

    // Both modes of the application's open are tried, since a refusal must not depend on whether
    // the log would be rolled or appended to.
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "appending" : "rolling");
        ASSERT_EQ(0, Logger::open(m_log, append));
        EXPECT_EQ("ack:ERROR: opening logfile: zbvrt.cfg\n",
                  command_from_peer("LOGGER.OPEN", "zbvrt.cfg"));
        EXPECT_EQ("ack:ERROR: opening logfile: notes\n", command_from_peer("LOGGER.OPEN", "notes"));
        EXPECT_EQ(m_log, Logger::get_filename());
        EXPECT_EQ(config_text, read_file(config));
        EXPECT_FALSE(std::filesystem::exists(config + ".old"));
        EXPECT_EQ("kept\n", read_file(notes + ".old"));
        // The refusal of "notes" created nothing at that name.
        EXPECT_FALSE(std::filesystem::exists(notes));
    }
    // With append false, the loop's second open moved the first round's lines to ".old", so these
    // refusal lines are from the rolling round.
    const std::string log = read_file(m_log);
    EXPECT_NE(std::string::npos,
              log.find("LOGGER.OPEN refused for zbvrt.cfg: exists and is not a log of this"))
        << log;
    EXPECT_NE(std::string::npos, log.find("LOGGER.OPEN refused for notes: its \".old\" exists"))
        << log;

    // A new name is created; the application's log, no longer the current
    // one, and the one the remote open made are both rolled.
    const std::string fresh = m_dir + "/fresh";
    EXPECT_EQ("ack:Opened logfile: fresh\n", command_from_peer("LOGGER.OPEN", "fresh"));
    EXPECT_EQ(fresh, Logger::get_filename());
    // The first line of a log made anew ends with the path, this process's id in brackets and ",
    // Opened fresh".
    const std::string opened = fresh + "[" + std::to_string(sys_getpid()) + "], Opened fresh\n";
    EXPECT_TRUE(ends_with(first_line(read_file(fresh)), opened)) << read_file(fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh + ".old"));
    // The application's last open was without append, so this reopen rolls m_log and the refusal
    // lines end up in its ".old".
    EXPECT_EQ("ack:Opened logfile: remote.log\n", command_from_peer("LOGGER.OPEN", "remote.log"));
    EXPECT_EQ(m_log, Logger::get_filename());
    EXPECT_NE(std::string::npos, read_file(m_log + ".old").find("LOGGER.OPEN refused for zbvrt"));
    // "fresh" is now a log of this process, so it is rolled, and its first log, with the opening
    // line, goes to "fresh.old".
    EXPECT_EQ("ack:Opened logfile: fresh\n", command_from_peer("LOGGER.OPEN", "fresh"));
    EXPECT_TRUE(ends_with(first_line(read_file(fresh + ".old")), opened)) << "the earlier log";
    EXPECT_EQ(config_text, read_file(config));
    EXPECT_EQ("kept\n", read_file(notes + ".old"));
}

// Past the limit of remote commands a command writes no line of its own, yet
// a file it creates or rolls still begins with the opening lines; a reopen
// that appends adds nothing, however often it is sent.
TEST_F(LoggerRemoteTest, MutedOpenStillBeginsAFileItCreatesOrRolls) {
    // The single line allowed in the interval is spent on the TSTAMP command below; each later
    // command writes no line of its own.
    set_test_log_site_limits(LogSiteLimits{60000, 1}); // one interval for the whole test
    EXPECT_EQ("Start logging timestamps", command("LOGGER.TSTAMP", "yes")); // the one written
    const std::string fresh = m_dir + "/fresh.log";
    const std::string appended = m_dir + "/appended.log";
    struct Case {
        bool append; // of the application's last open
        const char* body;
        std::string file;
        bool opening_lines; // the file is made anew with them, else left as it was
    } cases[] = {
        {false, "fresh.log", fresh, true}, // created
        {false, "", fresh, true},          // rolled
        {false, "fresh.log", fresh, true}, // rolled by its name
        {true, "appended.log", appended, true},
        {true, "", appended, false},
        {true, "appended.log", appended, false},
        {true, "remote.log", m_log, false},
    };
    // The mode of the application's last open; false matches SetUp's open, and the open is redone
    // only when a case needs the other mode.
    bool app_append = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body) + (c.append ? " appending" : ""));
        if (c.append != app_append) {
            ASSERT_EQ(0, Logger::open(m_log, c.append));
            app_append = c.append;
        }
        const std::string before = read_file(c.file);
        // With an empty body the reply names the current file by its path, e.g. "Opened logfile:
        // DIR/fresh.log".
        const std::string shown = c.body[0] != '\0' ? c.body : c.file;
        EXPECT_EQ("Opened logfile: " + shown, command("LOGGER.OPEN", c.body));
        EXPECT_EQ(c.file, Logger::get_filename());
        const std::string after = read_file(c.file);
        if (!c.opening_lines) {
            EXPECT_EQ(before, after);
            continue;
        }
        // Exactly two lines: the "Opened fresh" line and the label line, nothing from the muted
        // command.
        EXPECT_EQ(2u, vorn_test::count_of(after, "\n")) << after;
        EXPECT_NE(std::string::npos,
                  after.find(c.file + "[" + std::to_string(sys_getpid()) + "], Opened fresh\n"))
            << after;
        EXPECT_NE(std::string::npos, after.find(std::string(vorn_label) + "\n")) << after;
    }
}

// Any process of the host may change the rolling limit, up to 1000 MB: a
// larger one lets the log and its ".old" fill the disk. The application's own
// setting has no such bound.
TEST_F(LoggerRemoteTest, LimitFromAnotherProcessStopsAtAThousandMegabytes) {
    // Each body is in megabytes and multiplied by 1000000: "1000" is at the bound and accepted,
    // "1001" is past it and refused, and a refused limit stays as it was.
    const vorn_test::BusAddress bus = vorn_test::private_bus_address();
    struct Case {
        const char* body;
        std::string reply;
        size_t limit_after;
    } cases[] = {
        {"100000", "ERROR: Invalid logger limit: 100000000000", 40000000},
        {"1001", "ERROR: Invalid logger limit: 1001000000", 40000000},
        {"1000", "Changed limit from 40000000 to 1000000000", 1000000000},
        {"999", "Changed limit from 1000000000 to 999000000", 999000000},
    };
    for (const Case& c : cases) {
        ChildProcess sender({VORN_PO_PEER, "send", std::to_string(bus.group),
                             std::to_string(bus.port), own_address(), "LOGGER.LIMIT", c.body},
                            {});
        ASSERT_TRUE(sender.started());
        const std::string out = sender.read_all();
        EXPECT_EQ(0, sender.wait_exit()) << out;
        EXPECT_EQ("ack:" + c.reply + "\n", out) << c.body;
        EXPECT_EQ(c.limit_after, Logger::get_max_size()) << c.body;
    }
    // set_max_size returns the limit it replaces, here the one left by the last case, and takes
    // 5000000000 without a bound.
    EXPECT_EQ(999000000u, Logger::set_max_size(5000000000u));
    EXPECT_EQ(5000000000u, Logger::get_max_size());
}

// When the application logs to standard error, a bare name goes to its
// working directory.
TEST_F(LoggerRemoteTest, OpenOnStandardErrorPlacesTheNameInTheWorkingDirectory) {
    // Saved to restore the working directory at the end, since a bare name resolves against it
    // here.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    ASSERT_EQ(0, Logger::open("stderr", false));
    EXPECT_EQ("Opened logfile: here.log", command("LOGGER.OPEN", "here.log"));
    // The name is reported as it was given, relative, not joined with the directory.
    EXPECT_EQ("here.log", Logger::get_filename());
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/here.log"));
    // Names that any user could create there are refused all the same.
    EXPECT_TRUE(std::filesystem::create_directory(m_dir + "/sub"));
    const std::string absolute = m_dir + "/sub/abs.log";
    EXPECT_EQ("ERROR: opening logfile: " + absolute, command("LOGGER.OPEN", absolute));
    EXPECT_EQ("ERROR: opening logfile: sub/x.log", command("LOGGER.OPEN", "sub/x.log"));
    EXPECT_FALSE(std::filesystem::exists(absolute));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/sub/x.log"));
    EXPECT_EQ("here.log", Logger::get_filename());
    std::filesystem::current_path(saved);
}

TEST_F(LoggerRemoteTest, OpenWithoutANameOnStandardErrorIsAnError) {
    // On standard error there is no file to reopen, so an empty body is an error and the log stays
    // on standard error.
    ASSERT_EQ(0, Logger::open("stderr", false));
    EXPECT_EQ("ERROR: Logfile is opened as stdout and or stderr", command("LOGGER.OPEN", ""));
    EXPECT_EQ("stderr", Logger::get_filename());
}

TEST_F(LoggerRemoteTest, CloseDropsTheSubscriptionAndOpenMakesItAgain) {
    // Closing drops the LOGGER.* subscription, so the next command gets a NAK rather than an ACK.
    Logger::close();
    Collector naks("%REPLY.NAK.LOGGER.*");
    ASSERT_EQ(0, PostOffice::post("", "LOGGER.PRINT", ""));
    Received r;
    ASSERT_TRUE(naks.wait_subject("%REPLY.NAK.LOGGER.PRINT", &r));
    EXPECT_EQ("ERROR: No subscriptions for this subject", r.body);
    // Opening even onto stdout subscribes again, as the CLEAR reply shows.
    ASSERT_EQ(0, Logger::open("stdout", false));
    EXPECT_EQ("Debug's cleared", command("LOGGER.CLEAR", ""));
}

// The child prints its settings after load as "state load ...", then changes them in its own code
// ("state changed level=0 debug=0x0"), then opens the log and prints "state open ..."; that line
// matching the load line shows that the open read the variables again over those changes.
// LOGGER_LIMIT is in megabytes: 2 gives 2000000. An empty value still sets its category, with no
// filter.
TEST(LoggerEnvironment, ReadAtLoadAndAgainAtEveryOpen) {
    const std::string dir = ::testing::TempDir();
    const vorn_test::BusAddress bus = vorn_test::private_bus_address();
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string settings; // at load, and again after the open
    } cases[] = {
        {"every variable",
         {"LOGGER_DEBUG_OUTPUT=postoffice", "LOGGER_DEBUG_INIT=", "LOGGER_DEBUG=timer",
          "LOGGER_LIMIT=2", "LOGGER_SEVERITY=warn", "LOGGER_TSTAMP=false", "LOGGER_THREAD_ID=yes",
          "LOGGER_LINE_NUM=no"},
         "level=3 debug=0x4021 output_filter=POSTOFFICE limit=2000000 thread_id=1 line_num=0 "
         "timestamps=0"},
        {"a category without a filter",
         {"LOGGER_DEBUG_OUTPUT="},
         "level=0 debug=0x20 output_filter= limit=40000000 thread_id=0 line_num=1 timestamps=1"},
        {"nothing set",
         {},
         "level=0 debug=0x0 output_filter= limit=40000000 thread_id=0 line_num=1 timestamps=1"},
    };
    for (const Case& c : cases) {
        // The same path is reused by every case, and it is removed after each, with its ".old", so
        // no case sees an earlier case's log.
        const std::string log = dir + "vorn_env_" + std::to_string(sys_getpid()) + ".log";
        ChildProcess child(
            {VORN_PO_PEER, "env", std::to_string(bus.group), std::to_string(bus.port), log}, c.env);
        ASSERT_TRUE(child.started());
        const std::string out = child.read_all();
        EXPECT_EQ(0, child.wait_exit()) << out;
        EXPECT_NE(std::string::npos, out.find("state load " + c.settings + "\n")) << c.name << ":\n"
                                                                                  << out;
        EXPECT_NE(std::string::npos, out.find("state changed level=0 debug=0x0")) << c.name << ":\n"
                                                                                  << out;
        EXPECT_NE(std::string::npos, out.find("state open " + c.settings + "\n")) << c.name << ":\n"
                                                                                  << out;
        std::remove(log.c_str());
        std::remove((log + ".old").c_str());
    }
}
