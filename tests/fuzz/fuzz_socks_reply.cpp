// The SOCKS reply decoders on arbitrary gateway bytes, read the way the
// client reads them: length by length as v5_reply_size asks, never past what
// the gateway sent and never past the largest reply.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vorn/private/SocksCodec.h"

using fuzz::check;
namespace socks = ZBV::socks;

namespace {

void fuzz_v5_reply(const uint8_t* data, size_t size) {
    std::vector<uint8_t> got; // what the client has read so far, exactly
    size_t need = socks::v5_reply_size(got.data(), 0);
    while (need != got.size()) {
        check(need > got.size() && need <= socks::SOCKS5_MAX_REPLY_SIZE);
        if (need > size) return; // the gateway stops sending: a truncated reply
        got.assign(data, data + need);
        need = socks::v5_reply_size(got.data(), got.size());
    }
    socks::V5Reply reply;
    check(socks::decode_v5_reply(got.data(), got.size(), &reply));
    check((reply.error == 0) == (got[1] == 0));
    check(reply.bound_known || reply.bound_addr == "unknown");
    check(reply.bound_addr.size() <= socks::SOCKS_MAX_FIELD + 6);
    if (got.size() > socks::SOCKS5_REPLY_HEAD_SIZE) {
        // One byte short is never taken as a whole reply.
        std::vector<uint8_t> shorter(got.begin(), got.end() - 1);
        check(!socks::decode_v5_reply(shorter.data(), shorter.size(), &reply));
    }
}

void fuzz_v4_reply(const uint8_t* data, size_t size) {
    if (size < socks::SOCKS4_REPLY_SIZE) return;
    std::vector<uint8_t> reply(data, data + socks::SOCKS4_REPLY_SIZE);
    const socks::V4Reply r = socks::decode_v4_reply(reply.data());
    check((r == socks::V4Reply::granted) == (reply[1] == socks::SOCKS4_GRANTED));
}

// Texts from the input: refused when longer than a length byte can say,
// otherwise sent whole behind their lengths.
void fuzz_requests(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string uname = text.substr(0, text.find('\0'));
    const std::string pass = text.size() > uname.size() ? text.substr(uname.size() + 1) : "";
    const std::string pass_z = pass.substr(0, pass.find('\0'));
    socks::SocksBuffer msg;
    const bool fits = uname.size() <= 255 && pass_z.size() <= 255;
    check(socks::build_v5_auth(msg, uname.c_str(), pass_z.c_str()) == fits);
    if (fits) {
        check(msg.size() == 3 + uname.size() + pass_z.size());
        check(msg[1] == uname.size() && msg[2 + uname.size()] == pass_z.size());
    } else {
        check(msg.size() == 0);
    }
    const bool name_fits = uname.size() <= 255;
    check(socks::build_v5_request_name(msg, uname.data(), uname.size(), 80) == name_fits);
    if (name_fits) check(msg.size() == 7 + uname.size() && msg[4] == uname.size());
    socks::build_v4_request(msg, 0, 80, uname.c_str(), pass_z.c_str());
    check(msg.size() == 8 + uname.size() + 1 + pass_z.size() + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_logs();
    std::vector<uint8_t> copy(data, data + size);
    fuzz_v5_reply(copy.data(), size);
    fuzz_v4_reply(copy.data(), size);
    fuzz_requests(copy.data(), size);
    return 0;
}
