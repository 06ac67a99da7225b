// Feeds arbitrary text to the configuration reader with variable expansion,
// then prints and merges the result.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_common.h"
#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"

using namespace ZBV;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ConfigFile cfg;
    cfg.read(in, false, true);
    for (ConfigFile::key_iterator it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
        const std::vector<std::string>* values = cfg.get_all(*it);
        // Every key the iterator yields must have a value list; a missing one traps.
        if (values == nullptr) __builtin_trap();
        // An expanded value may exceed the whole input by at most MAX_EXPANDED_VALUE; a longer
        // value traps.
        for (const std::string& v : *values)
            if (v.size() > ConfigFile::MAX_EXPANDED_VALUE + size) __builtin_trap();
    }
    std::ostringstream printed;
    // Printing must complete for any configuration that was read.
    printed << cfg;
    ConfigFile merged;
    merged.set("FIRST", "%SECOND%");
    // The fuzzed configuration is merged into one that already holds an entry referring to
    // %SECOND%.
    merged.append(cfg, true);
    return 0;
}
