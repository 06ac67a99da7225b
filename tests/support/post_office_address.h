#pragma once

// Each test program keeps its post office off the default group and port, so
// that test programs running side by side, and other programs of the host,
// never see each other's datagrams.

#include <string>

namespace vorn_test {

struct BusAddress {
    unsigned int group; // host byte order
    unsigned short port;
};

// A group made from the process id and a UDP port that was free a moment ago;
// `second` gives another pair, for moving the post office while it is open.
BusAddress private_bus_address(bool second = false);

// Sets the post office to private_bus_address() before anything opens it.
void use_private_bus_address();

// "a.b.c.d" of a host-order address.
std::string dotted(unsigned int ip);

} // namespace vorn_test
