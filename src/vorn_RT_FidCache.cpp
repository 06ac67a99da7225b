// The keyed record cache: records in a fixed table of doubly linked chains,
// one mutex per cache.
//
// Any thread may call any operation; each holds the cache's mutex for its
// whole run, and the schema database's mutex is taken inside it (cache, then
// schema). A view (an RT_Record made by find) keeps the mutex until it ends
// and reaches the cache only through the record-view operations installed
// below. The item and memory counts are written under the mutex and read
// without it by the statistics registry, so a print never waits for a view.
#include "vorn/private/RT_FidCache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "vorn/Logger.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/RT_RecordInternal.h"
#include "vorn/private/Schema.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/time.h"
#include "vorn/utils/hash.h"

namespace ZBV {

const unsigned int RT_FidCache::MAX_HASH_SIZE;

namespace {

// The smallest power of two above max_items (2 for 0 and 1), capped so that
// no request sizes the table past MAX_HASH_SIZE buckets.
unsigned int table_size(unsigned int max_items) {
    unsigned int size = 2;
    for (unsigned int n = max_items; n >= 2 && size < RT_FidCache::MAX_HASH_SIZE; n >>= 1)
        size <<= 1;
    return size;
}

unsigned int key_hash(const char* key, int key_size) {
    return static_cast<unsigned int>(hash_binary(key, key + key_size));
}

bool usable_key(const char* key, int key_size) {
    return key_size >= 0 && (key || key_size == 0);
}

struct FreeTable {
    void operator()(RT_RecordInternal** p) const { std::free(p); }
};

void add_to(std::atomic<unsigned int>& sum, unsigned int n) {
    sum.store(sum.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace

class RT_FidCacheImpl : public StatsClient {
public:
    RT_FidCacheImpl(const char* name, unsigned int max_items);
    ~RT_FidCacheImpl() override;

    void on_print_stats(std::ostream& out, sys_time_t ctime, int delta_secs) override;
    void on_clear_stats(sys_time_t ctime) override;

    // Error-checking in the debug build: a second lock from the same thread
    // stops the process there instead of deadlocking.
    void lock() const { VORN_MUTEX_CALL(pthread_mutex_lock(&mtx)); }
    void unlock() const { VORN_MUTEX_CALL(pthread_mutex_unlock(&mtx)); }

    // REQUIRES for everything below: mtx is held.
    RT_RecordInternal* lookup(const char* key, int key_size) const;
    void link(RT_RecordInternal* r);
    void unlink(RT_RecordInternal* r);
    // The record's byte counts join or leave the memory sums.
    void account(const RT_RecordInternal* r);
    void unaccount(const RT_RecordInternal* r);

    // A view may change its record (apply, set, assignment) without telling
    // the cache; its byte counts are taken when the view starts and settled
    // when the view moves on or ends.
    void view_begin(RT_RecordInternal* r);
    void view_settle();

    // Frees every record.
    void free_all();
    void print_records(std::ostream& out) const;

    std::unique_ptr<RT_RecordInternal*, FreeTable> h_table;
    const std::string cache_name;
    const unsigned int max_items;
    const unsigned int hash_size;
    const unsigned int hash_mask;
    std::atomic<unsigned int> num_items;     // written under mtx
    std::atomic<unsigned int> mem_allocated; // written under mtx
    std::atomic<unsigned int> mem_used;      // written under mtx

private:
    mutable sys_mutex_t mtx;
    RT_RecordInternal* viewed; // the record a view holds, guarded by mtx
    unsigned int viewed_used;
    unsigned int viewed_allocated;
};

namespace {

const RT_RecordViewOps kViewOps = {
    [](RT_FidCacheImpl* c) {
        c->view_settle();
        c->unlock();
    },
    [](RT_FidCacheImpl* c, const char* key, int key_size) -> RT_RecordInternal* {
        c->view_settle();
        RT_RecordInternal* r = c->lookup(key, key_size);
        if (r) c->view_begin(r);
        return r;
    },
    [](RT_FidCacheImpl* c, RT_RecordInternal* r) {
        c->view_settle();
        c->unlink(r);
    },
    [](RT_FidCacheImpl* c, RT_RecordInternal* r) {
        c->link(r);
        c->view_begin(r);
    },
};

// Holds the cache's mutex for one operation.
typedef ScopedLock<RT_FidCacheImpl> CacheLock;

} // namespace

// ---------------------------------------------------------------- impl

RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned int max)
    : StatsClient(name ? name : "", true),
      h_table(),
      cache_name(name ? name : ""),
      max_items(max),
      hash_size(table_size(max)),
      hash_mask(hash_size - 1),
      num_items(0),
      mem_allocated(0),
      mem_used(0),
      mtx(),
      viewed(nullptr),
      viewed_used(0),
      viewed_allocated(0) {
    // calloc: a large table is not touched until it is used.
    h_table.reset(
        static_cast<RT_RecordInternal**>(std::calloc(hash_size, sizeof(RT_RecordInternal*))));
    if (!h_table) throw std::bad_alloc();
    sys_mutex_init(&mtx, 0);
    set_record_view_ops(&kViewOps);
    ZLOG_INFO_S("Cache: " << cache_name << " created(" << max_items << "," << hash_size << ")\n");
    on_clear_stats(0);
    stats_ready();
}

RT_FidCacheImpl::~RT_FidCacheImpl() {
    // Off the registry first: a print running on another thread finishes
    // before the records go.
    stats_unsubscribe();
    lock();
    free_all();
    h_table.reset();
    unlock();
    VORN_MUTEX_CALL(pthread_mutex_destroy(&mtx));
}

void RT_FidCacheImpl::free_all() {
    unsigned int left = num_items.load(std::memory_order_relaxed);
    for (unsigned int b = 0; b < hash_size && left > 0; ++b) {
        RT_RecordInternal* r = h_table.get()[b];
        while (r) {
            RT_RecordInternal* next = r->next;
            delete r;
            r = next;
            --left;
        }
        h_table.get()[b] = nullptr;
    }
    num_items.store(0, std::memory_order_relaxed);
    mem_allocated.store(0, std::memory_order_relaxed);
    mem_used.store(0, std::memory_order_relaxed);
}

RT_RecordInternal* RT_FidCacheImpl::lookup(const char* key, int key_size) const {
    if (!usable_key(key, key_size)) return nullptr;
    const unsigned int h = key_hash(key, key_size);
    for (RT_RecordInternal* r = h_table.get()[h & hash_mask]; r; r = r->next) {
        if (r->hash != h || r->key_size != key_size) continue;
        int n = 0;
        if (std::memcmp(r->get_key(&n), key, static_cast<size_t>(key_size)) == 0) return r;
    }
    return nullptr;
}

void RT_FidCacheImpl::link(RT_RecordInternal* r) {
    int n = 0;
    const char* key = r->get_key(&n);
    r->hash = key_hash(key, n);
    RT_RecordInternal*& head = h_table.get()[r->hash & hash_mask];
    r->prev = nullptr;
    r->next = head;
    if (head) head->prev = r;
    head = r;
    add_to(num_items, 1);
    account(r);
}

void RT_FidCacheImpl::unlink(RT_RecordInternal* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        h_table.get()[r->hash & hash_mask] = r->next;
    if (r->next) r->next->prev = r->prev;
    r->next = nullptr;
    r->prev = nullptr;
    r->hash = 0;
    add_to(num_items, 0u - 1u);
    unaccount(r);
}

void RT_FidCacheImpl::account(const RT_RecordInternal* r) {
    add_to(mem_used, r->bytes_used());
    add_to(mem_allocated, r->bytes_allocated());
}

void RT_FidCacheImpl::unaccount(const RT_RecordInternal* r) {
    add_to(mem_used, 0u - r->bytes_used());
    add_to(mem_allocated, 0u - r->bytes_allocated());
}

void RT_FidCacheImpl::view_begin(RT_RecordInternal* r) {
    viewed = r;
    viewed_used = r->bytes_used();
    viewed_allocated = r->bytes_allocated();
}

void RT_FidCacheImpl::view_settle() {
    if (!viewed) return;
    // Unsigned wrap-around makes the difference right in either direction.
    add_to(mem_used, viewed->bytes_used() - viewed_used);
    add_to(mem_allocated, viewed->bytes_allocated() - viewed_allocated);
    viewed = nullptr;
}

void RT_FidCacheImpl::on_print_stats(std::ostream& out, sys_time_t, int) {
    out << "Items:" << num_items.load(std::memory_order_relaxed) << "/" << max_items
        << " Memory: " << mem_used.load(std::memory_order_relaxed) << "/"
        << mem_allocated.load(std::memory_order_relaxed) << "\n"
        << "SchemaExps = " << RT_RecordInternal::num_schema_expansions.load()
        << " FieldExps = " << RT_RecordInternal::num_field_expansions.load()
        << " CapacityExps = " << RT_RecordInternal::num_capacity_expansions.load()
        << "\nField_expansion(bytes) = " << RT_RecordInternal::size_field_expansions.load()
        << " CapacityExpansions(bytes) = " << RT_RecordInternal::size_capacity_expansions.load()
        << " CopyConstructs = " << RT_RecordInternal::num_copy_constructions.load() << "\n";
    SchemaDB::print_stats(out);
}

void RT_FidCacheImpl::on_clear_stats(sys_time_t) {
    RT_RecordInternal::reset_stats();
}

void RT_FidCacheImpl::print_records(std::ostream& out) const {
    for (unsigned int b = 0; b < hash_size; ++b)
        for (const RT_RecordInternal* r = h_table.get()[b]; r; r = r->next)
            out << "H[" << b << "] " << *r << "\n";
}

// ---------------------------------------------------------------- handle

RT_FidCache::RT_FidCache(const char* name, unsigned int max_items)
    : impl(new RT_FidCacheImpl(name, max_items)) {}

RT_FidCache::~RT_FidCache() {
    RT_FidCacheImpl* taken = nullptr;
    {
        CacheLock guard(*impl);
        taken = impl;
        impl = nullptr;
    }
    delete taken;
}

rt_errno RT_FidCache::apply(const RT_Message& msg, bool do_insert, bool do_expand) {
    int key_size = 0;
    const char* key = msg.get_key(&key_size);
    CacheLock guard(*impl);
    RT_RecordInternal* r = impl->lookup(key, key_size);
    if (r) {
        // The sums take the record's new size even when apply throws.
        struct Reaccount {
            RT_FidCacheImpl* c;
            RT_RecordInternal* r;
            ~Reaccount() { c->account(r); }
        } reaccount = {impl, r};
        impl->unaccount(r);
        return r->apply(msg, do_expand);
    }
    if (!do_insert) return RT_E_NOT_FOUND;
    rt_errno err = RT_NO_ERROR;
    std::unique_ptr<RT_RecordInternal> built = RT_RecordInternal::build(msg, &err);
    if (!built) return err;
    impl->link(built.release());
    return RT_NO_ERROR;
}

void RT_FidCache::to_message(const char* key, int key_size, RT_Message* msg) const {
    msg->clear();
    CacheLock guard(*impl);
    const RT_RecordInternal* r = impl->lookup(key, key_size);
    if (r) {
        r->to_message(msg);
        return;
    }
    if (usable_key(key, key_size)) msg->set_key(key ? key : "", key_size);
    msg->set_error(RT_E_NOT_FOUND, "Symbol not found");
}

void RT_FidCache::to_message(const std::string& key, RT_Message* msg) const {
    to_message(key.data(), static_cast<int>(key.size()), msg);
}

rt_errno RT_FidCache::erase(const char* key, int key_size) {
    CacheLock guard(*impl);
    RT_RecordInternal* r = impl->lookup(key, key_size);
    if (!r) return RT_E_NOT_FOUND;
    impl->unlink(r);
    delete r;
    return RT_NO_ERROR;
}

rt_errno RT_FidCache::erase(const std::string& key) {
    return erase(key.data(), static_cast<int>(key.size()));
}

rt_errno RT_FidCache::rename(const char* key, int key_size, const char* new_key, int new_size) {
    CacheLock guard(*impl);
    RT_RecordInternal* old = impl->lookup(key, key_size);
    if (!old) return RT_E_NOT_FOUND;
    if (!usable_key(new_key, new_size)) return RT_E_INVAL;
    // The new record is complete before the old one leaves the table, so a
    // refused key or a failed allocation changes nothing.
    RT_Message moved;
    old->to_message(&moved);
    moved.set_key(new_key ? new_key : "", new_size);
    rt_errno err = RT_NO_ERROR;
    std::unique_ptr<RT_RecordInternal> built = RT_RecordInternal::build(moved, &err);
    if (!built) return err;
    impl->unlink(old);
    delete old;
    impl->link(built.release());
    return RT_NO_ERROR;
}

rt_errno RT_FidCache::rename(const std::string& key, const std::string& new_key) {
    return rename(key.data(), static_cast<int>(key.size()), new_key.data(),
                  static_cast<int>(new_key.size()));
}

RT_Record* RT_FidCache::m_find(const char* key, int key_size) {
    CacheLock guard(*impl);
    RT_RecordInternal* r = impl->lookup(key, key_size);
    if (!r) return nullptr;
    RT_Record* view = new RT_Record(impl, r);
    ++r->num_apply_upds;
    impl->view_begin(r);
    guard.dismiss(); // the view holds the lock from here on
    return view;
}

const RT_Record* RT_FidCache::m_find(const char* key, int key_size) const {
    CacheLock guard(*impl);
    RT_RecordInternal* r = impl->lookup(key, key_size);
    if (!r) return nullptr;
    const RT_Record* view = new RT_Record(impl, r);
    impl->view_begin(r);
    guard.dismiss();
    return view;
}

std::unique_ptr<RT_Record> RT_FidCache::find(const char* key, int key_size) {
    return std::unique_ptr<RT_Record>(m_find(key, key_size));
}

std::unique_ptr<RT_Record> RT_FidCache::find(const std::string& key) {
    if (key.size() > static_cast<size_t>(MAX_KEY_SIZE)) return nullptr;
    return find(key.data(), static_cast<int>(key.size()));
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const char* key, int key_size) const {
    return std::unique_ptr<const RT_Record>(m_find(key, key_size));
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const std::string& key) const {
    if (key.size() > static_cast<size_t>(MAX_KEY_SIZE)) return nullptr;
    return find(key.data(), static_cast<int>(key.size()));
}

unsigned int RT_FidCache::size() const {
    CacheLock guard(*impl);
    return impl->num_items.load(std::memory_order_relaxed);
}

unsigned int RT_FidCache::capacity() const {
    CacheLock guard(*impl);
    return impl->max_items;
}

std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache) {
    CacheLock guard(*cache.impl);
    cache.impl->on_print_stats(os, sys_time(nullptr), 0);
    cache.impl->print_records(os);
    return os;
}

} // namespace ZBV
