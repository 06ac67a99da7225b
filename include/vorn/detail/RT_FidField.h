#pragma once

#include <iosfwd>
#include <string>

#include "vorn/detail/RT_Field.h"
#include "vorn/export.h"

namespace ZBV {

// One field with its id: the element that message and record iteration yield.
struct VORN_EXPORT RT_FidField {
    int fid;
    RT_Field data;

    RT_FidField() : fid(0), data() {}
    RT_FidField(int id, const RT_Field& d) : fid(id), data(d) {}
};

// Prints "<name>[<fid>] " and the value; the name comes from the default
// field map ("????" for an id it lacks, "{NOMAP}" when none is set).
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const RT_FidField& f);

namespace detail {
// Name lookup of the process-wide default field map, installed by the field
// map. Returns false when no default map is set; otherwise stores the id's
// name, or "????" for an id the map lacks, and returns true.
typedef bool (*DefaultFieldNameFn)(int fid, std::string* name);
VORN_EXPORT void set_default_field_name_fn(DefaultFieldNameFn fn);
// The name that printing shows for fid: as above, or "{NOMAP}" without a map.
VORN_EXPORT std::string default_field_name(int fid);
} // namespace detail

} // namespace ZBV
