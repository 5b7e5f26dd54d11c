/*
 * Forwards file calls to the system and builds helpers for listing, whole reads and whole writes.
 * ReadFile and PwriteAll go through the virtual Open, Read and Pwrite, so an override of those
 * reaches them too, while ListDir calls the directory functions itself. Failures come back as -1
 * with errno, which the caller must read before its next call; ReadFile turns it into an error
 * value.
 */
#include "receiver/store/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fd.h"

namespace harrowlark::receiver {

int Env::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}
ssize_t Env::Pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  return ::pwrite(fd, buf, n, offset);
}
ssize_t Env::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  return ::pread(fd, buf, n, offset);
}
ssize_t Env::Read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
int Env::Fdatasync(int fd) { return ::fdatasync(fd); }
int Env::Fsync(int fd) { return ::fsync(fd); }
int Env::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Env::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Env::FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags) {
  return ::fstatat(dir_fd, name.c_str(), st, flags);
}
int Env::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()); }
int Env::Mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int Env::Flock(int fd, int operation) { return ::flock(fd, operation); }
int Env::Access(const std::string& path, int mode) { return ::access(path.c_str(), mode); }
int Env::Statvfs(const std::string& path, struct statvfs* st) {
  return ::statvfs(path.c_str(), st);
}

int Env::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so a
    // value left from an earlier call must not remain.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back({name});
  }
  ::closedir(d);
  // closedir may change errno, so the saved value is put back after it. On a failure, out keeps
  // the names appended before it.
  errno = err;
  return err == 0 ? 0 : -1;
}

base::Result<std::string> Env::ReadFile(const std::string& path, std::size_t limit) {
  base::Fd fd(Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("open " + path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = Read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) return out;
    // Checked before the append, so out never exceeds limit: with a limit of 5000, reads of 4096
    // and 904 bytes pass, and one more byte gives EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return base::Fail(base::Error::FromErrno("read " + path, EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// If 4 of 10 bytes at offset 100 are written, the next call writes the other 6 at 104. On a
// failure, the bytes already written stay in the file.
int Env::PwriteAll(int fd, const void* buf, std::size_t n, off_t offset) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = Pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this, a write that makes no progress would be repeated forever.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

Env& DefaultEnv() {
  static Env* env = new Env;  // never destroyed: used until the process ends
  return *env;
}

}  // namespace harrowlark::receiver
