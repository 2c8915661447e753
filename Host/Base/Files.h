// Whole-file reads and writes whose failures say why in words ("no such
// file", "is a directory", "permission denied"), and the error classes the
// tools turn into their exit status: InputError is bad input (exit 2).

#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::host {

// Input that cannot be used as given: a missing or unreadable file, a
// malformed image, a description with a fault. Tools exit with status 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be read; what() is "<path>: cannot read <what>: <reason>".
class FileError : public InputError {
 public:
  FileError(const std::filesystem::path &path, std::string_view what, const std::string &reason)
      : InputError(path.string() + ": cannot read " + std::string(what) + ": " + reason), reason_(reason) {}
  const std::string &Reason() const { return reason_; }

 private:
  std::string reason_;
};

// The reason of a failed file operation for errno `error`: "no such file",
// "is a directory", "permission denied", or the system's text.
std::string FileErrorReason(int error);

// The whole contents of `path`; throws FileError naming `what` ("the
// scenario file", "the capture", ...) and the reason.
std::string ReadWholeFile(const std::filesystem::path &path, std::string_view what = "the file");
std::vector<std::uint8_t> ReadWholeBinaryFile(const std::filesystem::path &path, std::string_view what = "the file");

// Writes `bytes` to `path` (created or truncated); throws std::runtime_error
// "<path>: cannot write <what>: <reason>".
void WriteWholeFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes,
                    std::string_view what = "the file");

}  // namespace pelorin::host
