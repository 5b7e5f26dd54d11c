// A temporary directory that is removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(std::string_view name) const;
  // Writes content to path()/name and returns that path.
  std::string Write(std::string_view name, std::string_view content) const;
  // The content of path()/name ("" when missing).
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace harrowlark::testing
