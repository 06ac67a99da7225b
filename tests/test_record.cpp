// Record storage and the record handle.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/RT_RecordInternal.h"
#include "vorn/private/Schema.h"

using namespace ZBV;
using vorn_test::LogFileCapture;

namespace {

// Pairs of id and value in the order they are set on the message; the order is kept so tests can
// send ids out of order.
typedef std::vector<std::pair<int, std::string>> Fields;
// Reference model for the random walk: ids to their latest values, in ascending id order.
typedef std::map<int, std::string> Ref;

// Key and values are passed with explicit sizes so empty values and 255-byte texts are set
// exactly; every set is expected to succeed.
RT_Message make_msg(const std::string& key, const Fields& fields) {
    RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields)
        EXPECT_EQ(RT_NO_ERROR, m.set(f.first, f.second.data(), static_cast<int>(f.second.size())));
    return m;
}

// size starts at -1 so a get that did not write it shows up; a null pointer reads as "<absent>".
std::string value(const RT_RecordInternal& r, int fid) {
    int size = -1;
    const char* p = r.get(fid, &size);
    return p ? std::string(p, static_cast<size_t>(size)) : std::string("<absent>");
}

// The same reading through the public handle, whichever form it holds.
std::string value(const RT_Record& r, int fid) {
    int size = -1;
    const char* p = r.get(fid, &size);
    return p ? std::string(p, static_cast<size_t>(size)) : std::string("<absent>");
}

// Follows the handle's own iteration order: ascending ids for a record or view, field order for a
// held message.
std::vector<int> ids_in_order(const RT_Record& r) {
    std::vector<int> ids;
    for (RT_Record::const_iterator it = r.begin(); it != r.end(); ++it) ids.push_back(it->fid);
    return ids;
}

// The key is read with its size, so an empty handle gives an empty string.
std::string key_of(const RT_Record& r) {
    int size = -1;
    const char* k = r.get_key(&size);
    return std::string(k, static_cast<size_t>(size));
}

class RecordTest : public ::testing::Test {
protected:
    // The storage counters are static and shared, so they are zeroed before each test counts its
    // own expansions.
    void SetUp() override { RT_RecordInternal::reset_stats(); }
    void TearDown() override {
        // Nothing may still hold a schema entry once a test's records are gone.
        SchemaDB::close();
        EXPECT_FALSE(SchemaDB::stats().exists) << "schema references leaked";
    }
};

// ---------------------------------------------------------------- storage

TEST_F(RecordTest, SlotsFollowIdOrderWhateverTheMessageOrder) {
    // Ids are given as 30, 10, 20 to show that slots are kept by ascending id, not message order.
    RT_Message m = make_msg("IBM", {{30, "thirty"}, {10, "ten"}, {20, ""}});
    RT_RecordInternal r(m);
    ASSERT_EQ(3u, r.num_fids());
    int fid = 0, size = 0;
    const int expect_ids[] = {10, 20, 30};
    const char* expect_vals[] = {"ten", "", "thirty"};
    for (int i = 0; i < 3; ++i) {
        // get_by_idx walks the slots by position, here 10, 20, 30.
        const char* v = r.get_by_idx(i, &fid, &size);
        EXPECT_EQ(expect_ids[i], fid);
        EXPECT_EQ(std::string(expect_vals[i]), std::string(v, static_cast<size_t>(size)));
    }
    // A position past the last slot returns null and zeroes both outputs.
    EXPECT_EQ(nullptr, r.get_by_idx(3, &fid, &size));
    EXPECT_EQ(0, fid);
    EXPECT_EQ(0, size);
    EXPECT_EQ("<absent>", value(r, 11));
    // Building the record from a message counts as its first update.
    EXPECT_EQ(1u, r.num_apply_upds);
    const char* key = r.get_key(&size);
    EXPECT_EQ("IBM", std::string(key, static_cast<size_t>(size)));
    // Key, its NUL and slots in one block: 3 + 1 + (4 + 1 + 7) bytes used;
    // capacity adds an eighth of the message's values, the key and its NUL.
    EXPECT_EQ(16u, r.used);
    // 12 bytes of slots plus 12 / 8 = 1 plus key and NUL give a capacity of 17.
    EXPECT_EQ(12u + 12u / 8u + 3u + 1u, r.cap);
    EXPECT_EQ(r.used + 2u * (3u + 40u), r.bytes_used());
    EXPECT_EQ(r.cap + 2u * (3u + 40u), r.bytes_allocated());
}

TEST_F(RecordTest, CapacityCountsTheMessageSlack) {
    RT_Message m = make_msg("KEY", {{1, "long value"}, {2, "v"}});
    // Replacing "long value" with "x" leaves the message's storage larger than its values.
    ASSERT_EQ(RT_NO_ERROR, m.set(1, "x", 1)); // leaves slack in the message
    const unsigned int stored = static_cast<unsigned int>(m.get_rep()->data.size());
    ASSERT_EQ(13u, stored);
    RT_RecordInternal r(m);
    // Capacity is based on the message's stored 13 bytes, slack included: 13 + 1 + 3 + 1 = 18.
    EXPECT_EQ(stored + stored / 8 + 3u + 1u, r.cap);
    // Key 3, its NUL, and two slots of one value byte plus one.
    EXPECT_EQ(3u + 1u + 2u + 2u, r.used); // the record copies values, not slack
    EXPECT_EQ("x", value(r, 1));
    EXPECT_EQ("v", value(r, 2));
}

TEST_F(RecordTest, SlotsGrowByTheShortfallAndKeepSlack) {
    RT_RecordInternal r(make_msg("K", {{1, "aa"}, {2, "bbb"}, {3, "c"}}));
    const unsigned int used0 = r.used, cap0 = r.cap; // 1 + 1 + 3 + 4 + 2 = 11, cap 9 + 1 + 2 = 12

    // Longer: the slot grows by 3, later slots shift, the block is reallocated.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{1, "aaaaa"}}), true));
    EXPECT_EQ(used0 + 3, r.used);
    EXPECT_EQ(1u, RT_RecordInternal::num_field_expansions.load());
    EXPECT_EQ(3u, RT_RecordInternal::size_field_expansions.load());
    EXPECT_EQ(1u, RT_RecordInternal::num_capacity_expansions.load());
    // The capacity rises by 11 to 23, and that 11 is what the size counter records.
    EXPECT_EQ(cap0 + 3 + 8, r.cap);
    EXPECT_EQ(11u, RT_RecordInternal::size_capacity_expansions.load());
    EXPECT_EQ("aaaaa", value(r, 1));
    EXPECT_EQ("bbb", value(r, 2));
    EXPECT_EQ("c", value(r, 3));

    // Shorter: slack stays; a value up to the slot size reuses it.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{1, "x"}}), true));
    EXPECT_EQ(used0 + 3, r.used);
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{1, "yyyyy"}}), true));
    EXPECT_EQ(used0 + 3, r.used);
    EXPECT_EQ(1u, RT_RecordInternal::num_field_expansions.load());
    EXPECT_EQ("yyyyy", value(r, 1));
    EXPECT_EQ("bbb", value(r, 2));

    // One byte longer than its slot: grows by one, the next slot moves by one.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{2, "BBBB"}}), true));
    EXPECT_EQ(used0 + 4, r.used);
    EXPECT_EQ(2u, RT_RecordInternal::num_field_expansions.load());
    EXPECT_EQ(4u, RT_RecordInternal::size_field_expansions.load());
    EXPECT_EQ("yyyyy", value(r, 1));
    EXPECT_EQ("BBBB", value(r, 2));
    EXPECT_EQ("c", value(r, 3));

    // Growth within the spare capacity does not reallocate.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{3, "cc"}}), true));
    EXPECT_EQ(1u, RT_RecordInternal::num_capacity_expansions.load());
    EXPECT_EQ("cc", value(r, 3));
    EXPECT_EQ("BBBB", value(r, 2));
    EXPECT_EQ(6u, r.num_apply_upds); // construction + 5 applies
}

TEST_F(RecordTest, NewIdExpandsToTheUnion) {
    RT_RecordInternal r(make_msg("K", {{10, "a"}, {30, "c"}}));
    // The record holds a reference on its schema entry, which decides which ids it has slots for.
    const SchemaEntry* before = r.schema;
    const unsigned int before_refs = before->ref_count();
    // Ids 20 and 40 are new, so the set becomes the union {10, 20, 30, 40} under a new entry, and
    // the record's reference moves off the old one.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{30, "CCCC"}, {20, "b"}, {40, "d"}}), true));
    EXPECT_EQ(1u, RT_RecordInternal::num_schema_expansions.load());
    ASSERT_EQ(4u, r.num_fids());
    EXPECT_EQ("a", value(r, 10));
    EXPECT_EQ("b", value(r, 20));
    EXPECT_EQ("CCCC", value(r, 30));
    EXPECT_EQ("d", value(r, 40));
    EXPECT_NE(before, r.schema);
    EXPECT_EQ(before_refs - 1, before->ref_count());

    // Without expansion the set never changes.
    const SchemaEntry* now = r.schema;
    // With expansion off the new id 50 is dropped while the known id 10 is still updated.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{50, "e"}, {10, "A"}}), false));
    EXPECT_EQ(now, r.schema);
    EXPECT_EQ("A", value(r, 10));
    EXPECT_EQ("<absent>", value(r, 50));
}

TEST_F(RecordTest, FieldLimitWarnsOnceDropsNewIdsAppliesTheRest) {
    LogFileCapture log;
    Fields image;
    // An image of 200 ids, 1000 to 1199.
    for (int i = 0; i < 200; ++i) image.push_back({1000 + i, "v"});
    RT_Record rec;
    ASSERT_EQ(RT_NO_ERROR, rec.apply(make_msg("LIM", image), true));

    Fields update;
    // 55 new ids plus two existing ones would make 255 fields, one more than the record accepts.
    for (int i = 0; i < 55; ++i) update.push_back({5000 + i, "new"});
    update.push_back({1000, "changed"});
    update.push_back({1199, "also"});
    const unsigned int entries = SchemaDB::stats().num_items;
    // The union is refused with RT_E_LIMIT, yet the existing ids in the same update are still
    // applied below.
    EXPECT_EQ(RT_E_LIMIT, rec.apply(make_msg("LIM", update), true));
    EXPECT_EQ(entries, SchemaDB::stats().num_items) << "a refused union is not interned";
    EXPECT_EQ(200, rec.count());
    EXPECT_EQ("changed", value(rec, 1000));
    EXPECT_EQ("also", value(rec, 1199));
    EXPECT_FALSE(rec.exists(5000));
    // One refusal writes one warning.
    EXPECT_EQ(1u, log.count("Can not expand record, field_count exceeds 255 Current rec:"));

    // 54 new ids fit exactly: 254 fields.
    update.resize(54);
    EXPECT_EQ(RT_NO_ERROR, rec.apply(make_msg("LIM", update), true));
    EXPECT_EQ(254, rec.count());
    const unsigned int full = SchemaDB::stats().num_items;
    // With 254 fields any further new id is refused, with a second warning.
    EXPECT_EQ(RT_E_LIMIT, rec.apply(make_msg("LIM", {{9999, "x"}}), true));
    EXPECT_EQ(254, rec.count());
    EXPECT_EQ(full, SchemaDB::stats().num_items);
    EXPECT_EQ(2u, log.count("Can not expand record, field_count exceeds 255"));
}

TEST_F(RecordTest, StaleAndPermissions) {
    struct Step {
        const char* what;
        enum { UPDATE, ERROR, STALE, PERMS } kind;
        std::string text;
        bool stale;
        std::string reason;
    };
    const std::string long200(200, 'r'), long300(300, 's');
    // All steps go to one record in order, so each starts from the state the step before left.
    const Step steps[] = {
        {"error makes stale", Step::ERROR, "X", true, "X"},
        {"plain update clears", Step::UPDATE, "", false, ""},
        {"stale with empty reason", Step::STALE, "", true, ""},
        {"200-byte reason", Step::STALE, long200, true, long200},
        {"300-byte reason cut to 255", Step::STALE, long300, true, long300.substr(0, 255)},
        {"permissions in an update change nothing", Step::PERMS, "other", false, ""},
    };
    RT_Message image = make_msg("S", {{1, "one"}});
    // Permissions come from the image only; the 2 is the length of "P1".
    image.set_permissions("P1", 2);
    RT_RecordInternal r(image);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Each step sends a plain update of field 1 plus its own extra; a plain update clears the
        // stale mark and an error sets it with the error text as reason.
        RT_Message m = make_msg("S", {{1, "x"}});
        if (s.kind == Step::ERROR)
            m.set_error(RT_E_NOT_FOUND, s.text.data(), static_cast<int>(s.text.size()));
        if (s.kind == Step::STALE)
            m.set_stale(true, s.text.data(), static_cast<int>(s.text.size()));
        if (s.kind == Step::PERMS)
            m.set_permissions(s.text.data(), static_cast<int>(s.text.size()));
        EXPECT_EQ(RT_NO_ERROR, r.apply(m, true));
        EXPECT_EQ(s.stale, r.is_stale());
        int size = -1;
        const char* reason = r.get_stale_reason(&size);
        if (s.stale) {
            ASSERT_NE(nullptr, reason);
            EXPECT_EQ(s.reason, std::string(reason, static_cast<size_t>(size)));
        } else {
            // A record that is not stale has no reason at all: null with size 0.
            EXPECT_EQ(nullptr, reason);
            EXPECT_EQ(0, size);
        }
        // Every update, including one carrying permissions, leaves the image's "P1" in place.
        const char* p = r.get_permissions(&size);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ("P1", std::string(p, static_cast<size_t>(size)));
    }
    // Set directly: null permissions remove them, empty ones are kept.
    r.set_permissions("", 0);
    EXPECT_TRUE(r.is_permissioned());
    r.set_permissions(nullptr, 0);
    EXPECT_FALSE(r.is_permissioned());
    // Setting the reason directly also cuts it to 255 bytes, as does setting permissions directly
    // below.
    r.set_stale(true, long300.data(), 300);
    int size = 0;
    r.get_stale_reason(&size);
    EXPECT_EQ(255, size);
    r.set_permissions(long300.data(), 300);
    const char* p = r.get_permissions(&size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(long300.substr(0, 255), std::string(p, static_cast<size_t>(size)));
    // Both survive a copy.
    RT_RecordInternal copy(r);
    copy.get_permissions(&size);
    EXPECT_EQ(255, size);
    copy.get_stale_reason(&size);
    EXPECT_EQ(255, size);
    // Clearing the stale mark ignores the text passed with it.
    r.set_stale(false, "ignored", 7);
    EXPECT_FALSE(r.is_stale());
}

TEST_F(RecordTest, CheckAndSet) {
    RT_RecordInternal r(make_msg("C", {{5, "12.5"}, {6, "x"}}));
    // A copy of the whole used block, to show a matching value rewrites nothing.
    const std::string before(reinterpret_cast<const char*>(r.data.get()), r.used);
    // 1 means the stored value already equals the one given, and nothing is written.
    EXPECT_EQ(1, r.check_and_set(5, "12.5", 4));
    EXPECT_EQ(before, std::string(reinterpret_cast<const char*>(r.data.get()), r.used));
    // 0 means the value differed and was stored, even when it needs a longer slot, as "12.60"
    // does.
    EXPECT_EQ(0, r.check_and_set(5, "12.6", 4));
    EXPECT_EQ("12.6", value(r, 5));
    EXPECT_EQ(0, r.check_and_set(5, "12.60", 5));
    EXPECT_EQ("12.60", value(r, 5));
    EXPECT_EQ(1, r.check_and_set(6, "x", 1));
    // "x" to empty is a change, giving 0; the same empty value again matches, giving 1.
    EXPECT_EQ(0, r.check_and_set(6, "", 0));
    EXPECT_EQ(1, r.check_and_set(6, "", 0));
    // -1 for an id the record has no slot for, or a value over 255 bytes; neither touches the
    // stored value.
    EXPECT_EQ(-1, r.check_and_set(7, "x", 1));
    EXPECT_EQ(-1, r.check_and_set(5, "x", 256));
    EXPECT_EQ("12.60", value(r, 5));
}

TEST_F(RecordTest, SetRefusesWhatDoesNotFit) {
    RT_RecordInternal r(make_msg("C", {{5, "v"}}));
    const std::string big(256, 'b');
    // A 256-byte value or a negative size is refused with RT_E_LIMIT.
    EXPECT_EQ(RT_E_LIMIT, r.set(5, big.data(), 256));
    EXPECT_EQ(RT_E_LIMIT, r.set(5, "x", -1));
    EXPECT_EQ(RT_E_NOT_FOUND, r.set(6, "x", 1));
    // 5 + 65536 is refused rather than taken for id 5, so ids are not reduced to their low 16
    // bits.
    EXPECT_EQ(RT_E_NOT_FOUND, r.set(5 + 65536, "x", 1));
    EXPECT_EQ("v", value(r, 5));
    EXPECT_EQ(RT_NO_ERROR, r.set(5, big.data(), 255));
    EXPECT_EQ(big.substr(0, 255), value(r, 5));
}

TEST_F(RecordTest, SetWithValueFromTheSameRecord) {
    const std::string longer(200, 'L');
    RT_RecordInternal r(make_msg("A", {{1, "s"}, {2, longer}, {3, "t"}}));
    // Slot 1 must grow (block reallocated, later slots moved) while its new
    // value lies in slot 2 of the same block.
    int size = 0;
    const char* inside = r.get(2, &size);
    // The source pointer lies in slot 2 of the block that must grow, so the value has to survive
    // the move.
    EXPECT_EQ(RT_NO_ERROR, r.set(1, inside, size));
    EXPECT_EQ(longer, value(r, 1));
    EXPECT_EQ(longer, value(r, 2));
    EXPECT_EQ("t", value(r, 3));
    inside = r.get(1, &size);
    // The same with check_and_set, from slot 1 into slot 3.
    EXPECT_EQ(0, r.check_and_set(3, inside, size));
    EXPECT_EQ(longer, value(r, 3));
}

TEST_F(RecordTest, LongKeysRefused) {
    const std::string k255(255, 'k'), k256(256, 'k');
    rt_errno err = RT_NO_ERROR;
    std::unique_ptr<RT_RecordInternal> ok =
        RT_RecordInternal::build(make_msg(k255, {{1, "v"}}), &err);
    ASSERT_TRUE(ok);
    EXPECT_EQ(RT_NO_ERROR, err);
    int size = 0;
    ok->get_key(&size);
    EXPECT_EQ(255, size);

    EXPECT_FALSE(RT_RecordInternal::build(make_msg(k256, {{1, "v"}}), &err));
    EXPECT_EQ(RT_E_LIMIT, err);
    // The constructor refuses the same key by throwing std::length_error.
    EXPECT_THROW(RT_RecordInternal r(make_msg(k256, {})), std::length_error);

    // The handle keeps such a message as it is, and reports the refusal.
    RT_Record h(make_msg(k256, {{1, "v"}}));
    EXPECT_TRUE(h.holds_message());
    EXPECT_EQ("v", value(h, 1));
    RT_Record empty;
    // Applying such a message to an empty handle is refused and leaves it without a record.
    EXPECT_EQ(RT_E_LIMIT, empty.apply(make_msg(k256, {{1, "v"}}), true));
    EXPECT_FALSE(empty.holds_record());
    // A held message with such a key refuses the update and keeps its old value.
    EXPECT_EQ(RT_E_LIMIT, h.apply(make_msg(k256, {{1, "w"}}), true));
    EXPECT_EQ("v", value(h, 1));
}

TEST_F(RecordTest, LargestRecordFitsItsOffsets) {
    // 254 values of 255 bytes behind a 255-byte key: the largest block.
    Fields image;
    // Ids 0 to 126 go into the image and 127 to 253 arrive through a union expansion, so both
    // building and growing reach the largest size.
    for (int i = 0; i < 127; ++i)
        image.push_back({i, std::string(255, static_cast<char>('a' + i % 26))});
    RT_Record rec;
    // With one extra byte per slot as in the storage test, the block is 256 + 254 × 256 = 65280
    // bytes.
    ASSERT_EQ(RT_NO_ERROR, rec.apply(make_msg(std::string(255, 'K'), image), true));
    Fields more;
    for (int i = 127; i < 254; ++i) more.push_back({i, std::string(255, 'z')});
    EXPECT_EQ(RT_NO_ERROR, rec.apply(make_msg(std::string(255, 'K'), more), true));
    ASSERT_EQ(254, rec.count());
    for (int i = 0; i < 127; ++i) EXPECT_EQ(image[static_cast<size_t>(i)].second, value(rec, i));
    for (int i = 127; i < 254; ++i) EXPECT_EQ(std::string(255, 'z'), value(rec, i));
    EXPECT_EQ(std::string(255, 'K'), key_of(rec));
}

TEST_F(RecordTest, ToMessage) {
    RT_Message image = make_msg("TM", {{30, "c"}, {10, "a"}, {20, ""}});
    image.set_permissions("perm", 4);
    image.set_stale(true, "old", 3);
    RT_RecordInternal r(image);
    RT_Message out;
    // The record writes a complete, non-error response with key, permissions, stale state and
    // reason, and fields in ascending id order.
    r.to_message(&out);
    int size = 0;
    EXPECT_STREQ("TM", out.get_key(&size));
    EXPECT_STREQ("perm", out.get_permissions(&size));
    EXPECT_TRUE(out.is_stale());
    EXPECT_STREQ("old", out.get_stale_reason(&size));
    EXPECT_TRUE(out.is_complete());
    EXPECT_TRUE(out.is_response());
    EXPECT_FALSE(out.is_error());
    ASSERT_EQ(3, out.count());
    int fid = 0;
    out.get_by_idx(0, &fid, &size);
    EXPECT_EQ(10, fid);
    out.get_by_idx(2, &fid, &size);
    EXPECT_EQ(30, fid);
    EXPECT_EQ("", out.get(20).to_string());
    // An empty value is written as a present field, not left out.
    EXPECT_TRUE(out.exists(20));

    // Without stale state or permissions neither appears.
    RT_RecordInternal plain(make_msg("P", {{1, "x"}}));
    RT_Message out2;
    plain.to_message(&out2);
    EXPECT_FALSE(out2.is_stale());
    EXPECT_FALSE(out2.is_permissioned());
}

TEST_F(RecordTest, CopyAndSwap) {
    RT_Message image = make_msg("CP", {{1, "one"}, {2, "two"}});
    image.set_stale(true, "why", 3);
    RT_RecordInternal a(image);
    a.apply(make_msg("CP", {{1, "uno"}}), true);
    a.set_stale(true, "why", 3);
    // A copy shares the source's schema entry, adding one reference, and is counted as a copy
    // construction.
    RT_RecordInternal b(a);
    EXPECT_TRUE(b.is_stale());
    EXPECT_EQ(1u, RT_RecordInternal::num_copy_constructions.load());
    EXPECT_EQ(a.schema, b.schema);
    EXPECT_EQ(2u, a.schema->ref_count());
    // Updating the copy leaves the source's values alone, and, being a plain update, clears only
    // the copy's stale mark.
    b.apply(make_msg("CP", {{2, "dos"}}), true);
    EXPECT_EQ("two", value(a, 2));
    EXPECT_EQ("dos", value(b, 2));
    EXPECT_TRUE(b.is_stale() == false);
    EXPECT_TRUE(a.is_stale());
    // a counts its construction and one apply; b inherits a's 2 and adds its own apply.
    EXPECT_EQ(2u, a.num_apply_upds);
    EXPECT_EQ(3u, b.num_apply_upds);

    RT_RecordInternal c(make_msg("OTHER", {{9, "nine"}}));
    c.hash = 77;
    // Assignment takes a's contents and key "CP", of size 2, but c keeps its own hash.
    c = a;
    EXPECT_EQ(77u, c.hash); // assignment keeps links and hash
    EXPECT_EQ("uno", value(c, 1));
    int size = 0;
    c.get_key(&size);
    EXPECT_EQ(2, size);
}

TEST_F(RecordTest, PrintForm) {
    RT_RecordInternal r(make_msg("K", {{10, "ABC"}, {2, ""}}));
    std::ostringstream os;
    os << r;
    std::ostringstream expect;
    // The header shows key length, update count, field count, schema id and used/cap, followed by
    // one line per field in id order, named {NOMAP} when no name function is set.
    expect << "R: key(1): K upds: 1 num_fids: 2 schema:" << r.schema->schema_id()
           << "/1 used: " << r.used << "/" << r.cap << "\n"
           << "{NOMAP}[2] Val= Size=0\n"
           << "{NOMAP}[10] Val=ABC Size=3\n";
    EXPECT_EQ(expect.str(), os.str());
}

namespace names {
bool lookup(int fid, std::string* name) {
    *name = fid == 10 ? "BID" : "????";
    return true;
}
} // namespace names

TEST_F(RecordTest, PrintFormWithDefaultFieldMap) {
    // The name function is set for the whole library, so it is cleared right after printing to
    // keep later tests on {NOMAP}.
    detail::set_default_field_name_fn(&names::lookup);
    RT_RecordInternal r(make_msg("K", {{10, "ABC"}, {2, ""}}));
    std::ostringstream os;
    os << r;
    detail::set_default_field_name_fn(nullptr);
    std::ostringstream expect;
    expect << "R: key(1): K upds: 1 num_fids: 2 schema:" << r.schema->schema_id()
           << "/1 used: " << r.used << "/" << r.cap << "\n"
           << "????[2] Val= Size=0\n"
           << "BID[10] Val=ABC Size=3\n";
    EXPECT_EQ(expect.str(), os.str());
}

TEST_F(RecordTest, ClosedSchemaDropsNewIdsWithoutThrowing) {
    RT_Record rec(make_msg("Z", {{1, "a"}, {2, "b"}}));
    SchemaDB::close();
    rt_errno rc = RT_NO_ERROR;
    // After close a new id cannot be interned: the call reports RT_E_SHUTDOWN without throwing,
    // but ids 1 and 2 are still updated.
    EXPECT_NO_THROW(rc = rec.apply(make_msg("Z", {{1, "A"}, {3, "c"}, {2, "B"}}), true));
    EXPECT_EQ(RT_E_SHUTDOWN, rc);
    EXPECT_EQ("A", value(rec, 1));
    EXPECT_EQ("B", value(rec, 2));
    EXPECT_FALSE(rec.exists(3));
    // Copies still work (they share the entry); new records are refused.
    RT_Record copy(rec);
    EXPECT_EQ("A", value(copy, 1));
    RT_Record fresh;
    EXPECT_EQ(RT_E_SHUTDOWN, fresh.apply(make_msg("N", {{1, "x"}}), true));
    EXPECT_FALSE(fresh.holds_record());
    // Once both handles drop their shared entry, the closed store holds none.
    copy.clear();
    rec.clear();
    EXPECT_FALSE(SchemaDB::stats().exists);
}

// A random walk of updates against a std::map: values growing, shrinking,
// new ids (some sharing their low 11 bits), stale marks in between.
// Updates carrying the ids of the one before reuse its positions: they must
// follow the record when its set grows, and not travel with a copy or swap.
TEST_F(RecordTest, RepeatedUpdateIdsFollowTheSet) {
    const Fields upd = {{30, "c"}, {10, "a"}};
    RT_RecordInternal r(make_msg("RP", {{10, "A"}, {20, "B"}, {30, "C"}}));
    // The same id list twice in a row, so the second update can reuse positions found by the
    // first.
    ASSERT_EQ(RT_NO_ERROR, r.apply(make_msg("RP", upd), true));
    ASSERT_EQ(RT_NO_ERROR, r.apply(make_msg("RP", {{30, "cc"}, {10, "aa"}}), true));
    // A new smallest id shifts every position.
    ASSERT_EQ(RT_NO_ERROR, r.apply(make_msg("RP", {{5, "e"}}), true));
    // The repeated list must be matched against the grown set, in which 10 and 30 no longer have
    // their old positions.
    ASSERT_EQ(RT_NO_ERROR, r.apply(make_msg("RP", {{30, "x"}, {10, "y"}}), true));
    EXPECT_EQ("e", value(r, 5));
    EXPECT_EQ("y", value(r, 10));
    EXPECT_EQ("B", value(r, 20));
    EXPECT_EQ("x", value(r, 30));

    RT_RecordInternal other(make_msg("OT", {{1, "1"}, {10, "2"}, {30, "3"}, {40, "4"}}));
    // other learns positions for its own four-id set before the assignment replaces it.
    ASSERT_EQ(RT_NO_ERROR, other.apply(make_msg("OT", upd), true));
    other = r; // other's positions belong to its old set
    // The assigned set has no id 1 or 40, and the update must be placed by that set, leaving 5 and
    // 20 as they were.
    ASSERT_EQ(RT_NO_ERROR, other.apply(make_msg("OT", upd), true));
    EXPECT_EQ("a", value(other, 10));
    EXPECT_EQ("c", value(other, 30));
    EXPECT_EQ("B", value(other, 20));
    EXPECT_EQ("e", value(other, 5));
}

TEST_F(RecordTest, ModelBasedApply) {
    // A fixed seed makes every run of the walk the same.
    std::mt19937 rng(20240607);
    std::vector<int> pool;
    // Forty spread ids, then 7, 2055 and 4103, which share their low 11 bits, and 65535.
    for (int i = 0; i < 40; ++i) pool.push_back(i * 97 % 3000);
    pool.push_back(7);
    pool.push_back(7 + 2048);
    pool.push_back(7 + 4096);
    pool.push_back(65535);
    for (int run = 0; run < 20; ++run) {
        RT_Record rec;
        Ref ref;
        Fields fields;
        for (int step = 0; step < 60; ++step) {
            // Often the ids of the step before, in the same order, with new values.
            const bool again = !fields.empty() && rng() % 2 == 0;
            if (again) {
                for (auto& f : fields) {
                    // Most values are under 12 bytes; one in four may be up to 255, enough to
                    // force slot growth.
                    const size_t len = rng() % 4 == 0 ? rng() % 256 : rng() % 12;
                    f.second.assign(len, static_cast<char>('a' + rng() % 26));
                }
            } else {
                fields.clear();
            }
            std::map<int, bool> seen;
            // A repeated step adds no ids, so the message carries exactly the ids of the step
            // before; a new step draws 1 to 12, skipping repeats.
            const int n = again ? 0 : 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < n; ++i) {
                const int fid = pool[rng() % pool.size()];
                if (seen[fid]) continue;
                seen[fid] = true;
                const size_t len = rng() % 4 == 0 ? rng() % 256 : rng() % 12;
                fields.push_back({fid, std::string(len, static_cast<char>('a' + rng() % 26))});
            }
            RT_Message m = make_msg("MODEL", fields);
            // About one update in ten is marked stale, and the record's mark must follow each
            // update.
            if (rng() % 10 == 0) m.set_stale(true, "s", 1);
            ASSERT_EQ(RT_NO_ERROR, rec.apply(m, true));
            // Updated only after the apply, so the model holds the union of everything sent.
            for (const auto& f : fields) ref[f.first] = f.second;

            // The record must match the model in count, in ascending id order and value by value.
            ASSERT_EQ(static_cast<int>(ref.size()), rec.count());
            ASSERT_EQ(m.is_stale(), rec.is_stale());
            std::vector<int> ids = ids_in_order(rec);
            Ref::const_iterator r = ref.begin();
            for (size_t i = 0; i < ids.size(); ++i, ++r) {
                ASSERT_EQ(r->first, ids[i]);
                ASSERT_EQ(r->second, value(rec, r->first)) << "fid " << r->first;
            }
            // Every fifteenth step a copy must read the same as the record.
            if (step % 15 == 0) {
                RT_Record copy(rec);
                ASSERT_EQ(ids, ids_in_order(copy));
                for (const auto& e : ref) ASSERT_EQ(e.second, value(copy, e.first));
            }
        }
    }
}

TEST_F(RecordTest, CountersFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t]() {
            // Each thread works on its own record, so only the shared static counters are
            // contended.
            RT_Record rec(make_msg("T" + std::to_string(t), {{1, "a"}, {2, "b"}}));
            for (int i = 0; i < 300; ++i) {
                const std::string v(static_cast<size_t>(1 + i % 200), 'x');
                // Ids 100 to 149 are new on the first fifty rounds, so each thread causes at least
                // 50 schema expansions.
                rec.apply(make_msg("T", {{1, v}, {100 + i % 50, v}}), true);
            }
            RT_Record copy(rec);
        });
    }
    for (std::thread& th : threads) th.join();
    // One copy per thread, four in all.
    EXPECT_EQ(4u, RT_RecordInternal::num_copy_constructions.load());
    EXPECT_GE(RT_RecordInternal::num_schema_expansions.load(), 4u * 50u);
}

// ---------------------------------------------------------------- handle

TEST_F(RecordTest, EmptyHandleReadsAsAbsent) {
    RT_Record e;
    int size = -1, fid = -1;
    // Every read of an empty handle reports absence: null pointers with sizes and ids zeroed.
    EXPECT_EQ(nullptr, e.get(1, &size));
    EXPECT_EQ(0, size);
    EXPECT_FALSE(e.get(1));
    EXPECT_EQ(nullptr, e.get_by_idx(0, &fid, &size));
    EXPECT_EQ(0, fid);
    EXPECT_EQ(0u, key_of(e).size());
    EXPECT_EQ(0, e.count());
    EXPECT_TRUE(e.empty());
    EXPECT_FALSE(e.exists(1));
    EXPECT_FALSE(e.is_stale());
    EXPECT_EQ(nullptr, e.get_stale_reason(&size));
    EXPECT_FALSE(e.is_permissioned());
    EXPECT_TRUE(e.begin() == e.end());
    // Writes fail, with RT_E_NOT_FOUND or -1, and set_stale does nothing.
    EXPECT_EQ(RT_E_NOT_FOUND, e.set(1, "x", 1));
    EXPECT_EQ(-1, e.check_and_set(1, "x", 1));
    e.set_stale(true, "x", 1);
    EXPECT_FALSE(e.is_stale());

    // Copying or assigning an empty handle gives an empty handle, even over one that held a
    // record.
    RT_Record copy(e);
    EXPECT_FALSE(copy.holds_record() || copy.holds_message());
    RT_Record full(make_msg("F", {{1, "v"}}));
    full = e;
    EXPECT_FALSE(full.holds_record() || full.holds_message());
    std::ostringstream os;
    os << e;
    EXPECT_EQ("Key:  (NumFids = 0)\n", os.str());
}

enum Form { EMPTY, RECORD, MESSAGE };

// RECORD builds a record through apply, MESSAGE adopts a heap message with ids in the order 2, 1,
// EMPTY stays empty.
RT_Record make_form(Form f, const std::string& key) {
    RT_Record r;
    if (f == RECORD) r.apply(make_msg(key, {{2, "two"}, {1, "one"}}), true);
    if (f == MESSAGE) r.adopt_message(new RT_Message(make_msg(key, {{2, "two"}, {1, "one"}})));
    return r;
}

TEST_F(RecordTest, CopiesAndAssignmentsAcrossForms) {
    const Form forms[] = {EMPTY, RECORD, MESSAGE};
    for (Form src : forms) {
        for (Form dst : forms) {
            SCOPED_TRACE(std::to_string(src) + "->" + std::to_string(dst));
            RT_Record s = make_form(src, "SRC");
            RT_Record d = make_form(dst, "DST");
            // Every source form is assigned over every target form.
            d = s;
            if (src == EMPTY) {
                EXPECT_FALSE(d.holds_record() || d.holds_message());
                continue;
            }
            EXPECT_TRUE(d.holds_record()); // copies are always records
            EXPECT_EQ("SRC", key_of(d));
            // Ids come out ascending even when the source held a message in the order 2, 1.
            EXPECT_EQ(std::vector<int>({1, 2}), ids_in_order(d));
            // Independent of the source.
            d.set(1, "ONE", 3);
            EXPECT_EQ("one", value(s, 1));
            RT_Record c(s);
            EXPECT_TRUE(c.holds_record());
            EXPECT_EQ("two", value(c, 2));
            // Clearing the source must not reach the copy made from it.
            s.clear();
            EXPECT_EQ("two", value(c, 2));
        }
    }
    RT_Record self = make_form(RECORD, "SELF");
    RT_Record& alias = self;
    // Self-assignment through a reference keeps the content.
    self = alias;
    EXPECT_EQ("one", value(self, 1));
}

TEST_F(RecordTest, ResetLeavesKeyOnlyMessageThenApplyBuildsRecord) {
    RT_Record r = make_form(RECORD, "OLD");
    // reset drops the record and keeps a message holding only the new key, returning true.
    EXPECT_TRUE(r.reset("NEW", 3));
    EXPECT_TRUE(r.holds_message());
    EXPECT_FALSE(r.holds_record());
    EXPECT_EQ("NEW", key_of(r));
    EXPECT_EQ(0, r.count());
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.reset("NEWER", 5)); // the message is reused
    EXPECT_EQ("NEWER", key_of(r));

    // Applying with expansion to the key-only message builds a record, in ascending id order.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("NEWER", {{7, "x"}, {3, "y"}}), true));
    EXPECT_TRUE(r.holds_record());
    EXPECT_FALSE(r.holds_message());
    EXPECT_EQ(std::vector<int>({3, 7}), ids_in_order(r));

    // Without expansion a key-only message becomes a record without fields.
    RT_Record k;
    k.reset("K", 1);
    EXPECT_EQ(RT_NO_ERROR, k.apply(make_msg("K", {{7, "x"}}), false));
    EXPECT_TRUE(k.holds_record());
    EXPECT_EQ(0, k.count());
    EXPECT_EQ("K", key_of(k));
}

TEST_F(RecordTest, MessageFormReadsLikeTheMessage) {
    RT_Message* m = new RT_Message(make_msg("M", {{30, "c"}, {10, "a"}, {20, "b"}}));
    RT_Record r;
    r.adopt_message(m);
    EXPECT_EQ(m, r.get_message());
    EXPECT_EQ(std::vector<int>({30, 10, 20}), ids_in_order(r)); // field order
    EXPECT_EQ("a", value(r, 10));
    int size = -1;
    const char* reason = r.get_stale_reason(&size);
    ASSERT_NE(nullptr, reason); // a message shows an empty text
    EXPECT_EQ(0, size);
    // The record form returns null where the message form returned an empty text.
    EXPECT_EQ(nullptr, make_form(RECORD, "R").get_stale_reason(&size));
    EXPECT_EQ(0, size);

    // The message form takes a new id through set, then check_and_set reports the change with 0.
    EXPECT_EQ(RT_NO_ERROR, r.set(40, "d", 1));
    EXPECT_EQ(0, r.check_and_set(40, "e", 1));
    EXPECT_EQ("e", value(r, 40));
    // Stale state and reason are set on the held message.
    r.set_stale(true, "gone", 4);
    EXPECT_TRUE(r.is_stale());
    EXPECT_EQ("gone", r.get_stale_reason().to_string());

    // A full message refuses a new id, and the handle says so.
    RT_Record full;
    Fields many;
    for (int i = 0; i < 254; ++i) many.push_back({i, "v"});
    full.adopt_message(new RT_Message(make_msg("F", many)));
    // A message of 254 fields refuses a new id: RT_E_LIMIT from set, -1 from check_and_set.
    EXPECT_EQ(RT_E_LIMIT, full.set(999, "x", 1));
    EXPECT_EQ(-1, full.check_and_set(999, "x", 1));

    // Applying turns it into a record in id order.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("M", {{10, "A"}}), true));
    EXPECT_TRUE(r.holds_record());
    EXPECT_EQ(std::vector<int>({10, 20, 30, 40}), ids_in_order(r));
    EXPECT_EQ("A", value(r, 10));
    // The update was plain, so the record built from it is not stale.
    EXPECT_TRUE(r.is_stale() == false);
}

// One text read without a size, as a C string, and with its size.
void expect_c_string(const char* what, const std::string& want,
                     const std::function<const char*(int*)>& get) {
    // Called once with no size, where the text must be NUL-terminated at its full length, and once
    // with a size that must not count the NUL.
    SCOPED_TRACE(what);
    const char* c = get(nullptr);
    int n = -1;
    const char* p = get(&n);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(want.size(), std::strlen(c));
    EXPECT_EQ(want, std::string(c));
    EXPECT_EQ(want, std::string(p, static_cast<size_t>(n)));
}

// Every text a record keeps ends with a NUL that its size does not count, in
// either form of the handle, and after the block is copied, grown or
// rebuilt for a larger set of ids. The key is the row's text too (a record
// takes an empty key, which no subscription has).
TEST_F(RecordTest, KeptTextsReadAsCStrings) {
    // Empty, short, medium and the longest 255-byte text, each used as key, reason and permissions
    // at once.
    const std::string texts[] = {"", "p", "Server Closed Connection", std::string(255, 't')};
    for (const std::string& text : texts) {
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
        const int size = static_cast<int>(text.size());
        RT_Message m = make_msg(text, {{1, "v"}, {2, "w"}});
        m.set_permissions(text.data(), size);
        m.set_stale(true, text.data(), size);
        // Adds id 3 with a 255-byte value and empties id 1, so applying it expands the set and
        // grows the block.
        RT_Message grown = make_msg(text, {{3, std::string(255, 'n')}, {1, ""}});
        grown.set_stale(true, text.data(), size);

        std::vector<std::pair<const char*, std::unique_ptr<RT_Record>>> forms;
        // Handles are kept on the heap so each form is reached through one pointer.
        forms.emplace_back("record form", new RT_Record(m));
        forms.emplace_back("copy", new RT_Record(*forms.back().second));
        forms.emplace_back("slot grown", new RT_Record(m));
        // Slot 2 grows to 255 bytes, moving what follows it in the block.
        ASSERT_EQ(RT_NO_ERROR, forms.back().second->set(2, std::string(255, 'g').data(), 255));
        forms.emplace_back("set of ids expanded", new RT_Record(m));
        ASSERT_EQ(RT_NO_ERROR, forms.back().second->apply(grown, true));
        ASSERT_EQ(3, forms.back().second->count());
        forms.emplace_back("message form", new RT_Record());
        forms.back().second->adopt_message(new RT_Message(m));
        for (const auto& f : forms) {
            SCOPED_TRACE(f.first);
            const RT_Record& r = *f.second;
            EXPECT_EQ(f.first != std::string("message form"), r.holds_record());
            expect_c_string("key", text, [&](int* n) { return r.get_key(n); });
            ASSERT_TRUE(r.is_stale());
            expect_c_string("stale reason", text, [&](int* n) { return r.get_stale_reason(n); });
            // A message keeps no empty permissions, so neither form has them.
            ASSERT_EQ(!text.empty(), r.is_permissioned());
            if (r.is_permissioned())
                expect_c_string("permissions", text, [&](int* n) { return r.get_permissions(n); });
        }
    }
}

// The kept message changed in place and applied to its own record: the
// handle keeps it (whoever holds the message may still read it).
TEST_F(RecordTest, KeptMessageAppliedToItselfStays) {
    RT_Message* m = new RT_Message(make_msg("M", {{10, "a"}}));
    RT_Record r;
    r.adopt_message(m);
    // The held message is changed through its own pointer after adoption, giving it a new id 150.
    m->set(150, "0", 1);
    // Applying that same message must keep the message form rather than rebuild a record from it.
    EXPECT_EQ(RT_NO_ERROR, r.apply(*m, true));
    EXPECT_TRUE(r.holds_message());
    EXPECT_EQ(m, r.get_message());
    EXPECT_EQ("0", value(r, 150));
    EXPECT_EQ("a", value(r, 10));
}

TEST_F(RecordTest, RecordFormSetAndPrint) {
    RT_Record r = make_form(RECORD, "P");
    // The record has only ids 1 and 2, so id 5 is not found.
    EXPECT_EQ(RT_E_NOT_FOUND, r.set(5, "x", 1));
    EXPECT_EQ(RT_NO_ERROR, r.set(RT_FidField(1, RT_Field("uno", 3))));
    // An empty RT_Field is refused: RT_E_INVAL from set, -1 from check_and_set.
    EXPECT_EQ(RT_E_INVAL, r.set(1, RT_Field()));
    EXPECT_EQ(1, r.check_and_set(1, RT_Field("uno", 3)));
    EXPECT_EQ(-1, r.check_and_set(1, RT_Field()));
    RT_FidField f = r.get_by_idx(1);
    EXPECT_EQ(2, f.fid);
    EXPECT_EQ("two", f.data.to_string());
    // A position past the end reads as id 0.
    EXPECT_EQ(0, r.get_by_idx(2).fid);
    RT_Record::const_iterator it = r.begin();
    // Post-increment yields the old position and then moves on.
    EXPECT_EQ(1, (it++)->fid);
    EXPECT_EQ(2, it->fid);
    std::ostringstream os;
    os << r;
    // The handle's print form differs from the internal record's: key and field count, then one
    // indented line per field.
    EXPECT_EQ(
        "Key: P (NumFids = 2)\n     {NOMAP}[1] Val = uno Size=3\n     {NOMAP}[2] Val = two "
        "Size=3\n",
        os.str());
}

// A stand-in for the record cache: records filed by key, a lock count.
struct FakeCache {
    // Cached records filed by key and owned by the table; locks counts views handed out less
    // releases, links and unlinks count refiling.
    std::map<std::string, RT_RecordInternal*> table;
    int locks = 0;
    int unlinks = 0;
    int links = 0;

    // The library sees only an opaque RT_FidCacheImpl pointer; it goes into each view and comes
    // back to every op as c.
    static FakeCache* of(RT_FidCacheImpl* c) { return reinterpret_cast<FakeCache*>(c); }
    RT_FidCacheImpl* handle() { return reinterpret_cast<RT_FidCacheImpl*>(this); }
    static std::string key(const RT_RecordInternal* r) {
        int n = 0;
        const char* k = r->get_key(&n);
        return std::string(k, static_cast<size_t>(n));
    }
    // Each view handed out counts one lock, which the first op must give back.
    RT_Record* find(const std::string& k) {
        auto it = table.find(k);
        if (it == table.end()) return nullptr;
        ++locks;
        return new RT_Record(handle(), it->second);
    }
    // Deletes every record still filed.
    ~FakeCache() {
        for (auto& e : table) delete e.second;
    }
};

// The ops, in order: give back a lock, look up a cached record by key, unfile a record under its
// key, and file it under its current key.
const RT_RecordViewOps kFakeOps = {
    [](RT_FidCacheImpl* c) { --FakeCache::of(c)->locks; },
    [](RT_FidCacheImpl* c, const char* k, int n) -> RT_RecordInternal* {
        auto& t = FakeCache::of(c)->table;
        auto it = t.find(std::string(k, static_cast<size_t>(n)));
        return it == t.end() ? nullptr : it->second;
    },
    [](RT_FidCacheImpl* c, RT_RecordInternal* r) {
        ++FakeCache::of(c)->unlinks;
        FakeCache::of(c)->table.erase(FakeCache::key(r));
    },
    [](RT_FidCacheImpl* c, RT_RecordInternal* r) {
        ++FakeCache::of(c)->links;
        FakeCache::of(c)->table[FakeCache::key(r)] = r;
    },
};

class RecordViewTest : public RecordTest {
protected:
    // Ops are installed before the cache is filled with A and B, whose id 1 holds "A1" and "B1".
    void SetUp() override {
        RecordTest::SetUp();
        set_record_view_ops(&kFakeOps);
        cache_.reset(new FakeCache());
        for (const char* k : {"A", "B"})
            cache_->table[k] = new RT_RecordInternal(make_msg(k, {{1, std::string(k) + "1"}}));
    }
    void TearDown() override {
        // Checked before the cache goes, since a view still holding its lock would leave the count
        // above zero.
        EXPECT_EQ(0, cache_->locks) << "a view did not release the lock exactly once";
        cache_.reset();
        set_record_view_ops(nullptr);
        RecordTest::TearDown();
    }
    std::unique_ptr<FakeCache> cache_;
};

TEST_F(RecordViewTest, ViewReadsAndReleasesOnce) {
    std::unique_ptr<RT_Record> v(cache_->find("A"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is_view());
    EXPECT_EQ(1, cache_->locks);
    EXPECT_EQ("A1", value(*v, 1));
    EXPECT_EQ("A", key_of(*v));
    // clear gives the lock back and ends the view.
    v->clear();
    EXPECT_EQ(0, cache_->locks);
    EXPECT_FALSE(v->is_view());
    v.reset(); // no second release
    EXPECT_EQ(2u, cache_->table.size());

    // A view iterates in ascending id order, like the record form.
    cache_->table["C"] = new RT_RecordInternal(make_msg("C", {{30, "c"}, {10, "a"}, {20, "b"}}));
    v.reset(cache_->find("C"));
    EXPECT_EQ(std::vector<int>({10, 20, 30}), ids_in_order(*v));
    v.reset();
}

TEST_F(RecordViewTest, CopyOfViewIsIndependentRecord) {
    RT_Record copy;
    {
        std::unique_ptr<RT_Record> v(cache_->find("B"));
        // Both copy assignment and copy construction from a view make standalone records that hold
        // no lock.
        copy = *v;
        RT_Record copy2(*v);
        EXPECT_FALSE(copy2.is_view());
        EXPECT_TRUE(copy2.holds_record());
    }
    // The view was destroyed at the end of the block, releasing its lock.
    EXPECT_EQ(0, cache_->locks);
    EXPECT_FALSE(copy.is_view());
    EXPECT_EQ("B1", value(copy, 1));
    copy.set(1, "changed", 7);
    // Changing the copy leaves the cached record alone.
    EXPECT_EQ("B1", value(*cache_->table["B"], 1));
}

TEST_F(RecordViewTest, ResetMovesOrEndsTheView) {
    std::unique_ptr<RT_Record> v(cache_->find("A"));
    // Reset to a filed key moves the view, keeping a single lock.
    EXPECT_TRUE(v->reset("B", 1));
    EXPECT_EQ(1, cache_->locks);
    EXPECT_EQ("B1", value(*v, 1));
    // Reset to a missing key returns false, gives the lock back and leaves the handle empty.
    EXPECT_FALSE(v->reset("C", 1));
    EXPECT_EQ(0, cache_->locks);
    EXPECT_FALSE(v->is_view());
    EXPECT_FALSE(v->holds_record() || v->holds_message());
}

TEST_F(RecordViewTest, AssignmentRefilesUnderTheNewKey) {
    RT_RecordInternal* viewed = cache_->table["A"];
    std::unique_ptr<RT_Record> v(cache_->find("A"));
    RT_Record src(make_msg("Z", {{1, "z1"}, {2, "z2"}}));
    *v = src;
    EXPECT_EQ(1, cache_->unlinks);
    EXPECT_EQ(1, cache_->links);
    EXPECT_TRUE(v->is_view());
    EXPECT_EQ(1, cache_->locks);
    EXPECT_EQ(0u, cache_->table.count("A"));
    ASSERT_EQ(viewed, cache_->table["Z"]); // the same cached record, new content
    EXPECT_EQ("z2", value(*v, 2));
    // Applying through the view changes the cached record.
    EXPECT_EQ(RT_NO_ERROR, v->apply(make_msg("Z", {{3, "z3"}}), true));
    EXPECT_EQ("z3", value(*viewed, 3));
    // An empty source leaves the cached record alone.
    *v = RT_Record();
    EXPECT_EQ("z3", value(*viewed, 3));
}

// A stale reason or permissions that the handle does not have: null in the
// record and view forms and when empty, "" in the message form. Whether it is
// there follows is_stale() / is_permissioned(), not the text: a stale record
// without a reason still has "". Present texts and the key read as C strings,
// with or without a size.
TEST_F(RecordViewTest, AbsentTextsAreNullOnlyOutsideTheMessageForm) {
    struct Row {
        bool stale;
        const char* reason;
        const char* permissions; // "" sends none
    };
    const Row rows[] = {
        {false, "", ""},      {true, "Server Closed Connection", ""}, {true, "", ""},
        {false, "", "P1 P2"}, {true, "Reconnecting", "P1"},
    };
    enum Form { RECORD_FORM, COPY, VIEW, MESSAGE_FORM, EMPTY_HANDLE };
    const char* names[] = {"record form", "copy", "view", "message form", "empty handle"};

    int row_no = 0;
    for (const Row& row : rows) {
        const std::string key = "K" + std::to_string(row_no++);
        RT_Message m = make_msg(key, {{1, "v"}});
        // The reason is passed as a C string with no size.
        if (row.stale) m.set_stale(true, row.reason);
        m.set_permissions(row.permissions);
        cache_->table[key] = new RT_RecordInternal(m);
        for (int f = RECORD_FORM; f <= EMPTY_HANDLE; ++f) {
            SCOPED_TRACE(key + " " + names[f]);
            std::unique_ptr<RT_Record> r;
            if (f == RECORD_FORM) r.reset(new RT_Record(m));
            // Copy-constructed from a temporary built from the message.
            if (f == COPY) r.reset(new RT_Record(RT_Record(m)));
            if (f == VIEW) r.reset(cache_->find(key));
            if (f == MESSAGE_FORM) {
                r.reset(new RT_Record());
                r->adopt_message(new RT_Message(m));
            }
            if (f == EMPTY_HANDLE) r.reset(new RT_Record());
            ASSERT_TRUE(r);
            ASSERT_EQ(f == VIEW, r->is_view());
            ASSERT_EQ(f == MESSAGE_FORM, r->holds_message());

            const bool held = f != EMPTY_HANDLE;
            const bool stale = held && row.stale;
            // Only non-empty permissions count as present.
            const bool permissioned = held && *row.permissions != 0;
            ASSERT_EQ(stale, r->is_stale());
            ASSERT_EQ(permissioned, r->is_permissioned());
            // The message form returns "" for an absent text where every other form returns null.
            const bool null_when_absent = f != MESSAGE_FORM;

            expect_c_string("key", held ? key : "", [&](int* n) { return r->get_key(n); });
            // A text that is present, or any text in the message form, must read as a C string; an
            // absent one elsewhere is null in both calls with size 0.
            auto check = [&](const char* what, bool present, const std::string& want,
                             const std::function<const char*(int*)>& get) {
                if (present || !null_when_absent) {
                    expect_c_string(what, present ? want : "", get);
                    return;
                }
                SCOPED_TRACE(what);
                int n = -1;
                EXPECT_EQ(nullptr, get(nullptr));
                EXPECT_EQ(nullptr, get(&n));
                EXPECT_EQ(0, n);
            };
            check("stale reason", stale, row.reason,
                  [&](int* n) { return r->get_stale_reason(n); });
            check("permissions", permissioned, row.permissions,
                  [&](int* n) { return r->get_permissions(n); });
            // The field forms mirror the pointers.
            EXPECT_EQ(stale || !null_when_absent, static_cast<bool>(r->get_stale_reason()));
            EXPECT_EQ(permissioned || !null_when_absent, static_cast<bool>(r->get_permissions()));
        }
    }
}

} // namespace
