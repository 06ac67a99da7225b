#pragma once
// Reading values from text through input streams.

#include <sstream>
#include <string>

#include "vorn/export.h"

namespace ZBV {

// The value an input string stream reads from the text; 0 (a value-initialised
// T) when nothing can be read.
template <class T>
T from_string(const std::string& s) {
    std::istringstream is(s);
    T v{};
    if (!(is >> v)) return T{};
    return v;
}

template <>
inline std::string from_string<std::string>(const std::string& s) {
    return s;
}

// "false"/"no" give false and "true"/"yes" true, in any letter case; any
// other text gives true when its atoi is not 0.
template <>
VORN_EXPORT bool from_string<bool>(const std::string& s);

} // namespace ZBV
