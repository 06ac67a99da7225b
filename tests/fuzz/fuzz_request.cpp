// Arbitrary bytes as a plain request. The reader must stay inside its input;
// whatever it accepts must encode and decode back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_RequestRep.h"

using namespace ZBV;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Logger::log_level(VORN_LOG_NONE), true);
    (void)quiet;
    RT_RequestRep r;
    if (r.deserialize(data, static_cast<unsigned int>(size)) != 0) return 0;

    // A key with a comma goes out in the extended form, carrying tags.
    std::vector<unsigned char> out(r.size());
    unsigned int written = 0;
    check(r.serialize(out.data(), &written) == 0);
    check(written == out.size());
    RT_RequestRep back;
    const bool extended = r.is_extended_req();
    check((extended ? back.deserialize_ext(out.data(), written, 1) : back.deserialize(out.data(), written)) == 0);
    if (!extended) check(back.tag == r.tag);
    check(back.tags == r.tags && back.type == r.type && back.symbol_type == r.symbol_type &&
          back.service == r.service && back.key == r.key && back.options == r.options &&
          back.auth_token == r.auth_token);
    return 0;
}
