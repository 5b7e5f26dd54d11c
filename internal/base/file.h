// Whole-file reading and writing with errors that name the path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::base {

// The whole content of the file at path. Errors read
// "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Appends what fd holds from its offset to the end to out, retrying
// interruptions. 0 on success; the errno of a failed read; EFBIG as soon as
// out would hold more than limit bytes (what was read stays in out).
int ReadAll(int fd, std::string& out, std::size_t limit = std::string::npos);

// Writes all of data to fd, retrying short writes and interruptions. On
// failure returns false with errno set.
bool WriteAll(int fd, std::string_view data);

// Writes data to path in one go: a missing file is created with mode (less
// the umask); an existing one is truncated and keeps its mode.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace harrowlark::base
