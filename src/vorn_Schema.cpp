// Process-wide table of shared field-id sets.
#include "vorn/private/Schema.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/utils/hash.h"

namespace ZBV {
namespace {

// Memory estimate of the statistics: the bucket array and the table, and
// per entry its hint table with bookkeeping plus the ids.
const unsigned int kEmptyDbBytes = 16440;
const unsigned int kEntryBytes = 2080;

#ifdef VORN_DEBUG
// In debug builds the error-checking mutex turns a relock by the same thread, or an unlock by a
// thread that does not own it, into an error return instead of a deadlock.
sys_mutex_t g_schema_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
#else
sys_mutex_t g_schema_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif

// Never destroyed: records in static objects may release entries at exit.
std::unique_ptr<SchemaDBImpl>& db_slot() {
    static std::unique_ptr<SchemaDBImpl>* slot = new std::unique_ptr<SchemaDBImpl>();
    return *slot;
}

// Caller holds g_schema_mutex.
SchemaDBImpl& db() {
    std::unique_ptr<SchemaDBImpl>& slot = db_slot();
    // The table is built lazily. After destroy_if_closed_and_empty resets the slot, the next call
    // here builds a new, open table.
    if (!slot) slot.reset(new SchemaDBImpl());
    return *slot;
}

unsigned int entry_bytes(const SchemaEntry& e) {
    // The estimate grows by two bytes per id. An entry with 10 ids counts as kEntryBytes + 20, and
    // the same value is added and subtracted because num_fids does not change after make_entry.
    return kEntryBytes + 2u * e.num_fids;
}

// Id lists up to this size are sorted on the stack.
const size_t kInlineIds = 512;

// Collects ids in a fixed inline array and moves to a vector only past kInlineIds. data() points
// at whichever holds the ids.
class IdList {
public:
    IdList() : size_(0), heap_() {}
    void reserve(size_t n) {
        if (n > kInlineIds) heap_.reserve(n);
    }
    void push(unsigned short id) {
        // The first 512 pushes stay inline. The 513th copies all 512 into heap_ once, and from
        // then on every push goes to heap_.
        if (size_ < kInlineIds && heap_.empty()) {
            inline_[size_++] = id;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
        heap_.push_back(id);
        ++size_;
    }
    unsigned short* data() { return heap_.empty() ? inline_ : heap_.data(); }
    size_t size() const { return size_; }
    void truncate(size_t n) {
        size_ = n;
        // Truncating to 0 empties heap_, after which data() falls back to inline_ with size 0.
        if (!heap_.empty()) heap_.resize(n);
    }

private:
    unsigned short inline_[kInlineIds];
    size_t size_;
    std::vector<unsigned short> heap_;
};

bool same_ids(const SchemaEntry& e, const unsigned short* ids, size_t n) {
    // Compares the count first, so memcmp never reads past a shorter id array.
    return e.num_fids == n && std::memcmp(e.fids.get(), ids, n * sizeof(unsigned short)) == 0;
}

std::unique_ptr<SchemaEntry> make_entry(SchemaDBImpl& d, const unsigned short* ids, size_t n,
                                        unsigned int hash) {
    std::unique_ptr<SchemaEntry> e(new SchemaEntry());
    // An empty set still gets one slot, so fids is never null. num_fids stays 0 and same_ids
    // compares zero bytes.
    e->fids.reset(new unsigned short[n > 0 ? n : 1]);
    std::copy(ids, ids + n, e->fids.get());
    e->num_fids = static_cast<unsigned short>(n);
    e->m_schema_id = d.m_next_schema_id++;
    e->hash = hash;
    // Every hint starts as NO_HINT. Each id then records its position under its low bits, and a
    // later id sharing those bits overwrites the earlier one.
    std::memset(e->hash_idx, SchemaEntry::NO_HINT, sizeof e->hash_idx);
    for (size_t i = 0; i < n; ++i)
        e->hash_idx[ids[i] & SchemaEntry::HASH_MASK] = static_cast<unsigned char>(i);
    return e;
}

// Bytes of unreferenced entries an open table keeps; guarded by g_schema_mutex.
unsigned int g_idle_bytes_limit = SchemaDB::DEFAULT_IDLE_BYTES;

void idle_push(SchemaDBImpl& d, SchemaEntry& e) {
    // The idle list is doubly linked, with the newest entry at the front. idle_bytes counts only
    // the entries on this list, so trim_idle can compare it to the limit.
    e.idle = true;
    e.idle_older = d.idle_newest;
    e.idle_newer = nullptr;
    if (d.idle_newest)
        d.idle_newest->idle_newer = &e;
    else
        d.idle_oldest = &e;
    d.idle_newest = &e;
    d.idle_bytes += entry_bytes(e);
}

void idle_unlink(SchemaDBImpl& d, SchemaEntry& e) {
    // Entries that were never pushed, such as those released on a closed table, are left alone,
    // and idle_bytes stays unchanged.
    if (!e.idle) return;
    (e.idle_older ? e.idle_older->idle_newer : d.idle_oldest) = e.idle_newer;
    (e.idle_newer ? e.idle_newer->idle_older : d.idle_newest) = e.idle_older;
    e.idle_older = e.idle_newer = nullptr;
    e.idle = false;
    d.idle_bytes -= entry_bytes(e);
}

// An entry with count 0 found again.
void rereference(SchemaDBImpl& d, SchemaEntry& e) {
    idle_unlink(d, e);
    --d.unreferenced_items;
    ++d.rereferenced_items;
}

// Unlinks an unreferenced entry from the link that leads to it and frees it.
void free_unreferenced(SchemaDBImpl& d, std::unique_ptr<SchemaEntry>* link) {
    SchemaEntry& e = **link;
    idle_unlink(d, e);
    d.schema_memory -= entry_bytes(e);
    --d.num_items;
    --d.unreferenced_items;
    // The entry is moved out of its link before the link takes its next entry, so destroying it at
    // scope end does not also free the rest of the chain.
    std::unique_ptr<SchemaEntry> gone = std::move(*link);
    *link = std::move(gone->next);
}

// Frees the least recently released entries past the bound, so that a peer
// sending ever new layouts cannot grow the table.
void trim_idle(SchemaDBImpl& d) {
    // Each pass frees the oldest idle entry until the bytes fit the limit or the list is empty. A
    // limit of 0 frees every idle entry.
    while (d.idle_bytes > g_idle_bytes_limit && d.idle_oldest) {
        SchemaEntry* oldest = d.idle_oldest;
        std::unique_ptr<SchemaEntry>* link = &d.h_table[oldest->hash & d.hash_mask];
        while (link->get() != oldest) link = &(*link)->next;
        free_unreferenced(d, link);
    }
}

// No limit on the ids of a set but the cap.
const size_t kAnyCount = static_cast<size_t>(-1);

// Sorts, deduplicates and caps the ids, then finds or makes their entry.
// More than max_ids distinct ids give null with *too_many set, before
// anything is interned.
const SchemaEntry* take(SchemaDBImpl& d, IdList& ids, size_t max_ids = kAnyCount,
                        bool* too_many = nullptr) {
    unsigned short* p = ids.data();
    std::sort(p, p + ids.size());
    // Sorting and then unique make equal sets the same key: {7,3,7} becomes {3,7} before it is
    // hashed.
    size_t n = static_cast<size_t>(std::unique(p, p + ids.size()) - p);
    const size_t distinct = n;
    if (n > SchemaEntry::MAX_FIDS) {
        ZLOG_SITE_S(VORN_LOG_ERROR, "SchemaCache: NUM_FIDS > 255 " << n << " capping to 255\n");
        n = SchemaEntry::MAX_FIDS;
    }
    // The bound is checked against the count before capping. With 300 distinct ids and a bound of
    // 280 the result is null even though only MAX_FIDS would be stored. With the default bound no
    // size_t exceeds it, so too_many is never read.
    if (distinct > max_ids) {
        *too_many = true;
        return nullptr;
    }
    ids.truncate(n);
    p = ids.data();

    const unsigned int hash = static_cast<unsigned int>(hash_binary(p, p + n));
    std::unique_ptr<SchemaEntry>& head = d.h_table[hash & d.hash_mask];
    for (SchemaEntry* e = head.get(); e; e = e->next.get()) {
        if (e->hash != hash || !same_ids(*e, p, n)) continue;
        // fetch_add returns the earlier count. A 0 means the entry was waiting unreferenced, so it
        // leaves the idle list and the counters move.
        if (e->m_ref_count.fetch_add(1, std::memory_order_relaxed) == 0) rereference(d, *e);
        return e;
    }
    std::unique_ptr<SchemaEntry> e = make_entry(d, p, n, hash);
    // A new entry goes at the head of its bucket, ahead of the older ones.
    e->next = std::move(head);
    head = std::move(e);
    d.schema_memory += entry_bytes(*head);
    ++d.num_items;
    return head.get();
}

// Frees the unreferenced entries of every bucket.
void clean_up(SchemaDBImpl& d) {
    for (unsigned int b = 0; b < d.hash_size; ++b) {
        std::unique_ptr<SchemaEntry>* link = &d.h_table[b];
        while (*link) {
            SchemaEntry& e = **link;
            ZLOG_INFO_S(" clean " << b << e << "\n");
            if (e.ref_count() != 0) {
                // The link moves forward only past a kept entry. After a free, *link already holds
                // the next entry.
                link = &e.next;
                continue;
            }
            free_unreferenced(d, link);
        }
    }
}

void destroy_if_closed_and_empty(SchemaDBImpl& d) {
    // Resetting the slot destroys the table. release then sees an empty slot and returns at once.
    if (d.m_closed && d.num_items == 0) db_slot().reset();
}

void print_stats_locked(const SchemaDBImpl& d, std::ostream& out) {
    out << "SchemaStats:\n"
        << "  NumSchemas = " << d.num_items << " Schema(Bytes) = " << d.schema_memory << "\n"
        << "  Allocs = " << d.allocations << " Expansions = " << d.expansions
        << " Deallocs = " << d.deallocations << "\n"
        << "  Unreferenced = " << d.unreferenced_items << " Rereferenced = " << d.rereferenced_items
        << "\n";
}

const SchemaEntry* allocate_locked(SchemaDBImpl& d, unsigned int nfids,
                                   const unsigned short* fids) {
    ++d.allocations;
    IdList ids;
    ids.reserve(nfids);
    for (unsigned int i = 0; i < nfids; ++i) ids.push(fids[i]);
    return take(d, ids);
}

const SchemaEntry* expand_locked(SchemaDBImpl& d, const SchemaEntry* old, int nfids_to_add,
                                 const unsigned short* fids, size_t max_ids = kAnyCount,
                                 bool* too_many = nullptr) {
    ++d.expansions;
    IdList ids;
    // A negative count adds nothing, and a null old starts from no ids. Old {3,7} plus {7,1} gives
    // {3,7,7,1}, which take turns into {1,3,7}.
    const size_t add = nfids_to_add > 0 ? static_cast<size_t>(nfids_to_add) : 0;
    ids.reserve((old ? old->num_fids : 0) + add);
    if (old)
        for (unsigned int i = 0; i < old->num_fids; ++i) ids.push(old->fids[i]);
    for (size_t i = 0; i < add; ++i) ids.push(fids[i]);
    return take(d, ids, max_ids, too_many);
}

} // namespace

// schema_memory starts at the empty-table estimate, not 0. Bucket indexes are hash & hash_mask.
SchemaDBImpl::SchemaDBImpl()
    : num_items(0),
      allocations(0),
      deallocations(0),
      unreferenced_items(0),
      rereferenced_items(0),
      schema_memory(kEmptyDbBytes),
      expansions(0),
      m_next_schema_id(1),
      m_closed(false),
      hash_size(SchemaEntry::HASH_SIZE),
      hash_mask(SchemaEntry::HASH_MASK),
      idle_oldest(nullptr),
      idle_newest(nullptr),
      idle_bytes(0) {}

SchemaDBImpl::~SchemaDBImpl() {
    // Unlink chains iteratively rather than through nested destructors.
    for (std::unique_ptr<SchemaEntry>& head : h_table) {
        while (head) {
            std::unique_ptr<SchemaEntry> gone = std::move(head);
            head = std::move(gone->next);
        }
    }
}

std::ostream& operator<<(std::ostream& os, const SchemaEntry& e) {
    os << "id: " << e.schema_id() << " ref:" << e.ref_count() << " [ ";
    for (unsigned int i = 0; i < e.num_fids; ++i) os << e.fids[i] << " ";
    return os << " ]\n";
}

const SchemaEntry* SchemaDB::allocate(unsigned int nfids, const unsigned short* fids) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    // On a closed table allocate throws, while try_allocate returns null instead.
    if (d.m_closed) throw std::runtime_error("SchemaDBImpl::allocate called on a closed DB");
    return allocate_locked(d, nfids, fids);
}

const SchemaEntry* SchemaDB::try_allocate(unsigned int nfids, const unsigned short* fids) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    if (d.m_closed) return nullptr;
    return allocate_locked(d, nfids, fids);
}

const SchemaEntry* SchemaDB::duplicate(const SchemaEntry* e) {
    if (!e) return nullptr;
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    // Counted as an allocation, since the caller gets one more reference to release.
    ++d.allocations;
    SchemaEntry* me = const_cast<SchemaEntry*>(e);
    // An entry found again at 0 is no longer unreferenced.
    if (me->m_ref_count.fetch_add(1, std::memory_order_relaxed) == 0) rereference(d, *me);
    return e;
}

const SchemaEntry* SchemaDB::expand(const SchemaEntry* old, int nfids_to_add,
                                    const unsigned short* fids) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    if (d.m_closed) throw std::runtime_error("SchemaDBImpl::expand called on a closed DB");
    return expand_locked(d, old, nfids_to_add, fids);
}

const SchemaEntry* SchemaDB::try_expand(const SchemaEntry* old, int nfids_to_add,
                                        const unsigned short* fids) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    if (d.m_closed) return nullptr;
    return expand_locked(d, old, nfids_to_add, fids);
}

const SchemaEntry* SchemaDB::try_expand_within(const SchemaEntry* old, int nfids_to_add,
                                               const unsigned short* fids, unsigned int max_fids,
                                               bool* too_many) {
    *too_many = false;
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    if (d.m_closed) return nullptr;
    return expand_locked(d, old, nfids_to_add, fids, max_fids, too_many);
}

void SchemaDB::release(const SchemaEntry* e) {
    if (!e) return;
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    if (!db_slot()) return;
    SchemaDBImpl& d = *db_slot();
    SchemaEntry* me = const_cast<SchemaEntry*>(e);
    // A second release of an entry already at 0 changes no count.
    if (me->ref_count() == 0) return;
    ++d.deallocations;
    if (me->m_ref_count.fetch_sub(1, std::memory_order_relaxed) == 1) {
        ++d.unreferenced_items;
        // Once closed, released entries are not kept on the idle list. They wait for clean_up,
        // which runs when every remaining entry is unreferenced, and then the table is destroyed.
        if (!d.m_closed) {
            idle_push(d, *me);
            trim_idle(d);
        }
    }
    if (d.m_closed && d.unreferenced_items == d.num_items) clean_up(d);
    destroy_if_closed_and_empty(d);
}

void SchemaDB::close() {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    SchemaDBImpl& d = db();
    // Unreferenced entries are freed now, and referenced ones last until their final release. The
    // table goes away when none remain.
    d.m_closed = true;
    clean_up(d);
    destroy_if_closed_and_empty(d);
}

void SchemaDB::print(std::ostream& out) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    const SchemaDBImpl& d = db();
    print_stats_locked(d, out);
    for (unsigned int b = 0; b < d.hash_size; ++b)
        for (const SchemaEntry* e = d.h_table[b].get(); e; e = e->next.get())
            out << "  bkt: " << b << " " << *e;
}

void SchemaDB::print_stats(std::ostream& out) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    print_stats_locked(db(), out);
}

SchemaDB::Stats SchemaDB::stats() {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    Stats s = {};
    // Reads the slot directly rather than through db(), so asking for stats never builds a table;
    // exists stays false when there is none.
    const std::unique_ptr<SchemaDBImpl>& slot = db_slot();
    if (!slot) return s;
    s.num_items = slot->num_items;
    s.allocations = slot->allocations;
    s.deallocations = slot->deallocations;
    s.unreferenced_items = slot->unreferenced_items;
    s.rereferenced_items = slot->rereferenced_items;
    s.schema_memory = slot->schema_memory;
    s.expansions = slot->expansions;
    s.exists = true;
    s.closed = slot->m_closed;
    return s;
}

void SchemaDB::set_test_idle_bytes(unsigned int bytes) {
    ScopedLock<sys_mutex_t> guard(g_schema_mutex);
    g_idle_bytes_limit = bytes;
    // A lower limit trims at once, but only on an open table.
    if (db_slot() && !db_slot()->m_closed) trim_idle(*db_slot());
}

void SchemaDB::reset_test_idle_bytes() {
    set_test_idle_bytes(DEFAULT_IDLE_BYTES);
}

} // namespace ZBV
