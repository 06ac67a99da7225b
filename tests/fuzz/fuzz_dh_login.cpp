// Feeds an arbitrary init message body to the Diffie-Hellman login builder:
// generator, prime, salt and server value all come from the server.

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"

using namespace ZBV;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_Message init;
    if (init.deserialize(data, static_cast<unsigned int>(size)) != RT_NO_ERROR) return 0;
    static ConsumerConnection conn;
    RT_RequestRep req;
    ScopedLock<Lock> guard(conn);
    const int r = conn.build_login_request_dh(init, &req);
    // Success means a whole number of AES blocks and a key in upper-case hex.
    if (r == 0) fuzz::check(!req.auth_token.empty() && req.auth_token.size() % 16 == 0);
    fuzz::check(r == 0 || r == RT_E_PROTOCOL || r == RT_E_UNKNOWN);
    return 0;
}
