#include <sys/vfs.h>

#include <cerrno>

#include "internal/hostmetrics/hostmetrics.h"

namespace harrowlark::hostmetrics {

DiskUsage ComputeDiskUsage(std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail,
                           std::uint64_t bsize) {
  DiskUsage usage{.used = (blocks - bfree) * bsize, .available = bavail * bsize};
  const std::uint64_t known = usage.used + usage.available;
  // Pseudo file systems (proc, sysfs) report no blocks at all.
  if (known != 0) {
    usage.used_percent = static_cast<double>(usage.used) / static_cast<double>(known) * 100;
  }
  return usage;
}

base::Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  // The system call would stop at a NUL and read another path.
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::Error::FromErrno("", EINVAL));
  }
  struct statfs st {};
  int rc;
  while ((rc = ::statfs(path.c_str(), &st)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return base::Fail(base::Error::FromErrno("", errno));
  return ComputeDiskUsage(st.f_blocks, st.f_bfree, st.f_bavail,
                          static_cast<std::uint64_t>(st.f_bsize));
}

}  // namespace harrowlark::hostmetrics
