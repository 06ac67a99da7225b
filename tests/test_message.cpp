/*
 * Checks RT_Message's field store, header texts, flags, copying and printing against expected
 * results. A model-based test runs seeded random operations on a message and on a plain reference
 * vector, then compares the two after every step. The comparison covers field order, values, byte
 * counts and hinted lookup. In the reference, a field that is set in place keeps its slot's room,
 * and a field that grows past that room moves to the end. The directed cases then pin down single
 * behaviours: duplicate ids, limits, slack reuse, values copied from the message itself, and the
 * text output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

// A null pointer gives an empty string. Otherwise exactly n bytes are taken, so embedded zero
// bytes in random values survive the comparison.
std::string text_of(const char* p, int n) {
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Reads the value through the RT_Field view that lookup returns; with duplicate ids this is
// whichever field the lookup picks.
std::string value_of(const RT_Message& m, int fid) {
    const RT_Field f = m.get(fid);
    return f.to_string();
}

// Every field in order as "id=value;".
std::string fields_of(const RT_Message& m) {
    std::string out;
    for (const RT_FidField& f : m) out += std::to_string(f.fid) + "=" + f.data.to_string() + ";";
    return out;
}

// Sizes the buffer from m.size() and then trims it to the byte count serialize reports. The result
// serves as a full snapshot for the "refused calls change nothing" checks.
std::vector<unsigned char> wire_of(const RT_Message& m) {
    std::vector<unsigned char> out(m.size());
    unsigned int n = 0;
    EXPECT_EQ(m.serialize(out.data(), &n), RT_NO_ERROR);
    out.resize(n);
    return out;
}

// ------------------------------------------------------------ model-based test

// The plain reference: fields in order, each with the room its slot has.
struct RefField {
    // Id the field was stored under; duplicates are allowed, so several entries may share it.
    int fid;
    std::string value;
    // Set to value length + 1 when the field is placed. An in-place set leaves it alone, so a slot
    // shrunk from 10 bytes to 3 still has span 11.
    int span; // length byte + the longest value the slot ever held
};

class MessageModel {
public:
    // The seed fixes the whole random sequence, so a failing seed replays the same steps.
    explicit MessageModel(unsigned seed) : rng(seed) {}

    // Runs `steps` random operations and verifies after each one. It stops at the first failure
    // and reports the step index and operation name.
    void run(int steps) {
        for (int s = 0; s < steps; ++s) {
            step();
            verify();
            // ASSERTs inside verify only leave verify, so the failure state is checked here to
            // stop the run.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "after step " << s << " (" << last_op << ")";
                return;
            }
        }
    }

private:
    // Ids sharing their low nine bits (10, 522, ...), ids sharing a mask bit
    // (63, 127), and the extremes.
    const std::vector<int> pool{10, 522, 1034, 1546,  9226, 300, 812,
                                63, 127, 0,    65535, 9000, 95,  7};

    int pick_fid() { return pool[uniform(0, static_cast<int>(pool.size()) - 1)]; }
    // Both bounds are inclusive.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Each byte is drawn from 0..255, so values may hold zero bytes and are not C strings.
    std::string make_value(int len) {
        std::string v(static_cast<size_t>(len), '\0');
        for (char& c : v) c = static_cast<char>(uniform(0, 255));
        return v;
    }
    // About 10% empty, 80% of length 1..12 and 10% of length 13..255; 255 is the longest value a
    // field accepts.
    int random_len() {
        const int r = uniform(0, 99);
        if (r < 10) return 0;
        if (r < 90) return uniform(1, 12);
        return uniform(13, 255);
    }

    // Position of the field the message's lookup picks, or -1.
    int looked_up_position(int fid) {
        // Must run before any change, because set and erase act on the field this lookup picks.
        // With duplicates, that field need not be the first one.
        const RT_Field f = m.get(fid);
        if (!f.ptr) return -1;
        // Identifies the picked field by comparing value pointers, since ids alone cannot tell
        // duplicates apart.
        for (int i = 0; i < m.count(); ++i)
            if (m.get_by_idx(i).data.ptr == f.ptr) return i;
        ADD_FAILURE() << "lookup of " << fid << " points at no field";
        return -1;
    }

    // A refused call must return the expected code and leave the serialized bytes identical to the
    // snapshot.
    void expect_unchanged_after(rt_errno expected, rt_errno got,
                                const std::vector<unsigned char>& before) {
        EXPECT_EQ(got, expected);
        EXPECT_EQ(wire_of(m), before);
    }

    void do_append(int fid, const std::string& v, const char* src) {
        // Taken before the call, so a refusal can be compared byte for byte.
        const std::vector<unsigned char> before = wire_of(m);
        const rt_errno rc = m.append(fid, src, static_cast<int>(v.size()));
        // The reference mirrors the field count, so a full reference means the message must refuse
        // with RT_E_LIMIT and keep its state.
        if (ref.size() == MAX_FIDS_PER_MSG) return expect_unchanged_after(RT_E_LIMIT, rc, before);
        EXPECT_EQ(rc, RT_NO_ERROR);
        ref.push_back({fid, v, static_cast<int>(v.size()) + 1});
    }

    // Mirrors set in the reference. An absent id is appended like a new field. A present one is
    // overwritten in place if len + 1 fits the slot's span; otherwise it is removed and re-added
    // at the end with a new span. For example, with span 11, a 9-byte value (10 ≤ 11) stays put,
    // while an 11-byte value (12 > 11) moves.
    void do_set(int fid, const std::string& v, const char* src) {
        const int pos = looked_up_position(fid);
        const std::vector<unsigned char> before = wire_of(m);
        const rt_errno rc = m.set(fid, src, static_cast<int>(v.size()));
        const int len = static_cast<int>(v.size());
        if (pos < 0) {
            if (ref.size() == MAX_FIDS_PER_MSG)
                return expect_unchanged_after(RT_E_LIMIT, rc, before);
            EXPECT_EQ(rc, RT_NO_ERROR);
            ref.push_back({fid, v, len + 1});
            return;
        }
        EXPECT_EQ(rc, RT_NO_ERROR);
        ASSERT_EQ(ref[static_cast<size_t>(pos)].fid, fid);
        // The span is not updated here, so the slot keeps the room of its longest value.
        if (len + 1 <= ref[static_cast<size_t>(pos)].span) {
            ref[static_cast<size_t>(pos)].value = v; // in place, keeps its slot
        } else {
            ref.erase(ref.begin() + pos);
            ref.push_back({fid, v, len + 1});
        }
    }

    // Only the field the lookup picks is removed; other fields with the same id stay. An absent id
    // changes nothing.
    void do_erase(int fid) {
        const int pos = looked_up_position(fid);
        m.erase(fid);
        if (pos >= 0) ref.erase(ref.begin() + pos);
    }

    void step() {
        // Operation mix per 100 draws: 30 append, 30 set, 10 self-sourced set or append, 12 erase,
        // 4 null-view set, 2 clear, 2 fill up, 10 over-long.
        const int op = uniform(0, 99);
        const int fid = pick_fid();
        if (op < 30) {
            last_op = "append";
            const std::string v = make_value(random_len());
            do_append(fid, v, v.data());
        } else if (op < 60) {
            // Shorter, same or longer than the current value.
            last_op = "set";
            // Current length of the value the lookup finds; the new length is then chosen as at
            // most, equal to or longer than it.
            const int cur = static_cast<int>(value_of(m, fid).size());
            const int kind = uniform(0, 2);
            int len = kind == 0   ? uniform(0, cur)
                      : kind == 1 ? cur
                                  : std::min(255, cur + uniform(1, 20));
            // With no existing field there is nothing to compare against, so a fresh random length
            // is used.
            if (!m.exists(fid)) len = random_len();
            const std::string v = make_value(len);
            do_set(fid, v, v.data());
        } else if (op < 70) {
            // The value comes from the message's own buffer.
            last_op = "set/append from own value";
            // An empty message has no value to copy from.
            if (m.count() == 0) return;
            const RT_FidField src = m.get_by_idx(uniform(0, m.count() - 1));
            // The expected value is copied out before the call, because the call may overwrite,
            // move or reallocate the source bytes.
            const std::string v = src.data.to_string();
            if (uniform(0, 1))
                do_set(fid, v, src.data.ptr);
            else
                do_append(fid, v, src.data.ptr);
        } else if (op < 82) {
            last_op = "erase";
            do_erase(fid);
        } else if (op < 86) {
            last_op = "set null view";
            const int pos = looked_up_position(fid);
            // A default RT_Field carries no pointer, and set with it removes the looked-up field,
            // as SetWithNullViewErases shows.
            EXPECT_EQ(m.set(fid, RT_Field()), RT_NO_ERROR);
            if (pos >= 0) ref.erase(ref.begin() + pos);
        } else if (op < 88) {
            last_op = "clear";
            m.clear();
            ref.clear();
        } else if (op < 90) {
            last_op = "fill up";
            // Values of 0..4 bytes keep the message small while the field count climbs to the
            // limit.
            while (ref.size() < MAX_FIDS_PER_MSG) {
                const std::string v = make_value(uniform(0, 4));
                do_append(pick_fid(), v, v.data());
            }
            const std::string v = make_value(3);
            // The reference is now full, so do_append expects RT_E_LIMIT and an unchanged wire.
            do_append(pick_fid(), v, v.data()); // refused
        } else {
            last_op = "set over-long";
            // One byte past the 255 limit; both set and append must refuse it whether or not the
            // id exists.
            const std::string v = make_value(256);
            const std::vector<unsigned char> before = wire_of(m);
            expect_unchanged_after(
                RT_E_LIMIT,
                uniform(0, 1) ? m.set(fid, v.data(), 256) : m.append(fid, v.data(), 256), before);
        }
    }

    // Compares the message to the reference position by position, then checks byte counts and
    // per-id lookup.
    void verify() {
        ASSERT_EQ(m.count(), static_cast<int>(ref.size()));
        unsigned int stored = 0;
        int idx = 0;
        for (const RT_FidField& f : m) {
            const RefField& r = ref[static_cast<size_t>(idx)];
            ASSERT_EQ(f.fid, r.fid) << "position " << idx;
            ASSERT_EQ(f.data.to_string(), r.value) << "position " << idx;
            ASSERT_NE(f.data.ptr, nullptr);
            // Each stored field costs its value plus one length byte; slack left behind by shorter
            // values is not counted.
            stored += static_cast<unsigned int>(r.value.size()) + 1;
            ++idx;
        }
        ASSERT_EQ(idx, static_cast<int>(ref.size()));
        // data_size counts only live bytes, unlike data.size(), which also holds slack.
        EXPECT_EQ(m.get_rep()->data_size, stored);
        // Two fields "a" and "bc" give 11 + 2·2 + (2 + 3) = 20. The 11 is the size an emptied
        // message reports.
        EXPECT_EQ(m.size(), 11u + 2u * static_cast<unsigned>(ref.size()) + stored);

        for (int fid : pool) {
            std::vector<size_t> where;
            for (size_t i = 0; i < ref.size(); ++i)
                if (ref[i].fid == fid) where.push_back(i);
            // Preset to -1 so the absent case shows that get wrote 0 rather than leaving it alone.
            int size = -1;
            const char* p = m.get(fid, &size);
            EXPECT_EQ(m.exists(fid), !where.empty()) << fid;
            if (where.empty()) {
                EXPECT_EQ(p, nullptr) << fid;
                EXPECT_EQ(size, 0);
                continue;
            }
            ASSERT_NE(p, nullptr) << fid;
            // With duplicates the lookup may pick any of them, but it must be one.
            bool found = false;
            // With duplicate ids only membership can be checked, since the hint decides which copy
            // lookup returns.
            for (size_t i : where) found = found || m.get_by_idx(static_cast<int>(i)).data.ptr == p;
            EXPECT_TRUE(found) << fid;
            if (where.size() == 1) {
                EXPECT_EQ(text_of(p, size), ref[where[0]].value) << fid;
            }
        }
    }

    // Deterministic per seed, so any failure can be reproduced.
    std::mt19937 rng;
    RT_Message m;
    std::vector<RefField> ref;
    // Names the current operation for the failure message in run.
    const char* last_op = "";
};

} // namespace

TEST(MessageModel, RandomOperationsAgreeWithReference) {
    // Twelve seeds of 1500 steps each; the loop stops at the first seed that fails so later seeds
    // add no noise.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        MessageModel(seed).run(1500);
        if (::testing::Test::HasFailure()) return;
    }
}

// ------------------------------------------------------------ directed cases

class MessageTest : public ::testing::Test {
protected:
    RT_Message m;
};

TEST_F(MessageTest, NewMessageIsEmpty) {
    EXPECT_EQ(m.count(), 0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.get_tag(), 0);
    EXPECT_EQ(m.get_error(), RT_NO_ERROR);
    EXPECT_EQ(m.get_flags(), 0);
    EXPECT_STREQ(m.get_key(), "");
    EXPECT_EQ(m.get_msg_time(), 0u);
    EXPECT_FALSE(m.begin() != m.end());
    // Preset to 7 to prove that an out-of-range index writes zero to both outputs.
    int fid = 7, size = 7;
    EXPECT_EQ(m.get_by_idx(0, &fid, &size), nullptr);
    EXPECT_EQ(fid, 0);
    EXPECT_EQ(size, 0);
}

TEST_F(MessageTest, DuplicateIdsAreKeptAndLookupFollowsTheHint) {
    ASSERT_EQ(m.append(10, "first"), RT_NO_ERROR);
    ASSERT_EQ(m.append(10, "second"), RT_NO_ERROR);
    EXPECT_EQ(m.count(), 2);
    // Both copies are kept, and lookup returns the later one, which holds the hint for this
    // bucket.
    EXPECT_EQ(value_of(m, 10), "second");

    // 522 shares the low nine bits of 10: its hint replaces the later 10's,
    // and the scan then finds the earlier one.
    ASSERT_EQ(m.append(522, "other"), RT_NO_ERROR);
    EXPECT_EQ(value_of(m, 10), "first");
    EXPECT_EQ(value_of(m, 522), "other");
    EXPECT_EQ(fields_of(m), "10=first;10=second;522=other;");
}

TEST_F(MessageTest, LookupOutsideTheIdRangeFindsNothing) {
    ASSERT_EQ(m.append(10, "x"), RT_NO_ERROR);
    ASSERT_EQ(m.append(65535, "y"), RT_NO_ERROR);
    // 10 + 65536 shares its low bits with 10, yet it must not match, because it is outside the
    // valid id range.
    EXPECT_FALSE(m.exists(10 + 65536));
    EXPECT_FALSE(m.exists(-1));
    EXPECT_EQ(value_of(m, 65535), "y");
}

// A caller that wants only the value passes no size.
TEST_F(MessageTest, LookupWithoutASizeGivesTheValueOrNothing) {
    ASSERT_EQ(m.append(10, "value"), RT_NO_ERROR);
    const char* found = m.get(10, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found, 5), "value");
    EXPECT_EQ(m.get(11, nullptr), nullptr);
    EXPECT_EQ(m.get(-1, nullptr), nullptr);
}

// Over-long values give RT_E_LIMIT; bad ids, a negative length or a null pointer with a positive
// length give RT_E_INVAL. None of these may change a byte.
TEST_F(MessageTest, InvalidIdsAndLengthsAreRefusedWithoutChange) {
    ASSERT_EQ(m.append(1, "keep"), RT_NO_ERROR);
    const std::vector<unsigned char> before = wire_of(m);
    const std::string big(256, 'z');
    EXPECT_EQ(m.append(2, big.data(), 256), RT_E_LIMIT);
    EXPECT_EQ(m.set(1, big.data(), 256), RT_E_LIMIT);
    EXPECT_EQ(m.set(2, big.data(), 256), RT_E_LIMIT);
    EXPECT_EQ(m.append(65536, "a"), RT_E_INVAL);
    EXPECT_EQ(m.set(-1, "a"), RT_E_INVAL);
    EXPECT_EQ(m.append(3, "a", -1), RT_E_INVAL);
    EXPECT_EQ(m.append(3, nullptr, 2), RT_E_INVAL);
    EXPECT_EQ(wire_of(m), before);

    // 255 bytes is the longest value and is kept whole.
    const std::string longest(255, 'q');
    ASSERT_EQ(m.append(4, longest.data(), 255), RT_NO_ERROR);
    EXPECT_EQ(value_of(m, 4), longest);
}

TEST_F(MessageTest, FullMessageRefusesNewIdsButMovesALongerValue) {
    // Ids 0..MAX_FIDS_PER_MSG-1, each with a one-byte value.
    for (int i = 0; i < MAX_FIDS_PER_MSG; ++i) ASSERT_EQ(m.append(i, "v"), RT_NO_ERROR);
    EXPECT_EQ(m.append(1000, "x"), RT_E_LIMIT);
    EXPECT_EQ(m.set(1000, "x"), RT_E_LIMIT);
    EXPECT_EQ(m.count(), MAX_FIDS_PER_MSG);

    // "longer" needs 7 bytes but the slot of "v" has 2, so field 5 moves to the last index and
    // every later field shifts down by one.
    ASSERT_EQ(m.set(5, "longer"), RT_NO_ERROR);
    EXPECT_EQ(m.count(), MAX_FIDS_PER_MSG);
    EXPECT_EQ(m.get_by_idx(MAX_FIDS_PER_MSG - 1).fid, 5);
    EXPECT_EQ(value_of(m, 5), "longer");
    EXPECT_EQ(m.get_by_idx(5).fid, 6);
}

TEST_F(MessageTest, ShorterValueLeavesSlackThatALaterValueReuses) {
    ASSERT_EQ(m.append(1, "0123456789"), RT_NO_ERROR);
    ASSERT_EQ(m.append(2, "b"), RT_NO_ERROR);
    // At this point field 1 has 10 bytes of value and a span of 11.
    const unsigned int size_10 = m.size();

    ASSERT_EQ(m.set(1, "abc"), RT_NO_ERROR);
    EXPECT_EQ(m.get_by_idx(0).fid, 1);
    // The value shrank from 10 to 3 bytes, and size() follows the live bytes only.
    EXPECT_EQ(m.size(), size_10 - 7);
    // 11 bytes for field 1's slot plus 2 for "b".
    EXPECT_EQ(m.get_rep()->data.size(), 13u); // 7 bytes of slack behind "abc"

    ASSERT_EQ(m.set(1, "ABCDEFGHI"), RT_NO_ERROR); // 9 bytes fit the slot
    EXPECT_EQ(m.get_by_idx(0).fid, 1);
    EXPECT_EQ(value_of(m, 1), "ABCDEFGHI");
    EXPECT_EQ(m.get_rep()->data.size(), 13u);

    // 11 + 1 = 12 exceeds the 11-byte span. The field moves to the end and its old slot is
    // dropped, leaving 2 + 12 = 14 bytes.
    ASSERT_EQ(m.set(1, "ABCDEFGHIJK"), RT_NO_ERROR); // too long: moves to the end
    EXPECT_EQ(fields_of(m), "2=b;1=ABCDEFGHIJK;");
    EXPECT_EQ(m.get_rep()->data.size(), 14u);
}

// Erasing a slot with slack must keep the serialized length equal to size(), so slack never
// reaches the wire.
TEST_F(MessageTest, ErasingASlotWithSlackKeepsSizeAndWireInStep) {
    ASSERT_EQ(m.append(1, "0123456789"), RT_NO_ERROR);
    ASSERT_EQ(m.append(2, "xy"), RT_NO_ERROR);
    ASSERT_EQ(m.append(3, "0123456789"), RT_NO_ERROR);
    ASSERT_EQ(m.set(1, "a"), RT_NO_ERROR);
    ASSERT_EQ(m.set(3, "b"), RT_NO_ERROR);
    m.erase(1);
    EXPECT_EQ(fields_of(m), "2=xy;3=b;");
    EXPECT_EQ(wire_of(m).size(), m.size());
    m.erase(77); // absent: nothing happens
    EXPECT_EQ(fields_of(m), "2=xy;3=b;");
}

TEST_F(MessageTest, ValuesTakenFromTheSameMessageSurviveGrowthAndMoves) {
    // Enough data to force the value buffer to grow while the source is read.
    const std::string v200(200, 'a');
    ASSERT_EQ(m.append(1, v200.data(), 200), RT_NO_ERROR);
    ASSERT_EQ(m.append(2, std::string(200, 'b').data(), 200), RT_NO_ERROR);
    const RT_Field own = m.get(1);
    // 201 + 201 + 201 bytes must fit after this append, so the source pointer refers to storage
    // that is reallocated during the call.
    ASSERT_EQ(m.append(3, own.ptr, own.size), RT_NO_ERROR); // grows past 512 bytes
    EXPECT_EQ(value_of(m, 3), v200);

    // Longer value from a later slot: erase moves the source down first.
    ASSERT_EQ(m.set(4, "tiny"), RT_NO_ERROR);
    const RT_Field later = m.get(3);
    // Field 4's slot is 5 bytes and the 200-byte value does not fit, so this takes the move path
    // while reading from another field.
    ASSERT_EQ(m.set(4, later.ptr, later.size), RT_NO_ERROR);
    EXPECT_EQ(value_of(m, 4), v200);

    // A field set to (a part of) its own value, in place.
    const RT_Field self = m.get(2);
    // The source overlaps the destination slot, and 5 bytes fit the 201-byte span, so the copy
    // happens in place.
    ASSERT_EQ(m.set(2, self.ptr + 1, 5), RT_NO_ERROR);
    EXPECT_EQ(value_of(m, 2), "bbbbb");
}

TEST_F(MessageTest, SetWithNullViewErases) {
    ASSERT_EQ(m.append(1, "a"), RT_NO_ERROR);
    EXPECT_EQ(m.set(1, RT_Field()), RT_NO_ERROR);
    EXPECT_FALSE(m.exists(1));
    // Setting a null view on an absent id succeeds and does nothing; appending a null view adds no
    // field.
    EXPECT_EQ(m.set(1, RT_Field()), RT_NO_ERROR);
    EXPECT_EQ(m.append(2, RT_Field()), RT_NO_ERROR);
    EXPECT_EQ(m.count(), 0);
    // The view's length of 2 limits the value to "xy". The following set of "q" fits that slot in
    // place.
    EXPECT_EQ(m.append(RT_FidField(3, RT_Field("xyz", 2))), RT_NO_ERROR);
    EXPECT_EQ(m.set(RT_FidField(3, RT_Field("q", 1))), RT_NO_ERROR);
    EXPECT_EQ(fields_of(m), "3=q;");
}

// reset clears the tag, flags and key but keeps fields and the originator id; clear also drops
// those, the bloom filter and every text.
TEST_F(MessageTest, ResetKeepsFieldsClearEmptiesThem) {
    m.set_key("KEY").set_permissions("P").set_stale(true, "old").set_complete(true);
    m.set_tag(9);
    ASSERT_EQ(m.append(1, "a"), RT_NO_ERROR);
    m.get_rep()->m_originator_id = "feature";

    m.reset();
    EXPECT_EQ(m.get_tag(), 0);
    EXPECT_EQ(m.get_flags(), 0);
    EXPECT_STREQ(m.get_key(), "");
    EXPECT_EQ(fields_of(m), "1=a;");
    EXPECT_EQ(m.get_rep()->m_originator_id, "feature");

    m.set_stale(true, "r");
    m.clear();
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.get_flags(), 0);
    EXPECT_EQ(m.get_rep()->m_originator_id, "");
    EXPECT_EQ(m.get_rep()->bloom_filter, 0);
    // Back to the size of a new message: no fields and no texts.
    EXPECT_EQ(m.size(), 11u);
}

// set_error sets both the closed and the error flag. Setting RT_NO_ERROR afterwards clears only
// the error side and empties the stored description.
TEST_F(MessageTest, ErrorSetterTiesCloseAndErrorFlags) {
    m.set_error(RT_E_NOT_FOUND, "gone", 4);
    EXPECT_TRUE(m.is_closed());
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(m.get_error(), RT_E_NOT_FOUND);
    int size = 0;
    EXPECT_STREQ(m.get_error_description(&size), "gone");
    EXPECT_EQ(size, 4);

    m.set_error(RT_NO_ERROR, "");
    EXPECT_TRUE(m.is_closed());
    EXPECT_FALSE(m.is_error());
    EXPECT_EQ(m.get_error(), RT_NO_ERROR);
    EXPECT_STREQ(m.get_error_description(&size), "");
    EXPECT_EQ(size, 0);
    EXPECT_EQ(m.get_rep()->err_desc, "");
}

TEST_F(MessageTest, StaleReasonIsHiddenOnceTheFlagIsCleared) {
    m.set_stale(true, "x", 1);
    int size = 0;
    EXPECT_STREQ(m.get_stale_reason(&size), "x");
    EXPECT_EQ(size, 1);
    // Clearing the flag hides the reason but does not replace the stored text; the new text passed
    // here is not kept.
    m.set_stale(false, "ignored");
    EXPECT_FALSE(m.is_stale());
    EXPECT_STREQ(m.get_stale_reason(&size), "");
    EXPECT_EQ(size, 0);
    EXPECT_EQ(m.get_rep()->stale_reason, "x");
    m.set_stale(true, "", 0);
    EXPECT_TRUE(m.is_stale());
    // A null size pointer is accepted.
    EXPECT_STREQ(m.get_stale_reason(nullptr), "");
}

TEST_F(MessageTest, FlagSettersAndTests) {
    // One row per flag: `on` must set exactly `flag`, `test` must then give test_when_set, and
    // `off` must bring the flags back to 0.
    struct Case {
        const char* name;
        void (*on)(RT_Message&);
        void (*off)(RT_Message&);
        bool (RT_Message::*test)() const;
        unsigned char flag;
        bool test_when_set;
    };
    const Case cases[] = {
        {"complete", [](RT_Message& x) { x.set_complete(true); },
         [](RT_Message& x) { x.set_complete(false); }, &RT_Message::is_complete,
         RT_Message::MSG_COMPLETE, true},
        {"response", [](RT_Message& x) { x.set_response_flag(true); },
         [](RT_Message& x) { x.set_response_flag(false); }, &RT_Message::is_response,
         RT_Message::MSG_INITIAL, true},
        {"update", [](RT_Message& x) { x.set_response_flag(true); },
         [](RT_Message& x) { x.set_response_flag(false); }, &RT_Message::is_update,
         RT_Message::MSG_INITIAL, false},
        {"close", [](RT_Message& x) { x.set_close(true); },
         [](RT_Message& x) { x.set_close(false); }, &RT_Message::is_closed, RT_Message::MSG_CLOSED,
         true},
        {"aggregated", [](RT_Message& x) { x.set_aggregated(true); },
         [](RT_Message& x) { x.set_aggregated(false); }, &RT_Message::is_aggregated,
         RT_Message::MSG_AGGREGATED, true},
        {"not aggregatable", [](RT_Message& x) { x.set_aggregatable(false); },
         [](RT_Message& x) { x.set_aggregatable(true); }, &RT_Message::is_aggregatable,
         RT_Message::MSG_NON_AGGREGATABLE, false},
        {"permissions", [](RT_Message& x) { x.set_permissions("P"); },
         [](RT_Message& x) { x.set_permissions(""); }, &RT_Message::is_permissioned,
         RT_Message::MSG_PERMISSIONS_SET, true},
        {"stale", [](RT_Message& x) { x.set_stale(true); },
         [](RT_Message& x) { x.set_stale(false); }, &RT_Message::is_stale, RT_Message::MSG_STALE,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message x;
        c.on(x);
        EXPECT_EQ(x.get_flags(), c.flag);
        EXPECT_EQ((x.*c.test)(), c.test_when_set);
        c.off(x);
        EXPECT_EQ(x.get_flags(), 0);
        EXPECT_EQ((x.*c.test)(), !c.test_when_set);
    }
}

TEST_F(MessageTest, PermissionsFollowTheirFlag) {
    m.set_permissions("abc", 3);
    int size = 0;
    EXPECT_STREQ(m.get_permissions(&size), "abc");
    EXPECT_EQ(size, 3);
    // A zero length clears the permissions flag, and the getter then reports empty text.
    m.set_permissions("zzz", 0);
    EXPECT_FALSE(m.is_permissioned());
    EXPECT_STREQ(m.get_permissions(&size), "");
    EXPECT_EQ(size, 0);
}

TEST_F(MessageTest, KeyIsZeroTerminatedText) {
    // Only the first 3 bytes are kept, and they are returned zero-terminated.
    m.set_key("ABCDEF", 3);
    int size = 0;
    EXPECT_STREQ(m.get_key(&size), "ABC");
    EXPECT_EQ(size, 3);
    m.set_key("IBM.N");
    EXPECT_STREQ(m.get_key(nullptr), "IBM.N");
    m.set_key(nullptr);
    EXPECT_STREQ(m.get_key(), "");
}

TEST_F(MessageTest, TagCanBeSetOnAReadOnlyMessage) {
    const RT_Message& ro = m;
    // set_tag can be called through a const reference.
    ro.set_tag(42);
    EXPECT_EQ(m.get_tag(), 42);
}

TEST_F(MessageTest, CopiesAreDeepAndComplete) {
    m.set_key("K").set_error(RT_E_LIMIT, "e").set_stale(true, "s").set_permissions("p");
    m.set_tag(3);
    // Every id i·512 + 1 has the same low nine bits, so all 40 share one hint bucket and the
    // lookup of the last id must still succeed.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(m.append(i * 512 + 1, std::to_string(i).c_str()), RT_NO_ERROR);
    m.get_rep()->m_originator_id = "orig";

    RT_Message copy(m);
    EXPECT_EQ(wire_of(copy), wire_of(m));
    EXPECT_EQ(copy.get_rep()->m_originator_id, "orig");
    // Different buffer addresses show that the copy owns its own value storage.
    EXPECT_NE(copy.get_rep()->data.data(), m.get_rep()->data.data());
    EXPECT_EQ(value_of(copy, 39 * 512 + 1), "39");

    RT_Message assigned;
    ASSERT_EQ(assigned.append(5, "gone"), RT_NO_ERROR);
    assigned = m;
    EXPECT_EQ(wire_of(assigned), wire_of(m));
    // Assignment replaces the target's earlier fields rather than merging with them.
    EXPECT_FALSE(assigned.exists(5));

    ASSERT_EQ(copy.set(1, "changed"), RT_NO_ERROR);
    EXPECT_EQ(value_of(m, 1), "0");

    const RT_Message& same = assigned;
    assigned = same; // self-assignment keeps everything
    EXPECT_EQ(wire_of(assigned), wire_of(m));
}

TEST_F(MessageTest, AdoptingConstructorTakesTheRepresentation) {
    RT_MessageRep* rep = new RT_MessageRep;
    rep->key = "adopted";
    // The adopting constructor keeps the given rep pointer as its own.
    RT_Message owner(rep);
    EXPECT_EQ(owner.get_rep(), rep);
    EXPECT_STREQ(owner.get_key(), "adopted");
    RT_Message from_null(static_cast<RT_MessageRep*>(nullptr));
    // A null rep is replaced by a fresh one, so get_rep never returns null here.
    EXPECT_NE(from_null.get_rep(), nullptr);
}

TEST_F(MessageTest, RepresentationCopyWritesLengthAndValue) {
    ASSERT_EQ(m.append(300, "AB"), RT_NO_ERROR);
    unsigned char out[8] = {9, 9, 9, 9};
    // Writes the length byte followed by the value and returns the bytes written: 1 + 2 = 3.
    EXPECT_EQ(m.get_rep()->copy(out, 300), 3);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 'A');
    EXPECT_EQ(out[2], 'B');
    // An absent id writes a single zero length byte and returns 1.
    EXPECT_EQ(m.get_rep()->copy(out, 301), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(RT_MessageRep::rep_freelist_size(), 0);
    EXPECT_EQ(RT_MessageRep::rep_freelist_total_size(true), 0);
}

TEST_F(MessageTest, IteratorVisitsInOrderAndEndsOnNullView) {
    ASSERT_EQ(m.append(3, "c"), RT_NO_ERROR);
    ASSERT_EQ(m.append(1, "a"), RT_NO_ERROR);
    RT_Message::const_iterator it = m.begin();
    EXPECT_EQ(it->fid, 3);
    // Post-increment returns the iterator's previous position.
    RT_Message::const_iterator old = it++;
    EXPECT_EQ(old->fid, 3);
    EXPECT_EQ((*it).fid, 1);
    ++it;
    EXPECT_TRUE(it == m.end());
    // Dereferencing the end iterator yields an empty pair with fid 0 and a null pointer rather
    // than failing.
    EXPECT_EQ(it->fid, 0);
    EXPECT_EQ(it->data.ptr, nullptr);
    const RT_Message::const_iterator blank;
    EXPECT_EQ(blank->fid, 0);
}

TEST_F(MessageTest, PrintsHeaderTextsCountAndFields) {
    // With no field name function, ids print as {NOMAP}[id].
    detail::set_default_field_name_fn(nullptr);
    m.set_key("IBM").set_response_flag(true).set_complete(true).set_stale(true, "late");
    m.set_tag(5);
    ASSERT_EQ(m.append(10, "ABC"), RT_NO_ERROR);
    ASSERT_EQ(m.append(300, ""), RT_NO_ERROR);
    std::ostringstream os;
    os << m;
    const std::string expected =
        "  T:5 K:IBM E:0 Flags:RSP:CMP:STL:AGB\n"
        "  stale reas-> late\n"
        "  NumFids = 2 Size = " +
        std::to_string(m.size()) +
        "\n"
        "     {NOMAP}[10] Val = ABC Size=3\n"
        "     {NOMAP}[300] Val = {} Size = 0\n";
    EXPECT_EQ(os.str(), expected);
    // The expected size adds each header text and two bytes per id to the base of 11; the values
    // take (3 + 1) + (0 + 1) = 5.
    EXPECT_EQ(m.size(), 11u + 3u /* key */ + 6u /* stale */ + 4u /* ids */ + 5u /* values */);
}

// The flag texts print in a fixed order. UPD appears because the response flag is unset, FIN comes
// from set_error, and AGB is absent because aggregatable was switched off.
TEST_F(MessageTest, PrintsEveryFlagTextInOrder) {
    m.set_key("K")
        .set_error(RT_E_INVAL, "bad")
        .set_complete(true)
        .set_stale(true, "s")
        .set_permissions("p");
    m.set_aggregatable(false).set_aggregated(true);
    std::ostringstream os;
    os << m;
    EXPECT_EQ(os.str(),
              "  T:0 K:K E:-59 Flags:UPD:ERR:FIN:CMP:STL:PER:AGD\n"
              "  error desc-> bad\n"
              "  stale reas-> s\n"
              "  permissions-> p\n"
              "  NumFids = 0 Size = " +
                  std::to_string(m.size()) + "\n");
}
