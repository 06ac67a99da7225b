#pragma once
// A plain model of one side of an order book, for checking the order-book
// filter: a list kept sorted by a linear scan, orders built from the same
// values the test puts into the order-event messages.
#include <strings.h>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorn/rt_fields.h"

namespace vorn_test {

struct L2Order {
    std::string id;
    bool bid = true;
    bool priced = true;
    double price = 0;
    long size = 0;
    long time = 0;
    std::string mpart;

    // The fields of an order event of type `type` for this order.
    std::vector<std::pair<int, std::string>> fields(const std::string& type) const {
        namespace F = ZBV::FIDS;
        std::vector<std::pair<int, std::string>> f;
        f.emplace_back(F::MSG_TYPE, type);
        f.emplace_back(F::ORDER_CODE, id);
        // A price that is not a number is written as a text the field reader
        // takes for one.
        if (priced)
            f.emplace_back(bid ? F::BID_1 : F::ASK_1,
                           std::isnan(price) ? "nan.0000000000" : std::to_string(price));
        f.emplace_back(bid ? F::BID_VOL_1 : F::ASK_VOL_1, std::to_string(size));
        f.emplace_back(bid ? F::BID_TIME_1 : F::ASK_TIME_1, std::to_string(time));
        if (!mpart.empty()) f.emplace_back(F::MARKET_MAKER_ID, mpart);
        return f;
    }
};

// Columns by name: "PRICE" (the side's price), "SIZE", "TIME", "MPART";
// second: ascending.
typedef std::vector<std::pair<std::string, bool>> L2Columns;

class L2ModelSide {
public:
    L2ModelSide(bool bid, L2Columns columns) : m_bid(bid), m_columns(std::move(columns)) {}

    // Removes id; its old row or -1.
    int remove(const std::string& id) {
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].id == id) {
                rows.erase(rows.begin() + static_cast<long>(i));
                return static_cast<int>(i);
            }
        return -1;
    }
    // Enters o (replacing an order with its id); its row.
    int add(const L2Order& o) {
        remove(o.id);
        size_t i = 0;
        while (i < rows.size() && !before(o, rows[i])) ++i;
        rows.insert(rows.begin() + static_cast<long>(i), o);
        return static_cast<int>(i);
    }
    // Enters o at the row a halving search over the rows finds: add()'s row
    // while the rows are in order, and still defined when they are not (a
    // price that is not a number compares equal to every price).
    int add_by_halving(const L2Order& o) {
        remove(o.id);
        size_t lo = 0, hi = rows.size();
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (before(o, rows[mid]))
                hi = mid;
            else
                lo = mid + 1;
        }
        rows.insert(rows.begin() + static_cast<long>(lo), o);
        return static_cast<int>(lo);
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const L2Order& o : rows) out.push_back(o.id);
        return out;
    }

    std::vector<L2Order> rows;

private:
    static int cmp(double a, double b) { return a < b ? -1 : (b < a ? 1 : 0); }
    // Whether a new order goes above an entry: the first column that differs
    // decides; an unpriced order goes above priced ones; ties go above.
    bool before(const L2Order& n, const L2Order& e) const {
        for (const auto& col : m_columns) {
            int c = 0;
            if (col.first == "PRICE") {
                if (!n.priced && !e.priced) continue;
                if (!n.priced) return true;
                if (!e.priced) return false;
                c = cmp(n.price, e.price);
            } else if (col.first == "SIZE") {
                c = cmp(static_cast<double>(n.size), static_cast<double>(e.size));
            } else if (col.first == "TIME") {
                c = cmp(static_cast<double>(n.time), static_cast<double>(e.time));
            } else if (col.first == "MPART") {
                const int r = strcasecmp(n.mpart.c_str(), e.mpart.c_str());
                c = r < 0 ? -1 : (r > 0 ? 1 : 0);
            }
            if (c != 0) return (c < 0) == col.second;
        }
        return true;
    }

    bool m_bid;
    L2Columns m_columns;
};

inline L2Columns default_bid_columns() {
    return {{"PRICE", false}};
}
inline L2Columns default_ask_columns() {
    return {{"PRICE", true}};
}

} // namespace vorn_test

namespace vorn_test {

// One order event of a random stream and what the filter must make of it.
struct L2Step {
    std::vector<std::pair<int, std::string>> fields;
    int bid_row = -1; // expected BID_INDEX_1, -1 for none
    int ask_row = -1; // expected ASK_INDEX_1, -1 for none
    std::string type; // expected MSG_TYPE after the filter
};

// Adds, changes, deletions by type and by zero size, on both sides, with
// frequent price ties and a few unpriced orders; bid identifiers start with
// "B", ask identifiers with "A".
class L2RandomStream {
public:
    L2RandomStream(unsigned seed, L2Columns bid_columns, L2Columns ask_columns, int ids_per_side)
        : bids(true, std::move(bid_columns)),
          asks(false, std::move(ask_columns)),
          m_rng(seed),
          m_ids(ids_per_side) {}

    L2Step next() {
        L2Step s;
        const bool bid = pick(2) == 0;
        L2ModelSide& side = bid ? bids : asks;
        const std::string id = (bid ? "B" : "A") + std::to_string(pick(m_ids));
        const int op = pick(100);
        int* row = bid ? &s.bid_row : &s.ask_row;
        if (op < 55) {
            L2Order o;
            o.id = id;
            o.bid = bid;
            o.priced = pick(30) != 0;
            o.price = 9.5 + 0.5 * pick(5);
            o.size = 1 + pick(9);
            o.time = 1 + pick(6);
            const char* const mparts[] = {"ab", "AB", "cd", "Ce"};
            o.mpart = mparts[pick(4)];
            const bool known = side.remove(o.id) >= 0;
            s.type = known ? "C" : "A";
            s.fields = o.fields(s.type);
            *row = side.add(o);
        } else if (op < 80) {
            s.type = "D";
            s.fields = {{ZBV::FIDS::MSG_TYPE, "D"}, {ZBV::FIDS::ORDER_CODE, id}};
            *row = side.remove(id);
        } else {
            L2Order o;
            o.id = id;
            o.bid = bid;
            o.price = 10;
            o.size = 0;
            o.time = 1 + pick(6);
            s.fields = o.fields("C");
            *row = side.remove(id);
            s.type = *row >= 0 ? "D" : "C";
        }
        return s;
    }

    L2ModelSide bids;
    L2ModelSide asks;

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    std::mt19937 m_rng;
    int m_ids;
};

} // namespace vorn_test
