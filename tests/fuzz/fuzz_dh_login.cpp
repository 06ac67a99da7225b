// Feeds an arbitrary init message body to the Diffie-Hellman login builder:
// generator, prime, salt and server value all come from the server.

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/LoginBuilder.h"
#include "vorn/private/RT_RequestRep.h"

using namespace ZBV;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    RT_Message init;
    if (init.deserialize(data, static_cast<unsigned int>(size)) != RT_NO_ERROR) return 0;
    ConnectionInfo who;
    who.user = "joe";
    who.serial = "77";
    who.passwd = "pw";
    RT_RequestRep req;
    DhLoginKeys keys;
    const int r = build_dh_login_request(init, who, 0x5F000000u, &req, &keys);
    // Success means a whole number of AES blocks, a key in upper-case hex
    // and a cipher left behind.
    if (r == 0) fuzz::check(!req.auth_token.empty() && req.auth_token.size() % 16 == 0);
    if (r == 0) fuzz::check(keys.cipher != nullptr);
    fuzz::check(r == 0 || r == RT_E_PROTOCOL || r == RT_E_UNKNOWN);
    return 0;
}
