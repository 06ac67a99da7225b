// Connection strings from arbitrary bytes: parsing, rebuilding and masking.
// Entries naming configuration files are skipped so that no input makes the
// parser read arbitrary files (or wait on a device).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/utils/string.h"

using namespace ZBV;

namespace {

void check_at(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

bool names_a_file(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        std::string scheme;
        split_url(entry.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (scheme == "file") return true;
    }
    return false;
}

bool plain(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isalnum(c)) return false;
    return true;
}

bool clean(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::log_level(VORN_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* uri = text.c_str(); // the parser sees the text up to a zero byte
    std::vector<std::string> entries;
    split(&entries, uri, '|', false, false);
    if (names_a_file(entries)) return 0;

    for (const std::string& entry : entries)
        check(mask_connection_entry(entry).size() <= entry.size() + 4);

    ConnectionInfoList list;
    const int rc = parse_connection_targets(uri, list);
    check(rc == 0 || rc == RT_E_INVAL || rc == 22);
    check(list.size() <= entries.size());
    if (rc == 0) check(list.size() == entries.size());

    bool round_trip = rc == 0;
    for (const ConnectionInfo& t : list) {
        check(!t.host.empty());
        check(clean(t.user) && clean(t.serial) && clean(t.passwd) && clean(t.host));
        check(t.key.empty() && !t.machine_account);
        if (t.is_attach_socket()) {
            sys_socket_t sock = SYS_INVALID_SOCKET;
            check(t.attached_socket(&sock) == 0 && sock >= 0);
        }
        // ("reg:x@h" would come back as a configuration source, and an empty
        // user with the credentials of the first target)
        round_trip = round_trip && !t.user.empty() && t.user != "reg" && t.user != "file" &&
                     plain(t.user) && plain(t.serial) && plain(t.passwd) && plain(t.host);
    }

    const std::string rebuilt = connection_targets_text(list);
    if (round_trip) {
        // Without special characters the rebuilt text parses to the same list.
        ConnectionInfoList again;
        check(parse_connection_targets(rebuilt.c_str(), again) == 0);
        check(connection_targets_text(again) == rebuilt);
    }
    return 0;
}
