#pragma once

// Whole-file reads and writes shared by the sources that keep files of their
// own, and the opening of files whose names come from outside the library.

#include <cstddef>
#include <string>

#include "vorn/HttpClient2.h"

namespace ZBV {
namespace file_io {

// Bytes a local source read whole may hold (a configuration file, the
// order-book sort file): as many as a configuration source served over
// "http" may send.
constexpr size_t MAX_SOURCE_FILE_BYTES = HttpClient2::MAX_RESPONSE_BODY_SIZE;

// Writes all of data to fd, going on after interrupted writes; false (errno
// set) when a write fails.
bool write_all(int fd, const char* data, size_t size);
bool write_all(int fd, const std::string& data);

// Replaces path with a file holding data: created 0600 under a temporary name
// beside it, synced, then renamed over it, so no reader ever sees half a file.
// 0, or the errno of the step that failed (-1 when it left none); the temporary
// is gone again after a failure.
int replace_file(const std::string& path, const std::string& data);

// Something is at the name: a file of any kind, or a link, which is not
// followed.
bool exists_at(const std::string& path);

// Opens path for writing from empty, never through a link at the name and
// only when it is a regular file or /dev/null: a FIFO or another device there
// is refused without blocking. A new file is created 0640 (less when the umask
// says so). The descriptor (close-on-exec), or -1 with errno set: ELOOP for a
// link, EINVAL for anything else that is not a regular file.
int open_regular_for_writing(const std::string& path);

// Reads the whole of path into *text when it is a regular file of at most
// max_bytes; /dev/null reads as empty. Opened without blocking, so a FIFO at
// the name cannot hold the caller. 0, or an error number: EINVAL for anything
// else that is not a regular file (EISDIR for a directory), EFBIG for a longer
// file, else the errno of the failed open or read (-1 when none is set).
// *text is untouched on failure.
int read_regular_file(const std::string& path, size_t max_bytes, std::string* text);

} // namespace file_io
} // namespace ZBV
