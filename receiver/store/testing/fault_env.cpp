/*
 * Each call is checked against a table of faults before it goes to the Env below; a fault that
 * fires either returns -1 with its errno, without reaching that Env, or passes on half the bytes.
 * Open records the path behind each descriptor, so that later calls on the descriptor can be
 * matched by path too. The table and the recorded paths share one mutex, which is not held while
 * the Env below works.
 */
#include "receiver/store/testing/fault_env.h"

#include <cerrno>

namespace harrowlark::receiver::testing {

void FaultEnv::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back({std::move(fault), 0});
}

void FaultEnv::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

const Fault* FaultEnv::Hit(Op op, const std::string& path) {
  // The widest range and no flags: a fault that asks for open flags can't match through here.
  return Hit(op, path, 0, UINT64_MAX, 0);
}

const Fault* FaultEnv::Hit(Op op, const std::string& path, std::uint64_t from, std::uint64_t to,
                           int flags) {
  std::lock_guard lock(mu_);
  // Faults are tried in the order they were added, and the first to fire ends the search, so those
  // after it don't count this call.
  for (auto& a : faults_) {
    if (a.fault.op != op) continue;
    if (!a.fault.path.empty() && path.find(a.fault.path) == std::string::npos) continue;
    // Both ranges exclude their end. With a fault on [4096, 8192), 4096 bytes at offset 0 end at
    // 4096 and miss it; 4097 bytes touch it.
    if (from >= a.fault.offset_to || to <= a.fault.offset_from) continue;
    if (a.fault.open_flags != 0 && (flags & a.fault.open_flags) == 0) continue;
    ++a.seen;
    // With nth 2, the first match passes, the second fires and the third passes again; the spent
    // fault stays in the table.
    if (a.fault.nth == 0 || a.seen == a.fault.nth) return &a.fault;
  }
  return nullptr;
}

// A descriptor not opened through this Env gives an empty path, which only faults without a path
// match.
std::string FaultEnv::PathOf(int fd) const {
  std::lock_guard lock(mu_);
  const auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

namespace {
int FailWith(int err) {
  errno = err;
  return -1;
}
}  // namespace

int FaultEnv::Open(const std::string& path, int flags, mode_t mode) {
  if (const Fault* f = Hit(Op::kOpen, path, 0, UINT64_MAX, flags)) return FailWith(f->err);
  const int fd = base_.Open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    // Assignment, not insertion: the system reuses the numbers of closed descriptors, and the
    // newest path must win.
    paths_[fd] = path;
  }
  return fd;
}

ssize_t FaultEnv::Pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  const auto at = static_cast<std::uint64_t>(offset);
  if (const Fault* f = Hit(Op::kPwrite, PathOf(fd), at, at + n, 0)) {
    // Half of one byte would be none, so a short count below two bytes becomes an error. With n =
    // 5, two bytes are moved.
    if (!f->short_count || n < 2) return FailWith(f->err == 0 ? EIO : f->err);
    return base_.Pwrite(fd, buf, n / 2, offset);
  }
  return base_.Pwrite(fd, buf, n, offset);
}

ssize_t FaultEnv::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  const auto at = static_cast<std::uint64_t>(offset);
  if (const Fault* f = Hit(Op::kPread, PathOf(fd), at, at + n, 0)) {
    if (!f->short_count || n < 2) return FailWith(f->err == 0 ? EIO : f->err);
    return base_.Pread(fd, buf, n / 2, offset);
  }
  return base_.Pread(fd, buf, n, offset);
}

ssize_t FaultEnv::Read(int fd, void* buf, std::size_t n) {
  // Read is given no offset, so a fault's range can't be compared with the file position.
  if (const Fault* f = Hit(Op::kRead, PathOf(fd))) {
    if (!f->short_count || n < 2) return FailWith(f->err == 0 ? EIO : f->err);
    return base_.Read(fd, buf, n / 2);
  }
  return base_.Read(fd, buf, n);
}

int FaultEnv::Fdatasync(int fd) {
  if (const Fault* f = Hit(Op::kFdatasync, PathOf(fd))) return FailWith(f->err);
  return base_.Fdatasync(fd);
}
int FaultEnv::Fsync(int fd) {
  if (const Fault* f = Hit(Op::kFsync, PathOf(fd))) return FailWith(f->err);
  return base_.Fsync(fd);
}
int FaultEnv::Ftruncate(int fd, off_t length) {
  if (const Fault* f = Hit(Op::kFtruncate, PathOf(fd))) return FailWith(f->err);
  return base_.Ftruncate(fd, length);
}
int FaultEnv::Fstat(int fd, struct stat* st) {
  if (const Fault* f = Hit(Op::kFstat, PathOf(fd))) return FailWith(f->err);
  return base_.Fstat(fd, st);
}
int FaultEnv::FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags) {
  // Counted together with Fstat, under the directory's path joined to the name.
  if (const Fault* f = Hit(Op::kFstat, PathOf(dir_fd) + "/" + name)) return FailWith(f->err);
  return base_.FstatAt(dir_fd, name, st, flags);
}
int FaultEnv::Rename(const std::string& from, const std::string& to) {
  // Only the new name is matched. Descriptors already open keep matching by the path they were
  // opened with.
  if (const Fault* f = Hit(Op::kRename, to)) return FailWith(f->err);
  return base_.Rename(from, to);
}
int FaultEnv::Unlink(const std::string& path) {
  if (const Fault* f = Hit(Op::kUnlink, path)) return FailWith(f->err);
  return base_.Unlink(path);
}
int FaultEnv::Mkdir(const std::string& path, mode_t mode) {
  if (const Fault* f = Hit(Op::kMkdir, path)) return FailWith(f->err);
  return base_.Mkdir(path, mode);
}
int FaultEnv::Flock(int fd, int operation) {
  if (const Fault* f = Hit(Op::kFlock, PathOf(fd))) return FailWith(f->err);
  return base_.Flock(fd, operation);
}
int FaultEnv::Access(const std::string& path, int mode) {
  if (const Fault* f = Hit(Op::kAccess, path)) return FailWith(f->err);
  return base_.Access(path, mode);
}
int FaultEnv::Statvfs(const std::string& path, struct statvfs* st) {
  if (const Fault* f = Hit(Op::kStatvfs, path)) return FailWith(f->err);
  return base_.Statvfs(path, st);
}
int FaultEnv::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  if (const Fault* f = Hit(Op::kListDir, dir)) return FailWith(f->err);
  return base_.ListDir(dir, out);
}

}  // namespace harrowlark::receiver::testing
