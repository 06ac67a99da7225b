// Feeds the order-book filter a sort file and a stream of order events built
// from arbitrary bytes: the text before the first zero byte is the sort file
// (none when empty), every 5 bytes after it one order event. Reading ends
// cleanly, and after every event each book holds every identifier once, the
// row written into the message lies inside its book and the books keep to
// their byte bound (small here); cancelled books give their bytes back.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Level2Filter.h"
#include "fuzz_common.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;
using zbv::lunor::L2_ASK;
using zbv::lunor::L2_BID;
using zbv::lunor::Level2Filter;

namespace {

RT_Consumer& consumer() {
    static RT_Consumer* c = new RT_Consumer("/nonexistent/zbvrt.cfg");
    return *c;
}

// A file of this process's own for the sort orders.
const std::string& sort_file() {
    static const std::string path = [] {
        char dir[] = "/tmp/vorn_fuzz_l2_XXXXXX";
        fuzz::check(mkdtemp(dir) != nullptr);
        return std::string(dir) + "/" + Level2Filter::SORT_FILE;
    }();
    return path;
}

void check_side(const Level2Filter& f, zbv::lunor::BidAsk side, const RT_Message& m, int fid) {
    const std::vector<std::string> ids = f.book_ids(1, side);
    fuzz::check(std::set<std::string>(ids.begin(), ids.end()).size() == ids.size());
    const RT_Field row = m.get(fid);
    if (row && m.get(FIDS::MSG_TYPE).to_string() != "D")
        fuzz::check(row.to_int() >= 0 && static_cast<size_t>(row.to_int()) < ids.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_Consumer& c = consumer();
    const char* text = reinterpret_cast<const char*>(data);
    const char* zero = static_cast<const char*>(memchr(text, 0, size));
    const size_t file_len = zero ? static_cast<size_t>(zero - text) : size;
    std::remove(sort_file().c_str());
    if (file_len > 0) {
        FILE* out = std::fopen(sort_file().c_str(), "wb");
        fuzz::check(out != nullptr);
        fuzz::check(std::fwrite(text, 1, file_len, out) == file_len);
        std::fclose(out);
    }
    const size_t byte_bound = 4096;
    Level2Filter f(*RT_ConsumerImpl::of(c), sort_file(), byte_bound);
    RT_RequestRep req;
    req.key = "VOD-XLON:L2";
    fuzz::check(f.on_request(1, req));

    static const char* const types[] = {"A", "C", "S", "", "D", "X"};
    RT_Record rec;
    for (size_t at = file_len + 1; at + 5 <= size; at += 5) {
        const uint8_t* b = data + at;
        RT_Message m;
        // Messages of one subscription under another market's key now and then.
        m.set_key(b[1] & 32 ? "VOD-XPAR:L2" : req.key.c_str());
        if (b[0] == 255) {
            m.set_stale(true, "stale");
        } else {
            m.append(FIDS::MSG_TYPE, types[b[0] % 6]);
            m.append(FIDS::ORDER_CODE, ("o" + std::to_string(b[1] % 32)).c_str());
            const bool bid = (b[2] & 1) != 0, ask = (b[2] & 2) != 0;
            const std::string price = b[3] == 255 ? "nan.0000000000" : std::to_string(b[3] / 4.0);
            const std::string vol = std::to_string(b[4] % 8);
            const std::string time = std::to_string(b[2] >> 5);
            if (bid) {
                if (b[2] & 4) m.append(FIDS::BID_1, price.c_str());
                m.append(FIDS::BID_VOL_1, vol.c_str());
                m.append(FIDS::BID_TIME_1, time.c_str());
            }
            if (ask) {
                if (b[2] & 8) m.append(FIDS::ASK_1, price.c_str());
                m.append(FIDS::ASK_VOL_1, vol.c_str());
                m.append(FIDS::ASK_TIME_1, time.c_str());
            }
            if (b[2] & 16) m.append(FIDS::MARKET_MAKER_ID, b[1] & 1 ? "ab" : "AC");
        }
        if (f.filter_off(1, m)) continue;
        f.on_message(1, m, rec);
        check_side(f, L2_BID, m, FIDS::BID_INDEX_1);
        check_side(f, L2_ASK, m, FIDS::ASK_INDEX_1);
        fuzz::check(f.held_bytes() <= byte_bound);
    }
    f.on_cancel(1);
    fuzz::check(f.held_bytes() == 0);
    return 0;
}
