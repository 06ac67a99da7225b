#pragma once
// A one-time-password key and its start counter, as the provisioning service
// hands them out (RT_Consumer::get_key_and_counter). A moved-from KeyCounter
// may only be destroyed or assigned to.

#include <memory>
#include <ostream>

#include "vorn/export.h"

namespace ZBV {

class VORN_EXPORT KeyCounter {
public:
    KeyCounter();
    // Copies both texts; neither may be null.
    KeyCounter(const char* key, const char* counter);
    KeyCounter(const KeyCounter& other);
    KeyCounter& operator=(const KeyCounter& other);
    KeyCounter(KeyCounter&& other) noexcept;
    KeyCounter& operator=(KeyCounter&& other) noexcept;
    ~KeyCounter();

    // Valid until the object changes or ends.
    const char* get_key() const;
    const char* get_counter() const; // decimal

private:
    struct Impl;
    std::unique_ptr<Impl> impl; // null once moved from
};

// "Key: <key>", line end, "Counter: <counter>", line end.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const KeyCounter& kc);

} // namespace ZBV
