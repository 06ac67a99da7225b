#pragma once

// Whole-file writes shared by the sources that keep files of their own.

#include <string>

namespace ZBV {
namespace file_io {

// Writes all of data to fd, going on after interrupted writes; false (errno
// set) when a write fails.
bool write_all(int fd, const std::string& data);

// Replaces path with a file holding data: created 0600 under a temporary name
// beside it, synced, then renamed over it, so no reader ever sees half a file.
// 0, or the errno of the step that failed (-1 when it left none); the temporary
// is gone again after a failure.
int replace_file(const std::string& path, const std::string& data);

} // namespace file_io
} // namespace ZBV
