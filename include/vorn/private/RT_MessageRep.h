#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vorn/DynBuffer.h"

namespace ZBV {

// Limits every message (and record) obeys.
const int MAX_FIDS_PER_MSG = 254;
const int MAX_FID_VALUE_SZ = 255;
const int MAX_FID = 65535;
const int MAX_KEY_SIZE = 255; // declared only: keys are bounded by their 16-bit wire length

// Field storage of one message: all values in one buffer, one slot per field
// (length byte, value bytes, possibly slack), ids and slot offsets in one
// block sized to the fields held, and two lookup aids: a 64-bit mask of the
// ids appended since the last clear, and a hint table indexed by the low nine
// bits of an id. Hint entries carry the generation they were entered in, and
// clearing starts a new generation, so the table is never wiped between
// messages. Representations are reused through a bounded pool.
class RT_MessageRep {
public:
    static const int HASH_SIZE = 512;
    static const int HASH_MASK = 511;
    static const unsigned char NO_HINT = 255;

    RT_MessageRep();
    RT_MessageRep(const RT_MessageRep& other);
    RT_MessageRep& operator=(const RT_MessageRep& other);
    ~RT_MessageRep();

    // An empty representation, from the pool when it has one.
    static RT_MessageRep* acquire();
    // Empties rep and keeps it for reuse, or deletes it (null is ignored).
    static void release(RT_MessageRep* rep);

    static int rep_freelist_size() { return 0; }
    static int rep_freelist_total_size(bool);

    // Position of fid, or -1 when absent: the hint when it names the id,
    // else a scan unless the mask rules the id out. Every stored id has its
    // mask bit, so testing the mask first gives the same answers and spares
    // most misses the hint lookup. Likewise every stored id has entered its
    // hint slot in the current generation, so a slot of an older generation
    // rules the id out too. Inline: message and record lookups sit on every
    // consumer's hot path.
    int find(int fid) const {
        if (((static_cast<uint64_t>(bloom_filter) >> (fid & 63)) & 1u) == 0) return -1;
        const unsigned e = hash_idx[fid & HASH_MASK];
        if ((e >> 8) != generation) return -1;
        const unsigned h = e & 0xFF;
        if (static_cast<int>(h) < num_fids && fids[h] == fid) return static_cast<int>(h);
        return scan(fid);
    }
    // First position of fid, or -1.
    int scan(int fid) const {
        if (fid < 0 || fid > 0xFFFF) return -1;
        int i = 0;
#ifdef __SSE2__
        // Eight ids per step; the id block holds whole groups of eight, and
        // lanes past num_fids are masked off.
        const __m128i want = _mm_set1_epi16(static_cast<short>(fid));
        for (; i < num_fids; i += 8) {
            const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fids + i));
            unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(have, want)));
            if (num_fids - i < 8) hits &= (1u << (2 * (num_fids - i))) - 1u;
            if (hits) return i + static_cast<int>(__builtin_ctz(hits) >> 1);
        }
        return -1;
#else
        for (; i < num_fids; ++i)
            if (fids[i] == fid) return i;
        return -1;
#endif
    }
    // Enters position i as the hint of fid.
    void hint(int fid, int i) {
        hash_idx[fid & HASH_MASK] =
            static_cast<unsigned short>((generation << 8) | static_cast<unsigned>(i));
    }
    // Every hint slot empty.
    void clear_hints();

    // Length and first byte of the value at position i.
    int value_len(int i) const {
        return data[offsets[i]];
    }
    const char* value_ptr(int i) const {
        return reinterpret_cast<const char*>(data.data() + offsets[i] + 1);
    }
    int slot_span(int i) const {
        return offsets[i + 1] - offsets[i];
    }

    // Writes the field's length byte and value to dest and returns length + 1;
    // an absent id writes a single 0 and returns 1.
    int copy(unsigned char* dest, int fid) const;

    // Field operations; values are already validated and do not alias data.
    void append_unchecked(int fid, const char* v, int len);
    void replace_at(int i, const char* v, int len);
    void erase_at(int i);
    void clear_fields();
    // Room for n ids and n + 1 offsets; the stored ones are kept.
    void reserve_fids(int n) {
        if (n > fid_cap) grow_fids(n);
    }

    bool has_slack() const {
        return data_size != data.size();
    }
    void mark_id(int fid) {
        bloom_filter =
            static_cast<int64_t>(static_cast<uint64_t>(bloom_filter) | (uint64_t(1) << (fid & 63)));
    }

    std::string key;
    std::string perms;
    std::string err_desc;
    std::string stale_reason;
    RT_MessageRep* next;
    int num_fids;
    unsigned int data_size;
    unsigned short* fids;    // fid_cap ids, a multiple of eight
    unsigned short* offsets; // fid_cap + 1 offsets, behind the ids
    int fid_cap;
    unsigned generation; // of the hint slots now valid, 1 to 255
    int64_t bloom_filter;
    std::string m_originator_id;
    DynBuffer data;
    uint64_t m_msg_time;
    // Last: the members that iteration and decoding touch share the first lines.
    unsigned short hash_idx[HASH_SIZE]; // generation << 8 | position

private:
    void grow_fids(int n);
};

} // namespace ZBV

// The message is needed by every user of its representation; included last so
// that either header may come first.
#include "vorn/detail/RT_Message.h"
