// Outside program built against the installed package: logs one line.
#include <string>

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"

int main() {
  // Opening the log subscribes the post office: keep it off the host's shared
  // bus, on plain UDP at a loopback port the system picks.
  if (ZBV::PostOffice::set_listen_address(0, 0) != 0) return 1;
  if (ZBV::Logger::open("stderr", false) != 0) return 1;
  const std::string text = "hello from outside\n";
  ZBV::Logger::log_p(ZBV::VORN_LOG_INFO, __FILE__, __LINE__, text.data(), text.size());
  return ZBV::Logger::get_filename() == "stderr" ? 0 : 1;
}
