// Dotted subjects against patterns with wildcards.

#include <gtest/gtest.h>

#include <string>

#include "vorn/utils/string.h"

using namespace ZBV;

// Each case runs through the const char* and the std::string overloads. Matching is by
// dot-separated segment and case-sensitive: '*' takes one segment, '>' one or more remaining, '+'
// zero or more remaining. Text after '>', and after '*' within its segment, is not compared.
TEST(Subject, PatternTable) {
    struct Case {
        const char* subject;
        const char* pattern;
        bool match;
    } cases[] = {
        {"A.B", "A.*", true},
        {"A.B", "A.>", true},
        {"A.B", "A.+", true},
        {"A.B", "*.B", true},
        {"A.B", "A.B", true},
        {"A.B", "A.B.+", true},
        {"A", "A.+", true},
        {"A", "A.>", false},
        {"A", "A.*", false},
        {"A.B.C", "A.>", true},
        {"A.B.C", "A.>.X", true},
        {"A.B.C", "A.*", false},
        {"a.b", "A.B", false},
        {"A.B", "A.C", false},
        {"A.B", "A", false},
        {"A", "*", true},
        {"A", ">", true},
        {"A", "+", true},
        {"A.B.C", "*.*.*", true},
        {"A.B.C", "*.*", false},
        {"A.B", "*.*.*", false},
        {"A.B", "*.B.+", true},
        {"A.B", "A.*.+", true},
        {"AB.C", "A.C", false},
        {"A.BC", "A.B", false},
        {"A.B", "A.BC", false},
        {"A.B", "A.B.C", false},
        {"A", "A.B", false},
        {"", "", true},
        {"A", "", false},
        {"", "A", false},
        {"A.", "A.", true},
        {"A.", "A.B", false},
        {"A.B", "A.*X", true},
        {"A.B", "A.>anything", true},
        {"LOGGER.OPEN", "LOGGER.*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subjcmp(c.subject, c.pattern), c.match) << c.subject << " ~ " << c.pattern;
        EXPECT_EQ(subjcmp(std::string(c.subject), std::string(c.pattern)), c.match)
            << c.subject << " ~ " << c.pattern;
    }
}

// Patterns are separated by '|'; the subject matches if any alternative matches, and an empty
// alternative matches only an empty subject.
TEST(Subject, MultiPatternTable) {
    struct Case {
        const char* subject;
        const char* patterns;
        bool match;
    } cases[] = {
        {"LOGGER.OPEN", "X.*|LOGGER.*", true},
        {"LOGGER.OPEN", "LOGGER.*|X.*", true},
        {"LOGGER.OPEN", "X.*|Y", false},
        {"LOGGER.OPEN", "LOGGER.OPEN", true},
        {"", "A|", true}, // the empty alternative matches only the empty subject
        {"A", "|B", false},
        {"B", "|B", true},
        {"", "", true},
        {"A.B", "C||A.>", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(multisubjcmp(c.subject, c.patterns), c.match) << c.subject << " ~ " << c.patterns;
}
