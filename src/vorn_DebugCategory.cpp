/*
 * Maps a debug category value to a printable name. The table holds the names in row order, and a
 * value's row comes from the position of its lowest set bit, so the lookup needs no search.
 */
#include "vorn/detail/DebugCategory.h"

namespace ZBV {

const DebCat _deb_categories[DEB_CATEGORY_ROWS] = {
    {"NONE", DEB_NONE},
    {"INIT", DEB_INIT},
    {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN},
    {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},
    {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},
    {"MSG_INQ", DEB_MSG_INQ},
    {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},
    {"MSG_IN", DEB_MSG_IN},
    {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},
    {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE},
    {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},
    {"JOB2", DEB_JOB2},
    {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},
    {"RESV2", DEB_RESV2},
    {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},
    {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},
    {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},
    {"ALL", DEB_ALL},
    {"", DEB_NONE},
};

// Zero gives row 0. Any other value gives its lowest set bit's index plus one: 0x4 has ctz 2 and
// gives row 3. A value with several bits set takes the row of its lowest bit. For
// debug_category_name to stay inside the table, that row must be below DEB_CATEGORY_ROWS.
int debug_category_row(DebugCategory cat) {
    const uint32_t bits = static_cast<uint32_t>(cat);
    return bits == 0 ? 0 : __builtin_ctz(bits) + 1;
}

const char* debug_category_name(DebugCategory cat) {
    return _deb_categories[debug_category_row(cat)].category;
}

} // namespace ZBV
