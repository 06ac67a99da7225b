// Order-book maintenance: messages per second through the order-book filter
// beside a std::map reference book doing the same work, for books of 10, 100
// and 1,000 orders per side; then the filter alone on a stream whose every
// new order sorts to the front, at 1,000 and 100,000 orders per side, the
// heap bytes the filter holds per order, and the time to read a sort file of
// 200,000 MarketDefaults blocks that each name a market.
//
// The stream is a realistic mix on both sides once the books are full: 55%
// changes (a new size, now and then a new price), 20% new orders, 25%
// deletions (by type "D" or by size 0), with prices clustered near the top
// of the book so that ties are common. Each message is copied before it is
// handled (as the consumer hands over a fresh message), and both sides write
// the order's row into the message.
//
// The reference keeps per side a std::map from (price, arrival) to the order
// and an unordered_map from identifier to its map position, and reports the
// row as the distance from the top. The ratios (reference time / filter time;
// above 1 means the filter is faster) are printed after the run, from the
// medians of the repetitions.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Level2Filter.h"
#include "bench_ratio.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;
using zbv::lunor::Level2Filter;

namespace {

const char* const kKey = "VOD-XLON:L2";
const size_t kStreamLength = 20000;

// Warm-up messages that fill both books, then the timed stream.
struct Stream {
    std::vector<RT_Message> fill;
    std::vector<RT_Message> mix;
};

RT_Message order_msg(const std::string& type, const std::string& id, bool bid, double price,
                     long size) {
    RT_Message m;
    m.set_key(kKey);
    m.append(FIDS::MSG_TYPE, type.c_str());
    m.append(FIDS::ORDER_CODE, id.c_str());
    m.append(bid ? FIDS::BID_1 : FIDS::ASK_1, std::to_string(price).c_str());
    m.append(bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, std::to_string(size).c_str());
    m.append(bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, "93000");
    return m;
}

Stream make_stream(int orders_per_side) {
    std::mt19937 rng(orders_per_side);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const int levels = orders_per_side / 5 + 2;
    // Near the top more often: the smaller of two draws.
    auto level = [&] { return std::min(pick(levels), pick(levels)); };
    auto price = [&](bool bid) { return bid ? 100.0 - 0.01 * level() : 100.01 + 0.01 * level(); };

    Stream s;
    std::vector<std::string> live[2];
    int next_id = 0;
    auto add = [&](std::vector<RT_Message>& out, bool bid) {
        const std::string id = std::to_string(next_id++);
        live[bid].push_back(id);
        out.push_back(order_msg("A", id, bid, price(bid), 1 + pick(50) * 100));
    };
    for (int i = 0; i < orders_per_side; ++i) {
        add(s.fill, true);
        add(s.fill, false);
    }
    while (s.mix.size() < kStreamLength) {
        const bool bid = pick(2) == 0;
        std::vector<std::string>& ids = live[bid];
        const int op = pick(100);
        if (op < 20 || ids.size() < 2) {
            add(s.mix, bid);
            continue;
        }
        const size_t at = static_cast<size_t>(pick(static_cast<int>(ids.size())));
        const std::string id = ids[at];
        if (op < 75) {
            s.mix.push_back(order_msg("C", id, bid, price(bid), 1 + pick(50) * 100));
        } else {
            ids[at] = ids.back();
            ids.pop_back();
            if (op < 88) {
                RT_Message m;
                m.set_key(kKey);
                m.append(FIDS::MSG_TYPE, "D");
                m.append(FIDS::ORDER_CODE, id.c_str());
                s.mix.push_back(m);
            } else {
                s.mix.push_back(order_msg("C", id, bid, price(bid), 0));
            }
        }
    }
    return s;
}

const Stream& stream_for(int orders_per_side) {
    static std::map<int, Stream> streams;
    auto it = streams.find(orders_per_side);
    if (it == streams.end())
        it = streams.emplace(orders_per_side, make_stream(orders_per_side)).first;
    return it->second;
}

RT_Consumer& consumer() {
    static RT_Consumer c("/nonexistent/zbvrt.cfg");
    return c;
}

// ---------------------------------------------------------------- reference

class ReferenceBook {
public:
    // Rows written into msg as the filter does; same side rules for the
    // messages of this stream (an order's side is fixed, volumes tell it).
    void handle(RT_Message& msg) {
        const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
        const std::string type = msg.get(FIDS::MSG_TYPE).to_string();
        if (!type.empty() && type[0] == 'D') {
            for (int side = 0; side < 2; ++side) {
                const long row = m_sides[side].remove(id);
                if (row >= 0) set_row(msg, side, row);
            }
            return;
        }
        const bool bid = msg.exists(FIDS::BID_VOL_1);
        const int side = bid ? 0 : 1;
        const long size = msg.get(bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1).to_int64();
        if (size == 0) {
            const long row = m_sides[side].remove(id);
            if (row >= 0) {
                set_row(msg, side, row);
                msg.set(FIDS::MSG_TYPE, "D");
            }
            return;
        }
        const double price = msg.get(bid ? FIDS::BID_1 : FIDS::ASK_1).to_double();
        set_row(msg, side, m_sides[side].add(id, bid ? -price : price, msg));
    }

private:
    static void set_row(RT_Message& msg, int side, long row) {
        msg.set(side == 0 ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1, std::to_string(row).c_str());
    }

    struct Side {
        // (sort price, newest first) -> the order's latest message.
        typedef std::map<std::pair<double, int64_t>, std::unique_ptr<RT_Message>> Book;
        Book book;
        std::unordered_map<std::string, Book::iterator> where;
        int64_t arrivals = 0;

        long remove(const std::string& id) {
            auto w = where.find(id);
            if (w == where.end()) return -1;
            const long row = static_cast<long>(std::distance(book.begin(), w->second));
            book.erase(w->second);
            where.erase(w);
            return row;
        }
        long add(const std::string& id, double sort_price, const RT_Message& msg) {
            remove(id);
            auto it = book.emplace(std::make_pair(sort_price, -(++arrivals)),
                                   std::unique_ptr<RT_Message>(new RT_Message(msg)))
                          .first;
            where[id] = it;
            return static_cast<long>(std::distance(book.begin(), it));
        }
    };
    Side m_sides[2];
};

// ---------------------------------------------------------------- runs

// Empty books again, filled with the warm-up orders.
void fill(Level2Filter* f, const Stream& s) {
    RT_RequestRep req;
    req.key = kKey;
    f->on_cancel(1);
    f->on_request(1, req);
    RT_Record rec;
    for (const RT_Message& m : s.fill) {
        RT_Message copy(m);
        f->on_message(1, copy, rec);
    }
}

std::unique_ptr<ReferenceBook> filled_reference(const Stream& s) {
    std::unique_ptr<ReferenceBook> r(new ReferenceBook);
    for (const RT_Message& m : s.fill) {
        RT_Message copy(m);
        r->handle(copy);
    }
    return r;
}

void bm_filter(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    std::unique_ptr<Level2Filter> f(new Level2Filter(*RT_ConsumerImpl::of(consumer())));
    fill(f.get(), s);
    RT_Record rec;
    size_t i = 0;
    for (auto _ : state) {
        if (i == s.mix.size()) { // the stream fits the filled books only once
            state.PauseTiming();
            fill(f.get(), s);
            i = 0;
            state.ResumeTiming();
        }
        RT_Message m(s.mix[i++]);
        if (!f->filter_off(1, m)) f->on_message(1, m, rec);
        benchmark::DoNotOptimize(m.get(FIDS::BID_INDEX_1).ptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bm_reference(benchmark::State& state) {
    const Stream& s = stream_for(static_cast<int>(state.range(0)));
    std::unique_ptr<ReferenceBook> r = filled_reference(s);
    size_t i = 0;
    for (auto _ : state) {
        if (i == s.mix.size()) {
            state.PauseTiming();
            r = filled_reference(s);
            i = 0;
            state.ResumeTiming();
        }
        RT_Message m(s.mix[i++]);
        r->handle(m);
        benchmark::DoNotOptimize(m.get(FIDS::BID_INDEX_1).ptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---------------------------------------------------------------- front

// Every new order sorts to the front of its book (bids at rising prices, asks
// at falling ones) and the oldest order of that side is deleted, so the books
// keep their size. The books are filled back to front, which costs little
// whatever the book's structure.
const int kFrontSmall = 1000, kFrontLarge = 100000;
const size_t kFrontEvents = 20000;

RT_Message front_order(bool bid, long serial, long price) {
    return order_msg("A", (bid ? "b" : "a") + std::to_string(serial), bid,
                     static_cast<double>(price), 100);
}

long front_price(bool bid, long serial) {
    return bid ? 1000000 + serial : 9000000 - serial;
}

void fill_front(Level2Filter* f, int orders_per_side) {
    RT_RequestRep req;
    req.key = kKey;
    f->on_cancel(1);
    f->on_request(1, req);
    RT_Record rec;
    for (int i = orders_per_side - 1; i >= 0; --i)
        for (bool bid : {true, false}) {
            RT_Message m = front_order(bid, i, front_price(bid, i));
            f->on_message(1, m, rec);
        }
}

// Adds at the front and deletions of the oldest, both sides in turn.
const std::vector<RT_Message>& front_stream(int orders_per_side) {
    static std::map<int, std::vector<RT_Message>> streams;
    std::vector<RT_Message>& s = streams[orders_per_side];
    if (!s.empty()) return s;
    long oldest[2] = {0, 0};
    for (long serial = orders_per_side; s.size() < kFrontEvents; ++serial)
        for (bool bid : {true, false}) {
            s.push_back(front_order(bid, serial, front_price(bid, serial)));
            RT_Message del;
            del.set_key(kKey);
            del.append(FIDS::MSG_TYPE, "D");
            del.append(FIDS::ORDER_CODE,
                       ((bid ? "b" : "a") + std::to_string(oldest[bid]++)).c_str());
            s.push_back(del);
        }
    return s;
}

void bm_front(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<RT_Message>& s = front_stream(n);
    std::unique_ptr<Level2Filter> f(new Level2Filter(*RT_ConsumerImpl::of(consumer())));
    fill_front(f.get(), n);
    RT_Record rec;
    size_t i = 0;
    for (auto _ : state) {
        if (i == s.size()) {
            state.PauseTiming();
            fill_front(f.get(), n);
            i = 0;
            state.ResumeTiming();
        }
        RT_Message m(s[i++]);
        if (!f->filter_off(1, m)) f->on_message(1, m, rec);
        benchmark::DoNotOptimize(m.get(FIDS::BID_INDEX_1).ptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Bytes a filter holds per order once its books hold n orders a side: as
// the heap sees them, and as the filter counts them against its bound.
void print_bytes_per_order(int n) {
    const size_t before = mallinfo2().uordblks;
    std::unique_ptr<Level2Filter> f(new Level2Filter(*RT_ConsumerImpl::of(consumer())));
    fill_front(f.get(), n);
    const size_t after = mallinfo2().uordblks;
    std::printf(
        "\nBytes held per order (%d orders a side): %.0f on the heap, %.0f counted by the "
        "filter\n",
        n, (static_cast<double>(after) - static_cast<double>(before)) / (2.0 * n),
        static_cast<double>(f->held_bytes()) / (2.0 * n));
}

// ---------------------------------------------------------------- sort file

const int kSortBlocks = 200000;

// A sort file of kSortBlocks MarketDefaults blocks, each naming a market.
const std::string& large_sort_file() {
    static const std::string path = [] {
        char dir[] = "/tmp/vorn_bench_l2_XXXXXX";
        if (!mkdtemp(dir)) return std::string();
        const std::string file = std::string(dir) + "/" + Level2Filter::SORT_FILE;
        FILE* out = std::fopen(file.c_str(), "w");
        if (!out) return std::string();
        for (int i = 0; i < kSortBlocks; ++i)
            std::fprintf(out,
                         "<MarketDefaults><ISO>M%06d</ISO><SortColumn direction=\"descending\">"
                         "SIZE</SortColumn></MarketDefaults>\n",
                         i);
        std::fclose(out);
        return file;
    }();
    return path;
}

void bm_sort_file(benchmark::State& state) {
    for (auto _ : state) {
        Level2Filter f(*RT_ConsumerImpl::of(consumer()), large_sort_file());
        benchmark::DoNotOptimize(f.sort_order_for(zbv::lunor::L2_BID, "M000001").size());
    }
}

void remove_large_sort_file() {
    const std::string& file = large_sort_file();
    if (file.empty()) return;
    std::remove(file.c_str());
    rmdir(file.substr(0, file.rfind('/')).c_str());
}

const int kSizes[] = {10, 100, 1000};

void register_all() {
    // Every filter reports the missing sort file; the built-in orders are meant.
    Logger::log_level(VORN_LOG_NONE);
    consumer();
    for (int n : kSizes) stream_for(n);
    const int reps = 5;
    for (int n : kSizes) {
        benchmark::RegisterBenchmark("book/filter", bm_filter)
            ->Arg(n)
            ->Repetitions(reps)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark("book/reference", bm_reference)
            ->Arg(n)
            ->Repetitions(reps)
            ->ReportAggregatesOnly(true);
    }
    for (int n : {kFrontSmall, kFrontLarge}) {
        front_stream(n);
        bench::repeated(benchmark::RegisterBenchmark("front/filter", bm_front)->Arg(n));
    }
    bench::repeated(benchmark::RegisterBenchmark("sortfile/marketdefaults", bm_sort_file)
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond));
}

class RatioReporter : public bench::TimesReporter {
public:
    void print_ratios() const {
        std::printf(
            "\nOrder-book filter vs std::map reference book reporting rows "
            "(messages per second, both sides)\n");
        for (int n : kSizes) ratio(n, 1.0);
        front_ratio();
        print_bytes_per_order(kFrontLarge);
        const auto load = named("sortfile/marketdefaults/iterations:1");
        if (load != times.end())
            std::printf("Sort file of %d MarketDefaults blocks naming a market: %.3f s to read\n",
                        kSortBlocks, load->second / 1e3);
        remove_large_sort_file();
    }

private:
    std::map<std::string, double>::const_iterator named(const std::string& name) const {
        for (auto it = times.begin(); it != times.end(); ++it)
            if (it->first == name || it->first.compare(0, name.size() + 9, name + "/repeats:") == 0)
                return it;
        return times.end();
    }

    // Time per event with large books over time per event with small ones:
    // insertions at the front must not walk the book.
    void front_ratio() const {
        const auto small = named("front/filter/" + std::to_string(kFrontSmall));
        const auto large = named("front/filter/" + std::to_string(kFrontLarge));
        if (small == times.end() || large == times.end() || small->second <= 0) return;
        std::printf("  front inserts: %d orders/side %.0f ns/event, %d orders/side %.0f ns/event\n",
                    kFrontSmall, small->second, kFrontLarge, large->second);
        target(
            "time per event at 100,000 orders a side / at 1,000 (every new order sorts to the "
            "front)",
            large->second / small->second, 3.0, true);
    }

    // Reference time / filter time: above 1 means the filter is faster.
    void ratio(int n, double target) const {
        const auto mine = named("book/filter/" + std::to_string(n));
        const auto ref = named("book/reference/" + std::to_string(n));
        if (mine == times.end() || ref == times.end() || mine->second <= 0) return;
        const double r = ref->second / mine->second;
        std::printf(
            "  %4d orders/side  filter %9.0f msg/s  reference %9.0f msg/s  ratio %5.2f  "
            "(target >= %.2f: %s)\n",
            n, 1e9 / mine->second, 1e9 / ref->second, r, target, r >= target ? "met" : "MISSED");
    }
};

} // namespace

int main(int argc, char** argv) {
    return bench::run_and_print_ratios<RatioReporter>(argc, argv, register_all);
}
