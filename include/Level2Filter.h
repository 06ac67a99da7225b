#pragma once
// The order-book filter: one per consumer that enabled the Level 2 feature.
// For each Level 2 subscription (by server tag) it keeps a bid book and an ask
// book of orders by identifier (ORDER_CODE), each order reduced to the values
// its book sorts by. Everything runs on the consumer's dispatching thread with
// the consumer lock held. It implements the
// internal filter interface (private/RT_Filter.h) and is made by the
// consumer, never by an application.
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Level2Book.h"
#include "Level2FeatureImpl.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/export.h"
#include "vorn/private/RT_Filter.h"

namespace zbv {
namespace lunor {

enum BidAsk { L2_BID = 0, L2_ASK = 1 };

// A key of at least 3 characters ending in ":L2" or ":TV", any letter case.
VORN_EXPORT bool is_level2(const char* key, size_t size);
VORN_EXPORT bool is_level2(const std::string& key);
// The market part of a key, not yet upper-cased: the text after the first
// "-" (not at position 0), then its part before the last ":" (not at 0);
// without such a "-" the whole key ("VOD-LSE:TV" -> "LSE", "ABC:L2" -> "ABC:L2").
VORN_EXPORT std::string market_code(const char* key, size_t size);

// A sort column: field id, ascending.
typedef std::pair<int, bool> sort_column;
typedef std::vector<sort_column> sort_order;
typedef std::shared_ptr<sort_order> sort_order_ptr;
// Upper-case market code -> order; several codes may share one order.
typedef std::map<std::string, sort_order_ptr> sort_order_map;

class VORN_EXPORT Level2Filter : public ZBV::RT_FilterBase {
public:
    // Read from the process's working directory by the constructor.
    static const char* const SORT_FILE; // "Level2Markets.xml"
    static constexpr unsigned NO_ROW = 0xFFFFFFFFu;
    // Orders kept per side of one subscription: the server decides how many
    // orders arrive, so the memory they take is bounded. An order beyond it
    // is not entered (logged once while the side is full).
    static constexpr size_t MAX_ORDERS_PER_SIDE = 100000;
    // Bytes the orders of all books of one filter may take; past it orders
    // are not entered either.
    static constexpr size_t MAX_HELD_BYTES = size_t(256) << 20;

    explicit Level2Filter(ZBV::RT_ConsumerImpl& consumer);
    // Reads the sort orders from another path, and bounds the books' bytes
    // otherwise (tests and fuzzing).
    Level2Filter(ZBV::RT_ConsumerImpl& consumer, const std::string& sort_file,
                 size_t max_held_bytes = MAX_HELD_BYTES);
    ~Level2Filter() override;

    // Starts empty books for a Level 2 key (an existing book stays); true then.
    bool on_request(int tag, const ZBV::RT_RequestRep& req) override;
    // False (take part) for Level 2 keys, and for a key-less stale message of a
    // subscription that has books.
    bool filter_off(int tag, const ZBV::RT_Message& msg) override;
    // Updates the books and annotates msg; true asks for msg to be applied to
    // the record. rec is not used.
    bool on_message(int tag, ZBV::RT_Message& msg, ZBV::RT_Record& rec) override;
    void on_cancel(int tag) override;
    const std::type_info& feature_type() const override;

    // ---- inspection (tests and diagnostics)
    bool has_books(int tag) const;
    // The order identifiers of one side's book, row 0 first; empty without books.
    std::vector<std::string> book_ids(int tag, BidAsk side) const;
    // The order used for a market code (upper-cased here).
    const sort_order& sort_order_for(BidAsk side, const std::string& market) const;
    size_t book_count() const { return m_cache.size(); }
    // The bytes the orders of all books take.
    size_t held_bytes() const { return m_held_bytes; }

    static BidAsk determine_order_side(const ZBV::RT_Message& msg);

private:
    // One subscription's books and the orders of its market.
    struct L2Cache {
        explicit L2Cache(size_t& held_bytes) : bids(held_bytes), asks(held_bytes) {}
        Level2Book& side(BidAsk s) { return s == L2_BID ? bids : asks; }
        const Level2Book& side(BidAsk s) const { return s == L2_BID ? bids : asks; }
        void clear();

        Level2Book bids;
        Level2Book asks;
        bool full_logged[2] = {false, false}; // the side has said it keeps no more
        std::string orders_key;               // the key orders was resolved for
        const KeyOrder* orders[2] = {nullptr, nullptr};
    };

    Level2Filter(const Level2Filter&) = delete;
    Level2Filter& operator=(const Level2Filter&) = delete;

    // The old row of id, removed from side; NO_ROW when it was not there.
    static unsigned remove_entry(L2Cache& cache, BidAsk side, const std::string& id);
    // Enters the order of msg on side: its row, or NO_ROW when a bound is reached.
    unsigned enter_order(int tag, L2Cache& cache, BidAsk side, const ZBV::RT_Message& msg,
                         const std::string& id);
    bool has_room(const Level2Book& book, size_t bytes) const;
    OrderKey key_of(const ZBV::RT_Message& msg, BidAsk side) const;
    const sort_order& resolve_order(BidAsk side, const std::string& upper_market) const;
    void resolve_orders(L2Cache& cache, const ZBV::RT_Message& msg) const;
    bool delete_order(L2Cache& cache, ZBV::RT_Message& msg, const std::string& id);
    void load_sorting(const std::string& sort_file);
    void make_key_orders();

    sort_order_ptr m_bid_default_order;
    sort_order_ptr m_ask_default_order;
    sort_order_map m_bid_sort_map;
    sort_order_map m_ask_sort_map;
    // Each sort order as its books compare keys, by side.
    std::map<const sort_order*, KeyOrder> m_key_orders[2];
    bool m_sorts_by[4] = {false, false, false, false}; // by KeyField: some order sorts by it
    const size_t m_max_held_bytes;
    size_t m_held_bytes = 0;        // before m_cache: its books take theirs off when they go
    std::map<int, L2Cache> m_cache; // server tag -> books of a Level 2 subscription
};

} // namespace lunor
} // namespace zbv
