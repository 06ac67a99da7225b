// The unchanged-fields list of a server update (field 95): arbitrary bytes
// must give at most one id per item and never throw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vorn/private/RT_ConsumerImpl.h"

using namespace ZBV;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<int> ids;
    parse_unchanged_fields(text, size, &ids);
    size_t items = 1;
    for (size_t i = 0; i < size; ++i) items += text[i] == ',' ? 1 : 0;
    check(ids.size() <= items);
    // The same list twice in a row: twice the ids.
    const std::string twice = std::string(text, size) + "," + std::string(text, size);
    std::vector<int> again;
    parse_unchanged_fields(twice.data(), twice.size(), &again);
    check(again.size() == 2 * ids.size());
    return 0;
}
