#include <time.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/copy_short.h"
#include "vorn/private/log_text.h"
#include "vorn/utils/numeric.h"

// Field ids travel little-endian and are copied as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "field ids are copied in host order");

namespace ZBV {

namespace {

const unsigned char WIRE_MARKER = 0x66;
const size_t MAX_WIRE_TEXT = 0xFFFF;
const size_t HEADER_BYTES = 8; // tag, flags, marker, key length

unsigned char* put_text(unsigned char* p, const std::string& s) {
    setint16be(p, static_cast<int16_t>(static_cast<uint16_t>(s.size())));
    if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
    return p + 2 + s.size();
}

// The coarse wall clock: a few nanoseconds instead of a few dozen on every
// decode, at the resolution of the system's tick.
uint64_t wall_clock_stamp() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return 0;
    return (static_cast<uint64_t>(ts.tv_sec) << 32) | static_cast<uint64_t>(ts.tv_nsec / 1000);
}

rt_errno parse_overflow(const unsigned char* src, unsigned int src_len, size_t claimed) {
    ZLOG_SITE_S(VORN_LOG_ERROR, "Parse overflow! " << claimed << " > " << src_len << " Buf: "
                                                   << outside_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
}

rt_errno bad_data_len(const unsigned char* src, unsigned int src_len) {
    ZLOG_SITE_S(VORN_LOG_ERROR,
                "msg deserialzation data_len == 0 for msg: " << outside_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
}

// A text with its 16-bit length, bounded by the input.
struct TextView {
    const unsigned char* ptr = nullptr;
    size_t len = 0;
};

// Reads a length-prefixed text at pos; false (with the claimed end in *need)
// when it does not fit in len bytes.
bool read_text(const unsigned char* src, size_t len, size_t& pos, TextView* out, size_t* need) {
    if (pos + 2 > len) {
        *need = pos + 2;
        return false;
    }
    const size_t n = getuint16be(src + pos);
    if (pos + 2 + n > len) {
        *need = pos + 2 + n;
        return false;
    }
    out->ptr = src + pos + 2;
    out->len = n;
    pos += 2 + n;
    return true;
}

// The id and value blocks of a decode: most are a few dozen bytes, which an
// inline memcpy of unknown size would send through a slow-starting rep movs.
inline void copy_block(void* dst, const void* src, size_t n) {
    if (n <= 256)
        detail::copy_short(dst, src, n);
    else
        std::memcpy(dst, src, n);
}

void assign_view(std::string& dst, const TextView& v) {
    dst.assign(reinterpret_cast<const char*>(v.ptr), v.len);
}

// m |= 1 << (fid & 63). The compiler makes this a shift by a register (three
// micro-operations here); bts does it in one, on every field of a decode.
inline void set_mask_bit(uint64_t& m, unsigned fid) {
#if defined(__x86_64__) && defined(__GNUC__)
    const uint64_t bit = fid; // bts takes the index modulo 64
    __asm__("btsq %1, %0" : "+r"(m) : "r"(bit) : "cc");
#else
    m |= uint64_t(1) << (fid & 63);
#endif
}

// One walk over the value block: offs[i] is where slot i starts, and the
// block must hold exactly n slots. The walk is a chain of dependent loads, so
// it also enters the hints (when a representation is given) and builds the
// id mask, which cost little beside it; every instruction of the loop still
// counts on a message of dozens of fields.
bool walk_values(const unsigned char* values, size_t value_bytes, int n, const unsigned short* fids,
                 unsigned short* offs, RT_MessageRep* hints, uint64_t* mask) {
    size_t at = 0;
    uint64_t m = 0;
    if (hints) {
        // The hint entry of position i: generation << 8 | i, counted along.
        unsigned entry = hints->generation << 8;
        for (int i = 0; i < n; ++i, ++entry) {
            if (at >= value_bytes) return false;
            offs[i] = static_cast<unsigned short>(at);
            at += 1 + static_cast<size_t>(values[at]);
            const unsigned fid = fids[i];
            hints->hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<unsigned short>(entry);
            set_mask_bit(m, fid);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            if (at >= value_bytes) return false;
            offs[i] = static_cast<unsigned short>(at);
            at += 1 + static_cast<size_t>(values[at]);
            set_mask_bit(m, fids[i]);
        }
    }
    if (at != value_bytes) return false;
    offs[n] = static_cast<unsigned short>(value_bytes);
    *mask = m;
    return true;
}

} // namespace

unsigned int RT_Message::size() const {
    const RT_MessageRep& r = *mb_rep;
    size_t n = 11 + r.key.size() + 2 * static_cast<size_t>(r.num_fids) + r.data_size;
    if (flags & MSG_ERROR) n += 4 + r.err_desc.size();
    if (flags & MSG_STALE) n += 2 + r.stale_reason.size();
    if (flags & MSG_PERMISSIONS_SET) n += 2 + r.perms.size();
    return static_cast<unsigned int>(n);
}

// The error block follows the MSG_ERROR flag, as in size() and in the reader,
// so that a decoded message with the flag and code 0 re-encodes as it came.
rt_errno RT_Message::serialize(void* dest, unsigned int* bytes_written) const {
    if (bytes_written) *bytes_written = 0;
    if (!dest) return RT_E_INVAL;
    const RT_MessageRep& r = *mb_rep;
    const bool with_error = (flags & MSG_ERROR) != 0;
    const bool with_stale = (flags & MSG_STALE) != 0;
    const bool with_perms = (flags & MSG_PERMISSIONS_SET) != 0;
    // A longer text would go out with a wrapped length: refuse instead.
    if (r.key.size() > MAX_WIRE_TEXT || (with_error && r.err_desc.size() > MAX_WIRE_TEXT) ||
        (with_stale && r.stale_reason.size() > MAX_WIRE_TEXT) ||
        (with_perms && r.perms.size() > MAX_WIRE_TEXT))
        return RT_E_LIMIT;

    unsigned char* const start = static_cast<unsigned char*>(dest);
    unsigned char* p = start;
    p += setint32be(p, tag);
    *p++ = flags;
    *p++ = WIRE_MARKER;
    p = put_text(p, r.key);
    if (with_error) {
        p += setint16be(p, static_cast<int16_t>(error));
        p = put_text(p, r.err_desc);
    }
    if (with_stale) p = put_text(p, r.stale_reason);
    if (with_perms) p = put_text(p, r.perms);

    unsigned char* const data_len_at = p;
    p += 2;
    unsigned char* const block = p;
    *p++ = static_cast<unsigned char>(r.num_fids);
    const size_t id_bytes = 2 * static_cast<size_t>(r.num_fids);
    if (id_bytes) std::memcpy(p, r.fids, id_bytes);
    p += id_bytes;

    const unsigned char* values = r.data.data();
    if (!r.has_slack()) {
        if (r.data_size) std::memcpy(p, values, r.data_size);
        p += r.data_size;
    } else {
        // Copy runs of slots without slack in one piece each.
        int i = 0;
        while (i < r.num_fids) {
            const size_t run_start = r.offsets[i];
            size_t run_len = 0;
            for (;;) {
                const int used = r.value_len(i) + 1;
                run_len += static_cast<size_t>(used);
                const bool slack = used != r.slot_span(i);
                ++i;
                if (slack || i == r.num_fids) break;
            }
            std::memcpy(p, values + run_start, run_len);
            p += run_len;
        }
    }
    setint16be(data_len_at, static_cast<int16_t>(static_cast<uint16_t>(p - block)));
    if (bytes_written) *bytes_written = static_cast<unsigned int>(p - start);
    return RT_NO_ERROR;
}

rt_errno RT_Message::deserialize(const void* src_v, unsigned int src_len) {
    if (!src_v) return RT_E_INVAL;
    const unsigned char* const src = static_cast<const unsigned char*>(src_v);
    const size_t len = src_len;
    mb_rep->m_msg_time = 0;
    const uint64_t stamp = wall_clock_stamp();

    if (len < HEADER_BYTES) return parse_overflow(src, src_len, HEADER_BYTES);
    tag = getint32be(src);
    flags = src[4];
    size_t pos = 6;
    size_t need = 0;
    TextView key, desc, stale, perms;
    if (!read_text(src, len, pos, &key, &need)) return parse_overflow(src, src_len, need);

    if (flags & MSG_ERROR) {
        if (pos + 2 > len) return parse_overflow(src, src_len, pos + 2);
        error = static_cast<rt_errno>(getint16be(src + pos));
        pos += 2;
        if (!read_text(src, len, pos, &desc, &need)) return parse_overflow(src, src_len, need);
    } else {
        error = RT_NO_ERROR;
    }
    if ((flags & MSG_STALE) && !read_text(src, len, pos, &stale, &need))
        return parse_overflow(src, src_len, need);
    if ((flags & MSG_PERMISSIONS_SET) && !read_text(src, len, pos, &perms, &need))
        return parse_overflow(src, src_len, need);

    if (pos + 2 > len) return parse_overflow(src, src_len, pos + 2);
    const size_t data_len = getuint16be(src + pos);
    pos += 2;
    if (data_len == 0) return bad_data_len(src, src_len);
    if (pos + data_len > len) return parse_overflow(src, src_len, pos + data_len);

    const int n = src[pos];
    const size_t id_bytes = 2 * static_cast<size_t>(n);
    if (data_len < 1 + id_bytes) return bad_data_len(src, src_len);
    if (n > MAX_FIDS_PER_MSG) return RT_E_PROTOCOL;

    const unsigned char* const ids = src + pos + 1;
    const unsigned char* const values = ids + id_bytes;
    const size_t value_bytes = data_len - 1 - id_bytes;
    RT_MessageRep& r = *mb_rep;
    uint64_t mask = 0;

    if (r.num_fids == 0) {
        // An empty message (the connection's case): walk straight into the
        // representation. Should the walk fail, what it wrote lies beyond
        // num_fids or in hint slots, which every later append rewrites
        // before a lookup can trust them.
        r.reserve_fids(n);
        copy_block(r.fids, ids, id_bytes);
        if (!walk_values(values, value_bytes, n, r.fids, r.offsets, &r, &mask))
            return RT_E_PROTOCOL;
    } else {
        // Fields already there stay untouched until the input proves sound.
        unsigned short in_ids[MAX_FIDS_PER_MSG];
        unsigned short offs[MAX_FIDS_PER_MSG + 1];
        if (id_bytes) std::memcpy(in_ids, ids, id_bytes);
        if (!walk_values(values, value_bytes, n, in_ids, offs, nullptr, &mask))
            return RT_E_PROTOCOL;
        r.reserve_fids(n);
        if (id_bytes) std::memcpy(r.fids, in_ids, id_bytes);
        std::memcpy(r.offsets, offs, sizeof(offs[0]) * static_cast<size_t>(n + 1));
        for (int k = 0; k < n; ++k) r.hint(r.fids[k], k);
    }

    // The input is well formed up to its claimed end: take it over.
    assign_view(r.key, key);
    if (flags & MSG_ERROR)
        assign_view(r.err_desc, desc);
    else
        r.err_desc.clear();
    if (flags & MSG_STALE)
        assign_view(r.stale_reason, stale);
    else
        r.stale_reason.clear();
    if (flags & MSG_PERMISSIONS_SET)
        assign_view(r.perms, perms);
    else
        r.perms.clear();
    r.m_originator_id.clear();
    r.next = nullptr;

    r.num_fids = n;
    r.bloom_filter = static_cast<int64_t>(mask);
    r.data.clear();
    r.data.resize(value_bytes);
    copy_block(r.data.data(), values, value_bytes);
    r.data_size = static_cast<unsigned int>(value_bytes);

    const size_t consumed = pos + data_len;
    if (consumed < len) {
        ZLOG_SITE_S(VORN_LOG_WARN, "Parse underflow! " << consumed << " < " << src_len << " Buf: "
                                                       << outside_dump(src, src_len) << "\n");
        return RT_E_PROTOCOL;
    }
    r.m_msg_time = stamp;
    return RT_NO_ERROR;
}

} // namespace ZBV
