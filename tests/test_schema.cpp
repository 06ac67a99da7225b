// Schema database: interning, reference counts, capping, close, threads.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_session.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/Schema.h"
#include "vorn/utils/hash.h"

using namespace ZBV;
using vorn_test::count_of;
using vorn_test::LogFileCapture;

namespace {

// Field ids as the schema table takes them: 16-bit values.
typedef std::vector<unsigned short> Ids;

const SchemaEntry* alloc(const Ids& ids) {
    // An empty vector may hand over a null data pointer, which allocate accepts with a count of 0
    // (see EmptySetIsShared).
    return SchemaDB::allocate(static_cast<unsigned int>(ids.size()), ids.data());
}

Ids ids_of(const SchemaEntry* e) {
    // Copies the entry's stored ids, which the tests expect to be sorted and free of duplicates.
    return Ids(e->fids.get(), e->fids.get() + e->num_fids);
}

unsigned int bucket_of(const Ids& ids) {
    // Predicts the table's bucket by hashing the raw id bytes and masking with HASH_MASK, so the
    // print and close output can be matched.
    return static_cast<unsigned int>(hash_binary(ids.data(), ids.data() + ids.size())) &
           SchemaEntry::HASH_MASK;
}

// Every test starts from a fresh table and leaves none behind.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // close() frees a table with no held entries, so SetUp fails if an earlier test leaked a
        // reference.
        SchemaDB::close();
        ASSERT_FALSE(SchemaDB::stats().exists) << "a previous test still holds entries";
    }
    void TearDown() override {
        // The idle bound is reset before close, so one test's bound never carries into the next.
        SchemaDB::reset_test_idle_bytes();
        SchemaDB::close();
        EXPECT_FALSE(SchemaDB::stats().exists) << "entries still referenced";
    }
};

// Estimated bytes of an entry of n ids.
unsigned int entry_bytes(unsigned int n) {
    // For example {10,22} costs 2080+4 = 2084 bytes, and with the 16440-byte table that makes the
    // 18524 printed in PrintForms.
    return 2080u + 2u * n;
}

Ids id_range(unsigned short first, unsigned int count) {
    Ids ids;
    for (unsigned int i = 0; i < count; ++i) ids.push_back(static_cast<unsigned short>(first + i));
    return ids;
}

TEST_F(SchemaTest, SameSetFromAnyOrderIsOneEntry) {
    // {5,3,5} is sorted and deduplicated to {3,5}, so the later {3,5} finds the same entry, which
    // holds two references; schema ids start at 1.
    const SchemaEntry* a = alloc({5, 3, 5});
    const SchemaEntry* b = alloc({3, 5});
    ASSERT_EQ(a, b);
    EXPECT_EQ(Ids({3, 5}), ids_of(a));
    EXPECT_EQ(2u, a->ref_count());
    EXPECT_EQ(1u, a->schema_id());
    SchemaDB::Stats s = SchemaDB::stats();
    EXPECT_EQ(1u, s.num_items);
    // allocations counts calls, not distinct entries.
    EXPECT_EQ(2u, s.allocations);
    EXPECT_EQ(0u, s.rereferenced_items);

    // At a count of 0 the entry stays interned as unreferenced instead of being freed, as long as
    // the idle bound allows.
    SchemaDB::release(a);
    SchemaDB::release(b);
    EXPECT_EQ(0u, a->ref_count());
    s = SchemaDB::stats();
    EXPECT_EQ(1u, s.unreferenced_items);
    EXPECT_EQ(2u, s.deallocations);

    // Releasing at 0 changes nothing.
    SchemaDB::release(a);
    EXPECT_EQ(2u, SchemaDB::stats().deallocations);

    // Finding an unreferenced entry again moves it back to held and counts a rereference.
    const SchemaEntry* again = alloc({5, 3});
    EXPECT_EQ(a, again);
    EXPECT_EQ(1u, again->ref_count());
    s = SchemaDB::stats();
    EXPECT_EQ(0u, s.unreferenced_items);
    EXPECT_EQ(1u, s.rereferenced_items);

    const SchemaEntry* other = alloc({3, 5, 7});
    EXPECT_NE(a, other);
    EXPECT_EQ(2u, other->schema_id());
    // 16440 bytes of table, plus 2080+2·2 for {3,5} and 2080+2·3 for {3,5,7}.
    EXPECT_EQ(16440u + 2080u + 4u + 2080u + 6u, SchemaDB::stats().schema_memory);

    // duplicate returns the same pointer with one more reference, hence the two releases that
    // follow.
    EXPECT_EQ(again, SchemaDB::duplicate(again));
    EXPECT_EQ(2u, again->ref_count());
    SchemaDB::release(again);
    SchemaDB::release(again);
    SchemaDB::release(other);
}

TEST_F(SchemaTest, EmptySetIsShared) {
    // A null array with a count of 0 is the empty set, shared like any other.
    const SchemaEntry* a = SchemaDB::allocate(0, nullptr);
    const SchemaEntry* b = alloc({});
    EXPECT_EQ(a, b);
    EXPECT_EQ(0u, a->num_fids);
    EXPECT_EQ(-1, a->find(0));
    SchemaDB::release(a);
    SchemaDB::release(b);
}

TEST_F(SchemaTest, FindUsesHintsAndScansOnCollision) {
    // 10 and 2058 share their low 11 bits; 2058 was entered last in that slot.
    const SchemaEntry* e = alloc({65535, 2058, 10, 300, 0});
    // find returns an index into this sorted array, or -1.
    EXPECT_EQ(Ids({0, 10, 300, 2058, 65535}), ids_of(e));
    struct Case {
        unsigned int fid;
        int pos;
    };
    const Case cases[] = {
        {0, 0},
        {10, 1},
        {300, 2},
        {2058, 3},
        {65535, 4},
        {4106, -1},  // same low bits as 10 and 2058, not in the set
        {11, -1},    // empty hint slot
        {65536, -1}, // beyond the id range, wraps onto id 0's slot
        {0x10000 + 10, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.pos, e->find(c.fid)) << c.fid;
    SchemaDB::release(e);
}

TEST_F(SchemaTest, ExpandTakesUnionAndLeavesOldCount) {
    const SchemaEntry* a = alloc({1, 2});
    const unsigned short more[] = {3, 2};
    // expand interns the union as its own entry and leaves a with its single reference.
    const SchemaEntry* u = SchemaDB::expand(a, 2, more);
    EXPECT_EQ(Ids({1, 2, 3}), ids_of(u));
    EXPECT_EQ(1u, a->ref_count());
    EXPECT_EQ(1u, u->ref_count());
    EXPECT_EQ(1u, SchemaDB::stats().expansions);
    // Expanding by nothing new gives the same set, one more reference.
    const SchemaEntry* same = SchemaDB::expand(u, 1, more);
    EXPECT_EQ(u, same);
    EXPECT_EQ(2u, u->ref_count());
    SchemaDB::release(a);
    SchemaDB::release(u);
    SchemaDB::release(same);
}

TEST_F(SchemaTest, MoreThan255IdsCappedWithOneError) {
    Ids ids;
    // 300 ids from 1000 upward in steps of 7, listed in descending order.
    for (int i = 299; i >= 0; --i) ids.push_back(static_cast<unsigned short>(1000 + i * 7));
    LogFileCapture log;
    const SchemaEntry* e = alloc(ids);
    const std::string text = log.text();

    // After sorting, only the 255 smallest stay: 1000 through 1000+254·7 = 2778, while 2785 is
    // dropped.
    ASSERT_EQ(255u, e->num_fids);
    EXPECT_EQ(1000u, e->fids[0]);
    EXPECT_EQ(1000u + 254u * 7u, e->fids[254]);
    EXPECT_EQ(-1, e->find(1000 + 255 * 7));
    // Exactly one log line per capped call, naming the requested count.
    EXPECT_EQ(1u, count_of(text, "SchemaCache: NUM_FIDS > 255 300 capping to 255\n")) << text;
    SchemaDB::release(e);
}

TEST_F(SchemaTest, UnionPastTheLimitIsCountedBeforeAnythingIsInterned) {
    // The limit is 254. "one past" makes 255 ids and is refused without a log line, since 255 is
    // not above 255; "two past" makes 256 and logs once, as does the 500-id union.
    struct Case {
        const char* what;
        unsigned int held; // ids 1..held
        Ids add;
        bool refused;
        size_t error_lines; // "NUM_FIDS > 255", as a capped union always wrote
    } cases[] = {
        {"nothing new", 254, {7, 254}, false, 0},
        {"reaching the limit", 253, {5000}, false, 0},
        {"one past the limit", 254, {5000}, true, 0},
        {"two past the limit", 254, {5000, 5001}, true, 1},
        {"far past the cap", 200, id_range(5000, 300), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SchemaEntry* old = alloc(id_range(1, c.held));
        const SchemaDB::Stats before = SchemaDB::stats();
        LogFileCapture log;
        // too_many is preset to true so that the call must clear it when it accepts.
        bool too_many = true;
        const SchemaEntry* u = SchemaDB::try_expand_within(old, static_cast<int>(c.add.size()),
                                                           c.add.data(), 254, &too_many);
        const SchemaDB::Stats after = SchemaDB::stats();

        EXPECT_EQ(c.refused, too_many);
        EXPECT_EQ(c.refused, u == nullptr);
        // The expansion counter rises whether the union is accepted or refused.
        EXPECT_EQ(before.expansions + 1, after.expansions);
        EXPECT_EQ(c.error_lines, log.count("SchemaCache: NUM_FIDS > 255 "));
        if (c.refused) {
            // A refusal leaves item count, memory and the old entry's reference untouched.
            EXPECT_EQ(before.num_items, after.num_items);
            EXPECT_EQ(before.schema_memory, after.schema_memory);
            EXPECT_EQ(1u, old->ref_count());
        } else {
            ASSERT_NE(nullptr, u);
            EXPECT_LE(u->num_fids, 254u);
            SchemaDB::release(u);
        }
        SchemaDB::release(old);
    }
}

TEST_F(SchemaTest, UnreferencedEntriesPastTheBoundAreFreedLeastRecentlyReleasedFirst) {
    // Room for three unreferenced one-id entries.
    SchemaDB::set_test_idle_bytes(3 * entry_bytes(1));
    std::vector<const SchemaEntry*> e;
    for (unsigned short id = 1; id <= 4; ++id) e.push_back(alloc({id}));
    const SchemaEntry* held = alloc({100});
    // Released in the order {2}, {1}, {3}, which fills the room for three.
    SchemaDB::release(e[1]);
    SchemaDB::release(e[0]);
    SchemaDB::release(e[2]);
    SchemaDB::Stats s = SchemaDB::stats();
    EXPECT_EQ(5u, s.num_items);
    EXPECT_EQ(3u, s.unreferenced_items);

    // {2} was released first, but is found again before the bound is passed.
    EXPECT_EQ(2u, alloc({2})->schema_id());
    // {4} joins {1} and {3}, then releasing {2} makes four unreferenced. That is over the bound,
    // so {1}, the earliest still unreferenced, is freed.
    SchemaDB::release(e[3]);
    SchemaDB::release(e[1]); // {2} is now the most recent
    s = SchemaDB::stats();
    EXPECT_EQ(4u, s.num_items) << "the oldest of four unreferenced entries is freed";
    EXPECT_EQ(3u, s.unreferenced_items);
    EXPECT_EQ(16440u + 4u * entry_bytes(1), s.schema_memory);
    const SchemaEntry* first = alloc({1});
    // Ids 1 through 5 are taken, so the remade {1} gets 6.
    EXPECT_EQ(6u, first->schema_id()) << "{1} was freed and made anew";
    // This makes four unreferenced again, and the oldest of them, {3}, is freed.
    SchemaDB::release(first);
    EXPECT_EQ(2u, alloc({2})->schema_id()) << "kept as the most recently released";
    SchemaDB::release(e[1]);

    // Without room, only held entries stay; they are never freed.
    SchemaDB::set_test_idle_bytes(0);
    s = SchemaDB::stats();
    EXPECT_EQ(1u, s.num_items);
    EXPECT_EQ(0u, s.unreferenced_items);
    EXPECT_EQ(16440u + entry_bytes(1), s.schema_memory);
    // The held entry comes back with a second reference, hence the two releases below.
    EXPECT_EQ(held, alloc({100}));
    SchemaDB::release(held);
    SchemaDB::release(held);
    EXPECT_EQ(0u, SchemaDB::stats().num_items);
}

TEST_F(SchemaTest, PrintForms) {
    const SchemaEntry* e = alloc({22, 10});
    std::ostringstream one;
    one << *e;
    // Print form: id, reference count, then the sorted ids.
    EXPECT_EQ("id: 1 ref:1 [ 10 22  ]\n", one.str());

    std::ostringstream stats;
    SchemaDB::print_stats(stats);
    // 18524 = 16440 table bytes + 2080 + 2·2 for the two ids.
    EXPECT_EQ(
        "SchemaStats:\n"
        "  NumSchemas = 1 Schema(Bytes) = 18524\n"
        "  Allocs = 1 Expansions = 0 Deallocs = 0\n"
        "  Unreferenced = 0 Rereferenced = 0\n",
        stats.str());

    std::ostringstream all;
    SchemaDB::print(all);
    EXPECT_EQ(
        stats.str() + "  bkt: " + std::to_string(bucket_of({10, 22})) + " id: 1 ref:1 [ 10 22  ]\n",
        all.str());
    SchemaDB::release(e);
}

TEST_F(SchemaTest, CloseFreesUnreferencedSharingABucket) {
    // Two one-id sets that land in the same bucket.
    Ids first{0}, second;
    const unsigned int b = bucket_of(first);
    // Walks the ids until one's one-id set hashes to the same bucket as {0}.
    for (unsigned int id = 1; id < 65536 && second.empty(); ++id)
        if (bucket_of({static_cast<unsigned short>(id)}) == b)
            second = {static_cast<unsigned short>(id)};
    ASSERT_FALSE(second.empty());

    const SchemaEntry* e1 = alloc(first);
    const SchemaEntry* e2 = alloc(second);
    std::ostringstream all;
    SchemaDB::print(all);
    // Both entries are listed under bucket b.
    EXPECT_EQ(2u, count_of(all.str(), "  bkt: " + std::to_string(b) + " "));
    SchemaDB::release(e1);
    SchemaDB::release(e2);

    LogFileCapture log;
    // With nothing held, close frees the whole table and logs each entry as it goes.
    SchemaDB::close();
    EXPECT_FALSE(SchemaDB::stats().exists);
    // Each visited entry is logged, the newer (bucket head) first.
    const std::string text = log.text();
    const std::string bs = std::to_string(b);
    const size_t p2 =
        text.find(" clean " + bs + "id: 2 ref:0 [ " + std::to_string(second[0]) + "  ]\n");
    const size_t p1 = text.find(" clean " + bs + "id: 1 ref:0 [ 0  ]\n");
    EXPECT_NE(std::string::npos, p2) << text;
    EXPECT_NE(std::string::npos, p1) << text;
    EXPECT_LT(p2, p1);
    const SchemaEntry* fresh = alloc({42});
    // Ids start again at 1 once the table is gone.
    EXPECT_EQ(1u, fresh->schema_id());
    SchemaDB::release(fresh);
}

TEST_F(SchemaTest, CloseWhileHeldThenLastReleaseDestroys) {
    const SchemaEntry* held = alloc({1, 2, 3});
    const SchemaEntry* idle = alloc({4});
    SchemaDB::release(idle);
    // Closing with one held entry keeps the table alive but marks it closed and frees the idle
    // {4}.
    SchemaDB::close();

    SchemaDB::Stats s = SchemaDB::stats();
    ASSERT_TRUE(s.exists);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(1u, s.num_items); // the idle entry is gone

    try {
        alloc({9});
        FAIL() << "allocate on a closed table";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::allocate called on a closed DB", e.what());
    }
    const unsigned short more[] = {9};
    try {
        SchemaDB::expand(held, 1, more);
        FAIL() << "expand on a closed table";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::expand called on a closed DB", e.what());
    }
    // The try_ variants return nullptr on a closed table instead of throwing.
    EXPECT_EQ(nullptr, SchemaDB::try_allocate(1, more));
    EXPECT_EQ(nullptr, SchemaDB::try_expand(held, 1, more));

    // duplicate and release still work; the last release ends the table.
    EXPECT_EQ(held, SchemaDB::duplicate(held));
    SchemaDB::release(held);
    EXPECT_TRUE(SchemaDB::stats().exists);
    // The last release of the last held entry destroys the closed table.
    SchemaDB::release(held);
    EXPECT_FALSE(SchemaDB::stats().exists);

    const SchemaEntry* fresh = alloc({1, 2, 3});
    EXPECT_EQ(1u, fresh->schema_id());
    SchemaDB::release(fresh);
}

TEST_F(SchemaTest, ThreadsAllocateAndReleaseAtOnce) {
    const int kThreads = 4;
    const int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t]() {
            std::mt19937 rng(1234u + static_cast<unsigned>(t));
            std::vector<const SchemaEntry*> held;
            for (int i = 0; i < kRounds; ++i) {
                // Op 0 releases, 1 duplicates, 2 expands by one id and anything else (or an empty
                // hand) allocates 0 to 5 ids. Ids below 40 make threads share entries often.
                const int op = static_cast<int>(rng() % 4);
                if (op == 0 && !held.empty()) {
                    const size_t k = rng() % held.size();
                    SchemaDB::release(held[k]);
                    held.erase(held.begin() + static_cast<long>(k));
                    // Skips the order check, since held may now be empty.
                    continue;
                } else if (op == 1 && !held.empty()) {
                    held.push_back(SchemaDB::duplicate(held[rng() % held.size()]));
                } else if (op == 2 && !held.empty()) {
                    const unsigned short add[] = {static_cast<unsigned short>(rng() % 40)};
                    held.push_back(SchemaDB::expand(held[rng() % held.size()], 1, add));
                } else {
                    Ids ids;
                    for (unsigned n = rng() % 6; n > 0; --n)
                        ids.push_back(static_cast<unsigned short>(rng() % 40));
                    held.push_back(alloc(ids));
                }
                const SchemaEntry* e = held.back();
                // Every entry a thread gets must have strictly ascending ids, even while other
                // threads use it.
                for (unsigned int j = 0; j + 1 < e->num_fids; ++j)
                    ASSERT_LT(e->fids[j], e->fids[j + 1]);
            }
            for (const SchemaEntry* e : held) SchemaDB::release(e);
        });
    }
    for (std::thread& th : threads) th.join();
    const SchemaDB::Stats s = SchemaDB::stats();
    // After the joins nothing is held, so every remaining item must be unreferenced and the
    // counters must balance.
    EXPECT_EQ(s.num_items, s.unreferenced_items);
    EXPECT_EQ(s.allocations + s.expansions, s.deallocations);
}

// ---------------------------------------------------------------- a server sending new ids

// One way a server brings new field ids to one subscription, message after
// message.
struct NewIdsCase {
    const char* name;
    bool image_first;    // false: the request is never answered
    const char* refusal; // logged when the record cannot grow
};

// Lets gtest name each case by its name in output.
void PrintTo(const NewIdsCase& c, std::ostream* os) {
    *os << c.name;
}

class SchemaFromServer : public ::testing::TestWithParam<NewIdsCase> {
protected:
    // Short connection timings apply to the whole suite and are undone after it.
    static void SetUpTestSuite() { set_test_connection_timings(vorn_test::short_timings()); }
    static void TearDownTestSuite() { reset_test_connection_timings(); }

    void SetUp() override {
        SchemaDB::close();
        ASSERT_FALSE(SchemaDB::stats().exists) << "a previous test still holds entries";
        SchemaDB::set_test_idle_bytes(kIdleBytes);
        vorn_test::populate(server, 0);
        // With the sequence field, one id short of a full record.
        vorn_sim::Fields image;
        // Ids 1000 through 1250 plus field 22 give the image 252 fields.
        for (int id = 1000; id < 1251; ++id) image.push_back({id, "v"});
        image.push_back({22, "image"});
        server.add_instrument("ZBV1", "FULL", image);
        // With false the server never answers the watch request, so updates arrive without an
        // image.
        server.answer_requests(GetParam().image_first);
        server.start();
        consumer.reset(new RT_Consumer("/nonexistent/zbvrt.cfg"));
        ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(vorn_test::target_of(server).c_str()));
        ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, "2.5", "gcc9a_x86_linux64"));
        int client_tag = 0;
        ASSERT_EQ(RT_NO_ERROR, consumer->request(RT_Request("ZBV1", "FULL"), &vorn_test::MsgLog::cb,
                                                 &deliveries, &client_tag));
        // Waits until the server has seen the watch request, then takes the tag it carries, which
        // every message must use to reach this subscription.
        ASSERT_TRUE(vorn_sim::SimServer::wait_for(
            [&] { return server.count_received('Q', RT_Request::REQUEST_TYPE_WATCH) == 1; }));
        for (const vorn_sim::Received& r : server.received())
            if (r.type == 'Q' && r.request.type == RT_Request::REQUEST_TYPE_WATCH)
                tag = r.request.tag;
        // Only when an image is sent is its delivery awaited, so the updates are counted from
        // after it.
        if (GetParam().image_first) {
            ASSERT_TRUE(
                vorn_test::pump_until(*consumer, [&] { return deliveries.all.size() == 1; }));
        }
    }
    void TearDown() override {
        consumer.reset();
        SchemaDB::reset_test_idle_bytes();
        SchemaDB::close();
        EXPECT_FALSE(SchemaDB::stats().exists) << "entries still referenced";
    }

    // Message i: a known field and two ids never sent before.
    vorn_sim::SimMsg with_new_ids(int i) const {
        vorn_sim::SimMsg m;
        m.tag = tag;
        m.key = "FULL";
        // Message i carries field 22 set to i plus ids 2000+2i and 2001+2i, so 400 messages bring
        // 800 ids never seen before.
        m.fields = {{22, std::to_string(i)}, {2000 + 2 * i, "n"}, {2001 + 2 * i, "n"}};
        return m;
    }

    // Room for 32 idle entries of 255 ids: 32·(2080+510) = 82880 bytes.
    static constexpr unsigned int kIdleBytes = 32 * (2080 + 2 * 255);
    vorn_sim::SimServer server;
    std::unique_ptr<RT_Consumer> consumer;
    vorn_test::MsgLog deliveries;
    int tag = -1;
};

TEST_P(SchemaFromServer, NewIdsInEveryMessageLeaveTheTableBounded) {
    const NewIdsCase& c = GetParam();
    LogFileCapture log;
    const int kMessages = 400;
    const size_t before = deliveries.all.size();
    for (int i = 0; i < kMessages; ++i) server.send_message('R', with_new_ids(i));
    ASSERT_TRUE(vorn_test::pump_until(
        *consumer, [&] { return deliveries.all.size() == before + kMessages; }, 60000));

    // Held: the subscription's record; the rest is what is kept for reuse.
    const SchemaDB::Stats s = SchemaDB::stats();
    // The bound allows the table, the idle room and two full 255-id entries held by the
    // subscription.
    EXPECT_LE(s.schema_memory, 16440u + kIdleBytes + 2 * (2080 + 2 * 255)) << c.name;
    EXPECT_LE(s.num_items, 40u) << c.name;
    // The record keeps taking the values of the ids it holds.
    EXPECT_EQ(std::to_string(kMessages - 1), deliveries.all.back().rec22);
    if (c.refusal) {
        // Only the image-first case names a refusal that must appear in the log.
        EXPECT_TRUE(log.has(c.refusal)) << log.text();
    }
    EXPECT_TRUE(consumer->is_connected());
}

// Each case is named by its name field in test output.
INSTANTIATE_TEST_SUITE_P(
    ToOneSubscription, SchemaFromServer,
    ::testing::Values(NewIdsCase{"UpdatesToAFullRecord", true,
                                 "Can not expand record, field_count exceeds 255 Current rec:"},
                      NewIdsCase{"PartialMessagesBeforeTheImage", false, nullptr}),
    [](const ::testing::TestParamInfo<NewIdsCase>& info) { return std::string(info.param.name); });

} // namespace
