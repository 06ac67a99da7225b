#pragma once

// The one list of names whose values are secrets, and the masks built on it:
// header dumps, configuration printouts and URLs in log lines all ask here.

#include <cstddef>
#include <string>

namespace ZBV {
namespace secrets {

// True when the name (a header, a configuration key, a query variable) holds,
// in any case, one of: pass, pwd, key, token, secret, session, cookie,
// authorization.
bool is_secret_name(const char* name, size_t size);
inline bool is_secret_name(const std::string& name) {
    return is_secret_name(name.data(), name.size());
}

// Overwrites with '*' the user information and the query of the URL in
// [begin, end), keeping its length, so a dump of the bytes around it stays
// aligned. A text without "://" has no user information.
void mask_url_in_place(char* begin, char* end);

// A copy of the URL with user information and query masked.
std::string masked_url(const std::string& url);

} // namespace secrets
} // namespace ZBV
