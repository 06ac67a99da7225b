// Arbitrary bytes as a plain request. The reader must stay inside its input;
// whatever it accepts must encode and decode back to the same content.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"

using namespace ZBV;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_RequestRep r;
    if (r.deserialize(data, static_cast<unsigned int>(size)) != 0) return 0;

    // A key with a comma goes out in the extended form, carrying tags.
    unsigned int written = 0;
    int rc = 0;
    const std::vector<unsigned char> out = fuzz::encode(r, &written, &rc);
    check(rc == 0);
    check(written == out.size());
    RT_RequestRep back;
    const bool extended = r.is_extended_req();
    check(fuzz::decode_request(back, out, written, extended) == 0);
    if (!extended) check(back.tag == r.tag);
    check(back.tags == r.tags && fuzz::same_request_fields(back, r));
    return 0;
}
