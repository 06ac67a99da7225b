#pragma once
// Checks on what the message callbacks of a MsgLog received.
#include <gtest/gtest.h>

#include <map>

#include "support/consumer_session.h"

namespace vorn_test {

// Within a session (from a fresh image to the next stale, error or closing
// message) every update of a client carries the next sequence number.
inline void expect_no_gap_or_repeat(const MsgLog& log) {
    std::map<int, long> next; // client tag -> expected sequence, -1 unknown
    for (const Delivery& d : log.all) {
        if (d.stale || d.error || d.closed) {
            next[d.tag] = -1;
            continue;
        }
        if (d.image) {
            next[d.tag] = d.seq + 1;
            continue;
        }
        auto it = next.find(d.tag);
        ASSERT_TRUE(it != next.end() && it->second >= 0) << "update before image, tag " << d.tag;
        EXPECT_EQ(it->second, d.seq) << "tag " << d.tag << " key " << d.key;
        it->second = d.seq + 1;
    }
}

} // namespace vorn_test
