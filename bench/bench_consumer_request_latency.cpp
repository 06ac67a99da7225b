// A request's way to the server: from the request() call to the request's
// arrival at the simulated server (timed by the server's own hook as it
// decodes it), and on to the image's callback. Requests for new keys, spaced
// 10, 20, 30 and 100 ms, in three ways an application dispatches:
//
//   poll loop        its own poll on the notify socket, dispatch(0) when readable
//   dispatch thread  another thread in dispatch(100), requests from this one
//   inline           the requesting thread in dispatch(1) between requests
//
// and against two servers:
//
//   prompt  answers each request at once and acknowledges every read at once
//   slow    answers only after the last request of a spacing arrived, and
//           acknowledges as the kernel's delayed acknowledgement has it
//
// A small write sent while the previous one is unacknowledged can wait for
// the peer's delayed acknowledgement (40 ms or more) on any socket of the
// path: the wake-up pair and the server connection. An answer flowing back
// carries the acknowledgement at once, so a prompt server hides most of it;
// behind a slow one every request can wait. The reference, per pattern and
// server in the same run, is the same path when nothing can be waiting: a
// request after 300 ms of quiet, longer than any delayed acknowledgement.
// A plain loopback round trip is printed as the floor. Target: no request
// of a cell takes over 5 ms.
//
//   bench_consumer_request_latency [REQUESTS=40] [poll|thread|inline]
//
// REQUESTS per cell (also VORN_BENCH_REQUESTS); fewer for a quick look.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "support/consumer_session.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"

using namespace ZBV;

namespace {

typedef std::chrono::steady_clock Clock;

const int kSpacingsMs[] = {10, 20, 30, 100};
const int kQuietMs = 300;
const double kTargetMs = 5.0;
const int kWaitMs = 10000; // bound on a request's way, far above any stall

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Times by key: the request call, its arrival at the server, its image.
struct Stamps {
    std::mutex mutex;
    std::map<std::string, long long> sent, arrived, imaged;

    void put(std::map<std::string, long long>& m, const std::string& key, long long t) {
        std::lock_guard<std::mutex> lock(mutex);
        m.emplace(key, t);
    }
    bool has(std::map<std::string, long long>& m, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex);
        return m.count(key) != 0;
    }
};

void on_image(int, const RT_Message* m, const RT_Record*, void* closure) {
    const long long t = now_ns();
    if (!m->is_response() || !m->get_key()) return;
    Stamps* s = static_cast<Stamps*>(closure);
    s->put(s->imaged, m->get_key(), t);
}

enum class Pattern { POLL, THREAD, INLINE };

const char* name_of(Pattern p) {
    switch (p) {
    case Pattern::POLL:
        return "poll loop";
    case Pattern::THREAD:
        return "dispatch thread";
    case Pattern::INLINE:
        return "inline";
    }
    return "?";
}

// One consumer with its own server, dispatched as the pattern does.
class Run {
public:
    Run(Pattern p, bool slow, int instruments) : m_pattern(p), m_slow(slow) {
        vorn_test::populate(m_server, instruments);
        m_server.on_received([this](const vorn_sim::Received& r) {
            if ((r.type == 'Q' || r.type == 'V') && r.request.type == 1)
                m_stamps.put(m_stamps.arrived, r.request.key, now_ns());
        });
        if (slow) {
            m_server.answer_requests(false);
            m_server.quick_acks(false);
        }
        m_server.start();
    }
    ~Run() {
        m_stop = true;
        if (m_dispatcher.joinable()) m_dispatcher.join();
        m_consumer.reset();
        m_server.on_received(nullptr); // the stamps go before the server
    }

    bool start() {
        m_consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        m_consumer->set_connection_info(vorn_test::target_of(m_server).c_str());
        if (m_consumer->connect(false, "2.5", "gcc9a_x86_linux64") != RT_NO_ERROR) return false;
        if (m_consumer->get_notify_socket(&m_notify) != RT_NO_ERROR) return false;
        if (m_pattern == Pattern::THREAD)
            m_dispatcher = std::thread([this] {
                while (!m_stop) m_consumer->dispatch(100);
            });
        return true;
    }

    // Runs the pattern's loop until the time given.
    void until(Clock::time_point t) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now());
            if (left.count() <= 0) return;
            switch (m_pattern) {
            case Pattern::POLL: {
                pollfd p{static_cast<int>(m_notify), POLLIN, 0};
                const int ms = static_cast<int>((left.count() + 999) / 1000);
                if (::poll(&p, 1, ms) > 0) m_consumer->dispatch(0);
                break;
            }
            case Pattern::THREAD:
                std::this_thread::sleep_until(t);
                break;
            case Pattern::INLINE:
                m_consumer->dispatch(1);
                break;
            }
        }
    }

    // Runs the pattern's loop until every key reached the server (then a
    // slow server answers them) and got its image; false after kWaitMs.
    bool settle(const std::vector<std::string>& keys) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        auto all = [&](std::map<std::string, long long>& m) {
            for (const std::string& k : keys)
                if (!m_stamps.has(m, k)) return false;
            return true;
        };
        while (!all(m_stamps.arrived)) {
            if (Clock::now() > deadline) return false;
            until(Clock::now() + std::chrono::milliseconds(1));
        }
        if (m_slow) m_server.serve_unanswered();
        while (!all(m_stamps.imaged)) {
            if (Clock::now() > deadline) return false;
            until(Clock::now() + std::chrono::milliseconds(1));
        }
        return true;
    }

    void request(const std::string& key) {
        int tag = 0;
        m_stamps.put(m_stamps.sent, key, now_ns());
        m_consumer->request(RT_Request("ZBV1", key.c_str()), &on_image, &m_stamps, &tag);
    }

    // Milliseconds from the call to the server, and to the image; a missing
    // one counts as kWaitMs.
    void times(const std::vector<std::string>& keys, std::vector<double>* to_server,
               std::vector<double>* to_image) {
        std::lock_guard<std::mutex> lock(m_stamps.mutex);
        for (const std::string& k : keys) {
            const long long sent = m_stamps.sent[k];
            const auto a = m_stamps.arrived.find(k);
            const auto i = m_stamps.imaged.find(k);
            to_server->push_back(a == m_stamps.arrived.end() ? kWaitMs : (a->second - sent) / 1e6);
            to_image->push_back(i == m_stamps.imaged.end() ? kWaitMs : (i->second - sent) / 1e6);
        }
    }

private:
    Pattern m_pattern;
    bool m_slow;
    vorn_sim::SimServer m_server;
    std::unique_ptr<RT_Consumer> m_consumer;
    sys_socket_t m_notify = SYS_INVALID_SOCKET;
    std::thread m_dispatcher;
    std::atomic<bool> m_stop{false};
    Stamps m_stamps;
};

struct Summary {
    double median = 0, p90 = 0, max = 0;
    size_t over = 0, count = 0;
};

Summary summarize(std::vector<double> v) {
    Summary s;
    s.count = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.p90 = v[static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1];
    s.max = v.back();
    s.over = static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [](double x) { return x > kTargetMs; }));
    return s;
}

struct Cell {
    bool slow;
    Pattern pattern;
    int spacing_ms; // 0: the quiet reference
    Summary to_server, to_image;
};

// The reference, then each spacing; every request for a key not asked before.
bool run_pattern(Pattern p, bool slow, int requests, int quiet_requests, std::vector<Cell>* cells) {
    const int keys_needed = quiet_requests + requests * static_cast<int>(std::size(kSpacingsMs));
    Run run(p, slow, keys_needed);
    if (!run.start()) {
        std::fprintf(stderr, "%s: could not connect to the simulated server\n", name_of(p));
        return false;
    }
    int next = 0;
    auto key = [&] { return "I" + std::to_string(next++); };
    auto add = [&](int spacing, const std::vector<std::string>& keys) {
        std::vector<double> to_server, to_image;
        run.times(keys, &to_server, &to_image);
        cells->push_back(Cell{slow, p, spacing, summarize(to_server), summarize(to_image)});
    };

    std::vector<std::string> quiet;
    for (int i = 0; i < quiet_requests; ++i) {
        run.until(Clock::now() + std::chrono::milliseconds(kQuietMs));
        quiet.push_back(key());
        run.request(quiet.back());
        if (!run.settle({quiet.back()})) break;
    }
    add(0, quiet);

    for (int spacing : kSpacingsMs) {
        std::vector<std::string> keys;
        auto due = Clock::now();
        for (int i = 0; i < requests; ++i) {
            run.until(due);
            keys.push_back(key());
            run.request(keys.back());
            due += std::chrono::milliseconds(spacing);
        }
        run.settle(keys);
        add(spacing, keys);
    }
    return true;
}

const char* server_of(const Cell& c) {
    return c.slow ? "slow" : "prompt";
}

std::string spacing_text(int ms) {
    return ms == 0 ? "quiet" : std::to_string(ms) + " ms";
}

void print_table(const std::vector<Cell>& cells, int requests, int quiet_requests) {
    std::printf(
        "\nRequest to the server (ms), %d requests per spacing, and %d after %d ms of quiet "
        "(the reference); the image as the slow server holds it back is not timed:\n",
        requests, quiet_requests, kQuietMs);
    std::printf("  %-7s %-16s %-8s %8s %8s %8s %10s   %12s %8s\n", "server", "pattern", "spacing",
                "median", "p90", "max", "over 5 ms", "image median", "max");
    for (const Cell& c : cells) {
        const Summary& s = c.to_server;
        char over[32];
        std::snprintf(over, sizeof over, "%zu/%zu", s.over, s.count);
        std::printf("  %-7s %-16s %-8s %8.3f %8.3f %8.3f %10s", server_of(c), name_of(c.pattern),
                    spacing_text(c.spacing_ms).c_str(), s.median, s.p90, s.max, over);
        if (c.slow)
            std::printf("   %12s %8s\n", "-", "-");
        else
            std::printf("   %12.3f %8.3f\n", c.to_image.median, c.to_image.max);
    }
}

// "max <x> ms  target <=5 ms  met|NOT met  label", in the ratio benchmarks' layout.
void print_targets(const std::vector<Cell>& cells) {
    std::printf(
        "\nTargets (each cell's slowest request; beside it, its ratio to the median of "
        "the same pattern's quiet request):\n");
    double ref = 0;
    for (const Cell& c : cells) {
        if (c.spacing_ms == 0) {
            ref = c.to_server.median;
            continue;
        }
        const bool met = c.to_server.count > 0 && c.to_server.max <= kTargetMs;
        std::printf(
            "  max %7.2f ms  target <=%.0f ms  %-8s request to server, %s server, %s "
            "%d ms (%.1fx quiet)\n",
            c.to_server.max, kTargetMs, met ? "met" : "NOT met", server_of(c), name_of(c.pattern),
            c.spacing_ms, ref > 0 ? c.to_server.max / ref : 0.0);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int requests = 40;
    if (const char* env = std::getenv("VORN_BENCH_REQUESTS")) requests = std::atoi(env);
    if (argc > 1) requests = std::atoi(argv[1]);
    if (requests < 1) requests = 1;
    const std::string only = argc > 2 ? argv[2] : "";
    const int quiet_requests = std::max(3, requests / 8);
    Logger::log_level(VORN_LOG_ERROR);

    std::vector<Cell> cells;
    const std::pair<const char*, Pattern> patterns[] = {
        {"poll", Pattern::POLL}, {"thread", Pattern::THREAD}, {"inline", Pattern::INLINE}};
    for (bool slow : {false, true})
        for (const auto& p : patterns) {
            if (!only.empty() && only != p.first) continue;
            if (!run_pattern(p.second, slow, requests, quiet_requests, &cells)) return 1;
        }

    std::vector<long long> rtt = bench::loopback_round_trips(1, 2000);
    std::vector<double> rtt_ms;
    for (long long ns : rtt) rtt_ms.push_back(ns / 1e6);
    const Summary floor = summarize(rtt_ms);

    print_table(cells, requests, quiet_requests);
    std::printf("  loopback round trip of 1 byte (the floor): median %.3f ms, max %.3f ms\n",
                floor.median, floor.max);
    print_targets(cells);
    return 0;
}
