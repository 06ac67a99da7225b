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

#include "Level2Feature.h"
#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/private/file_io.h"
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

int volume_fid(BidAsk side) {
    return side == L2_BID ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1;
}
int index_fid(BidAsk side) {
    return side == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1;
}

int64_t read_int(const RT_Message& m, int fid) {
    return m.get(fid).to_int64();
}
double read_double(const RT_Message& m, int fid) {
    return m.get(fid).to_double();
}

std::string text_of(const RT_Message& m, int fid) {
    return m.get(fid).to_string();
}

void set_row(RT_Message& msg, BidAsk side, unsigned row) {
    msg.set(index_fid(side), std::to_string(row).c_str());
}

int time_fid(BidAsk side) {
    return side == L2_BID ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1;
}
int price_fid(BidAsk side) {
    return side == L2_BID ? FIDS::BID_1 : FIDS::ASK_1;
}

// A market maker text compares up to its first zero byte, so only that is kept.
std::string maker_text(const RT_Field& f) {
    if (!f || f.size <= 0) return std::string();
    const char* end = static_cast<const char*>(std::memchr(f.ptr, 0, static_cast<size_t>(f.size)));
    return std::string(f.ptr, end ? static_cast<size_t>(end - f.ptr) : static_cast<size_t>(f.size));
}

// A sort order as a book compares keys. A column repeating an earlier one's
// field is dropped: when it is reached the earlier one found the values
// equal, so it would too.
KeyOrder key_order(const sort_order& order, BidAsk side) {
    KeyOrder out;
    bool seen[4] = {false, false, false, false};
    for (const sort_column& column : order) {
        KeyField field;
        if (column.first == price_fid(side))
            field = KEY_PRICE;
        else if (column.first == time_fid(side))
            field = KEY_TIME;
        else if (column.first == volume_fid(side))
            field = KEY_SIZE;
        else if (column.first == FIDS::MARKET_MAKER_ID)
            field = KEY_MAKER;
        else
            continue; // not a column the book sorts by
        if (seen[field]) continue;
        seen[field] = true;
        out.push_back(KeyColumn{field, column.second});
    }
    return out;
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

// A block's codes take its order unless an earlier block mapped them; its
// price column goes in front (counted for the default orders, which take all
// of theirs at the end: one insertion per block would make loading quadratic).
void map_codes(const std::vector<std::string>& codes, const sort_order_ptr& order,
               sort_column price, sort_order_map& map, size_t* deferred_prices) {
    if (codes.empty() || order->empty()) return;
    if (deferred_prices)
        ++*deferred_prices;
    else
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

bool is_level2(const std::string& key) {
    return is_level2(key.data(), key.size());
}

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

const std::type_info& Level2FeatureImpl::feature_type() const {
    return typeid(Level2Filter);
}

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

Level2Filter::Level2Filter(RT_ConsumerImpl& consumer, const std::string& sort_file,
                           size_t max_held_bytes)
    : RT_FilterBase(consumer),
      m_bid_default_order(std::make_shared<sort_order>()),
      m_ask_default_order(std::make_shared<sort_order>()),
      m_max_held_bytes(max_held_bytes) {
    load_sorting(sort_file);
    make_key_orders();
}

Level2Filter::~Level2Filter() {}

const std::type_info& Level2Filter::feature_type() const {
    return typeid(Level2Filter);
}

bool Level2Filter::on_request(int tag, const ZBV::RT_RequestRep& req) {
    if (!is_level2(req.key)) return false;
    m_cache.try_emplace(tag, m_held_bytes); // an existing book stays
    return true;
}

bool Level2Filter::filter_off(int tag, const RT_Message& msg) {
    int size = 0;
    const char* key = msg.get_key(&size);
    if (size <= 0 && msg.is_stale() && m_cache.count(tag) != 0) return false;
    return !is_level2(key, size > 0 ? static_cast<size_t>(size) : 0);
}

void Level2Filter::on_cancel(int tag) {
    m_cache.erase(tag);
}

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
        it = m_cache.try_emplace(tag, m_held_bytes).first;
    }
    L2Cache& cache = it->second;
    if (msg.is_stale()) {
        cache.clear();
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

    resolve_orders(cache, msg);
    for (BidAsk side : {L2_BID, L2_ASK}) {
        if (!(side == L2_BID ? has_bid : has_ask)) continue;
        remove_entry(cache, side, id);
        const unsigned row = enter_order(tag, cache, side, msg, id);
        if (row != NO_ROW) set_row(msg, side, row);
    }
    return true;
}

unsigned Level2Filter::enter_order(int tag, L2Cache& cache, BidAsk side, const RT_Message& msg,
                                   const std::string& id) {
    Level2Book& book = cache.side(side);
    OrderKey key = key_of(msg, side);
    if (!has_room(book, Level2Book::bytes_for(id, key))) {
        if (!cache.full_logged[side])
            ZLOG_S(ZBV::VORN_LOG_WARN,
                   "Level 2 book of tag " << tag << " holds " << book.size() << " orders (at most "
                                          << MAX_ORDERS_PER_SIDE << " a side and "
                                          << m_max_held_bytes
                                          << " bytes in all books); further orders are not kept\n");
        cache.full_logged[side] = true;
        return NO_ROW;
    }
    // Said once while full: again only once the side has room well below
    // both bounds, so orders at the edge do not repeat it.
    if (cache.full_logged[side] && book.size() <= MAX_ORDERS_PER_SIDE / 8 * 7 &&
        m_held_bytes <= m_max_held_bytes / 8 * 7)
        cache.full_logged[side] = false;
    return book.insert(id, std::move(key), *cache.orders[side]);
}

bool Level2Filter::has_room(const Level2Book& book, size_t bytes) const {
    return book.size() < MAX_ORDERS_PER_SIDE && m_held_bytes + bytes <= m_max_held_bytes;
}

OrderKey Level2Filter::key_of(const RT_Message& msg, BidAsk side) const {
    OrderKey key;
    const RT_Field price = msg.get(price_fid(side));
    key.has_price = static_cast<bool>(price);
    key.price = price.to_double();
    // Only what some order compares is read (and kept).
    if (m_sorts_by[KEY_TIME]) key.time = read_int(msg, time_fid(side));
    if (m_sorts_by[KEY_SIZE]) key.size = read_int(msg, volume_fid(side));
    if (m_sorts_by[KEY_MAKER]) key.maker = maker_text(msg.get(FIDS::MARKET_MAKER_ID));
    return key;
}

void Level2Filter::L2Cache::clear() {
    bids.clear();
    asks.clear();
    full_logged[L2_BID] = full_logged[L2_ASK] = false;
}

// A subscription's messages carry one key, so its market's orders are looked
// up once and kept with its books.
void Level2Filter::resolve_orders(L2Cache& cache, const RT_Message& msg) const {
    int size = 0;
    const char* key = msg.get_key(&size);
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    if (cache.orders[L2_BID] && cache.orders_key.compare(0, std::string::npos, key, n) == 0) return;
    cache.orders_key.assign(key ? key : "", n);
    const std::string market = ZBV::to_upper(market_code(key, n));
    for (BidAsk side : {L2_BID, L2_ASK})
        cache.orders[side] = &m_key_orders[side].at(&resolve_order(side, market));
}

bool Level2Filter::delete_order(L2Cache& cache, RT_Message& msg, const std::string& id) {
    const unsigned bid_row = remove_entry(cache, L2_BID, id);
    const unsigned ask_row = remove_entry(cache, L2_ASK, id);
    if (bid_row == NO_ROW && ask_row == NO_ROW) return false;
    if (bid_row != NO_ROW) set_row(msg, L2_BID, bid_row);
    if (ask_row != NO_ROW) set_row(msg, L2_ASK, ask_row);
    return true;
}

unsigned Level2Filter::remove_entry(L2Cache& cache, BidAsk side, const std::string& id) {
    return cache.side(side).remove(id);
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

bool Level2Filter::has_books(int tag) const {
    return m_cache.count(tag) != 0;
}

std::vector<std::string> Level2Filter::book_ids(int tag, BidAsk side) const {
    std::vector<std::string> ids;
    auto it = m_cache.find(tag);
    if (it == m_cache.end()) return ids;
    return it->second.side(side).ids();
}

// Sort file layout:
//   <MarketDefaults> <SortColumn direction="descending">SIZE</SortColumn> </MarketDefaults>
//   <Market> <ISO>XLON</ISO> <SortColumn direction="ascending">TIME</SortColumn> </Market>
// A block left open at the end of the file maps no codes: its end is missing,
// so it may be missing columns too.
void Level2Filter::load_sorting(const std::string& sort_file) {
    m_bid_default_order->assign(1, sort_column(FIDS::BID_1, false));
    m_ask_default_order->assign(1, sort_column(FIDS::ASK_1, true));

    size_t default_prices[2] = {0, 0}; // to put in front of the default orders at the end
    // Only a regular file, read without blocking and bounded: a FIFO under
    // the name would hold enable() for good.
    std::string text;
    const int rc =
        ZBV::file_io::read_regular_file(sort_file, ZBV::file_io::MAX_SOURCE_FILE_BYTES, &text);
    ZBV::SimpleXMLParser parser;
    if (rc != 0 || parser.open_string(text) != 0) {
        ZLOG_S(ZBV::VORN_LOG_ERROR, "Could not load " << sort_file << "\n");
        return;
    }
    std::string().swap(text); // the parser holds its own copy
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
        map_codes(codes, bids, sort_column(FIDS::BID_1, false), m_bid_sort_map,
                  defaults ? &default_prices[L2_BID] : nullptr);
        map_codes(codes, asks, sort_column(FIDS::ASK_1, true), m_ask_sort_map,
                  defaults ? &default_prices[L2_ASK] : nullptr);
    }
    m_bid_default_order->insert(m_bid_default_order->begin(), default_prices[L2_BID],
                                sort_column(FIDS::BID_1, false));
    m_ask_default_order->insert(m_ask_default_order->begin(), default_prices[L2_ASK],
                                sort_column(FIDS::ASK_1, true));
}

void Level2Filter::make_key_orders() {
    for (BidAsk side : {L2_BID, L2_ASK}) {
        const sort_order_ptr& defaults = side == L2_BID ? m_bid_default_order : m_ask_default_order;
        m_key_orders[side].emplace(defaults.get(), key_order(*defaults, side));
        for (const auto& market : side == L2_BID ? m_bid_sort_map : m_ask_sort_map)
            if (!m_key_orders[side].count(market.second.get()))
                m_key_orders[side].emplace(market.second.get(), key_order(*market.second, side));
        for (const auto& order : m_key_orders[side])
            for (const KeyColumn& column : order.second) m_sorts_by[column.field] = true;
    }
}

} // namespace lunor
} // namespace zbv
