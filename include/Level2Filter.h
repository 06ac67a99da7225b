#pragma once
// The order-book filter: one per consumer that enabled the Level 2 feature.
// For each Level 2 subscription (by server tag) it keeps a bid book and an ask
// book, each a vector of the latest message of every order, row 0 first, and
// a map from order identifier (ORDER_CODE) to row. Everything runs on the
// consumer's dispatching thread with the consumer lock held. It implements the
// internal filter interface (private/RT_Filter.h) and is made by the
// consumer, never by an application.
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/detail/RT_Message.h"
#include "Level2FeatureImpl.h"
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
    static const unsigned NO_ROW = 0xFFFFFFFFu;
    // Orders kept per side of one subscription: the server decides how many
    // orders arrive, so the memory they take is bounded. An order beyond it
    // is not entered (logged once while the side is full).
    static const size_t MAX_ORDERS_PER_SIDE = 100000;

    explicit Level2Filter(ZBV::RT_ConsumerImpl& consumer);
    // Reads the sort orders from another path (tests and fuzzing).
    Level2Filter(ZBV::RT_ConsumerImpl& consumer, const std::string& sort_file);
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

    static BidAsk determine_order_side(const ZBV::RT_Message& msg);

private:
    typedef std::unordered_map<std::string, unsigned> Participants;
    // A message with its side's price read once (prices lead every order).
    struct Priced {
        const ZBV::RT_Message* msg;
        bool has_price;
        double price;
        Priced(const ZBV::RT_Message& m, BidAsk side);
    };
    struct Entry {
        std::unique_ptr<ZBV::RT_Message> msg;
        Participants::value_type* participant; // this entry's row in the map
        bool has_price;
        double price;
    };
    struct Book {
        std::vector<Entry> rows;
        Participants participants; // exactly the identifiers of rows, with their rows
        bool full_logged = false;
    };
    // The sort orders of one market, bid and ask (owned by the filter).
    struct Orders {
        const sort_order* side[2] = {nullptr, nullptr};
    };
    // One subscription's books; reset by assigning a new one.
    struct L2Cache {
        Book sides[2];
        std::string orders_key; // the key orders was resolved for
        Orders orders;
    };

    Level2Filter(const Level2Filter&) = delete;
    Level2Filter& operator=(const Level2Filter&) = delete;

    // The old row of id, removed from side; NO_ROW when it was not there.
    // kept, when given, takes the removed entry's message for reuse.
    static unsigned remove_entry(L2Cache& cache, BidAsk side, const std::string& id,
                                 std::unique_ptr<ZBV::RT_Message>* kept = nullptr);
    // Stores a copy of msg at row (in kept's message when there is one).
    static void insert_entry(Book& book, const Priced& msg, const std::string& id, unsigned row,
                             std::unique_ptr<ZBV::RT_Message> kept);
    static bool comes_before(const Priced& new_msg, const Entry& entry, BidAsk side,
                             const sort_order& order);
    // The first row whose entry msg comes before, or the book's size.
    static unsigned find_row(const Book& book, const Priced& msg, BidAsk side,
                             const sort_order& order);
    const sort_order& resolve_order(BidAsk side, const std::string& upper_market) const;
    const Orders& orders_for(L2Cache& cache, const ZBV::RT_Message& msg) const;
    bool delete_order(L2Cache& cache, ZBV::RT_Message& msg, const std::string& id);
    void load_sorting(const std::string& sort_file);

    std::map<int, L2Cache> m_cache; // server tag -> books of a Level 2 subscription
    sort_order_ptr m_bid_default_order;
    sort_order_ptr m_ask_default_order;
    sort_order_map m_bid_sort_map;
    sort_order_map m_ask_sort_map;
};

} // namespace lunor
} // namespace zbv
