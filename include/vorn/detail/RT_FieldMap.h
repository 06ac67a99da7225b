#pragma once
// Field names, ids and types for people and tools, loaded from XML text whose
// "Field" elements carry "name", "id" and "type":
//
//   <Field name="BID" id="22" type="4"/>
//
// One map may be the process-wide default; printing of fields, messages and
// records then shows each field's name from it ("????" for an id it lacks,
// "{NOMAP}" while no default is set). The library never loads a map itself.
//
// Reading a map is not synchronised: one thread builds and queries a map.
// Printing on any thread may run while the default map is replaced through
// create(..., true), set_default or destroy, or while the default map grows
// through append: the printers reach the default only under a lock of their
// own, so they never read a map that is being freed.
#include <cstddef>
#include <memory>

#include "vorn/detail/rt_errno.h"
#include "vorn/export.h"

namespace ZBV {

class RT_FieldMapImpl;

class VORN_EXPORT RT_FieldMap {
public:
    // The map keeps whatever number the file gives; nothing checks the range.
    enum FieldType : int {
        RT_NullType = 0,
        RT_CharType = 1,
        RT_StringType = 2,
        RT_IntegerType = 3,
        RT_PriceType = 4,
        RT_DecimalType = 5,
        RT_Reserved = 6,
        RT_Enumeration = 7,
        RT_DateType = 8,
        RT_TimeType = 9,
        RT_Integer64 = 10
    };
    // Advice for applications; names of any length are kept whole.
    static const int MAX_FIELD_NAME_SIZE = 128;
    static const int MAX_FIELD_NAME_DESCR = 256;

    // An empty map filled from the file or text; null when the file cannot be
    // read. With make_default the new map becomes the default and the previous
    // default map is freed.
    static RT_FieldMap* create(const char* filename, bool make_default);
    static RT_FieldMap* create(const char* data, size_t size, bool make_default);
    // Frees the map; the default becomes null when it was this map.
    static void destroy(RT_FieldMap* map);
    static RT_FieldMap* get_default();
    // Makes map (or null) the default and hands back the previous default,
    // which the caller then owns. The map stays the caller's, but a later
    // create with make_default frees it while it is still the default; take
    // it back with set_default first to keep it.
    static RT_FieldMap* set_default(const RT_FieldMap* map);

    RT_FieldMap();
    ~RT_FieldMap();

    // Adds the fields of a file (RT_E_NOT_FOUND when it cannot be read, map
    // unchanged) or of a text (RT_E_RESOURCE when no reader can be set up).
    // Elements that do not fit are skipped; an id outside 0-65535 is refused
    // with a warning.
    rt_errno append(const char* filename);
    rt_errno append(const char* data, size_t size);

    // Entries in reading order, duplicates included.
    unsigned int count() const;
    // For i at or beyond count(): null, 0 and RT_NullType.
    const char* get_name_by_idx(unsigned int i) const;
    int get_id_by_idx(unsigned int i) const;
    FieldType get_type_by_idx(unsigned int i) const;

    // A name maps to its first entry, an id to its last. Names stay valid
    // while the map lives.
    const char* get_name(int fid, const char* default_if_not_found) const;
    // A name starting with a digit is read as a number (the maps are not
    // consulted); otherwise the indexed id, or 0 for an unknown name.
    int get_id(const char* name) const;
    // The same, and the type: of that id, of the entry, or RT_NullType.
    int get_id(const char* name, FieldType* type) const;
    FieldType get_type(int fid) const;

private:
    RT_FieldMap(const RT_FieldMap&);
    RT_FieldMap& operator=(const RT_FieldMap&);

    std::unique_ptr<RT_FieldMapImpl> m_impl;
};

} // namespace ZBV
