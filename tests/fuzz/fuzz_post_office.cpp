// Arbitrary bytes as a post-office datagram. The decoder must stay inside its
// input and refuse anything but six strings that fill it exactly; whatever it
// accepts must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "vorn/private/PostOfficeMessage.h"

using namespace ZBV;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    PostOfficeMessage m;
    const bool ok = m.decode(data, size);
    if (ok) check(size >= PostOfficeMessage::HEADER_SIZE && size <= PostOfficeMessage::MAX_SIZE);
    if (!ok) {
        check(m.encoded_size() == PostOfficeMessage::HEADER_SIZE); // untouched
        return 0;
    }
    check(m.encoded_size() == size);
    std::string out;
    check(m.encode(&out));
    check(out == std::string(reinterpret_cast<const char*>(data), size));
    po_addressed_to(m, "fuzz", 499);
    return 0;
}
