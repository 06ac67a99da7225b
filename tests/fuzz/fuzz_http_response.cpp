// Feeds arbitrary bytes to the HTTP response parser, whole and cut in two,
// and checks that both ways agree on a complete response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"

using namespace ZBV;

namespace {

// What one parse leaves behind, for comparing the whole and cut runs; rc starts at 1, the same
// positive code the loop treats as still incomplete.
struct Outcome {
    int rc = 1;
    std::string body;
    std::string reason;
    int status = 0;
};

Outcome parse_whole(const std::string& text, bool parse_body) {
    HttpResponse2 rsp;
    size_t consumed = 0;
    Outcome out;
    out.rc = rsp.deserialize(text.c_str(), text.size(), &consumed, parse_body);
    if (consumed > text.size()) std::abort();
    // Body, reason and status are read even when the parse failed.
    out.body.assign(static_cast<const char*>(rsp.content()), rsp.content_size());
    out.reason = rsp.reason();
    out.status = rsp.status();
    return out;
}

// Appends each piece to the unconsumed remainder, drops what deserialize consumed, and stops at
// the first code of 0 or below; the response is read afterwards whatever the last code was.
Outcome parse_cut(const std::string& text, size_t cut, bool parse_body) {
    HttpResponse2 rsp;
    std::string pending;
    Outcome out;
    const std::string pieces[] = {text.substr(0, cut), text.substr(cut)};
    for (const std::string& piece : pieces) {
        pending += piece;
        size_t consumed = 0;
        out.rc = rsp.deserialize(pending.c_str(), pending.size(), &consumed, parse_body);
        if (consumed > pending.size()) std::abort();
        pending.erase(0, consumed);
        if (out.rc <= 0) break;
    }
    out.body.assign(static_cast<const char*>(rsp.content()), rsp.content_size());
    out.reason = rsp.reason();
    out.status = rsp.status();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    if (size < 1) return 0;
    // Bit 0 chooses whether the body is parsed; the other seven bits choose the cut.
    const bool parse_body = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = parse_whole(text, parse_body);
    // The seven bits, 0 to 127, scale the text length: with 50 bytes of text a first byte of 101
    // gives 50 * 50 / 127 = 19.
    const size_t cut = text.empty() ? 0 : (data[0] >> 1) * text.size() / 127;
    const Outcome pieces = parse_cut(text, cut > text.size() ? text.size() : cut, parse_body);
    // Disagreement only counts when the whole parse completed.
    if (whole.rc == 0 && (pieces.rc != 0 || pieces.body != whole.body ||
                          pieces.status != whole.status || pieces.reason != whole.reason))
        std::abort();
    return 0;
}
