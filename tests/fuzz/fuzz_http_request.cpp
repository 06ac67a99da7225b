// Feeds arbitrary bytes to the HTTP request parser, whole and cut in two;
// a complete request must parse the same both ways and serialize within
// its size estimate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vorn/HttpRequest2.h"
#include "vorn/Logger.h"

using namespace ZBV;

namespace {

// Sizes the buffer from approx_serialize_size plus one guard byte preset to 0x7f: with room 100
// the buffer holds 101 bytes, so a successful serialize may write at most 99 bytes, its NUL must
// follow them, and buf[100] must still read 0x7f.
void check_serialize(const HttpRequest2& req, bool for_proxy) {
    const size_t room = req.approx_serialize_size();
    std::vector<char> buf(room + 1, '\x7f');
    size_t written = 0;
    if (req.serialize(buf.data(), &written, for_proxy) == 0) {
        if (written + 1 > room || buf[written] != '\0' || buf[room] != '\x7f') std::abort();
        // The head (everything before the body) never carries a NUL.
        const size_t head = written - req.content_size();
        if (std::memchr(buf.data(), '\0', head) != nullptr) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    if (size < 1) return 0;
    // The first byte is kept out of the request and only picks the cut point.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    HttpRequest2 whole;
    size_t consumed = 0;
    const int rc = whole.deserialize(text.c_str(), text.size(), &consumed);
    if (consumed > text.size()) std::abort();

    HttpRequest2 cut_req;
    // Scales the first byte across the text: 0 puts everything in the second piece, 255 cuts at
    // the end, and with 100 bytes of text a byte of 51 cuts at 20.
    const size_t cut = text.empty() ? 0 : data[0] * text.size() / 255;
    std::string pending;
    int cut_rc = 1;
    const std::string pieces[] = {text.substr(0, cut), text.substr(cut)};
    for (const std::string& piece : pieces) {
        pending += piece;
        size_t used = 0;
        // Bytes not consumed stay in pending and are parsed again with the next piece; a positive
        // code means more input is wanted, while 0 or a negative code ends the loop.
        cut_rc = cut_req.deserialize(pending.c_str(), pending.size(), &used);
        if (used > pending.size()) std::abort();
        pending.erase(0, used);
        if (cut_rc <= 0) break;
    }
    // Only a complete parse of the whole text obliges the cut parse to agree; a failed whole parse
    // leaves the cut result unchecked.
    if (rc == 0) {
        if (cut_rc != 0 || cut_req.content_size() != whole.content_size() ||
            cut_req.url().to_string() != whole.url().to_string() ||
            cut_req.method() != whole.method() || cut_req.version() != whole.version())
            std::abort();
        check_serialize(whole, false);
        check_serialize(whole, true);
    }
    return 0;
}
