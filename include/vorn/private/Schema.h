#pragma once
// Process-wide table of shared field-id sets.
//
// Records that carry the same set of field ids share one reference-counted
// SchemaEntry holding the sorted set once; a record keeps only its values.
// Entries whose last holder has gone stay for reuse up to a bound in bytes;
// past it the least recently released are freed, and SchemaDB::close frees
// them all.
#include <atomic>
#include <memory>
#include <ostream>

#include "vorn/export.h"

namespace ZBV {

struct SchemaEntry {
    static constexpr unsigned int HASH_SIZE = 2048;
    static constexpr unsigned int HASH_MASK = 2047;
    static constexpr unsigned char NO_HINT = 255;
    static constexpr unsigned int MAX_FIDS = 255;

    SchemaEntry()
        : num_fids(0),
          m_schema_id(0),
          m_ref_count(1),
          hash(0),
          hash_idx(),
          idle_older(nullptr),
          idle_newer(nullptr),
          idle(false) {}

    // Position of fid in fids, or -1 when the set lacks it.
    int find(unsigned int fid) const {
        const unsigned int h = hash_idx[fid & HASH_MASK];
        if (h == NO_HINT) return -1;
        if (fids[h] == fid) return static_cast<int>(h);
        for (unsigned int i = 0; i < num_fids; ++i)
            if (fids[i] == fid) return static_cast<int>(i);
        return -1;
    }
    unsigned int schema_id() const { return m_schema_id; }
    unsigned int ref_count() const { return m_ref_count.load(std::memory_order_relaxed); }

    std::unique_ptr<unsigned short[]> fids; // strictly ascending
    unsigned short num_fids;                // 0 to 255
    unsigned int m_schema_id;               // from 1, in creation order
    // Changed only under the database mutex; atomic so that printing may read it.
    std::atomic<unsigned int> m_ref_count;
    unsigned int hash;                 // hash_binary over the id array
    unsigned char hash_idx[HASH_SIZE]; // per (id & 2047): last position, or 255
    std::unique_ptr<SchemaEntry> next; // bucket chain
    // The table's list of unreferenced entries kept for reuse, oldest first;
    // guarded by the database mutex.
    SchemaEntry* idle_older;
    SchemaEntry* idle_newer;
    bool idle;

private:
    SchemaEntry(const SchemaEntry&);
    SchemaEntry& operator=(const SchemaEntry&);
};

// "id: <n> ref:<count> [ <id> <id> ...  ]\n"
std::ostream& operator<<(std::ostream& os, const SchemaEntry& e);

// The table; one exists per process at a time (see SchemaDB).
struct SchemaDBImpl {
    SchemaDBImpl();
    ~SchemaDBImpl();

    unsigned int num_items;
    unsigned int allocations;
    unsigned int deallocations;
    unsigned int unreferenced_items;
    unsigned int rereferenced_items;
    unsigned int schema_memory;
    unsigned int expansions;
    unsigned int m_next_schema_id;
    bool m_closed;
    unsigned int hash_size;
    unsigned int hash_mask;
    std::unique_ptr<SchemaEntry> h_table[SchemaEntry::HASH_SIZE];
    // Unreferenced entries of the open table, least recently released first,
    // and their share of schema_memory.
    SchemaEntry* idle_oldest;
    SchemaEntry* idle_newest;
    unsigned int idle_bytes;

private:
    SchemaDBImpl(const SchemaDBImpl&);
    SchemaDBImpl& operator=(const SchemaDBImpl&);
};

// Static operations on the process-wide table; each holds the table's mutex
// for its whole run. A record cache takes its own mutex before this one.
class VORN_EXPORT SchemaDB {
public:
    SchemaDB() = delete;

    // The entry for the given ids (sorted, duplicates removed, capped at the
    // 255 smallest), one more reference. Throws std::runtime_error once closed.
    static const SchemaEntry* allocate(unsigned int nfids, const unsigned short* fids);
    // e must be held: an unreferenced entry may be freed at any release.
    static const SchemaEntry* duplicate(const SchemaEntry* e);
    // The entry for the union of old's ids and the given ones, taken as by
    // allocate; old keeps its reference. Throws std::runtime_error once closed.
    static const SchemaEntry* expand(const SchemaEntry* old, int nfids_to_add,
                                     const unsigned short* fids);
    // The same two without the exception: null once the table is closed.
    static const SchemaEntry* try_allocate(unsigned int nfids, const unsigned short* fids);
    static const SchemaEntry* try_expand(const SchemaEntry* old, int nfids_to_add,
                                         const unsigned short* fids);
    // As try_expand, but a union of more than max_fids ids is counted before
    // anything is interned: null with *too_many set, and the table unchanged.
    static const SchemaEntry* try_expand_within(const SchemaEntry* old, int nfids_to_add,
                                                const unsigned short* fids, unsigned int max_fids,
                                                bool* too_many);
    // One reference less; an entry already at 0 is left alone.
    static void release(const SchemaEntry* e);
    // Frees every unreferenced entry; the table goes away once empty, and the
    // next use starts a new one.
    static void close();

    static void print(std::ostream& out);
    static void print_stats(std::ostream& out);

    // A copy of the counters (all 0 while no table exists).
    struct Stats {
        unsigned int num_items, allocations, deallocations, unreferenced_items, rereferenced_items,
            schema_memory, expansions;
        bool exists, closed;
    };
    static Stats stats();

    // Estimated bytes of the unreferenced entries an open table keeps for
    // reuse; past it the least recently released are freed. Internal setting
    // for tests; reset restores the default.
    static constexpr unsigned int DEFAULT_IDLE_BYTES = 4u << 20;
    static void set_test_idle_bytes(unsigned int bytes);
    static void reset_test_idle_bytes();
};

} // namespace ZBV
