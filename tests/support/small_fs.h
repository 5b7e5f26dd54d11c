// A small file system of a test's own, for the spool on a full or a
// read-only disk: a tmpfs mounted for the test and unmounted when done.
// Mounting needs root; without it error() says so and the test skips.
#pragma once

#include <cstdint>
#include <string>

namespace harrowlark::testing {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of size (as mount's size= option, e.g. "2m") at at,
  // making the directory when missing.
  SmallFileSystem(const std::string& at, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Why it is not mounted; "" when it is.
  const std::string& error() const { return error_; }
  // Mounts it again read-only, as a kernel does after an error; "" or why
  // not.
  std::string MakeReadOnly();

 private:
  std::string at_;
  std::string size_;
  std::string error_;
};

// Appends to file until its file system has at most keep bytes free.
void FillFileSystem(const std::string& file, std::uint64_t keep);

}  // namespace harrowlark::testing
