// XML element reader: the elements, attributes and texts read from well-formed
// and malformed inputs, and the bounds that end reading cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/open_fds.h"
#include "vorn/SimpleXMLParser.h"

using namespace ZBV;

namespace {

// One element as "name{attr=value,...}|text".
std::string describe(const SimpleXMLElement& e) {
    // Attributes are printed in input order, so duplicates and order show in the expected strings.
    std::string s = e.name + "{";
    for (size_t i = 0; i < e.attributes.size(); ++i)
        s += (i ? "," : "") + e.attributes[i].first + "=" + e.attributes[i].second;
    return s + "}|" + e.text;
}

// Stops after limit elements. Then it checks that one more call still fails and leaves the element
// empty.
std::vector<std::string> read_all(SimpleXMLParser& p, size_t limit = 100000) {
    std::vector<std::string> out;
    SimpleXMLElement e;
    while (out.size() < limit && p.get_next_element(e)) out.push_back(describe(e));
    // The end is final, and it leaves the element empty.
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ("{}|", describe(e));
    return out;
}

// open_string returns 0 on success.
std::vector<std::string> read_text(const std::string& text) {
    SimpleXMLParser p;
    EXPECT_EQ(0, p.open_string(text));
    return read_all(p);
}

typedef std::vector<std::string> Elements;

struct Case {
    const char* what;
    std::string input;
    Elements expected;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

class XmlReaderTable : public ::testing::TestWithParam<Case> {};

// Each kCases row runs as its own test. The over-long rows need the stderr capture.
TEST_P(XmlReaderTable, ReadsTheseElements) {
    const Case& c = GetParam();
    vorn_test::StderrCapture quiet; // over-long input logs a warning
    EXPECT_EQ(c.expected, read_text(c.input)) << c.what;
}

// The rows show the reader's rules. An unquoted value runs to the next blank or to ">", so "/"
// stays in "type=4/", and a name keeps a trailing "/" ("Empty/"). Closing tags come back as names
// starting with "/". Line ends are dropped and the lines on either side joined. Lines starting
// with "#" are skipped, and text before the first tag is ignored. An attribute name is all text
// before "=" with blanks trimmed. A word without "=" at the end of a tag is dropped.
const Case kCases[] = {
    {"quotes of both kinds and an unquoted value that runs to the end of the tag",
     "<Field name=\"BID\" id='100' type=4/>",
     {"Field{name=BID,id=100,type=4/}|"}},
    {"an opening tag directly followed by its closing tag",
     "<Field name=\"A\"></Field>",
     {"Field{name=A}|", "/Field{}|"}},
    {"a tag split over two lines after a quoted value",
     "<Field name=\"A\"\n id=\"1\" type=\"2\">x</Field>",
     {"Field{name=A,id=1,type=2}|x", "/Field{}|"}},
    {"a break inside the name joins its two parts", "<Fi\neld a=\"1\">", {"Field{a=1}|"}},
    {"a break after an unquoted value joins it with the next line", "<F a=1\nb=2>", {"F{a=1b=2}|"}},
    {"text spans lines and loses the line ends", "<A>\nx\ny\n</A>", {"A{}|xy", "/A{}|"}},
    {"a comment line is skipped inside a tag", "<A b=\"1\"\n# c=\"9\"\n c=\"2\">", {"A{b=1,c=2}|"}},
    {"a comment line is skipped inside a text", "<A>x\n#skip\ny</A>", {"A{}|xy", "/A{}|"}},
    {"empty lines are skipped", "\n\n<A>\n\n</A>\n\n", {"A{}|", "/A{}|"}},
    {"the input ends right after an opening tag", "<B>", {"B{}|"}},
    {"a tag of a word and a slash", "<Empty/>", {"Empty/{}|"}},
    {"several elements on one line", "<A>1<B>2</B></A>", {"A{}|1", "B{}|2", "/B{}|", "/A{}|"}},
    {"blanks around the equals sign and in a closing tag",
     "<A b = \"1\" ></A >",
     {"A{b=1}|", "/A{}|"}},
    {"text before the first tag is ignored", "junk\nmore junk <A>t", {"A{}|t"}},
    {"no tags at all", "just text\nand more", {}},
    {"empty input", "", {}},
    {"a last line without a line end", "<A>\nx", {"A{}|x"}},
    // Malformed input.
    {"an unterminated tag at the end is dropped", "<A>t<B c=\"1\"", {"A{}|t"}},
    {"an unterminated tag alone", "<A b=\"1\"\n\nc=2", {}},
    {"a missing closing quote takes the value to the end of the tag",
     "<A b=\"xyz>t</A>",
     {"A{b=xyz}|t", "/A{}|"}},
    {"a single quote inside a double-quoted value",
     "<A b=\"it's\" c='say \"x\"'>",
     {"A{b=it's,c=say \"x\"}|"}},
    {"an equals sign as the last non-blank character", "<A b=1 c= >", {"A{b=1,c=}|"}},
    {"an equals sign with nothing after it", "<A b=>", {"A{b=}|"}},
    {"all text before an equals sign names the attribute", "<A foo bar=1>", {"A{foo bar=1}|"}},
    {"a trailing word is ignored", "<A b=1 flag>", {"A{b=1}|"}},
    {"an unterminated comment is dropped", "<A>x<!-- never closed\nstill open", {"A{}|x"}},
    {"a comment is just another tag", "<!-- note -->", {"!--{}|"}},
    {"a declaration is just another tag",
     "<?xml version=\"1.0\"?><A/>",
     {"?xml{version=1.0}|", "A/{}|"}},
    {"a \"<\" inside a tag", "<A <B c=1>", {"A{<B c=1}|"}},
    {"an empty tag", "<>x", {"{}|x"}},
    {"a \">\" outside a tag is text", "<A>a>b</A>", {"A{}|a>b", "/A{}|"}},
    {"binary bytes and zero bytes are kept as they are",
     std::string("<A\x01\xff b='\0x'>\xfe\x80", 14),
     {std::string("A\x01\xff{b=\0x}|\xfe\x80", 12)}},
    {"a carriage return is part of the text", "<A b=\"1\">\r\n</A>", {"A{b=1}|\r", "/A{}|"}},
    // Bounds.
    {"a line of 254 characters is read",
     "<A>\n" + repeat('x', 254) + "\n<B>",
     {"A{}|" + repeat('x', 254), "B{}|"}},
    {"a line of 255 characters ends the input", "<A>\n" + repeat('x', 255) + "\n<B>", {"A{}|"}},
    {"an over-long line ends the input even inside a tag",
     "<A b=\"\n" + repeat('x', 300) + "\">",
     {}},
    {"a long name over several lines is kept whole",
     "<Field name=\"" + repeat('n', 200) + "\n" + repeat('n', 200) + "\n" + repeat('n', 200) +
         "\">",
     {"Field{name=" + repeat('n', 600) + "}|"}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, XmlReaderTable, ::testing::ValuesIn(kCases));

// Lines of 250 characters, none ending the tag or text, until the bound.
std::string endless_lines(const std::string& head, size_t lines) {
    std::string s = head;
    for (size_t i = 0; i < lines; ++i) s += repeat('y', 250) + "\n";
    return s;
}

// Ten lines more than the bound holds. The unended tag is dropped, and reading ends, so the later
// <B> is never returned.
TEST(XmlReader, ATagThatNeverEndsStopsAtTheBound) {
    vorn_test::StderrCapture log(VORN_LOG_WARN);
    const size_t lines = SimpleXMLParser::MAX_ELEMENT_SIZE / 250 + 10;
    EXPECT_EQ(Elements(), read_text(endless_lines("<A b=\"\n", lines) + "\"><B>"));
    EXPECT_TRUE(log.has("SimpleXMLParser: element longer than 65536 characters, reading ends"));
}

// Z ends before the bound and is kept. A's text goes past it, so A is dropped and reading ends.
TEST(XmlReader, ATextThatNeverEndsStopsAtTheBound) {
    vorn_test::StderrCapture log(VORN_LOG_WARN);
    const size_t lines = SimpleXMLParser::MAX_ELEMENT_SIZE / 250 + 10;
    EXPECT_EQ(Elements({"Z{}|"}), read_text("<Z>\n<A>\n" + endless_lines("", lines) + "<B>"));
    EXPECT_TRUE(log.has("element longer than"));
}

// The element's description is "A{}|" (4 characters) plus the text. Line ends are dropped, so the
// size is exactly 4 + lines * 250.
TEST(XmlReader, ATextJustUnderTheBoundIsKept) {
    const size_t lines = SimpleXMLParser::MAX_ELEMENT_SIZE / 250;
    const Elements got = read_text(endless_lines("<A>", lines) + "<B>");
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(4 + lines * 250, got[0].size());
}

// No nesting is tracked, so 20000 unclosed tags give 20000 separate elements.
TEST(XmlReader, NestingWithoutEndIsAFlatSequence) {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "<a>\n";
    const Elements got = read_text(s);
    ASSERT_EQ(20000u, got.size());
    EXPECT_EQ("a{}|", got.front());
    EXPECT_EQ("a{}|", got.back());
}

// find_attribute returns the first attribute with the exact name and nullptr for a missing name or
// a null pointer.
TEST(XmlReader, FindAttributeGivesTheFirstOfTwo) {
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open_string("<A k=\"1\" K=\"x\" k=\"2\">"));
    SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    ASSERT_NE(nullptr, e.find_attribute("k"));
    EXPECT_EQ("1", *e.find_attribute("k"));
    EXPECT_EQ("x", *e.find_attribute("K")); // names compare case-sensitively
    EXPECT_EQ(nullptr, e.find_attribute("missing"));
    EXPECT_EQ(nullptr, e.find_attribute(nullptr));
}

// The output puts every value in double quotes, whatever quoting the input used, then a line end
// and the text.
TEST(XmlReader, PrintsNameAttributesAndText) {
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open_string("<Field name='BID' id=100>some text</Field>"));
    SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    std::ostringstream out;
    out << e;
    EXPECT_EQ("<Field name=\"BID\" id=\"100\">\nsome text", out.str());
}

// Before any open, get_next_element fails and clears the element. A missing file, a null path or a
// directory makes open return -1. A null buffer with length 3 fails, and with length 0 it opens
// empty input.
TEST(XmlReader, WithoutInputThereIsNoElement) {
    SimpleXMLParser p;
    SimpleXMLElement e;
    e.name = "stale";
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_TRUE(e.name.empty());
    EXPECT_EQ(-1, p.open("/nonexistent/dir/fields.xml"));
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(-1, p.open(nullptr));
    EXPECT_EQ(-1, p.open("/tmp")); // a directory cannot be read
    EXPECT_EQ(-1, p.open_c_str(nullptr, 3));
    EXPECT_EQ(0, p.open_c_str(nullptr, 0));
    EXPECT_FALSE(p.get_next_element(e));
}

// A new open discards the old input and any half-read tag. open_c_str reads only the given 8
// bytes, so the trailing "junk" is never seen.
TEST(XmlReader, EachOpenStartsAfresh) {
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open_string("<A>x<B b=\"unterminated"));
    SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    // The half-read tag B is forgotten.
    ASSERT_EQ(0, p.open_c_str("<C>y</C>junk", 8));
    EXPECT_EQ(Elements({"C{}|y", "/C{}|"}), read_all(p));
}

// This process's descriptors open on path.
std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> fds;
    for (const auto& fd : vorn_test::open_fds())
        if (fd.second == path) fds.push_back(fd.first);
    return fds;
}

TEST(XmlReader, ReadsAFile) {
    char path[] = "/tmp/vorn_xml_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "# fields\n<Fields>\n  <Field name=\"A\" id=\"1\" type=\"2\"/>\n</Fields>\n";
    // The file is written and closed through mkstemp's descriptor, so the only descriptor left on
    // the path is the parser's.
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open(path));
    // Held while it is read, and not by a child process started meanwhile.
    const std::vector<int> held = descriptors_of(path);
    ASSERT_EQ(1u, held.size());
    // The parser's descriptor must have FD_CLOEXEC set.
    EXPECT_TRUE(fcntl(held[0], F_GETFD) & FD_CLOEXEC) << "the file is inherited by a child";
    // The "#" line is skipped. The text of Fields is the two blanks that begin the next line,
    // since the line end between is dropped.
    EXPECT_EQ(Elements({"Fields{}|  ", "Field{name=A,id=1,type=2}|", "/Fields{}|"}), read_all(p));
    unlink(path);
}

} // namespace
