// End to end: the simulated server streams pre-encoded deflated updates of
// about 150 bytes for 1,000 instruments as fast as a consumer takes them
// (caching on, one dispatch thread). Measured in the same run:
//
//   consumer/e2e       messages per second reaching the message callbacks
//   read_path/alone    reassembly + inflate + decode of the same bytes by the
//                      connection alone, fed through a loopback socket (as
//                      bench_read_path measures it)
//
// Then, at half the measured rate, the latency from the server's send to the
// callback (p50 / p99 / p99.9), beside a plain loopback round trip of a
// message of the same size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"
#include "bench_ratio.h"
#include "peers/md_server_peer.h"
#include "peers/sim_wire.h"
#include "support/consumer_session.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

const int kInstruments = 1000;
const size_t kMessages = 100000; // per measured pass
const int kPasses = 5;           // one warm-up, then the repetitions
const size_t kMaxChunkPayload = 2047;
const size_t kMessagesPerFlush = 8;
const int kStampField = 7000; // carries the send time in the latency run

typedef std::chrono::steady_clock Clock;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Lcg {
    uint32_t s = 12345;
    uint32_t next() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

// An update of about 150 bytes for the instrument behind tag.
std::string update(Lcg& r, int32_t tag, uint32_t seq, const std::string* stamp = nullptr) {
    vorn_sim::SimMsg m;
    m.tag = tag;
    m.fields.emplace_back(2, std::to_string(seq));
    for (int f : {22, 25, 30, 31, 32, 178, 179, 3, 4, 11, 12}) {
        const uint32_t v = r.next();
        m.fields.emplace_back(f, std::to_string(v % 100000) + "." + std::to_string(v % 100));
    }
    if (stamp) m.fields.emplace_back(kStampField, *stamp);
    return vorn_sim::frame_message('R', vorn_sim::encode_msg(m));
}

// The consumer, its server and the server tags of its instruments.
struct Session {
    vorn_sim::SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    std::vector<int32_t> tags;
    vorn_test::PeerEncoder encoder; // the server's zlib stream of this session
    size_t received = 0;
    std::vector<long long> latencies;
    bool measure_latency = false;

    static void cb(int, const RT_Message* m, const RT_Record*, void* closure) {
        Session* s = static_cast<Session*>(closure);
        ++s->received;
        if (s->measure_latency) {
            const RT_Field f = m->get(kStampField);
            if (f) s->latencies.push_back(now_ns() - f.to_int64());
        }
    }

    bool start() {
        vorn_test::populate(server, kInstruments);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        consumer->set_connection_info(vorn_test::target_of(server).c_str());
        if (consumer->connect(false, "2.5", "gcc9a_x86_linux64") != RT_NO_ERROR) return false;
        std::string key;
        for (int i = 0; i < kInstruments; ++i) key += (i ? ",I" : "I") + std::to_string(i);
        std::vector<int> clnt;
        consumer->request(RT_Request("ZBV1", key.c_str()), &Session::cb, this, clnt);
        if (!vorn_test::pump_until(*consumer, [&] { return received == kInstruments; }))
            return false;
        // The server tags, in key order, from the extended requests it got.
        for (const vorn_sim::Received& r : server.received())
            if (r.type == 'V')
                tags.insert(tags.end(), r.request.tags.begin(), r.request.tags.end());
        received = 0;
        return tags.size() == static_cast<size_t>(kInstruments);
    }
};

Session& session() {
    static Session* s = [] {
        Session* made = new Session();
        if (!made->start()) {
            std::fprintf(stderr, "could not set up the consumer session\n");
            std::exit(1);
        }
        return made;
    }();
    return *s;
}

// kMessages updates round-robin over the instruments behind tags, deflated
// by encoder, flushed every kMessagesPerFlush.
std::string encode_pass(Lcg& r, const std::vector<int32_t>& tags, uint32_t& seq,
                        vorn_test::PeerEncoder& encoder) {
    std::string pass, batch;
    for (size_t i = 0; i < kMessages; ++i) {
        batch += update(r, tags[i % kInstruments], ++seq);
        if ((i + 1) % kMessagesPerFlush == 0 || i + 1 == kMessages) {
            pass += encoder.deflated_chunks(batch, kMaxChunkPayload);
            batch.clear();
        }
    }
    return pass;
}

// The passes of the throughput run: consecutive pieces of one deflated
// stream, each of kMessages updates round-robin over the instruments.
struct Wire {
    std::vector<std::string> passes;
    std::string first_pass_fresh; // pass 0 encoded from a fresh zlib stream
};

const Wire& wire() {
    static const Wire w = [] {
        Wire out;
        Session& s = session();
        Lcg r;
        uint32_t seq = 1000;
        for (int p = 0; p < kPasses; ++p) {
            if (p == 0) {
                // The read path's copy starts its own zlib stream, as a fresh
                // connection would see it.
                Lcg fresh_r = r;
                uint32_t fresh_seq = seq;
                vorn_test::PeerEncoder fresh;
                out.first_pass_fresh = encode_pass(fresh_r, s.tags, fresh_seq, fresh);
            }
            out.passes.push_back(encode_pass(r, s.tags, seq, s.encoder));
        }
        return out;
    }();
    return w;
}

int g_next_pass = 0;

void BM_ConsumerE2E(benchmark::State& state) {
    Session& s = session();
    const Wire& w = wire();
    for (auto _ : state) {
        if (g_next_pass >= kPasses) {
            state.SkipWithError("out of pre-encoded passes");
            return;
        }
        const std::string& bytes = w.passes[g_next_pass++];
        s.received = 0;
        const auto start = Clock::now();
        s.server.send_raw(bytes);
        while (s.received < kMessages) s.consumer->dispatch(100);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}

// The connection's read path alone on the same bytes: a loopback socket
// whose reading end is the connection's server socket, fed by a thread.
void BM_ReadPath(benchmark::State& state) {
    const std::string& bytes = wire().first_pass_fresh;
    ConsumerConnection conn;
    sys_socket_t reader = SYS_INVALID_SOCKET, writer = SYS_INVALID_SOCKET;
    if (sys_tcp_pipe_open(&reader, &writer, true) != 0 || conn.create_comm_pair() != 0)
        std::abort();
    conn.start_session(reader);
    QueuedMsgs_t taken;
    for (auto _ : state) {
        conn.init_inflate_state();
        const auto start = Clock::now();
        std::thread feed([writer, &bytes] {
            int sent = 0;
            sys_write_socket_complete(writer, bytes.data(), static_cast<int>(bytes.size()), &sent);
        });
        const uint64_t until = conn.get_bytes_read_count() + bytes.size();
        size_t count = 0;
        while (count < kMessages || conn.get_bytes_read_count() < until) {
            if (conn.read_messages() != 0) std::abort();
            conn.drain_notify();
            conn.get_messages(taken);
            count += taken.size();
            taken.clear();
        }
        feed.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    sys_close_socket(writer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessages));
}

double percentile(std::vector<long long>& v, double p) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return static_cast<double>(v[i]) / 1000.0; // microseconds
}

// Sends stamped updates at rate messages per second for seconds; returns the
// send-to-callback latencies.
std::vector<long long> latency_run(double rate, double seconds, double* achieved) {
    Session& s = session();
    s.latencies.clear();
    s.measure_latency = true;
    const size_t total = static_cast<size_t>(rate * seconds);
    s.received = 0;
    std::atomic<bool> done{false};
    // The sender encodes as it goes: the fastest level keeps it ahead of
    // the consumer (inflate costs the consumer about the same either way).
    s.encoder.level(Z_BEST_SPEED);
    std::thread sender([&] {
        Lcg r;
        const auto start = Clock::now();
        uint32_t seq = 0;
        for (size_t sent = 0; sent < total;) {
            // Messages due by now go out, each stamped as it is encoded.
            const double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
            std::string batch;
            // Small batches keep each stamp close to its send.
            for (size_t in_batch = 0; sent < due && sent < total && in_batch < kMessagesPerFlush;
                 ++in_batch) {
                const std::string stamp = std::to_string(now_ns());
                batch += update(r, s.tags[sent % kInstruments], ++seq, &stamp);
                ++sent;
            }
            if (!batch.empty()) {
                s.server.send_raw(s.encoder.deflated_chunks(batch, kMaxChunkPayload));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        done = true;
    });
    const auto start = Clock::now();
    while (!done || s.received < total) s.consumer->dispatch(20);
    *achieved = total / std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    s.measure_latency = false;
    return s.latencies;
}

class StreamReporter : public bench::MedianSecondsReporter {
public:
    void print_ratios() {
        const double e2e = seconds_of("consumer/e2e");
        const double read = seconds_of("read_path/alone");
        if (e2e <= 0 || read <= 0) return;
        const double e2e_rate = kMessages / e2e, read_rate = kMessages / read;
        const double ratio = e2e_rate / read_rate;
        std::printf(
            "\nEnd to end, %d instruments, %zu deflated updates of about %zu bytes per pass:\n",
            kInstruments, kMessages, update_size());
        std::printf("  consumer/e2e      %12.0f msg/s to the callbacks\n", e2e_rate);
        std::printf("  read_path/alone   %12.0f msg/s\n", read_rate);
        std::printf("  consumer/e2e vs read_path/alone %6.1f%%  (target >= 50%%: %s)\n",
                    100 * ratio, ratio >= 0.5 ? "met" : "MISSED");

        const double rate = e2e_rate / 2;
        double achieved = 0;
        std::vector<long long> lat = latency_run(rate, 2.0, &achieved);
        std::vector<long long> rtt = bench::loopback_round_trips(update_size(), 20000);
        const double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99),
                     p999 = percentile(lat, 0.999), rtt99 = percentile(rtt, 0.99);
        std::printf(
            "\nLatency from the server's send to the callback at %.0f msg/s (achieved %.0f, "
            "%zu samples):\n",
            rate, achieved, lat.size());
        std::printf("  p50 %.1f us, p99 %.1f us, p99.9 %.1f us\n", p50, p99, p999);
        std::printf("  loopback round trip of %zu bytes: p50 %.1f us, p99 %.1f us\n", update_size(),
                    percentile(rtt, 0.50), rtt99);
        std::printf("  latency p99 / loopback round trip p99 = %.1fx\n",
                    rtt99 > 0 ? p99 / rtt99 : 0);
    }

private:
    static size_t update_size() {
        Lcg r;
        return update(r, 1, 1).size() - 4; // the body, without the message header
    }
};

void register_all() {
    benchmark::RegisterBenchmark("consumer/e2e", BM_ConsumerE2E)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kPasses)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("read_path/alone", BM_ReadPath)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kPasses)
        ->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv) {
    Logger::log_level(VORN_LOG_ERROR);
    session(); // connected and subscribed before anything is timed
    wire();
    return bench::run_and_print_ratios<StreamReporter>(argc, argv, register_all);
}
