// Outside program built against the installed package.
//   log_one_line          logs one line, after checking that the class
//                         constants of the public headers link when odr-used
//   log_one_line assert   reads from an invalid socket: the debug library's
//                         assertion stops it, the release library returns an error
//   log_one_line mutex    unlocks a lock it does not hold: the debug library's
//                         mutex check stops it (debug library only)
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "Level2Book.h"
#include "Level2Filter.h"
#include "vorn/HashMap.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_FieldMap.h"
#include "vorn/sys/networking.h"

namespace {

// Addresses taken through a const& binding: a constant declared in a class
// without a definition fails to link here, whatever the optimisation.
const void* volatile g_bound = nullptr;

template <class T>
bool bound_equals(const T& constant, const T& expected) {
    g_bound = &constant;
    return constant == expected;
}

struct WithStats {};

int check_constants() {
    const size_t asked = 250000;
    const size_t kept = std::min(asked, zbv::lunor::Level2Filter::MAX_ORDERS_PER_SIDE);
    const bool ok =
        kept == 100000 && bound_equals(zbv::lunor::Level2Filter::NO_ROW, 0xFFFFFFFFu) &&
        bound_equals(zbv::lunor::Level2Filter::MAX_ORDERS_PER_SIDE, size_t(100000)) &&
        bound_equals(zbv::lunor::Level2Filter::MAX_HELD_BYTES, size_t(256) << 20) &&
        bound_equals(zbv::lunor::Level2Book::NO_ROW, 0xFFFFFFFFu) &&
        bound_equals(ZBV::StatsManager::StatCB<WithStats>::NO_ID, 0xFFFFFFFFu) &&
        bound_equals(ZBV::PostOffice::INVALID_SUBSCRIPTION_ID, 0xFFFFFFFFu) &&
        bound_equals(ZBV::RT_FieldMap::MAX_FIELD_NAME_SIZE, 128) &&
        bound_equals(ZBV::RT_FieldMap::MAX_FIELD_NAME_DESCR, 256) &&
        bound_equals(ZBV::SimpleXMLParser::BUFF_SIZE, size_t(256)) &&
        bound_equals(ZBV::SimpleXMLParser::MAX_LINE_SIZE, size_t(254)) &&
        bound_equals(ZBV::SimpleXMLParser::MAX_ELEMENT_SIZE, size_t(65536)) &&
        bound_equals(ZBV::HashMap<int, int>::N0, ZBV::HashMap<int, int>::size_type(100));
    if (!ok) std::printf("a class constant of the public headers has another value\n");
    return ok ? 0 : 1;
}

int log_one_line() {
    if (check_constants() != 0) return 1;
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
