// Read path of the server connection: socket bytes -> chunks -> inflate ->
// decoded messages in the message queue, on a pre-encoded stream of
// realistic updates, plain and deflated as the server sends it.
//
// References measured in the same run:
//   raw      read-and-discard of the same bytes over the same socket, with
//            the same read size (2049 bytes, the largest chunk);
//   inflate  zlib inflate alone of the deflated stream's chunk payloads.
// Prints the ratios (library rate / reference rate) at the end.
//
// "model_alone" is not a reference but the floor set by the message objects:
// new message, decode, queue node and delete for every message, with no
// socket, chunk layer, clock or wake-up. The "ceiling" lines show the best
// ratio the read path could reach with that floor added to the reference.
//
// A writer thread feeds the socket; the reading side is blocking, so every
// read returns as soon as bytes are there. "take" is how many reads pass
// between two takes of the message queue (with the wake-up socket emptied),
// as an application thread would dispatch: 1 is one take per read.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/networking.h"

using namespace ZBV;

namespace {

const size_t kMessages = 20000;
const size_t kReadSize = 2049; // the library's read size
const size_t kMaxChunkPayload = 2047;
const size_t kMessagesPerFlush = 8; // the server flushes its deflater per batch

// ---------------------------------------------------------------- the stream

// Deterministic pseudo-random numbers, so every run sees the same stream.
struct Lcg {
    uint32_t s = 12345;
    uint32_t next() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

std::string price(Lcg& r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%02u", 10 + r.below(490), r.below(100));
    return buf;
}
std::string volume(Lcg& r) {
    return std::to_string(100 * (1 + r.below(500)));
}
std::string hhmmss(Lcg& r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", 9 + r.below(8), r.below(60), r.below(60),
                  r.below(1000));
    return buf;
}

void add(RT_Message& m, int fid, const std::string& v) {
    m.append(fid, v.data(), static_cast<int>(v.size()));
}

// Quotes (most), trades, and now and then a full image.
RT_Message make_update(Lcg& r, uint32_t seq) {
    RT_Message m;
    const uint32_t sym = r.below(500);
    char key[32];
    std::snprintf(key, sizeof key, "SYM%04u.X", sym);
    m.set_tag(static_cast<int>(1 + sym));
    m.set_key(key);
    add(m, FIDS::SEQUENCE, std::to_string(seq));
    add(m, FIDS::TSTAMP, hhmmss(r));
    const uint32_t kind = r.below(100);
    if (kind < 70) { // quote
        add(m, FIDS::BID_1, price(r));
        add(m, FIDS::BID_TIME_1, hhmmss(r));
        add(m, FIDS::BID_VOL_1, volume(r));
        add(m, FIDS::ASK_1, price(r));
        add(m, FIDS::ASK_TIME_1, hhmmss(r));
        add(m, FIDS::ASK_VOL_1, volume(r));
    } else if (kind < 97) { // trade
        add(m, FIDS::BID_1, price(r));
        add(m, FIDS::ASK_1, price(r));
        add(m, FIDS::LAST_1, price(r));
        add(m, FIDS::LAST_TIME_1, hhmmss(r));
        add(m, FIDS::LAST_VOL_1, volume(r));
        add(m, FIDS::CUM_VOL, std::to_string(r.below(10000000)));
        add(m, FIDS::TURNOVER, std::to_string(r.below(100000000)));
        add(m, FIDS::VWAP, price(r));
        add(m, FIDS::TRD_CNT, std::to_string(r.below(50000)));
        add(m, FIDS::NET_CHANGE, price(r));
    } else { // image
        m.set_complete(true);
        m.set_response_flag(true);
        const int image[] = {
            FIDS::SYMBOL,        FIDS::EXCHANGE,    FIDS::BID_1,           FIDS::BID_DATE_1,
            FIDS::BID_TIME_1,    FIDS::BID_VOL_1,   FIDS::ASK_1,           FIDS::ASK_DATE_1,
            FIDS::ASK_TIME_1,    FIDS::ASK_VOL_1,   FIDS::LAST_1,          FIDS::LAST_DATE_1,
            FIDS::LAST_TIME_1,   FIDS::LAST_VOL_1,  FIDS::CUM_VOL,         FIDS::TURNOVER,
            FIDS::VWAP,          FIDS::TRD_CNT,     FIDS::HIGH_1,          FIDS::LOW_1,
            FIDS::OPEN_1,        FIDS::PREV_CLOSE,  FIDS::PREV_CLOSE_DATE, FIDS::NET_CHANGE,
            FIDS::LAST_PCT_CHG,  FIDS::ISIN,        FIDS::DESCRIPTION,     FIDS::PRICE_CURRENCY,
            FIDS::SECURITY_TYPE, FIDS::HIGH_52WEEK, FIDS::LOW_52WEEK};
        for (int fid : image) {
            if (fid == FIDS::DESCRIPTION)
                add(m, fid, std::string("Ordinary shares of company ") + key);
            else if (fid == FIDS::SYMBOL)
                add(m, fid, key);
            else
                add(m, fid, price(r));
        }
    }
    return m;
}

void put_u16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// "R", 24-bit length, body.
std::string frame_message(const RT_Message& m) {
    std::string body(m.size(), '\0');
    unsigned int written = 0;
    if (m.serialize(&body[0], &written) != RT_NO_ERROR) std::abort();
    body.resize(written);
    std::string out;
    out.push_back('R');
    out.push_back(static_cast<char>((written >> 16) & 0xFF));
    out.push_back(static_cast<char>((written >> 8) & 0xFF));
    out.push_back(static_cast<char>(written & 0xFF));
    return out + body;
}

void append_chunks(std::string& wire, const std::string& bytes, bool deflated,
                   std::vector<std::string>* payloads) {
    for (size_t at = 0; at < bytes.size(); at += kMaxChunkPayload) {
        const std::string p = bytes.substr(at, kMaxChunkPayload);
        put_u16(wire, static_cast<unsigned>(p.size() | (deflated ? 0x800 : 0)));
        wire += p;
        if (payloads) payloads->push_back(p);
    }
}

// Compresses with one zlib stream for the whole connection, flushing with
// Z_SYNC_FLUSH after each batch.
class Deflater {
public:
    Deflater() : m_z() {
        if (deflateInit(&m_z, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    }
    ~Deflater() { deflateEnd(&m_z); }
    std::string flush(const std::string& in) {
        std::string out;
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        unsigned char buf[16384];
        do {
            m_z.next_out = buf;
            m_z.avail_out = sizeof buf;
            deflate(&m_z, Z_SYNC_FLUSH);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - m_z.avail_out);
        } while (m_z.avail_out == 0);
        return out;
    }

private:
    z_stream m_z;
};

struct Stream {
    std::string plain_wire;
    std::string deflated_wire;
    std::vector<std::string> deflated_payloads;
    std::string messages; // the message layer alone, without chunks
    size_t message_bytes = 0;
};

const Stream& stream() {
    static const Stream s = [] {
        Stream st;
        Lcg r;
        Deflater def;
        std::string messages;
        std::string batch;
        for (size_t i = 0; i < kMessages; ++i) {
            const std::string m = frame_message(make_update(r, static_cast<uint32_t>(i)));
            messages += m;
            batch += m;
            if ((i + 1) % kMessagesPerFlush == 0 || i + 1 == kMessages) {
                append_chunks(st.deflated_wire, def.flush(batch), true, &st.deflated_payloads);
                batch.clear();
            }
        }
        append_chunks(st.plain_wire, messages, false, nullptr);
        st.message_bytes = messages.size();
        st.messages = messages;
        return st;
    }();
    return s;
}

// ---------------------------------------------------------------- the socket

// One loopback connection whose reading end is the connection's server
// socket; the raw reference reads that very descriptor.
struct Harness {
    Harness() {
        sys_socket_t reader = SYS_INVALID_SOCKET;
        if (sys_tcp_pipe_open(&reader, &writer, true) != 0) std::abort();
        if (conn.create_comm_pair() != 0) std::abort();
        conn.start_session(reader);
    }
    ~Harness() { sys_close_socket(writer); }

    sys_socket_t fd() const { return conn.get_server_socket(); }

    // Sends wire from another thread, as the server would.
    std::thread feed(const std::string& wire) {
        const sys_socket_t w = writer;
        return std::thread([w, &wire] {
            int sent = 0;
            if (sys_write_socket_complete(w, wire.data(), static_cast<int>(wire.size()), &sent) !=
                0)
                std::abort();
        });
    }

    ConsumerConnection conn;
    sys_socket_t writer = SYS_INVALID_SOCKET;
};

// ---------------------------------------------------------------- benchmarks

void report(benchmark::State& st, size_t wire_bytes) {
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kMessages));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(wire_bytes));
}

const std::string& wire_of(bool deflated) {
    return deflated ? stream().deflated_wire : stream().plain_wire;
}

void bm_raw_read(benchmark::State& st, bool deflated) {
    const std::string& wire = wire_of(deflated);
    Harness h;
    std::vector<unsigned char> buf(kReadSize);
    for (auto _ : st) {
        std::thread writer = h.feed(wire);
        size_t got = 0;
        while (got < wire.size()) {
            int n = 0;
            if (sys_read(h.fd(), buf.data(), static_cast<int>(kReadSize), &n) != 0) std::abort();
            got += static_cast<size_t>(n);
            benchmark::DoNotOptimize(buf.data());
        }
        writer.join();
    }
    report(st, wire.size());
}

void bm_library(benchmark::State& st, bool deflated, int take_every) {
    const std::string& wire = wire_of(deflated);
    Harness h;
    QueuedMsgs_t taken;
    for (auto _ : st) {
        h.conn.init_inflate_state(); // each pass is a new connection's stream
        std::thread writer = h.feed(wire);
        const uint64_t until = h.conn.get_bytes_read_count() + wire.size();
        size_t count = 0;
        int reads = 0;
        // The last chunk may bring nothing but the end of a flush marker.
        while (count < kMessages || h.conn.get_bytes_read_count() < until) {
            if (h.conn.read_messages() != 0) std::abort();
            if (++reads % take_every != 0 && h.conn.get_num_messages() + count < kMessages)
                continue;
            h.conn.drain_notify();
            h.conn.get_messages(taken);
            count += taken.size();
            taken.clear();
        }
        writer.join();
    }
    report(st, wire.size());
}

// zlib alone: the deflated stream's chunk payloads, in order, into scratch.
void bm_inflate_alone(benchmark::State& st) {
    const std::vector<std::string>& payloads = stream().deflated_payloads;
    std::vector<unsigned char> out(1 << 16);
    z_stream z = z_stream();
    if (inflateInit(&z) != Z_OK) std::abort();
    size_t wire = 0;
    for (const std::string& p : payloads) wire += 2 + p.size();
    for (auto _ : st) {
        inflateReset(&z);
        size_t produced = 0;
        for (const std::string& p : payloads) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
            z.avail_in = static_cast<uInt>(p.size());
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                const int r = inflate(&z, Z_SYNC_FLUSH);
                if (r != Z_OK && r != Z_BUF_ERROR) std::abort();
                produced += out.size() - z.avail_out;
            } while (z.avail_out == 0);
        }
        if (produced != stream().message_bytes) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    report(st, wire);
}

// The message objects alone, taken and deleted in the same batches as the
// library run (a batch per "take" reads of the library's read size).
void bm_model_alone(benchmark::State& st, int take_every) {
    const std::string& all = stream().messages;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(all.data());
    const size_t batch_bytes = static_cast<size_t>(take_every) * kReadSize;
    QueuedMsgs_t queued;
    const clock_type stamp = monotonic_stamp();
    for (auto _ : st) {
        size_t count = 0;
        size_t since_take = 0;
        for (size_t pos = 0; pos + 4 <= all.size();) {
            const size_t n = (static_cast<size_t>(bytes[pos + 1]) << 16) |
                             (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
            std::unique_ptr<RT_Message> m(new RT_Message());
            if (m->deserialize(bytes + pos + 4, static_cast<unsigned int>(n)) != RT_NO_ERROR)
                std::abort();
            queued.emplace_back(m.release(), stamp);
            pos += 4 + n;
            since_take += 4 + n;
            if (since_take >= batch_bytes) {
                count += queued.size();
                queued.clear();
                since_take = 0;
            }
        }
        count += queued.size();
        queued.clear();
        if (count != kMessages) std::abort();
    }
    report(st, stream().plain_wire.size());
}

const int TAKES[] = {1, 64};

void register_all() {
    // The references first: their floors are measured before the library's
    // runs have allocated and freed their messages.
    bench::repeated(
        benchmark::RegisterBenchmark("plain/raw_read", bm_raw_read, false)->UseRealTime());
    bench::repeated(
        benchmark::RegisterBenchmark("deflated/raw_read", bm_raw_read, true)->UseRealTime());
    bench::repeated(
        benchmark::RegisterBenchmark("deflated/inflate_alone", bm_inflate_alone)->UseRealTime());
    for (int t : TAKES)
        bench::repeated(
            benchmark::RegisterBenchmark(("plain/library/take:" + std::to_string(t)).c_str(),
                                         bm_library, false, t)
                ->UseRealTime());
    for (int t : TAKES)
        bench::repeated(
            benchmark::RegisterBenchmark(("plain/model_alone/take:" + std::to_string(t)).c_str(),
                                         bm_model_alone, t)
                ->UseRealTime());
    for (int t : TAKES)
        bench::repeated(
            benchmark::RegisterBenchmark(("deflated/library/take:" + std::to_string(t)).c_str(),
                                         bm_library, true, t)
                ->UseRealTime());
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        const Stream& s = stream();
        std::printf(
            "\nStream: %zu messages, %zu message bytes; plain wire %zu bytes, deflated wire "
            "%zu bytes (%zu-message sync-flush batches)\n",
            kMessages, s.message_bytes, s.plain_wire.size(), s.deflated_wire.size(),
            kMessagesPerFlush);
        std::printf("Messages per second, and library rate / reference rate:\n");
        rate("plain/raw_read");
        rate("deflated/raw_read");
        rate("deflated/inflate_alone");
        for (int t : TAKES) {
            const std::string tk = "/take:" + std::to_string(t);
            rate("plain/library" + tk);
            rate("deflated/library" + tk);
            rate("plain/model_alone" + tk);
        }
        for (int t : TAKES) {
            const std::string tk = "/take:" + std::to_string(t);
            ratio("plain/library" + tk, "plain/raw_read", 0.50);
            ratio("deflated/library" + tk, "deflated/inflate_alone", 0.80);
            ratio("deflated/library" + tk, "deflated/raw_read", 0.0);
        }
        std::printf(
            "Ceiling set by the message objects (reference / (reference + model_alone)):\n");
        for (int t : TAKES) {
            const std::string tk = "/take:" + std::to_string(t);
            ceiling("plain/raw_read", {"plain/model_alone" + tk}, "plain" + tk);
            ceiling("deflated/inflate_alone", {"plain/model_alone" + tk, "deflated/raw_read"},
                    "deflated" + tk + " (+ its raw read)");
        }
    }

private:
    void rate(const std::string& name) const {
        const auto a = times.find(name);
        if (a == times.end() || a->second <= 0) return;
        // Times are per iteration (one pass over the stream), in the run's unit.
        std::printf("  %-28s %12.0f msg/s\n", name.c_str(), kMessages / seconds(a->second));
    }
    void ratio(const std::string& mine, const std::string& ref, double target) const {
        const auto a = times.find(mine);
        const auto b = times.find(ref);
        if (a == times.end() || b == times.end() || a->second <= 0) return;
        const double r = b->second / a->second;
        if (target > 0) {
            std::printf("  %-28s vs %-24s %6.1f%%  (target >= %.0f%%: %s)\n", mine.c_str(),
                        ref.c_str(), 100 * r, 100 * target, r >= target ? "met" : "MISSED");
            this->target(mine + " rate vs " + ref + " rate", r, target, false);
        } else
            std::printf("  %-28s vs %-24s %6.1f%%\n", mine.c_str(), ref.c_str(), 100 * r);
    }
    void ceiling(const std::string& ref, const std::vector<std::string>& floors,
                 const std::string& label) const {
        const auto a = times.find(ref);
        if (a == times.end() || a->second <= 0) return;
        double total = a->second;
        for (const std::string& f : floors) {
            const auto b = times.find(f);
            if (b == times.end()) return;
            total += b->second;
        }
        std::printf("  %-40s %6.1f%%\n", label.c_str(), 100 * a->second / total);
    }
    static double seconds(double t) { return t * 1e-9; } // default unit: ns
};

} // namespace

int main(int argc, char** argv) {
#ifndef __OPTIMIZE__
    std::printf("note: this program was compiled without optimisation\n");
#endif
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
