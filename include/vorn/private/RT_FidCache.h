#pragma once
// A thread-safe table of records keyed by instrument key, for applications.
//
//   RT_FidCache cache("quotes", 100000);
//   cache.apply(msg, true, true);                  // creates or updates msg's record
//   if (std::unique_ptr<RT_Record> view = cache.find("VOD.L")) {
//     use(view->get(FIDS::BID_1));                 // the cache stays locked
//   }                                              // ...until the view goes
//
// Every operation holds the cache's one mutex for its whole run. A view (the
// result of find and m_find) holds that mutex for its whole life, so every
// other thread's operation on the cache waits until the view is destroyed,
// cleared or reset to a key the cache lacks.
//
// REQUIRES: a thread that holds a view calls nothing else on that cache (no
// second find, no size(), no printing) until it has let the view go. The
// mutex is not recursive: the debug build stops the process with the mutex
// check ("PANIC: Err:35 ...") on such a second lock; the release build
// deadlocks. Views are destroyed before their cache.
//
// Each cache is a statistics module under its name (items, memory, the
// class-wide record counters and the schema database). Creating a cache, or
// clearing the statistics, resets the record counters for the whole process.
#include <iosfwd>
#include <memory>
#include <string>

#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

class RT_FidCacheImpl;

class VORN_EXPORT RT_FidCache {
public:
    // The bucket table is sized once: the smallest power of two above
    // max_items, at most MAX_HASH_SIZE buckets. max_items is reported, never
    // enforced.
    static const unsigned int MAX_HASH_SIZE = 1u << 24;

    RT_FidCache(const char* name, unsigned int max_items);
    ~RT_FidCache();

    // The record with msg's key applies msg; without one, do_insert files a
    // new record built from msg, otherwise RT_E_NOT_FOUND. A record that cannot
    // take every field reports the record's code (RT_E_LIMIT, RT_E_SHUTDOWN);
    // a key over 255 bytes cannot be filed (RT_E_LIMIT).
    rt_errno apply(const RT_Message& msg, bool do_insert, bool do_expand);

    // Clears msg and fills it from the record (key, permissions, stale state,
    // every field in id order, complete and response flags); for an unknown key
    // msg gets that key and the error RT_E_NOT_FOUND "Symbol not found".
    void to_message(const char* key, int key_size, RT_Message* msg) const;
    void to_message(const std::string& key, RT_Message* msg) const;

    // RT_E_NOT_FOUND when there is no record.
    rt_errno erase(const char* key, int key_size);
    rt_errno erase(const std::string& key);

    // Moves the record to new_key, rebuilt from its message (update count 1).
    // A record already filed under new_key stays, behind the moved one, and is
    // found again once the moved one is erased. RT_E_NOT_FOUND without a record
    // for key; RT_E_LIMIT (nothing changed) for a new key over 255 bytes.
    rt_errno rename(const char* key, int key_size, const char* new_key, int new_size);
    rt_errno rename(const std::string& key, const std::string& new_key);

    // A view of the record (see above), or null. The non-const forms count an
    // update on the record.
    std::unique_ptr<RT_Record> find(const char* key, int key_size);
    std::unique_ptr<RT_Record> find(const std::string& key);
    std::unique_ptr<const RT_Record> find(const char* key, int key_size) const;
    std::unique_ptr<const RT_Record> find(const std::string& key) const;
    // The same as a plain pointer that the caller deletes.
    RT_Record* m_find(const char* key, int key_size);
    const RT_Record* m_find(const char* key, int key_size) const;

    unsigned int size() const;     // records filed
    unsigned int capacity() const; // max_items as given

    // The statistics, then "H[<bucket>] <record>\n" for every record.
    friend std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache);

private:
    RT_FidCache(const RT_FidCache&);
    RT_FidCache& operator=(const RT_FidCache&);

    RT_FidCacheImpl* impl; // owned
};

VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache);

} // namespace ZBV
