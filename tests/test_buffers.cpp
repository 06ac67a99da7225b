// DynBuffer and TmpBuffer: growth, front consumption, the spare byte, and
// allocation counts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "vorn/DynBuffer.h"
#include "vorn/TmpBuffer.h"

using namespace ZBV;

// Every allocation of the process goes through these; the tests count the
// ones made between two points.
namespace {
// Counts every operator new call of the process, from any thread; relaxed order suffices for a
// plain tally.
std::atomic<long> g_allocations{0};

void* counted_alloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so a zero request asks for one byte; a real failure throws, as
    // operator new must.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
// Every delete form, sized or not, releases through free, matching the malloc in counted_alloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Allocations since construction. The tally is process-wide, so anything else that allocates
// inside the window adds to it.
class AllocationCounter {
public:
    AllocationCounter() : m_start(g_allocations.load()) {}
    long count() const { return g_allocations.load() - m_start; }

private:
    long m_start;
};

// Letters cycling through 26 values from first, e.g. pattern(3) is "abc", so a misplaced byte
// shows up.
std::string pattern(size_t n, char first = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 26));
    return s;
}

std::string contents(const DynBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

template <int N>
std::string contents(const TmpBuffer<N>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// VORN_TEST_KIND comes from the build; "dbg" marks the build whose assertions the death test
// relies on.
bool is_debug() {
    return std::string(VORN_TEST_KIND) == "dbg";
}

} // namespace

TEST(DynBuffer, NewBufferIsEmptyText) {
    DynBuffer b(512);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_STREQ(b.c_str(), "");
}

// Growth takes the larger of double the capacity and the request. Filling 512 exactly costs
// nothing, and one byte more doubles to 1024 in one allocation. reserve(700) gives 1024,
// reserve(1025) gives 1025, and a request at or below 512 keeps 512.
TEST(DynBuffer, GrowthSteps) {
    DynBuffer b(512);
    const std::string data = pattern(513);
    {
        AllocationCounter allocs;
        EXPECT_EQ(b.append(data.data(), 512), 512u);
        EXPECT_EQ(allocs.count(), 0);
        EXPECT_EQ(b.capacity(), 512u);
    }
    {
        AllocationCounter allocs;
        b.append(data.data() + 512, 1);
        EXPECT_EQ(allocs.count(), 1);
        EXPECT_EQ(b.capacity(), 1024u);
    }
    EXPECT_EQ(contents(b), data);

    struct Case {
        size_t reserve, capacity;
    } cases[] = {{5000, 5000}, {700, 1024}, {512, 512}, {100, 512}, {1025, 1025}, {1024, 1024}};
    for (const Case& c : cases) {
        DynBuffer r(512);
        r.reserve(c.reserve);
        EXPECT_EQ(r.capacity(), c.capacity) << c.reserve;
    }

    // Double of 0 is still 0, so only the requested size can win here.
    DynBuffer z(0); // even an empty start grows to what is asked
    z.append("abc", 3);
    EXPECT_EQ(contents(z), "abc");
    EXPECT_GE(z.capacity(), 3u);
}

TEST(DynBuffer, ConsumedFrontIsReclaimedBeforeGrowing) {
    DynBuffer b(512);
    const std::string first = pattern(500);
    const std::string more = pattern(300, 'A');
    b.append(first.data(), first.size());
    // This leaves 100 bytes at offset 400. 300 more do not fit behind them (800 > 512) but fit
    // once the 100 are moved to the front (400 <= 512), so append compacts instead of allocating.
    b.erase(400);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.capacity(), 512u);
    AllocationCounter allocs;
    b.append(more.data(), more.size());
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(contents(b), first.substr(400) + more);
}

TEST(DynBuffer, EraseAllRestoresTheWholeRoom) {
    DynBuffer b(512);
    const std::string data = pattern(300);
    b.append(data.data(), data.size());
    b.erase(100);
    // Erasing the last byte resets the consumed front, so all 512 bytes are writable from data()
    // without growing.
    b.erase(b.size());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 512u);
    AllocationCounter allocs;
    unsigned char* w = b.get_data_for_writing(512);
    EXPECT_EQ(w, b.data());
    std::memset(w, 'x', 512);
    // commit_write returns the count committed, which equals the size here only because the buffer
    // was empty.
    EXPECT_EQ(b.commit_write(512), 512u);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(contents(b), std::string(512, 'x'));
}

TEST(DynBuffer, ReserveWriteAndCommit) {
    DynBuffer b(8);
    b.append("head", 4);
    // The writing room starts at end(); the buffer grows to hold the 4 bytes it has plus the 10
    // asked for.
    unsigned char* w = b.reserve_write(10);
    EXPECT_EQ(w, b.end());
    EXPECT_GE(b.capacity(), 14u);
    std::memcpy(w, "0123456789", 7); // a reader may fill less than it asked for
    EXPECT_EQ(b.commit_write(7), 7u);
    EXPECT_EQ(contents(b), "head0123456");
    EXPECT_STREQ(b.c_str(), "head0123456");
}

TEST(DynBuffer, AssignAndCopyKeepStorageWhenItFits) {
    DynBuffer b(512);
    const std::string data = pattern(500);
    b.append(data.data(), data.size());
    b.erase(450);
    {
        AllocationCounter allocs;
        // assign also drops the consumed front of 450, so reserve(512) below fits in the existing
        // storage.
        b.assign("fresh", 5);
        EXPECT_EQ(allocs.count(), 0);
    }
    EXPECT_EQ(contents(b), "fresh");
    EXPECT_EQ(b.capacity(), 512u);
    // The whole storage is usable again without growing.
    {
        AllocationCounter allocs;
        b.reserve(512);
        EXPECT_EQ(allocs.count(), 0);
    }

    DynBuffer target(1024);
    unsigned char* storage = target.data();
    {
        AllocationCounter allocs;
        // Copy assignment reuses the target's larger storage and keeps its capacity of 1024 rather
        // than taking the source's.
        target = b;
        EXPECT_EQ(allocs.count(), 0);
    }
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(contents(target), "fresh");
    EXPECT_EQ(target.capacity(), 1024u);

    // This target has room for 4 bytes and needs 5, so its capacity becomes max(2 * 4, 5) = 8.
    DynBuffer small(4);
    small = target;
    EXPECT_EQ(contents(small), "fresh");
    EXPECT_EQ(small.capacity(), 8u); // doubled, as that beats the length
}

TEST(DynBuffer, CopyHasSourceCapacityWithDataAtFront) {
    DynBuffer src(512);
    const std::string data = pattern(400);
    src.append(data.data(), data.size());
    src.erase(300);
    // The copy takes the source's capacity rather than its size, with its 100 bytes at the front
    // of new storage, so 412 more fill it exactly.
    DynBuffer copy(src);
    EXPECT_EQ(copy.capacity(), 512u);
    EXPECT_EQ(contents(copy), data.substr(300));
    EXPECT_NE(copy.data(), src.data());
    AllocationCounter allocs;
    copy.reserve_write(412); // room at the back is whole: data sits at the front
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(copy.capacity(), 512u);
}

TEST(DynBuffer, SwapExchangesEverythingWithoutCopying) {
    DynBuffer a(512), b(64);
    a.append("consumed-front:A", 16);
    a.erase(15);
    b.append("bb", 2);
    const unsigned char* ad = a.data();
    const unsigned char* bd = b.data();
    AllocationCounter allocs;
    // swap exchanges storage, size, capacity and consumed front; no byte is copied and nothing is
    // allocated.
    a.swap(b);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(a.data(), bd);
    EXPECT_EQ(b.data(), ad);
    EXPECT_EQ(contents(a), "bb");
    EXPECT_EQ(contents(b), "A");
    EXPECT_EQ(a.capacity(), 64u);
    EXPECT_EQ(b.capacity(), 512u);
}

// A full 16-byte buffer still gives a NUL-terminated c_str() through the const overload, which
// cannot grow, so the storage holds one byte beyond the capacity.
TEST(DynBuffer, SpareByteEndsAFullBuffer) {
    DynBuffer b(16);
    b.append("0123456789abcdef", 16);
    AllocationCounter allocs;
    const DynBuffer& cb = b;
    EXPECT_STREQ(cb.c_str(), "0123456789abcdef");
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_EQ(b.size(), 16u);
}

// Bytes taken from the buffer itself survive a move or a reallocation.
TEST(DynBuffer, OwnBytesAsSource) {
    {
        DynBuffer b(8);
        b.append("abcdefgh", 8);
        // The source is the buffer's own storage, which the growth frees, so its bytes must be
        // read before that.
        b.append(b.data(), b.size()); // grows: the source storage is freed
        EXPECT_EQ(contents(b), "abcdefghabcdefgh");
    }
    {
        DynBuffer b(16);
        b.append("0123456789abcdef", 16);
        b.erase(10);           // "abcdef", consumed front of 10
        // 10 + 6 + 6 = 22 exceeds 16 while 12 fits, so compaction moves the 6 source bytes to the
        // front during their own append.
        b.append(b.data(), 6); // compaction moves the source
        EXPECT_EQ(contents(b), "abcdefabcdef");
        EXPECT_EQ(b.capacity(), 16u);
    }
    {
        DynBuffer b(16);
        b.append("0123456789abcdef", 16);
        b.erase(4);
        // After erase(4) the contents are "456789abcdef"; the 6 bytes from offset 2 overlap the
        // front they move to.
        b.assign(b.data() + 2, 6); // overlapping move to the front
        EXPECT_EQ(contents(b), "6789ab");
        b.append("0123456789abcdef0123", 20);
        // 25 of the 26 bytes shift down by one inside the storage that already exists.
        b.assign(b.data() + 1, b.size() - 1); // no growth
        EXPECT_EQ(contents(b), "789ab0123456789abcdef0123");
        const DynBuffer& alias = b;
        // Self-assignment through a reference must leave the contents as they were.
        b = alias;
        EXPECT_EQ(contents(b), "789ab0123456789abcdef0123");
    }
}

// Random operations against a plain string; ASan watches every access.
TEST(DynBuffer, MatchesAReferenceUnderRandomOperations) {
    // A fixed seed makes a failing step reproducible by its number.
    std::mt19937 rng(12345);
    DynBuffer b(32);
    std::string ref;
    const std::string source = pattern(5000);
    for (int step = 0; step < 20000; ++step) {
        const size_t n = rng() % 200;
        // Offsets stay below 4000 and lengths below 200, so even the n * 5 of the assign case
        // (under 1000) reads inside source.
        const size_t off = rng() % (source.size() - 1000);
        switch (rng() % 9) {
        case 0:
        case 1:
            b.append(source.data() + off, n);
            ref.append(source, off, n);
            break;
        case 2: {
            // k can reach the whole size, so erasing everything is covered.
            const size_t k = ref.empty() ? 0 : rng() % (ref.size() + 1);
            b.erase(k);
            ref.erase(0, k);
            break;
        }
        case 3: {
            // Commits at most what was asked for, possibly zero.
            unsigned char* w = b.get_data_for_writing(n);
            const size_t k = n ? rng() % (n + 1) : 0;
            std::memcpy(w, source.data() + off, k);
            b.commit_write(k);
            ref.append(source, off, k);
            break;
        }
        case 4:
            if (rng() % 20 == 0) {
                b.clear();
                ref.clear();
            }
            break;
        case 5:
            if (rng() % 10 == 0) {
                b.assign(source.data() + off, n * 5);
                ref.assign(source, off, n * 5);
            }
            break;
        case 6:
            b.reserve(rng() % 3000);
            break;
        case 7:
            // The source points into the buffer itself, which the append may move or free.
            if (!ref.empty()) { // a piece of its own contents appended
                const size_t from = rng() % ref.size();
                const size_t k = rng() % (ref.size() - from + 1);
                b.append(b.data() + from, k);
                ref.append(std::string(ref, from, k));
            }
            break;
        case 8:
            if (rng() % 50 == 0) {
                DynBuffer copy(b);
                b.swap(copy);
            }
            break;
        }
        ASSERT_EQ(b.size(), ref.size()) << step;
        ASSERT_LE(b.size(), b.capacity());
        ASSERT_EQ(0, std::memcmp(b.data(), ref.data(), ref.size())) << step;
        // After every step c_str() must have a NUL at size().
        ASSERT_EQ(b.c_str()[b.size()], '\0');
    }
}

// In release builds erase clamps to the size. erase(10) on 2 bytes empties the buffer and resets
// its front, so reserve_write(16) needs no growth.
TEST(DynBuffer, EraseBeyondSizeInRelease) {
    if (is_debug()) GTEST_SKIP() << "asserts in the debug build (see the death test)";
    DynBuffer b(16);
    b.append("abc", 3);
    b.erase(1);
    b.erase(10);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 16u);
    b.reserve_write(16);
    EXPECT_EQ(b.capacity(), 16u);
}

TEST(BuffersDeathTest, DebugBuildAssertsCallerErrors) {
    if (!is_debug()) GTEST_SKIP() << "release build has no assertions";
    // The threadsafe style runs each death statement in a freshly started process rather than a
    // fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each message is matched as a regular expression against what the dying process writes to
    // stderr.
    EXPECT_DEATH(
        {
            DynBuffer b(16);
            b.append("abc", 3);
            b.erase(4);
        },
        "size <= m_size");
    EXPECT_DEATH(
        {
            DynBuffer b(16);
            b.commit_write(17);
        },
        "m_avail");
    EXPECT_DEATH(
        {
            TmpBuffer<8> t;
            t.commit_write(9);
        },
        "_size <= _capacity");
}

// The counter starts before the buffer exists. Up to 256 bytes the buffer stays in its inline
// array; the 257th moves it to the heap at 512 in one allocation.
TEST(TmpBuffer, StaysInlineUntilItMustGrow) {
    const std::string data = pattern(257);
    AllocationCounter allocs;
    TmpBuffer<256> t;
    EXPECT_EQ(t.capacity(), 256u);
    EXPECT_EQ(t.append(data.data(), 256), 256u);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(t.append(static_cast<unsigned char>(data[256])), 1u);
    EXPECT_EQ(allocs.count(), 1);
    EXPECT_EQ(t.capacity(), 512u);
    // clear and a later resize within 512 reuse the heap storage, so the count stays at 1.
    t.clear();
    t.append("x", 1);
    EXPECT_EQ(allocs.count(), 1);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.capacity(), 512u); // never moves back to the inline array
    t.resize(257);
    std::memcpy(t.data() + 1, data.data() + 1, 256);
    EXPECT_EQ(allocs.count(), 1);
    t[0] = static_cast<unsigned char>(data[0]);
    EXPECT_EQ(contents(t), data);
}

TEST(TmpBuffer, OperationsOfItsUsers) {
    // Results are kept in locals and checked only after the count is read, so anything the checks
    // themselves allocate stays outside the window.
    AllocationCounter allocs;
    TmpBuffer<256> socks; // request bytes built byte by byte
    socks.append(static_cast<unsigned char>(5));
    socks.append(static_cast<unsigned char>(1));
    socks.append("\x00\x03", 2);
    socks[1] = 2;
    const size_t socks_size = socks.size();
    const bool socks_ok = std::memcmp(socks.data(), "\x05\x02\x00\x03", 4) == 0;
    socks.clear();

    TmpBuffer<2048> login;
    login.append("LOGIN", 5);
    unsigned char* w = login.get_data_for_writing(4);
    std::memcpy(w, "-req", 4);
    login.commit_write(4);
    const bool login_ok = std::strcmp(login.c_str(), "LOGIN-req") == 0;
    // Shrinking with resize moves the terminator, so c_str() ends at the new size.
    login.resize(5);
    const bool resized_ok = std::strcmp(login.c_str(), "LOGIN") == 0;

    TmpBuffer<512> lookup;
    // A request below the inline 512 keeps the inline capacity.
    lookup.reserve(100);
    const size_t lookup_capacity = lookup.capacity();
    EXPECT_EQ(allocs.count(), 0);

    EXPECT_EQ(socks_size, 4u);
    EXPECT_TRUE(socks_ok);
    EXPECT_EQ(socks.size(), 0u);
    EXPECT_TRUE(login_ok);
    EXPECT_TRUE(resized_ok);
    EXPECT_EQ(lookup_capacity, 512u);

    lookup.reserve(1500);
    EXPECT_EQ(lookup.capacity(), 1500u); // more than double: exactly what is asked
}

TEST(TmpBuffer, ConstCStrUsesTheSpareByte) {
    TmpBuffer<8> t;
    t.append("12345678", 8);
    const TmpBuffer<8>& ct = t;
    EXPECT_STREQ(ct.c_str(), "12345678");
    EXPECT_EQ(ct.capacity(), 8u);
    EXPECT_EQ(ct.size(), 8u);
}

TEST(TmpBuffer, EraseAssignAndOwnBytes) {
    TmpBuffer<8> t;
    t.append("abcdefgh", 8);
    // The inline array is the source while growth moves the contents to the heap.
    t.append(t.data(), 8); // grows off the inline array it reads from
    EXPECT_EQ(contents(t), "abcdefghabcdefgh");
    t.erase(3);
    EXPECT_EQ(contents(t), "defghabcdefgh");
    // Index 5 of "defghabcdefgh" starts "abcd", copied from inside the buffer to its front.
    t.assign(t.data() + 5, 4);
    EXPECT_EQ(contents(t), "abcd");
    const std::string big = pattern(100);
    t.assign(big.data(), big.size());
    EXPECT_EQ(contents(t), big);
    // From a capacity of 16, growth gives max(2 * 16, 100) = 100.
    EXPECT_EQ(t.capacity(), 100u);
    t.erase(t.size());
    EXPECT_TRUE(t.empty());
    // Erasing everything leaves an empty range.
    EXPECT_EQ(t.begin(), t.end());
}
