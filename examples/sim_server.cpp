// vorn_sim_server: the simulated market-data server as a program, for demos
// and for trying an application by hand. It listens on 127.0.0.1, logs users
// in through its own HTTPS token service (or by Diffie-Hellman only, on
// request), serves synthetic instruments (an image, then quote and trade
// updates at a given rate), each with an order book "KEY:L2" (order events
// beside the updates), and can drop every session with a RECONNECT and turn
// services off and on.
//
// The token service's certificate is made at start, signed by a demo CA that
// lives only as long as the process; --ca-out copies the CA certificate for
// the client's CA-file setting.
//
// While it runs it reads commands from standard input (see "help").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peers/https_peer.h"
#include "peers/sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Field ids of the synthetic instruments.
const int F_BID = 100, F_BID_SIZE = 104, F_ASK = 200, F_ASK_SIZE = 204;
const int F_LAST = 300, F_LAST_TIME = 302, F_LAST_SIZE = 304, F_VOLUME = 601;
// Order events carry a message type (A, C or D) and an order code beside the price and size
// fields.
const int F_MSG_TYPE = 1, F_ORDER_CODE = 520;

// Printed by --help and for any stdin command that is not understood. The ranges it gives match
// kNumericOptions and kDropDelay.
const char* const kUsage =
    "usage: vorn_sim_server [options]\n"
    "  --port N           port on 127.0.0.1, 0 to 65535 (default 0: any free port)\n"
    "  --user U[-S]:PW    a user with serial S and password PW (repeatable;\n"
    "                     default demo-1:demo)\n"
    "  --login token|dh   token: HTTPS token service (default); dh: Diffie-Hellman only\n"
    "  --dh-bits N        Diffie-Hellman group: 1024 (default), 1536 or 2048\n"
    "  --services A,B     services, the first is the default (default ZBV1)\n"
    "  --instruments N    instruments per service, 1 to 10000 (default 5), each KEY\n"
    "                     with an order book KEY:L2\n"
    "  --rate N           updates per second over all instruments, 0 to 10000\n"
    "                     (default 10)\n"
    "  --drop-at S        drop every session S seconds after start with a RECONNECT,\n"
    "                     0 to 1000000\n"
    "  --retry-after S    the retry interval that RECONNECT asks for, whole seconds,\n"
    "                     0 to 3600 (default 2)\n"
    "  --seconds S        stop after S seconds, 0 to 10000000 (default 0: on SIGINT,\n"
    "                     SIGTERM or \"quit\")\n"
    "  --ready-file F     write \"127.0.0.1:PORT\" to F once serving (written last)\n"
    "  --ca-out F         write the demo CA certificate to F (before the port opens)\n"
    "  --ignore-unknown-cancels\n"
    "                     leave a cancel for a tag the session does not know (never\n"
    "                     requested, already closed, or ended by \"off\") unanswered\n"
    "                     (default: answered with a closing message, as a known one)\n"
    "  --quiet            print only errors\n"
    "commands on standard input: drop [S], off SERVICE, on SERVICE, terminate, quit, help\n"
    "  drop [S]:    RECONNECT to every session, asking for a retry after S whole\n"
    "               seconds, 0 to 3600 (default: --retry-after); any other S drops\n"
    "               nothing\n"
    "  off SERVICE: SERVICE_DISCONNECT; its streams end without a word, and a request\n"
    "               for it gets error -52 \"No service\" (closed, no image); logins\n"
    "               are told only of the services that are on\n"
    "  on SERVICE:  SERVICE_ENABLE; its requests are served again (the streams it\n"
    "               had stay ended: the client requests them anew)\n";

// The numeric options and their ranges (as --help states them), and the
// delay of the "drop" command, which is refused as an option's value is.
// A whole one takes decimal digits only.
struct NumericOption {
    const char* name;
    double lo, hi;
    // When whole is set the value goes through parse_whole, otherwise through parse_number.
    bool whole;
};
// Shared by --retry-after and the drop command, so the two accept the same delays.
const double kMaxRetryAfter = 3600;
// parse_options looks an option up here by name, and set_numeric then stores the parsed value in
// the matching Options field.
const NumericOption kNumericOptions[] = {
    {"--port", 0, 65535, true},
    {"--instruments", 1, 10000, true},
    {"--rate", 0, 10000, false},
    {"--drop-at", 0, 1e6, false},
    {"--retry-after", 0, kMaxRetryAfter, true},
    {"--seconds", 0, 1e7, false},
};
const NumericOption kDropDelay = {"drop", 0, kMaxRetryAfter, true};

// The first 16 instruments of each service take these names; later ones are SYM16, SYM17 and so
// on.
const char* const kSymbols[] = {"ALFA", "BRVO", "CHRL", "DLTA", "ECHO", "FXTR", "GOLF", "HTEL",
                                "INDA", "JULT", "KILO", "LIMA", "MIKE", "NOVR", "OSCR", "PAPA"};

struct Options {
    // 0 lets the server pick a free port.
    int port = 0;
    std::vector<std::string> users;
    bool token_login = true;
    int dh_bits = 1024;
    // The first service is the default one. parse_options never leaves this list empty.
    std::vector<std::string> services{"ZBV1"};
    int instruments = 5;
    double rate = 10;
    // -1 means never drop; any value from 0 up drops once, at that many seconds after start.
    double drop_at = -1;
    int retry_after = 2;
    // 0 means no time limit.
    double seconds = 0;
    std::string ready_file;
    std::string ca_out;
    bool ignore_unknown_cancels = false;
    bool quiet = false;
};

// The id starts with B for a bid or S for an ask, and bid is derived from that letter.
struct Order {
    std::string id;
    bool bid;
    double price;
    int size;
};

struct Instrument {
    std::string service;
    std::string key;
    // mid moves by a random walk in quote; quote, order and trade prices are all derived from it.
    double mid = 100;
    double spread = 0.02;
    long volume = 0;
    std::vector<Order> orders; // its order book
    size_t book_watchers = 0;  // subscriptions to the book at the last tick
    // Order ids keep counting after the book is cleared, so ids within one instrument never
    // repeat.
    int next_order = 0;
};

// Exits with status 2 after the message, so callers never continue with a bad value.
[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "vorn_sim_server: " << what << " (--help for usage)\n";
    std::exit(2);
}

bool parse_number(const std::string& text, double lo, double hi, double* out) {
    char* end = nullptr;
    // errno is cleared first, so that a range error from strtod, as for 1e999, is seen. The
    // negated range test also refuses NaN.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || errno != 0 || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// Decimal digits only: strtod would take "0.5" as 0 once cast, "1e3" as 1000,
// and signs and hex as well.
bool parse_whole(const std::string& text, double lo, double hi, long* out) {
    if (text.empty()) return false;
    long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > hi) return false; // also keeps a long run of digits from overflowing
    }
    // The lower bound is checked only at the end, since the digits read so far are never larger
    // than the final value: --instruments 0 passes the loop and fails here.
    if (v < lo) return false;
    *out = v;
    return true;
}

// Empty parts are dropped, so repeated, leading and trailing separators are ignored: "A,,B," gives
// A and B, and commands with extra spaces split the same way.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

const NumericOption* numeric_option(const std::string& name) {
    for (const NumericOption& option : kNumericOptions)
        if (name == option.name) return &option;
    return nullptr;
}

// The bounds are printed as whole numbers, so --drop-at shows "0 to 1000000".
std::string out_of_range(const NumericOption& option, const std::string& value) {
    return std::string(option.name) + " takes a number from " +
           std::to_string(static_cast<long>(option.lo)) + " to " +
           std::to_string(static_cast<long>(option.hi)) + ", not \"" + value + "\"";
}

// A value of the option's kind within its range.
bool parse_value(const NumericOption& option, const std::string& text, double* out) {
    if (!option.whole) return parse_number(text, option.lo, option.hi, out);
    long v = 0;
    if (!parse_whole(text, option.lo, option.hi, &v)) return false;
    *out = static_cast<double>(v);
    return true;
}

// A value in range, or a usage error naming the option and its range.
double numeric_value(const NumericOption& option, const std::string& value) {
    double n = 0;
    if (!parse_value(option, value, &n)) usage_error(out_of_range(option, value));
    return n;
}

// The casts are exact for the whole-number options, which parse_whole guarantees; --rate,
// --drop-at and --seconds keep their fractions.
void set_numeric(Options& o, const std::string& name, double n) {
    if (name == "--port") o.port = static_cast<int>(n);
    if (name == "--instruments") o.instruments = static_cast<int>(n);
    if (name == "--rate") o.rate = n;
    if (name == "--drop-at") o.drop_at = n;
    if (name == "--retry-after") o.retry_after = static_cast<int>(n);
    if (name == "--seconds") o.seconds = n;
}

// Every option except --help, --quiet and --ignore-unknown-cancels takes the next argument as its
// value. A bad value exits with status 2 through usage_error.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (arg == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (arg == "--ignore-unknown-cancels") {
            o.ignore_unknown_cancels = true;
            continue;
        }
        if (i + 1 >= argc) usage_error("unknown option or missing value: " + arg);
        const std::string value = argv[++i];
        if (const NumericOption* numeric = numeric_option(arg)) {
            set_numeric(o, arg, numeric_value(*numeric, value));
        } else if (arg == "--user") {
            // Only a colon with something before it is required. set_up splits at the first colon,
            // so a password may itself contain colons.
            if (value.find(':') == std::string::npos || value[0] == ':')
                usage_error("--user takes U[-S]:PW, not \"" + value + "\"");
            o.users.push_back(value);
        } else if (arg == "--login") {
            if (value != "token" && value != "dh")
                usage_error("--login takes token or dh, not \"" + value + "\"");
            o.token_login = value == "token";
        } else if (arg == "--dh-bits") {
            if (value != "1024" && value != "1536" && value != "2048")
                usage_error("--dh-bits takes 1024, 1536 or 2048, not \"" + value + "\"");
            // atoi is enough here, because the value is one of the three strings just checked.
            o.dh_bits = std::atoi(value.c_str());
        } else if (arg == "--services") {
            // A value with no names, such as ",", is refused. Empty names are dropped, so "A,,B"
            // gives two services.
            if (split(value, ',').empty())
                usage_error("--services takes names joined by \",\", not \"" + value + "\"");
            o.services = split(value, ',');
        } else if (arg == "--ready-file") {
            o.ready_file = value;
        } else if (arg == "--ca-out") {
            o.ca_out = value;
        } else {
            usage_error("unknown option: " + arg);
        }
    }
    // The default user is added only when no --user was given, so giving one replaces it.
    if (o.users.empty()) o.users.push_back("demo-1:demo");
    return o;
}

// Writes text to path through a temporary file and a rename, so a reader
// never sees half of it.
bool write_file_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        // The stream is flushed and closed when this block ends, before the rename, so the file's
        // whole text is in place before it takes its name.
        if (!(out << text) || !out.flush()) return false;
    }
    // rename replaces path in one step within a file system, so a reader sees either the old file
    // or the full new one.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Prices go out as text with two decimals, so 20.1 is sent as 20.10.
std::string price(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// %g drops trailing zeros: a rate of 10 prints as 10 and 2.5 as 2.5.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string time_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Holds the synthetic instruments and all the randomness. The constructor registers every
// instrument and its book with the server, and each tick sends one instrument's update plus a book
// event.
class Market {
public:
    // A fixed seed gives the same starting prices from run to run for the same options.
    Market(vorn_sim::SimServer& server, const Options& o) : m_server(server), m_rng(20260101) {
        for (const std::string& service : o.services) {
            for (int i = 0; i < o.instruments; ++i) {
                Instrument inst;
                inst.service = service;
                inst.key = i < 16 ? kSymbols[i] : "SYM" + std::to_string(i);
                // mid starts between 20 and 175: the fourth instrument (i = 3) starts at 50 to 55,
                // and instrument 16 is back in the first band, 20 to 25.
                inst.mid = 20 + 10 * (i % 16) + std::uniform_real_distribution<>(0, 5)(m_rng);
                inst.volume = 1000 * (1 + i);
                m_instruments.push_back(inst);
                // The image is taken from the copy in the vector, because image advances that
                // instrument's mid and volume. The book is registered with no fields.
                server.add_instrument(service, inst.key, image(m_instruments.back()));
                server.add_instrument(service, inst.key + ":L2", {});
            }
        }
    }

    // One update of the next instrument of a service that is on: a quote,
    // or now and then a trade; and an order event on its book.
    void tick() {
        // At most one full round of the instruments. Instruments of services that are off are
        // skipped, and when every service is off nothing is sent.
        for (size_t tries = 0; tries < m_instruments.size(); ++tries) {
            Instrument& inst = m_instruments[m_next++ % m_instruments.size()];
            if (!m_server.service_is_on(inst.service)) continue;
            // A draw of 0 out of 0 to 2 makes one update in three a trade; the others are quotes.
            if (std::uniform_int_distribution<>(0, 2)(m_rng) == 0)
                m_server.send_update(inst.service, inst.key, trade(inst));
            else
                m_server.send_update(inst.service, inst.key, quote(inst));
            send_order_event(inst);
            return;
        }
    }

    // A key present in several services is listed once, in first-seen order, so the count printed
    // at start is of distinct keys.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const Instrument& inst : m_instruments)
            if (std::find(out.begin(), out.end(), inst.key) == out.end()) out.push_back(inst.key);
        return out;
    }

private:
    // Sizes are multiples of 100, from 100 to 5000.
    int lot() { return 100 * std::uniform_int_distribution<>(1, 50)(m_rng); }

    // A book's events go out only while it is watched, and it starts empty
    // whenever its watchers change: a consumer then never hears of an order
    // it was not told about (a new subscriber's book starts empty, as does
    // a book that went stale).
    void send_order_event(Instrument& inst) {
        const std::string book = inst.key + ":L2";
        const size_t watching = m_server.watchers(inst.service, book);
        if (watching != inst.book_watchers) {
            inst.orders.clear();
            inst.book_watchers = watching;
        }
        // While nobody watches, nothing is sent and the book is left as it is; the next change in
        // watchers clears it.
        if (watching > 0) m_server.send_order_event(inst.service, book, order_event(inst));
    }

    // With no orders on a side, the best bid is 0 and the best ask 1e300. The clamps in
    // order_event then leave a new price unchanged.
    static double best(const std::vector<Order>& book, bool bid) {
        double px = bid ? 0 : 1e300;
        for (const Order& o : book)
            if (o.bid == bid) px = bid ? std::max(px, o.price) : std::min(px, o.price);
        return px;
    }

    // Quote fields followed by trade fields, so building an image advances mid and adds a trade's
    // size to the volume.
    vorn_sim::Fields image(Instrument& inst) {
        vorn_sim::Fields f = quote(inst);
        vorn_sim::Fields t = trade(inst);
        f.insert(f.end(), t.begin(), t.end());
        return f;
    }

    vorn_sim::Fields quote(Instrument& inst) {
        // mid moves by a normal step with standard deviation 0.03 and never goes below 1.0.
        inst.mid = std::max(1.0, inst.mid + std::normal_distribution<>(0, 0.03)(m_rng));
        // The bid is half a spread below mid, rounded to cents, and the ask one spread above it:
        // mid 20.157 gives floor(2015.2)/100 = 20.15 and an ask of 20.17.
        const double bid = std::floor((inst.mid - inst.spread / 2) * 100 + 0.5) / 100;
        return {{F_BID, price(bid)},
                {F_BID_SIZE, std::to_string(lot())},
                {F_ASK, price(bid + inst.spread)},
                {F_ASK_SIZE, std::to_string(lot())}};
    }

    // A new order while the book is small, else mostly a size change or a
    // deletion; prices a few ticks off the quote.
    vorn_sim::Fields order_event(Instrument& inst) {
        std::vector<Order>& book = inst.orders;
        const int pick = std::uniform_int_distribution<>(0, 2)(m_rng);
        // Under 4 orders, the event is always a new order. From 4 to 11, pick 0, 1 or 2 gives new,
        // change or delete. From 12 on, pick 0 also falls through to a delete, so deletes are two
        // in three.
        if (book.size() < 4 || (pick == 0 && book.size() < 12)) {
            Order o;
            // The id's first letter picks the side, and next_order keeps ids unique within the
            // instrument.
            o.id = (std::uniform_int_distribution<>(0, 1)(m_rng) ? "B" : "S") +
                   std::to_string(++inst.next_order);
            o.bid = o.id[0] == 'B';
            // The order sits half a spread plus 0 to 5 cents from mid: with mid 20.16, spread 0.02
            // and 3 extra cents, a bid is 20.16 - 0.04 = 20.12.
            const double off =
                inst.spread / 2 + 0.01 * std::uniform_int_distribution<>(0, 5)(m_rng);
            o.price = std::floor((o.bid ? inst.mid - off : inst.mid + off) * 100 + 0.5) / 100;
            // Never crossed: a bid stays below the best ask, an ask above the best bid.
            o.price = o.bid ? std::min(o.price, best(book, false) - 0.01)
                            : std::max(o.price, best(book, true) + 0.01);
            // The clamp against a low best ask could push a bid under a cent; this keeps every
            // price at least 0.01.
            o.price = std::max(o.price, 0.01);
            o.size = lot();
            book.push_back(o);
            return order_fields("A", o);
        }
        // The book holds at least 4 orders here, since smaller books always take the new-order
        // branch, so the index range is never empty.
        const size_t i = std::uniform_int_distribution<size_t>(0, book.size() - 1)(m_rng);
        if (pick == 1) {
            book[i].size = lot();
            return order_fields("C", book[i]);
        }
        // A delete carries only the type and the order code. It is built before the erase, because
        // the order is gone after it.
        const vorn_sim::Fields f = {{F_MSG_TYPE, "D"}, {F_ORDER_CODE, book[i].id}};
        book.erase(book.begin() + static_cast<long>(i));
        return f;
    }

    // Price and size go into the bid or ask fields by the order's side, the same field ids that
    // quotes use.
    static vorn_sim::Fields order_fields(const char* type, const Order& o) {
        return {{F_MSG_TYPE, type},
                {F_ORDER_CODE, o.id},
                {o.bid ? F_BID : F_ASK, price(o.price)},
                {o.bid ? F_BID_SIZE : F_ASK_SIZE, std::to_string(o.size)}};
    }

    // The trade price is within a cent of mid, and every trade adds its size to the running
    // volume.
    vorn_sim::Fields trade(Instrument& inst) {
        const int size = lot();
        inst.volume += size;
        const double px = inst.mid + std::uniform_real_distribution<>(-0.01, 0.01)(m_rng);
        return {{F_LAST, price(px)},
                {F_LAST_SIZE, std::to_string(size)},
                {F_LAST_TIME, time_of_day()},
                {F_VOLUME, std::to_string(inst.volume)}};
    }

    vorn_sim::SimServer& m_server;
    std::mt19937 m_rng;
    std::vector<Instrument> m_instruments;
    size_t m_next = 0;
};

// Runs the server: start-up checks and set-up in run, then loop until the deadline, a signal or
// quit, then shutdown and removal of the ready file.
class Program {
public:
    explicit Program(const Options& o) : m_opt(o) {}

    int run() {
        const int sig_fd = block_signals();
        if (sig_fd < 0) {
            std::cerr << "vorn_sim_server: cannot set up signal handling\n";
            return 1;
        }
        // A requested port is tried first, so a busy one fails with a clear message before the
        // demo CA or the server is made.
        if (m_opt.port != 0 && !port_is_free(m_opt.port)) {
            std::cerr << "vorn_sim_server: cannot listen on 127.0.0.1:" << m_opt.port << "\n";
            return 1;
        }
        // The CA file is there before the port opens, so a client started as
        // soon as the port answers finds it; the ready file comes last.
        if (!write_ca_file()) return 1;
        vorn_sim::SimServer server(static_cast<unsigned short>(m_opt.port));
        // A port of 0 after construction means the server could not listen.
        if (server.port() == 0) {
            std::cerr << "vorn_sim_server: cannot listen on 127.0.0.1\n";
            return 1;
        }
        std::unique_ptr<vorn_sim::SimTokenService> tokens;
        if (!set_up(server, tokens)) return 1;
        // Market registers every instrument in its constructor, before start, so they exist from
        // the first session on.
        Market market(server, m_opt);
        server.start();
        say("listening on " + server.host_port() + ", users log in " +
            (tokens ? "through the token service at https://" + tokens->host_port()
                    : std::string("by Diffie-Hellman")));
        // The count is of distinct keys across services, from market.keys().
        say(std::to_string(market.keys().size()) + " instruments on " + join(m_opt.services) +
            ", " + number(m_opt.rate) + " updates/s, each KEY with an order book KEY:L2:");
        say("  " + join(market.keys(), ' '));
        if (!m_opt.ready_file.empty() &&
            !write_file_atomically(m_opt.ready_file, server.host_port() + "\n")) {
            std::cerr << "vorn_sim_server: cannot write " << m_opt.ready_file << "\n";
            return 1;
        }
        loop(server, market, sig_fd);
        server.stop();
        ::close(sig_fd);
        // The ready file is removed on the way out, so it never names a port that is closed.
        if (!m_opt.ready_file.empty()) std::remove(m_opt.ready_file.c_str());
        say("stopped");
        return 0;
    }

private:
    // SIGINT and SIGTERM arrive through a descriptor, so the program ends
    // through its normal path (the demo CA's files are removed at exit).
    // Every thread inherits the mask; a closed output pipe gives EPIPE.
    static int block_signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // SIGPIPE is blocked but not read through the descriptor, so a write to a closed pipe
        // returns EPIPE instead of ending the process.
        sigset_t with_pipe = set;
        sigaddset(&with_pipe, SIGPIPE);
        if (pthread_sigmask(SIG_BLOCK, &with_pipe, nullptr) != 0) return -1;
        // A -1 from signalfd is reported by run as a failure to set up signal handling.
        return signalfd(-1, &set, SFD_CLOEXEC);
    }

    // The server's listener takes the same port with the same options.
    static bool port_is_free(int port) {
        // With SO_REUSEADDR, as the listener uses, a port left in TIME_WAIT by an earlier run
        // counts as free. The probe socket is closed again at once.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    bool write_ca_file() const {
        // Without --ca-out nothing is written, and start-up goes on.
        if (m_opt.ca_out.empty()) return true;
        std::string ca;
        try {
            // A failure to get or read the demo CA is reported with the exception's text and stops
            // start-up.
            ca = read_file(vorn_test::TestCerts::get().ca_file);
        } catch (const std::exception& e) {
            std::cerr << "vorn_sim_server: demo CA: " << e.what() << "\n";
            return false;
        }
        if (write_file_atomically(m_opt.ca_out, ca)) return true;
        std::cerr << "vorn_sim_server: cannot write " << m_opt.ca_out << "\n";
        return false;
    }

    bool set_up(vorn_sim::SimServer& server, std::unique_ptr<vorn_sim::SimTokenService>& tokens) {
        try {
            if (m_opt.token_login) {
                // The token service exists only for --login token. With dh, tokens stays null, and
                // run announces Diffie-Hellman logins instead.
                tokens.reset(new vorn_sim::SimTokenService());
                server.attach_token_service(tokens.get());
            }
        } catch (const std::exception& e) {
            std::cerr << "vorn_sim_server: token service: " << e.what() << "\n";
            return false;
        }
        server.set_dh_bits(m_opt.dh_bits);
        for (const std::string& u : m_opt.users) {
            const size_t colon = u.find(':');
            // "demo-1:demo" splits into user demo, serial 1 and password demo. The first dash ends
            // the user name, so a serial may itself hold dashes.
            std::string user = u.substr(0, colon), serial;
            const size_t dash = user.find('-');
            if (dash != std::string::npos) {
                serial = user.substr(dash + 1);
                user.erase(dash);
            }
            server.add_user(user, serial, u.substr(colon + 1));
            // The token service gets the same users as the server, so both login steps accept the
            // same credentials.
            if (tokens) tokens->add_user(user, serial, u.substr(colon + 1));
        }
        for (const std::string& s : m_opt.services) server.add_service(s);
        // front() always exists, because parse_options never leaves services empty.
        server.set_default_service(m_opt.services.front());
        server.answer_unknown_cancels(!m_opt.ignore_unknown_cancels);
        return true;
    }

    void loop(vorn_sim::SimServer& server, Market& market, int sig_fd) {
        const Clock::time_point start = Clock::now();
        const auto since_start = [&] {
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        // A rate of 0 gives tick_s 0: no updates at all, and a fixed 0.2 s wait per pass.
        const double tick_s = m_opt.rate > 0 ? 1.0 / m_opt.rate : 0;
        double next_tick = tick_s;
        bool stdin_open = true;
        bool dropped = false;
        int logins = 0, refusals = 0;
        while (!m_quit) {
            const double now = since_start();
            if (m_opt.seconds > 0 && now >= m_opt.seconds) break;
            // The drop happens once; drop_at of -1, the default, never triggers it.
            if (!dropped && m_opt.drop_at >= 0 && now >= m_opt.drop_at) {
                dropped = true;
                drop(server, m_opt.retry_after);
            }
            // Updates due by now; after a stall, skip ahead rather than burst.
            if (tick_s > 0 && now >= next_tick) {
                market.tick();
                // With rate 10 and a stall that leaves next_tick at 3.0 when now is 7.5, next_tick
                // becomes max(3.1, 6.5) = 6.5. At most about one second of ticks, ten here, then
                // catches up, one per pass.
                next_tick = std::max(next_tick + tick_s, now - 1.0);
            }
            report_logins(server, &logins, &refusals);

            // The wait runs until the next tick, clamped to 0 to 0.2 s, so the deadline, the drop
            // time and the login counters are checked at least five times a second.
            double wait_s = tick_s > 0 ? next_tick - now : 0.2;
            wait_s = std::min(std::max(wait_s, 0.0), 0.2);
            // poll ignores a negative descriptor, so once standard input reaches its end it drops
            // out of the wait.
            pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
            // A timeout or an interrupted poll goes straight back to the top of the loop.
            if (::poll(fds, 2, static_cast<int>(wait_s * 1000)) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info;
                // A readable signal descriptor stops the loop even when the read itself fails.
                if (::read(sig_fd, &info, sizeof info) > 0) say("signal received, stopping");
                break;
            }
            // POLLHUP is included so that end of input reaches read_command, whose read returns 0
            // and turns stdin off.
            if (fds[1].revents & (POLLIN | POLLHUP)) stdin_open = read_command(server);
        }
    }

    void report_logins(const vorn_sim::SimServer& server, int* logins, int* refusals) {
        // Counters are compared with the values seen last time, so several logins between two
        // checks give one line with the new total, and refusals show only the last error.
        const int l = server.logins(), r = server.refusals();
        if (l > *logins) say("login accepted (" + std::to_string(l) + " so far)");
        if (r > *refusals) say("login refused: " + server.last_login_error());
        *logins = l;
        *refusals = r;
    }

    void drop(vorn_sim::SimServer& server, int retry_after) {
        say("dropping every session: RECONNECT, retry after " + std::to_string(retry_after) + " s");
        // retry_after is at most 3600 by both range checks, so it fits int16_t.
        server.send_control("RECONNECT", static_cast<int16_t>(retry_after),
                            "Server restarting, reconnect later");
    }

    // One line of standard input; false at its end.
    bool read_command(vorn_sim::SimServer& server) {
        char buf[512];
        // One read takes at most 511 bytes. A partial line waits in m_pending for the rest.
        const ssize_t n = ::read(0, buf, sizeof buf - 1);
        if (n <= 0) return false;
        m_pending.append(buf, static_cast<size_t>(n));
        // A buffer past 4096 bytes without a complete line is thrown away, losing that partial
        // command, so the buffer never grows further.
        if (m_pending.size() > 4096) m_pending.clear();
        size_t nl;
        // Every complete line is handled in turn; any text after the last newline stays for the
        // next read.
        while ((nl = m_pending.find('\n')) != std::string::npos) {
            const std::vector<std::string> words = split(m_pending.substr(0, nl), ' ');
            m_pending.erase(0, nl + 1);
            if (!words.empty()) command(server, words);
        }
        return true;
    }

    void command(vorn_sim::SimServer& server, const std::vector<std::string>& w) {
        if (w[0] == "drop") {
            // A mistyped delay drops nothing: every client would reconnect.
            double delay = m_opt.retry_after;
            // drop alone uses --retry-after. More than one word after it, or a delay that is not
            // whole or lies outside 0 to 3600, prints the range error and sends nothing.
            if (w.size() > 2 || (w.size() == 2 && !parse_value(kDropDelay, w[1], &delay))) {
                const std::vector<std::string> value(w.begin() + 1, w.end());
                std::cerr << "vorn_sim_server: " << out_of_range(kDropDelay, join(value, ' '))
                          << std::endl;
                return;
            }
            drop(server, static_cast<int>(delay));
        } else if ((w[0] == "off" || w[0] == "on") && w.size() == 2 && is_service(w[1])) {
            const bool on = w[0] == "on";
            if (on)
                server.service_on(w[1]);
            else
                server.service_off(w[1]);
            say("service " + w[1] + (on ? " on" : " off"));
        } else if (w[0] == "terminate") {
            // TERMINATE goes out as an event with no fields.
            server.send_event("TERMINATE", {});
            say("sent TERMINATE");
        } else if (w[0] == "quit") {
            m_quit = true;
        } else {
            std::cout << kUsage << std::flush;
        }
    }

    bool is_service(const std::string& name) const {
        return std::find(m_opt.services.begin(), m_opt.services.end(), name) !=
               m_opt.services.end();
    }

    static std::string join(const std::vector<std::string>& v, char sep = ',') {
        std::string out;
        for (const std::string& s : v) {
            if (!out.empty()) out += sep;
            out += s;
        }
        return out;
    }

    // --quiet mutes these lines only; errors go to cerr directly and always appear.
    void say(const std::string& line) const {
        if (!m_opt.quiet) std::cout << "[server] " << line << std::endl;
    }

    // A const copy of the options, fixed for the program's life.
    const Options m_opt;
    // Standard input read so far that has no newline yet.
    std::string m_pending;
    // Set by the quit command and checked at the top of each loop pass.
    bool m_quit = false;
};

} // namespace

// parse_options exits with 0 or 2 by itself, so the only other statuses are run's 0 and 1.
int main(int argc, char** argv) {
    return Program(parse_options(argc, argv)).run();
}
