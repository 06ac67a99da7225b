#include "support/post_office_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vorn/PostOffice.h"

namespace vorn_test {

namespace {

unsigned short free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

BusAddress private_bus_address(bool second)
{
    static const BusAddress first_pair = {0xEF000000u | (static_cast<unsigned int>(::getpid()) & 0x3FFFFFu),
                                          free_udp_port()};
    static const BusAddress second_pair = {first_pair.group | 0x400000u, free_udp_port()};
    return second ? second_pair : first_pair;
}

void use_private_bus_address()
{
    const BusAddress a = private_bus_address();
    ZBV::PostOffice::set_listen_address(a.group, a.port);
}

std::string dotted(unsigned int ip)
{
    in_addr a;
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

} // namespace vorn_test
