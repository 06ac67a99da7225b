// Field maps: loading from XML (valid and malformed), lookups both ways, the
// default map, and printing of fields, messages and records with and without
// a default map, also while other threads replace it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "vorn/detail/RT_FieldMap.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/LogSiteLimit.h"

using namespace ZBV;
using vorn_test::LogFileCapture;

namespace {

// Tuples compare element by element, so one EXPECT_EQ on two Entries vectors checks names, ids,
// types, order and duplicates at once.
typedef std::tuple<std::string, int, int> Entry; // name, id, type
typedef std::vector<Entry> Entries;

// Reads the map back through the index accessors from 0 to count()-1, so the result shows entries
// in the order the map keeps them, duplicates included, without going through the name or id
// lookups.
Entries entries_of(const RT_FieldMap& m) {
    Entries out;
    for (unsigned int i = 0; i < m.count(); ++i)
        out.emplace_back(m.get_name_by_idx(i), m.get_id_by_idx(i), m.get_type_by_idx(i));
    return out;
}

// Builds one self-closing Field element with double-quoted attributes and a trailing newline, so
// each field the tests concatenate sits on its own short line.
std::string field(const std::string& name, const std::string& id, const std::string& type) {
    return "<Field name=\"" + name + "\" id=\"" + id + "\" type=\"" + type + "\"/>\n";
}

// One parameter row: a label printed on failure, the XML text to load, the entries expected back,
// and the warning expected in the log.
struct FileCase {
    const char* what;
    std::string text;
    Entries expected;
    const char* warning; // a log line that must appear, or null for none
};

class FieldMapFiles : public ::testing::TestWithParam<FileCase> {};

// Each row is loaded from memory without becoming the default map, then compared entry by entry
// while the log file is captured.
TEST_P(FieldMapFiles, LoadsTheseEntries) {
    const FileCase& c = GetParam();
    LogFileCapture log;
    RT_FieldMap* map = RT_FieldMap::create(c.text.data(), c.text.size(), false);
    ASSERT_NE(nullptr, map) << c.what;
    EXPECT_EQ(c.expected, entries_of(*map)) << c.what;
    // Without an expected warning, any WARN line in the captured log fails the row, so accepted
    // input must load silently.
    if (c.warning)
        EXPECT_TRUE(log.has(c.warning)) << c.what << "\n" << log.text();
    else
        EXPECT_FALSE(log.has("WARN")) << c.what << "\n" << log.text();
    RT_FieldMap::destroy(map);
}

// Source of the long names. The 200-character row stays on one line. The 300-character name is
// split at 150, so neither line reaches the 254-character limit that the last row checks: 29 + 150
// = 179 characters, then 150 + 3 = 153.
const std::string kLongName(300, 'L');

// Rows with worked values: "  42xyz" yields id 42 and "3.5" type 3. Id 65535 is accepted, while
// 65536, -1 and a 20-digit id are refused with a warning, and a following OK field still loads. A
// 20-digit type becomes 2147483647. The 300-character name split over two lines comes back as 300
// L's with the newline dropped. A comment line of 300 dashes stops reading, so B after it is lost
// while A before it stays.
const FileCase kFiles[] = {
    {"a plain file",
     "<?xml version=\"1.0\"?>\n<Fields>\n" + field("BID", "22", "4") + field("ASK", "25", "4") +
         field("SYMBOL", "3", "2") + "</Fields>\n",
     {Entry("BID", 22, 4), Entry("ASK", 25, 4), Entry("SYMBOL", 3, 2)},
     nullptr},
    {"quoting of any kind", "<Field name=BID id='22' type=4 />", {Entry("BID", 22, 4)}, nullptr},
    {"empty text", "", {}, nullptr},
    {"only other elements",
     "<Other name=\"A\" id=\"1\" type=\"2\"/><field name=\"B\" id=\"2\" type=\"2\"/>",
     {},
     nullptr},
    {"an element without one of the three attributes is skipped",
     "<Field id=\"1\" type=\"2\"/><Field name=\"A\" type=\"2\"/><Field name=\"A\" id=\"1\"/>" +
         field("B", "2", "3"),
     {Entry("B", 2, 3)},
     nullptr},
    {"duplicates are all kept, in reading order",
     field("A", "10", "1") + field("A", "20", "2") + field("B", "10", "3"),
     {Entry("A", 10, 1), Entry("A", 20, 2), Entry("B", 10, 3)},
     nullptr},
    {"an unknown type is kept as given",
     field("A", "1", "99") + field("B", "2", "-7"),
     {Entry("A", 1, 99), Entry("B", 2, -7)},
     nullptr},
    {"a text id or type reads as 0, a number's tail is ignored",
     field("A", "abc", "x") + field("B", "  42xyz", "3.5"),
     {Entry("A", 0, 0), Entry("B", 42, 3)},
     nullptr},
    {"the ends of the id range are taken",
     field("LO", "0", "1") + field("HI", "65535", "1"),
     {Entry("LO", 0, 1), Entry("HI", 65535, 1)},
     nullptr},
    {"an id above 65535 is refused, never wrapped",
     field("BIG", "65536", "1") + field("OK", "1", "1"),
     {Entry("OK", 1, 1)},
     "RT_FieldMap: field BIG has id 65536 outside 0-65535, ignored"},
    {"a negative id is refused",
     field("NEG", "-1", "1"),
     {},
     "RT_FieldMap: field NEG has id -1 outside 0-65535, ignored"},
    {"an id beyond any integer is refused",
     field("HUGE", "99999999999999999999", "1"),
     {},
     "field HUGE has id 99999999999999999999 outside"},
    {"a type beyond any integer saturates",
     field("T", "5", "99999999999999999999"),
     {Entry("T", 5, 2147483647)},
     nullptr},
    {"a long name is kept whole",
     field(kLongName.substr(0, 200), "7", "2"),
     {Entry(kLongName.substr(0, 200), 7, 2)},
     nullptr},
    {"a name longer than a line, split over lines, is kept whole",
     "<Field id=\"8\" type=\"2\" name=\"" + kLongName.substr(0, 150) + "\n" +
         kLongName.substr(150) + "\"/>",
     {Entry(kLongName, 8, 2)},
     nullptr},
    {"control characters in a refused field are escaped in the log",
     field("a\x01"
           "b",
           "70000", "1"),
     {},
     "field a\\x01b has id 70000"},
    {"an unterminated last element is dropped",
     field("A", "1", "2") + "<Field name=\"B\" id=\"2\" type=\"2\"",
     {Entry("A", 1, 2)},
     nullptr},
    {"an over-long line ends the file there",
     field("A", "1", "2") + "<!-- " + std::string(300, '-') + " -->\n" + field("B", "2", "2"),
     {Entry("A", 1, 2)},
     "line longer than 254 characters"},
};

// Each row of kFiles becomes its own test instance, so one failing text does not hide the others.
INSTANTIATE_TEST_SUITE_P(Texts, FieldMapFiles, ::testing::ValuesIn(kFiles));

// This test expects these limits to let ten lines through per log site and to count the rest; they
// are set again before the second part.
TEST(FieldMapFlood, AFileOfBadIdsWritesTenWarningsAndThenTheCountOfTheRest) {
    set_test_log_site_limits(LogSiteLimits{600000, 10});
    std::string text;
    // 200000 refused fields make the suppression visible: the map ends up empty, yet the log must
    // stay under 4096 bytes.
    const size_t kBad = 200000;
    for (size_t i = 0; i < kBad; ++i) text += field("F" + std::to_string(i), "70000", "1");
    LogFileCapture log;
    RT_FieldMap* map = RT_FieldMap::create(text.data(), text.size(), false);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0u, map->count());
    RT_FieldMap::destroy(map);
    EXPECT_EQ(10u, log.count("outside 0-65535, ignored"));
    EXPECT_TRUE(log.has("RT_FieldMap: field F0 has id 70000 outside 0-65535, ignored"));
    EXPECT_LT(log.text().size(), 4096u);

    // The interval ends (new limits end it at once): the next line reports the rest.
    set_test_log_site_limits(LogSiteLimits{600000, 10});
    // One more refused field after the new interval. The log must then hold the summary of the
    // 200000 - 10 = 199990 suppressed lines, named after the source file, as well as the warning
    // for LAST itself.
    const std::string one = field("LAST", "70000", "1");
    map = RT_FieldMap::create(one.data(), one.size(), false);
    ASSERT_NE(nullptr, map);
    RT_FieldMap::destroy(map);
    const std::string left_out =
        "Left out " + std::to_string(kBad - 10) + " lines of vorn_RT_FieldMap.cpp:";
    EXPECT_EQ(1u, log.count(left_out)) << log.text();
    EXPECT_TRUE(log.has("RT_FieldMap: field LAST has id 70000"));
    // Restores the normal limits so later tests do not run under this test's settings.
    reset_test_log_site_limits();
}

// A map of A=10 (type 1), A=20 (type 2), B=10 (type 3), C=30 (type 4).
class FieldMapLookup : public ::testing::Test {
protected:
    // Besides the four entries named in the comment above, a fifth with an empty name (id 40, type
    // 5) is added, which is why count() is 5 and get_id("") finds 40.
    void SetUp() override {
        const std::string text = field("A", "10", "1") + field("A", "20", "2") +
                                 field("B", "10", "3") + field("C", "30", "4") +
                                 field("", "40", "5");
        map = RT_FieldMap::create(text.data(), text.size(), false);
        // An ASSERT in SetUp stops the test before its body, so the tests below use map without
        // checking it.
        ASSERT_NE(nullptr, map);
    }
    void TearDown() override { RT_FieldMap::destroy(map); }
    RT_FieldMap* map = nullptr;
};

// Name lookups take the first entry read, so A gives 10 rather than 20. Id lookups take the last,
// so 10 gives B (type 3, integer) rather than A.
TEST_F(FieldMapLookup, ANameFindsItsFirstEntryAndAnIdItsLast) {
    EXPECT_EQ(4u + 1u, map->count());
    EXPECT_EQ(10, map->get_id("A"));
    EXPECT_EQ(10, map->get_id("B"));
    EXPECT_STREQ("B", map->get_name(10, "????"));
    EXPECT_STREQ("A", map->get_name(20, "????"));
    EXPECT_EQ(RT_FieldMap::RT_IntegerType, map->get_type(10)); // B's
    EXPECT_EQ(RT_FieldMap::RT_StringType, map->get_type(20));
}

// Every miss returns a neutral value. get_name returns the caller's fallback, get_id returns 0 and
// get_type returns RT_NullType. The index accessors return null, 0 or RT_NullType at or past
// count().
TEST_F(FieldMapLookup, UnknownNamesAndIds) {
    EXPECT_STREQ("????", map->get_name(99999, "????"));
    EXPECT_EQ(nullptr, map->get_name(-1, nullptr));
    EXPECT_EQ(0, map->get_id("NOPE"));
    EXPECT_EQ(0, map->get_id(nullptr));
    EXPECT_EQ(RT_FieldMap::RT_NullType, map->get_type(99));
    EXPECT_EQ(nullptr, map->get_name_by_idx(map->count()));
    EXPECT_EQ(0, map->get_id_by_idx(map->count()));
    EXPECT_EQ(RT_FieldMap::RT_NullType, map->get_type_by_idx(12345));
}

// A name starting with a digit is parsed as a number, with its tail ignored and values beyond int
// range clamped to 2147483647. A name not starting with a digit, such as " C" or "", goes through
// the name index.
TEST_F(FieldMapLookup, ANumericNameIsReadNotLookedUp) {
    EXPECT_EQ(123, map->get_id("123abc"));
    EXPECT_EQ(30, map->get_id("30"));
    EXPECT_EQ(2147483647, map->get_id("99999999999999")); // saturates, never overflows
    // A leading blank is not a digit: the name index answers.
    EXPECT_EQ(0, map->get_id(" C"));
    EXPECT_EQ(40, map->get_id(""));
}

TEST_F(FieldMapLookup, GetIdAlsoGivesTheType) {
    // t starts at an unrelated type so each check proves get_id wrote it. A numeric name gets a
    // type only when its id is in the map: "20" gives A's string type, while "77" gives id 77 and
    // RT_NullType.
    RT_FieldMap::FieldType t = RT_FieldMap::RT_Integer64;
    EXPECT_EQ(30, map->get_id("C", &t));
    EXPECT_EQ(RT_FieldMap::RT_PriceType, t);
    EXPECT_EQ(20, map->get_id("20", &t));
    EXPECT_EQ(RT_FieldMap::RT_StringType, t);
    EXPECT_EQ(0, map->get_id("NOPE", &t));
    EXPECT_EQ(RT_FieldMap::RT_NullType, t);
    EXPECT_EQ(77, map->get_id("77", &t));
    EXPECT_EQ(RT_FieldMap::RT_NullType, t);
}

TEST_F(FieldMapLookup, AppendKeepsEarlierEntriesAndRebuildsTheIndexes) {
    // The pointer for id 30 is taken before append, so the last check can show that append does
    // not move names already handed out.
    const char* first_name = map->get_name(30, nullptr);
    const std::string more = field("C", "31", "1") + field("D", "10", "2");
    // C=31 adds a second C, and D=10 adds a third entry for id 10. By the first-name/last-id rule,
    // C stays 30 and 10 now names D.
    ASSERT_EQ(RT_NO_ERROR, map->append(more.data(), more.size()));
    EXPECT_EQ(7u, map->count());
    EXPECT_EQ(30, map->get_id("C")); // still its first entry
    EXPECT_STREQ("C", map->get_name(31, nullptr));
    EXPECT_STREQ("D", map->get_name(10, nullptr)); // the last entry for 10 now
    EXPECT_EQ(first_name, map->get_name(30, nullptr)) << "names handed out stay valid";
}

TEST(FieldMapFile, ReadsAFileAndRefusesAnUnreadableOne) {
    // mkstemp replaces the XXXXXX and creates the file, giving a unique path that is unlinked at
    // the end.
    char path[] = "/tmp/vorn_fieldmap_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "<Fields>\n" + field("BID", "22", "4") + "</Fields>\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    RT_FieldMap* map = RT_FieldMap::create(path, false);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(22, map->get_id("BID"));
    EXPECT_EQ(RT_E_NOT_FOUND, map->append("/nonexistent/fields.xml"));
    EXPECT_EQ(1u, map->count()) << "a failed append leaves the map unchanged";
    RT_FieldMap::destroy(map);
    unlink(path);
    // Creates on a missing path and on a directory both return null even with make_default true,
    // and, as the last check shows, leave no default map behind.
    EXPECT_EQ(nullptr, RT_FieldMap::create("/nonexistent/fields.xml", true));
    EXPECT_EQ(nullptr, RT_FieldMap::create("/tmp", true));
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
}

// ---------------------------------------------------------------- default map

class DefaultMap : public ::testing::Test {
protected:
    // Each test must start with no default map, so a default left over by another test fails here
    // instead of skewing the checks.
    void SetUp() override { ASSERT_EQ(nullptr, RT_FieldMap::get_default()); }
    // set_default(nullptr) detaches whatever default the test left and passes it to destroy, which
    // receives null when none remains.
    void TearDown() override { RT_FieldMap::destroy(RT_FieldMap::set_default(nullptr)); }
    static RT_FieldMap* make(const std::string& text, bool make_default) {
        return RT_FieldMap::create(text.data(), text.size(), make_default);
    }
};

TEST_F(DefaultMap, CreateWithMakeDefaultFreesThePreviousDefault) {
    RT_FieldMap* first = make(field("A", "1", "2"), true);
    EXPECT_EQ(first, RT_FieldMap::get_default());
    // first is freed here and never used again; the new map becomes the default and is freed by
    // TearDown.
    RT_FieldMap* second = make(field("B", "1", "2"), true); // frees first (ASan checks)
    EXPECT_EQ(second, RT_FieldMap::get_default());
    EXPECT_STREQ("B", RT_FieldMap::get_default()->get_name(1, nullptr));
}

TEST_F(DefaultMap, SetDefaultHandsBackThePreviousOne) {
    // Created with make_default false, the map stays out of the default slot until set_default
    // installs it. set_default returns the previous default rather than freeing it, so this test
    // destroys mine itself.
    RT_FieldMap* mine = make(field("A", "1", "2"), false);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    EXPECT_EQ(nullptr, RT_FieldMap::set_default(mine));
    EXPECT_EQ(mine, RT_FieldMap::get_default());
    EXPECT_EQ(mine, RT_FieldMap::set_default(nullptr));
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    RT_FieldMap::destroy(mine);
}

// Destroying the default, whether through destroy or a plain delete, clears the default pointer,
// so TearDown finds nothing to free.
TEST_F(DefaultMap, DestroyingTheDefaultClearsIt) {
    RT_FieldMap* map = make(field("A", "1", "2"), true);
    RT_FieldMap::destroy(map);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    RT_FieldMap* other = make(field("A", "1", "2"), true);
    delete other; // the destructor alone does it too
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
}

// Field 22 is named in the maps these tests install, while 99 never is, so prints show both the
// named and the unnamed form.
RT_Message sample_message() {
    RT_Message m;
    m.set_key("VOD.L");
    m.set_tag(7);
    m.append(22, "101.5");
    m.append(99, "x");
    return m;
}

std::string printed(const RT_Message& m) {
    std::ostringstream out;
    out << m;
    return out.str();
}

std::string printed(const RT_Record& r) {
    std::ostringstream out;
    out << r;
    return out.str();
}

TEST_F(DefaultMap, PrintingNamesFieldsFromTheDefaultMap) {
    const RT_Message m = sample_message();
    const RT_Record rec(m);
    // The message print has a header with tag, key and field count. While no default exists, each
    // field line shows {NOMAP}. Size is the value length, 5 for "101.5".
    const std::string no_map_msg =
        "  T:7 K:VOD.L E:0 Flags:UPD:AGB\n  NumFids = 2 Size = " + std::to_string(m.size()) +
        "\n     {NOMAP}[22] Val = 101.5 Size=5\n"
        "     {NOMAP}[99] Val = x Size=1\n";
    EXPECT_EQ(no_map_msg, printed(m));
    EXPECT_EQ(
        "Key: VOD.L (NumFids = 2)\n     {NOMAP}[22] Val = 101.5 Size=5\n"
        "     {NOMAP}[99] Val = x Size=1\n",
        printed(rec));

    make(field("BID", "22", "4"), true);
    EXPECT_NE(std::string::npos,
              printed(m).find("     BID[22] Val = 101.5 Size=5\n     ????[99] Val = x"));
    EXPECT_EQ(
        "Key: VOD.L (NumFids = 2)\n     BID[22] Val = 101.5 Size=5\n"
        "     ????[99] Val = x Size=1\n",
        printed(rec));

    // Detaching and freeing the default brings back exactly the {NOMAP} form.
    RT_FieldMap::destroy(RT_FieldMap::set_default(nullptr));
    EXPECT_EQ(no_map_msg, printed(m));
}

// Printers on several threads while the main thread replaces, grows and
// frees the default map: no printer may read a freed map (ASan, TSan).
TEST_F(DefaultMap, PrintersNeverReadAFreedDefault) {
    const RT_Message m = sample_message();
    const RT_Record rec(m);
    // stop ends the printers. named counts prints that used the BID name, so the main loop can
    // keep going until at least one printer has seen a live default.
    std::atomic<bool> stop(false);
    std::atomic<long> named(0);
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t)
        printers.emplace_back([&] {
            while (!stop.load()) {
                // Each pass prints both the message and the record, which look up the default map
                // separately.
                const std::string a = printed(m), b = printed(rec);
                if (a.find("BID[22]") != std::string::npos) named.fetch_add(1);
                // Always a whole name: never a half-freed one.
                EXPECT_TRUE(a.find("[22] Val") != std::string::npos);
                // A record line may show BID, {NOMAP} while no default exists, or ASK after an
                // append, since the last entry for id 22 then names it.
                EXPECT_TRUE(b.find("BID[22]") != std::string::npos ||
                            b.find("{NOMAP}[22]") != std::string::npos ||
                            b.find("ASK[22]") != std::string::npos)
                    << b;
            }
        });
    // Runs at least 300 rounds and then until some print used BID, capped at 100000 rounds. At i =
    // 0 all three branches run: append, destroy, then set_default(nullptr) returns null because
    // destroy already cleared the default.
    for (int i = 0; i < 300 || named.load() == 0; ++i) {
        make(field("BID", "22", "4"), true); // frees the previous default
        const std::string more = field("ASK", "22", "4");
        if (i % 3 == 0) RT_FieldMap::get_default()->append(more.data(), more.size());
        // destroy on the default clears it, so printers may see no map until the next round's
        // make.
        if (i % 5 == 0) RT_FieldMap::destroy(RT_FieldMap::get_default());
        if (i % 7 == 0) RT_FieldMap::destroy(RT_FieldMap::set_default(nullptr));
        if (i > 100000) break;
    }
    stop = true;
    for (std::thread& t : printers) t.join();
    EXPECT_GT(named.load(), 0);
}

} // namespace
