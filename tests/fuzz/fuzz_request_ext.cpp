// Arbitrary bytes as an extended request. The reader must stay inside its
// input and never reserve more than the input can hold; whatever it accepts
// must encode and decode back to the same content.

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
    if (r.deserialize_ext(data, static_cast<unsigned int>(size), 1) != 0) return 0;
    check(!r.tags.empty() && r.tags.size() <= size / 4);

    // A key without a comma goes out in the plain form, with the single tag.
    std::vector<unsigned char> out(r.size());
    unsigned int written = 0;
    const int rc = r.serialize(out.data(), &written);
    const bool extended = r.is_extended_req();
    if (!extended && r.key.size() > 0xFFFF) {
        check(rc == RT_E_LIMIT && written == 0); // too long for the plain form
        return 0;
    }
    check(rc == 0 && written == out.size());
    RT_RequestRep back;
    check((extended ? back.deserialize_ext(out.data(), written, 1) : back.deserialize(out.data(), written)) == 0);
    if (extended) check(back.tags == r.tags);
    else check(back.tag == r.tag);
    check(back.type == r.type && back.symbol_type == r.symbol_type && back.service == r.service &&
          back.key == r.key && back.options == r.options && back.auth_token == r.auth_token);
    return 0;
}
