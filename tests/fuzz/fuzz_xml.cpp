// Feeds arbitrary text to the XML element reader and to the field-map loader
// built on it: reading ends cleanly, elements stay within the reader's
// bounds, and every entry a map keeps has an id in 0-65535 that finds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_common.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_FieldMap.h"

using namespace ZBV;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    const char* text = reinterpret_cast<const char*>(data);

    SimpleXMLParser reader;
    fuzz::check(reader.open_c_str(text, size) == 0);
    SimpleXMLElement e;
    size_t elements = 0;
    while (reader.get_next_element(e)) {
        ++elements;
        fuzz::check(e.text.size() <= SimpleXMLParser::MAX_ELEMENT_SIZE);
        fuzz::check(e.name.size() <= SimpleXMLParser::MAX_ELEMENT_SIZE);
        fuzz::check(e.text.size() <= size && e.name.size() <= size);
        for (const auto& a : e.attributes) fuzz::check(a.first.size() + a.second.size() <= size);
        std::ostringstream printed;
        printed << e;
    }
    // Every element starts with its own "<".
    fuzz::check(elements <= size);
    fuzz::check(!reader.get_next_element(e));

    std::unique_ptr<RT_FieldMap> map(RT_FieldMap::create(text, size, false));
    fuzz::check(map != nullptr);
    for (unsigned int i = 0; i < map->count(); ++i) {
        const int id = map->get_id_by_idx(i);
        fuzz::check(id >= 0 && id <= 65535);
        fuzz::check(map->get_name(id, nullptr) != nullptr);
        // A name that is not read as a number finds an entry of its own.
        const char* name = map->get_name_by_idx(i);
        if (name[0] < '0' || name[0] > '9') {
            const int found = map->get_id(name);
            fuzz::check(found >= 0 && found <= 65535 && map->get_name(found, nullptr) != nullptr);
        }
    }
    fuzz::check(map->get_name_by_idx(map->count()) == nullptr);
    return 0;
}
