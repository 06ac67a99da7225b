#pragma once
// The logger's remote control: post-office subjects "LOGGER.<command>" and the
// environment variables "LOGGER_DEBUG_<category>" and "LOGGER_<command>",
// read when the library loads and at every Logger::open.
#include <string>

namespace ZBV {

// A PostOffice::MessageCB. sub_id 0xFFFFFFFF sends no reply (the
// environment's calls); from is "pid:app" or "ENVIRONMENT". Takes
// vorn_global_lock_r, then the logger lock.
void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void* closure);
// Reply texts of the DEBUG family and of SEVERITY; the text is upper case.
std::string change_debug(const std::string& text);
std::string change_severity(const std::string& text);
void read_environment_variables();

// Applies the environment when the library is loaded.
class LogEnvironmentReader {
public:
    LogEnvironmentReader() { read_environment_variables(); }
};

// Called by Logger::open and Logger::close with vorn_global_lock_r and then
// the logger lock held: subscribe once and apply the environment, or drop the
// subscription.
void logger_remote_on_open();
void logger_remote_on_close();

// The logger lock itself, for a command that must hold it throughout.
void logger_lock_acquire();
void logger_lock_release();
// Leaves out (on) or writes again (off) the lines of the write paths that
// test the level; returns the previous setting. REQUIRES: the logger lock held
// from on to off, so that only the holder's own lines are left out.
bool logger_mute(bool on);
// Logger state the remote control reads or sets alone (logger lock taken).
// Logger::open for a name that came from the post office: never through a
// link, only a regular file, and the current log stays open when it fails.
// Only a name logger_opened_as_log gives is rolled (its ".old" replaced) or
// reopened; any other is created, and refused when it exists. The opening
// lines go into a file the open created or rolled even while the command is
// muted.
// The folder a remote name is placed in is that of the log the application
// last opened itself ("" for its working directory).
int logger_open_remote(const std::string& path, bool append);
std::string logger_app_log_folder();
// The current log file, or a name this process opened as its log.
bool logger_opened_as_log(const std::string& path);
bool logger_last_append();
bool logger_file_open();
void logger_set_timestamps(bool on);
void logger_set_milli_secs(bool on);

} // namespace ZBV
