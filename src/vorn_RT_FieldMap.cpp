// Field maps: field names, ids and types read from XML, and the process-wide
// default map that printing uses.
//
// The default pointer and every change to a map's entries and indexes are
// guarded by one reader-writer lock: printers on any thread read the default
// map's names under it (shared), while create, set_default, destroy and append
// change things under it (exclusive). A map is freed only after it stopped
// being the default under that lock, so no printer reads freed memory.
#include "vorn/detail/RT_FieldMap.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/HashMap.h"
#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_FidField.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/utils/hash.h"

namespace ZBV {

const int RT_FieldMap::MAX_FIELD_NAME_SIZE;
const int RT_FieldMap::MAX_FIELD_NAME_DESCR;

namespace {

const int kMaxFieldId = 65535;

struct FieldInfo {
    int fid;
    std::string fld_name; // whole, whatever its length
    RT_FieldMap::FieldType type;
};

struct FieldNameCompare {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

// What atoi reads (white space, a sign, digits up to the first other byte;
// 0 without digits), saturated instead of overflowing.
long long read_number(const char* s) {
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    long long v = 0;
    const long long cap = 1LL << 40; // far above any int
    for (; *s >= '0' && *s <= '9'; ++s)
        if (v < cap) v = v * 10 + (*s - '0');
    return negative ? -v : v;
}

int read_int(const char* s) {
    const long long v = read_number(s);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Outside text in a log line: control and non-ASCII bytes as \xNN, cut short.
std::string printable(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    const size_t limit = 64;
    std::string out;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

std::shared_mutex& map_lock() {
    static std::shared_mutex lock;
    return lock;
}

RT_FieldMap* g_default = nullptr; // guarded by map_lock()

// The printers' name lookup (see RT_FidField.h).
bool default_name(int fid, std::string* name) {
    std::shared_lock<std::shared_mutex> guard(map_lock());
    if (!g_default) return false;
    *name = g_default->get_name(fid, "????");
    return true;
}

// Makes map the default; the previous default.
RT_FieldMap* swap_default(RT_FieldMap* map) {
    detail::set_default_field_name_fn(&default_name);
    std::unique_lock<std::shared_mutex> guard(map_lock());
    RT_FieldMap* old = g_default;
    g_default = map;
    return old;
}

} // namespace

class RT_FieldMapImpl {
public:
    RT_FieldMapImpl() : m_name_map(100), m_id_map(100) {}

    // Reads every element; the fields found join the map at once, under the
    // lock, and both indexes are rebuilt over all entries.
    void load(SimpleXMLParser& reader) {
        std::vector<FieldInfo> added;
        SimpleXMLElement e;
        while (reader.get_next_element(e)) {
            if (e.name != "Field") continue;
            const std::string* name = e.find_attribute("name");
            const std::string* id = e.find_attribute("id");
            const std::string* type = e.find_attribute("type");
            if (!name || !id || !type) continue;
            const long long fid = read_number(id->c_str());
            if (fid < 0 || fid > kMaxFieldId) {
                ZLOG_SITE_S(VORN_LOG_WARN, "RT_FieldMap: field " << printable(*name) << " has id "
                                                                 << printable(*id)
                                                                 << " outside 0-65535, ignored\n");
                continue;
            }
            // A name with a zero byte could not be looked up by its text.
            added.push_back(
                FieldInfo{static_cast<int>(fid), name->c_str(),
                          static_cast<RT_FieldMap::FieldType>(read_int(type->c_str()))});
        }
        std::unique_lock<std::shared_mutex> guard(map_lock());
        for (FieldInfo& f : added) m_fields.push_back(std::move(f));
        rebuild_indexes();
    }

    const FieldInfo* by_id(int fid) const {
        IdIndex::const_iterator it = m_id_map.find(fid);
        return it == m_id_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* by_name(const char* name) const {
        NameIndex::const_iterator it = m_name_map.find(name);
        return it == m_name_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* at(unsigned int i) const {
        return i < m_fields.size() ? &m_fields[i] : nullptr;
    }
    unsigned int count() const { return static_cast<unsigned int>(m_fields.size()); }

private:
    typedef HashMap<const char*, unsigned int, hash<const char*>, FieldNameCompare> NameIndex;
    typedef HashMap<int, unsigned int> IdIndex;

    // A name maps to its first entry, an id to its last.
    void rebuild_indexes() {
        m_name_map.clear();
        m_id_map.clear();
        for (unsigned int i = 0; i < m_fields.size(); ++i) {
            m_name_map.emplace(m_fields[i].fld_name.c_str(), i);
            m_id_map[m_fields[i].fid] = i;
        }
    }

    NameIndex m_name_map; // keys point into m_fields' names
    IdIndex m_id_map;
    // A deque: entries never move once added, so names handed out and the
    // name index's keys stay valid while the map grows.
    std::deque<FieldInfo> m_fields;
};

// ---------------------------------------------------------------- statics

RT_FieldMap* RT_FieldMap::create(const char* filename, bool make_default) {
    std::unique_ptr<RT_FieldMap> map(new RT_FieldMap());
    if (map->append(filename) != RT_NO_ERROR) return nullptr;
    if (make_default) {
        RT_FieldMap* old = swap_default(map.get());
        if (old != map.get()) delete old;
    }
    return map.release();
}

RT_FieldMap* RT_FieldMap::create(const char* data, size_t size, bool make_default) {
    std::unique_ptr<RT_FieldMap> map(new RT_FieldMap());
    if (map->append(data, size) != RT_NO_ERROR) return nullptr;
    if (make_default) {
        RT_FieldMap* old = swap_default(map.get());
        if (old != map.get()) delete old;
    }
    return map.release();
}

void RT_FieldMap::destroy(RT_FieldMap* map) {
    delete map;
} // the destructor clears the default

RT_FieldMap* RT_FieldMap::get_default() {
    std::shared_lock<std::shared_mutex> guard(map_lock());
    return g_default;
}

RT_FieldMap* RT_FieldMap::set_default(const RT_FieldMap* map) {
    // The map is the application's; the default only points at it.
    return swap_default(const_cast<RT_FieldMap*>(map));
}

// ---------------------------------------------------------------- members

RT_FieldMap::RT_FieldMap() : m_impl(new RT_FieldMapImpl()) {}

RT_FieldMap::~RT_FieldMap() {
    std::unique_lock<std::shared_mutex> guard(map_lock());
    if (g_default == this) g_default = nullptr;
}

rt_errno RT_FieldMap::append(const char* filename) {
    SimpleXMLParser reader;
    if (reader.open(filename) != 0) return RT_E_NOT_FOUND;
    m_impl->load(reader);
    return RT_NO_ERROR;
}

rt_errno RT_FieldMap::append(const char* data, size_t size) {
    SimpleXMLParser reader;
    if (reader.open_c_str(data, size) != 0) return RT_E_RESOURCE;
    m_impl->load(reader);
    return RT_NO_ERROR;
}

unsigned int RT_FieldMap::count() const {
    return m_impl->count();
}

const char* RT_FieldMap::get_name_by_idx(unsigned int i) const {
    const FieldInfo* f = m_impl->at(i);
    return f ? f->fld_name.c_str() : nullptr;
}

int RT_FieldMap::get_id_by_idx(unsigned int i) const {
    const FieldInfo* f = m_impl->at(i);
    return f ? f->fid : 0;
}

RT_FieldMap::FieldType RT_FieldMap::get_type_by_idx(unsigned int i) const {
    const FieldInfo* f = m_impl->at(i);
    return f ? f->type : RT_NullType;
}

const char* RT_FieldMap::get_name(int fid, const char* default_if_not_found) const {
    const FieldInfo* f = m_impl->by_id(fid);
    return f ? f->fld_name.c_str() : default_if_not_found;
}

int RT_FieldMap::get_id(const char* name) const {
    return get_id(name, nullptr);
}

int RT_FieldMap::get_id(const char* name, FieldType* type) const {
    int fid = 0;
    FieldType t = RT_NullType;
    if (name && *name >= '0' && *name <= '9') {
        fid = read_int(name);
        t = get_type(fid);
    } else if (name) {
        const FieldInfo* f = m_impl->by_name(name);
        if (f) {
            fid = f->fid;
            t = f->type;
        }
    }
    if (type) *type = t;
    return fid;
}

RT_FieldMap::FieldType RT_FieldMap::get_type(int fid) const {
    const FieldInfo* f = m_impl->by_id(fid);
    return f ? f->type : RT_NullType;
}

} // namespace ZBV
