/*
 * Gives each test process its own bus group and port, made once per process.
 */
#include "support/post_office_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/foreign_process.h"
#include "vorn/PostOffice.h"

namespace vorn_test {

BusAddress private_bus_address(bool second) {
    // Static locals are made on the first call and kept; the pid fills the low 22 bits, for
    // example pid 0x12345 gives 0xEF012345.
    static const BusAddress first_pair = {
        0xEF000000u | (static_cast<unsigned int>(::getpid()) & 0x3FFFFFu),
        free_loopback_port(SOCK_DGRAM)};
    // Setting bit 22 gives a group that differs from the first: 0xEF412345 in that example.
    static const BusAddress second_pair = {first_pair.group | 0x400000u,
                                           free_loopback_port(SOCK_DGRAM)};
    return second ? second_pair : first_pair;
}

void use_private_bus_address() {
    const BusAddress a = private_bus_address();
    ZBV::PostOffice::set_listen_address(a.group, a.port);
}

std::string dotted(unsigned int ip) {
    in_addr a;
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

} // namespace vorn_test
