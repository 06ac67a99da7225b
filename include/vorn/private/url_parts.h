#pragma once

// Where the URL splitter cuts the authority and its user part, for code that
// must hide exactly what the splitter calls user and password.

#include <cstddef>
#include <string>

namespace ZBV {
namespace url_parts {

struct Authority {
    bool present = false;          // the URL has "//" where the authority may start
    size_t begin = 0;              // behind the "//"
    size_t end = 0;                // the first "/", "?", "#" or the end of the text
    size_t at = std::string::npos; // the first "@" in [begin, end): it ends the user part
};

Authority locate_authority(const char* url);

} // namespace url_parts
} // namespace ZBV
