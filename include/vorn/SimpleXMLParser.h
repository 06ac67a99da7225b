#pragma once
// A reader of simple XML-like configuration text, one element at a time.
//
// Not a general XML parser: it works line by line, knows no nesting,
// entities, comments or declarations, and hands out every tag it meets
// (closing tags too, as "/Name") as a flat element with its name, its
// attributes in order and the text up to the next "<". Callers give the
// sequence of elements its meaning.
//
//   SimpleXMLParser p;
//   if (p.open("fields.xml") == 0)
//     for (SimpleXMLElement e; p.get_next_element(e);)
//       if (e.name == "Field") use(e.find_attribute("name"));
//
// The input is outside text, so reading is bounded: a line of more than
// MAX_LINE_SIZE characters, and a tag or a text of more than
// MAX_ELEMENT_SIZE characters, end the input; lines starting with "#" and
// empty lines are skipped everywhere, even inside a tag.
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/export.h"

namespace ZBV {

struct VORN_EXPORT SimpleXMLElement {
    std::string name; // first word of the tag ("/Field" for a closing tag)
    std::string text; // after the tag's ">" up to the next "<", line ends removed
    std::vector<std::pair<std::string, std::string> > attributes; // in tag order

    void clear();
    // The value of the first attribute with exactly that name, or null.
    const std::string* find_attribute(const char* attr_name) const;
};

// "<name a=\"v\" ...>\n" then the text (no line end after it).
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& e);

class VORN_EXPORT SimpleXMLParser {
public:
    static const size_t BUFF_SIZE = 256;
    // Longest line read; a longer one ends the input.
    static const size_t MAX_LINE_SIZE = 254;
    // Longest tag text and element text kept; more ends the input.
    static const size_t MAX_ELEMENT_SIZE = 65536;

    SimpleXMLParser();
    ~SimpleXMLParser();

    // Each open drops an earlier input and starts afresh. 0, or -1 when the
    // input cannot be used (a file that cannot be opened).
    int open(const char* filename);
    int open_string(const std::string& s);
    int open_c_str(const char* p, size_t n);

    // Empties e, then fills it with the next element (true), or gives false
    // at the end of the input.
    bool get_next_element(SimpleXMLElement& e);

private:
    enum State { ENDED = 0, FIND_TAG = 1, IN_TAG = 2, IN_TEXT = 3, COMPLETE = 4 };

    SimpleXMLParser(const SimpleXMLParser&);
    SimpleXMLParser& operator=(const SimpleXMLParser&);

    int start(std::unique_ptr<std::istream> in);
    // Loads the next line that is neither empty nor a comment; false at the
    // end of the input (an over-long line counts as the end).
    bool read_line();
    // Appends [from, to) to out; false when out would pass MAX_ELEMENT_SIZE.
    bool append_bounded(std::string* out, const char* from, const char* to);
    // Reads the current line on to `stop`, appending what comes before it to
    // out (when given). At the stop, the state becomes next and reading goes on
    // at the stop (after it unless keep_stop); without one, at the next line.
    // False when out would pass MAX_ELEMENT_SIZE.
    bool scan_to(char stop, std::string* out, bool keep_stop, State next);
    void complete(SimpleXMLElement& e) const;
    void end_input();

    std::unique_ptr<std::istream> infile; // null before the first open
    char buff[BUFF_SIZE];                 // the current line, zero-terminated
    size_t buff_len;                      // its length (it may hold zero bytes)
    std::string element;                  // the tag being read, between "<" and ">"
    int parse_state;
    const char* r_ptr; // read position in buff; null when a line must be read
};

} // namespace ZBV
