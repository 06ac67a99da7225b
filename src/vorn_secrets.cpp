// The one list of secret names and the masks built on it.

#include "vorn/private/secrets.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ZBV {
namespace secrets {

namespace {

// "pass" covers password, passwd and passcode.
const char* const kSecretMarks[] = {"pass",   "pwd",     "key",    "token",
                                    "secret", "session", "cookie", "authorization"};

bool holds_mark(const std::string& lower, const char* mark) {
    return lower.find(mark) != std::string::npos;
}

const char kMask[] = "*****";

void fill(char* begin, char* end) {
    std::fill(begin, end, '*');
}

} // namespace

bool is_secret_name(const char* name, size_t size) {
    std::string lower(name, size);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* mark : kSecretMarks)
        if (holds_mark(lower, mark)) return true;
    return false;
}

namespace {

// Where the user information [user, user_end) and the query [query, query_end)
// of a URL lie; empty spans when it has none.
struct UrlSecrets {
    size_t user = 0, user_end = 0, query = 0, query_end = 0;
};

UrlSecrets locate_url_secrets(const char* begin, const char* end) {
    UrlSecrets s;
    const char* query = std::find(begin, end, '?');
    if (query != end) {
        s.query = static_cast<size_t>(query + 1 - begin);
        s.query_end = static_cast<size_t>(std::find(query, end, '#') - begin);
    }
    static const char kSep[] = "://";
    const char* auth = std::search(begin, query, kSep, kSep + 3);
    if (auth == query) return s;
    auth += 3;
    const char* auth_end = auth;
    while (auth_end < query && *auth_end != '/' && *auth_end != '#') ++auth_end;
    // Up to the last "@": whatever stands before it is no host.
    const char* at = auth_end;
    while (at > auth && at[-1] != '@') --at;
    if (at > auth) {
        s.user = static_cast<size_t>(auth - begin);
        s.user_end = static_cast<size_t>(at - 1 - begin);
    }
    return s;
}

} // namespace

void mask_url_in_place(char* begin, char* end) {
    const UrlSecrets s = locate_url_secrets(begin, end);
    fill(begin + s.user, begin + s.user_end);
    fill(begin + s.query, begin + s.query_end);
}

std::string masked_url(const std::string& url) {
    const UrlSecrets s = locate_url_secrets(url.data(), url.data() + url.size());
    std::string out;
    if (s.user_end > s.user)
        out = url.substr(0, s.user) + kMask + url.substr(s.user_end);
    else
        out = url;
    if (s.query_end > s.query) {
        const size_t shift = out.size() - url.size(); // query lies behind the user part
        out.replace(s.query + shift, s.query_end - s.query, kMask);
    }
    return out;
}

} // namespace secrets
} // namespace ZBV
