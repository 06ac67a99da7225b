// Message representations are reused: a new message must never show anything
// of the one whose storage it took, lookups must stay right across clears
// (hint generations) and sizes, and messages made on one thread may be freed
// on another, as the connection and the application do, without the pool
// keeping a whole burst of them.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_MessageRep.h"

using namespace ZBV;

namespace {

std::string value_for(int fid, int round) {
    return "v" + std::to_string(fid) + "." + std::to_string(round);
}

std::string get_text(const RT_Message& m, int fid) {
    int size = 0;
    const char* p = m.get(fid, &size);
    return p ? std::string(p, static_cast<size_t>(size)) : std::string("<none>");
}

// A full message: every header text, n fields with ids spread so that some
// share their low nine bits.
std::vector<unsigned char> encoded(int n, int round) {
    RT_Message m;
    m.set_key(("KEY" + std::to_string(round)).c_str());
    m.set_tag(round + 1);
    m.set_error(RT_E_PROTOCOL, "broken");
    m.set_stale(true, "late");
    m.set_permissions("perm");
    for (int i = 0; i < n; ++i) {
        const int fid = 3 + i * 257;
        const std::string v = value_for(fid, round);
        EXPECT_EQ(RT_NO_ERROR, m.append(fid, v.data(), static_cast<int>(v.size())));
    }
    std::vector<unsigned char> out(m.size());
    unsigned int written = 0;
    EXPECT_EQ(RT_NO_ERROR, m.serialize(out.data(), &written));
    return out;
}

// Heap in use in the main arena, where this thread's allocations come from.
int64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void expect_empty(const RT_Message& m) {
    EXPECT_EQ(0, m.count());
    EXPECT_STREQ("", m.get_key());
    EXPECT_EQ(0u, m.get_msg_time());
    EXPECT_EQ(0, m.get_flags());
    EXPECT_EQ(0, m.get_tag());
    const RT_MessageRep* r = m.get_rep();
    EXPECT_TRUE(r->perms.empty() && r->err_desc.empty() && r->stale_reason.empty());
    EXPECT_TRUE(r->m_originator_id.empty());
    EXPECT_EQ(0, r->bloom_filter);
    EXPECT_EQ(0u, r->data.size());
    EXPECT_EQ(nullptr, r->next);
    for (int i = 0; i < 254; ++i) EXPECT_FALSE(m.exists(3 + i * 257)) << i;
}

} // namespace

TEST(MessageReuse, NewMessagesShowNothingOfEarlierOnes) {
    for (int n : {0, 1, 7, 8, 9, 16, 17, 30, 100, 254}) {
        SCOPED_TRACE(n);
        const std::vector<unsigned char> bytes = encoded(n, n);
        {
            RT_Message m;
            m.get_rep()->m_originator_id = "feature";
            ASSERT_EQ(RT_NO_ERROR,
                      m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size())));
            ASSERT_EQ(n, m.count());
        }
        RT_Message fresh;
        expect_empty(fresh);
        RT_Message copy(fresh);
        expect_empty(copy);
    }
}

TEST(MessageReuse, DecodingOverOtherFieldsFindsOnlyTheNewOnes) {
    RT_Message m;
    int round = 0;
    for (int n : {100, 3, 254, 20, 0, 17, 60}) {
        SCOPED_TRACE(n);
        ++round;
        const std::vector<unsigned char> bytes = encoded(n, round);
        ASSERT_EQ(RT_NO_ERROR,
                  m.deserialize(bytes.data(), static_cast<unsigned int>(bytes.size())));
        ASSERT_EQ(n, m.count());
        for (int i = 0; i < 254; ++i) {
            const int fid = 3 + i * 257;
            EXPECT_EQ(i < n ? value_for(fid, round) : "<none>", get_text(m, fid)) << fid;
        }
        std::vector<unsigned char> again(m.size());
        unsigned int written = 0;
        ASSERT_EQ(RT_NO_ERROR, m.serialize(again.data(), &written));
        EXPECT_EQ(bytes, again);
        if (round % 2) m.clear();
    }
}

// Every clear starts a new generation of hint slots; the generation wraps
// after 255 and the slots must still tell present from absent ids.
TEST(MessageReuse, LookupsStayRightOverManyClears) {
    RT_Message m;
    for (int round = 0; round < 600; ++round) {
        m.clear();
        const int base = round % 7;
        for (int i = 0; i < 20; ++i) {
            const int fid = base + i * 512; // one hint slot for all of them
            const std::string v = value_for(fid, round);
            ASSERT_EQ(RT_NO_ERROR, m.append(fid, v.data(), static_cast<int>(v.size())));
        }
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(value_for(base + i * 512, round), get_text(m, base + i * 512));
        for (int other = 0; other < 7; ++other) {
            if (other == base) continue;
            ASSERT_EQ("<none>", get_text(m, other)) << round;
        }
    }
}

// The connection makes messages and the application frees them: the
// representations travel back through the pool while both threads run.
TEST(MessageReuse, MessagesMadeOnOneThreadAndFreedOnAnother) {
    const int kMessages = 20000;
    std::vector<std::vector<unsigned char>> bodies;
    for (int i = 0; i < 8; ++i) bodies.push_back(encoded(1 + i * 9, i));

    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::unique_ptr<RT_Message>> queue;
    std::atomic<int> bad(0);

    std::thread consumer([&] {
        for (int taken = 0; taken < kMessages;) {
            std::deque<std::unique_ptr<RT_Message>> batch;
            {
                std::unique_lock<std::mutex> guard(lock);
                ready.wait(guard, [&] { return !queue.empty(); });
                batch.swap(queue);
            }
            for (const std::unique_ptr<RT_Message>& m : batch) {
                const int round = m->get_tag() - 1;
                const int n = 1 + round * 9;
                if (m->count() != n ||
                    get_text(*m, 3 + (n - 1) * 257) != value_for(3 + (n - 1) * 257, round))
                    ++bad;
            }
            taken += static_cast<int>(batch.size());
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        std::unique_ptr<RT_Message> m(new RT_Message);
        if (m->count() != 0 || m->get_rep()->data.size() != 0) ++bad;
        const std::vector<unsigned char>& b = bodies[static_cast<size_t>(i % 8)];
        if (m->deserialize(b.data(), static_cast<unsigned int>(b.size())) != RT_NO_ERROR) ++bad;
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(std::move(m));
        }
        ready.notify_one();
    }
    consumer.join();
    EXPECT_EQ(0, bad.load());
}

// A burst made on one thread and freed on another goes back through the
// depot; what the depot keeps is bounded in messages, whatever the batches.
TEST(MessageReuse, ABurstFreedOnAnotherThreadIsNotAllKept) {
    if (vorn_test::kSanitized) GTEST_SKIP() << "the sanitizer's heap is not the one counted";
    const int kMessages = 200000;
    std::vector<std::unique_ptr<RT_Message>> burst(kMessages);
    // Storage kept from earlier tests may be taken here and freed there: the
    // difference may end below 0.
    const int64_t before = heap_in_use();
    for (std::unique_ptr<RT_Message>& m : burst) {
        m.reset(new RT_Message);
        m->set_key("K");
    }
    const int64_t made = heap_in_use() - before;
    std::thread([&] {
        for (std::unique_ptr<RT_Message>& m : burst) m.reset();
    }).join();
    const int64_t held = heap_in_use() - before;
    EXPECT_LT(held, made / 4) << "of " << made << " bytes " << held << " stay held";
}
