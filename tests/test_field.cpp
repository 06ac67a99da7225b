/*
 * Tests RT_Field, a pointer-and-size view over raw bytes, and RT_FidField, which pairs a field id
 * with such a view. The tests pin down how a null view differs from a present empty value, that
 * conversions read only the counted bytes, and how the free str_to_ parsers behave. They also
 * check how printing depends on the process-wide default field-name function set through
 * detail::set_default_field_name_fn. Because that setting is global, tests that install a function
 * restore nullptr afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"

using namespace ZBV;

namespace {

// Renders a value through its operator<< so printed formats can be compared exactly.
template <class T>
std::string printed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// A stand-in default field map that knows two ids.
bool two_name_map(int fid, std::string* name) {
    if (fid == 10)
        *name = "SYMBOL";
    else if (fid == 300)
        *name = "LAST_1";
    else
        *name = "????";
    return true;
}

// Installs fn on construction and resets the global to nullptr on destruction. Later tests
// therefore see no map, even if an assertion fails partway through.
struct DefaultMapGuard {
    explicit DefaultMapGuard(detail::DefaultFieldNameFn fn) {
        detail::set_default_field_name_fn(fn);
    }
    ~DefaultMapGuard() { detail::set_default_field_name_fn(nullptr); }
};

} // namespace

TEST(RTField, NullViewAndPresentEmptyValueDiffer) {
    const RT_Field null_view;
    const char buf[] = "x";
    // A size of 0 over a real buffer is a present but empty value. It converts to true, while the
    // null view converts to false.
    const RT_Field empty_value(buf, 0);

    EXPECT_EQ(null_view.to_string(), "");
    EXPECT_EQ(empty_value.to_string(), "");
    EXPECT_FALSE(static_cast<bool>(null_view));
    EXPECT_TRUE(static_cast<bool>(empty_value));
    EXPECT_TRUE(null_view.empty());
    EXPECT_TRUE(empty_value.empty());
    // The two forms differ in more than the value: a null view prints "Size=0" while a present
    // empty value prints "Size = 0".
    EXPECT_EQ(printed(null_view), "Val = {#NF#} Size=0");
    EXPECT_EQ(printed(empty_value), "Val = {} Size = 0");

    // A negative size is read as nothing by every accessor.
    const RT_Field negative(buf, -3);
    EXPECT_EQ(negative.to_string(), "");
    EXPECT_EQ(negative.to_int(), 0);
    EXPECT_EQ(printed(negative), "Val = {} Size = 0");
}

TEST(RTField, PresentValuePrintsRawBytesAndSize) {
    const char buf[] = {'A', '\0', 'C'};
    const RT_Field f(buf, 3);
    EXPECT_FALSE(f.empty());
    EXPECT_EQ(f.to_string(), std::string(buf, 3));
    // The embedded NUL is printed as-is. The length of 16 keeps the expected string from being cut
    // at the \0.
    EXPECT_EQ(printed(f), std::string("Val = A\0C Size=3", 16));
}

TEST(RTField, ConversionsReadOnlyTheCountedBytes) {
    // The digits behind the view must not leak into the number.
    const char* digits = "12345678901234567890";
    const RT_Field two(digits, 2);
    EXPECT_EQ(two.to_int(), 12);
    EXPECT_EQ(two.to_uint(), 12u);
    EXPECT_EQ(two.to_int64(), 12);
    EXPECT_EQ(two.to_uint64(), 12u);
    EXPECT_DOUBLE_EQ(two.to_double(), 12.0);

    const char* price = "-1.25999";
    // Size 5 covers "-1.25", so the trailing "999" must not change the result.
    EXPECT_DOUBLE_EQ(RT_Field(price, 5).to_double(), -1.25);
}

TEST(RTField, NullViewConvertsToZero) {
    const RT_Field null_view;
    EXPECT_EQ(null_view.to_int(), 0);
    EXPECT_EQ(null_view.to_uint(), 0u);
    EXPECT_EQ(null_view.to_int64(), 0);
    EXPECT_EQ(null_view.to_uint64(), 0u);
    EXPECT_EQ(null_view.to_double(), 0.0);
}

TEST(RTField, FreeConversionsTable) {
    struct Case {
        const char* text;
        int size;
        int64_t i64;
        uint64_t u64;
        double d;
    };
    const Case cases[] = {
        {"42", 2, 42, 42, 42.0}, {" -17", 4, -17, 0, -17.0},
        {"+5", 2, 5, 0, 5.0},    {"9000000000", 10, 9000000000LL, 9000000000ULL, 9000000000.0},
        {"0.5", 3, 0, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Integer parsers are only checked on rows without a decimal point. For "0.5", only
        // str_to_double is compared.
        const bool integer = !std::strchr(c.text, '.');
        if (integer) {
            EXPECT_EQ(str_to_int64(c.text, c.size), c.i64);
        }
        // Unsigned parsing is only checked for text that starts with a digit, so the zero u64
        // entries for " -17" and "+5" are never compared.
        if (integer && c.text[0] >= '0' && c.text[0] <= '9') {
            EXPECT_EQ(str_to_uint64(c.text, c.size), c.u64);
        }
        EXPECT_DOUBLE_EQ(str_to_double(c.text, c.size), c.d);
    }
    EXPECT_EQ(str_to_int("2147483647", 10), 2147483647);
    EXPECT_EQ(str_to_uint("4294967295", 10), 4294967295u);
    EXPECT_EQ(str_to_int(nullptr, 5), 0);
    EXPECT_EQ(str_to_uint(nullptr, 5), 0u);
    EXPECT_EQ(str_to_double(nullptr, 5), 0.0);
    EXPECT_EQ(str_to_int64(nullptr, 5), 0);
    EXPECT_EQ(str_to_uint64(nullptr, 5), 0u);
}

TEST(RTFidField, DefaultIsIdZeroWithNullView) {
    const RT_FidField f;
    EXPECT_EQ(f.fid, 0);
    EXPECT_EQ(f.data.ptr, nullptr);
    EXPECT_EQ(f.data.size, 0);
}

TEST(RTFidField, PrintsNoMapWithoutDefaultMap) {
    // Clears any function a previous test may have left in the global setting.
    detail::set_default_field_name_fn(nullptr);
    const char* abc = "ABC";
    EXPECT_EQ(printed(RT_FidField(10, RT_Field(abc, 3))), "{NOMAP}[10] Val = ABC Size=3");
}

TEST(RTFidField, PrintsNameFromDefaultMapOrQuestionMarks) {
    DefaultMapGuard guard(&two_name_map);
    const char* abc = "ABC";
    EXPECT_EQ(printed(RT_FidField(10, RT_Field(abc, 3))), "SYMBOL[10] Val = ABC Size=3");
    EXPECT_EQ(printed(RT_FidField(11, RT_Field(abc, 0))), "????[11] Val = {} Size = 0");
    // A default-constructed RT_Field prints the null-view form after the mapped name.
    EXPECT_EQ(printed(RT_FidField(300, RT_Field())), "LAST_1[300] Val = {#NF#} Size=0");
}
