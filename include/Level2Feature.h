#pragma once
// The order-book feature. Enabled on a consumer, it keeps a sorted bid book
// and a sorted ask book for every Level 2 subscription (a key ending in ":L2"
// or ":TV", any letter case) and writes the row of each reported order into
// the message before the callbacks see it: BID_INDEX_1 (150) for the bid
// book, ASK_INDEX_1 (250) for the ask book, as decimal text. A removal also
// turns the message into a deletion (MSG_TYPE "D").
//
//   Level2Feature book;
//   consumer.enable(book);     // the consumer keeps its filter from now on
//   consumer.request(RT_Request("ZBV1", "VOD-LSE:L2"), on_order, &app, &tag);
//
// Books are ordered by "Level2Markets.xml" in the working directory, read
// once when the feature is first enabled on a consumer (only a regular file,
// of at most 64 MiB), or else bids by price descending and asks by price
// ascending, ties newest first.
#include "vorn/detail/RT_Feature.h"
#include "vorn/export.h"

namespace ZBV {

class VORN_EXPORT Level2Feature : public RT_Feature {
public:
    Level2Feature();
    virtual ~Level2Feature();
};

} // namespace ZBV
