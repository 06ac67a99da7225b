// Statistics registry: file format, module switches, re-entrant callbacks,
// StatsClient lifetime.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/local_files.h"
#include "support/log_capture.h"
#include "vorn/StatsManager.h"
#include "vorn/sys/process.h"

using namespace ZBV;
using vorn_test::LogFileCapture;
using vorn_test::read_file;
using vorn_test::StderrCapture;

namespace {

// Separator written after the header line and after each printed module's block; the expected
// texts below are built from these forty dashes.
const std::string kDash(40, '-');
// Last line of every print. A print rewrites the file from its start without shortening it, so
// anything after this line is left over from a longer earlier print.
const std::string kJunk = "   ----- Anything after this line is junk!! ----- ";

// A module whose callbacks run a std::function, so that a test can make them
// do anything, unsubscribing included.
struct Module {
    explicit Module(const char* n) : name(n) {}
    std::string name;
    // All ones means not subscribed; subscribe() writes the real id through &id, and unsubscribe()
    // puts this value back.
    unsigned int id = 0xFFFFFFFF;
    std::function<void(std::ostream&, int)> on_print;
    std::function<void()> on_clear;
    int prints = 0;
    int clears = 0;
    sys_time_t cleared_at = 0; // the time the last clear passed in

    // Registered as the print callback with this Module as context. It checks that the id the
    // registry passes is the one it handed out, counts the call, then runs on_print with the delta
    // so a test can write lines or unsubscribe from inside a print.
    static void print_cb(unsigned int sid, std::ostream& out, sys_time_t, int delta, void* c) {
        Module* m = static_cast<Module*>(c);
        EXPECT_EQ(sid, m->id);
        ++m->prints;
        if (m->on_print) m->on_print(out, delta);
    }
    // Clear callback: counts the call and keeps the time the registry passed in, so a test can
    // measure the next delta from that stamp rather than from the wall clock.
    static void clear_cb(unsigned int, sys_time_t when, void* c) {
        Module* m = static_cast<Module*>(c);
        ++m->clears;
        m->cleared_at = when;
        if (m->on_clear) m->on_clear();
    }
    // Returns the registry's result, 0 on success in these tests. A module subscribed with enabled
    // false stays listed but is left out of prints until enabled by name or with "ALL".
    int subscribe(bool enabled = true) {
        return StatsManager::subscribe(name, &print_cb, &clear_cb, this, &id, enabled);
    }
    // Resetting id makes repeated calls no-ops, so a module that left from inside a callback can
    // still be unsubscribed again at the end of a test.
    void unsubscribe() {
        if (id != 0xFFFFFFFFu) StatsManager::unsubscribe(id);
        id = 0xFFFFFFFF;
    }
};

// Unsubscribes a module at the end of a test, also one a failed assertion
// ends early.
struct LeaveAtEnd {
    Module& module;
    // Runs on every exit from the test body, including the early return of a failed ASSERT, so no
    // callback outlives its Module.
    ~LeaveAtEnd() { module.unsubscribe(); }
};

class StatsTest : public ::testing::Test {
protected:
    // TZ=UTC fixes the header's wall-clock text for a given second. Each test gets its own mkdtemp
    // directory; a failed ASSERT here skips the test body.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/vorn_stats_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Closing puts printing back on standard output, so the next test starts with no statistics
    // file open before the directory is removed.
    void TearDown() override {
        StatsManager::close();
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string dir_;
};

TEST_F(StatsTest, FileFormatAndShorterSecondPrint) {
    Module a("A"), b("B"), c("C");
    a.on_print = [](std::ostream& out, int) { out << "a-line 1\na-line 2\n"; };
    c.on_print = [](std::ostream& out, int) { out << "c-line\n"; };
    ASSERT_EQ(0, a.subscribe());
    ASSERT_EQ(0, b.subscribe(false));
    ASSERT_EQ(0, c.subscribe());
    StatsManager::set_application_name("feed");
    const std::string path = dir_ + "/s.stat";
    ASSERT_EQ(0, StatsManager::open(path));
    EXPECT_EQ(path, StatsManager::get_filename());

    const sys_time_t t0 = 1700000000; // 11/14/23 22:13:20 UTC
    std::ostringstream sink;
    // This first print sets the registry's last print time to t0, so the next print has delta 42
    // and shows 1700000042 in the header.
    StatsManager::print_stats(t0, sink);
    ASSERT_EQ(0, StatsManager::print_stats(t0 + 42));

    const std::string pid = std::to_string(sys_getpid());
    // Header is "name:pid Statistics - mm/dd/yy hh:mm:ss[Delta:N]". Then one dash line, then
    // "Module: X", the module's lines and a dash line for each enabled module in subscription
    // order, then the junk line. B is disabled and absent.
    const std::string expected = "feed:" + pid + " Statistics - 11/14/23 22:14:02[Delta:42]\n" +
                                 kDash + "\n" + "Module: A\na-line 1\na-line 2\n" + kDash + "\n" +
                                 "Module: C\nc-line\n" + kDash + "\n" + kJunk + "\n";
    EXPECT_EQ(expected, read_file(path));
    EXPECT_EQ(0, b.prints);

    // Shorter second print: rewritten from the start, the old tail stays after
    // the junk line.
    StatsManager::disable("A");
    // Delta 8 is 50 minus 42, counted from the print before. With A disabled the text is shorter
    // than the first one.
    ASSERT_EQ(0, StatsManager::print_stats(t0 + 50));
    const std::string second = "feed:" + pid + " Statistics - 11/14/23 22:14:10[Delta:8]\n" +
                               kDash + "\n" + "Module: C\nc-line\n" + kDash + "\n" + kJunk + "\n";
    const std::string content = read_file(path);
    // Same size as before: the file was overwritten from offset 0, not truncated.
    ASSERT_EQ(expected.size(), content.size());
    EXPECT_EQ(second, content.substr(0, second.size()));
    EXPECT_EQ(expected.substr(second.size()), content.substr(second.size()));

    a.unsubscribe();
    b.unsubscribe();
    c.unsubscribe();
}

TEST_F(StatsTest, DeltaCountsFromLastPrintOrClear) {
    Module a("A");
    int last_delta = -1;
    a.on_print = [&](std::ostream&, int d) { last_delta = d; };
    ASSERT_EQ(0, a.subscribe(false));
    std::ostringstream out;
    // Nothing enabled: nothing written, but the time still moves.
    StatsManager::print_stats(1000, out);
    EXPECT_EQ("", out.str());
    // Delta 7 from 1000 shows that the print with no module enabled, which wrote nothing, still
    // recorded its time.
    StatsManager::enable("A");
    StatsManager::print_stats(1007, out);
    EXPECT_EQ(7, last_delta);

    // clear_stats stamps its own current time, passes it to every clear callback and makes it the
    // base of the next delta.
    StatsManager::clear_stats();
    EXPECT_EQ(1, a.clears);
    // Counted from the time the clear stamped, whatever second it is now.
    StatsManager::print_stats(a.cleared_at + 3, out);
    // 3, because cleared_at + 3 minus cleared_at, whatever the clock read at the clear.
    EXPECT_EQ(3, last_delta);
    a.unsubscribe();
}

TEST_F(StatsTest, EmptyNameUsesApplicationNameUnderStat) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Relative names such as stat/feed.stat resolve against the working directory, so the test
    // moves into its own directory and moves back at the end.
    ASSERT_EQ(0, chdir(dir_.c_str()));
    StatsManager::set_application_name("feed");
    // No "stat" directory: the error number, still on standard output.
    EXPECT_EQ(ENOENT, StatsManager::open(""));
    // A failed open leaves printing on standard output.
    EXPECT_EQ("stdout", StatsManager::get_filename());

    // With a stat directory present, an empty name becomes stat/<application name>.stat.
    ASSERT_EQ(0, mkdir("stat", 0700));
    EXPECT_EQ(0, StatsManager::open(""));
    EXPECT_EQ("stat/feed.stat", StatsManager::get_filename());
    struct stat st;
    EXPECT_EQ(0, stat("stat/feed.stat", &st));

    // A second open is refused and keeps the first file.
    EXPECT_EQ(22, StatsManager::open(dir_ + "/other.stat"));
    EXPECT_EQ("stat/feed.stat", StatsManager::get_filename());
    // The refused open did not create the other file.
    EXPECT_NE(0, stat((dir_ + "/other.stat").c_str(), &st));

    EXPECT_EQ(0, StatsManager::close());
    EXPECT_EQ("stdout", StatsManager::get_filename());
    // Restores the working directory before TearDown removes the temporary one.
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(StatsTest, DefaultApplicationNameAndFileName) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(0, chdir(dir_.c_str()));
    ASSERT_EQ(0, mkdir("stat", 0700));
    Module a("A");
    // The application name is never set here, so the header and file name use the default one.
    ASSERT_EQ(0, a.subscribe()); // a fresh registry: the default name
    const std::string pid = std::to_string(sys_getpid());
    std::ostringstream out;
    const sys_time_t before = sys_time(nullptr);
    StatsManager::print_stats(before, out);
    std::smatch m;
    const std::string text = out.str();
    // The default name has the form ?<pid>unknown<digits>? and the header adds ":<pid>" after it.
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("^\\?" + pid + "unknown([0-9]+)\\?:" + pid + " Statistics - ")))
        << text;
    // The digits are checked against the clock read just before the print, allowing five seconds
    // either way.
    const long created = std::stol(m[1].str());
    EXPECT_LE(before - 5, created);
    EXPECT_GE(before + 5, created);

    ASSERT_EQ(0, StatsManager::open(""));
    // The default name, question marks included, goes into the file name as it is.
    const std::string expected = "stat/?" + pid + "unknown" + m[1].str() + "?.stat";
    EXPECT_EQ(expected, StatsManager::get_filename());
    struct stat st;
    EXPECT_EQ(0, stat(expected.c_str(), &st));
    EXPECT_EQ(0, StatsManager::close());
    a.unsubscribe();
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(StatsTest, StdoutOpenChangesNothing) {
    // "stdout" is accepted and accepted again, unlike a second real file, which is refused with
    // 22.
    EXPECT_EQ(0, StatsManager::open("stdout"));
    EXPECT_EQ("stdout", StatsManager::get_filename());
    EXPECT_EQ(0, StatsManager::open("stdout"));
}

// The statistics file is opened as a log file is: a link at the name would
// let the file empty and overwrite the file it names, and a FIFO or a device
// is no file to print into. Each is refused with an ERROR line; printing stays
// on standard output and the link's target keeps its content.
TEST_F(StatsTest, OnlyARegularFileNotReachedThroughALinkIsOpened) {
    const std::string name = dir_ + "/app.stat";
    const std::string target = dir_ + "/precious.txt";
    const std::string missing = dir_ + "/created.txt";
    // Each case: a label, the path to open, a step that prepares the path and reports success, and
    // the error number open must return.
    const struct Case {
        const char* what;
        std::string path;
        std::function<bool()> make;
        int rc;
    } cases[] = {
        {"a link to another file", name,
         [&] {
             std::ofstream(target) << "precious\n";
             return symlink(target.c_str(), name.c_str()) == 0;
         },
         ELOOP},
        {"a link to no file yet", name, [&] { return symlink(missing.c_str(), name.c_str()) == 0; },
         ELOOP},
        {"a FIFO", name, [&] { return mkfifo(name.c_str(), 0600) == 0; }, ENXIO},
        {"a device", "/dev/zero", [] { return true; }, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The preparing step must succeed or the loop stops here.
        ASSERT_TRUE(c.make());
        StderrCapture log;
        int rc = 0;
        // The second lambda opens the path for reading without blocking and closes it again, which
        // releases an open that waits for a FIFO reader.
        EXPECT_TRUE(vorn_test::returns_within([&] { rc = StatsManager::open(c.path); },
                                              [&] {
                                                  // Frees an open blocked on the FIFO: a reader
                                                  // comes and goes.
                                                  const int fd =
                                                      ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
                                                  if (fd >= 0) ::close(fd);
                                              }));
        EXPECT_EQ(c.rc, rc);
        EXPECT_TRUE(log.has("ERROR")) << log.text();
        EXPECT_TRUE(log.has("StatsManager open failed for " + c.path + "\n")) << log.text();
        EXPECT_EQ("stdout", StatsManager::get_filename());
        // Reset between cases so every case starts on standard output.
        StatsManager::close();
        // Removes the link or FIFO so the next case can create the same name.
        unlink(name.c_str());
    }
    EXPECT_EQ("precious\n", read_file(target));
    struct stat st;
    EXPECT_NE(0, stat(missing.c_str(), &st));
}

// /dev/null, the usual name for throwing statistics away, is taken as it is.
TEST_F(StatsTest, NullDeviceTakesThePrints) {
    Module a("A");
    // tellp on the null device still yields a value to print, so the callback runs its whole body.
    a.on_print = [](std::ostream& out, int) { out << "a-line at " << out.tellp() << "\n"; };
    ASSERT_EQ(0, a.subscribe());
    const LeaveAtEnd leave{a};
    LogFileCapture log;
    // Opening the null device is logged as an ordinary statistics file.
    ASSERT_EQ(0, StatsManager::open("/dev/null"));
    EXPECT_TRUE(log.has("Stat File opened: /dev/null\n")) << log.text();
    EXPECT_EQ("/dev/null", StatsManager::get_filename());
    EXPECT_EQ(0, StatsManager::print_stats(1700000000));
    EXPECT_EQ(1, a.prints);
    EXPECT_EQ(0, StatsManager::close());
    EXPECT_EQ("stdout", StatsManager::get_filename());
    struct stat st;
    // After close the null device is still a character device: it was neither replaced nor
    // removed.
    ASSERT_EQ(0, stat("/dev/null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A print callback positions the statistics file as it would a file stream:
// tellp gives the position, seekp moves from the start or from the current
// position, and the stream stays usable for the rest of the print and for
// the next one.
TEST_F(StatsTest, CallbacksPositionTheFileAsAFileStream) {
    Module a("A");
    std::vector<long long> positions;
    // Writes 11 characters from start, seeks back 5 to start+6 (the first X), overwrites "XXXX\n"
    // with "0042\n", ends at start+11, puts 'C' at start and returns to the end, giving
    // "Count=0042\n". It records start, end and whether the stream is still good.
    a.on_print = [&](std::ostream& out, int) {
        const std::streampos start = out.tellp();
        out << "count=XXXX\n";
        out.seekp(-5, std::ios::cur);
        out << "0042\n";
        const std::streampos end = out.tellp();
        out.seekp(start);
        out << 'C';
        out.seekp(0, std::ios::cur);
        out.seekp(end);
        positions.push_back(static_cast<long long>(start));
        positions.push_back(static_cast<long long>(end));
        positions.push_back(out.good() ? 1 : 0);
    };
    ASSERT_EQ(0, a.subscribe());
    const LeaveAtEnd leave{a};
    const sys_time_t t0 = 1700000000;
    std::ostringstream first; // so that every print below has the same delta
    // Sets the last print time to t0, so every later print at t0 has delta 0 and identical text.
    ASSERT_EQ(0, StatsManager::print_stats(t0, first));
    positions.clear();
    const std::string reference = dir_ + "/reference.stat";
    {
        std::ofstream ref(reference);
        ASSERT_EQ(0, StatsManager::print_stats(t0, ref));
    }
    const std::vector<long long> through_file_stream = positions;
    ASSERT_EQ(3u, through_file_stream.size());
    // -1 would mean tellp failed.
    EXPECT_NE(-1, through_file_stream[0]);
    EXPECT_EQ(1, through_file_stream[2]);

    const std::string path = dir_ + "/s.stat";
    ASSERT_EQ(0, StatsManager::open(path));
    // Two prints in a row: each rewrites the file from offset 0 with text of the same length, so
    // positions and content must match the reference both times.
    for (int print = 0; print < 2; ++print) {
        SCOPED_TRACE(print);
        positions.clear();
        ASSERT_EQ(0, StatsManager::print_stats(t0));
        EXPECT_EQ(through_file_stream, positions);
        EXPECT_EQ(read_file(reference), read_file(path));
    }
    const std::string content = read_file(path);
    // The 'C' written after seeking back to start landed at that position.
    EXPECT_EQ(static_cast<size_t>(through_file_stream[0]), content.find("Count=0042\n"));

    // A module that breaks the stream spoils its own print, not the next one.
    a.on_print = [](std::ostream& out, int) { out.setstate(std::ios::badbit); };
    // Only this module's own print is spoiled; the call still returns 0.
    ASSERT_EQ(0, StatsManager::print_stats(t0 + 1));
    a.on_print = [](std::ostream& out, int) { out << "back\n"; };
    // Delta 1 shows the spoiled print at t0+1 still counted as a print, and "back" shows the
    // stream works again.
    ASSERT_EQ(0, StatsManager::print_stats(t0 + 2));
    EXPECT_NE(std::string::npos, read_file(path).find("[Delta:1]\n")) << read_file(path);
    EXPECT_NE(std::string::npos, read_file(path).find("Module: A\nback\n")) << read_file(path);
}

// A new statistics file is created 0640 whatever the umask allows; an
// existing one is emptied.
TEST_F(StatsTest, NewFileIsCreatedWithoutWorldAccessAndAnOldOneIsEmptied) {
    const std::string fresh = dir_ + "/fresh.stat";
    const std::string old = dir_ + "/old.stat";
    // With the umask cleared, a 0640 result comes from the mode open asks for; the umask is put
    // back right after so later file creation is unaffected.
    const mode_t saved_umask = umask(0);
    const int rc = StatsManager::open(fresh);
    umask(saved_umask);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0, StatsManager::close());

    // 1000 bytes beforehand; opening must leave the file empty.
    std::ofstream(old) << std::string(1000, 'x');
    ASSERT_EQ(0, StatsManager::open(old));
    EXPECT_EQ("", read_file(old));
    EXPECT_EQ(0, StatsManager::close());
}

TEST_F(StatsTest, EnableAndDisableByNameAndAll) {
    // With no module subscribed, even "ALL" matches nothing and returns -1.
    EXPECT_EQ(-1, StatsManager::enable("ALL"));
    Module a("RT_Consumer"), b("Cache");
    a.on_print = [](std::ostream& out, int) { out << "x\n"; };
    ASSERT_EQ(0, a.subscribe());
    ASSERT_EQ(0, b.subscribe());

    struct Case {
        const char* what;
        bool enable;
        int rc;
        int a_prints, b_prints; // after this step's print
    };
    // Both start enabled. Lowercase misses; disabling RT_Consumer leaves B; ALL disables both;
    // Cache re-enables B; ALL enables both; an unknown name returns -1 and changes nothing.
    const Case cases[] = {
        {"rt_consumer", false, -1, 1, 1}, // exact match only
        {"RT_Consumer", false, 0, 0, 1},  {"ALL", false, 0, 0, 0},     {"Cache", true, 0, 0, 1},
        {"ALL", true, 0, 1, 1},           {"nothing", true, -1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts are reset per step, so each row shows only that step's print.
        a.prints = b.prints = 0;
        EXPECT_EQ(c.rc, c.enable ? StatsManager::enable(c.what) : StatsManager::disable(c.what));
        std::ostringstream out;
        StatsManager::print_stats(2000, out);
        EXPECT_EQ(c.a_prints, a.prints);
        EXPECT_EQ(c.b_prints, b.prints);
    }
    a.unsubscribe();
    b.unsubscribe();
}

TEST_F(StatsTest, UnsubscribeFromInsideCallbacks) {
    Module a("A"), b("B"), c("C");
    ASSERT_EQ(0, a.subscribe());
    ASSERT_EQ(0, b.subscribe());
    ASSERT_EQ(0, c.subscribe());
    // B removes itself: the print goes on with C.
    b.on_print = [&](std::ostream& o, int) {
        b.unsubscribe();
        o << "b-gone\n";
    };
    std::ostringstream first;
    StatsManager::print_stats(9, first);
    // B's block is still finished with its lines and dash after B left, and C follows.
    EXPECT_NE(std::string::npos,
              first.str().find("Module: B\nb-gone\n" + kDash + "\nModule: C\n" + kDash + "\n"))
        << first.str();
    EXPECT_EQ(1, c.prints);
    a.prints = b.prints = c.prints = 0;
    // Cleared so B does not leave again when resubscribed.
    b.on_print = nullptr;
    ASSERT_EQ(0, b.subscribe()); // now after C
    // A removes the module after it: C is skipped.
    a.on_print = [&](std::ostream&, int) { c.unsubscribe(); };
    std::ostringstream out;
    StatsManager::print_stats(10, out);
    EXPECT_EQ(1, a.prints);
    EXPECT_EQ(0, c.prints);
    EXPECT_EQ(1, b.prints);
    // C's header is not written either, since C was gone before its turn.
    EXPECT_EQ(std::string::npos, out.str().find("Module: C"));

    // B, now the last module, removes itself while printing; the print still
    // ends with the junk line.
    a.on_print = nullptr;
    b.on_print = [&](std::ostream& o, int) {
        b.unsubscribe();
        o << "bye\n";
    };
    out.str("");
    StatsManager::print_stats(11, out);
    EXPECT_NE(std::string::npos, out.str().find("Module: B\nbye\n" + kDash + "\n" + kJunk));
    // Two prints of B since the counters were reset.
    EXPECT_EQ(2, b.prints);

    // The same from a clear callback.
    Module d("D");
    // Order for the clear is A, D, since B left during the last print.
    ASSERT_EQ(0, d.subscribe());
    // A leaving during the clear does not make the registry skip D.
    a.on_clear = [&]() { a.unsubscribe(); };
    StatsManager::clear_stats();
    EXPECT_EQ(1, a.clears);
    EXPECT_EQ(1, d.clears);
    d.unsubscribe();
}

TEST_F(StatsTest, LastModuleLeavingDuringPrintKeepsStateUntilPrintEnds) {
    StatsManager::set_application_name("keepme");
    Module a("A");
    ASSERT_EQ(0, a.subscribe());
    std::string name_inside;
    a.on_print = [&](std::ostream& out, int) {
        // A is the only module, so this leaves the registry empty while the print is still
        // running.
        a.unsubscribe(); // no module left, no file open
        out << "still here\n";
        StatsManager::enable("ALL"); // the registry still answers
    };
    std::ostringstream out;
    StatsManager::print_stats(100, out);
    // The header written before the callback used the name set above.
    EXPECT_EQ(0u, out.str().find("keepme:"));
    // Lines written after the last module left still appear, followed by the dash and junk lines.
    EXPECT_NE(std::string::npos, out.str().find("still here\n" + kDash + "\n" + kJunk));

    // Discarded once the print returned: a fresh default name.
    Module probe("P");
    probe.on_print = [](std::ostream&, int) {};
    // First module of a new registry.
    ASSERT_EQ(0, probe.subscribe());
    out.str("");
    StatsManager::print_stats(200, out);
    // The header starts with the default name: the name set earlier went with the emptied
    // registry.
    EXPECT_EQ(0u, out.str().find("?" + std::to_string(sys_getpid()) + "unknown"));
    probe.unsubscribe();

    // And from a clear callback.
    StatsManager::set_application_name("keepme");
    // a.on_print still unsubscribes, but clear_stats does not print, so only on_clear runs.
    ASSERT_EQ(0, a.subscribe());
    a.on_clear = [&]() { a.unsubscribe(); };
    StatsManager::clear_stats();
    EXPECT_EQ(1, a.clears);
}

TEST_F(StatsTest, CloseOrNestedPrintFromCallbackRefused) {
    const std::string path = dir_ + "/c.stat";
    ASSERT_EQ(0, StatsManager::open(path));
    Module a("A");
    int close_rc = 0, nested_rc = 0, nested_clear_rc = 0;
    // Each call is made from inside a print and expected to be refused with 22, which is EINVAL on
    // Linux.
    a.on_print = [&](std::ostream&, int) {
        close_rc = StatsManager::close();
        std::ostringstream other;
        nested_rc = StatsManager::print_stats(1, other);
        nested_clear_rc = StatsManager::clear_stats();
    };
    ASSERT_EQ(0, a.subscribe());
    StatsManager::print_stats(5);
    EXPECT_EQ(22, close_rc);
    EXPECT_EQ(22, nested_rc);
    EXPECT_EQ(22, nested_clear_rc);
    // The refused close left the file open, and the outer print still reached its junk line.
    EXPECT_EQ(path, StatsManager::get_filename());
    EXPECT_NE(std::string::npos, read_file(path).find(kJunk));
    // Leaves before close, with no print running.
    a.unsubscribe();
    EXPECT_EQ(0, StatsManager::close());
}

TEST_F(StatsTest, UnknownIdsRefused) {
    // No module ever got this id.
    EXPECT_EQ(22, StatsManager::unsubscribe(12345));
    Module a("A");
    ASSERT_EQ(0, a.subscribe());
    const unsigned int id = a.id;
    a.unsubscribe();
    // An id already freed is refused like one never issued.
    EXPECT_EQ(22, StatsManager::unsubscribe(id));
}

TEST_F(StatsTest, FreedIdsReusedLastInFirstOut) {
    Module a("A"), b("B"), c("C"), d("D");
    ASSERT_EQ(0, a.subscribe());
    ASSERT_EQ(0, b.subscribe());
    ASSERT_EQ(0, c.subscribe());
    // Ids are handed out from 0 upward in subscription order.
    EXPECT_EQ(0u, a.id);
    EXPECT_EQ(1u, b.id);
    EXPECT_EQ(2u, c.id);
    const unsigned int ida = a.id, idb = b.id;
    a.unsubscribe();
    b.unsubscribe();
    ASSERT_EQ(0, d.subscribe());
    // B was freed last, so its id is reused first; A's comes next.
    EXPECT_EQ(idb, d.id);
    ASSERT_EQ(0, a.subscribe());
    EXPECT_EQ(ida, a.id);
    a.unsubscribe();
    c.unsubscribe();
    d.unsubscribe();
}

class Counter : public StatsClient {
public:
    // values holds 64 sevens, summing to 448. stats_ready is called once values exists, since
    // callbacks are held back until a client declares itself ready.
    explicit Counter(const std::string& name) : StatsClient(name, true), values(64, 7) {
        stats_ready();
    }
    // Leaves the registry in the derived destructor, while values still exists.
    ~Counter() override { stats_unsubscribe(); }
    void on_print_stats(std::ostream& out, sys_time_t, int) override {
        long sum = 0;
        for (int v : values) sum += v;
        out << "sum=" << sum << "\n";
    }
    void on_clear_stats(sys_time_t) override { ++cleared; }
    // The id the registry assigned, read from the base class's callback record.
    unsigned int id() const { return statsclient_cb.sub_id; }
    std::vector<int> values;
    int cleared = 0;
};

TEST_F(StatsTest, StatsClientSubscribedForItsLifetime) {
    unsigned int freed;
    {
        Counter c("Counter");
        freed = c.id();
        std::ostringstream out;
        StatsManager::print_stats(10, out);
        // 448 is 64 times 7.
        EXPECT_NE(std::string::npos, out.str().find("Module: Counter\nsum=448\n"));
        StatsManager::clear_stats();
        EXPECT_EQ(1, c.cleared);
    }
    std::ostringstream out;
    StatsManager::print_stats(20, out);
    EXPECT_EQ("", out.str());
    Counter again("Again");
    // The id freed by the destroyed client is the next one handed out.
    EXPECT_EQ(freed, again.id());
}

// A client that never declared itself ready is listed but not called.
class NotReady : public StatsClient {
public:
    NotReady() : StatsClient("NotReady", true) {}
    void on_print_stats(std::ostream& out, sys_time_t, int) override { out << "called\n"; }
    void on_clear_stats(sys_time_t) override { ++cleared; }
    int cleared = 0;
};

TEST_F(StatsTest, CallbacksWaitUntilClientIsReady) {
    NotReady n;
    std::ostringstream out;
    StatsManager::print_stats(10, out);
    StatsManager::clear_stats();
    // The module's header and dash line are still written, with no lines from the callback.
    EXPECT_NE(std::string::npos, out.str().find("Module: NotReady\n" + kDash));
    EXPECT_EQ(std::string::npos, out.str().find("called"));
    EXPECT_EQ(0, n.cleared);
}

TEST_F(StatsTest, ClientsComeAndGoWhilePrintingOnAnotherThread) {
    std::atomic<bool> stop(false);
    std::atomic<int> rounds(0);
    // Prints and clears in a loop while the main thread creates and destroys clients.
    std::thread printer([&]() {
        while (!stop.load()) {
            std::ostringstream out;
            StatsManager::print_stats(sys_time(nullptr), out);
            StatsManager::clear_stats();
            ++rounds;
        }
    });
    // The printer runs before and after the clients come and go.
    const auto ran_since = [&rounds](int seen) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rounds.load() == seen && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        return rounds.load() != seen;
    };
    EXPECT_TRUE(ran_since(0));
    for (int i = 0; i < 300; ++i) {
        // Each iteration subscribes a client and unsubscribes it at the end of the iteration;
        // names repeat as C0, C1, C2. Every 7th iteration disables C1 and every 5th enables all,
        // all while the printer runs.
        Counter c("C" + std::to_string(i % 3));
        if (i % 7 == 0) StatsManager::disable("C1");
        if (i % 5 == 0) StatsManager::enable("ALL");
    }
    EXPECT_TRUE(ran_since(rounds.load()));
    stop = true;
    printer.join();

    // Every client left: no module is listed and the ids start again at 0.
    EXPECT_EQ(-1, StatsManager::enable("ALL"));
    std::ostringstream out;
    StatsManager::print_stats(sys_time(nullptr), out);
    EXPECT_EQ("", out.str());
    Counter first("First");
    // The registry's ids start at 0 again once every client has left.
    EXPECT_EQ(0u, first.id());
}

TEST_F(StatsTest, ModulesListedInLog) {
    LogFileCapture log;
    Module a("A"), b("B");
    ASSERT_EQ(0, a.subscribe());
    ASSERT_EQ(0, b.subscribe(false));
    StatsManager::print_modules_to_log();
    const std::string text = log.text();
    // One log line per module with its enabled flag, 1 or 0, listed in subscription order.
    const size_t pa = text.find("Stats Module:A Enabled: 1\n");
    const size_t pb = text.find("Stats Module:B Enabled: 0\n");
    EXPECT_NE(std::string::npos, pa);
    EXPECT_NE(std::string::npos, pb);
    EXPECT_LT(pa, pb);
    a.unsubscribe();
    b.unsubscribe();
}

} // namespace
