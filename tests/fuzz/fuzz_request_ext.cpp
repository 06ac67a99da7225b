// Arbitrary bytes as an extended request. The reader must stay inside its
// input and never reserve more than the input can hold; whatever it accepts
// must encode and decode back to the same content.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "vorn/detail/rt_errno.h"

using namespace ZBV;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_RequestRep r;
    if (r.deserialize_ext(data, static_cast<unsigned int>(size), 1) != 0) return 0;
    check(!r.tags.empty() && r.tags.size() <= size / 4);

    // A key without a comma goes out in the plain form, with the single tag.
    unsigned int written = 0;
    int rc = 0;
    const std::vector<unsigned char> out = fuzz::encode(r, &written, &rc);
    const bool extended = r.is_extended_req();
    if (!extended && r.key.size() > 0xFFFF) {
        check(rc == RT_E_LIMIT && written == 0); // too long for the plain form
        return 0;
    }
    check(rc == 0 && written == out.size());
    RT_RequestRep back;
    check(fuzz::decode_request(back, out, written, extended) == 0);
    if (extended)
        check(back.tags == r.tags);
    else
        check(back.tag == r.tag);
    check(fuzz::same_request_fields(back, r));
    return 0;
}
