// The consumer end to end beside nats.c through nats-server, on one machine,
// in one run, alternating, medians of the repeated runs:
//
//   delivery rate  N updates of 150 bytes (body) for 100 instruments, as fast
//                  as the socket takes them, one callback per update that
//                  checks the instrument's sequence. The consumer: from the
//                  simulated server, records kept, plain and deflated chunks.
//                  nats.c: one publisher, one subscriber with an async
//                  callback, through nats-server, the same count and size.
//   latency        a fixed offered rate (100,000 msgs/s), one message per
//                  write, stamped at the send; send to callback p50 / p99 /
//                  p99.9 for both, beside a loopback round trip of the size.
//
// Processes: the simulated server runs in a child forked at start-up,
// nats-server in a process of its own; the nats.c publisher and subscriber
// and the consumer run in this process.
//
// Usage: bench_consumer_vs_nats [updates per run, default 1000000] [rounds, default 5]
//                               [consumer | plain | deflated: the consumer's delivery rate
//                                alone, both variants or one, with processor time per
//                                update and that of its busiest thread; for profiling]
// Never fails: a missed target is printed, not returned.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef VORN_BENCH_WITH_NATS
#include <nats/nats.h>
#endif

#include "bench_loopback.h"
#include "peers/md_server_peer.h"
#include "peers/sim_server.h"
#include "peers/sim_wire.h"
#include "support/consumer_session.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

// Instrument count shared by both sides. The consumer's keys "I0" to "I99", the server's templates
// and every sender's round-robin n % kInstruments all follow it.
const int kInstruments = 100;
// Body bytes of every update. The framed update is this plus a 4-byte header, 154 bytes, and a
// nats.c payload is exactly this long.
const size_t kBodySize = 150;
const size_t kMaxChunkPayload = 2047;
const size_t kMessagesPerFlush = 8; // deflated variant: one sync flush per 8 updates
// Offered rate of each latency run. With kLatencySeconds it gives 100,000 stamped updates per run,
// one due every 10 µs.
const double kLatencyRate = 100000;
const double kLatencySeconds = 1.0;
const int kLatencyRounds = 3;
const int kSeqField = 2;      // SEQUENCE
const int kStampField = 7000; // send time, latency runs only
// Field that pads each update to kBodySize; make_template computes its length.
const int kLongField = 296;
const int kPriceFields[] = {22, 25, 30, 31};
// Fixed widths of the placeholders that put_digits patches. Ten digits hold any sequence below
// 10^10, twenty any nonnegative nanosecond stamp, six any price below 1,000,000.
const int kSeqDigits = 10;
const int kStampDigits = 20;
const int kPriceDigits = 6;

typedef std::chrono::steady_clock Clock;

// CLOCK_MONOTONIC: the same clock in every process of the machine.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes v as exactly width decimal digits, right-aligned and zero-padded, filling from the last
// position back. For example, v 42 and width 6 give "000042". Higher digits beyond width are
// dropped, so callers keep v below 10^width.
void put_digits(char* at, unsigned long long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Processor seconds this process spent so far (every thread).
double cpu_seconds() {
    // User plus system time of the whole process, so main's per-update figures cover every thread
    // of the consumer, not only the dispatching one.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Processor seconds of each thread of this process, by thread id.
std::vector<std::pair<int, double>> thread_cpu_seconds() {
    std::vector<std::pair<int, double>> out;
    // Per-thread stat values are in clock ticks. For example, 250 ticks at 100 per second become
    // 2.5 s.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    DIR* d = ::opendir("/proc/self/task");
    // Without /proc/self/task the list stays empty, and busiest_thread_ns then reports 0.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // Fields after the command's closing parenthesis: utime is the 14th, stime the 15th.
        const char* p = std::strrchr(buf, ')');
        if (!p) continue;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) != 2)
            continue;
        out.emplace_back(std::atoi(e->d_name),
                         static_cast<double>(utime + stime) / static_cast<double>(ticks));
    }
    ::closedir(d);
    return out;
}

// Per-update processor time of the busiest thread between two snapshots.
double busiest_thread_ns(const std::vector<std::pair<int, double>>& before,
                         const std::vector<std::pair<int, double>>& after, uint64_t count) {
    // A thread absent from before started in between and is charged from zero. The result is the
    // largest growth over all threads divided by count: 0.9 s over 1,000,000 updates gives 900 ns.
    double most = 0;
    for (const auto& a : after) {
        double was = 0;
        for (const auto& b : before)
            if (b.first == a.first) was = b.second;
        most = std::max(most, a.second - was);
    }
    return most * 1e9 / static_cast<double>(count);
}

// Sorts a copy, so the caller's order is kept. For an even count it returns the upper middle,
// index 2 of 4. An empty input gives -1, which the report treats as not measured.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Index is p × size, clamped to the last element: 100,000 samples at 0.999 pick index 99,900.
// nth_element only partitions the copy around that index. Nanoseconds come back as microseconds.
double percentile_us(std::vector<long long> v, double p) {
    if (v.empty()) return -1;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return static_cast<double>(v[i]) / 1000.0;
}

// -1 in a member means no samples; target_line then prints n/a for any ratio built from it.
struct Percentiles {
    double p50 = -1, p99 = -1, p999 = -1;
};

Percentiles percentiles(const std::vector<long long>& v) {
    Percentiles p;
    p.p50 = percentile_us(v, 0.50);
    p.p99 = percentile_us(v, 0.99);
    p.p999 = percentile_us(v, 0.999);
    return p;
}

// ---------------------------------------------------------------- control channel

// Commands from the benchmark to the simulated server's process.
struct Command {
    char op = 0;      // 'T' tags known, 'P' prepare a pass, 'G' send it, 'L' latency run, 'Q' quit
    char variant = 0; // 'p' plain, 'd' deflated
    // Sent as raw bytes over the socketpair. Both processes run the same binary after the fork, so
    // the layout agrees at both ends. count is the pass size for 'P' and the number of updates for
    // 'L'.
    uint64_t count = 0;
    double rate = 0;
};

// Loops over partial writes and retries after a signal. Returns false on any other error or when
// nothing was written.
bool write_full(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Mirrors write_full. A read of 0, meaning the other end closed, also gives false, and that is
// what ends ServerProcess::run's loop.
bool read_full(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// ---------------------------------------------------------------- update layout

// One encoded update of an instrument with its variable bytes at known
// offsets, patched for every message.
struct Template {
    std::string framed; // 'R' header + body of kBodySize bytes
    size_t seq_at = 0;
    size_t stamp_at = 0; // 0: no stamp field
    // Offsets of the four price placeholders, in kPriceFields order.
    size_t price_at[4] = {};
};

// Offset of the first run of width copies of c, or npos if there is none.
size_t find_placeholder(const std::string& s, char c, int width) {
    return s.find(std::string(static_cast<size_t>(width), c));
}

Template make_template(int32_t tag, bool stamped) {
    vorn_sim::SimMsg m;
    m.tag = tag;
    // Each variable field starts as a run of its own marker character, so its offset can be found
    // in the encoded bytes afterwards.
    m.fields.emplace_back(kSeqField, std::string(kSeqDigits, '@'));
    const char marks[] = {'!', '#', '$', '%'};
    for (int i = 0; i < 4; ++i)
        m.fields.emplace_back(kPriceFields[i], std::string(kPriceDigits, marks[i]));
    if (stamped) m.fields.emplace_back(kStampField, std::string(kStampDigits, '^'));
    // The long field takes up what is left of the body.
    size_t other = 0;
    for (const auto& f : m.fields) other += f.second.size();
    // Unstamped example: the six fields before the long one hold 10 + 4×6 = 34 bytes and fixed =
    // 11 + 3×6 = 29, leaving 150 − 29 − 34 = 87 'L's. Stamped, 54 and 32 leave 64.
    const size_t fixed = 8 + 2 + 1 + 3 * (m.fields.size() + 1); // header, D, n, id + length each
    m.fields.emplace_back(kLongField, std::string(kBodySize - fixed - other, 'L'));
    Template t;
    t.framed = vorn_sim::frame_message('R', vorn_sim::encode_msg(m));
    // Any other size means the layout arithmetic does not match the encoding. The run stops rather
    // than measure updates of another size.
    if (t.framed.size() != kBodySize + 4) {
        std::fprintf(stderr, "update body is %zu bytes, not %zu\n", t.framed.size() - 4, kBodySize);
        std::exit(1);
    }
    t.seq_at = find_placeholder(t.framed, '@', kSeqDigits);
    if (stamped) t.stamp_at = find_placeholder(t.framed, '^', kStampDigits);
    for (int i = 0; i < 4; ++i) t.price_at[i] = find_placeholder(t.framed, marks[i], kPriceDigits);
    return t;
}

// Linear congruential generator with a fixed seed, so the price sequence repeats from run to run.
// next returns the top 24 bits of the 32-bit state.
struct Lcg {
    uint32_t s = 12345;
    uint32_t next() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

// ---------------------------------------------------------------- the simulated server's process

class ServerProcess {
public:
    // ctl is this process's end of the control socketpair.
    explicit ServerProcess(int ctl) : m_ctl(ctl) {}

    // Reports the listening port first; ConsumerSide::start reads it before connecting. Then it
    // serves one command at a time and answers each with 'k' or 'x'. 'Q', any unknown op, or a
    // closed control socket returns without a reply.
    void run() {
        vorn_test::populate(m_server, kInstruments);
        m_server.start();
        const uint16_t port = m_server.port();
        if (!write_full(m_ctl, &port, sizeof port)) return;
        Command c;
        while (read_full(m_ctl, &c, sizeof c)) {
            bool ok = true;
            switch (c.op) {
            case 'T':
                ok = learn_tags();
                break;
            case 'P':
                prepare(c.variant, c.count);
                break;
            case 'G':
                // Sends the pass built by the last 'P'. Only a return of 1 counts as sent.
                ok = m_server.send_raw_now(m_pass.data(), m_pass.size()) == 1;
                break;
            case 'L':
                ok = paced(c.rate, c.count);
                break;
            default:
                return;
            }
            // The reply goes out only after the command's work is done, so for 'G' and 'L' it
            // follows the send of the last update.
            const char reply = ok ? 'k' : 'x';
            if (!write_full(m_ctl, &reply, 1)) return;
        }
    }

private:
    // The server tags of the instruments, in key order, from the requests.
    bool learn_tags() {
        std::vector<int32_t> tags;
        for (const vorn_sim::Received& r : m_server.received())
            if (r.type == 'V')
                tags.insert(tags.end(), r.request.tags.begin(), r.request.tags.end());
        // Any other count answers 'x', which makes ConsumerSide::start fail.
        if (tags.size() != static_cast<size_t>(kInstruments)) return false;
        for (int i = 0; i < kInstruments; ++i) {
            // Template index i matches the consumer's key I<i>, because the tags were collected in
            // key order.
            m_plain.push_back(make_template(tags[static_cast<size_t>(i)], false));
            m_stamped.push_back(make_template(tags[static_cast<size_t>(i)], true));
        }
        // Sequences start at 0, so each instrument's first update carries 1, which the consumer's
        // zeroed last + 1 check expects. From here they keep counting across every later pass and
        // latency run.
        m_seq.assign(kInstruments, 0);
        return true;
    }

    // Writes the next update of instrument i into at (the template's size).
    void next_update(const Template& t, int i, char* at) {
        // Copies the template, then patches it. Price values come from m_rng, whose state also
        // carries across calls and passes.
        std::memcpy(at, t.framed.data(), t.framed.size());
        put_digits(at + t.seq_at, ++m_seq[static_cast<size_t>(i)], kSeqDigits);
        for (size_t p : t.price_at) put_digits(at + p, m_rng.next() % 1000000, kPriceDigits);
    }

    void prepare(char variant, uint64_t count) {
        // Builds the whole pass before 'G', so the timed send contains no encoding. The size is
        // count × 154 bytes, 154,000,000 for a million updates, always from the unstamped
        // templates.
        const size_t msg = kBodySize + 4;
        std::string stream(count * msg, '\0');
        for (uint64_t n = 0; n < count; ++n) {
            const int i = static_cast<int>(n % kInstruments);
            next_update(m_plain[static_cast<size_t>(i)], i, &stream[n * msg]);
        }
        if (variant == 'p') {
            m_pass = vorn_test::PeerEncoder::plain_chunks(stream, kMaxChunkPayload);
            return;
        }
        m_pass.clear();
        // Eight updates, 1,232 bytes, per deflated_chunks call. m_deflater persists across passes,
        // so each pass continues the zlib stream the consumer is already inflating.
        const size_t step = kMessagesPerFlush * msg;
        for (size_t at = 0; at < stream.size(); at += step)
            m_pass += m_deflater.deflated_chunks(stream.substr(at, step), kMaxChunkPayload);
    }

    // One stamped update per write at rate per second; a late one goes out
    // at once, on its own.
    bool paced(double rate, uint64_t count) {
        // One update's buffer, reused for every send.
        std::string one(kBodySize + 4, '\0');
        const long long start = now_ns();
        for (uint64_t n = 0; n < count; ++n) {
            // Due times count from the start, not from the previous send. At 100,000 per second
            // update n is due n × 10,000 ns after start, so delays do not accumulate.
            const long long due =
                start + static_cast<long long>(static_cast<double>(n) * 1e9 / rate);
            // Spins instead of sleeping, so the send happens as close to the due time as possible.
            while (now_ns() < due) {
            }
            const int i = static_cast<int>(n % kInstruments);
            const Template& t = m_stamped[static_cast<size_t>(i)];
            next_update(t, i, &one[0]);
            // The stamp is written last, just before chunking and sending, so template copying
            // falls outside the measured latency.
            put_digits(&one[t.stamp_at], static_cast<unsigned long long>(now_ns()), kStampDigits);
            const std::string chunk = vorn_test::PeerEncoder::plain_chunks(one, kMaxChunkPayload);
            if (m_server.send_raw_now(chunk.data(), chunk.size()) != 1) return false;
        }
        return true;
    }

    int m_ctl;
    vorn_sim::SimServer m_server;
    // One template per instrument index in each set, built once in learn_tags.
    std::vector<Template> m_plain, m_stamped;
    // Last sequence sent for each instrument.
    std::vector<uint64_t> m_seq;
    Lcg m_rng;
    vorn_test::PeerEncoder m_deflater; // the session's zlib stream
    std::string m_pass;
};

// ---------------------------------------------------------------- the consumer

class ConsumerSide {
public:
    // The order matters: read the port, connect, send one bulk request for all instruments, wait
    // for their images, then send 'T'. By then the server has received the requests it learns the
    // tags from.
    bool start(int ctl) {
        m_ctl = ctl;
        uint16_t port = 0;
        if (!read_full(ctl, &port, sizeof port)) return false;
        m_consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        const std::string target = "joe-7:secret@127.0.0.1:" + std::to_string(port);
        m_consumer->set_connection_info(target.c_str());
        if (m_consumer->connect(false, "2.5", "gcc9a_x86_linux64") != RT_NO_ERROR) return false;
        std::string keys;
        for (int i = 0; i < kInstruments; ++i) keys += (i ? ",I" : "I") + std::to_string(i);
        std::vector<int> clnt;
        m_consumer->request(RT_Request("ZBV1", keys.c_str()), &ConsumerSide::cb, this, clnt);
        // A bulk request's tags: its own first, then one per key in order.
        if (clnt.size() != static_cast<size_t>(kInstruments) + 1) return false;
        for (int i = 0; i < kInstruments; ++i) {
            const int tag = clnt[static_cast<size_t>(i) + 1];
            if (tag < 0) return false;
            // Client tags index m_index_of directly. Gaps hold -1, and cb counts an update with
            // such a tag as bad.
            if (static_cast<size_t>(tag) >= m_index_of.size())
                m_index_of.resize(static_cast<size_t>(tag) + 1, -1);
            m_index_of[static_cast<size_t>(tag)] = i;
        }
        m_last_seq.assign(kInstruments, 0);
        m_records.assign(kInstruments, nullptr);
        // While this is set, cb only counts, so the initial images touch neither sequence state
        // nor records.
        m_images = true;
        if (!vorn_test::pump_until(*m_consumer, [&] { return m_received == kInstruments; }))
            return false;
        m_images = false;
        m_received = 0;
        return command('T', 0, 0, 0);
    }

    // Delivery rate of one pass, or -1.
    double rate(char variant, uint64_t count) {
        if (!command('P', variant, count, 0)) return -1;
        m_received = 0;
        // The clock starts before the 'G' request, so the control-socket hop is included in the
        // pass time.
        const auto t0 = Clock::now();
        Command c;
        c.op = 'G';
        // 'G' is written directly instead of through command(), which would block on the reply.
        // The server replies only after its send of the pass returns, so the consumer must be
        // dispatching meanwhile. The reply is read after the clock stops.
        if (!write_full(m_ctl, &c, sizeof c)) return -1;
        if (!pump(count)) return -1;
        const double secs = seconds_since(t0);
        char reply = 0;
        if (!read_full(m_ctl, &reply, 1) || reply != 'k') return -1;
        // A pass counts only if every update arrived in sequence and every record holds its
        // instrument's last update.
        return checked() ? static_cast<double>(count) / secs : -1;
    }

    bool latency(std::vector<long long>* out) {
        m_latencies.clear();
        // Reserves room for every sample up front, so vector growth does not happen inside the
        // measured callbacks.
        m_latencies.reserve(static_cast<size_t>(kLatencyRate * kLatencySeconds));
        m_received = 0;
        m_measure_latency = true;
        Command c;
        c.op = 'L';
        c.count = static_cast<uint64_t>(kLatencyRate * kLatencySeconds);
        c.rate = kLatencyRate;
        // The server paces the updates while this thread dispatches them. A failed write skips the
        // pump.
        bool ok = write_full(m_ctl, &c, sizeof c) && pump(c.count);
        m_measure_latency = false;
        char reply = 0;
        ok = ok && read_full(m_ctl, &reply, 1) && reply == 'k' && checked();
        // Hands the samples over by swap. The caller's previous contents end up in m_latencies,
        // which the next run clears.
        out->swap(m_latencies);
        return ok;
    }

    void stop() {
        Command c;
        c.op = 'Q';
        // The server's loop returns on 'Q' without replying, so nothing is read back.
        write_full(m_ctl, &c, sizeof c);
        m_consumer.reset();
    }

private:
    // Runs on the dispatching thread inside dispatch, so its plain counters need no atomics.
    static void cb(int tag, const RT_Message* m, const RT_Record* r, void* closure) {
        ConsumerSide* s = static_cast<ConsumerSide*>(closure);
        ++s->m_received;
        if (s->m_images) return;
        const int i = tag >= 0 && static_cast<size_t>(tag) < s->m_index_of.size()
                          ? s->m_index_of[static_cast<size_t>(tag)]
                          : -1;
        if (i < 0) {
            ++s->m_bad;
            return;
        }
        const uint64_t seq = static_cast<uint64_t>(m->get(kSeqField).to_int64());
        uint64_t& last = s->m_last_seq[static_cast<size_t>(i)];
        // Gaps, repeats and reordering all count as bad. For example, last 41 then 43 is bad; last
        // becomes 43, so a following 44 passes.
        if (seq != last + 1) ++s->m_bad;
        last = seq;
        // Keeps the latest record pointer per instrument; checked() reads it after the run.
        s->m_records[static_cast<size_t>(i)] = r;
        if (s->m_measure_latency)
            s->m_latencies.push_back(now_ns() - m->get(kStampField).to_int64());
    }

    // One round trip on the control socket. Returns true only for a 'k' reply.
    bool command(char op, char variant, uint64_t count, double rate) {
        Command c;
        c.op = op;
        c.variant = variant;
        c.count = count;
        c.rate = rate;
        char reply = 0;
        return write_full(m_ctl, &c, sizeof c) && read_full(m_ctl, &reply, 1) && reply == 'k';
    }

    // Dispatches until count updates arrived; false after 20 s without one.
    bool pump(uint64_t count) {
        auto last_progress = Clock::now();
        // Any change in m_received counts as progress, so a slow but moving run never times out.
        size_t seen = m_received;
        while (m_received < count) {
            m_consumer->dispatch(100);
            if (m_received != seen) {
                seen = m_received;
                last_progress = Clock::now();
            } else if (seconds_since(last_progress) > 20) {
                std::fprintf(stderr, "consumer: stuck at %zu of %llu updates\n", m_received,
                             static_cast<unsigned long long>(count));
                return false;
            }
        }
        return true;
    }

    // Every update in sequence, and every record holds its instrument's last one.
    bool checked() {
        // m_bad is reset either way, so each run is judged on its own updates.
        bool ok = m_bad == 0;
        if (m_bad) std::fprintf(stderr, "consumer: %zu updates out of sequence\n", m_bad);
        for (int i = 0; i < kInstruments; ++i) {
            const RT_Record* r = m_records[static_cast<size_t>(i)];
            // Compares the record's current sequence field with the last one the callback saw. An
            // instrument with no update since the images has a null pointer and fails.
            if (r && static_cast<uint64_t>(r->get(kSeqField).to_int64()) ==
                         m_last_seq[static_cast<size_t>(i)])
                continue;
            std::fprintf(stderr, "consumer: record of I%d does not hold its last update\n", i);
            ok = false;
        }
        m_bad = 0;
        return ok;
    }

    int m_ctl = -1;
    std::unique_ptr<RT_Consumer> m_consumer;
    std::vector<int> m_index_of; // client tag -> instrument
    std::vector<uint64_t> m_last_seq;
    std::vector<const RT_Record*> m_records;
    size_t m_received = 0;
    size_t m_bad = 0;
    bool m_images = false;
    bool m_measure_latency = false;
    std::vector<long long> m_latencies;
};

// ---------------------------------------------------------------- nats.c through nats-server

#ifdef VORN_BENCH_WITH_NATS

int free_loopback_port() {
    // The zeroed address leaves port 0, so bind gets a free loopback port from the system. The
    // port is read back and the socket closed, leaving it for nats-server. Returns -1 if binding
    // fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// True once something listens on the port; start uses it to wait for nats-server.
bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Returns the first executable candidate: the build's configured path if any, then the usual
// install places. Returns an empty string when none qualifies.
std::string find_nats_server() {
    std::vector<std::string> candidates;
#ifdef VORN_NATS_SERVER
    candidates.push_back(VORN_NATS_SERVER);
#endif
    candidates.push_back("/usr/sbin/nats-server");
    candidates.push_back("/usr/bin/nats-server");
    candidates.push_back("/usr/local/bin/nats-server");
    for (const std::string& c : candidates)
        if (!c.empty() && ::access(c.c_str(), X_OK) == 0) return c;
    return std::string();
}

// nats-server on a free loopback port, in a process of its own.
class NatsServerProcess {
public:
    bool start() {
        const std::string exe = find_nats_server();
        if (exe.empty()) {
            std::printf("nats-server not found: the nats.c part is skipped\n");
            return false;
        }
        m_port = free_loopback_port();
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        // In the child: silence output, then exec. If exec returns, the child exits with status
        // 127.
        if (m_pid == 0) {
            // Its start-up lines would mix with the report.
            const int null_fd = ::open("/dev/null", O_WRONLY);
            if (null_fd >= 0) {
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
            ::execl(exe.c_str(), exe.c_str(), "-a", "127.0.0.1", "-p", port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 20 ms for up to 10 s.
        const auto t0 = Clock::now();
        while (seconds_since(t0) < 10) {
            if (port_accepts(m_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("nats-server did not start: the nats.c part is skipped\n");
        return false;
    }
    // Only a forked child is killed and reaped. m_pid stays -1 when no executable was found.
    ~NatsServerProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    pid_t pid() const { return m_pid; }

private:
    int m_port = -1;
    pid_t m_pid = -1;
};

// Payload: instrument (4 bytes), sequence (8), send time in ns (8), filler
// up to kBodySize.
struct NatsPayload {
    // Copied to the front of the payload and back out with memcpy. Both the publisher and the
    // callback run in this process, so they share one layout.
    uint32_t instrument;
    uint64_t seq;
    int64_t stamp;
};

class NatsSide {
public:
    bool start(const std::string& url) {
        natsOptions* pub_opts = nullptr;
        natsOptions* sub_opts = nullptr;
        // Three connections: m_pub for the rate runs, m_pub_asap for the latency runs and
        // m_sub_conn for the subscriber.
        bool ok = natsOptions_Create(&pub_opts) == NATS_OK &&
                  natsOptions_SetURL(pub_opts, url.c_str()) == NATS_OK &&
                  natsOptions_Create(&sub_opts) == NATS_OK &&
                  natsOptions_SetURL(sub_opts, url.c_str()) == NATS_OK &&
                  natsConnection_Connect(&m_pub, pub_opts) == NATS_OK &&
                  natsConnection_Connect(&m_sub_conn, sub_opts) == NATS_OK;
        // The latency run's publisher writes every message at once.
        natsOptions_SetSendAsap(pub_opts, true);
        ok = ok && natsConnection_Connect(&m_pub_asap, pub_opts) == NATS_OK;
        natsOptions_Destroy(pub_opts);
        natsOptions_Destroy(sub_opts);
        // One wildcard subscription covers every md.I<i> subject. The flush waits for the server's
        // answer, so the subscription is in place before anything is published.
        ok = ok &&
             natsConnection_Subscribe(&m_sub, m_sub_conn, "md.*", &NatsSide::cb, this) == NATS_OK &&
             natsSubscription_SetPendingLimits(m_sub, -1, -1) == NATS_OK &&
             natsConnection_Flush(m_sub_conn) == NATS_OK;
        // Subject of instrument i is at index i, matching the payload's instrument field.
        for (int i = 0; i < kInstruments; ++i) m_subjects.push_back("md.I" + std::to_string(i));
        m_last_seq.assign(kInstruments, 0);
        m_seq.assign(kInstruments, 0);
        if (!ok) std::printf("could not connect to nats-server: the nats.c part is skipped\n");
        return ok;
    }

    ~NatsSide() {
        natsSubscription_Destroy(m_sub);
        natsConnection_Destroy(m_pub);
        natsConnection_Destroy(m_pub_asap);
        natsConnection_Destroy(m_sub_conn);
    }

    // Publishes on its own thread while this one waits. The time includes the join, so the
    // publisher's final flush is counted.
    double rate(uint64_t count) {
        m_received = 0;
        const auto t0 = Clock::now();
        std::thread pub([&] { publish(m_pub, count, 0); });
        const bool ok = wait(count);
        pub.join();
        const double secs = seconds_since(t0);
        return ok && checked() ? static_cast<double>(count) / secs : -1;
    }

    // Same shape as rate but paced at kLatencyRate on m_pub_asap, with every payload stamped.
    bool latency(std::vector<long long>* out) {
        const uint64_t count = static_cast<uint64_t>(kLatencyRate * kLatencySeconds);
        m_latencies.clear();
        m_latencies.reserve(count);
        m_measure_latency = true;
        m_received = 0;
        std::thread pub([&] { publish(m_pub_asap, count, kLatencyRate); });
        const bool ok = wait(count);
        pub.join();
        m_measure_latency = false;
        out->swap(m_latencies);
        return ok && checked();
    }

private:
    // count messages round-robin over the instruments; at rate per second
    // when rate is not 0, else as fast as the connection takes them.
    void publish(natsConnection* nc, uint64_t count, double rate) {
        // Bytes after the struct stay 'L' filler, the same filler the consumer's long field uses.
        char payload[kBodySize];
        std::memset(payload, 'L', sizeof payload);
        const long long start = now_ns();
        for (uint64_t n = 0; n < count; ++n) {
            if (rate > 0) {
                const long long due =
                    start + static_cast<long long>(static_cast<double>(n) * 1e9 / rate);
                while (now_ns() < due) {
                }
            }
            const int i = static_cast<int>(n % kInstruments);
            NatsPayload p{static_cast<uint32_t>(i), ++m_seq[static_cast<size_t>(i)],
                          rate > 0 ? now_ns() : 0};
            std::memcpy(payload, &p, sizeof p);
            natsConnection_Publish(nc, m_subjects[static_cast<size_t>(i)].c_str(), payload,
                                   sizeof payload);
        }
        // Pushes out whatever is still buffered before the publishing thread ends.
        natsConnection_Flush(nc);
    }

    // Runs on the subscription's delivery thread, not on the thread in wait.
    static void cb(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        NatsSide* s = static_cast<NatsSide*>(closure);
        NatsPayload p;
        // A payload of any other length, or an instrument index out of range, counts as bad.
        if (natsMsg_GetDataLength(msg) == static_cast<int>(kBodySize)) {
            std::memcpy(&p, natsMsg_GetData(msg), sizeof p);
            if (s->m_measure_latency) s->m_latencies.push_back(now_ns() - p.stamp);
            if (p.instrument < static_cast<uint32_t>(kInstruments)) {
                uint64_t& last = s->m_last_seq[p.instrument];
                if (p.seq != last + 1) ++s->m_bad;
                last = p.seq;
            } else {
                ++s->m_bad;
            }
        } else {
            ++s->m_bad;
        }
        // The callback owns msg and destroys it once the payload is copied out.
        natsMsg_Destroy(msg);
        // Release store after all of the callback's writes. wait's acquire load then makes
        // m_last_seq, m_bad and m_latencies visible to the waiting thread once the count is
        // reached.
        s->m_received.fetch_add(1, std::memory_order_release);
    }

    bool wait(uint64_t count) {
        auto last_progress = Clock::now();
        uint64_t seen = 0;
        while (m_received.load(std::memory_order_acquire) < count) {
            // Sleeps 200 µs between checks. After 20 s with no new message it gives up.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint64_t now = m_received.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                last_progress = Clock::now();
            } else if (seconds_since(last_progress) > 20) {
                std::fprintf(stderr, "nats.c: stuck at %llu of %llu messages\n",
                             static_cast<unsigned long long>(now),
                             static_cast<unsigned long long>(count));
                return false;
            }
        }
        return true;
    }

    bool checked() {
        const bool ok = m_bad == 0;
        if (m_bad) std::fprintf(stderr, "nats.c: %zu messages out of sequence\n", m_bad);
        m_bad = 0;
        return ok;
    }

    natsConnection* m_pub = nullptr;
    natsConnection* m_pub_asap = nullptr;
    natsConnection* m_sub_conn = nullptr;
    natsSubscription* m_sub = nullptr;
    std::vector<std::string> m_subjects;
    std::vector<uint64_t> m_seq;      // publisher
    std::vector<uint64_t> m_last_seq; // subscriber's thread
    std::atomic<uint64_t> m_received{0};
    size_t m_bad = 0;
    bool m_measure_latency = false;
    std::vector<long long> m_latencies;
};

#endif // VORN_BENCH_WITH_NATS

// ---------------------------------------------------------------- loopback

// ---------------------------------------------------------------- report

// "ratio <value> target <op><goal> <met|NOT met>  label", as the other ratio benchmarks print.
void target_line(const char* label, double ratio, double goal, bool at_most,
                 const char* goal_text) {
    // A ratio of 0 or below means one side was not measured, so the target is printed as n/a.
    if (ratio <= 0) {
        std::printf("  ratio    n/a  target %s%s  not measured  %s\n",
                    at_most ? "<= " : ">= ", goal_text, label);
        return;
    }
    // at_most applies to latency ratios, the other direction to rate ratios. A rate ratio of 2.31
    // against 2.0 is met; a latency ratio of 1.2 against 1.0 is not.
    const bool met = at_most ? ratio <= goal : ratio >= goal;
    std::printf("  ratio %6.2f  target %s%-16s %-8s %s\n", ratio,
                at_most ? "<= " : ">= ", goal_text, met ? "met" : "NOT met", label);
}

// Each percentile's median is taken separately, so the three values may come from different runs.
// With no runs each is -1.
Percentiles median_of(const std::vector<Percentiles>& runs) {
    std::vector<double> p50, p99, p999;
    for (const Percentiles& p : runs) {
        p50.push_back(p.p50);
        p99.push_back(p.p99);
        p999.push_back(p.p999);
    }
    Percentiles m;
    m.p50 = median(p50);
    m.p99 = median(p99);
    m.p999 = median(p999);
    return m;
}

void print_latency(const char* who, const std::vector<Percentiles>& runs) {
    const Percentiles m = median_of(runs);
    std::printf("  %-22s p50 %8.1f us   p99 %8.1f us   p99.9 %8.1f us\n", who, m.p50, m.p99,
                m.p999);
}

} // namespace

int main(int argc, char** argv) {
    // Positional arguments: update count, rounds and mode. Any other mode value runs everything.
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string mode = argc > 3 ? argv[3] : "";
    const bool plain_only = mode == "plain";
    const bool deflated_only = mode == "deflated";
    // Each of the three modes skips nats.c, the latency runs and the targets.
    const bool consumer_only = plain_only || deflated_only || mode == "consumer";
    // The simulated server's process, forked before this one starts a thread.
    int ctl[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ctl) != 0) return 1;
    // Empties stdout's buffer before the fork, so the child's copy holds nothing to print again.
    std::fflush(stdout);
    const pid_t sim_pid = ::fork();
    if (sim_pid == 0) {
        ::close(ctl[0]);
        Logger::log_level(VORN_LOG_ERROR);
        // Serves commands until 'Q' or until the control socket closes.
        ServerProcess(ctl[1]).run();
        ::_exit(0);
    }
    ::close(ctl[1]);
    Logger::log_level(VORN_LOG_ERROR);

    // Each process closed the other's end of the socketpair, so the child sees end-of-file once
    // this process closes ctl[0].
    ConsumerSide consumer;
    if (!consumer.start(ctl[0])) {
        std::fprintf(stderr, "could not set up the consumer session\n");
        ::kill(sim_pid, SIGTERM);
        return 1;
    }
#ifdef VORN_BENCH_WITH_NATS
    NatsServerProcess nats_server;
    std::unique_ptr<NatsSide> nats;
    // nats-server starts only after the consumer session is up, and never in the consumer-only
    // modes.
    if (!consumer_only && nats_server.start()) {
        nats.reset(new NatsSide());
        // If the connection fails, the nats.c side is dropped and the consumer's part still runs.
        if (!nats->start(nats_server.url())) nats.reset();
    }
    const bool with_nats = nats != nullptr;
#else
    std::printf(
        "built without libnats (libnats-dev not found at configure time): the nats.c part is left "
        "out\n");
    const bool with_nats = false;
#endif

    std::printf("Processes: simulated server in a child process (pid %d)",
                static_cast<int>(sim_pid));
#ifdef VORN_BENCH_WITH_NATS
    if (with_nats)
        std::printf(", nats-server in its own process (pid %d)",
                    static_cast<int>(nats_server.pid()));
#endif
    std::printf("; the consumer%s in this process (pid %d).\n",
                with_nats ? ", the nats.c publisher and the nats.c subscriber" : "",
                static_cast<int>(::getpid()));
    std::printf(
        "%llu updates of %zu bytes per run, %d instruments, %d rounds alternating; medians.\n"
        "Deflated chunks: one zlib stream, a sync flush every %zu updates.\n\n",
        static_cast<unsigned long long>(count), kBodySize, kInstruments, rounds, kMessagesPerFlush);

    std::vector<double> plain, deflated, natsc, plain_cpu, deflated_cpu, plain_busiest,
        deflated_busiest;
    // Each round runs plain, deflated and nats.c back to back, so load changes over the run affect
    // all three alike.
    for (int r = 0; r < rounds; ++r) {
        // Processor time per update beside the rate: steadier on a loaded machine.
        double cpu0 = cpu_seconds();
        const auto threads0 = thread_cpu_seconds();
        plain.push_back(deflated_only ? -1 : consumer.rate('p', count));
        // Whole-process time divided by count: 0.8 s over 1,000,000 updates is 800 ns. A skipped
        // variant pushes -1 as its rate but still pushes a time.
        plain_cpu.push_back((cpu_seconds() - cpu0) * 1e9 / static_cast<double>(count));
        plain_busiest.push_back(busiest_thread_ns(threads0, thread_cpu_seconds(), count));
        cpu0 = cpu_seconds();
        const auto threads1 = thread_cpu_seconds();
        deflated.push_back(plain_only ? -1 : consumer.rate('d', count));
        deflated_busiest.push_back(busiest_thread_ns(threads1, thread_cpu_seconds(), count));
        deflated_cpu.push_back((cpu_seconds() - cpu0) * 1e9 / static_cast<double>(count));
#ifdef VORN_BENCH_WITH_NATS
        if (with_nats) natsc.push_back(nats->rate(count));
#endif
        std::printf("round %d: consumer plain %10.0f  deflated %10.0f  nats.c %10.0f  msgs/s\n",
                    r + 1, plain.back(), deflated.back(), natsc.empty() ? -1.0 : natsc.back());
        std::fflush(stdout);
    }
    // Prints the medians and shuts down without latency runs or targets.
    if (consumer_only) {
        std::printf(
            "consumer plain %.0f  deflated %.0f msgs/s; processor time %.0f / %.0f ns per update, "
            "busiest thread %.0f / %.0f ns per update (medians)\n",
            median(plain), median(deflated), median(plain_cpu), median(deflated_cpu),
            median(plain_busiest), median(deflated_busiest));
        consumer.stop();
        ::close(ctl[0]);
        ::waitpid(sim_pid, nullptr, 0);
        return 0;
    }

    std::vector<Percentiles> lat_consumer, lat_nats, lat_loop;
    // Each latency round runs the consumer, then nats.c, then 20,000 loopback round trips of
    // kBodySize bytes.
    for (int r = 0; r < kLatencyRounds; ++r) {
        std::vector<long long> v;
        // A failed run adds no percentiles. v is reused; each latency call replaces its contents
        // by swap.
        if (consumer.latency(&v)) lat_consumer.push_back(percentiles(v));
#ifdef VORN_BENCH_WITH_NATS
        if (with_nats && nats->latency(&v)) lat_nats.push_back(percentiles(v));
#endif
        lat_loop.push_back(percentiles(bench::loopback_round_trips(kBodySize, 20000)));
    }

    std::printf("\nDelivery rate (median msgs/s):\n");
    std::printf("  consumer, plain chunks      %12.0f   (%.0f ns of processor time per update)\n",
                median(plain), median(plain_cpu));
    std::printf("  consumer, deflated chunks   %12.0f   (%.0f ns of processor time per update)\n",
                median(deflated), median(deflated_cpu));
    if (with_nats) std::printf("  nats.c via nats-server      %12.0f\n", median(natsc));
    std::printf(
        "\nLatency, send to callback at %.0f msgs/s, one message per write (median of %d runs):\n",
        kLatencyRate, kLatencyRounds);
    print_latency("consumer (plain)", lat_consumer);
    if (with_nats) print_latency("nats.c via nats-server", lat_nats);
    print_latency("loopback round trip", lat_loop);

    const double nats_rate = with_nats ? median(natsc) : -1;
    const Percentiles lc = median_of(lat_consumer),
                      ln = with_nats ? median_of(lat_nats) : Percentiles();
    std::printf("\nTargets:\n");
    // Delivery target: the consumer at least twice nats.c's rate. For example, 2,500,000 against
    // 1,000,000 gives 2.50, met.
    target_line("consumer/nats.c delivery rate, plain",
                nats_rate > 0 ? median(plain) / nats_rate : -1, 2.0, false, "2.00");
    target_line("consumer/nats.c delivery rate, deflated",
                nats_rate > 0 ? median(deflated) / nats_rate : -1, 2.0, false, "2.00");
    // Latency targets: the consumer's median p50 and p99 no higher than nats.c's. Without nats.c
    // or samples they print as n/a.
    target_line("p50 consumer/nats.c", ln.p50 > 0 && lc.p50 > 0 ? lc.p50 / ln.p50 : -1, 1.0, true,
                "1.00 (nats.c p50)");
    target_line("p99 consumer/nats.c", ln.p99 > 0 && lc.p99 > 0 ? lc.p99 / ln.p99 : -1, 1.0, true,
                "1.00 (nats.c p99)");
    std::fflush(stdout);

    // Shutdown order: 'Q' to the simulated server; the nats.c subscription and connections
    // destroyed before nats_Close's library-wide cleanup; then the control socket closed and the
    // child reaped. nats_server's destructor stops nats-server when main returns.
    consumer.stop();
#ifdef VORN_BENCH_WITH_NATS
    nats.reset();
    nats_Close();
#endif
    ::close(ctl[0]);
    ::waitpid(sim_pid, nullptr, 0);
    return 0;
}
