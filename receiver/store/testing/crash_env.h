// CrashEnv: an Env for tests over one real directory that remembers what a
// power cut would take, and then makes the directory look as the disk would
// hold it after one. SIGKILL keeps the page cache; a power cut keeps only
// what a completed sync covered.
//
// The model, simple on purpose:
// - Each file (a file of the model, so that one renamed or unlinked keeps
//   its history) has a durable image, its content at its last completed
//   fdatasync or fsync, and the writes made since, in order (pwrite,
//   ftruncate, an open with O_TRUNC).
// - The directory has a durable image, its names -> files at its last
//   completed fsync, and the changes made since, in order (a file created,
//   renamed over another name, unlinked).
// - A file sync that the Env below fails is never made good (PostgreSQL's
//   fsyncgate: the kernel may drop the pages it could not write and report
//   the next sync clean): the writes it covered are lost for good, the
//   durable image takes the file's new size with the old bytes, or zeros
//   past the old end, where they were, and no later sync brings them back.
//   A failed directory fsync leaves its changes pending for the next one.
// - Crash(kDropUnsynced) rewrites the directory to its durable image and
//   each file in it to its own. Crash(kKeepSome, seed) also keeps a prefix
//   of the directory's changes and, of each file's writes cut at 4 KiB page
//   ends, either a prefix or a random subset applied in random order: what
//   a disk may hold after a cut, as CrashMonkey and LazyFS explore it.
// - CutPowerAfter(n): the n calls that change something after it go
//   through, and from the next one every call fails with EIO and records
//   nothing: a cut in the middle of an append, a sync or a rename.
// Reads pass through and see the page cache, as the running process does.
// Only regular files directly in the directory are modelled; other paths
// pass through to the Env below. What the directory held when the CrashEnv
// was made counts as durable. REQUIRES: every change to the directory and
// every descriptor passed in go through this Env.
//
// Thread rule: any thread; the model under one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "receiver/store/env.h"

namespace harrowlark::receiver::testing {

class CrashEnv : public Env {
 public:
  enum class Mode {
    kDropUnsynced,  // every write and directory change no sync covered is gone
    kKeepSome,      // some of them reached the disk, in some order
  };
  // What a Crash took.
  struct Lost {
    std::uint64_t writes = 0;       // unsynced writes (kKeepSome: page pieces) not kept
    std::uint64_t dir_changes = 0;  // unsynced directory changes not kept
  };

  explicit CrashEnv(std::string dir, Env& base = DefaultEnv());

  void CutPowerAfter(std::uint64_t calls);
  bool power_cut() const;
  // Rewrites the directory as the disk would hold it after a power cut now,
  // and starts the model again from there, everything in it durable.
  // REQUIRES: descriptors opened before are not used again.
  Lost Crash(Mode mode, std::uint64_t seed);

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
  // A write, or (data empty, truncate set) a new length.
  struct Write {
    std::uint64_t offset = 0;
    std::string data;
    bool truncate = false;
  };
  struct File {
    std::string durable;
    std::vector<Write> pending;
  };
  // One change of the directory: names set to a file, or removed (-1); a
  // rename is one change of two names, as the disk makes it.
  using DirChange = std::vector<std::pair<std::string, int>>;

  // The file's name when path lies directly in the directory, else nothing.
  std::optional<std::string> NameOf(const std::string& path) const;
  // REQUIRES: mu_ held. Whether the power is off for this call; counts a
  // call that changes something.
  bool Off(bool changes);
  // REQUIRES: mu_ held.
  int Opened(const std::string& path, int flags, int fd, bool existed);
  int Sync(int fd, bool data_only);
  // The file a descriptor writes, or -1. REQUIRES: mu_ held.
  int FileOf(int fd) const;
  void Reset();

  const std::string dir_;
  Env& base_;
  mutable std::mutex mu_;
  std::vector<File> files_;             // by model number
  std::map<std::string, int> live_;     // what the directory holds now
  std::map<std::string, int> durable_;  // at its last fsync
  std::vector<DirChange> dir_pending_;
  std::unordered_map<int, int> fds_;  // descriptor -> file
  std::set<int> dir_fds_;             // descriptors of the directory
  std::optional<std::uint64_t> calls_left_;
  bool off_ = false;
};

}  // namespace harrowlark::receiver::testing
