// vorn_consumer: a small market-data consumer, meant to be read and copied.
//
// It connects to a server target, subscribes to instruments, prints one line
// per update (time, key, changed fields) and every control event, and at the
// end (Ctrl-C or --seconds) disconnects and prints a summary.
//
//   vorn_consumer --ca-file ca.pem "demo-1:demo@127.0.0.1:7001" ALFA BRVO
//   vorn_consumer -s ZBV1 -k keys.txt -m fields.xml -n 30 --wait poll file:app.cfg
//   vorn_consumer --l2 --ca-file ca.pem "demo-1:demo@127.0.0.1:7001" ALFA:L2
//
// The two ways to wait for messages are both here: dispatch with a time-out
// (--wait dispatch, the default), and the consumer's notify socket in the
// application's own poll loop, calling dispatch(0) when it is readable.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Level2Feature.h"
#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_FieldMap.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

// Printed on -h or --help. The exit statuses it lists are the ones main returns: 2 for a
// UsageError while parsing, 1 from fail, 3 when errors or unserved instruments remain at the end.
const char* const kUsage =
    "usage: vorn_consumer [options] TARGET [KEY...]\n"
    "  TARGET              user[-serial]:password@host:port (targets joined by \"|\"),\n"
    "                      or file:PATH of a configuration file holding RT_CONNECTION\n"
    "  KEY                 an instrument of the current service\n"
    "  -s, --service NAME  service of the keys that follow (default: the server's default)\n"
    "  -k, --keys FILE     keys of the current service, one a line, in one bulk request\n"
    "                      (order-book keys \":L2\" and option keys \"#\" one by one)\n"
    "  -m, --field-map F   print field names from this field map (XML)\n"
    "      --l2            order books: each order event of a \":L2\" key is printed with\n"
    "                      the order's bid/ask row (sorted by Level2Markets.xml in the\n"
    "                      working directory, if there)\n"
    "  -n, --seconds N     stop after N seconds (default: at Ctrl-C)\n"
    "  -w, --wait MODE     dispatch (dispatch with a time-out, default) or poll\n"
    "                      (the notify socket in a poll loop)\n"
    "      --ca-file F     CA certificates for the HTTPS token service\n"
    "      --config F      the consumer's configuration file (default etc/zbvrt.cfg\n"
    "                      when there is one)\n"
    "      --log F         write the library's log to F (\"-\": standard error)\n"
    "exit status: 0, or 1 when it cannot start, 2 for bad arguments, 3 when a\n"
    "request failed or an instrument never got an image\n";

// on_signal sets this for SIGINT or SIGTERM, and run checks it before each wait. A wait lasts at
// most 250 ms, so a Ctrl-C ends the loop within about a quarter second.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// One entry of the command line, kept in argument order: a KEY word or a -k file, with the service
// named by the last -s before it.
struct Wanted {
    std::string service; // "" for the server's default
    std::string key;     // one key, or a keys file with bulk
    // When true, key is the path of a keys file that subscribe reads with read_keys and sends as
    // one comma-joined request.
    bool bulk = false;
};

struct Options {
    std::string target;
    std::vector<Wanted> wanted;
    std::string field_map, ca_file, config, log;
    // Zero means no limit: run then waits until a signal.
    double seconds = 0;
    bool poll_loop = false;
    bool order_books = false;
};

// What the callbacks keep: the instruments, their stale state and counters.
struct App {
    // Filled when a request is accepted or held, so a message without a key can still be named and
    // the exit check can find tags that never got an image or an error.
    std::map<int, std::string> key_of_tag;
    std::set<int> served_tags; // an image or an error arrived
    // Tags whose last message was stale. A later image removes the tag and counts as a recovery.
    std::set<int> stale_tags;
    // Keys, as printed, that got at least one image. Its size is the summary's instrument count,
    // so a key imaged twice counts once.
    std::set<std::string> fresh_keys;
    // Created in main from --field-map and freed after the summary. While it is null, fields print
    // by number.
    RT_FieldMap* fields = nullptr;
    bool order_books = false;
    // messages counts images and updates only, not errors or stale notices.
    unsigned long messages = 0, stale_periods = 0, recovered = 0, errors = 0;
    int reconnects = 0;
    // Set by a DISCONNECTED control event, so that the next CONNECTED counts as a reconnect. The
    // first connect is never counted.
    bool lost = false;
};

// Thrown by parse_options and read_keys. main turns it into exit status 2 while parsing, and into
// status 1 while subscribing.
struct UsageError {
    std::string what;
};

std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    // The milliseconds are appended after the eight characters that strftime wrote: 42,000,000 ns
    // divided by 1,000,000 gives 42, printed as 042, so the result reads like 14:03:07.042.
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}

// Text from the network, with control bytes shown as \xHH so that nothing
// it holds can steer the terminal.
std::string printable(const char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Bytes 0x00 to 0x1F and DEL become four characters, so ESC prints as \x1B. Bytes from
        // 0x80 up pass through unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
std::string printable(const char* text) {
    // A null pointer gives an empty string and never reaches strlen.
    return text ? printable(text, std::strlen(text)) : "";
}
std::string printable(const RT_Field& f) {
    // Size is cast only after the check, so a field with no pointer or a size of zero or less
    // prints as nothing.
    return f.ptr && f.size > 0 ? printable(f.ptr, static_cast<size_t>(f.size)) : "";
}

// The fields that print_order shows in its own words.
bool is_order_key(int fid) {
    // print_fields skips these for an order event, because print_order has already shown the code,
    // the action and the rows.
    return fid == FIDS::MSG_TYPE || fid == FIDS::ORDER_CODE || fid == FIDS::BID_INDEX_1 ||
           fid == FIDS::ASK_INDEX_1;
}

// "name=value" with a field map, "id=value" without.
void print_fields(std::ostream& out, const App& app, const RT_Message& msg,
                  bool order_event = false) {
    // Fields print in the order the message holds them.
    for (const RT_FidField& f : msg) {
        if (order_event && is_order_key(f.fid)) continue;
        // The name is looked up with a null default, so a fid the map does not know falls back to
        // its number.
        const char* name = app.fields ? app.fields->get_name(f.fid, nullptr) : nullptr;
        if (name)
            out << ' ' << name;
        else
            out << ' ' << f.fid;
        out << '=' << printable(f.data);
    }
}

// The order event's type; the feature turns a change to size 0 into "D".
std::string order_action(const RT_Field& type) {
    // Only the first byte decides. A missing or empty type switches on a space and so reaches the
    // default, which prints the escaped raw type (empty in that case).
    switch (type.ptr && type.size > 0 ? type.ptr[0] : ' ') {
    case 'A':
        return "new";
    case 'C':
        return "change";
    case 'D':
        return "delete";
    default:
        return printable(type);
    }
}

// An order event of a ":L2" book with the rows that the order-book feature
// wrote into it:  "order B7 new, bid row 2: BID_1=20.15 BID_VOL_1=300".
void print_order(std::ostream& out, const App& app, const RT_Message& msg) {
    out << "order " << printable(msg.get(FIDS::ORDER_CODE)) << ' '
        << order_action(msg.get(FIDS::MSG_TYPE));
    // A row is printed only when the message carries that field, so an event shows the bid row,
    // the ask row, both or neither.
    const RT_Field bid_row = msg.get(FIDS::BID_INDEX_1), ask_row = msg.get(FIDS::ASK_INDEX_1);
    if (bid_row) out << ", bid row " << printable(bid_row);
    if (ask_row) out << ", ask row " << printable(ask_row);
    out << ':';
    // true leaves out the four fields already shown above.
    print_fields(out, app, msg, true);
}

// Registered for every request made by subscribe_one and subscribe, with the App as closure. An
// error or an image marks the tag served, the first stale message of a period opens that period,
// and an image during a stale period counts as a recovery.
void on_message(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
    App& app = *static_cast<App*>(closure);
    const char* key = msg->get_key();
    // A message without a key is named by the key recorded for its tag when the request was made.
    const std::string name = key && *key ? printable(key) : app.key_of_tag[tag];
    std::ostringstream line;
    line << now_text() << "  " << name << "  ";
    if (msg->is_error()) {
        ++app.errors;
        app.served_tags.insert(tag);
        line << "error " << msg->get_error() << ": " << printable(msg->get_error_description());
    } else if (msg->is_stale()) {
        // Only the first stale message of a period counts: a repeated stale for a tag already in
        // stale_tags inserts nothing. So stale, stale, image counts one period and one recovery.
        if (app.stale_tags.insert(tag).second) ++app.stale_periods;
        line << "stale (" << printable(msg->get_stale_reason()) << ")";
    } else {
        ++app.messages;
        if (msg->is_response()) {
            app.served_tags.insert(tag);
            const bool again = app.stale_tags.erase(tag) != 0;
            app.recovered += again ? 1 : 0;
            app.fresh_keys.insert(name);
            line << (again ? "image, fresh again:" : "image:");
            print_fields(line, app, *msg);
        } else if (app.order_books && msg->get(FIDS::ORDER_CODE)) {
            print_order(line, app, *msg);
        } else {
            line << "update:";
            print_fields(line, app, *msg);
        }
    }
    // The line is built first and written at once with endl, so each message appears as one
    // flushed line even when stdout is a pipe.
    std::cout << line.str() << std::endl;
}

// Registered by main before connect; the event's name travels as the message's key.
void on_control(bool connected, const RT_Message* msg, void* closure) {
    App& app = *static_cast<App*>(closure);
    const std::string event = printable(msg->get_key());
    std::ostringstream line;
    line << now_text() << "  == " << event << (connected ? " (connected)" : " (not connected)");
    if (msg->get_error() != 0) line << "  error " << msg->get_error();
    const std::string text = printable(msg->get_error_description());
    if (!text.empty()) line << ": " << text;
    // Every SERVICE_NAME field is appended, so an event naming several services lists them all.
    for (const RT_FidField& f : *msg)
        if (f.fid == FIDS::SERVICE_NAME) line << "  service " << printable(f.data);
    std::cout << line.str() << std::endl;
    // A reconnect is only a DISCONNECTED followed by a CONNECTED; a CONNECTED with no DISCONNECTED
    // before it is not counted.
    if (event == "DISCONNECTED") app.lost = true;
    if (event == "CONNECTED" && app.lost) {
        app.lost = false;
        ++app.reconnects;
    }
}

std::vector<std::string> read_keys(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError{"cannot read keys file " + path};
    std::vector<std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        // Leading and trailing spaces, tabs and carriage returns are stripped, so CRLF files read
        // the same. On an all-blank line, find_first_not_of returns npos and the first erase
        // empties the line.
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        // Blank lines and lines that start with # after trimming are skipped. Option keys, which
        // hold # further in, are kept.
        if (!line.empty() && line[0] != '#') keys.push_back(line);
    }
    // An unreadable file or a file with no keys is a usage error.
    if (keys.empty()) throw UsageError{"no keys in " + path};
    return keys;
}

// Arguments are read in order. The first word that is not an option is the target, later words are
// keys, and -s applies only to keys and -k files after it: -s A X -s B Y asks for X in A and Y in
// B.
Options parse_options(int argc, char** argv) {
    Options o;
    std::string service;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (arg == "--l2") {
            o.order_books = true;
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            if (o.target.empty())
                o.target = arg;
            else
                o.wanted.push_back(Wanted{service, arg, false});
            continue;
        }
        // Every remaining option takes the next argument as its value, so an unknown option given
        // last is reported here as missing its value.
        if (i + 1 >= argc) throw UsageError{"unknown option or missing value: " + arg};
        const std::string value = argv[++i];
        if (arg == "-s" || arg == "--service") {
            service = value;
        } else if (arg == "-k" || arg == "--keys") {
            o.wanted.push_back(Wanted{service, value, true});
        } else if (arg == "-m" || arg == "--field-map") {
            o.field_map = value;
        } else if (arg == "-n" || arg == "--seconds") {
            char* end = nullptr;
            // strtod must consume the whole text, and the result must lie strictly between 0 and
            // 1e7. The negated test also refuses NaN, for which every comparison is false.
            o.seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != 0 || !(o.seconds > 0 && o.seconds < 1e7))
                throw UsageError{"--seconds needs a positive number, not \"" + value + "\""};
        } else if (arg == "-w" || arg == "--wait") {
            if (value != "dispatch" && value != "poll")
                throw UsageError{"--wait is dispatch or poll, not \"" + value + "\""};
            o.poll_loop = value == "poll";
        } else if (arg == "--ca-file") {
            o.ca_file = value;
        } else if (arg == "--config") {
            o.config = value;
        } else if (arg == "--log") {
            o.log = value;
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    // Both checks come after all arguments are read, so options may appear anywhere on the line.
    if (o.target.empty()) throw UsageError{"no target given"};
    if (o.wanted.empty()) throw UsageError{"no instrument given"};
    return o;
}

// The hosts of a connection string, for messages: never its passwords.
std::string hosts_of(const std::string& target) {
    // A file target is named by its path, because its hosts are inside the file.
    if (target.compare(0, 5, "file:") == 0) return "the targets of " + target.substr(5);
    std::string hosts;
    std::stringstream in(target);
    std::string entry;
    while (std::getline(in, entry, '|')) {
        // rfind takes the last @, so a password that contains @ is still cut off: "u:p@ss@h:1"
        // gives "h:1". An entry without @ is shown whole.
        const size_t at = entry.rfind('@');
        hosts += (hosts.empty() ? "" : ", ") + entry.substr(at == std::string::npos ? 0 : at + 1);
    }
    return hosts;
}

std::string reason(int rc) {
    switch (rc) {
    case RT_E_ACCESS:
        return "login refused (wrong user, serial or password?)";
    case RT_E_NO_CONN:
        return "no server reachable";
    case RT_E_PROTOCOL:
        return "the server does not speak the protocol";
    case RT_E_TIMEDOUT:
        return "timed out";
    default:
        // Positive codes are treated as errno values and explained with strerror. Other unknown
        // codes print as their number, as in "error -7".
        return rc > 0 ? "system error " + std::to_string(rc) + " (" + std::strerror(rc) + ")"
                      : "error " + std::to_string(rc);
    }
}

// A request for a service not announced yet is held and sent when it is.
void report_request(App& app, const Wanted& w, rt_errno rc) {
    const std::string service = w.service.empty() ? "the default service" : w.service;
    // A held request is not counted in errors. If its service never comes up, though, its tag
    // stays unserved and the exit status is still 3.
    if (rc == RT_E_NO_SERV) {
        std::cout << now_text() << "  (" << service << " is not up: " << w.key << " held)\n";
    } else if (rc != RT_NO_ERROR) {
        ++app.errors;
        std::cout << now_text() << "  (" << w.key << " not requested: " << reason(rc) << ")\n";
    }
}

void subscribe_one(RT_Consumer& consumer, App& app, const Wanted& w) {
    int tag = 0;
    const rt_errno rc =
        consumer.request(RT_Request(w.service.c_str(), w.key.c_str()), &on_message, &app, &tag);
    // The tag is recorded for held requests too, so their later image is named and can mark them
    // served.
    if (rc == RT_NO_ERROR || rc == RT_E_NO_SERV) app.key_of_tag[tag] = w.key;
    report_request(app, w, rc);
}

// The library takes order-book and option keys only in requests of their own.
bool needs_own_request(const std::string& key) {
    // Both cases of the :L2 suffix match, and a # anywhere in the key marks an option key.
    return key.find(":L2") != std::string::npos || key.find(":l2") != std::string::npos ||
           key.find('#') != std::string::npos;
}

void subscribe(RT_Consumer& consumer, App& app, const Wanted& w) {
    if (!w.bulk) {
        subscribe_one(consumer, app, w);
        return;
    }
    std::vector<std::string> keys;
    // Keys that need their own request are sent one by one as they are read. The rest wait to be
    // joined into a single comma-separated request such as A,B,C.
    for (const std::string& k : read_keys(w.key)) {
        if (needs_own_request(k))
            subscribe_one(consumer, app, Wanted{w.service, k, false});
        else
            keys.push_back(k);
    }
    if (keys.empty()) return;
    std::string joined;
    for (const std::string& k : keys) joined += (joined.empty() ? "" : ",") + k;
    std::vector<int> tags; // the whole request's tag first, then one per instrument
    const rt_errno rc =
        consumer.request(RT_Request(w.service.c_str(), joined.c_str()), &on_message, &app, tags);
    // Keys are recorded by tag only when the library returned exactly one tag per key plus the
    // request's own tag. Otherwise none are recorded, and those instruments are not part of the
    // unserved check at exit.
    for (size_t i = 1; i < tags.size() && tags.size() == keys.size() + 1; ++i)
        app.key_of_tag[tags[i]] = keys[i - 1];
    // A failure of the bulk request is reported under the keys file's path, which is w.key here.
    report_request(app, w, rc);
}

// Dispatch until the deadline or Ctrl-C; false when the server ended the session.
bool run(RT_Consumer& consumer, const Options& o) {
    sys_socket_t notify = SYS_INVALID_SOCKET;
    // The notify socket is fetched once; in poll mode it is the only thing waited on.
    if (o.poll_loop) consumer.get_notify_socket(&notify);
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (o.seconds > 0 && elapsed >= o.seconds) break;
        // Each wait is at most 250 ms, so g_stop is seen promptly. Near the deadline the wait is
        // the time left plus 1 ms: with 0.1204 s left it is 120 + 1 = 121 ms, so the loop never
        // spins with a zero wait before the deadline.
        int wait_ms = 250;
        if (o.seconds > 0)
            wait_ms = std::min(wait_ms, static_cast<int>((o.seconds - elapsed) * 1000) + 1);
        rt_errno rc = RT_NO_ERROR;
        if (o.poll_loop) {
            // An application's own loop: its other descriptors would sit here too.
            pollfd p{notify, POLLIN, 0};
            // A poll that times out or is interrupted leaves rc at RT_NO_ERROR, and the loop goes
            // back to check g_stop and the deadline.
            if (::poll(&p, 1, wait_ms) > 0) rc = consumer.dispatch(0);
        } else {
            rc = consumer.dispatch(wait_ms);
        }
        // Only RT_E_SHUTDOWN ends the loop early. Returning false makes main skip disconnect and
        // note that the server ended the session; other dispatch results are not acted on.
        if (rc == RT_E_SHUTDOWN) return false;
    }
    return true;
}

// --config, else the usual etc/zbvrt.cfg when there is one: the library warns
// of a configuration file it cannot read, which an absent default is not.
std::string config_path(const Options& o) {
    if (!o.config.empty()) return o.config;
    const char* const usual = "etc/zbvrt.cfg";
    // With no default file, /dev/null is passed: it can be read and holds nothing, so no
    // configuration warning arises.
    return ::access(usual, F_OK) == 0 ? usual : "/dev/null";
}

int fail(const std::string& text) {
    std::cerr << "vorn_consumer: " << text << std::endl;
    return 1;
}

} // namespace

// The order of steps is part of the logic: logging, CA file and field map; then signal handlers;
// then the consumer with its targets, its control callback and any --l2 filter, all set before
// connect. Subscriptions follow the connect, then the run, disconnect, summary and exit status.
int main(int argc, char** argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "vorn_consumer: " << e.what << " (--help for usage)" << std::endl;
        return 2;
    }
    // The library logs to stderr by default; here its log is off unless asked for.
    if (o.log.empty()) {
        Logger::log_level(VORN_LOG_NONE);
    } else if (Logger::open(o.log == "-" ? "stderr" : o.log, true) != 0) {
        return fail("cannot open log file " + o.log);
    } else {
        Logger::log_level(VORN_LOG_INFO);
    }
    if (!o.ca_file.empty()) {
        // The CA file is checked here, so a missing one stops the program with its own message
        // before any connection is tried.
        if (!std::ifstream(o.ca_file)) return fail("cannot read CA file " + o.ca_file);
        HttpClient2::set_default_ca_file(o.ca_file);
    }
    App app;
    if (!o.field_map.empty()) {
        app.fields = RT_FieldMap::create(o.field_map.c_str(), true);
        if (!app.fields) return fail("cannot read field map " + o.field_map);
    }

    // The handler only sets g_stop. It is installed before connect, so a Ctrl-C while connecting
    // or subscribing ends run at its first check.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    RT_Consumer consumer(config_path(o).c_str());
    // Whether a file: target failed or a malformed string was given is told apart only by the
    // prefix.
    if (consumer.set_connection_info(o.target.c_str()) != RT_NO_ERROR) {
        if (o.target.compare(0, 5, "file:") == 0)
            return fail("cannot take the targets of " + o.target.substr(5) +
                        " (unreadable, or no RT_CONNECTION or RT_HOST)");
        return fail("malformed connection string (expected user[-serial]:password@host[:port])");
    }
    consumer.set_connection_ctrl_cb(&on_control, &app, nullptr);
    if (o.order_books) {
        Level2Feature order_books; // the consumer keeps its filter from now on
        if (!consumer.enable(order_books)) return fail("cannot enable the order books");
        app.order_books = true;
    }
    const rt_errno rc = consumer.connect(false, "2.5", "gcc9a_x86_linux64");
    // A failed first connect ends the program with status 1. The message names the hosts from
    // hosts_of, never the target's passwords.
    if (rc != RT_NO_ERROR)
        return fail("cannot connect to " + hosts_of(o.target) + ": " + reason(rc));
    std::cout << now_text() << "  == connected to " << consumer.get_connected_host() << std::endl;

    try {
        // A keys file that cannot be read is found only here, after the connect, and it still ends
        // the program with status 1.
        for (const Wanted& w : o.wanted) subscribe(consumer, app, w);
    } catch (const UsageError& e) {
        return fail(e.what);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ended_by_us = run(consumer, o);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // After the server has ended the session there is nothing to disconnect.
    if (ended_by_us) consumer.disconnect(false);

    // The rate is printed as 0 when no time passed. The errors part appears only when there were
    // errors, and the last part only when the server ended the session.
    std::printf(
        "summary: %lu messages in %.1f s (%.1f per second), instruments %zu, "
        "stale periods %lu, recovered %lu, reconnects %d%s%s\n",
        app.messages, secs, secs > 0 ? app.messages / secs : 0.0, app.fresh_keys.size(),
        app.stale_periods, app.recovered, app.reconnects,
        app.errors ? (", errors " + std::to_string(app.errors)).c_str() : "",
        ended_by_us ? "" : " (session ended by the server)");
    RT_FieldMap::destroy(app.fields);
    size_t unserved = 0;
    // A tag is unserved when it got neither an image nor an error. With three tags of which two
    // were served, unserved is 1 and the exit status is 3.
    for (const auto& entry : app.key_of_tag) unserved += app.served_tags.count(entry.first) ? 0 : 1;
    if (app.errors == 0 && unserved == 0) return 0;
    std::cerr << "vorn_consumer: " << app.errors << " request(s) failed, " << unserved
              << " instrument(s) never served" << std::endl;
    return 3;
}
