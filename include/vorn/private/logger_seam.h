#pragma once
// Test seam of the logger: runs, under the logger lock, just before each
// attempt to create the fresh log file after the old one was moved to ".old",
// so that tests can plant something at the name at exactly that moment.
// Null removes the hook.

namespace ZBV {

void set_logger_fresh_file_hook(void (*hook)(const char* path));

} // namespace ZBV
