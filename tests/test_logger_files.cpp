// The log file on disk: modes of new files, and the fresh file after a roll,
// which is created exclusively so that a link planted in the log directory
// cannot redirect the log onto another file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <cerrno>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/private/logger_seam.h"

using namespace ZBV;
using vorn_test::read_file;

namespace {

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "vorn_logfiles_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
        path_ = dir_ + "/app.log";
    }
    void TearDown() override {
        Logger::close();
        Logger::set_max_size(40000000);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes lines until the file has rolled once.
    void roll_once() {
        Logger::set_max_size(200);
        for (int i = 0; i < 100 && !std::filesystem::exists(path_ + ".old"); ++i)
            Logger::log_always_p("line " + std::to_string(i) + " ..............................\n");
        Logger::set_max_size(40000000);
        ASSERT_TRUE(std::filesystem::exists(path_ + ".old"));
    }

    std::string dir_;
    std::string path_;
};

// The hook that runs just before the fresh file is created: while `plants`
// is above 0 it puts a link to the victim at the name, one per call.
std::string g_victim;
std::atomic<int> g_plants{0};
std::atomic<int> g_hook_calls{0};

void plant_link(const char* path) {
    ++g_hook_calls;
    if (g_plants.load() > 0) {
        --g_plants;
        (void)::symlink(g_victim.c_str(), path);
    }
}

class PlantedLinks : public LogFiles {
protected:
    void SetUp() override {
        LogFiles::SetUp();
        g_victim = dir_ + "/victim";
        std::ofstream(g_victim) << "victim\n";
        g_plants = 0;
        g_hook_calls = 0;
        set_logger_fresh_file_hook(plant_link);
    }
    void TearDown() override {
        set_logger_fresh_file_hook(nullptr);
        LogFiles::TearDown();
    }
};

bool is_regular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}

} // namespace

TEST_F(LogFiles, NewFilesAre0640OrStricterByTheUmask) {
    const struct {
        mode_t umask;
        unsigned mode;
    } rows[] = {{022, 0640}, {0, 0640}, {077, 0600}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.umask);
        const mode_t saved = ::umask(r.umask);
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".old");
        ASSERT_EQ(0, Logger::open(path_, false));
        EXPECT_EQ(r.mode, mode_of(path_));
        roll_once();
        EXPECT_EQ(r.mode, mode_of(path_)) << "the fresh file after a roll";
        Logger::close();
        ::umask(saved);
    }
}

// A planter races the roll: whenever the log name is free for a moment it
// puts a link there to a file of its choice. The logger must never write
// through it; when the link wins, the log falls back to standard error.
TEST_F(LogFiles, FreshFileAfterARollNeverFollowsAPlantedLink) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "victim\n"; }
    ASSERT_EQ(0, Logger::open(path_, false));
    Logger::set_max_size(150);
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop.load()) (void)::symlink(victim.c_str(), path_.c_str());
    });
    vorn_test::StderrCapture err;
    for (int i = 0; i < 30000 && Logger::get_filename() == path_; ++i)
        Logger::log_always_p("line " + std::to_string(i) + " ..............................\n");
    stop = true;
    planter.join();
    const bool fell_back = Logger::get_filename() == "stderr";
    Logger::close();
    EXPECT_EQ("victim\n", read_file(victim));
    if (fell_back) {
        EXPECT_TRUE(err.has("Unable to re-open e:17")) << err.text();
    }
}

// A link planted between the move to ".old" and the open of the fresh file
// is never written through: the fresh file is created exclusively, and what
// appeared at the name is cleared away a few times before the open gives up.
TEST_F(PlantedLinks, OpenCreatesTheFreshFileWithoutFollowingALinkPlantedAfterTheMove) {
    std::ofstream(path_) << "earlier log\n";
    g_plants = 1;
    ASSERT_EQ(0, Logger::open(path_, false));
    Logger::log_always_p("after the open\n");
    EXPECT_EQ("victim\n", read_file(g_victim));
    EXPECT_TRUE(is_regular(path_));
    EXPECT_NE(std::string::npos, read_file(path_).find("after the open"));
    EXPECT_EQ("earlier log\n", read_file(path_ + ".old"));
    Logger::close();

    // A planter that always wins: the open reports the error and the old log
    // is put back under its name.
    std::ofstream(path_) << "earlier log\n";
    g_plants = 1000;
    vorn_test::StderrCapture err;
    EXPECT_EQ(EEXIST, Logger::open(path_, false));
    EXPECT_TRUE(err.has("Logger::open Unable to open " + path_ + " err:17")) << err.text();
    EXPECT_EQ("victim\n", read_file(g_victim));
    EXPECT_TRUE(is_regular(path_));
    EXPECT_EQ("earlier log\n", read_file(path_));
}

// When the move fails, the name is opened as it is, but not through a link.
TEST_F(LogFiles, OpenWhereTheMoveFailsDoesNotFollowALink) {
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "victim\n";
    ASSERT_EQ(0, ::symlink(victim.c_str(), path_.c_str()));
    // A non-empty directory at the ".old" name makes the move fail.
    ASSERT_TRUE(std::filesystem::create_directories(path_ + ".old/keep"));
    vorn_test::StderrCapture err;
    EXPECT_EQ(ELOOP, Logger::open(path_, false));
    EXPECT_EQ("victim\n", read_file(victim));
    EXPECT_EQ("stderr", Logger::get_filename());
}

// A lost race for the fresh file after a roll sends lines to standard error
// only for a while: the file is tried again at most once a second, on the
// next write after that second, and file logging resumes.
TEST_F(PlantedLinks, LostRollRaceFallsBackToStandardErrorAndRetriesEverySecond) {
    ASSERT_EQ(0, Logger::open(path_, false));
    g_plants = 1000;
    vorn_test::StderrCapture err;
    const auto lost_at = std::chrono::steady_clock::now();
    roll_once();
    ASSERT_TRUE(err.has("Unable to re-open e:17")) << err.text();
    EXPECT_EQ("stderr", Logger::get_filename());
    const int calls_after_the_roll = g_hook_calls.load();
    for (int i = 0; i < 5; ++i) Logger::log_always_p("meanwhile " + std::to_string(i) + "\n");
    EXPECT_EQ(calls_after_the_roll, g_hook_calls.load()) << "no new attempt within the second";
    EXPECT_TRUE(err.has("meanwhile 4\n"));

    g_plants = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int n = 0;
    while (Logger::get_filename() != path_ && std::chrono::steady_clock::now() < give_up) {
        Logger::log_always_p("waiting " + std::to_string(n++) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(path_, Logger::get_filename()) << "file logging resumed";
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, std::chrono::seconds(1));
    // One new attempt once the second was over: it clears the link left at
    // the name and creates the file (the hook runs before each of its tries).
    EXPECT_EQ(calls_after_the_roll + 2, g_hook_calls.load());
    Logger::log_always_p("back in the file\n");
    EXPECT_TRUE(is_regular(path_));
    EXPECT_NE(std::string::npos, read_file(path_).find("back in the file"));
    EXPECT_EQ("victim\n", read_file(g_victim));
}
