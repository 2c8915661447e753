// Directories of a process's own under the system's temporary directory
// (TMPDIR, else /tmp). Each is made by mkdtemp, so runs side by side on one
// machine never share a name; TempDir removes its directory again.

#pragma once

#include <filesystem>
#include <string>

namespace pelorin::host {

// A new, empty directory <temp>/PREFIX-XXXXXX (mode 0700); throws
// std::runtime_error "cannot make a directory under <temp>: <reason>".
std::filesystem::path MakeTempDir(const std::string &prefix);

// A MakeTempDir directory that is removed, with all it holds, when the
// object goes (on every way out of its scope), unless Keep() was called.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }
  // Leaves the directory in place when the object goes.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace pelorin::host
