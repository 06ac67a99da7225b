// The server wire's read side alone, on arbitrary server bytes: fed whole
// and fed in pieces, the reader must give the same items (up to a failure).
// The first byte picks the reading mode (bit 0: the handshake's) and the
// piece size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/WireReader.h"

using namespace ZBV;
using fuzz::check;

namespace {

// Decoded items as text until the reader needs more or fails; *failed is
// set by a failure, whose code ends the text.
void drain(WireReader& reader, WireReader::UnknownType mode, std::string& out, bool* failed) {
    for (;;) {
        WireItem item;
        RT_Message into;
        const bool handshake = mode == WireReader::REJECT_UNKNOWN;
        const int e = reader.next(&item, mode, handshake ? &into : nullptr);
        if (e != 0) {
            *failed = true;
            out += "E" + std::to_string(e);
            return;
        }
        if (item.kind == WireItem::NEED_MORE) return;
        check(handshake ? !item.message : item.message != nullptr);
        check(item.action != LineAction::NONE || item.kind == WireItem::MESSAGE);
        const RT_Message& m = item.message ? *item.message : into;
        out += item.kind == WireItem::MESSAGE ? "M" : "C";
        out +=
            std::to_string(static_cast<int>(item.action)) + ":" + std::to_string(m.get_tag()) + ";";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    if (size == 0) return 0;
    const WireReader::UnknownType mode =
        (data[0] & 1) ? WireReader::REJECT_UNKNOWN : WireReader::SKIP_UNKNOWN;
    const size_t piece = 1 + (data[0] >> 1) * 17;
    ++data;
    --size;

    std::string whole_items;
    bool whole_failed = false;
    {
        WireReader reader;
        reader.restart_inflate();
        reader.feed(data, size);
        drain(reader, mode, whole_items, &whole_failed);
        if (!whole_failed) check(!reader.has_buffered_message());
    }

    std::string piece_items;
    bool piece_failed = false;
    WireReader reader;
    reader.restart_inflate();
    for (size_t at = 0; at < size && !piece_failed; at += piece) {
        const size_t n = std::min(piece, size - at);
        reader.feed(data + at, n);
        check(reader.buffered_bytes() >= n);
        drain(reader, mode, piece_items, &piece_failed);
    }
    check(piece_failed == whole_failed);
    if (!whole_failed) {
        check(piece_items == whole_items);
        return 0;
    }
    // A failure may come sooner with all the input there: the chunks undone
    // together with the failing one give no messages, and a later bad chunk
    // can fail before an earlier bad type is seen. What came before it
    // came in pieces too.
    const std::string before = whole_items.substr(0, whole_items.find('E'));
    check(piece_items.compare(0, before.size(), before) == 0);
    return 0;
}
