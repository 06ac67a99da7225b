// The example consumer program against the simulated server: bad arguments and
// failed connects end with one clear line and a non-zero status, never a
// crash or a hang; a short good run works with both ways of waiting. And the
// simulated server program's own options and start-up order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/sim_server.h"
#include "support/connection_exchange.h"
#include "support/foreign_process.h"

namespace {

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/examples/vorn_consumer";
const std::string kServerProgram = std::string(VORN_BINARY_DIR) + "/examples/vorn_sim_server";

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

// Runs a program (args[0]) with a time limit, in the working directory cwd
// when one is given; while it runs, tick() is called every 50 ms (to feed the
// server).
Outcome run_program(const vorn_test::TempDir& dir, std::vector<std::string> args,
                    const std::function<void()>& tick = nullptr, int limit_ms = 30000,
                    const std::string& cwd = "") {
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
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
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

// The example consumer, run as run_program runs it.
Outcome run_example(const vorn_test::TempDir& dir, std::vector<std::string> args,
                    const std::function<void()>& tick = nullptr, int limit_ms = 30000,
                    const std::string& cwd = "") {
    args.insert(args.begin(), kProgram);
    return run_program(dir, args, tick, limit_ms, cwd);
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
    const vorn_test::ClosedLoopbackPort closed_port;
    const unsigned short closed = closed_port.port();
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

// Without --config the example reads etc/zbvrt.cfg only when the working
// directory has one, so a plain run logs no warning; a named file that
// cannot be read keeps the library's warning.
TEST_F(ExampleCli, DefaultConfigurationIsReadOnlyWhenPresent) {
    vorn_test::TempDir bare, with_config;
    ASSERT_EQ(0, ::mkdir((with_config.path() + "/etc").c_str(), 0700));
    std::ofstream(with_config.file("etc/zbvrt.cfg")) << "# the usual place\n";
    struct Case {
        const char* what;
        std::string cwd;
        std::vector<std::string> args;
        const char* err_has;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"no configuration anywhere", bare.path(), {}, "Loading config from ", false},
        {"the usual file", with_config.path(), {}, "Loading config from etc/zbvrt.cfg", false},
        {"a named file that is missing",
         bare.path(),
         {"--config", bare.file("missing.cfg")},
         "Unable to read config: error 2",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {
            "--ca-file", vorn_sim::SimTokenService::ca_file(), "-n", "0.5", "--log", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(target("demo-1:secret"));
        args.push_back("ALFA");
        const Outcome o = run_example(dir, args, nullptr, 30000, c.cwd);
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_NE(std::string::npos, o.err.find(c.err_has)) << o.err;
        EXPECT_EQ(c.warns, o.err.find("Unable to read config") != std::string::npos) << o.err;
    }
}

// The simulated server program on its own.
class SimServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VORN_TEST_KIND) != "rel") GTEST_SKIP() << "runs in the rel suite";
        if (::access(kServerProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "examples not built";
    }

    void TearDown() override {
        if (to_server >= 0) ::close(to_server);
    }

    Outcome run_server(std::vector<std::string> args) {
        args.insert(args.begin(), kServerProgram);
        return run_program(dir, args);
    }

    // Starts the program with these options, its standard input a FIFO that
    // command() writes to, as a terminal would; its output goes to output().
    // A server started before is stopped first.
    bool start_with_commands(const std::string& options) {
        server.reset();
        if (to_server >= 0) ::close(to_server);
        to_server = -1;
        const std::string commands = dir.file("commands");
        ::unlink(commands.c_str());
        if (::mkfifo(commands.c_str(), 0600) != 0) return false;
        server.reset(new vorn_test::ForeignProcess(
            {"/bin/sh", "-c", "exec " + kServerProgram + " " + options + " <" + commands},
            dir.file("server.out")));
        return vorn_sim::SimServer::wait_for([&] {
            to_server = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return to_server >= 0;
        });
    }

    bool command(const std::string& text) const {
        const std::string with_nl = text + "\n";
        return ::write(to_server, with_nl.data(), with_nl.size()) ==
               static_cast<ssize_t>(with_nl.size());
    }

    std::string output() const { return slurp(dir.file("server.out")); }

    vorn_test::TempDir dir;
    std::unique_ptr<vorn_test::ForeignProcess> server;
    int to_server = -1;
};

// A bad value is refused with a line that names the option and what it takes;
// --help states the same ranges.
TEST_F(SimServerProgram, BadValuesNameTheOptionAndItsRange) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
        const char* help_has; // in the option's own lines of --help, "" for none
    };
    const std::vector<Case> cases = {
        {{"--rate", "20000"}, "--rate takes a number from 0 to 10000, not \"20000\"", "0 to 10000"},
        {{"--rate", "-1"}, "--rate takes a number from 0 to 10000", "0 to 10000"},
        {{"--instruments", "0"}, "--instruments takes a number from 1 to 10000", "1 to 10000"},
        {{"--port", "70000"}, "--port takes a number from 0 to 65535", "0 to 65535"},
        {{"--retry-after", "soon"}, "--retry-after takes a number from 0 to 3600", "0 to 3600"},
        // Whole numbers only: a fraction or an exponent is not cut to one.
        {{"--retry-after", "0.5"},
         "--retry-after takes a number from 0 to 3600, not \"0.5\"",
         "whole seconds"},
        {{"--port", "7001.5"}, "--port takes a number from 0 to 65535, not \"7001.5\"", ""},
        {{"--instruments", "1e3"}, "--instruments takes a number from 1 to 10000, not \"1e3\"", ""},
        {{"--drop-at", "2e6"}, "--drop-at takes a number from 0 to 1000000", "0 to 1000000"},
        {{"--seconds", "1e8"}, "--seconds takes a number from 0 to 10000000", "0 to 10000000"},
        {{"--login", "ssh"}, "--login takes token or dh", ""},
        {{"--dh-bits", "512"}, "--dh-bits takes 1024, 1536 or 2048", ""},
        {{"--bogus", "1"}, "unknown option: --bogus", ""},
    };
    const Outcome help = run_server({"--help"});
    ASSERT_TRUE(help.exited);
    EXPECT_EQ(0, help.status);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome o = run_server(c.args);
        ASSERT_FALSE(o.timed_out);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(2, o.status);
        EXPECT_EQ(0u, o.err.find("vorn_sim_server: ")) << o.err;
        EXPECT_NE(std::string::npos, o.err.find(c.says)) << o.err;
        EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << o.err;
        if (*c.help_has == 0) continue;
        // The option's lines: from "  --name" to the next option's line.
        const size_t from = help.out.find("\n  " + c.args[0] + " ");
        ASSERT_NE(std::string::npos, from) << help.out;
        const size_t to = help.out.find("\n  --", from + 1);
        EXPECT_NE(std::string::npos, help.out.substr(from, to - from).find(c.help_has)) << help.out;
    }
}

bool accepts_connections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A client started as soon as the port answers finds the CA file. The file
// is written through "NAME.tmp": made a FIFO whose buffer the test filled,
// it holds the server inside that write until the test reads it, and the
// port must still be closed then.
TEST_F(SimServerProgram, CaFileIsWrittenBeforeThePortOpens) {
    const unsigned short port = vorn_test::free_loopback_port();
    ASSERT_NE(0, port);
    const std::string ca = dir.file("ca.pem"), tmp = ca + ".tmp";
    ASSERT_EQ(0, ::mkfifo(tmp.c_str(), 0600));
    const int reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    {
        const int filler = ::open(tmp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_LE(0, filler);
        const std::string block(4096, '#');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    vorn_test::ForeignProcess server(
        {kServerProgram, "--port", std::to_string(port), "--ca-out", ca, "--quiet"},
        dir.file("server.out"));
    // The pipe hangs up while it has no writer: the server opened the file
    // once that ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto writer_there = [reader] {
        pollfd p{reader, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) == 0;
    };
    ASSERT_TRUE(vorn_sim::SimServer::wait_for(writer_there, 30000))
        << "the server never wrote the CA file: " << slurp(dir.file("server.out"));
    EXPECT_FALSE(accepts_connections(port)) << "the port opened before the CA file was written";

    std::string written;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
            written.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
            break; // the server closed the file
        } else {
            pollfd p{reader, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    ::close(reader);
    EXPECT_NE(std::string::npos, written.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(server.wait_listening(port, 30000)) << slurp(dir.file("server.out"));
}

// "off" and "on" on standard input turn a service off and on as a real server
// does, and a cancel for a tag the session does not know is answered unless
// --ignore-unknown-cancels; --help says both.
TEST_F(SimServerProgram, OffAndOnCommandsAndUnknownCancels) {
    using ZBV::RT_Request;
    const Outcome help = run_server({"--help"});
    EXPECT_NE(std::string::npos, help.out.find("\n  --ignore-unknown-cancels")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("-52 \"No service\"")) << help.out;

    struct Case {
        std::vector<std::string> extra_args;
        bool unknown_cancels_answered;
    };
    const Case cases[] = {{{}, true}, {{"--ignore-unknown-cancels"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra_args.empty() ? "default" : c.extra_args[0]);
        const unsigned short port = vorn_test::free_loopback_port();
        ASSERT_NE(0, port);
        std::string options = "--port " + std::to_string(port) +
                              " --login dh --services ZBV1,ZBV2 --rate 500 --quiet";
        for (const std::string& a : c.extra_args) options += " " + a;
        ASSERT_TRUE(start_with_commands(options));
        ASSERT_TRUE(server->wait_listening(port, 30000)) << output();
        const std::string target = "demo-1:demo@127.0.0.1:" + std::to_string(port);
        const auto login_services = [&](ZBV::ConsumerConnection& conn) {
            ZBV::RT_Message reply;
            EXPECT_EQ(0, conn.set_connection_info(target.c_str()));
            EXPECT_EQ(0, conn.open(false, &reply));
            return vorn_test::service_names(reply);
        };

        ZBV::ConsumerConnection conn;
        EXPECT_EQ(std::vector<std::string>({"ZBV1", "ZBV2"}), login_services(conn));
        vorn_test::Exchange x(conn);
        const int old_watch = x.send(RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "ALFA");
        ASSERT_NE(nullptr, x.wait(old_watch));

        ASSERT_TRUE(command("off ZBV1"));
        const ZBV::RT_Message* off = x.wait(0, 0, "SERVICE_DISCONNECT");
        ASSERT_NE(nullptr, off);
        const size_t off_at = x.index_of(off);
        {
            ZBV::ConsumerConnection later;
            EXPECT_EQ(std::vector<std::string>({"ZBV2"}), login_services(later));
        }
        x.cancel(old_watch); // its stream ended with the service
        x.cancel(999);       // never requested
        const int refused = x.send(RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "ALFA");
        const ZBV::RT_Message* no_service = x.wait(refused, off_at);
        ASSERT_NE(nullptr, no_service);
        EXPECT_EQ(ZBV::RT_E_NO_SERV, no_service->get_error());
        EXPECT_STREQ("No service", no_service->get_error_description());
        EXPECT_TRUE(no_service->is_closed());
        for (const int tag : {old_watch, 999}) {
            const ZBV::RT_Message* closing = x.find(tag, off_at);
            EXPECT_EQ(c.unknown_cancels_answered, closing && closing->is_closed() &&
                                                      x.index_of(closing) < x.index_of(no_service))
                << "tag " << tag;
        }
        const size_t refused_at = x.index_of(no_service);

        ASSERT_TRUE(command("on ZBV1"));
        ASSERT_NE(nullptr, x.wait(0, off_at, "SERVICE_ENABLE"));
        const int new_watch = x.send(RT_Request::REQUEST_TYPE_WATCH, "ZBV1", "ALFA");
        const ZBV::RT_Message* image = x.wait(new_watch, refused_at);
        ASSERT_NE(nullptr, image);
        EXPECT_TRUE(image->is_response() && image->is_complete());
        // Updates flow to the new stream and never to the one "off" ended.
        ASSERT_NE(nullptr, x.wait(new_watch, x.index_of(image) + 1));
        EXPECT_EQ(nullptr, x.find(old_watch, refused_at));
    }
}

// "drop S" on standard input drops every session with a RECONNECT asking for
// a retry after S whole seconds; any other S (out of range, a fraction, an
// exponent, a sign, trailing junk) is refused with a line naming the range,
// as an option's value is, and drops nothing.
TEST_F(SimServerProgram, DropCommandRefusesADelayOutOfRange) {
    const Outcome help = run_server({"--help"});
    const size_t drop_help = help.out.find("\n  drop [S]:");
    ASSERT_NE(std::string::npos, drop_help) << help.out;
    const std::string drop_lines =
        help.out.substr(drop_help, help.out.find("\n  off", drop_help) - drop_help);
    EXPECT_NE(std::string::npos, drop_lines.find("0 to 3600")) << help.out;
    EXPECT_NE(std::string::npos, drop_lines.find("whole")) << help.out;

    // In this order on one server, which takes its commands one at a time:
    // once a row's line is out, the rows before it are done, so the drops
    // counted then are those of the accepted rows so far.
    struct Case {
        const char* command;
        std::string says;
        bool drops;
    };
    const std::string range = "vorn_sim_server: drop takes a number from 0 to 3600, not ";
    const Case cases[] = {
        {"drop 0.5", range + "\"0.5\"\n", false},
        {"drop 1e3", range + "\"1e3\"\n", false},
        {"drop 5000", range + "\"5000\"\n", false},
        {"drop -1", range + "\"-1\"\n", false},
        {"drop +5", range + "\"+5\"\n", false},
        {"drop 0x10", range + "\"0x10\"\n", false},
        {"drop 2x", range + "\"2x\"\n", false},
        {"drop soon", range + "\"soon\"\n", false},
        {"drop 2 3", range + "\"2 3\"\n", false},
        {"drop 7", "[server] dropping every session: RECONNECT, retry after 7 s\n", true},
        {"drop 0", "[server] dropping every session: RECONNECT, retry after 0 s\n", true},
        {"drop 3600", "[server] dropping every session: RECONNECT, retry after 3600 s\n", true},
        // Without S, the delay of --retry-after.
        {"drop", "[server] dropping every session: RECONNECT, retry after 4 s\n", true},
    };
    const auto drops_so_far = [this] {
        const std::string out = output();
        size_t n = 0;
        for (size_t at = out.find("dropping every session"); at != std::string::npos;
             at = out.find("dropping every session", at + 1))
            ++n;
        return n;
    };
    const unsigned short port = vorn_test::free_loopback_port();
    ASSERT_NE(0, port);
    ASSERT_TRUE(start_with_commands("--port " + std::to_string(port) +
                                    " --login dh --rate 0 --retry-after 4"));
    ASSERT_TRUE(server->wait_listening(port, 30000)) << output();
    size_t drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(command(c.command));
        ASSERT_TRUE(vorn_sim::SimServer::wait_for(
            [&] { return output().find(c.says) != std::string::npos; }, 30000))
            << output();
        if (c.drops) ++drops;
        EXPECT_EQ(drops, drops_so_far()) << output();
    }
    EXPECT_TRUE(server->running()) << output();
}

} // namespace
