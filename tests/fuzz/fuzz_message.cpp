// Arbitrary bytes as a message body. The decoder must stay inside its input;
// whatever it accepts must encode and decode back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"

using namespace ZBV;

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

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Logger::log_level(VORN_LOG_NONE), true);
    (void)quiet;
    RT_Message m;
    if (m.deserialize(data, static_cast<unsigned int>(size)) != RT_NO_ERROR) return 0;

    check(m.size() == size);
    std::vector<unsigned char> out(m.size());
    unsigned int written = 0;
    check(m.serialize(out.data(), &written) == RT_NO_ERROR);
    check(written == size);
    // Only the marker byte may differ from the input.
    check(std::memcmp(out.data(), data, 5) == 0 && std::memcmp(out.data() + 6, data + 6, size - 6) == 0);

    RT_Message back;
    check(back.deserialize(out.data(), written) == RT_NO_ERROR);
    check(content_of(back) == content_of(m));
    return 0;
}
