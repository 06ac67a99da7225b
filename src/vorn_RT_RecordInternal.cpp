// Record storage.
#include "vorn/private/RT_RecordInternal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "vorn/Logger.h"
#include "vorn/detail/RT_FidField.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/copy_short.h"
#include "vorn/private/log_text.h"
#include "vorn/utils/string.h"

namespace ZBV {

// These statistics counters are updated with relaxed ordering, so their values imply nothing about
// other memory.
std::atomic<unsigned int> RT_RecordInternal::num_schema_expansions(0);
std::atomic<unsigned int> RT_RecordInternal::num_field_expansions(0);
std::atomic<unsigned int> RT_RecordInternal::num_capacity_expansions(0);
std::atomic<unsigned int> RT_RecordInternal::size_field_expansions(0);
std::atomic<unsigned int> RT_RecordInternal::size_capacity_expansions(0);
std::atomic<unsigned int> RT_RecordInternal::num_copy_constructions(0);

namespace {

// Offsets are 16-bit.
const unsigned int kMaxBlockUse = 0xFFFF;

void count(std::atomic<unsigned int>& c, unsigned int n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}

// The block is allocated with malloc because grow_slot resizes it with realloc. Failure throws
// rather than returning null.
RT_RecordInternal::Block alloc_block(unsigned int size) {
    // At least one byte, so that an empty record still owns a block.
    unsigned char* p = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (!p) throw std::bad_alloc();
    return RT_RecordInternal::Block(p);
}

// Why a message cannot become a record, or RT_NO_ERROR.
rt_errno check_buildable(const RT_Message& msg) {
    // This rejects negative keys and keys over MAX_KEY_SIZE. For example, a 10-byte key with 200
    // bytes of value data needs 10 + 1 + 200 = 211 bytes, which is within the 16-bit offset range.
    int key_size = 0;
    msg.get_key(&key_size);
    if (key_size < 0 || key_size > MAX_KEY_SIZE) return RT_E_LIMIT;
    // The sum of all value lengths + 1 bounds what the slots take; the key
    // keeps its NUL.
    if (static_cast<unsigned long>(key_size) + 1 + msg.get_rep()->data_size > kMaxBlockUse)
        return RT_E_LIMIT;
    return RT_NO_ERROR;
}

// Throws std::length_error where build() would return RT_E_LIMIT. The schema reference it returns
// belongs to the record being constructed.
const SchemaEntry* take_schema_or_throw(const RT_Message& msg) {
    if (check_buildable(msg) != RT_NO_ERROR)
        throw std::length_error("RT_RecordInternal: key or values too long for a record");
    const RT_MessageRep* rep = msg.get_rep();
    return SchemaDB::allocate(static_cast<unsigned int>(rep->num_fids), rep->fids);
}

std::atomic<const RT_RecordViewOps*> g_view_ops(nullptr);

} // namespace

void RT_RecordInternal::reset_stats() {
    num_schema_expansions.store(0, std::memory_order_relaxed);
    num_field_expansions.store(0, std::memory_order_relaxed);
    num_capacity_expansions.store(0, std::memory_order_relaxed);
    size_field_expansions.store(0, std::memory_order_relaxed);
    size_capacity_expansions.store(0, std::memory_order_relaxed);
    num_copy_constructions.store(0, std::memory_order_relaxed);
}

RT_RecordInternal::RT_RecordInternal(const RT_Message& msg)
    : RT_RecordInternal(msg, take_schema_or_throw(msg)) {}

// Takes over the reference to taken. A throwing constructor never runs the destructor, so the
// reference is released here before rethrowing.
RT_RecordInternal::RT_RecordInternal(const RT_Message& msg, const SchemaEntry* taken)
    : next(nullptr),
      prev(nullptr),
      schema(taken),
      cap(0),
      used(0),
      hash(0),
      num_apply_upds(1),
      key_size(0),
      flags(0) {
    try {
        fill_from(msg);
    } catch (...) {
        SchemaDB::release(schema);
        throw;
    }
}

// The block holds the key, a NUL, and then one slot per schema id in schema order: a length byte
// followed by the value. offsets[n] marks the end. Capacity adds one eighth of headroom so values
// can grow in place. For example, 80 stored bytes and a 5-byte key give cap = 80 + 10 + 5 + 1 =
// 96.
void RT_RecordInternal::fill_from(const RT_Message& msg) {
    const RT_MessageRep* rep = msg.get_rep();
    int klen = 0;
    const char* key = msg.get_key(&klen);
    const unsigned int stored = static_cast<unsigned int>(rep->data.size());
    const unsigned int n = schema->num_fids;

    cap = stored + stored / 8 + static_cast<unsigned int>(klen) + 1;
    data = alloc_block(cap);
    offsets.reset(new unsigned short[n + 1]);
    key_size = static_cast<unsigned short>(klen);
    unsigned char* block = data.get();
    if (klen > 0) std::memcpy(block, key, static_cast<size_t>(klen));
    block[key_size] = 0;
    unsigned int pos = key_size + 1u;
    for (unsigned int i = 0; i < n; ++i) {
        offsets[i] = static_cast<unsigned short>(pos);
        // pos advances by whatever rep->copy reports for that id, length byte included.
        pos += static_cast<unsigned int>(rep->copy(block + pos, schema->fids[i]));
    }
    offsets[n] = static_cast<unsigned short>(pos);
    used = pos;

    // Stale state is taken from the message every time, whereas permissions are set only when the
    // message carries them.
    apply_stale(msg);
    if (msg.is_permissioned()) {
        int psize = 0;
        const char* p = msg.get_permissions(&psize);
        set_permissions(p, psize);
    }
}

// The non-throwing path for limits and a closed schema database, which return RT_E_LIMIT and
// RT_E_SHUTDOWN. Allocation failure can still throw.
std::unique_ptr<RT_RecordInternal> RT_RecordInternal::build(const RT_Message& msg, rt_errno* err) {
    *err = check_buildable(msg);
    if (*err != RT_NO_ERROR) return nullptr;
    const RT_MessageRep* rep = msg.get_rep();
    const SchemaEntry* e =
        SchemaDB::try_allocate(static_cast<unsigned int>(rep->num_fids), rep->fids);
    if (!e) {
        *err = RT_E_SHUTDOWN;
        return nullptr;
    }
    return std::unique_ptr<RT_RecordInternal>(new RT_RecordInternal(msg, e));
}

// This shares the schema through a new reference and copies only the used bytes into a block of
// the same capacity. The copy is counted only once it has fully succeeded.
RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& o)
    : next(nullptr),
      prev(nullptr),
      schema(SchemaDB::duplicate(o.schema)),
      cap(o.cap),
      used(o.used),
      hash(o.hash),
      num_apply_upds(o.num_apply_upds),
      key_size(o.key_size),
      flags(o.flags) {
    try {
        data = alloc_block(cap);
        std::memcpy(data.get(), o.data.get(), used);
        const unsigned int n = schema->num_fids;
        offsets.reset(new unsigned short[n + 1]);
        std::copy(o.offsets.get(), o.offsets.get() + n + 1, offsets.get());
        stale_descr = copy_text(o.stale_descr);
        permissions = copy_text(o.permissions);
    } catch (...) {
        SchemaDB::release(schema);
        throw;
    }
    count(num_copy_constructions);
}

// Copy-and-swap: if the copy throws, this object is left untouched.
RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& o) {
    if (this != &o) {
        RT_RecordInternal copy(o);
        swap(copy);
    }
    return *this;
}

// The block, offsets and texts are owning members and free themselves. Only the schema reference
// needs an explicit release.
RT_RecordInternal::~RT_RecordInternal() {
    SchemaDB::release(schema);
}

// next, prev and hash are not exchanged, so each object stays where it was in any list it belongs
// to.
void RT_RecordInternal::swap(RT_RecordInternal& o) {
    std::swap(schema, o.schema);
    std::swap(cap, o.cap);
    std::swap(used, o.used);
    std::swap(key_size, o.key_size);
    std::swap(flags, o.flags);
    std::swap(offsets, o.offsets);
    std::swap(data, o.data);
    std::swap(stale_descr, o.stale_descr);
    std::swap(permissions, o.permissions);
    std::swap(num_apply_upds, o.num_apply_upds);
    // Positions learnt for one set are not kept across a swap.
    last_n = 0;
    o.last_n = 0;
}

RT_RecordInternal::Text RT_RecordInternal::copy_text(const Text& t) {
    if (!t) return Text();
    int size = 0;
    const char* p = read_text(t, &size);
    return make_text(p, size);
}

// The layout is a length byte, the bytes, then a NUL. A negative size gives an empty text. A null
// p with a positive size gives that many zero bytes.
RT_RecordInternal::Text RT_RecordInternal::make_text(const char* p, int size) {
    // Longer texts are cut to what the length byte can hold. The NUL after
    // the bytes lets a caller that passes no size read it as a C string.
    const int n = std::max(0, std::min(size, MAX_TEXT_SIZE));
    Text t(new unsigned char[static_cast<size_t>(n) + 2]);
    t[0] = static_cast<unsigned char>(n);
    if (n > 0 && p) std::memcpy(t.get() + 1, p, static_cast<size_t>(n));
    if (n > 0 && !p) std::memset(t.get() + 1, 0, static_cast<size_t>(n));
    t[static_cast<size_t>(n) + 1] = 0;
    return t;
}

void RT_RecordInternal::set_stale(bool stale, const char* r, int size) {
    stale_descr.reset();
    // A stale text is created even when no reason is given; its presence is what apply() checks to
    // decide whether the record is stale.
    if (stale) stale_descr = make_text(r, r ? size : 0);
}

void RT_RecordInternal::set_permissions(const char* p, int size) {
    permissions.reset();
    if (p) permissions = make_text(p, size);
}

void RT_RecordInternal::apply_stale(const RT_Message& msg) {
    int size = 0;
    // An error takes precedence: its description becomes the stale reason. A message that is
    // neither error nor stale clears the record's stale state.
    if (msg.is_error()) {
        const char* d = msg.get_error_description(&size);
        set_stale(true, d, size);
    } else if (msg.is_stale()) {
        const char* r = msg.get_stale_reason(&size);
        set_stale(true, r, size);
    } else {
        stale_descr.reset();
    }
}

// Called with n == last_n, at most LAST_MAX.
inline bool RT_RecordInternal::same_ids_as_last(const unsigned short* ids, int n) const {
#ifdef __SSE2__
    // A message's id block holds whole groups of eight ids: one compare.
    const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids));
    // Both loads read 16 bytes, so ids and last_ids must each have eight readable entries.
    const __m128i had = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last_ids));
    const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(have, had)));
    // Each 16-bit lane yields two mask bits. For n = 3, want = (1 << 6) - 1 = 0x3F, which covers
    // lanes 0 to 2 and ignores the rest.
    const unsigned want = (1u << (2 * n)) - 1u;
    return (eq & want) == want;
#else
    return std::memcmp(ids, last_ids, sizeof(ids[0]) * static_cast<size_t>(n)) == 0;
#endif
}

// Stores the id order together with each id's slot index, so the next update with the same ids can
// skip find().
void RT_RecordInternal::remember_positions(const unsigned short* ids, const unsigned char* pos,
                                           int n) {
    std::memcpy(last_ids, ids, sizeof(ids[0]) * static_cast<size_t>(n));
    std::memcpy(last_pos, pos, static_cast<size_t>(n));
    last_n = static_cast<unsigned char>(n);
}

// The update loop below is the hot path: aligned, so that changes elsewhere in
// this file do not move it across cache lines (a 30% swing when they did).
__attribute__((aligned(64))) rt_errno RT_RecordInternal::apply(const RT_Message& msg,
                                                               bool do_expand) {
    // Most updates are neither stale nor errors, and the record is not stale.
    if (msg.is_error() || msg.is_stale() || stale_descr) apply_stale(msg);
    // Counts every call, including those that later fail.
    ++num_apply_upds;
    const RT_MessageRep* rep = msg.get_rep();
    const int n = rep->num_fids;
    // A different count or order of ids goes through the general path from the first field
    // onwards.
    if (n != last_n || !same_ids_as_last(rep->fids, n)) return apply_from(msg, do_expand, 0, false);
    // The same ids as last time: no lookups while every value fits its slot.
    const unsigned char* const values = rep->data.data();
    const unsigned short* const from = rep->offsets;
    unsigned char* const block = data.get();
    const unsigned short* const to = offsets.get();
    for (int i = 0; i < n; ++i) {
        const unsigned char* src = values + from[i];
        const unsigned int len = src[0];
        const int pos = last_pos[i];
        // A slot of span s holds values up to s - 1 bytes. For example, a span of 6 takes a 5-byte
        // value, but a 6-byte value resumes at i with the values before it already written, and
        // known set, so the cached positions stay as they are.
        if (len >= static_cast<unsigned int>(to[pos + 1] - to[pos]))
            return apply_from(msg, do_expand, i, true);
        detail::copy_short(block + to[pos], src, len + 1);
    }
    return RT_NO_ERROR;
}

// i is the first field still to write. known means the ids match the cached ones, so they are not
// remembered again. Caching stops when n exceeds LAST_MAX or any id is missing from the schema.
rt_errno RT_RecordInternal::apply_from(const RT_Message& msg, bool do_expand, int i, bool known) {
    const RT_MessageRep* rep = msg.get_rep();
    const unsigned char* values = rep->data.data();
    const unsigned short* const from = rep->offsets;
    const unsigned short* const ids = rep->fids;
    const int n = rep->num_fids;
    unsigned char seen[LAST_MAX];
    bool remember = !known && n <= LAST_MAX;
    rt_errno result = RT_NO_ERROR;
    // Kept in locals: the value copies are byte stores, which the compiler
    // would otherwise take as changing them. Only the slow paths below move
    // the block or change the set.
    const SchemaEntry* set = schema;
    unsigned char* block = data.get();
    const unsigned short* to = offsets.get();
    for (; i < n; ++i) {
        const unsigned char* src = values + from[i];
        const unsigned int len = src[0];
        const int pos = set->find(ids[i]);
        if (remember) {
            if (pos >= 0)
                seen[i] = static_cast<unsigned char>(pos);
            else
                remember = false;
        }
        rt_errno rc = RT_E_NOT_FOUND;
        if (pos >= 0) {
            // Fast path: the value fits its slot.
            if (len < static_cast<unsigned int>(to[pos + 1] - to[pos])) {
                detail::copy_short(block + to[pos], src, len + 1);
                continue;
            }
            // write_at may reallocate the block and change the offsets, so the local copies are
            // reloaded.
            rc = write_at(pos, reinterpret_cast<const char*>(src + 1), static_cast<int>(len));
            block = data.get();
            to = offsets.get();
        }
        if (rc == RT_NO_ERROR) continue;
        // An RT_E_LIMIT from write_at is kept as the result while later fields are still written.
        // Without expansion, an unknown id is skipped silently.
        if (rc != RT_E_NOT_FOUND || !do_expand) {
            if (rc != RT_E_NOT_FOUND) result = rc;
            continue; // outside the set: dropped
        }
        count(num_schema_expansions);
        // After a successful expansion, the new layout already holds every value of msg. No
        // positions are remembered, because expand_to has reset last_n. After a failed expansion,
        // later unknown ids are dropped.
        const rt_errno grown = expand_to(msg);
        if (grown == RT_NO_ERROR) return result; // every value of msg is written
        do_expand = false;
        result = grown;
        set = schema;
        block = data.get();
        to = offsets.get();
    }
    if (remember) remember_positions(ids, seen, n);
    return result;
}

bool RT_RecordInternal::expand(const RT_Message& msg) {
    return expand_to(msg) == RT_NO_ERROR;
}

// A null result with too_many set means the combined ids exceed MAX_RECORD_FIDS. A null result
// without it is treated as a closed schema database.
rt_errno RT_RecordInternal::expand_to(const RT_Message& msg) {
    const RT_MessageRep* rep = msg.get_rep();
    bool too_many = false;
    const SchemaEntry* u =
        SchemaDB::try_expand_within(schema, rep->num_fids, rep->fids, MAX_RECORD_FIDS, &too_many);
    if (!u && !too_many) {
        int klen = 0;
        const char* key = get_key(&klen);
        ZLOG_SITE_S(VORN_LOG_WARN, "Can not expand record, schema database closed Current key:"
                                       << outside_text(key, static_cast<size_t>(klen)) << "\n");
        return RT_E_SHUTDOWN;
    }
    if (!u) {
        ZLOG_SITE_S(VORN_LOG_WARN, "Can not expand record, field_count exceeds 255 Current rec:"
                                       << outside_text(to_string(*this))
                                       << " Msg:" << outside_text(to_string(msg)) << "\n");
        return RT_E_LIMIT;
    }

    // Growth: a new slot per id the record lacks, the missing bytes per slot
    // that is too small for the message's value.
    const unsigned int n = u->num_fids;
    unsigned int growth = 0;
    // For example, suppose the record's slot for fid 10 spans 4 bytes, and the message carries 6
    // bytes for fid 10 plus 2 bytes for a new fid 20. The growth is then (7 - 4) + 3 = 6.
    for (unsigned int i = 0; i < n; ++i) {
        const int j = schema->find(u->fids[i]);
        const int k = rep->find(u->fids[i]);
        const unsigned int need = k >= 0 ? static_cast<unsigned int>(rep->value_len(k)) + 1 : 0;
        if (j < 0)
            growth += need;
        else if (need > slot_span(j))
            growth += need - slot_span(j);
    }
    if (used + growth > kMaxBlockUse) {
        // The new schema's reference is released on every path that does not install it.
        SchemaDB::release(u);
        return RT_E_LIMIT; // unreachable while values are at most 255 bytes
    }

    // A growth of 6 on cap 96 gives 96 + 6 + 0 = 102: an eighth of the growth is added as
    // headroom.
    const unsigned int new_cap = cap + growth + growth / 8;
    Block block;
    std::unique_ptr<unsigned short[]> offs;
    try {
        block = alloc_block(new_cap);
        offs.reset(new unsigned short[n + 1]);
    } catch (...) {
        SchemaDB::release(u);
        throw;
    }
    unsigned char* dst = block.get();
    const unsigned char* src = data.get();
    std::memcpy(dst, src, key_size + 1u); // with its NUL
    unsigned int pos = key_size + 1u;
    for (unsigned int i = 0; i < n; ++i) {
        offs[i] = static_cast<unsigned short>(pos);
        const int j = schema->find(u->fids[i]);
        const int k = rep->find(u->fids[i]);
        const unsigned int old_span = j >= 0 ? slot_span(j) : 0;
        if (k >= 0) {
            const unsigned int len = static_cast<unsigned int>(rep->value_len(k));
            dst[pos] = static_cast<unsigned char>(len);
            detail::copy_short(dst + pos + 1, rep->value_ptr(k), len);
            // A slot keeps its old span when that is larger, so slack gained earlier survives. A
            // new id's old span is 0.
            pos += std::max(len + 1, old_span);
        } else {
            // An id the message does not carry keeps its old slot whole, slack included.
            std::memcpy(dst + pos, src + offsets[j], old_span);
            pos += old_span;
        }
    }
    offs[n] = static_cast<unsigned short>(pos);

    // The record changes only after both allocations have succeeded. last_n is reset because the
    // cached positions refer to the old schema order.
    data = std::move(block);
    offsets = std::move(offs);
    SchemaDB::release(schema);
    schema = u;
    last_n = 0;
    cap = new_cap;
    used = pos;
    return RT_NO_ERROR;
}

// Widens slot i by moving everything after it to the right. For example, with used 100, cap 102
// and a shortfall of 5, the new capacity is 102 + 5 + 8 = 115. The limit is checked before
// anything is counted or moved.
rt_errno RT_RecordInternal::grow_slot(int i, unsigned int shortfall) {
    if (used + shortfall > kMaxBlockUse) return RT_E_LIMIT;
    count(num_field_expansions);
    count(size_field_expansions, shortfall);
    if (used + shortfall > cap) {
        const unsigned int new_cap = cap + shortfall + 8;
        void* p = std::realloc(data.get(), new_cap);
        if (!p) throw std::bad_alloc();
        // realloc has already moved or freed the old pointer, so it is released without being
        // freed.
        data.release();
        data.reset(static_cast<unsigned char*>(p));
        cap = new_cap;
        count(num_capacity_expansions);
        count(size_capacity_expansions, shortfall + 8);
    }
    const unsigned int from = offsets[i + 1];
    unsigned char* block = data.get();
    std::memmove(block + from + shortfall, block + from, used - from);
    used += shortfall;
    const unsigned int n = schema->num_fids;
    // The loop shifts every later offset, the end marker offsets[n] included.
    for (unsigned int j = static_cast<unsigned int>(i) + 1; j <= n; ++j)
        offsets[j] = static_cast<unsigned short>(offsets[j] + shortfall);
    return RT_NO_ERROR;
}

rt_errno RT_RecordInternal::write_at(int i, const char* v, int size) {
    // A shorter value leaves slack after it, because a slot's span never shrinks.
    const unsigned int need = static_cast<unsigned int>(size) + 1;
    const unsigned int span = slot_span(i);
    char copy[MAX_FID_VALUE_SZ];
    if (need > span) {
        // A value inside this block moves when the slot grows: copy it first.
        const unsigned char* block = data.get();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
        if (size > 0 && p >= block && p < block + cap) {
            std::memcpy(copy, v, static_cast<size_t>(size));
            v = copy;
        }
        const rt_errno rc = grow_slot(i, need - span);
        if (rc != RT_NO_ERROR) return rc;
    }
    unsigned char* slot = data.get() + offsets[i];
    slot[0] = static_cast<unsigned char>(size);
    // memmove: the value may come from this very slot.
    if (size > 0) std::memmove(slot + 1, v, static_cast<size_t>(size));
    return RT_NO_ERROR;
}

// Never adds a field: an id outside the schema gives RT_E_NOT_FOUND. A bad size, or a null value
// with a positive size, gives RT_E_LIMIT.
rt_errno RT_RecordInternal::set(int fid, const char* v, int size) {
    if (size < 0 || size > MAX_FID_VALUE_SZ || (!v && size > 0)) return RT_E_LIMIT;
    if (fid < 0 || fid > MAX_FID) return RT_E_NOT_FOUND;
    const int i = schema->find(static_cast<unsigned int>(fid));
    return i < 0 ? RT_E_NOT_FOUND : write_at(i, v, size);
}

// Returns 1 when the slot already holds these bytes, 0 when it wrote them, and -1 for bad input,
// an unknown id or a failed write.
int RT_RecordInternal::check_and_set(int fid, const char* v, int size) {
    if (size < 0 || size > MAX_FID_VALUE_SZ || (!v && size > 0)) return -1;
    if (fid < 0 || fid > MAX_FID) return -1;
    const int i = schema->find(static_cast<unsigned int>(fid));
    if (i < 0) return -1;
    const unsigned char* slot = data.get() + offsets[i];
    if (slot[0] == size && (size == 0 || std::memcmp(slot + 1, v, static_cast<size_t>(size)) == 0))
        return 1;
    return write_at(i, v, size) == RT_NO_ERROR ? 0 : -1;
}

// The pointer goes into the block and becomes invalid after any later growth. The value is
// followed by the next slot's bytes, not by a NUL.
const char* RT_RecordInternal::get(int fid, int* size) const {
    const int i = fid >= 0 ? schema->find(static_cast<unsigned int>(fid)) : -1;
    if (i < 0) {
        *size = 0;
        return nullptr;
    }
    const unsigned char* slot = data.get() + offsets[i];
    *size = slot[0];
    return reinterpret_cast<const char*>(slot + 1);
}

const char* RT_RecordInternal::get_by_idx(int idx, int* fid, int* size) const {
    if (idx < 0 || static_cast<unsigned int>(idx) >= schema->num_fids) {
        *fid = 0;
        *size = 0;
        return nullptr;
    }
    const unsigned char* slot = data.get() + offsets[idx];
    *fid = schema->fids[idx];
    *size = slot[0];
    return reinterpret_cast<const char*>(slot + 1);
}

// Appends to msg without clearing it, in schema order, and marks the result complete and a
// response.
void RT_RecordInternal::to_message(RT_Message* msg) const {
    int size = 0;
    const char* key = get_key(&size);
    msg->set_key(key, size);
    if (permissions) {
        const char* p = get_permissions(&size);
        msg->set_permissions(p, size);
    }
    if (stale_descr) {
        const char* r = get_stale_reason(&size);
        msg->set_stale(true, r, size);
    }
    for (unsigned int i = 0; i < schema->num_fids; ++i) {
        const unsigned char* slot = data.get() + offsets[i];
        msg->append(schema->fids[i], reinterpret_cast<const char*>(slot + 1), slot[0]);
    }
    msg->set_complete(true);
    msg->set_response_flag(true);
}

std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r) {
    int klen = 0;
    const char* key = r.get_key(&klen);
    os << "R: key(" << klen << "): ";
    os.write(key, klen);
    os << " upds: " << r.num_apply_upds << " num_fids: " << r.num_fids()
       << " schema:" << r.schema->schema_id() << "/" << r.schema->ref_count() << " used: " << r.used
       << "/" << r.cap << "\n";
    for (unsigned int i = 0; i < r.num_fids(); ++i) {
        int fid = 0, size = 0;
        const char* v = r.get_by_idx(static_cast<int>(i), &fid, &size);
        os << detail::default_field_name(fid) << "[" << fid << "]"
           << " Val=";
        os.write(v, size);
        os << " Size=" << size << "\n";
    }
    return os;
}

// Null ops leave RT_Record views without unlink, link, unlock and find; RT_Record checks for null
// each time before use.
void set_record_view_ops(const RT_RecordViewOps* ops) {
    g_view_ops.store(ops);
}

const RT_RecordViewOps* get_record_view_ops() {
    return g_view_ops.load();
}

} // namespace ZBV
