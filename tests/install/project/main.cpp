// Outside program built against the installed package.
//   log_one_line          logs one line
//   log_one_line assert   reads from an invalid socket: the debug library's
//                         assertion stops it, the release library returns an error
//   log_one_line mutex    unlocks a lock it does not hold: the debug library's
//                         mutex check stops it (debug library only)
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/detail/Lock.h"
#include "vorn/sys/networking.h"

namespace {

int log_one_line() {
    // Opening the log subscribes the post office: keep it off the host's shared
    // bus, on plain UDP at a loopback port the system picks.
    if (ZBV::PostOffice::set_listen_address(0, 0) != 0) return 1;
    if (ZBV::Logger::open("stderr", false) != 0) return 1;
    const std::string text = "hello from outside\n";
    ZBV::Logger::log_p(ZBV::VORN_LOG_INFO, __FILE__, __LINE__, text.data(), text.size());
    return ZBV::Logger::get_filename() == "stderr" ? 0 : 1;
}

int read_invalid_socket() {
    char byte = 0;
    int count = 0;
    const int err = ZBV::sys_read(ZBV::SYS_INVALID_SOCKET, &byte, 1, &count);
    std::printf("read from an invalid socket returned %d\n", err);
    return err != 0 ? 0 : 1;
}

int unlock_unheld_lock() {
    ZBV::Lock lock(false);
    lock.unlock();
    std::printf("unlocking an unheld lock went unnoticed\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "assert") == 0) return read_invalid_socket();
    if (argc > 1 && std::strcmp(argv[1], "mutex") == 0) return unlock_unheld_lock();
    return log_one_line();
}
