/*
 * Builds paths into the proc tree and tidies them by their text alone. ProcPath joins the root and
 * a name, and CleanPath then drops empty and "." parts and resolves "..". The file system is not
 * consulted, so "a/.." vanishes even where a is a symbolic link.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/hostmetrics/hostmetrics.h"

namespace harrowlark::hostmetrics {

std::string ProcPath(std::string_view name) {
  const char* env = std::getenv("HOST_PROC");
  // An empty HOST_PROC counts as unset; otherwise "stat" would become "/stat".
  const std::string_view root = env != nullptr && *env != '\0' ? env : "/proc";
  std::string joined;
  joined.reserve(root.size() + 1 + name.size());
  joined.append(root).append("/").append(name);
  return CleanPath(joined);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  const std::size_t path_size = path.size();
  // Parts kept so far, as views into path; ".." only while nothing is left to
  // take back (a relative path that climbs above its start).
  std::vector<std::string_view> parts;
  // How many ".." parts stand at the front of parts; these must not be taken back. In
  // "a/../../b/../c", a is taken back, the second ".." stays, b is taken back, and "../c" is left.
  std::size_t leading_dotdots = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return ".";
  std::string out;
  out.reserve(path_size);
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace harrowlark::hostmetrics
