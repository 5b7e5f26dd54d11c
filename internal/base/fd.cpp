#include "internal/base/fd.h"

#include <unistd.h>

namespace harrowlark::base {

void Fd::reset(int fd) {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  // close releases the number even when it reports an error, so it is never
  // retried.
  if (old >= 0) ::close(old);
}

int Fd::Close() {
  const int old = release();
  return old < 0 ? 0 : ::close(old);
}

}  // namespace harrowlark::base
