// The log file on disk: modes of new files, and the fresh file after a roll,
// which is created exclusively so that a link planted in the log directory
// cannot redirect the log onto another file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "vorn/Logger.h"

using namespace ZBV;
using vorn_test::read_file;

namespace {

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "vorn_logfiles_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
        dir_ = tmpl;
        path_ = dir_ + "/app.log";
    }
    void TearDown() override
    {
        Logger::close();
        Logger::set_max_size(40000000);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes lines until the file has rolled once.
    void roll_once()
    {
        Logger::set_max_size(200);
        for (int i = 0; i < 100 && !std::filesystem::exists(path_ + ".old"); ++i)
            Logger::log_always_p("line " + std::to_string(i) + " ..............................\n");
        Logger::set_max_size(40000000);
        ASSERT_TRUE(std::filesystem::exists(path_ + ".old"));
    }

    std::string dir_;
    std::string path_;
};

unsigned mode_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}

} // namespace

TEST_F(LogFiles, NewFilesAre0640OrStricterByTheUmask)
{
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
TEST_F(LogFiles, FreshFileAfterARollNeverFollowsAPlantedLink)
{
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "victim\n"; }
    ASSERT_EQ(0, Logger::open(path_, false));
    Logger::set_max_size(150);
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop.load())
            (void)::symlink(victim.c_str(), path_.c_str());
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
