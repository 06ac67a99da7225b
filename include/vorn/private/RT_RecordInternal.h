#pragma once
// Record storage: the compact current image of one instrument.
//
// The set of field ids lives in a shared SchemaEntry; the record keeps its
// key and one value slot per id of that set, in ascending id order, in a
// single block:
//
//   data: [key bytes][0][len|value|slack][len|value]...   offsets[i] -> slot i
//
// The key, like the stale reason and permissions texts, ends with a NUL that
// its size does not count, so that it reads as a C string too. Slots keep
// their size when a value shrinks and grow by exactly the missing bytes.
// Offsets are 16-bit: a key is at most MAX_KEY_SIZE bytes and values at most
// MAX_FID_VALUE_SZ, so key, NUL and at most 254 slots always fit.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/Schema.h"

namespace ZBV {

class RT_FidCacheImpl;

struct RT_RecordInternal {
    // Class-wide statistics, printed and reset by the record caches. Relaxed
    // atomics: records of several consumers' threads count into them.
    static std::atomic<unsigned int> num_schema_expansions;
    static std::atomic<unsigned int> num_field_expansions;
    static std::atomic<unsigned int> num_capacity_expansions;
    static std::atomic<unsigned int> size_field_expansions;
    static std::atomic<unsigned int> size_capacity_expansions;
    static std::atomic<unsigned int> num_copy_constructions;
    static void reset_stats();

    // Largest stale reason / permissions text kept; longer ones are cut.
    static constexpr int MAX_TEXT_SIZE = 255;
    // The most distinct ids a record holds.
    static constexpr unsigned int MAX_RECORD_FIDS = 254;

    // Builds the record from a message. Throws std::length_error for a key
    // longer than MAX_KEY_SIZE and std::runtime_error once the schema table is
    // closed; build() reports both as codes instead.
    explicit RT_RecordInternal(const RT_Message& msg);
    RT_RecordInternal(const RT_RecordInternal& other);
    RT_RecordInternal& operator=(const RT_RecordInternal& other);
    ~RT_RecordInternal();
    // Exchanges everything but the cache links and the hash.
    void swap(RT_RecordInternal& other);

    // Null and *err = RT_E_LIMIT for a key longer than MAX_KEY_SIZE, or
    // RT_E_SHUTDOWN once the schema table is closed; nothing is logged.
    static std::unique_ptr<RT_RecordInternal> build(const RT_Message& msg, rt_errno* err);

    // Brings the record up to date. RT_NO_ERROR, or, when fields had to be
    // dropped because the set could not grow, RT_E_LIMIT (more than 254 ids)
    // or RT_E_SHUTDOWN (schema table closed); the fields that fit are applied.
    rt_errno apply(const RT_Message& msg, bool do_expand);
    // Moves to the set that also holds msg's ids and writes all of msg's
    // values; false (record unchanged) when that set would exceed 254 ids.
    bool expand(const RT_Message& msg);

    // RT_E_NOT_FOUND for an id outside the set, RT_E_LIMIT for a size outside
    // 0..255 (nothing written). The value may lie inside this record.
    rt_errno set(int fid, const char* v, int size);
    // -1 not written (id outside the set, bad size), 1 already that value, 0 written.
    int check_and_set(int fid, const char* v, int size);
    const char* get(int fid, int* size) const;
    const char* get_by_idx(int idx, int* fid, int* size) const;
    const char* get_key(int* size) const {
        *size = key_size;
        return reinterpret_cast<const char*>(data.get());
    }
    unsigned int num_fids() const { return schema->num_fids; }
    bool exists(int fid) const {
        return fid >= 0 && schema->find(static_cast<unsigned int>(fid)) >= 0;
    }

    void set_stale(bool stale, const char* r, int size);
    bool is_stale() const { return stale_descr != nullptr; }
    const char* get_stale_reason(int* size) const { return read_text(stale_descr, size); }
    // Null p: no permissions; otherwise stored, even when empty.
    void set_permissions(const char* p, int size);
    bool is_permissioned() const { return permissions != nullptr; }
    const char* get_permissions(int* size) const { return read_text(permissions, size); }

    // Key, permissions, stale state, every field in id order, complete and
    // response flags; msg is not cleared first.
    void to_message(RT_Message* msg) const;

    unsigned int bytes_used() const { return used + 2u * (num_fids() + 40u); }
    unsigned int bytes_allocated() const { return cap + 2u * (num_fids() + 40u); }

    struct FreeBlock {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    typedef std::unique_ptr<unsigned char, FreeBlock> Block;
    typedef std::unique_ptr<unsigned char[]> Text; // length byte, bytes, NUL

    RT_RecordInternal* next; // record-cache bucket links; null outside a cache
    RT_RecordInternal* prev;
    const SchemaEntry* schema; // one reference held for the record's life
    unsigned int cap;
    unsigned int used;
    unsigned int hash; // key hash while filed in a cache, else 0
    unsigned int num_apply_upds;
    unsigned short key_size;
    unsigned short flags;
    std::unique_ptr<unsigned short[]> offsets; // num_fids + 1 entries
    Block data;
    Text stale_descr;
    Text permissions;

private:
    // Positions of the last update's ids when it had at most LAST_MAX of them,
    // all in the set: updates of a record mostly carry the same ids again.
    // Valid while the set is the same (last_n is 0 otherwise).
    static const int LAST_MAX = 8;
    unsigned char last_n = 0;
    unsigned char last_pos[LAST_MAX] = {};
    unsigned short last_ids[LAST_MAX] = {};
    bool same_ids_as_last(const unsigned short* ids, int n) const;
    void remember_positions(const unsigned short* ids, const unsigned char* pos, int n);
    // Applies msg's fields from position i on, looking each up; known when
    // msg carries the ids of the last update.
    rt_errno apply_from(const RT_Message& msg, bool do_expand, int i, bool known);
    RT_RecordInternal(const RT_Message& msg, const SchemaEntry* taken);
    void fill_from(const RT_Message& msg);
    void apply_stale(const RT_Message& msg);
    // Writes into slot i, growing it when too small; v may lie in this record.
    rt_errno write_at(int i, const char* v, int size);
    rt_errno grow_slot(int i, unsigned int shortfall);
    rt_errno expand_to(const RT_Message& msg);
    unsigned int slot_span(int i) const { return offsets[i + 1] - offsets[i]; }
    static Text make_text(const char* p, int size);
    static Text copy_text(const Text& t);
    static const char* read_text(const Text& t, int* size) {
        if (!t) {
            *size = 0;
            return nullptr;
        }
        *size = t[0];
        return reinterpret_cast<const char*>(t.get() + 1);
    }
};

// "R: key(<n>): <key> upds: <n> num_fids: <n> schema:<id>/<refs> used: <used>/<cap>\n"
// then "<name>[<fid>] Val=<bytes> Size=<n>\n" per field.
std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r);

// ---- Record views.
// A record cache lends one of its records to an RT_Record view, which holds
// the cache's lock for its whole life. The handle reaches the cache only
// through these operations; the record cache installs them once.
struct RT_RecordViewOps {
    // Releases the cache lock that a view holds.
    void (*unlock)(RT_FidCacheImpl* cache);
    // The cache's record for that key, or null; the lock stays held.
    RT_RecordInternal* (*find)(RT_FidCacheImpl* cache, const char* key, int key_size);
    // Takes a record out of the cache's table, and files it again under its key.
    void (*unlink)(RT_FidCacheImpl* cache, RT_RecordInternal* rec);
    void (*link)(RT_FidCacheImpl* cache, RT_RecordInternal* rec);
};
void set_record_view_ops(const RT_RecordViewOps* ops);
const RT_RecordViewOps* get_record_view_ops();

} // namespace ZBV
