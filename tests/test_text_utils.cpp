// Number parsing and formatting, text helpers, printers and clock readings.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/utils/istream.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"
#include "vorn/utils/time.h"

using namespace ZBV;

TEST(FastParsers, Unsigned32Table) {
    struct Case {
        std::string in;
        uint32_t v;
    } cases[] = {
        {"", 0u},
        {"  0042", 42u},
        {"000", 0u},
        {"12a", 169u}, // digits are not checked: the arithmetic result
        {"7", 7u},
        {"123456789", 123456789u},
        {"0000000000123", 123u}, // leading zeros do not count towards the length
        {"4294967295", 4294967295u},
        {"5000000000", 705032704u}, // the 32-bit parser cuts to 32 bits
        {std::string(32, '1'), 0u}, // lengths are taken modulo 32
        {"7" + std::string(32, '1'), 7u},
    };
    for (const Case& c : cases) EXPECT_EQ(fast_atoui32(c.in.data(), c.in.size()), c.v) << c.in;
    EXPECT_EQ(fast_atoui32(nullptr, 0), 0u);
}

TEST(FastParsers, Unsigned64Table) {
    struct Case {
        std::string in;
        uint64_t v;
    } cases[] = {
        {"", 0u},
        {"5000000000", 5000000000ull},
        {"1234567890123", 1234567890123ull},
        {"12345678901234", 12345678901234ull},
        {"18446744073709551615", 18446744073709551615ull},
        {std::string(64, '1'), 0u},
        {" 007", 7u},
    };
    for (const Case& c : cases) EXPECT_EQ(fast_atoui64(c.in.data(), c.in.size()), c.v) << c.in;
    EXPECT_EQ(fast_atoui64(nullptr, 0), 0u);
}

TEST(FastParsers, SignedTable) {
    struct Case {
        std::string in;
        int32_t v32;
        int64_t v64;
    } cases[] = {
        {"", 0, 0},
        {"   ", 0, 0},
        {" -17", -17, -17},
        {"+5", 5, 5},
        {"-0", 0, 0},
        {"-2147483648", INT32_MIN, -2147483648ll},
        {"-5000000000", -705032704, -5000000000ll},
        {"-9223372036854775808", 0, INT64_MIN},
    };
    for (const Case& c : cases) {
        if (c.in != "-9223372036854775808") {
            EXPECT_EQ(fast_atoi32(c.in.data(), c.in.size()), c.v32) << c.in;
        }
        EXPECT_EQ(fast_atoi64(c.in.data(), c.in.size()), c.v64) << c.in;
    }
    EXPECT_EQ(fast_atoi32(nullptr, 0), 0);
    EXPECT_EQ(fast_atoi64(nullptr, 0), 0);
}

TEST(FastParsers, DoubleTable) {
    struct Case {
        std::string in;
        double v;
    } cases[] = {
        {"", 0.0},
        {"-1.25", -1.25},
        {"3", 3.0},
        {".5", 0.5},
        {"1.", 1.0},
        {"+2.5", 2.5},
        {"-0.05", -0.05},
        {"0.1234567890", 0.123456789}, // more than 9 fraction digits
        {"12.000000001", 12.000000001},
        // Integer parts beyond 32 bits are read whole.
        {"5000000000", 5000000000.0},
        {"-5000000000", -5000000000.0},
        {"4294967295", 4294967295.0},
        {"5000000000.5", 5000000000.5},
        {"-12345678901234.25", -12345678901234.25},
        {"123456789012345678901234", 123456789012345678901234.0},
        // Short text: the arithmetic of the bytes, as the integer parsers give.
        {"12a", 169.0},
        // Ten bytes and more stop at the first non-digit, as the library
        // conversion behind the integer parsers does.
        {"12345678  ", 12345678.0},
        {"-1234567890 ", -1234567890.0},
        {"5000000000 .25", 5000000000.25},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(fast_atof(c.in.data(), c.in.size()), c.v) << c.in;
    EXPECT_EQ(fast_atof(nullptr, 0), 0.0);
    // Counted text: bytes behind size are not looked at.
    const char text[] = "42.5999";
    EXPECT_DOUBLE_EQ(fast_atof(text, 4), 42.5);
    EXPECT_DOUBLE_EQ(fast_atof(text, 2), 42.0);
}

TEST(IntegerText, BaseAndConversions) {
    EXPECT_EQ(get_base("-0x1F"), 16);
    EXPECT_EQ(get_base("+0X1"), 16);
    EXPECT_EQ(get_base("017"), 10);
    EXPECT_EQ(get_base("x1"), 10);
    EXPECT_EQ(get_base(""), 10);

    const char* text = "  0x10z";
    char* end = nullptr;
    EXPECT_EQ(strtoui32(text, &end, 0), 16u);
    EXPECT_EQ(end, text + 6);
    EXPECT_EQ(strtoui32("017", nullptr, 0), 17u); // no octal
    EXPECT_EQ(strtoui32("4294967296", nullptr, 10), 0u);
    EXPECT_EQ(strtoui64("4294967296", nullptr, 10), 4294967296ull);
    EXPECT_EQ(strtoui64("0xFFFFFFFFFF", nullptr, 0), 0xFFFFFFFFFFull);
}

TEST(IntegerText, ItoaTable) {
    char buf[32];
    struct Case {
        std::string expect;
        size_t n;
    };
    auto check = [&](size_t got, const Case& c) {
        EXPECT_EQ(got, c.n);
        EXPECT_STREQ(buf, c.expect.c_str());
    };
    check(itoa(buf, 0u), {"0", 1});
    check(itoa(buf, 9u), {"9", 1});
    check(itoa(buf, 10u), {"10", 2});
    check(itoa(buf, 99u), {"99", 2});
    check(itoa(buf, 100u), {"100", 3});
    check(itoa(buf, 999u), {"999", 3});
    check(itoa(buf, 1000u), {"1000", 4});
    check(itoa(buf, 4294967295u), {"4294967295", 10});
    check(itoa(buf, static_cast<uint64_t>(18446744073709551615ull)), {"18446744073709551615", 20});
    check(itoa(buf, 0), {"0", 1});
    check(itoa(buf, -100), {"-100", 4});
    check(itoa(buf, -7), {"-7", 2});
    check(itoa(buf, INT_MIN), {"-2147483648", 11});
    check(itoa(buf, INT_MAX), {"2147483647", 10});
}

TEST(StreamConversions, FromAndToString) {
    struct BoolCase {
        const char* in;
        bool v;
    } bools[] = {{"Yes", true},    {"NO", false}, {"2", true}, {"abc", false}, {"TRUE", true},
                 {"false", false}, {"0", false},  {"", false}, {" 3", true},   {"nO", false}};
    for (const BoolCase& c : bools) EXPECT_EQ(from_string<bool>(c.in), c.v) << c.in;

    EXPECT_EQ(from_string<int>("abc"), 0);
    EXPECT_EQ(from_string<int>(" 12x"), 12);
    EXPECT_EQ(from_string<int>("-3"), -3);
    EXPECT_EQ(from_string<unsigned long>("42"), 42ul);
    EXPECT_EQ(from_string<std::string>(" a b "), " a b ");

    EXPECT_EQ(to_string(-5), "-5");
    EXPECT_EQ(to_string(static_cast<unsigned short>(7)), "7");
    EXPECT_EQ(to_string(4000000000ul), "4000000000");
    EXPECT_EQ(to_string("6681"), "6681");
    const char* p = "text";
    EXPECT_EQ(to_string(p), "text");
    EXPECT_EQ(to_string(std::string("as is")), "as is");
}

TEST(TextHelpers, Split) {
    struct Case {
        const char* src;
        bool trim_ws, skip_empty;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a, b,,c", true, true, {"a", "b", "c"}},
        {"a, b,,c", true, false, {"a", "b", "", "c"}},
        {"a, b,,c", false, false, {"a", " b", "", "c"}},
        {"", false, false, {""}},
        {"", false, true, {}},
        {" , ,", true, true, {}},
        {"a,", false, false, {"a", ""}},
        {"abc", true, true, {"abc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got{"kept"};
        const size_t n = split(&got, c.src, ',', c.trim_ws, c.skip_empty);
        EXPECT_EQ(n, c.pieces.size()) << c.src;
        std::vector<std::string> expect{"kept"};
        expect.insert(expect.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(got, expect) << c.src;

        std::vector<std::string> via_string;
        EXPECT_EQ(split(&via_string, std::string(c.src), ',', c.trim_ws, c.skip_empty), n);
        EXPECT_EQ(via_string, c.pieces);
    }
}

TEST(TextHelpers, JoinTrimFold) {
    EXPECT_EQ(join({"a", "b", "c"}, ','), "a,b,c");
    EXPECT_EQ(join({}, ','), "");
    EXPECT_EQ(join({""}, ','), "");
    std::string dest = "x";
    join(&dest, {"a", "b"}, '|');
    EXPECT_EQ(dest, "xa|b");

    const std::string padded = " \t a b \r\n\v\f";
    EXPECT_EQ(ltrim(padded), "a b \r\n\v\f");
    EXPECT_EQ(rtrim(padded), " \t a b");
    EXPECT_EQ(trim(padded), "a b");
    std::string s = padded;
    EXPECT_EQ(&trim(s), &s);
    EXPECT_EQ(s, "a b");
    std::string blank = "   ";
    EXPECT_EQ(trim(blank), "");

    EXPECT_EQ(to_lower(std::string("AbC-1\xC9")), "abc-1\xC9");
    EXPECT_EQ(to_upper(std::string("AbC-1\xE9")), "ABC-1\xE9");
    std::string m = "MiXeD";
    to_lower(m);
    EXPECT_EQ(m, "mixed");

    const char* t = " \tword rest";
    EXPECT_EQ(skip_ws(t), t + 2);
    EXPECT_EQ(first_ws(t + 2), t + 6);
    EXPECT_EQ(*first_ws("none"), '\0');
    EXPECT_EQ(rtrim_size("ab  \n", 5), 2u);
    EXPECT_EQ(rtrim_size("   ", 3), 0u);

    EXPECT_EQ(ZBV::strcasecmp("ABC", "abc"), 0);
    EXPECT_EQ(ZBV::strncasecmp("ABCx", "abcy", 3), 0);
    EXPECT_EQ(ZBV::ffs(8), 4);
}

TEST(TextHelpers, BasenameAndOverlap) {
    struct Case {
        const char* path;
        const char* base;
    } cases[] = {
        {"../src/x.txt", "x.txt"}, {"C:x", "x"}, {"x", "x"}, {"a\\b", "b"},
        {".hidden", "hidden"},     {"dir/", ""}, {"", ""},   {"/a/b:c\\d", "d"},
    };
    for (const Case& c : cases) EXPECT_STREQ(get_basename(c.path), c.base) << c.path;

    char b[16];
    EXPECT_FALSE(mem_overlap(b, b + 5, 5));
    EXPECT_TRUE(mem_overlap(b, b + 4, 5));
    EXPECT_TRUE(mem_overlap(b + 4, b, 5));
    EXPECT_FALSE(mem_overlap(b + 5, b, 5));
    EXPECT_TRUE(mem_overlap(b, b, 1));
    EXPECT_FALSE(mem_overlap(b, b, 0));
}

namespace {

const std::string kDump20 =
    "\n"
    "0000    30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46   |0123456789ABCDEF|\n"
    "0010    00 01 7f 80                                        |....            |\n";

std::string twenty_bytes() {
    return std::string("0123456789ABCDEF\x00\x01\x7f\x80", 20);
}

} // namespace

TEST(Printers, HexDumpExactText) {
    const std::string bytes = twenty_bytes();
    std::ostringstream os;
    os << hex_dump(bytes.data(), bytes.size(), 0, 0xFFFFFFFF);
    EXPECT_EQ(os.str(), kDump20);

    std::ostringstream eight;
    eight << hex_dump(bytes.data(), bytes.size(), 0, 8);
    EXPECT_EQ(eight.str(),
              "\n0000    30 31 32 33 34 35 36 37                            |01234567        |\n");

    std::ostringstream seven;
    seven << hex_dump(bytes.data(), 7, 0, 0xFFFFFFFF);
    EXPECT_EQ(seven.str(),
              "\n0000    30 31 32 33 34 35 36                               |0123456         |\n");

    std::ostringstream sixteen;
    sixteen << hex_dump(bytes.data(), 16, 0x12345, 0xFFFFFFFF); // no leading line feed
    EXPECT_EQ(sixteen.str(),
              "12345    30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46   |0123456789ABCDEF|\n");

    std::ostringstream none;
    none << hex_dump(bytes.data(), 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(none.str(), "\n");
}

TEST(Printers, HexDumpRestoresStreamState) {
    const std::string bytes = twenty_bytes();
    std::ostringstream os;
    os << std::uppercase << std::setfill('*');
    os << hex_dump(bytes.data() + 16, 4, 0, 0xFFFFFFFF);
    EXPECT_NE(os.str().find("00 01 7F 80"), std::string::npos); // upper-case flag honoured
    os.str("");
    os << std::setw(5) << 255;
    EXPECT_EQ(os.str(), "**255");

    // A width left pending by the caller does not pad the dump.
    std::ostringstream padded;
    padded << std::setw(12) << hex_dump(bytes.data(), bytes.size(), 0, 0xFFFFFFFF);
    EXPECT_EQ(padded.str(), kDump20);

    std::wostringstream wos;
    wos << hex_dump(bytes.data(), bytes.size(), 0, 0xFFFFFFFF);
    EXPECT_EQ(wos.str(), std::wstring(kDump20.begin(), kDump20.end()));
}

TEST(Printers, HexDumpFileMatchesStreamWithoutLeadingLineFeed) {
    const std::string bytes = twenty_bytes();
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    hexdump_file(bytes.data(), static_cast<int>(bytes.size()), 0, fp);
    std::rewind(fp);
    char buf[512] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, n), kDump20.substr(1));
}

namespace {
// Pins the local time zone for the test and restores it afterwards.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};
} // namespace

TEST(Printers, PrintTimeInFixedZone) {
    FixedTimeZone zone("XXX-02:00"); // two hours east of UTC, no tz data needed
    struct Case {
        sys_time_t t;
        int m;
        const char* text;
    } cases[] = {
        {0, -1, "01/01/70 02:00:00"},
        {1700000000, -1, "11/15/23 00:13:20"},
        {1700000000, 5, "11/15/23 00:13:20.005"},
        {1700000000, 999, "11/15/23 00:13:20.999"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        if (c.m < 0)
            os << print_time(c.t);
        else
            os << print_time(c.t, c.m);
        EXPECT_EQ(os.str(), c.text);
        std::wostringstream wos;
        wos << print_time(c.t, c.m);
        EXPECT_EQ(wos.str(), std::wstring(c.text, c.text + std::strlen(c.text)));
    }
}

TEST(Printers, PrintTimeSurvivesFailedConversion) {
    std::ostringstream os;
    os << print_time(static_cast<sys_time_t>(LLONG_MAX)) << '|'
       << print_time(static_cast<sys_time_t>(LLONG_MAX), 7);
    EXPECT_EQ(os.str(), "--/--/-- --:--:--|--/--/-- --:--:--.007");
}

TEST(Printers, ArgsAndEscapes) {
    char a[] = "a";
    char b[] = "b";
    char* argv[] = {a, b, nullptr};
    std::ostringstream os;
    os << args_dump(2, argv);
    EXPECT_EQ(os.str(), " argc:2 { {a}, {b} }");
    std::ostringstream none;
    none << args_dump(0, argv);
    EXPECT_EQ(none.str(), " argc:0 {  }");
    std::wostringstream wos;
    wos << args_dump(1, argv);
    EXPECT_EQ(wos.str(), L" argc:1 { {a} }");

    std::ostringstream esc;
    escape_container_string(esc, "a(b)[c\\d]{e|f}g");
    EXPECT_EQ(esc.str(), "a\\(b\\)\\[c\\\\d\\]\\{e\\|f\\}g");
}

TEST(Printers, WideTextOnNarrowStream) {
    using namespace ZBV::Detail::VornOStream;
    std::ostringstream os;
    os << std::wstring(L"abc") << L'-' << L"def";
    const wchar_t* null_text = nullptr;
    os << null_text;
    EXPECT_EQ(os.str(), "abc-def");

    // Longer than one conversion chunk.
    const std::wstring long_text(1000, L'x');
    std::ostringstream big;
    big << long_text;
    EXPECT_EQ(big.str(), std::string(1000, 'x'));

    // In the "C" locale a non-ASCII character has no narrow form: skipped.
    std::ostringstream skip;
    skip << std::wstring(L"a\u00e9b");
    EXPECT_EQ(skip.str(), "ab");

    std::ostringstream backwards;
    const wchar_t* w = L"xyz";
    write_wide(backwards, w + 2, w);
    EXPECT_EQ(backwards.str(), "");
}

TEST(ClockType, ReadingsAndDifferences) {
    // A fresh reading is unset (-1) until now() is called; readings compare by value.
    const clock_type unset;
    EXPECT_EQ(static_cast<clock_t>(unset), static_cast<clock_t>(-1));
    EXPECT_TRUE(unset == clock_type(-1));
    EXPECT_FALSE(unset != clock_type(-1));
    EXPECT_FALSE(clock_type(5) == clock_type(6));
    EXPECT_TRUE(clock_type(5) != clock_type(6));
    EXPECT_DOUBLE_EQ(clock_type(3000000) - clock_type(1000000), 2000000.0);

    clock_type start;
    start.now();
    ASSERT_NE(start, clock_type(-1));
    // Spin until the processor-time reading moves (generous wall-clock bound).
    const time_t give_up = time(nullptr) + 30;
    clock_type end = clock_type::current();
    volatile unsigned sink = 0;
    while (end == start && time(nullptr) < give_up) {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned>(i);
        end.now();
    }
    EXPECT_GT(end - start, 0.0);
    EXPECT_DOUBLE_EQ(end - start,
                     static_cast<double>(static_cast<clock_t>(end) - static_cast<clock_t>(start)));
}
