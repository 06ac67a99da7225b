// The order-book feature and its filter: sorted bid and ask books per Level 2
// subscription, the row of every reported order written into its message, and
// the per-market sort orders of "Level2Markets.xml". Runs on the consumer's
// dispatching thread under the consumer lock; filters of different consumers
// share nothing.
#include "Level2Filter.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "Level2Feature.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/string.h"

using ZBV::RT_ConsumerImpl;
using ZBV::RT_Field;
using ZBV::RT_Message;
namespace FIDS = ZBV::FIDS;

namespace ZBV {

Level2Feature::Level2Feature() : RT_Feature(new zbv::lunor::Level2FeatureImpl) {}

Level2Feature::~Level2Feature() {}

} // namespace ZBV

namespace zbv {
namespace lunor {

namespace {

int volume_fid(BidAsk side) { return side == L2_BID ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1; }
int index_fid(BidAsk side) { return side == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1; }

int64_t read_int(const RT_Message& m, int fid) { return m.get(fid).to_int64(); }
double read_double(const RT_Message& m, int fid) { return m.get(fid).to_double(); }

std::string text_of(const RT_Message& m, int fid) { return m.get(fid).to_string(); }

void set_row(RT_Message& msg, BidAsk side, unsigned row) {
    msg.set(index_fid(side), std::to_string(row).c_str());
}

// strcasecmp over counted values (field values carry no terminating zero).
int compare_no_case(const RT_Field& a, const RT_Field& b) {
    for (int i = 0;; ++i) {
        const int ca = i < a.size ? std::tolower(static_cast<unsigned char>(a.ptr[i])) : 0;
        const int cb = i < b.size ? std::tolower(static_cast<unsigned char>(b.ptr[i])) : 0;
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

// How one sort column places a new message against an entry.
enum ColumnResult {
    SMALLER,   // new value smaller: before when ascending
    EQUAL,     // equal, or the column is skipped: the next column decides
    LARGER,    // new value larger: before when descending
    UNPRICED,  // only the entry has a price: the new message goes before
    PRICED     // only the new message has a price: it goes after
};

ColumnResult compare_values(double x, double y) {
    return x < y ? SMALLER : (y < x ? LARGER : EQUAL);
}

ColumnResult compare_prices(bool has_a, double a, bool has_b, double b) {
    if (!has_a && !has_b) return EQUAL;
    if (!has_a) return UNPRICED;
    if (!has_b) return PRICED;
    return compare_values(a, b);
}

ColumnResult compare_column(const RT_Message& new_msg, const RT_Message& entry, int fid) {
    switch (fid) {
    case FIDS::BID_1:
    case FIDS::ASK_1: {
        const RT_Field a = new_msg.get(fid), b = entry.get(fid);
        return compare_prices(static_cast<bool>(a), a.to_double(), static_cast<bool>(b),
                              b.to_double());
    }
    case FIDS::BID_TIME_1:
    case FIDS::ASK_TIME_1:
    case FIDS::BID_VOL_1:
    case FIDS::ASK_VOL_1: {
        const int64_t x = read_int(new_msg, fid), y = read_int(entry, fid);
        return x < y ? SMALLER : (y < x ? LARGER : EQUAL);
    }
    case FIDS::MARKET_MAKER_ID: {
        const int c = compare_no_case(new_msg.get(fid), entry.get(fid));
        return c < 0 ? SMALLER : (c > 0 ? LARGER : EQUAL);
    }
    default:
        return EQUAL;
    }
}

struct ColumnName {
    const char* name;
    int bid_fid;
    int ask_fid;
};
const ColumnName kColumnNames[] = {
    {"TIME", FIDS::BID_TIME_1, FIDS::ASK_TIME_1},
    {"SIZE", FIDS::BID_VOL_1, FIDS::ASK_VOL_1},
    {"MPART", FIDS::MARKET_MAKER_ID, FIDS::MARKET_MAKER_ID},
    {"SEQ", FIDS::SEQUENCE, FIDS::SEQUENCE},
};

bool name_is(const ZBV::SimpleXMLElement& e, const char* name) {
    return ZBV::strcasecmp(e.name.c_str(), name) == 0;
}

// A block's codes take its order (the price column put in front) unless an
// earlier block mapped them.
void map_codes(const std::vector<std::string>& codes, const sort_order_ptr& order,
               sort_column price, sort_order_map& map) {
    if (codes.empty() || order->empty()) return;
    order->insert(order->begin(), price);
    for (const std::string& code : codes) map.emplace(code, order);
}

} // namespace

bool is_level2(const char* key, size_t size) {
    if (!key || size <= 2) return false;
    const char* tail = key + size - 3;
    if (tail[0] != ':') return false;
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(tail[1])));
    const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(tail[2])));
    return (a == 'L' && b == '2') || (a == 'T' && b == 'V');
}

bool is_level2(const std::string& key) { return is_level2(key.data(), key.size()); }

std::string market_code(const char* key, size_t size) {
    const std::string k(key ? key : "", key ? size : 0);
    const size_t dash = k.find('-', 1);
    if (dash == std::string::npos) return k;
    const std::string after = k.substr(dash + 1);
    const size_t colon = after.rfind(':');
    if (colon == std::string::npos || colon == 0) return after;
    return after.substr(0, colon);
}

// ---------------------------------------------------------------- feature

ZBV::filter_ptr_type Level2FeatureImpl::create_filter(RT_ConsumerImpl& consumer) {
    return ZBV::filter_ptr_type(std::make_unique<Level2Filter>(consumer));
}

const std::type_info& Level2FeatureImpl::feature_type() const { return typeid(Level2Filter); }

// The consumer matches features by type, so a temporary of the same kind
// reaches the consumer's one filter.
bool Level2FeatureImpl::enable(RT_ConsumerImpl& consumer) {
    ZBV::Level2Feature feature;
    return consumer.enable(feature);
}

bool Level2FeatureImpl::disable(RT_ConsumerImpl& consumer) {
    ZBV::Level2Feature feature;
    return consumer.disable(feature);
}

bool Level2FeatureImpl::is_active(const RT_ConsumerImpl& consumer) const {
    ZBV::Level2Feature feature;
    return consumer.is_active(feature);
}

// ---------------------------------------------------------------- filter

const char* const Level2Filter::SORT_FILE = "Level2Markets.xml";

Level2Filter::Level2Filter(RT_ConsumerImpl& consumer) : Level2Filter(consumer, SORT_FILE) {}

Level2Filter::Level2Filter(RT_ConsumerImpl& consumer, const std::string& sort_file)
    : RT_FilterBase(consumer),
      m_bid_default_order(std::make_shared<sort_order>()),
      m_ask_default_order(std::make_shared<sort_order>()) {
    load_sorting(sort_file);
}

Level2Filter::~Level2Filter() {}

const std::type_info& Level2Filter::feature_type() const { return typeid(Level2Filter); }

bool Level2Filter::on_request(int tag, const ZBV::RT_RequestRep& req) {
    if (!is_level2(req.key)) return false;
    m_cache.emplace(tag, L2Cache()); // an existing book stays
    return true;
}

bool Level2Filter::filter_off(int tag, const RT_Message& msg) {
    int size = 0;
    const char* key = msg.get_key(&size);
    if (size <= 0 && msg.is_stale() && m_cache.count(tag) != 0) return false;
    return !is_level2(key, size > 0 ? static_cast<size_t>(size) : 0);
}

void Level2Filter::on_cancel(int tag) { m_cache.erase(tag); }

BidAsk Level2Filter::determine_order_side(const RT_Message& msg) {
    if (read_int(msg, FIDS::BID_VOL_1) > 0) return L2_BID;
    if (read_int(msg, FIDS::ASK_VOL_1) >= 1) return L2_ASK;
    if (read_int(msg, FIDS::BID_DATE_1) > 0 || read_int(msg, FIDS::BID_TIME_1) > 0) return L2_BID;
    if (read_int(msg, FIDS::ASK_DATE_1) > 0 || read_int(msg, FIDS::ASK_TIME_1) > 0) return L2_ASK;
    if (read_double(msg, FIDS::BID_1) > 0.0) return L2_BID;
    if (read_double(msg, FIDS::ASK_1) > 0.0) return L2_ASK;
    return L2_BID;
}

bool Level2Filter::on_message(int tag, RT_Message& msg, ZBV::RT_Record&) {
    auto it = m_cache.find(tag);
    if (it == m_cache.end()) {
        // A Level 2 stream the filter has not seen: recovery moved a client to a
        // new server tag without showing the filter its request. Its books
        // start here, so annotation goes on.
        int size = 0;
        const char* key = msg.get_key(&size);
        if (msg.is_stale() || !is_level2(key, size > 0 ? static_cast<size_t>(size) : 0))
            return false;
        it = m_cache.emplace(tag, L2Cache()).first;
    }
    L2Cache& cache = it->second;
    if (msg.is_stale()) {
        cache = L2Cache();
        return true;
    }

    const std::string id = text_of(msg, FIDS::ORDER_CODE);
    const RT_Field type_field = msg.get(FIDS::MSG_TYPE);
    const char type = type_field.size > 0 ? type_field.ptr[0] : '\0';
    if (type == 'D') return delete_order(cache, msg, id);

    if (type != '\0' && type != 'S') {
        const BidAsk side = determine_order_side(msg);
        if (read_int(msg, volume_fid(side)) == 0) {
            const unsigned old_row = remove_entry(cache, side, id);
            if (old_row == NO_ROW) return true;
            set_row(msg, side, old_row);
            msg.set(FIDS::MSG_TYPE, "D");
            return true;
        }
    }

    const bool has_bid = read_int(msg, FIDS::BID_VOL_1) > 0;
    const bool has_ask = read_int(msg, FIDS::ASK_VOL_1) > 0;
    if (!has_bid && !has_ask) return false;

    const Orders& orders = orders_for(cache, msg);
    for (BidAsk side : {L2_BID, L2_ASK}) {
        if (!(side == L2_BID ? has_bid : has_ask)) continue;
        Book& book = cache.sides[side];
        std::unique_ptr<RT_Message> kept;
        remove_entry(cache, side, id, &kept);
        if (book.rows.size() >= MAX_ORDERS_PER_SIDE) {
            if (!book.full_logged)
                ZLOG_S(ZBV::VORN_LOG_WARN, "Level 2 book of tag " << tag << " holds "
                                                            << MAX_ORDERS_PER_SIDE
                                                            << " orders; further orders are not kept\n");
            book.full_logged = true;
            continue;
        }
        const Priced priced(msg, side);
        const unsigned row =
            book.rows.empty() ? 0 : find_row(book, priced, side, *orders.side[side]);
        insert_entry(book, priced, id, row, std::move(kept));
        set_row(msg, side, row);
    }
    return true;
}

// A subscription's messages carry one key, so its market's orders are looked
// up once and kept with its books.
const Level2Filter::Orders& Level2Filter::orders_for(L2Cache& cache, const RT_Message& msg) const {
    int size = 0;
    const char* key = msg.get_key(&size);
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    if (!cache.orders.side[L2_BID] || cache.orders_key.compare(0, std::string::npos, key, n) != 0) {
        cache.orders_key.assign(key ? key : "", n);
        const std::string market = ZBV::to_upper(market_code(key, n));
        cache.orders.side[L2_BID] = &resolve_order(L2_BID, market);
        cache.orders.side[L2_ASK] = &resolve_order(L2_ASK, market);
    }
    return cache.orders;
}

bool Level2Filter::delete_order(L2Cache& cache, RT_Message& msg, const std::string& id) {
    const unsigned bid_row = remove_entry(cache, L2_BID, id);
    const unsigned ask_row = remove_entry(cache, L2_ASK, id);
    if (bid_row == NO_ROW && ask_row == NO_ROW) return false;
    if (bid_row != NO_ROW) set_row(msg, L2_BID, bid_row);
    if (ask_row != NO_ROW) set_row(msg, L2_ASK, ask_row);
    return true;
}

unsigned Level2Filter::remove_entry(L2Cache& cache, BidAsk side, const std::string& id,
                                    std::unique_ptr<RT_Message>* kept) {
    Book& book = cache.sides[side];
    auto it = book.participants.find(id);
    if (it == book.participants.end()) return NO_ROW;
    const unsigned row = it->second;
    book.participants.erase(it);
    for (size_t r = row + 1; r < book.rows.size(); ++r) --book.rows[r].participant->second;
    if (kept) *kept = std::move(book.rows[row].msg);
    book.rows.erase(book.rows.begin() + row);
    if (book.rows.size() < MAX_ORDERS_PER_SIDE) book.full_logged = false;
    return row;
}

Level2Filter::Priced::Priced(const RT_Message& m, BidAsk side) : msg(&m) {
    const RT_Field p = m.get(side == L2_BID ? FIDS::BID_1 : FIDS::ASK_1);
    has_price = static_cast<bool>(p);
    price = p.to_double();
}

void Level2Filter::insert_entry(Book& book, const Priced& msg, const std::string& id,
                                unsigned row, std::unique_ptr<RT_Message> kept) {
    // A changed order reuses its old copy: no allocation on the common path.
    if (kept)
        *kept = *msg.msg;
    else
        kept = std::make_unique<RT_Message>(*msg.msg);
    for (size_t r = row; r < book.rows.size(); ++r) ++book.rows[r].participant->second;
    // Elements of an unordered map keep their address across rehashing.
    Participants::value_type* participant = &*book.participants.emplace(id, row).first;
    book.rows.insert(book.rows.begin() + row,
                     Entry{std::move(kept), participant, msg.has_price, msg.price});
}

bool Level2Filter::comes_before(const Priced& new_msg, const Entry& entry, BidAsk side,
                                const sort_order& order) {
    const int own_price = side == L2_BID ? FIDS::BID_1 : FIDS::ASK_1;
    for (const sort_column& column : order) {
        const ColumnResult c =
            column.first == own_price
                ? compare_prices(new_msg.has_price, new_msg.price, entry.has_price, entry.price)
                : compare_column(*new_msg.msg, *entry.msg, column.first);
        switch (c) {
        case EQUAL: continue;
        case UNPRICED: return true;
        case PRICED: return false;
        case SMALLER: return column.second;
        case LARGER: return !column.second;
        }
    }
    return true; // a new entry goes before the entries it ties with
}

unsigned Level2Filter::find_row(const Book& book, const Priced& msg, BidAsk side,
                                const sort_order& order) {
    size_t lo = 0, hi = book.rows.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (comes_before(msg, book.rows[mid], side, order))
            hi = mid;
        else
            lo = mid + 1;
    }
    return static_cast<unsigned>(lo);
}

const sort_order& Level2Filter::resolve_order(BidAsk side, const std::string& upper_market) const {
    const sort_order_map& map = side == L2_BID ? m_bid_sort_map : m_ask_sort_map;
    auto it = map.find(upper_market);
    if (it != map.end()) return *it->second;
    return side == L2_BID ? *m_bid_default_order : *m_ask_default_order;
}

const sort_order& Level2Filter::sort_order_for(BidAsk side, const std::string& market) const {
    return resolve_order(side, ZBV::to_upper(market));
}

bool Level2Filter::has_books(int tag) const { return m_cache.count(tag) != 0; }

std::vector<std::string> Level2Filter::book_ids(int tag, BidAsk side) const {
    std::vector<std::string> ids;
    auto it = m_cache.find(tag);
    if (it == m_cache.end()) return ids;
    for (const Entry& e : it->second.sides[side].rows) ids.push_back(e.participant->first);
    return ids;
}

// Sort file layout:
//   <MarketDefaults> <SortColumn direction="descending">SIZE</SortColumn> </MarketDefaults>
//   <Market> <ISO>XLON</ISO> <SortColumn direction="ascending">TIME</SortColumn> </Market>
// A block left open at the end of the file maps no codes: its end is missing,
// so it may be missing columns too.
void Level2Filter::load_sorting(const std::string& sort_file) {
    m_bid_default_order->assign(1, sort_column(FIDS::BID_1, false));
    m_ask_default_order->assign(1, sort_column(FIDS::ASK_1, true));

    ZBV::SimpleXMLParser parser;
    if (parser.open(sort_file.c_str()) != 0) {
        ZLOG_S(ZBV::VORN_LOG_ERROR, "Could not load " << sort_file << "\n");
        return;
    }
    ZBV::SimpleXMLElement e;
    while (parser.get_next_element(e)) {
        const bool defaults = name_is(e, "MarketDefaults");
        if (!defaults && !name_is(e, "Market")) continue;
        const char* closing = defaults ? "/MarketDefaults" : "/Market";
        sort_order_ptr bids = defaults ? m_bid_default_order : std::make_shared<sort_order>();
        sort_order_ptr asks = defaults ? m_ask_default_order : std::make_shared<sort_order>();
        std::vector<std::string> codes;
        bool closed = false;
        while (parser.get_next_element(e)) {
            if (name_is(e, closing)) {
                closed = true;
                break;
            }
            if (name_is(e, "ISO")) {
                codes.push_back(ZBV::to_upper(e.text));
            } else if (name_is(e, "SortColumn")) {
                const std::string* direction = e.find_attribute("direction");
                if (!direction) continue;
                const bool ascending = ZBV::strcasecmp(direction->c_str(), "descending") != 0;
                for (const ColumnName& c : kColumnNames) {
                    if (e.text != c.name) continue;
                    bids->push_back(sort_column(c.bid_fid, ascending));
                    asks->push_back(sort_column(c.ask_fid, ascending));
                }
            }
        }
        if (!closed) break;
        map_codes(codes, bids, sort_column(FIDS::BID_1, false), m_bid_sort_map);
        map_codes(codes, asks, sort_column(FIDS::ASK_1, true), m_ask_sort_map);
    }
}

} // namespace lunor
} // namespace zbv
