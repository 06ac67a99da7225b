// Outside program built against the installed package: logs one line.
#include <string>

#include "vorn/Logger.h"

int main() {
  if (ZBV::Logger::open("stderr", false) != 0) return 1;
  const std::string text = "hello from outside\n";
  ZBV::Logger::log_p(ZBV::VORN_LOG_INFO, __FILE__, __LINE__, text.data(), text.size());
  return ZBV::Logger::get_filename() == "stderr" ? 0 : 1;
}
