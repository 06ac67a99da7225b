// Keyed record cache: table size, apply, to_message, rename and erase, views
// and the lock they hold, statistics, and several threads at once checked
// against a model kept by each thread.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_FidCache.h"
#include "vorn/private/Schema.h"

using namespace ZBV;
using vorn_test::LogFileCapture;

namespace {

// Field id to text; std::map keeps the ids sorted, so comparing two of these ignores the order in
// which a message or record held its fields.
typedef std::map<int, std::string> Fields;

// Builds a message with key bytes of explicit length and one field per entry, appended in
// ascending id order because the map is iterated in order. The image flag becomes the response
// flag, which the tests use to tell an image from an update.
RT_Message message(const std::string& key, const Fields& fields, bool image = false) {
    RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields)
        m.append(f.first, f.second.data(), static_cast<int>(f.second.size()));
    m.set_response_flag(image);
    return m;
}

// Flattens a record into id-to-text; if an id appeared twice, the later field would win.
Fields fields_of(const RT_Record& r) {
    Fields out;
    for (const RT_FidField& f : r) out[f.fid] = f.data.to_string();
    return out;
}

Fields fields_of(const RT_Message& m) {
    Fields out;
    for (const RT_FidField& f : m) out[f.fid] = f.data.to_string();
    return out;
}

// The cache's stream output: its statistics first, then one line per filed record, then the schema
// database's part.
std::string printed(const RT_FidCache& c) {
    std::ostringstream out;
    out << c;
    return out.str();
}

// The cache's own statistics, before the schema database's.
std::string stats_of(const RT_FidCache& c) {
    // If "SchemaStats" is absent, find gives npos and substr keeps the whole text.
    const std::string s = printed(c);
    return s.substr(0, s.find("SchemaStats"));
}

// "Items:<n>/<max> Memory: <used>/<allocated>" of the cache's statistics.
std::string items_line(const RT_FidCache& c) {
    // First line only; if there is no newline, the whole statistics text.
    const std::string s = stats_of(c);
    return s.substr(0, s.find('\n'));
}

// Starts from an empty schema database; the creation and clean-up lines of
// caches and schema entries are left out of the test output.
class FidCache : public ::testing::Test {
protected:
    // Keeps the previous level for TearDown, and closes the schema database so that reference
    // counts such as "ref:3" start from this test's records alone.
    void SetUp() override {
        old_level = Logger::log_level(VORN_LOG_WARN);
        SchemaDB::close();
    }
    // Closes the database again so that schema entries made here do not reach the next test, then
    // restores the level.
    void TearDown() override {
        SchemaDB::close();
        Logger::log_level(old_level);
    }
    LogLevel old_level = VORN_LOG_INFO;
};

// ---------------------------------------------------------------- table size

struct SizeCase {
    // Passed to the constructor; capacity() must report it unchanged even when the table is
    // capped.
    unsigned int max_items;
    // The bucket count expected in the "created(max,buckets)" log line.
    unsigned int buckets;
};

class FidCacheTableSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FidCacheTableSize, IsTheSmallestPowerOfTwoAboveMaxItemsWithinTheCap) {
    const SizeCase& c = GetParam();
    LogFileCapture log;
    // The creation line is logged at info, above the fixture-less default this test would
    // otherwise run with; the level is restored only after the inner scope has destroyed the
    // cache.
    const LogLevel old = Logger::log_level(VORN_LOG_INFO);
    {
        RT_FidCache cache("sized", c.max_items);
        EXPECT_EQ(c.max_items, cache.capacity());
        EXPECT_EQ(0u, cache.size());
    }
    Logger::log_level(old);
    // Example: max_items 1000 gives 1024, 1024 gives 2048 (strictly above), and 0 or 1 give 2.
    EXPECT_TRUE(log.has("Cache: sized created(" + std::to_string(c.max_items) + "," +
                        std::to_string(c.buckets) + ")\n"))
        << log.text();
}

// The last four rows test the cap: (1<<24)-1 reaches it exactly, 1<<24 would need 1<<25, and 1<<31
// or UINT_MAX, where doubling overflows 32 bits, also stay at 1<<24.
INSTANTIATE_TEST_SUITE_P(
    MaxItems, FidCacheTableSize,
    ::testing::Values(SizeCase{0, 2}, SizeCase{1, 2}, SizeCase{2, 4}, SizeCase{3, 4},
                      SizeCase{4, 8}, SizeCase{7, 8}, SizeCase{1000, 1024}, SizeCase{1024, 2048},
                      SizeCase{(1u << 24) - 1, 1u << 24}, SizeCase{1u << 24, 1u << 24},
                      SizeCase{1u << 31, 1u << 24}, SizeCase{UINT_MAX, 1u << 24}));

// Capacity is not a limit: 1500 keys go into a cache sized for 10 and all stay filed.
TEST_F(FidCache, FilesMoreRecordsThanItsCapacity) {
    RT_FidCache cache("small", 10);
    // The two flags are insert (file an unknown key) and expand (let new ids grow a record), as
    // the apply tests below show.
    for (int i = 0; i < 1500; ++i)
        ASSERT_EQ(RT_NO_ERROR,
                  cache.apply(message("K" + std::to_string(i), {{1, "v"}}), true, true));
    EXPECT_EQ(1500u, cache.size());
    EXPECT_EQ(10u, cache.capacity());
    // Samples every 97th key: 0, 97, … 1455, sixteen lookups. Each view is a temporary, so its
    // lock is released before the next find.
    for (int i = 0; i < 1500; i += 97) EXPECT_NE(nullptr, cache.find("K" + std::to_string(i)));
}

// ---------------------------------------------------------------- apply

TEST_F(FidCache, ApplyWithoutInsertLeavesAnUnknownKeyAlone) {
    RT_FidCache cache("apply", 100);
    // Without insert, an unknown key is refused with RT_E_NOT_FOUND and nothing is filed.
    EXPECT_EQ(RT_E_NOT_FOUND, cache.apply(message("IBM", {{10, "1"}}), false, true));
    EXPECT_EQ(0u, cache.size());
    EXPECT_EQ(nullptr, cache.find("IBM"));
    // With insert, the update becomes the record.
    EXPECT_EQ(RT_NO_ERROR, cache.apply(message("IBM", {{30, "c"}, {10, "a"}}), true, true));
    EXPECT_EQ(1u, cache.size());
    // find returns a view that holds the cache's lock until it is destroyed; here it lives to the
    // end of the test.
    std::unique_ptr<RT_Record> v = cache.find("IBM");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(Fields({{10, "a"}, {30, "c"}}), fields_of(*v));
}

TEST_F(FidCache, ApplyUpdatesTheFiledRecord) {
    RT_FidCache cache("apply", 100);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(message("IBM", {{10, "a"}, {20, "b"}}, true), true, true));
    // A known key needs no insert; a new id expands the record.
    EXPECT_EQ(RT_NO_ERROR,
              cache.apply(message("IBM", {{20, "longer value"}, {5, "new"}}), false, true));
    EXPECT_EQ(Fields({{5, "new"}, {10, "a"}, {20, "longer value"}}), fields_of(*cache.find("IBM")));
    // Without expansion a new id is dropped, the others are applied.
    cache.apply(message("IBM", {{10, "A"}, {99, "dropped"}}), false, false);
    EXPECT_EQ(Fields({{5, "new"}, {10, "A"}, {20, "longer value"}}), fields_of(*cache.find("IBM")));
    EXPECT_EQ(1u, cache.size());
}

TEST_F(FidCache, AKeyTooLongForARecordIsNotFiled) {
    RT_FidCache cache("long", 100);
    // 256 bytes is refused with RT_E_LIMIT and 255 is accepted, so a filed key has at most 255
    // bytes.
    EXPECT_EQ(RT_E_LIMIT, cache.apply(message(std::string(256, 'k'), {{1, "v"}}), true, true));
    EXPECT_EQ(0u, cache.size());
    EXPECT_EQ(RT_NO_ERROR, cache.apply(message(std::string(255, 'k'), {{1, "v"}}), true, true));
    EXPECT_NE(nullptr, cache.find(std::string(255, 'k')));
}

// ---------------------------------------------------------------- to_message

TEST_F(FidCache, ToMessageOfAnUnknownKeyIsASymbolNotFoundError) {
    RT_FidCache cache("tm", 100);
    // Starts with a key and a field of its own, so the checks below show that to_message replaces
    // both rather than adding to them.
    RT_Message m = message("OLD", {{1, "left over"}});
    cache.to_message("MSFT", 4, &m);
    EXPECT_STREQ("MSFT", m.get_key());
    EXPECT_EQ(RT_E_NOT_FOUND, m.get_error());
    int n = 0;
    EXPECT_STREQ("Symbol not found", m.get_error_description(&n));
    // The length given back matches the 16 characters of "Symbol not found".
    EXPECT_EQ(16, n);
    EXPECT_TRUE(m.is_closed());
    EXPECT_TRUE(m.is_error());
    // The left-over field is gone: an error message carries no fields.
    EXPECT_EQ(0, m.count());
}

TEST_F(FidCache, ToMessageGivesTheRecordAsACompleteImage) {
    RT_FidCache cache("tm", 100);
    RT_Message img = message("MSFT", {{30, "c"}, {10, "a"}}, true);
    // The numbers are the lengths of "P1" and "late"; both values must come back through the
    // cached record.
    img.set_permissions("P1", 2);
    img.set_stale(true, "late", 4);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(img, true, true));
    RT_Message m;
    cache.to_message(std::string("MSFT"), &m);
    EXPECT_STREQ("MSFT", m.get_key());
    EXPECT_EQ(RT_NO_ERROR, m.get_error());
    EXPECT_TRUE(m.is_complete());
    EXPECT_TRUE(m.is_response());
    EXPECT_STREQ("P1", m.get_permissions());
    EXPECT_STREQ("late", m.get_stale_reason());
    ASSERT_EQ(2, m.count());
    // The fields were built as 30 then 10 but message() appends in map order, so index 0 holding
    // id 10 reflects the order the message had.
    EXPECT_EQ(10, m.get_by_idx(0).fid); // id order
    EXPECT_EQ(Fields({{10, "a"}, {30, "c"}}), fields_of(m));
}

// ---------------------------------------------------------------- rename, erase

TEST_F(FidCache, RenameMovesTheRecordAndStartsItAfresh) {
    RT_FidCache cache("rn", 100);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(message("A", {{1, "a1"}, {2, "a2"}}, true), true, true));
    cache.apply(message("A", {{1, "a1b"}}), false, true);
    // The pointer-and-length form; the std::string form is used for the second rename below.
    EXPECT_EQ(RT_NO_ERROR, cache.rename("A", 1, "Z", 1));
    EXPECT_EQ(nullptr, cache.find("A"));
    EXPECT_EQ(1u, cache.size());
    // The later update (a1b) moves with the record; the untouched id 2 keeps its image value.
    EXPECT_EQ(Fields({{1, "a1b"}, {2, "a2"}}), fields_of(*cache.find("Z")));
    RT_Message m;
    cache.to_message("Z", 1, &m);
    EXPECT_STREQ("Z", m.get_key());
    // A new record: one update, from the rename (the finds above counted too).
    cache.rename(std::string("Z"), std::string("Y"));
    EXPECT_NE(std::string::npos, printed(cache).find("R: key(1): Y upds: 1 ")) << printed(cache);
}

TEST_F(FidCache, RenameOntoAFiledKeyHidesTheOtherUntilErased) {
    RT_FidCache cache("rn", 100);
    cache.apply(message("A", {{1, "from A"}}), true, true);
    cache.apply(message("B", {{1, "from B"}}), true, true);
    // Renaming onto a filed key keeps both records: size stays 2 and lookups of B now find the
    // moved one.
    ASSERT_EQ(RT_NO_ERROR, cache.rename("A", 1, "B", 1));
    EXPECT_EQ(2u, cache.size());
    EXPECT_EQ("from A", fields_of(*cache.find("B"))[1]);
    // Updates reach the moved record too.
    cache.apply(message("B", {{1, "updated"}}), false, true);
    EXPECT_EQ("updated", fields_of(*cache.find("B"))[1]);
    // Erasing B removes the record on top and uncovers the original B; a second erase removes
    // that, and a third finds nothing.
    ASSERT_EQ(RT_NO_ERROR, cache.erase("B", 1));
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ("from B", fields_of(*cache.find("B"))[1]);
    EXPECT_EQ(RT_NO_ERROR, cache.erase(std::string("B")));
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("B", 1));
    EXPECT_EQ(0u, cache.size());
}

TEST_F(FidCache, RenameAndEraseOfMissingOrBadKeys) {
    RT_FidCache cache("rn", 100);
    cache.apply(message("A", {{1, "a"}}), true, true);
    EXPECT_EQ(RT_E_NOT_FOUND, cache.rename("X", 1, "Y", 1));
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("X", 1));
    // A negative length, a null key or an unknown key on erase and find all come out as not found
    // rather than as an invalid argument.
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("A", -1));
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase(nullptr, 1));
    EXPECT_EQ(nullptr, cache.find(nullptr, 1));
    EXPECT_EQ(nullptr, cache.find("A", -5));
    // rename differs: a negative target length is RT_E_INVAL, and a target over 255 bytes is
    // RT_E_LIMIT, the same bound apply uses.
    EXPECT_EQ(RT_E_INVAL, cache.rename("A", 1, "Y", -1));
    const std::string too_long(256, 'y');
    EXPECT_EQ(RT_E_LIMIT, cache.rename(std::string("A"), too_long));
    EXPECT_EQ(Fields({{1, "a"}}), fields_of(*cache.find("A")))
        << "a refused rename changes nothing";
    EXPECT_EQ(1u, cache.size());
}

// ---------------------------------------------------------------- views

TEST_F(FidCache, AViewReadsAndChangesTheCachedRecord) {
    RT_FidCache cache("view", 100);
    cache.apply(message("A", {{1, "a"}, {2, "b"}}, true), true, true);
    {
        std::unique_ptr<RT_Record> v = cache.find("A");
        ASSERT_NE(nullptr, v);
        // A found record is a view of the cached one, so changes through it are changes to the
        // cache.
        EXPECT_TRUE(v->is_view());
        v->apply(message("A", {{2, "bb"}, {3, "new"}}), true);
    }
    EXPECT_EQ(Fields({{1, "a"}, {2, "bb"}, {3, "new"}}), fields_of(*cache.find("A")));
    // Assigning a record with another key files the cached record under it.
    {
        std::unique_ptr<RT_Record> v = cache.find("A");
        *v = RT_Record(message("Q", {{9, "q"}}));
    }
    EXPECT_EQ(nullptr, cache.find("A"));
    EXPECT_EQ(Fields({{9, "q"}}), fields_of(*cache.find("Q")));
    EXPECT_EQ(1u, cache.size());
    // A copy of a view holds no lock and outlives it.
    RT_Record copy;
    {
        // The const find gives a read-only view; it still locks the cache until destroyed.
        std::unique_ptr<const RT_Record> v = static_cast<const RT_FidCache&>(cache).find("Q");
        // The copy is taken while the view, and its lock, still exist.
        copy = *v;
    }
    EXPECT_FALSE(copy.is_view());
    EXPECT_EQ(Fields({{9, "q"}}), fields_of(copy));
}

TEST_F(FidCache, MemoryCountsFollowChangesMadeThroughViews) {
    RT_FidCache cache("mem", 100);
    // An empty cache reports zero used and zero allocated memory.
    EXPECT_EQ("Items:0/100 Memory: 0/0", items_line(cache));
    cache.apply(message("A", {{1, "a"}}, true), true, true);
    const std::string one = items_line(cache);
    {
        std::unique_ptr<RT_Record> v = cache.find("A");
        v->apply(message("A", {{1, std::string(200, 'x')}, {2, "y"}, {3, "z"}}), true);
        // reset moves the view to a key (here the same one) and returns whether it was found.
        v->reset("A", 1); // moving the view settles the counts too
        v->apply(message("A", {{4, std::string(100, 'w')}}), true);
    }
    EXPECT_NE(one, items_line(cache));
    // Whatever the memory figures became, the item count is still one record.
    EXPECT_EQ(0u, items_line(cache).find("Items:1/100"));
    {
        std::unique_ptr<RT_Record> v = cache.find("A");
        *v = RT_Record(message("B", {{1, std::string(250, 'v')}}));
    }
    // Whatever the views did, the sums come back to 0 with the last record.
    ASSERT_EQ(RT_NO_ERROR, cache.erase("B", 1));
    // Used and allocated both return to 0 once the last record is erased, so the views' changes
    // were all counted.
    EXPECT_EQ("Items:0/100 Memory: 0/0", items_line(cache));
}

TEST_F(FidCache, FindCountsAnUpdateTheConstFindDoesNot) {
    RT_FidCache cache("upds", 100);
    cache.apply(message("A", {{1, "a"}}), true, true);
    // m_find returns a raw view the caller owns; deleting it at once releases the lock before the
    // next call on this thread.
    delete cache.m_find("A", 1);
    delete static_cast<const RT_FidCache&>(cache).m_find("A", 1);
    // Two updates: one from apply, one from the non-const m_find; the const one added none.
    EXPECT_NE(std::string::npos, printed(cache).find("R: key(1): A upds: 2 ")) << printed(cache);
}

TEST_F(FidCache, ResetToAMissingKeyEndsTheView) {
    RT_FidCache cache("reset", 100);
    cache.apply(message("A", {{1, "a"}}), true, true);
    cache.apply(message("B", {{2, "b"}}), true, true);
    std::unique_ptr<RT_Record> v = cache.find("A");
    // Moving a view to another filed key succeeds and shows that key's record.
    EXPECT_TRUE(v->reset("B", 1));
    EXPECT_EQ(Fields({{2, "b"}}), fields_of(*v));
    // A missing key returns false and the view stops being one, releasing the lock it held.
    EXPECT_FALSE(v->reset("C", 1));
    EXPECT_FALSE(v->is_view());
    // The lock is free again: this would stop a debug build, and hang a release one.
    EXPECT_EQ(2u, cache.size());
}

// The state letter of a thread of this process ('R' running, 'S' asleep);
// 0 once it is gone.
char thread_state(pid_t tid) {
    // Every thread of the process has a stat file under /proc/self/task; once the thread is gone
    // the file cannot be read and the line stays empty.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows "(name) ", and rfind finds the closing parenthesis even if the name
    // itself contains one.
    const size_t name_end = line.rfind(')');
    // Returns 0 for an empty or truncated line, otherwise the letter two characters after the
    // parenthesis.
    return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

TEST_F(FidCache, AViewMakesOtherThreadsWait) {
    RT_FidCache cache("wait", 100);
    cache.apply(message("A", {{1, "a"}}), true, true);
    // The main thread holds this view, and so the cache's lock, until v.reset() below.
    std::unique_ptr<RT_Record> v = cache.find("A");
    std::atomic<pid_t> tid(0);
    std::atomic<bool> done(false);
    std::thread other([&] {
        // The kernel thread id is needed for the /proc path; std::thread ids are not kernel ids.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        EXPECT_EQ(1u, cache.size());
        done = true;
    });
    // Until size() either got through or sleeps on the lock the view holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops when the other thread finished, reached the sleeping state 'S', or 30 seconds passed.
    while (!done && (tid == 0 || thread_state(tid) != 'S') &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The other thread must not have got through size() while the view was held.
    EXPECT_FALSE(done.load());
    // Releasing the view frees the lock, so the other thread's size() can complete.
    v.reset();
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(done.load());
    other.join();
}

#ifdef VORN_DEBUG
TEST(FidCacheDeathTest, ASecondLockFromTheViewsThreadStopsTheDebugBuild) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            RT_FidCache cache("dead", 10);
            cache.apply(message("A", {{1, "a"}}), true, true);
            std::unique_ptr<RT_Record> v = cache.find("A");
            cache.size();
        },
        "PANIC: Err:35 File: ");
}
#endif

// ---------------------------------------------------------------- statistics

TEST_F(FidCache, DestroyingACacheLeavesSharedSchemaEntriesToTheirOtherHolders) {
    // Holds one reference to the schema of ids 1 and 2 from outside any cache.
    const RT_Record outside(message("X", {{1, "a"}, {2, "b"}}));
    {
        RT_FidCache cache("schema", 100);
        cache.apply(message("A", {{1, "a"}, {2, "b"}}), true, true);
        cache.apply(message("B", {{2, "b"}, {1, "a"}}), true, true);
        std::ostringstream during;
        SchemaDB::print(during);
        // Three references to one schema: the outside record, A and B, whose fields share the ids
        // 1 and 2.
        EXPECT_NE(std::string::npos, during.str().find("ref:3 [ 1 2  ]")) << during.str();
    }
    std::ostringstream after;
    SchemaDB::print(after);
    // Destroying the cache gives back its two references and leaves the outside one, and the
    // outside record still reads its field.
    EXPECT_NE(std::string::npos, after.str().find("ref:1 [ 1 2  ]")) << after.str();
    EXPECT_EQ("a", fields_of(outside)[1]);
}

TEST_F(FidCache, ASecondCacheResetsTheCountersTheFirstPrints) {
    RT_FidCache first("first", 100);
    first.apply(message("A", {{1, "a"}}), true, true);
    first.apply(message("A", {{1, "a much longer value"}, {2, "new"}}), false, true);
    // Growing id 1 twice and adding id 2 once is what the counters below record.
    first.apply(message("A", {{1, "a value longer than any before it, by far"}}), false, true);
    const std::string before = stats_of(first);
    EXPECT_NE(std::string::npos, before.find("SchemaExps = 1 FieldExps = 2 CapacityExps = 2\n"))
        << before;
    // Constructing another cache resets the counters that the first cache prints, so the first
    // shows zeros afterwards.
    RT_FidCache second("second", 100);
    EXPECT_NE(std::string::npos,
              stats_of(first).find("SchemaExps = 0 FieldExps = 0 CapacityExps = 0\n"
                                   "Field_expansion(bytes) = 0 CapacityExpansions(bytes) = 0 "
                                   "CopyConstructs = 0\n"))
        << stats_of(first);
}

TEST_F(FidCache, IsAStatisticsModuleUnderItsName) {
    RT_FidCache cache("quotes-cache", 10);
    cache.apply(message("A", {{1, "a"}}), true, true);
    std::ostringstream out;
    // The cache registered itself under its name; print_stats returns 0 when the print succeeds.
    ASSERT_EQ(0, StatsManager::print_stats(0, out));
    EXPECT_NE(std::string::npos, out.str().find("Module: quotes-cache\nItems:1/10 Memory: "))
        << out.str();
    // A print does not wait for a view held elsewhere.
    std::unique_ptr<RT_Record> v = cache.find("A");
    // The view is held by the main thread; join would never return if the print waited for that
    // lock.
    std::thread printer([] {
        std::ostringstream o;
        EXPECT_EQ(0, StatsManager::print_stats(0, o));
        EXPECT_NE(std::string::npos, o.str().find("Items:1/10"));
    });
    printer.join();
}

TEST_F(FidCache, PrintsEveryRecordWithItsBucket) {
    // Capacity 4, so the single record is printed among a table of few buckets.
    RT_FidCache cache("print", 4);
    cache.apply(message("A", {{1, "a"}}), true, true);
    std::ostringstream out;
    out << cache;
    EXPECT_EQ(0u, out.str().find("Items:1/4 Memory: "));
    // The part before "]" is the bucket number, not checked here.
    EXPECT_NE(std::string::npos, out.str().find("] R: key(1): A upds: 1 num_fids: 1 schema:"));
    EXPECT_NE(std::string::npos, out.str().find("{NOMAP}[1] Val=a Size=1\n\n"));
}

// ---------------------------------------------------------------- threads

// Each thread works on keys of its own and keeps a model of them: per key a
// stack of records, the top one being the one lookups find (a rename onto a
// filed key puts the moved record on top; erase uncovers the one below).
class ThreadModel {
public:
    // A fixed seed per thread makes each thread's run repeatable; key names carry the thread id,
    // so no two threads touch the same key and each model is complete for its own keys.
    ThreadModel(RT_FidCache& c, int id) : cache(c), rng(1234u + static_cast<unsigned>(id)) {
        for (int k = 0; k < 12; ++k)
            keys.push_back("T" + std::to_string(id) + ":" + std::to_string(k));
    }

    // Of ten draws: three apply with insert, two apply without, two check a view, one checks a
    // message, one renames and one erases. Every key is checked at the end.
    void run(int ops) {
        for (int i = 0; i < ops; ++i) {
            switch (pick(10)) {
            case 0:
            case 1:
            case 2:
                apply(true);
                break;
            case 3:
            case 4:
                apply(false);
                break;
            case 5:
            case 6:
                check_view(any_key());
                break;
            case 7:
                check_message(any_key());
                break;
            case 8:
                rename();
                break;
            default:
                erase();
                break;
            }
        }
        for (const std::string& k : keys) check_view(k);
    }

    // Counts hidden records too, as cache.size() does for a key renamed onto a filed one.
    size_t records() const {
        size_t n = 0;
        for (const auto& m : model) n += m.second.size();
        return n;
    }

private:
    // Uniform in 0 to n-1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    const std::string& any_key() {
        return keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))];
    }

    // One to five draws of ids that are multiples of 7 from 7 to 140; a repeated id collapses, and
    // a value may be empty (0 to 13 copies of one letter).
    Fields random_fields() {
        Fields f;
        const int n = 1 + pick(5);
        for (int i = 0; i < n; ++i)
            f[7 * (1 + pick(20))] =
                std::string(static_cast<size_t>(pick(14)), static_cast<char>('a' + pick(26)));
        return f;
    }

    void apply(bool insert) {
        const std::string& k = any_key();
        const Fields f = random_fields();
        // insert also marks the message as an image; expand is always on, so every id in f reaches
        // the record.
        const rt_errno rc = cache.apply(message(k, f, insert), insert, true);
        std::vector<Fields>& stack = model[k];
        // model[k] creates an empty stack on first use; an empty stack means no record, so an
        // update without insert must be refused.
        if (stack.empty() && !insert) {
            EXPECT_EQ(RT_E_NOT_FOUND, rc);
            return;
        }
        EXPECT_EQ(RT_NO_ERROR, rc);
        if (stack.empty()) stack.emplace_back();
        // Merges into the top record, the one lookups find.
        for (const auto& x : f) stack.back()[x.first] = x.second;
    }

    void check_view(const std::string& k) {
        // The view holds the cache's lock until this function returns.
        std::unique_ptr<RT_Record> v = cache.find(k);
        const std::vector<Fields>& stack = model[k];
        if (stack.empty()) {
            EXPECT_EQ(nullptr, v) << k;
            return;
        }
        ASSERT_NE(nullptr, v) << k;
        EXPECT_EQ(stack.back(), fields_of(*v)) << k;
    }

    void check_message(const std::string& k) {
        RT_Message m;
        cache.to_message(k, &m);
        const std::vector<Fields>& stack = model[k];
        if (stack.empty()) {
            EXPECT_EQ(RT_E_NOT_FOUND, m.get_error()) << k;
            return;
        }
        EXPECT_EQ(stack.back(), fields_of(m)) << k;
    }

    void rename() {
        // from and to may be the same key; the model then pops and pushes back the same record,
        // leaving the stack unchanged.
        const std::string from = any_key(), to = any_key();
        std::vector<Fields>& src = model[from];
        const rt_errno rc = cache.rename(from, to);
        if (src.empty()) {
            EXPECT_EQ(RT_E_NOT_FOUND, rc);
            return;
        }
        EXPECT_EQ(RT_NO_ERROR, rc);
        Fields moved = src.back();
        src.pop_back();
        model[to].push_back(moved);
    }

    void erase() {
        const std::string& k = any_key();
        std::vector<Fields>& stack = model[k];
        const rt_errno rc = cache.erase(k);
        if (stack.empty()) {
            EXPECT_EQ(RT_E_NOT_FOUND, rc);
            return;
        }
        EXPECT_EQ(RT_NO_ERROR, rc);
        // The record below, if any, becomes the one lookups find.
        stack.pop_back();
    }

    RT_FidCache& cache;
    std::mt19937 rng;
    std::vector<std::string> keys;
    std::map<std::string, std::vector<Fields>> model;
};

TEST_F(FidCache, ThreadsApplyFindRenameAndEraseAtOnce) {
    // Capacity 64 is well below the number of records the threads can file.
    RT_FidCache cache("threads", 64);
    const int kThreads = 4, kOps = 3000;
    std::vector<std::unique_ptr<ThreadModel>> models;
    for (int t = 0; t < kThreads; ++t) models.emplace_back(new ThreadModel(cache, t));
    std::atomic<bool> stop(false);
    // Beside them: statistics prints and size() calls.
    std::thread watcher([&] {
        // Statistics prints and size() run beside the workers to take the cache's lock from
        // another thread while views are held.
        while (!stop) {
            std::ostringstream out;
            StatsManager::print_stats(0, out);
            EXPECT_LE(cache.size(), 1000u);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) workers.emplace_back([&, t] { models[t]->run(kOps); });
    for (std::thread& w : workers) w.join();
    stop = true;
    watcher.join();
    size_t expected = 0;
    for (const auto& m : models) expected += m->records();
    // Every record the models still hold, hidden ones included, must be filed, and no more.
    EXPECT_EQ(expected, cache.size());
}

} // namespace
