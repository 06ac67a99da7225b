// The record handle.
#include "vorn/detail/RT_Record.h"

#include <memory>
#include <ostream>

#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_RecordInternal.h"

namespace ZBV {

// An empty handle: count() is 0, get() returns null with size 0, and get_key() returns "" with
// size 0.
RT_Record::RT_Record() : cache(nullptr), rec(nullptr), msg(nullptr) {}

// If the message cannot become a record, a copy of it is kept instead. The reason is discarded: a
// key or values too long for a record, or a closed schema database.
RT_Record::RT_Record(const RT_Message& m) : cache(nullptr), rec(nullptr), msg(nullptr) {
    rt_errno err = RT_NO_ERROR;
    if (!build_from(m, &err)) msg = new RT_Message(m);
}

// A view of a record that cache c owns. clear() and the destructor release the cache through the
// view ops rather than delete rec.
RT_Record::RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r) : cache(c), rec(r), msg(nullptr) {}

// A copy never views a cache: it owns a deep copy of the source's record or message, whichever the
// source holds.
RT_Record::RT_Record(const RT_Record& other) : cache(nullptr), rec(nullptr), msg(nullptr) {
    copy_from(other);
}

RT_Record::~RT_Record() {
    clear();
}

// Precondition: nothing held.
bool RT_Record::build_from(const RT_Message& m, rt_errno* err) {
    // On failure, *err holds the reason and nothing is taken. On success, the handle owns the new
    // record.
    std::unique_ptr<RT_RecordInternal> r = RT_RecordInternal::build(m, err);
    if (!r) return false;
    rec = r.release();
    return true;
}

// Precondition: nothing held. A message that cannot become a record stays a
// message, so that nothing is lost.
void RT_Record::copy_from(const RT_Record& other) {
    if (other.rec) {
        rec = new RT_RecordInternal(*other.rec);
    } else if (other.msg) {
        rt_errno err = RT_NO_ERROR;
        if (!build_from(*other.msg, &err)) msg = new RT_Message(*other.msg);
    }
}

RT_Record& RT_Record::operator=(const RT_Record& other) {
    if (this == &other) return *this;
    // The record is unlinked before its content changes and linked again afterwards, so the cache
    // files it under the new key. rec itself keeps its address. The old content ends up in content
    // and is freed when this scope ends.
    if (cache) {
        // The viewed record stays in its cache with the new content, filed
        // under its (possibly new) key. An empty source changes nothing.
        std::unique_ptr<RT_RecordInternal> content;
        rt_errno err = RT_NO_ERROR;
        if (other.rec)
            content.reset(new RT_RecordInternal(*other.rec));
        else if (other.msg)
            content = RT_RecordInternal::build(*other.msg, &err);
        // A source that cannot be built into a record also leaves this view unchanged, and no
        // error reaches the caller.
        if (!content) return *this;
        const RT_RecordViewOps* ops = get_record_view_ops();
        if (ops) ops->unlink(cache, rec);
        rec->swap(*content);
        if (ops) ops->link(cache, rec);
        return *this;
    }
    // The copy is made before anything is released, so a throwing copy leaves this handle as it
    // was. Its pointers are then nulled so that its destructor frees nothing.
    RT_Record copy(other);
    clear();
    rec = copy.rec;
    msg = copy.msg;
    copy.rec = nullptr;
    copy.msg = nullptr;
    return *this;
}

void RT_Record::clear() {
    // The fields are reset before the unlock, so the handle holds nothing once the cache is
    // released.
    if (cache) {
        const RT_RecordViewOps* ops = get_record_view_ops();
        RT_FidCacheImpl* c = cache;
        cache = nullptr;
        rec = nullptr;
        if (ops) ops->unlock(c);
        return;
    }
    delete rec;
    rec = nullptr;
    delete msg;
    msg = nullptr;
}

// For a view, this looks the key up in the cache; a miss clears the handle, which unlocks the
// cache, and returns false. An owning handle drops its record and keeps just an empty message
// carrying the key.
bool RT_Record::reset(const char* key, int key_size) {
    if (cache) {
        const RT_RecordViewOps* ops = get_record_view_ops();
        RT_RecordInternal* found = ops ? ops->find(cache, key, key_size) : nullptr;
        if (found) {
            rec = found;
            return true;
        }
        clear();
        return false;
    }
    delete rec;
    rec = nullptr;
    if (msg)
        msg->clear();
    else
        msg = new RT_Message();
    msg->set_key(key, key_size);
    return true;
}

// Takes ownership of m. Passing the message already held is a no-op, since clear() would otherwise
// delete it.
void RT_Record::adopt_message(RT_Message* m) {
    if (m == msg) return;
    clear();
    msg = m;
}

// An empty handle writes *size, so size must be non-null here. get_key() and the other text
// getters accept a null size.
const char* RT_Record::get(int fid, int* size) const {
    if (rec) return rec->get(fid, size);
    if (msg) return msg->get(fid, size);
    *size = 0;
    return nullptr;
}

RT_Field RT_Record::get(int fid) const {
    int size = 0;
    const char* p = get(fid, &size);
    return RT_Field(p, size);
}

const char* RT_Record::get_by_idx(int idx, int* fid, int* size) const {
    if (rec) return rec->get_by_idx(idx, fid, size);
    if (msg) return msg->get_by_idx(idx, fid, size);
    *fid = 0;
    *size = 0;
    return nullptr;
}

RT_FidField RT_Record::get_by_idx(int idx) const {
    int fid = 0, size = 0;
    const char* p = get_by_idx(idx, &fid, &size);
    return RT_FidField(fid, RT_Field(p, size));
}

const char* RT_Record::get_key(int* size) const {
    int n = 0;
    const char* k = "";
    if (rec)
        k = rec->get_key(&n);
    else if (msg)
        k = msg->get_key(&n);
    if (size) *size = n;
    return k;
}

RT_Field RT_Record::get_key() const {
    int size = 0;
    const char* p = get_key(&size);
    return RT_Field(p, size);
}

int RT_Record::count() const {
    if (rec) return static_cast<int>(rec->num_fids());
    if (msg) return msg->count();
    return 0;
}

bool RT_Record::exists(int fid) const {
    if (rec) return rec->exists(fid);
    if (msg) return msg->exists(fid);
    return false;
}

// This is also true for a handle that has a key but no fields.
bool RT_Record::empty() const {
    return count() == 0;
}

bool RT_Record::is_stale() const {
    if (rec) return rec->is_stale();
    if (msg) return msg->is_stale();
    return false;
}

const char* RT_Record::get_stale_reason(int* size) const {
    int n = 0;
    const char* r = nullptr;
    if (rec)
        r = rec->get_stale_reason(&n);
    else if (msg)
        r = msg->get_stale_reason(&n);
    if (size) *size = n;
    return r;
}

RT_Field RT_Record::get_stale_reason() const {
    int size = 0;
    const char* p = get_stale_reason(&size);
    return RT_Field(p, size);
}

bool RT_Record::is_permissioned() const {
    if (rec) return rec->is_permissioned();
    if (msg) return msg->is_permissioned();
    return false;
}

const char* RT_Record::get_permissions(int* size) const {
    int n = 0;
    const char* p = nullptr;
    if (rec)
        p = rec->get_permissions(&n);
    else if (msg)
        p = msg->get_permissions(&n);
    if (size) *size = n;
    return p;
}

RT_Field RT_Record::get_permissions() const {
    int size = 0;
    const char* p = get_permissions(&size);
    return RT_Field(p, size);
}

// Without a record, the kept message is converted first and m is applied to the result. If the
// conversion fails, the message stays and the build error is returned. An empty handle becomes a
// record built from m.
rt_errno RT_Record::apply(const RT_Message& m, bool expand_record) {
    if (rec) return rec->apply(m, expand_record);
    rt_errno err = RT_NO_ERROR;
    if (!msg) return build_from(m, &err) ? RT_NO_ERROR : err;
    // The kept message applied to itself (a filter annotating a closing image
    // in place): it is the image already, and callers still hold it.
    if (&m == msg) return RT_NO_ERROR;
    std::unique_ptr<RT_RecordInternal> built = RT_RecordInternal::build(*msg, &err);
    if (!built) return err;
    delete msg;
    msg = nullptr;
    rec = built.release();
    return rec->apply(m, expand_record);
}

rt_errno RT_Record::set(int fid, const char* v, int size) {
    if (rec) return rec->set(fid, v, size);
    if (msg) return msg->set(fid, v, size);
    return RT_E_NOT_FOUND;
}

// A null value goes to a kept message unchanged. A record cannot remove an id, so it refuses with
// RT_E_INVAL.
rt_errno RT_Record::set(int fid, const RT_Field& f) {
    if (msg) return msg->set(fid, f);
    if (!f.ptr) return rec ? RT_E_INVAL : RT_E_NOT_FOUND; // a record keeps its ids
    return set(fid, f.ptr, f.size);
}

// A record returns 1 when the value is already there, 0 when it was written and -1 on failure. A
// message never reports 1.
int RT_Record::check_and_set(int fid, const char* v, int size) {
    if (rec) return rec->check_and_set(fid, v, size);
    if (msg) return msg->set(fid, v, size) == RT_NO_ERROR ? 0 : -1;
    return -1;
}

int RT_Record::check_and_set(int fid, const RT_Field& f) {
    if (!f.ptr) return -1;
    return check_and_set(fid, f.ptr, f.size);
}

void RT_Record::set_stale(bool stale, const char* r, int size) {
    if (rec)
        rec->set_stale(stale, r, size);
    else if (msg)
        msg->set_stale(stale, r, size);
}

std::ostream& operator<<(std::ostream& os, const RT_Record& r) {
    int klen = 0;
    const char* key = r.get_key(&klen);
    os << "Key: ";
    os.write(key, klen);
    os << " (NumFids = " << r.count() << ")\n";
    for (RT_Record::const_iterator it = r.begin(); it != r.end(); ++it)
        os << "     " << *it << "\n";
    return os;
}

} // namespace ZBV
