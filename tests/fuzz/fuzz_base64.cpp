// The base64 decoder on arbitrary bytes into a buffer of exactly the size the
// caller is told to give it, and decode(encode(x)) == x with and without line
// breaks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "vorn/utils/string.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();

    // Exact-size heap buffers: a write behind the end is an ASan report.
    std::vector<uint8_t> in(data, data + size);
    std::vector<uint8_t> out(size / 4 * 3);
    const size_t n = ZBV::base64_decode(out.data(), in.data(), size);
    check(n <= out.size());
    std::vector<uint8_t> tight(n);
    if (n > 0) {
        check(ZBV::base64_decode(tight.data(), n, in.data(), size) == n);
        check(tight == std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)));
    }

    for (bool lines : {false, true}) {
        std::vector<uint8_t> text(ZBV::base64_encode_size(size, lines));
        check(ZBV::base64_encode(text.data(), in.data(), size, lines) == text.size());
        std::vector<uint8_t> back(text.size() / 4 * 3);
        const size_t m = ZBV::base64_decode(back.data(), text.data(), text.size());
        check(m == size);
        back.resize(m);
        check(back == in);
    }
    return 0;
}
