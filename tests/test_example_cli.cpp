// The example consumer program against the simulated server: bad arguments and
// failed connects end with one clear line and a non-zero status, never a
// crash or a hang; a short good run works with both ways of waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/sim_server.h"
#include "support/foreign_process.h"

namespace {

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/examples/vorn_consumer";

struct Outcome {
    bool exited = false; // false: killed by a signal or by the time limit
    int status = -1;
    bool timed_out = false;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the example with a time limit; while it runs, tick() is called every
// 50 ms (to feed the server).
Outcome run_example(const vorn_test::TempDir& dir, std::vector<std::string> args,
                    const std::function<void()>& tick = nullptr, int limit_ms = 30000) {
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Outcome o;
    if (pid < 0) return o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            o.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        if (tick) tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    o.exited = !o.timed_out && WIFEXITED(status);
    o.status = o.exited ? WEXITSTATUS(status) : -1;
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
}

class ExampleCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The program links the release library; one run of the suite is enough.
        if (std::string(VORN_TEST_KIND) != "rel") GTEST_SKIP() << "runs in the rel suite";
        if (::access(kProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "examples not built";
        server.attach_token_service(&tokens);
        server.add_user("demo", "1", "secret");
        tokens.add_user("demo", "1", "secret");
        server.add_service("ZBV1");
        server.set_default_service("ZBV1");
        server.add_instrument("ZBV1", "ALFA", {{100, "10.01"}, {200, "10.03"}});
        server.start();
    }

    std::string target(const std::string& credentials) const {
        return credentials + "@" + server.host_port();
    }

    vorn_sim::SimTokenService tokens;
    vorn_sim::SimServer server;
    vorn_test::TempDir dir;
};

struct BadCase {
    const char* what;
    std::vector<std::string> args; // "{target}" and "{closed}" are filled in
    int status;
    const char* says;
};

TEST_F(ExampleCli, BadArgumentsGiveOneClearLineAndFailure) {
    const unsigned short closed = vorn_test::free_loopback_port();
    ASSERT_NE(0, closed);
    const std::vector<BadCase> cases = {
        {"unknown option", {"--bogus", "x", "{target}", "ALFA"}, 2, "unknown option --bogus"},
        {"option without value", {"{target}", "ALFA", "--seconds"}, 2, "missing value"},
        {"bad wait mode", {"-w", "sleep", "{target}", "ALFA"}, 2, "--wait is dispatch or poll"},
        {"no instrument", {"{target}"}, 2, "no instrument"},
        {"malformed connection string",
         {"demo-1:secret@", "ALFA"},
         1,
         "malformed connection string"},
        {"unreadable configuration",
         {"file:/nonexistent/app.cfg", "ALFA"},
         1,
         "cannot take the targets of /nonexistent/app.cfg"},
        {"unreachable target",
         {"demo-1:secret@127.0.0.1:{closed}", "ALFA"},
         1,
         "cannot connect to 127.0.0.1:"},
        {"wrong password", {"demo-1:Wr0ngPass@{hostport}", "ALFA"}, 1, "login refused"},
        {"missing keys file",
         {"-k", "/nonexistent/keys.txt", "{target}"},
         1,
         "cannot read keys file"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--ca-file", vorn_sim::SimTokenService::ca_file()};
        for (std::string a : c.args) {
            if (a == "{target}") a = target("demo-1:secret");
            const size_t hp = a.find("{hostport}");
            if (hp != std::string::npos) a.replace(hp, 10, server.host_port());
            const size_t cp = a.find("{closed}");
            if (cp != std::string::npos) a.replace(cp, 8, std::to_string(closed));
            args.push_back(a);
        }
        const Outcome o = run_example(dir, args);
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(o.exited) << "killed by a signal; stderr: " << o.err;
        EXPECT_EQ(c.status, o.status) << o.err;
        EXPECT_EQ(0u, o.err.find("vorn_consumer: ")) << o.err;
        EXPECT_NE(std::string::npos, o.err.find(c.says)) << o.err;
        EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << o.err;
        EXPECT_EQ(std::string::npos, o.err.find("Wr0ngPass")) << "password shown: " << o.err;
        EXPECT_EQ(std::string::npos, o.out.find("summary")) << o.out;
    }
}

// Both ways of waiting, and a keys file subscribed in bulk.
TEST_F(ExampleCli, ShortRunPrintsUpdatesAndSummary) {
    const std::string keys = dir.file("keys.txt");
    std::ofstream(keys) << "# instruments\nALFA\n  NOSUCH \n";
    const std::vector<std::vector<std::string>> runs = {
        {"-w", "dispatch", target("demo-1:secret"), "ALFA", "NOSUCH"},
        {"-w", "poll", target("demo-1:secret"), "ALFA", "NOSUCH"},
        {"-s", "ZBV1", "-k", keys, target("demo-1:secret")},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[1]);
        std::vector<std::string> args = {"--ca-file", vorn_sim::SimTokenService::ca_file(), "-n",
                                         "1.5"};
        args.insert(args.end(), run.begin(), run.end());
        int n = 0;
        const Outcome o = run_example(dir, args, [&] {
            // A value with an escape sequence comes out harmless.
            server.send_update("ZBV1", "ALFA",
                               {{100, std::to_string(10 + ++n)}, {300, "A\x1b[2JB"}});
        });
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(o.exited);
        // NOSUCH's error makes the run fail, with one line saying so.
        EXPECT_EQ(3, o.status) << o.err;
        EXPECT_EQ("vorn_consumer: 1 request(s) failed, 0 instrument(s) never served\n", o.err);
        // The server's image holds the latest update (the feed starts first).
        EXPECT_NE(std::string::npos, o.out.find("  ALFA  image: 100=")) << o.out;
        EXPECT_NE(std::string::npos, o.out.find(" 200=10.03 ")) << o.out;
        EXPECT_NE(std::string::npos, o.out.find("  ALFA  update: 100=")) << o.out;
        EXPECT_NE(std::string::npos, o.out.find("  NOSUCH  error -53: Not found")) << o.out;
        EXPECT_NE(std::string::npos, o.out.find(" 300=A\\x1B[2JB")) << o.out;
        EXPECT_EQ(std::string::npos, o.out.find('\x1b'));
        EXPECT_NE(std::string::npos, o.out.find("instruments 1, stale periods 0")) << o.out;
    }
}

// A keys file may hold order-book keys (requested one by one); the status
// tells whether every request was served; "--log -" is standard error.
TEST_F(ExampleCli, KeysFileOrderBooksExitStatusAndLog) {
    server.add_instrument("ZBV1", "ALFA:L2", {});
    const std::string keys = dir.file("keys.txt");
    std::ofstream(keys) << "ALFA\nALFA:L2\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* out_has;
        const char* err_has;
    };
    const std::vector<Case> cases = {
        {"order books in a keys file", {"--l2", "-k", keys, "{target}"}, 0, "instruments 2,", ""},
        {"a request never served",
         {"{target}", "ALFA", "-s", "DOWN", "BRVO"},
         3,
         "(DOWN is not up: BRVO held)",
         "0 request(s) failed, 1 instrument(s) never served\n"},
        {"log to standard error",
         {"--log", "-", "{target}", "ALFA"},
         0,
         "instruments 1,",
         "Loading config from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--ca-file", vorn_sim::SimTokenService::ca_file(), "-n",
                                         "1.5"};
        for (const std::string& a : c.args)
            args.push_back(a == "{target}" ? target("demo-1:secret") : a);
        const Outcome o = run_example(dir, args);
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(c.status, o.status) << o.err;
        EXPECT_NE(std::string::npos, o.out.find(c.out_has)) << o.out;
        if (*c.err_has == 0)
            EXPECT_EQ("", o.err);
        else
            EXPECT_NE(std::string::npos, o.err.find(c.err_has)) << o.err;
        EXPECT_NE(0, ::access("-", F_OK)) << "a file named \"-\" was written";
    }
}

// --l2: the order events of a ":L2" book come out with each order's row.
TEST_F(ExampleCli, OrderBookSwitchPrintsRows) {
    server.add_instrument("ZBV1", "ALFA:L2", {});
    const std::vector<vorn_sim::Fields> events = {
        {{1, "A"}, {520, "B1"}, {100, "10.00"}, {104, "5"}},
        {{1, "A"}, {520, "B2"}, {100, "10.50"}, {104, "5"}}, // better: goes above B1
        {{1, "A"}, {520, "S1"}, {200, "10.60"}, {204, "3"}},
        {{1, "D"}, {520, "B1"}},
    };
    size_t sent = 0; // an event counts once it reached the subscription
    const Outcome o = run_example(
        dir,
        {"--ca-file", vorn_sim::SimTokenService::ca_file(), "-n", "1.5", "--l2",
         target("demo-1:secret"), "ALFA:L2"},
        [&] {
            if (sent < events.size() && server.send_order_event("ZBV1", "ALFA:L2", events[sent]))
                ++sent;
        });
    ASSERT_FALSE(o.timed_out);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("", o.err);
    ASSERT_EQ(events.size(), sent) << o.out;
    for (const char* line : {"  ALFA:L2  order B1 new, bid row 0: 100=10.00 104=5",
                             "  ALFA:L2  order B2 new, bid row 0: 100=10.50 104=5",
                             "  ALFA:L2  order S1 new, ask row 0: 200=10.60 204=3",
                             "  ALFA:L2  order B1 delete, bid row 1:"})
        EXPECT_NE(std::string::npos, o.out.find(line)) << line << "\n" << o.out;
    EXPECT_NE(std::string::npos, o.out.find("instruments 1, stale periods 0")) << o.out;
}

} // namespace
