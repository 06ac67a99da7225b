#pragma once
// Debug categories: a 32-bit set, one bit per category.
#include <cstdint>

#include "vorn/export.h"

namespace ZBV {

enum DebugCategory : uint32_t {
    DEB_NONE = 0,
    DEB_INIT = 0x1,
    DEB_TRACE = 0x2,
    DEB_INPUT = 0x4,
    DEB_SOCKET_IN = 0x8,
    DEB_QUEUE_IN = 0x10,
    DEB_OUTPUT = 0x20,
    DEB_SOCKET_OUT = 0x40,
    DEB_QUEUE_OUT = 0x80,
    DEB_MAIN = 0x100,
    DEB_MSG_INQ = 0x200,
    DEB_MSG_RESP = 0x400,
    DEB_MSG_UPD = 0x800,
    DEB_MSG_IN = 0x1000,
    DEB_MSG_OUT = 0x2000,
    DEB_TIMER = 0x4000,
    DEB_TIMER_Q = 0x8000,
    DEB_DB_LOOKUP = 0x10000,
    DEB_DB_UPDATE = 0x20000,
    DEB_DB_DELETE = 0x40000,
    DEB_DB_INSERT = 0x80000,
    DEB_JOB1 = 0x100000,
    DEB_JOB2 = 0x200000,
    DEB_RESV0 = 0x400000,
    DEB_RESV1 = 0x800000,
    DEB_RESV2 = 0x1000000,
    DEB_RESV3 = 0x2000000,
    DEB_RESV4 = 0x4000000,
    DEB_RESV5 = 0x8000000,
    DEB_RESV6 = 0x10000000,
    DEB_RESV7 = 0x20000000,
    DEB_APP = 0x40000000,
    DEB_OPEN = 0x80000000,
    DEB_DB_ALL = 0xF0000,
    DEB_ALL = 0xFFFFFFFF
};

constexpr int MAX_DEBUG_CATEGORIES = 32;

constexpr DebugCategory operator|(DebugCategory a, DebugCategory b) {
    return static_cast<DebugCategory>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr DebugCategory operator&(DebugCategory a, DebugCategory b) {
    return static_cast<DebugCategory>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// One row of the category table.
struct VORN_EXPORT DebCat {
    const char* category;
    DebugCategory bit_number;
};

// Row 0 "NONE", rows 1..32 the single bits (row n is bit n-1), then "DB_ALL",
// "ALL" and an end row ("", 0).
constexpr int DEB_CATEGORY_ROWS = 36;
VORN_EXPORT extern const DebCat _deb_categories[DEB_CATEGORY_ROWS];

// 1-based number of the lowest set bit (the category's row); 0 for DEB_NONE.
VORN_EXPORT int debug_category_row(DebugCategory cat);
// Name of the lowest set bit's category; "NONE" for DEB_NONE.
VORN_EXPORT const char* debug_category_name(DebugCategory cat);

} // namespace ZBV
