#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

class RT_MessageRep;

// The image or update of one instrument (or a control event): key, tag,
// error code, header flags, optional texts and up to 254 fields kept in
// arrival order; set() with a value longer than the one the field was placed
// with moves the field to the end. Copies never share storage.
class VORN_EXPORT RT_Message {
public:
    enum MessageFlags {
        MSG_AGGREGATED = 1,
        MSG_INITIAL = 2,
        MSG_NON_AGGREGATABLE = 4,
        MSG_PERMISSIONS_SET = 8,
        MSG_STALE = 16,
        MSG_COMPLETE = 32,
        MSG_CLOSED = 64,
        MSG_ERROR = 128
    };

    class const_iterator {
    public:
        typedef RT_FidField value_type;
        typedef std::input_iterator_tag iterator_category;
        typedef std::ptrdiff_t difference_type;
        typedef const RT_FidField* pointer;
        typedef const RT_FidField& reference;

        // Inline (below): a thin view over the representation's arrays.
        const_iterator() : msg(nullptr), field(), idx(0) {}
        inline const_iterator(const RT_Message* m, int position);

        const_iterator& operator++() {
            ++idx;
            load();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator!=(const const_iterator& o) const { return idx != o.idx; }
        bool operator==(const const_iterator& o) const { return idx == o.idx; }
        const RT_FidField& operator*() const { return field; }
        const RT_FidField* operator->() const { return &field; }

    private:
        inline void load();

        const RT_Message* msg;
        RT_FidField field;
        int idx;
    };

    // Message storage is reused (a per-thread cache and a bounded depot).
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);

    RT_Message();
    RT_Message(const RT_Message& other);
    // Adopts rep (which must come from new); a null rep gives an empty message.
    explicit RT_Message(RT_MessageRep* rep);
    RT_Message& operator=(const RT_Message& other);
    ~RT_Message();

    // Header
    RT_Message& set_key(const char* key, int size);
    RT_Message& set_key(const char* key);
    const char* get_key(int* size = nullptr) const;

    RT_Message& set_permissions(const char* p, int size);
    RT_Message& set_permissions(const char* p);
    const char* get_permissions(int* size = nullptr) const;

    RT_Message& set_error(rt_errno e, const char* desc, int size);
    RT_Message& set_error(rt_errno e, const char* desc = "");
    rt_errno get_error() const { return error; }
    const char* get_error_description(int* size = nullptr) const;

    RT_Message& set_stale(bool stale, const char* reason, int size);
    RT_Message& set_stale(bool stale, const char* reason = "");
    const char* get_stale_reason(int* size = nullptr) const;

    RT_Message& set_complete(bool on);
    RT_Message& set_response_flag(bool on);
    RT_Message& set_close(bool on);
    RT_Message& set_aggregatable(bool on);
    RT_Message& set_aggregated(bool on);

    const RT_Message& set_tag(int t) const {
        tag = t;
        return *this;
    }
    int get_tag() const { return tag; }
    uint64_t get_msg_time() const;
    unsigned char get_flags() const { return flags; }

    bool is_response() const { return (flags & MSG_INITIAL) != 0; }
    bool is_update() const { return !is_response(); }
    bool is_stale() const { return (flags & MSG_STALE) != 0; }
    bool is_error() const { return (flags & MSG_ERROR) != 0; }
    bool is_closed() const { return (flags & MSG_CLOSED) != 0; }
    bool is_complete() const { return (flags & MSG_COMPLETE) != 0; }
    bool is_aggregatable() const { return (flags & MSG_NON_AGGREGATABLE) == 0; }
    bool is_aggregated() const { return (flags & MSG_AGGREGATED) != 0; }
    bool is_permissioned() const { return (flags & MSG_PERMISSIONS_SET) != 0; }

    // Fields. Values are at most 255 bytes and ids 0 to 65535; anything else
    // is refused and leaves the message unchanged.
    rt_errno append(int fid, const char* v, int size);
    rt_errno append(int fid, const char* v);
    rt_errno append(int fid, const RT_Field& f);
    rt_errno append(const RT_FidField& f) { return append(f.fid, f.data); }
    rt_errno set(int fid, const char* v, int size);
    rt_errno set(int fid, const char* v);
    rt_errno set(int fid, const RT_Field& f);
    rt_errno set(const RT_FidField& f) { return set(f.fid, f.data); }

    // A value of fid (not zero-terminated), nullptr when there is none; its
    // length goes to *size unless size is nullptr.
    inline const char* get(int fid, int* size) const;
    inline RT_Field get(int fid) const;
    const char* get_by_idx(int idx, int* fid, int* size) const;
    RT_FidField get_by_idx(int idx) const;
    inline bool exists(int fid) const;
    inline int count() const;
    bool empty() const { return count() == 0; }
    void erase(int fid);
    void clear();
    void reset();

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    // Wire format of the message body.
    unsigned int size() const;
    // Writes size() bytes to dest. Refuses (RT_E_LIMIT, nothing written) a
    // message whose key or texts do not fit their 16-bit lengths.
    rt_errno serialize(void* dest, unsigned int* bytes_written) const;
    rt_errno deserialize(const void* src, unsigned int src_len);

    // The representation, for the record store and the filters.
    RT_MessageRep* get_rep() { return mb_rep; }
    const RT_MessageRep* get_rep() const { return mb_rep; }

private:
    void set_flag(unsigned char f, bool on) {
        flags = static_cast<unsigned char>(on ? (flags | f) : (flags & ~f));
    }

    RT_MessageRep* mb_rep;
    mutable int tag;
    rt_errno error;
    unsigned char flags;
};

VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_Message& m);

} // namespace ZBV

// The only private header a public one includes, and on purpose: get, exists,
// count and the iterator run for every field a callback reads, and a call
// into the shared library would cost more than the lookup itself. Inline,
// they need the representation's layout and its SSE2 id scan (hence
// <emmintrin.h>). Only those inline members of RT_MessageRep are usable
// outside the library; it exports none of its functions.
#include "vorn/private/RT_MessageRep.h"

namespace ZBV {

inline const char* RT_Message::get(int fid, int* size) const {
    const int i = mb_rep->find(fid);
    if (size) *size = i < 0 ? 0 : mb_rep->value_len(i);
    return i < 0 ? nullptr : mb_rep->value_ptr(i);
}

inline RT_Field RT_Message::get(int fid) const {
    const int i = mb_rep->find(fid);
    return i < 0 ? RT_Field() : RT_Field(mb_rep->value_ptr(i), mb_rep->value_len(i));
}

inline bool RT_Message::exists(int fid) const {
    return mb_rep->find(fid) >= 0;
}

inline int RT_Message::count() const {
    return mb_rep->num_fids;
}

inline RT_Message::const_iterator::const_iterator(const RT_Message* m, int position)
    : msg(m), field(), idx(position) {
    load();
}

inline void RT_Message::const_iterator::load() {
    const RT_MessageRep* r = msg ? msg->mb_rep : nullptr;
    if (r && idx >= 0 && idx < r->num_fids)
        field = RT_FidField(r->fids[idx], RT_Field(r->value_ptr(idx), r->value_len(idx)));
    else
        field = RT_FidField();
}

} // namespace ZBV
