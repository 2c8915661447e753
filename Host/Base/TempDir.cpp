#include "Host/Base/TempDir.h"

#include <errno.h>
#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "Host/Base/Files.h"

namespace pelorin::host {

std::filesystem::path MakeTempDir(const std::string &prefix) {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    throw std::runtime_error("cannot find the temporary directory: " + error.message());
  }
  std::string pattern = (temp / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory under " + temp.string() + ": " + FileErrorReason(errno));
  }
  return pattern;
}

TempDir::~TempDir() {
  if (!keep_) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace pelorin::host
