// Whole-file reads and writes whose failures say why in words ("no such
// file", "is a directory", "permission denied"), and the error classes the
// tools turn into their exit status: InputError is bad input (exit 2).
// Every input file the host code reads is read here: only a regular file
// is read (a device, a FIFO or a directory is refused before a byte is
// read), and none larger than the bound of its kind.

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
      : InputError(path.string() + ": cannot read " + std::string(what) + ": " + reason),
        path_(path),
        reason_(reason) {}
  const std::filesystem::path &Path() const { return path_; }
  const std::string &Reason() const { return reason_; }

 private:
  std::filesystem::path path_;
  std::string reason_;
};

// The largest input of each kind, in bytes (docs/Tools.md lists them).
// Flash images, volumes, flash contents, module images and the files a
// scenario or description names: the largest flash parts are 128 MiB.
inline constexpr std::uint64_t kMaxImageBytes = 256ull << 20;
// Scenarios and volume or flash-map descriptions (JSON text).
inline constexpr std::uint64_t kMaxJsonBytes = 16ull << 20;
// Harness captures (debug-port text of one boot).
inline constexpr std::uint64_t kMaxCaptureBytes = 64ull << 20;
// Flash device maps (a header and its entries).
inline constexpr std::uint64_t kMaxFlashMapBytes = 16ull << 20;

// "16 MiB", "1 KiB" or "100 bytes".
std::string ByteSize(std::uint64_t bytes);

// The reason of a failed file operation for errno `error`: "no such file",
// "is a directory", "permission denied", or the system's text.
std::string FileErrorReason(int error);

// The whole contents of `path`; throws FileError naming `what` ("the
// scenario file", "the capture", ...) and the reason: the file is missing
// or unreadable, is not a regular file ("is a FIFO (named pipe), not a
// regular file"), or is larger than `maxBytes` ("is 20 MiB, past the
// 16 MiB bound of the scenario file").
std::string ReadWholeFile(const std::filesystem::path &path, std::string_view what = "the file",
                          std::uint64_t maxBytes = kMaxImageBytes);
std::vector<std::uint8_t> ReadWholeBinaryFile(const std::filesystem::path &path, std::string_view what = "the file",
                                              std::uint64_t maxBytes = kMaxImageBytes);
// Standard input up to its end, at most `maxBytes` (InputError past it,
// naming "standard input" and `what`).
std::string ReadStandardInput(std::string_view what, std::uint64_t maxBytes);

// Writes `bytes` to `path` (created or truncated); throws std::runtime_error
// "<path>: cannot write <what>: <reason>".
void WriteWholeFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes,
                    std::string_view what = "the file");

// Flushes standard output (the C++ stream and C's); throws
// std::runtime_error "cannot write standard output: <reason>" when a write
// to it failed ("no space left on device" for > /dev/full).
void FinishStandardOutput();

}  // namespace pelorin::host
