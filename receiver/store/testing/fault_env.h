// FaultEnv: an Env for tests that passes every call to the system's, except
// those its fault table names: the Nth call of a kind (counted from 1 since
// the fault was set), optionally only on paths or descriptors whose file
// name contains a text, fails with an errno, or (for Pwrite, Pread, Read)
// moves only part of the bytes.
//
// Thread rule: any thread; the table and the counts under one mutex.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "receiver/store/env.h"

namespace harrowlark::receiver::testing {

enum class Op {
  kOpen,
  kPwrite,
  kPread,
  kRead,
  kFdatasync,
  kFsync,
  kFtruncate,
  kFstat,
  kRename,
  kUnlink,
  kMkdir,
  kFlock,
  kAccess,
  kStatvfs,
  kListDir,
};

struct Fault {
  Op op;
  int nth = 1;               // the Nth matching call fails; 0: every matching call
  int err = EIO;             // errno of the failure; 0 with short_count
  bool short_count = false;  // Pwrite/Pread/Read: half the bytes, no error
  std::string path;          // "": any file; else a part of the file's path
  // Pwrite/Pread: only calls touching a byte in [offset_from, offset_to),
  // a bad stretch of the disk.
  std::uint64_t offset_from = 0;
  std::uint64_t offset_to = UINT64_MAX;
  int open_flags = 0;  // Open: only opens with one of these flags (O_CREAT, O_RDWR...)
};

class FaultEnv : public Env {
 public:
  explicit FaultEnv(Env& base = DefaultEnv()) : base_(base) {}

  void Add(Fault fault);
  void Clear();

  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset) override;
  ssize_t Pread(int fd, void* buf, std::size_t n, off_t offset) override;
  ssize_t Read(int fd, void* buf, std::size_t n) override;
  int Fdatasync(int fd) override;
  int Fsync(int fd) override;
  int Ftruncate(int fd, off_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int Flock(int fd, int operation) override;
  int Access(const std::string& path, int mode) override;
  int Statvfs(const std::string& path, struct statvfs* st) override;
  int ListDir(const std::string& dir, std::vector<DirEntry>& out) override;

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  // The fault this call meets, if any: nullptr, or the fault (counted).
  const Fault* Hit(Op op, const std::string& path);
  // Hit, for a call that only some faults match (a range, open flags).
  const Fault* Hit(Op op, const std::string& path, std::uint64_t from, std::uint64_t to, int flags);
  std::string PathOf(int fd) const;

  Env& base_;
  mutable std::mutex mu_;
  std::vector<Armed> faults_;
  std::unordered_map<int, std::string> paths_;  // fd -> path it was opened by
};

}  // namespace harrowlark::receiver::testing
