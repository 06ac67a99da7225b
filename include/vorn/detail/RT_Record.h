#pragma once
// The current image of one instrument, as the application holds it and as
// callbacks receive it.
//
// A handle in one of four forms:
//   empty    nothing held; reads as absent, copies as empty
//   record   owns a record built by applying messages (fields in id order)
//   view     a record lent by a record cache; the cache stays locked while
//            the view lives, so its holder calls nothing else on that cache
//            (no second view either) until the view ends
//   message  owns a message: the key-only message that reset() leaves, or
//            the final message of a closed stream; the next apply turns it
//            into a record
// Reading works the same in the record, view and message forms, but for a
// stale reason or permissions that the handle does not have (below).
#include <cstddef>
#include <iosfwd>
#include <iterator>

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

class RT_Message;
class RT_FidCacheImpl;
struct RT_RecordInternal;

class VORN_EXPORT RT_Record {
public:
    class const_iterator {
    public:
        typedef RT_FidField value_type;
        typedef std::input_iterator_tag iterator_category;
        typedef std::ptrdiff_t difference_type;
        typedef const RT_FidField* pointer;
        typedef const RT_FidField& reference;

        const_iterator() : rec(nullptr), field(), idx(0) {}
        const_iterator(const RT_Record* r, int position) : rec(r), field(), idx(position) {
            load();
        }

        const_iterator& operator++() {
            ++idx;
            load();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before(*this);
            ++*this;
            return before;
        }
        bool operator!=(const const_iterator& o) const { return idx != o.idx; }
        bool operator==(const const_iterator& o) const { return idx == o.idx; }
        const RT_FidField& operator*() const { return field; }
        const RT_FidField* operator->() const { return &field; }

    private:
        void load() { field = rec ? rec->get_by_idx(idx) : RT_FidField(); }

        const RT_Record* rec;
        RT_FidField field;
        int idx;
    };

    RT_Record();
    // The record form. A message that cannot become a record (key over 255
    // bytes, schema database closed) is kept in the message form instead.
    explicit RT_Record(const RT_Message& m);
    // The view form; the caller (the record cache) has locked c already.
    RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r);
    // The record form (a copy of a view holds no lock); empty from empty.
    RT_Record(const RT_Record& other);
    RT_Record& operator=(const RT_Record& other);
    ~RT_Record();

    // Ends any form (a view releases its lock); the handle is then empty.
    void clear();
    // View: moves to the cache's record for key (true), or ends the view
    // (false) when there is none. Otherwise: holds a key-only message (true).
    bool reset(const char* key, int key_size);
    // Takes ownership of a heap message (the message form); what the handle
    // held is let go first.
    void adopt_message(RT_Message* m);

    // The pointer forms need their size (and fid) pointers; field values are
    // not zero-terminated.
    const char* get(int fid, int* size) const;
    RT_Field get(int fid) const;
    const char* get_by_idx(int idx, int* fid, int* size) const;
    RT_FidField get_by_idx(int idx) const;
    // get_key, get_stale_reason and get_permissions take a null size; their
    // texts end with a NUL that the size does not count. The key is never
    // null ("" on an empty handle).
    const char* get_key(int* size) const;
    RT_Field get_key() const;
    int count() const;
    bool exists(int fid) const;
    // True without a record or message, or without fields.
    bool empty() const;
    bool is_stale() const;
    // Record and view forms: null while not stale, as when empty; callers
    // may test the pointer. Message form: "" instead, like the message.
    const char* get_stale_reason(int* size) const;
    RT_Field get_stale_reason() const;
    bool is_permissioned() const;
    // Null, or "" in the message form, while not permissioned, as for the
    // stale reason.
    const char* get_permissions(int* size) const;
    RT_Field get_permissions() const;

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    // Empty or message form: first becomes a record. RT_NO_ERROR, or the
    // record's code for dropped fields (RT_E_LIMIT, RT_E_SHUTDOWN), or the code
    // of a message that cannot become a record (handle unchanged).
    rt_errno apply(const RT_Message& m, bool expand_record);
    // Message form: the message's result. Record forms: RT_E_NOT_FOUND for an
    // id outside the record's set. Empty: RT_E_NOT_FOUND.
    rt_errno set(int fid, const char* v, int size);
    rt_errno set(int fid, const RT_Field& f);
    rt_errno set(const RT_FidField& f) { return set(f.fid, f.data); }
    // -1 not written, 0 written, 1 already that value (record forms; the
    // message form writes even an equal value and returns 0 or -1).
    int check_and_set(int fid, const char* v, int size);
    int check_and_set(int fid, const RT_Field& f);
    void set_stale(bool stale, const char* r, int size);

    bool is_view() const { return cache != nullptr; }
    bool holds_record() const { return rec != nullptr; }
    bool holds_message() const { return msg != nullptr; }
    // The held message (message form), else null.
    const RT_Message* get_message() const { return msg; }

private:
    bool build_from(const RT_Message& m, rt_errno* err);
    void copy_from(const RT_Record& other);

    RT_FidCacheImpl* cache; // view form only; its lock is held
    RT_RecordInternal* rec; // owned (record form) or borrowed (view form)
    RT_Message* msg;        // owned (message form)
};

// "Key: <key> (NumFids = <n>)\n", then "     <field>\n" per field.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_Record& r);

} // namespace ZBV
