#include "receiver/store/testing/crash_env.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "internal/base/file.h"

namespace harrowlark::receiver::testing {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPage = 4096;

std::string Normal(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// What the file holds now, or nothing when it cannot be read.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

int Fail() {
  errno = EIO;
  return -1;
}

}  // namespace

CrashEnv::CrashEnv(std::string dir, Env& base) : dir_(Normal(dir)), base_(base) { Reset(); }

void CrashEnv::Reset() {
  files_.clear();
  live_.clear();
  dir_pending_.clear();
  fds_.clear();
  dir_fds_.clear();
  calls_left_.reset();
  off_ = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    live_[e.path().filename().string()] = static_cast<int>(files_.size());
    files_.push_back({Slurp(e.path().string()), {}});
  }
  durable_ = live_;
}

std::optional<std::string> CrashEnv::NameOf(const std::string& path) const {
  const fs::path p(Normal(path));
  if (p.parent_path().string() != dir_ || !p.has_filename()) return std::nullopt;
  return p.filename().string();
}

bool CrashEnv::Off(bool changes) {
  if (off_) return true;
  if (changes && calls_left_) {
    if (*calls_left_ == 0) {
      off_ = true;
      return true;
    }
    --*calls_left_;
  }
  return false;
}

int CrashEnv::FileOf(int fd) const {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? -1 : it->second;
}

void CrashEnv::CutPowerAfter(std::uint64_t calls) {
  std::lock_guard lock(mu_);
  calls_left_ = calls;
}

bool CrashEnv::power_cut() const {
  std::lock_guard lock(mu_);
  return off_;
}

namespace {

void Apply(std::string& content, std::uint64_t offset, std::string_view data, bool truncate) {
  if (truncate) {
    content.resize(offset, '\0');
    return;
  }
  if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
  std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

int CrashEnv::Opened(const std::string& path, int flags, int fd, bool existed) {
  fds_.erase(fd);
  dir_fds_.erase(fd);
  if (Normal(path) == dir_) {
    dir_fds_.insert(fd);
    return fd;
  }
  const auto name = NameOf(path);
  if (!name) return fd;
  int id = -1;
  if (existed) {
    id = live_[*name];
    if ((flags & O_TRUNC) != 0) files_[id].pending.push_back({0, "", true});
  } else if ((flags & O_CREAT) != 0) {
    id = static_cast<int>(files_.size());
    files_.push_back({});
    live_[*name] = id;
    dir_pending_.push_back({{*name, id}});
  } else {
    // There before it was watched: as good as durable.
    id = static_cast<int>(files_.size());
    files_.push_back({Slurp(path), {}});
    live_[*name] = durable_[*name] = id;
  }
  fds_[fd] = id;
  return fd;
}

int CrashEnv::Open(const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(mu_);
  const auto name = NameOf(path);
  if (Off(name && (flags & (O_CREAT | O_TRUNC)) != 0)) return Fail();
  const bool existed = name && live_.count(*name) > 0;
  const int fd = base_.Open(path, flags, mode);
  if (fd < 0) return fd;
  return Opened(path, flags, fd, existed);
}

ssize_t CrashEnv::Pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  const ssize_t w = base_.Pwrite(fd, buf, n, offset);
  if (const int id = FileOf(fd); w > 0 && id >= 0) {
    files_[id].pending.push_back(
        {static_cast<std::uint64_t>(offset),
         std::string(static_cast<const char*>(buf), static_cast<std::size_t>(w)), false});
  }
  return w;
}

int CrashEnv::Ftruncate(int fd, off_t length) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  const int r = base_.Ftruncate(fd, length);
  if (const int id = FileOf(fd); r == 0 && id >= 0) {
    files_[id].pending.push_back({static_cast<std::uint64_t>(length), "", true});
  }
  return r;
}

int CrashEnv::Sync(int fd, bool data_only) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  const int r = data_only ? base_.Fdatasync(fd) : base_.Fsync(fd);
  const int err = errno;
  if (dir_fds_.count(fd) > 0) {
    if (r == 0) {
      durable_ = live_;
      dir_pending_.clear();
    }
  } else if (const int id = FileOf(fd); id >= 0 && (r == 0 || err != EINTR)) {
    File& f = files_[id];
    const std::string before = f.durable;
    for (const Write& w : f.pending) {
      if (r == 0 || w.truncate) {
        Apply(f.durable, w.offset, w.data, w.truncate);
        continue;
      }
      // The sync failed: the disk keeps what it had there, or zeros.
      std::string kept(w.data.size(), '\0');
      for (std::size_t i = 0; i < kept.size() && w.offset + i < before.size(); ++i) {
        kept[i] = before[w.offset + i];
      }
      Apply(f.durable, w.offset, kept, false);
    }
    f.pending.clear();
  }
  errno = err;
  return r;
}

int CrashEnv::Fdatasync(int fd) { return Sync(fd, true); }
int CrashEnv::Fsync(int fd) { return Sync(fd, false); }

int CrashEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  const int r = base_.Rename(from, to);
  if (r != 0) return r;
  const auto nf = NameOf(from);
  const auto nt = NameOf(to);
  DirChange change;
  int id = -1;
  if (nf && live_.count(*nf) > 0) {
    id = live_[*nf];
    live_.erase(*nf);
    change.push_back({*nf, -1});
  } else if (nt) {
    // From outside: written, and maybe synced, where nothing watched.
    id = static_cast<int>(files_.size());
    files_.push_back({Slurp(to), {}});
  }
  if (nt) {
    live_[*nt] = id;
    change.push_back({*nt, id});
  }
  if (!change.empty()) dir_pending_.push_back(std::move(change));
  return 0;
}

int CrashEnv::Unlink(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  const int r = base_.Unlink(path);
  if (const auto name = NameOf(path); r == 0 && name && live_.erase(*name) > 0) {
    dir_pending_.push_back({{*name, -1}});
  }
  return r;
}

int CrashEnv::Mkdir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  if (Off(true)) return Fail();
  return base_.Mkdir(path, mode);
}

ssize_t CrashEnv::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Pread(fd, buf, n, offset);
}
ssize_t CrashEnv::Read(int fd, void* buf, std::size_t n) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Read(fd, buf, n);
}
int CrashEnv::Fstat(int fd, struct stat* st) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Fstat(fd, st);
}
int CrashEnv::FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.FstatAt(dir_fd, name, st, flags);
}
int CrashEnv::Flock(int fd, int operation) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Flock(fd, operation);
}
int CrashEnv::Access(const std::string& path, int mode) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Access(path, mode);
}
int CrashEnv::Statvfs(const std::string& path, struct statvfs* st) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.Statvfs(path, st);
}
int CrashEnv::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  std::lock_guard lock(mu_);
  if (Off(false)) return Fail();
  return base_.ListDir(dir, out);
}

CrashEnv::Lost CrashEnv::Crash(Mode mode, std::uint64_t seed) {
  std::lock_guard lock(mu_);
  std::mt19937_64 rng(seed);
  const bool keep_some = mode == Mode::kKeepSome;
  Lost lost;

  // The directory's changes reach its journal in order: a prefix of them.
  std::map<std::string, int> names = durable_;
  const std::size_t keep_changes =
      keep_some ? std::uniform_int_distribution<std::size_t>(0, dir_pending_.size())(rng) : 0;
  for (std::size_t i = 0; i < dir_pending_.size(); ++i) {
    if (i >= keep_changes) {
      ++lost.dir_changes;
      continue;
    }
    for (const auto& [name, id] : dir_pending_[i]) {
      if (id < 0) {
        names.erase(name);
      } else {
        names[name] = id;
      }
    }
  }

  std::map<int, std::string> contents;
  for (const auto& [name, id] : names) {
    if (contents.count(id) > 0) continue;
    const File& f = files_[id];
    std::string content = f.durable;
    // Page cache write-back works in pages, in no promised order.
    std::vector<Write> pieces;
    for (const Write& w : f.pending) {
      if (w.truncate) {
        pieces.push_back(w);
        continue;
      }
      std::uint64_t at = w.offset;
      std::string_view left = w.data;
      while (!left.empty()) {
        const std::size_t n = std::min<std::uint64_t>(left.size(), kPage - at % kPage);
        pieces.push_back({at, std::string(left.substr(0, n)), false});
        at += n;
        left.remove_prefix(n);
      }
    }
    std::vector<Write> kept;
    if (!keep_some) {
      // Nothing unsynced is kept.
    } else if (rng() % 2 == 0) {
      const std::size_t k = std::uniform_int_distribution<std::size_t>(0, pieces.size())(rng);
      kept.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      for (const Write& w : pieces) {
        if (rng() % 2 == 0) kept.push_back(w);
      }
      std::shuffle(kept.begin(), kept.end(), rng);
    }
    lost.writes += pieces.size() - kept.size();
    for (const Write& w : kept) Apply(content, w.offset, w.data, w.truncate);
    contents[id] = std::move(content);
  }

  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.is_regular_file() && !e.is_symlink()) fs::remove(e.path());
  }
  for (const auto& [name, id] : names) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << contents[id];
  }
  Reset();
  return lost;
}

}  // namespace harrowlark::receiver::testing
