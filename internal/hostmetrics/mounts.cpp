#include "internal/hostmetrics/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/base/file.h"

namespace harrowlark::hostmetrics {
namespace {

// The kernel's octal escapes in mountinfo: blank, tab, line feed, backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The entry mounted last at point, or nullptr.
const MountEntry* At(const std::vector<MountEntry>& mounts, std::string_view point) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->point == point) return &*it;
  }
  return nullptr;
}

// The entry whose file system holds dir: mounted last at the longest point
// that is dir or one of its parents.
const MountEntry* Covering(const std::vector<MountEntry>& mounts, std::string_view dir) {
  for (std::string_view p = dir;;) {
    if (const MountEntry* m = At(mounts, p)) return m;
    if (p == "/") return nullptr;
    const std::size_t slash = p.rfind('/');
    p = slash == 0 ? std::string_view("/") : p.substr(0, slash);
  }
}

}  // namespace

std::vector<MountEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    std::array<std::string_view, 5> f;
    std::size_t n = 0;
    while (n < f.size() && !line.empty()) {
      const std::size_t sp = line.find(' ');
      f[n++] = line.substr(0, sp);
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    const std::size_t dash = line.find(" - ");
    if (n < f.size() || dash == std::string_view::npos) continue;
    std::string_view type = line.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    if (type.empty()) continue;
    out.push_back({.point = Unescape(f[4]), .type = Unescape(type)});
  }
  return out;
}

bool AnswersFromMemory(std::string_view type) {
  // Local block file systems whose statfs reads in-memory counters, and
  // memory file systems. Not btrfs, whose statfs takes locks that a commit
  // in progress holds; not overlay, which asks a file system it names.
  static constexpr std::array<std::string_view, 9> kTypes = {
      "ext2", "ext3", "ext4", "xfs", "tmpfs", "ramfs", "devtmpfs", "proc", "sysfs"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool StatfsInPlace(const std::vector<MountEntry>& mounts, std::string_view path) {
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path.back() == '/')) return false;
  const MountEntry* self = At(mounts, path);
  if (self == nullptr || !AnswersFromMemory(self->type)) return false;
  // Each component is looked up in the file system that holds its parent.
  std::string_view dir = path;
  while (dir != "/") {
    const std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? std::string_view("/") : dir.substr(0, slash);
    const MountEntry* m = Covering(mounts, dir);
    if (m == nullptr || !AnswersFromMemory(m->type)) return false;
  }
  return true;
}

MountWatch::MountWatch(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

bool MountWatch::Changed() {
  if (!fd_.valid()) return true;
  pollfd p{.fd = fd_.get(), .events = POLLPRI, .revents = 0};
  int rc;
  while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc != 0 && (rc < 0 || (p.revents & (POLLPRI | POLLERR)) != 0);
}

base::Result<std::vector<MountEntry>> MountWatch::Read() {
  if (!fd_.valid()) return base::Fail("no mount table");
  std::string text;
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return base::Fail(base::Error::FromErrno("seek " + path_, errno));
  }
  if (const int err = base::ReadAll(fd_.get(), text); err != 0) {
    return base::Fail(base::Error::FromErrno("read " + path_, err));
  }
  return ParseMountinfo(text);
}

}  // namespace harrowlark::hostmetrics
