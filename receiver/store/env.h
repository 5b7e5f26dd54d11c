// Env: every file operation of the spool and its segment log, in one small
// interface, so that a test can fail any of them (an fdatasync that returns
// EIO, a short pwrite, a full file system) or drop what a power cut would
// (testing/crash_env.h), while production passes each call straight to the system.
//
// Each method has the signature and the result of the system call it names:
// -1 (or nullptr) with errno set on failure. Descriptors an Env opened are
// closed by the caller with base::Fd as usual; fds stay plain ints so that
// the code over it reads as the system calls it makes.
//
// Thread rule: the default Env is stateless; a test's Env says its own.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace harrowlark::receiver {

// One name read from a directory.
struct DirEntry {
  std::string name;
};

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  virtual int Open(const std::string& path, int flags, mode_t mode = 0);
  virtual ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset);
  virtual ssize_t Pread(int fd, void* buf, std::size_t n, off_t offset);
  virtual ssize_t Read(int fd, void* buf, std::size_t n);
  virtual int Fdatasync(int fd);
  virtual int Fsync(int fd);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fstat(int fd, struct stat* st);
  virtual int FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
  virtual int Mkdir(const std::string& path, mode_t mode);
  virtual int Flock(int fd, int operation);
  virtual int Access(const std::string& path, int mode);
  virtual int Statvfs(const std::string& path, struct statvfs* st);
  // opendir + readdir + closedir: the names in dir, "." and ".." left out;
  // 0, or -1 with errno of the call that failed.
  virtual int ListDir(const std::string& dir, std::vector<DirEntry>& out);

  // Whole-file read through Open and Read: the content, or an error that
  // names the path ("open PATH: ...", "read PATH: ..."); EFBIG past limit.
  base::Result<std::string> ReadFile(const std::string& path, std::size_t limit);
  // Writes all of data at offset through Pwrite, retrying short writes and
  // interruptions; 0, or -1 with errno set.
  int PwriteAll(int fd, const void* buf, std::size_t n, off_t offset);
};

// The system's own calls. Lives as long as the process.
Env& DefaultEnv();

}  // namespace harrowlark::receiver
