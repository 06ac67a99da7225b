// Arbitrary bytes as a message body. The decoder must stay inside its input;
// whatever it accepts must encode and decode back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vorn/detail/RT_Message.h"

using namespace ZBV;
using fuzz::check;

namespace {

std::string content_of(const RT_Message& m) {
    int n = 0;
    std::string out = std::to_string(m.get_tag()) + "|" + std::to_string(m.get_flags()) + "|" +
                      std::to_string(m.get_error()) + "|";
    const char* t = m.get_key(&n);
    out.append(t, static_cast<size_t>(n)).append("|");
    t = m.get_error_description(&n);
    out.append(t, static_cast<size_t>(n)).append("|");
    t = m.get_stale_reason(&n);
    out.append(t, static_cast<size_t>(n)).append("|");
    t = m.get_permissions(&n);
    out.append(t, static_cast<size_t>(n)).append("|");
    for (const RT_FidField& f : m) out += std::to_string(f.fid) + "=" + f.data.to_string() + ";";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_Message m;
    if (m.deserialize(data, static_cast<unsigned int>(size)) != RT_NO_ERROR) return 0;

    check(m.size() == size);
    unsigned int written = 0;
    int rc = 0;
    const std::vector<unsigned char> out = fuzz::encode(m, &written, &rc);
    check(rc == RT_NO_ERROR);
    check(written == size);
    // Only the marker byte may differ from the input.
    check(std::memcmp(out.data(), data, 5) == 0 &&
          std::memcmp(out.data() + 6, data + 6, size - 6) == 0);

    RT_Message back;
    check(back.deserialize(out.data(), written) == RT_NO_ERROR);
    check(content_of(back) == content_of(m));
    return 0;
}
