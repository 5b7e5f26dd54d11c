#include "internal/base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/base/file.h"

namespace harrowlark::base {

void Logger::Print(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n)).append(message);
  if (line.back() != '\n') line += '\n';
  const std::lock_guard lock(mu_);
  WriteAll(fd_, line);  // a log line that cannot be written has nowhere else to go
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

Logger& Log() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace harrowlark::base
