/*
 * Keeps each cursor's position in a small text file. A save writes a temporary file beside the
 * real one, syncs it, renames it into place and syncs the directory, in that order. A load parses
 * the text strictly and tells a missing file from a bad one.
 */
#include "receiver/store/spool_cursor.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>

#include "internal/base/fd.h"

namespace harrowlark::receiver {
namespace {

// A position file is one short line; anything longer is not one.
constexpr std::size_t kMostCursorBytes = 64;

base::Result<void> SyncDir(Env& env, const std::string& dir) {
  base::Fd fd(env.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || env.Fsync(fd.get()) != 0) {
    return base::Fail(base::Error::FromErrno("sync " + dir, errno));
  }
  return {};
}

}  // namespace

bool ValidCursorName(std::string_view name) {
  if (name.size() > 64) return false;
  // The empty name passes because the loop never runs. Barring '/', '.' and '-' keeps the file
  // inside the directory and apart from another cursor's ".new" file.
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string CursorFile(std::string_view name) {
  return name.empty() ? "position" : "position-" + std::string(name);
}

base::Result<void> SaveCursor(Env& env, const std::string& dir, std::string_view name,
                              LogPosition pos) {
  const std::string path = dir + "/" + CursorFile(name);
  const std::string tmp = path + ".new";
  const std::string text = std::to_string(pos.segment) + " " + std::to_string(pos.offset) + "\n";
  // O_TRUNC clears what an interrupted save left under this name.
  base::Fd fd(env.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("create " + tmp, errno));
  if (env.PwriteAll(fd.get(), text.data(), text.size(), 0) != 0) {
    return base::Fail(base::Error::FromErrno("write " + tmp, errno));
  }
  // Must come before the rename, or a crash could leave the cursor's name on a file whose text
  // never reached the disk.
  if (env.Fdatasync(fd.get()) != 0) {
    return base::Fail(base::Error::FromErrno("sync " + tmp, errno));
  }
  fd.reset();
  if (env.Rename(tmp, path) != 0) return base::Fail(base::Error::FromErrno("rename " + tmp, errno));
  // Makes the rename itself durable. When this fails the new file is already in place, though the
  // caller gets an error.
  return SyncDir(env, dir);
}

std::optional<LogPosition> LoadCursor(Env& env, const std::string& dir, std::string_view name,
                                      std::string& problem) {
  const std::string path = dir + "/" + CursorFile(name);
  auto text = env.ReadFile(path, kMostCursorBytes);
  if (!text) {
    // A missing file leaves problem untouched, so a new cursor is not counted as a correction.
    if (text.error().Errno() != ENOENT) problem = text.error().Text();
    return std::nullopt;
  }
  LogPosition pos;
  const char* p = text->data();
  const char* end = p + text->size();
  auto a = std::from_chars(p, end, pos.segment);
  if (a.ec == std::errc() && a.ptr < end && *a.ptr == ' ') {
    auto b = std::from_chars(a.ptr + 1, end, pos.offset);
    // Only the newline may follow the offset: "3 4096\n" gives segment 3, offset 4096, while a
    // cut-off "3 40" is refused.
    if (b.ec == std::errc() && b.ptr + 1 == end && *b.ptr == '\n') return pos;
  }
  problem = path + " does not hold a position";
  return std::nullopt;
}

}  // namespace harrowlark::receiver
