#pragma once

// A process's open descriptors, read from /proc, for the tests that check
// what the library holds and what a child process inherits.

#include <map>
#include <string>

namespace vorn_test {

// What a link at path points to ("socket:[inode]", a path, ...); empty when
// it cannot be read.
std::string link_target(const std::string& path);

// fd -> link_target for every descriptor of a process ("self" or a pid); the
// listing's own directory descriptor is left out.
std::map<int, std::string> open_fds(const std::string& pid = "self");

} // namespace vorn_test
