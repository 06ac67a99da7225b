#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_MessageRep.h"
#include "vorn/private/copy_short.h"
#include "vorn/private/log_text.h"

namespace ZBV {

// ---------------------------------------------------------------- RT_MessageRep

namespace {

const int INITIAL_FID_CAP = 16;

int round_to_eight(int n) {
    return (n + 7) & ~7;
}

// One block: cap ids, then cap + 1 offsets.
unsigned short* allocate_fids(int cap) {
    return new unsigned short[2 * static_cast<size_t>(cap) + 1];
}

// ---- The pools of representations and of message storage.
// Each thread keeps a few released ones; beyond LOCAL_MAX they go in batches
// to a shared depot, from which a thread with none left takes a batch.
// Messages are made on the communication thread and deleted on the
// application's, so the depot is their way back: dispatch hands them in by
// the batch, the reader takes them by the batch. Bounded: DEPOT_MAX in each
// depot, LOCAL_MAX per thread, and large representations are not kept.
// DEPOT_MAX covers the bursts in which the reader runs some thousand
// messages ahead of dispatch (about 16 MB of representations at most);
// with less, most of a burst goes back to malloc and comes fresh from it.
// Under AddressSanitizer nothing is kept, so that a use after delete is
// reported instead of hidden by reuse.
#if defined(__SANITIZE_ADDRESS__)
#define VORN_KEEP_NOTHING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_KEEP_NOTHING 1
#endif
#endif
#ifndef VORN_KEEP_NOTHING
#define VORN_KEEP_NOTHING 0
#endif
const int BATCH = 32;
const int LOCAL_MAX = 2 * BATCH;
const size_t DEPOT_MAX = 8192;
const size_t KEPT_DATA_MAX = 2048;
const size_t KEPT_TEXT_MAX = 256;
const int KEPT_FIDS_MAX = 64;

// What the pools need of what they keep: a link and a way to free one.
struct RepNode {
    static RT_MessageRep*& link(RT_MessageRep* r) { return r->next; }
    static void dispose(RT_MessageRep* r) { delete r; }
};

// The raw storage of a message object, linked through its first bytes.
struct FreeBlock {
    FreeBlock* next;
};
static_assert(sizeof(FreeBlock) <= sizeof(RT_Message), "a message's storage holds the link");
struct BlockNode {
    static FreeBlock*& link(FreeBlock* b) { return b->next; }
    static void dispose(FreeBlock* b) { ::operator delete(static_cast<void*>(b)); }
};

template <class T, class Node>
class Depot {
public:
    struct Batch {
        T* head;
        int count;
    };
    // Takes a batch; false when the depot is empty.
    bool take(Batch* out) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_batches.empty()) return false;
        *out = m_batches.back();
        m_batches.pop_back();
        m_held -= static_cast<size_t>(out->count);
        return true;
    }
    // Keeps the batch, or frees it when the depot is full.
    void give(const Batch& b) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_held + static_cast<size_t>(b.count) <= DEPOT_MAX) {
                m_batches.push_back(b);
                m_held += static_cast<size_t>(b.count);
                return;
            }
        }
        for (T* r = b.head; r;) {
            T* n = Node::link(r);
            Node::dispose(r);
            r = n;
        }
    }

    // Never destroyed: messages may still be freed while statics are destroyed.
    static Depot& get() {
        static Depot* d = new Depot;
        return *d;
    }

private:
    std::mutex m_lock;
    std::vector<Batch> m_batches;
    size_t m_held = 0;
};

// Trivially destructible, so that it may be used at any point of a thread's
// end; the Flusher below hands the contents back when the thread ends.
template <class T>
struct LocalList {
    T* head;
    int count;
    bool registered;
    bool gone;
};
// Initial-exec: a plain offset from the thread pointer, not a call per use.
__attribute__((tls_model("initial-exec"))) thread_local LocalList<RT_MessageRep> t_reps = {
    nullptr, 0, false, false};
__attribute__((tls_model("initial-exec"))) thread_local LocalList<FreeBlock> t_blocks = {
    nullptr, 0, false, false};

template <class T>
LocalList<T>& local_list();
template <>
LocalList<RT_MessageRep>& local_list() {
    return t_reps;
}
template <>
LocalList<FreeBlock>& local_list() {
    return t_blocks;
}

template <class T, class Node>
void flush_local() {
    LocalList<T>& local = local_list<T>();
    local.gone = true;
    if (local.head) Depot<T, Node>::get().give({local.head, local.count});
    local.head = nullptr;
    local.count = 0;
}

struct Flusher {
    bool armed = false;
    ~Flusher() {
        flush_local<RT_MessageRep, RepNode>();
        flush_local<FreeBlock, BlockNode>();
    }
};
thread_local Flusher t_flusher;

// One kind of thing kept for reuse: a few per thread, batches in the depot.
template <class T, class Node>
struct Pool {
    // A kept one, or null.
    static T* take() {
        LocalList<T>& local = local_list<T>();
        if (!local.head && !local.gone) {
            typename Depot<T, Node>::Batch b;
            if (Depot<T, Node>::get().take(&b)) {
                arm(local);
                local.head = b.head;
                local.count = b.count;
            }
        }
        T* r = local.head;
        if (!r) return nullptr;
        local.head = Node::link(r);
        --local.count;
        Node::link(r) = nullptr;
        // The next take reads the link in the next one; it was last written
        // by the thread that freed it, so its line is fetched now, while the
        // caller fills this one, rather than on that take's path.
        if (local.head) __builtin_prefetch(&Node::link(local.head), 1);
        return r;
    }
    // Keeps r; false (r untouched) once this thread has ended.
    static bool keep(T* r) {
#if VORN_KEEP_NOTHING
        (void)r;
        return false;
#endif
        LocalList<T>& local = local_list<T>();
        if (local.gone) return false;
        arm(local);
        Node::link(r) = local.head;
        local.head = r;
        if (++local.count < LOCAL_MAX) return true;
        // Hand the older half over: the newer half stays warm for this thread.
        T* last = local.head;
        for (int i = 1; i < BATCH; ++i) last = Node::link(last);
        const typename Depot<T, Node>::Batch older{Node::link(last), local.count - BATCH};
        Node::link(last) = nullptr;
        local.count = BATCH;
        Depot<T, Node>::get().give(older);
        return true;
    }

private:
    static void arm(LocalList<T>& local) {
        if (local.registered) return;
        local.registered = true;
        t_flusher.armed = true; // the first use registers its destructor for the thread's end
    }
};

typedef Pool<RT_MessageRep, RepNode> RepPool;
typedef Pool<FreeBlock, BlockNode> MessageBlockPool;

bool small_enough_to_keep(const RT_MessageRep& r) {
    return r.data.capacity() <= KEPT_DATA_MAX && r.fid_cap <= KEPT_FIDS_MAX &&
           r.key.capacity() <= KEPT_TEXT_MAX && r.perms.capacity() <= KEPT_TEXT_MAX &&
           r.err_desc.capacity() <= KEPT_TEXT_MAX && r.stale_reason.capacity() <= KEPT_TEXT_MAX &&
           r.m_originator_id.capacity() <= KEPT_TEXT_MAX;
}

} // namespace

RT_MessageRep::RT_MessageRep()
    : next(nullptr),
      num_fids(0),
      data_size(0),
      fids(allocate_fids(INITIAL_FID_CAP)),
      offsets(fids + INITIAL_FID_CAP),
      fid_cap(INITIAL_FID_CAP),
      generation(1),
      bloom_filter(0),
      data(0),
      m_msg_time(0) {
    offsets[0] = 0;
    std::memset(hash_idx, 0, sizeof hash_idx);
}

void RT_MessageRep::clear_hints() {
    // Generation 0 never counts as valid: a wrap wipes the slots once.
    if (++generation > 0xFF) {
        std::memset(hash_idx, 0, sizeof hash_idx);
        generation = 1;
    }
}

RT_MessageRep::RT_MessageRep(const RT_MessageRep& o)
    : key(o.key),
      perms(o.perms),
      err_desc(o.err_desc),
      stale_reason(o.stale_reason),
      next(o.next),
      num_fids(o.num_fids),
      data_size(o.data_size),
      fids(nullptr),
      offsets(nullptr),
      fid_cap(round_to_eight(o.num_fids > 0 ? o.num_fids : 1)),
      generation(o.generation),
      bloom_filter(o.bloom_filter),
      m_originator_id(o.m_originator_id),
      data(o.data),
      m_msg_time(o.m_msg_time) {
    fids = allocate_fids(fid_cap);
    offsets = fids + fid_cap;
    std::memcpy(hash_idx, o.hash_idx, sizeof hash_idx);
    std::memcpy(fids, o.fids, sizeof(fids[0]) * static_cast<size_t>(num_fids));
    std::memcpy(offsets, o.offsets, sizeof(offsets[0]) * static_cast<size_t>(num_fids + 1));
}

RT_MessageRep::~RT_MessageRep() {
    delete[] fids;
}

RT_MessageRep& RT_MessageRep::operator=(const RT_MessageRep& o) {
    if (this == &o) return *this;
    key = o.key;
    perms = o.perms;
    err_desc = o.err_desc;
    stale_reason = o.stale_reason;
    next = o.next;
    num_fids = 0; // nothing to keep while growing
    reserve_fids(o.num_fids);
    num_fids = o.num_fids;
    data_size = o.data_size;
    std::memcpy(fids, o.fids, sizeof(fids[0]) * static_cast<size_t>(num_fids));
    std::memcpy(offsets, o.offsets, sizeof(offsets[0]) * static_cast<size_t>(num_fids + 1));
    generation = o.generation;
    std::memcpy(hash_idx, o.hash_idx, sizeof hash_idx);
    bloom_filter = o.bloom_filter;
    m_originator_id = o.m_originator_id;
    data = o.data;
    m_msg_time = o.m_msg_time;
    return *this;
}

void RT_MessageRep::grow_fids(int n) {
    const int cap = round_to_eight(n > 2 * fid_cap ? n : 2 * fid_cap);
    const int new_cap = cap < MAX_FIDS_PER_MSG ? cap : round_to_eight(MAX_FIDS_PER_MSG);
    unsigned short* block = allocate_fids(new_cap);
    std::memcpy(block, fids, sizeof(fids[0]) * static_cast<size_t>(num_fids));
    std::memcpy(block + new_cap, offsets, sizeof(offsets[0]) * static_cast<size_t>(num_fids + 1));
    delete[] fids;
    fids = block;
    offsets = block + new_cap;
    fid_cap = new_cap;
}

RT_MessageRep* RT_MessageRep::acquire() {
    RT_MessageRep* r = RepPool::take();
    return r ? r : new RT_MessageRep;
}

void RT_MessageRep::release(RT_MessageRep* r) {
    if (!r) return;
    if (!small_enough_to_keep(*r)) {
        delete r;
        return;
    }
    r->key.clear();
    r->perms.clear();
    r->err_desc.clear();
    r->stale_reason.clear();
    r->m_originator_id.clear();
    r->clear_fields();
    r->m_msg_time = 0;
    if (!RepPool::keep(r)) delete r;
}

int RT_MessageRep::rep_freelist_total_size(bool) {
    ZLOG_S(VORN_LOG_WARN,
           "RT_Message freeList is not maintained on Linux or when SmartHeap is enabled\n");
    return 0;
}

int RT_MessageRep::copy(unsigned char* dest, int fid) const {
    const int i = find(fid);
    if (i < 0) {
        dest[0] = 0;
        return 1;
    }
    const int n = value_len(i) + 1;
    detail::copy_short(dest, data.data() + offsets[i], static_cast<size_t>(n));
    return n;
}

void RT_MessageRep::append_unchecked(int fid, const char* v, int len) {
    const int n = num_fids;
    reserve_fids(n + 1);
    hint(fid, n);
    fids[n] = static_cast<unsigned short>(fid);
    num_fids = n + 1;

    const size_t at = data.size();
    data.resize(at + static_cast<size_t>(len) + 1);
    unsigned char* slot = data.data() + at;
    slot[0] = static_cast<unsigned char>(len);
    detail::copy_short(slot + 1, v, static_cast<size_t>(len));

    data_size += static_cast<unsigned int>(len) + 1;
    offsets[num_fids] = static_cast<unsigned short>(data.size());
    mark_id(fid);
}

void RT_MessageRep::replace_at(int i, const char* v, int len) {
    unsigned char* slot = data.data() + offsets[i];
    const int old_len = slot[0];
    slot[0] = static_cast<unsigned char>(len);
    detail::copy_short(slot + 1, v, static_cast<size_t>(len));
    data_size = data_size + static_cast<unsigned int>(len) - static_cast<unsigned int>(old_len);
}

void RT_MessageRep::erase_at(int i) {
    const unsigned short span = static_cast<unsigned short>(slot_span(i));
    const int len = value_len(i);
    const size_t tail = data.size() - offsets[i + 1];
    unsigned char* base = data.data();
    std::memmove(base + offsets[i], base + offsets[i + 1], tail);
    data.resize(data.size() - span);

    --num_fids;
    for (int j = i; j < num_fids; ++j) {
        fids[j] = fids[j + 1];
        offsets[j] = static_cast<unsigned short>(offsets[j + 1] - span);
        hint(fids[j], j);
    }
    offsets[num_fids] = static_cast<unsigned short>(data.size());
    data_size -= static_cast<unsigned int>(len) + 1;
}

void RT_MessageRep::clear_fields() {
    num_fids = 0;
    data.clear();
    data_size = 0;
    offsets[0] = 0;
    bloom_filter = 0;
    clear_hints();
}

// ---------------------------------------------------------------- RT_Message

// The connection makes a message per update and the application deletes it:
// their storage is reused like the representations'. Other sizes (a derived
// class) go to the global allocator.
void* RT_Message::operator new(std::size_t size) {
    if (size == sizeof(RT_Message))
        if (FreeBlock* b = MessageBlockPool::take()) return b;
    return ::operator new(size);
}

void RT_Message::operator delete(void* p, std::size_t size) {
    if (!p) return;
    if (size == sizeof(RT_Message) && MessageBlockPool::keep(static_cast<FreeBlock*>(p))) return;
    ::operator delete(p);
}

namespace {

// Values must be copied before the buffer they point into can move.
bool points_into(const DynBuffer& b, const char* v) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(v);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(b.data());
    return p >= lo && p <= lo + b.capacity();
}

rt_errno check_field(int fid, const char* v, int size) {
    if (fid < 0 || fid > MAX_FID) return RT_E_INVAL;
    if (size < 0) return RT_E_INVAL;
    if (size > MAX_FID_VALUE_SZ) return RT_E_LIMIT;
    if (!v && size > 0) return RT_E_INVAL;
    return RT_NO_ERROR;
}

int text_len(const char* s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

void assign_text(std::string& dst, const char* s, int size) {
    if (s && size > 0)
        dst.assign(s, static_cast<size_t>(size));
    else
        dst.clear();
}

const char* text_out(const std::string& s, int* size) {
    if (size) *size = static_cast<int>(s.size());
    return s.c_str();
}

const char* hidden_text(int* size) {
    if (size) *size = 0;
    return "";
}

} // namespace

RT_Message::RT_Message() : mb_rep(RT_MessageRep::acquire()), tag(0), error(RT_NO_ERROR), flags(0) {}

RT_Message::RT_Message(const RT_Message& o)
    : mb_rep(RT_MessageRep::acquire()), tag(o.tag), error(o.error), flags(o.flags) {
    try {
        *mb_rep = *o.mb_rep;
    } catch (...) {
        RT_MessageRep::release(mb_rep);
        throw;
    }
}

RT_Message::RT_Message(RT_MessageRep* rep)
    : mb_rep(rep ? rep : RT_MessageRep::acquire()), tag(0), error(RT_NO_ERROR), flags(0) {}

RT_Message& RT_Message::operator=(const RT_Message& o) {
    if (this != &o) {
        *mb_rep = *o.mb_rep;
        tag = o.tag;
        error = o.error;
        flags = o.flags;
    }
    return *this;
}

RT_Message::~RT_Message() {
    RT_MessageRep::release(mb_rep);
}

RT_Message& RT_Message::set_key(const char* key, int size) {
    assign_text(mb_rep->key, key, size);
    return *this;
}

RT_Message& RT_Message::set_key(const char* key) {
    return set_key(key, text_len(key));
}

const char* RT_Message::get_key(int* size) const {
    return text_out(mb_rep->key, size);
}

RT_Message& RT_Message::set_permissions(const char* p, int size) {
    assign_text(mb_rep->perms, p, size);
    set_flag(MSG_PERMISSIONS_SET, size != 0);
    return *this;
}

RT_Message& RT_Message::set_permissions(const char* p) {
    return set_permissions(p, text_len(p));
}

const char* RT_Message::get_permissions(int* size) const {
    return is_permissioned() ? text_out(mb_rep->perms, size) : hidden_text(size);
}

RT_Message& RT_Message::set_error(rt_errno e, const char* desc, int size) {
    set_flag(MSG_CLOSED, true);
    error = e;
    assign_text(mb_rep->err_desc, desc, size);
    set_flag(MSG_ERROR, e != RT_NO_ERROR);
    return *this;
}

RT_Message& RT_Message::set_error(rt_errno e, const char* desc) {
    return set_error(e, desc, text_len(desc));
}

const char* RT_Message::get_error_description(int* size) const {
    return is_error() ? text_out(mb_rep->err_desc, size) : hidden_text(size);
}

RT_Message& RT_Message::set_stale(bool stale, const char* reason, int size) {
    set_flag(MSG_STALE, stale);
    if (stale) assign_text(mb_rep->stale_reason, reason, size);
    return *this;
}

RT_Message& RT_Message::set_stale(bool stale, const char* reason) {
    return set_stale(stale, reason, text_len(reason));
}

const char* RT_Message::get_stale_reason(int* size) const {
    return is_stale() ? text_out(mb_rep->stale_reason, size) : hidden_text(size);
}

RT_Message& RT_Message::set_complete(bool on) {
    set_flag(MSG_COMPLETE, on);
    return *this;
}

RT_Message& RT_Message::set_response_flag(bool on) {
    set_flag(MSG_INITIAL, on);
    return *this;
}

RT_Message& RT_Message::set_close(bool on) {
    set_flag(MSG_CLOSED, on);
    return *this;
}

RT_Message& RT_Message::set_aggregatable(bool on) {
    set_flag(MSG_NON_AGGREGATABLE, !on);
    return *this;
}

RT_Message& RT_Message::set_aggregated(bool on) {
    set_flag(MSG_AGGREGATED, on);
    return *this;
}

uint64_t RT_Message::get_msg_time() const {
    return mb_rep ? mb_rep->m_msg_time : 0;
}

rt_errno RT_Message::append(int fid, const char* v, int size) {
    const rt_errno bad = check_field(fid, v, size);
    if (bad != RT_NO_ERROR) return bad;
    if (mb_rep->num_fids >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
    char copy[MAX_FID_VALUE_SZ];
    if (size > 0 && points_into(mb_rep->data, v)) {
        std::memcpy(copy, v, static_cast<size_t>(size));
        v = copy;
    }
    mb_rep->append_unchecked(fid, v, size);
    return RT_NO_ERROR;
}

rt_errno RT_Message::append(int fid, const char* v) {
    return append(fid, v, text_len(v));
}

rt_errno RT_Message::append(int fid, const RT_Field& f) {
    return f.ptr ? append(fid, f.ptr, f.size) : RT_NO_ERROR;
}

rt_errno RT_Message::set(int fid, const char* v, int size) {
    const rt_errno bad = check_field(fid, v, size);
    if (bad != RT_NO_ERROR) return bad;
    RT_MessageRep& r = *mb_rep;
    const int i = r.find(fid);
    if (i < 0 && r.num_fids >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;

    char copy[MAX_FID_VALUE_SZ];
    if (size > 0 && points_into(r.data, v)) {
        std::memcpy(copy, v, static_cast<size_t>(size));
        v = copy;
    }
    if (i < 0) {
        r.append_unchecked(fid, v, size);
    } else if (size + 1 <= r.slot_span(i)) {
        r.replace_at(i, v, size);
    } else {
        r.erase_at(i);
        r.append_unchecked(fid, v, size);
    }
    return RT_NO_ERROR;
}

rt_errno RT_Message::set(int fid, const char* v) {
    return set(fid, v, text_len(v));
}

rt_errno RT_Message::set(int fid, const RT_Field& f) {
    if (!f.ptr) {
        erase(fid);
        return RT_NO_ERROR;
    }
    return set(fid, f.ptr, f.size);
}

const char* RT_Message::get_by_idx(int idx, int* fid, int* size) const {
    if (idx < 0 || idx >= mb_rep->num_fids) {
        *fid = 0;
        *size = 0;
        return nullptr;
    }
    *fid = mb_rep->fids[idx];
    *size = mb_rep->value_len(idx);
    return mb_rep->value_ptr(idx);
}

RT_FidField RT_Message::get_by_idx(int idx) const {
    int fid = 0, size = 0;
    const char* p = get_by_idx(idx, &fid, &size);
    return RT_FidField(fid, RT_Field(p, size));
}

void RT_Message::erase(int fid) {
    const int i = mb_rep->find(fid);
    if (i >= 0) mb_rep->erase_at(i);
}

void RT_Message::clear() {
    reset();
    mb_rep->clear_fields();
    mb_rep->m_originator_id.clear();
}

void RT_Message::reset() {
    tag = 0;
    error = RT_NO_ERROR;
    flags = 0;
    mb_rep->key.clear();
    mb_rep->perms.clear();
    mb_rep->err_desc.clear();
    mb_rep->stale_reason.clear();
}

// ---------------------------------------------------------------- printing

namespace {

// A text of the message as it is, or escaped when the message came from a
// server and goes into a log line.
struct MsgText {
    const char* p;
    int size;
    bool escape;
};

std::ostream& operator<<(std::ostream& os, const MsgText& t) {
    const size_t n = t.p && t.size > 0 ? static_cast<size_t>(t.size) : 0;
    if (t.escape) return os << outside_text(t.p ? t.p : "", n);
    return os.write(t.p ? t.p : "", static_cast<std::streamsize>(n));
}

void print_field(std::ostream& os, const RT_FidField& f, bool escape) {
    if (!escape || !f.data.ptr || f.data.size <= 0) {
        os << f;
        return;
    }
    os << detail::default_field_name(f.fid) << "[" << f.fid
       << "] Val = " << MsgText{f.data.ptr, f.data.size, true} << " Size=" << f.data.size;
}

std::ostream& print_message(std::ostream& os, const RT_Message& m, bool escape) {
    int size = 0;
    const char* text = m.get_key(&size);
    os << "  T:" << m.get_tag() << " K:" << MsgText{text, size, escape}
       << " E:" << static_cast<int>(m.get_error()) << " Flags";
    os << (m.is_response() ? ":RSP" : ":UPD");
    if (m.is_error()) os << ":ERR";
    if (m.is_closed()) os << ":FIN";
    if (m.is_complete()) os << ":CMP";
    if (m.is_stale()) os << ":STL";
    if (m.is_permissioned()) os << ":PER";
    if (m.is_aggregatable()) os << ":AGB";
    if (m.is_aggregated()) os << ":AGD";
    os << "\n";
    if (m.is_error()) {
        text = m.get_error_description(&size);
        os << "  error desc-> " << MsgText{text, size, escape} << "\n";
    }
    if (m.is_stale()) {
        text = m.get_stale_reason(&size);
        os << "  stale reas-> " << MsgText{text, size, escape} << "\n";
    }
    if (m.is_permissioned()) {
        text = m.get_permissions(&size);
        os << "  permissions-> " << MsgText{text, size, escape} << "\n";
    }
    os << "  NumFids = " << m.count() << " Size = " << m.size() << "\n";
    for (RT_Message::const_iterator it = m.begin(); it != m.end(); ++it) {
        os << "     ";
        print_field(os, *it, escape);
        os << "\n";
    }
    return os;
}

} // namespace

std::ostream& operator<<(std::ostream& os, const RT_Message& m) {
    return print_message(os, m, false);
}

std::ostream& operator<<(std::ostream& os, const outside_message& m) {
    std::ostringstream printed;
    print_message(printed, m.msg, true);
    return os << cut_printed(printed.str());
}

} // namespace ZBV
