/*
 * Mounts a size-limited tmpfs over a directory, which a test can then turn read-only or fill up to
 * a chosen remainder. A failed mount is kept as text instead of thrown, and the destructor reads
 * that text to tell whether there is a mount to undo.
 */
#include "tests/support/small_fs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace harrowlark::testing {

SmallFileSystem::SmallFileSystem(const std::string& at, const std::string& size)
    : at_(at), size_("size=" + size) {
  std::filesystem::create_directories(at);
  if (getuid() != 0) {
    error_ = "mounting a file system needs root";
  } else if (mount("tmpfs", at.c_str(), "tmpfs", 0, size_.c_str()) != 0) {
    error_ = "mount -t tmpfs -o " + size_ + " failed: " + std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH lets the unmount succeed even while a file on it is still open.
  if (error_.empty()) umount2(at_.c_str(), MNT_DETACH);
}

std::string SmallFileSystem::MakeReadOnly() {
  if (mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, size_.c_str()) != 0) {
    return "mount -o remount,ro failed: " + std::string(std::strerror(errno));
  }
  return "";
}

void FillFileSystem(const std::string& file, std::uint64_t keep) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string chunk(4096, 'f');
  for (;;) {
    const auto space = std::filesystem::space(std::filesystem::path(file).parent_path());
    if (space.available <= keep) break;
    // The last write shrinks to the excess: with 5000 bytes free and keep at 1000 it is 4000
    // bytes, not 4096.
    out.write(chunk.data(), static_cast<std::streamsize>(
                                std::min<std::uint64_t>(chunk.size(), space.available - keep)));
    // Without the flush, buffered bytes would be missing from the next space() reading.
    out.flush();
    if (!out) break;
  }
}

}  // namespace harrowlark::testing
