#include "Host/Base/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace pelorin::host {

namespace {

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, perhaps after another file had been given
  // it.
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Why a file of mode `mode` is not read, or nothing for a regular file.
const char *NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

std::string PastBound(std::uint64_t size, std::uint64_t maxBytes, std::string_view what) {
  return (size > maxBytes ? ByteSize(size) + " (" + std::to_string(size) + " bytes)"
                          : "more than " + ByteSize(maxBytes)) +
         ", past the bound of " + ByteSize(maxBytes) + " for " + std::string(what);
}

// Appends what `fd` gives up to its end, throwing `fail(reason)` past
// `maxBytes` or on a read error.
template <typename Buffer, typename Fail>
void ReadUpTo(int fd, Buffer &out, std::uint64_t maxBytes, std::string_view what, const Fail &fail) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(FileErrorReason(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) fail(PastBound(0, maxBytes, what));
    out.insert(out.end(), chunk, chunk + n);
  }
}

template <typename Buffer>
Buffer ReadAll(const std::filesystem::path &path, std::string_view what, std::uint64_t maxBytes) {
  const auto fail = [&](const std::string &reason) { throw FileError(path, what, reason); };
  // O_NONBLOCK: opening a FIFO does not wait for a writer; the kind is
  // checked before anything is read.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) fail(FileErrorReason(errno));
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) fail(FileErrorReason(errno));
  if (const char *why = NotRegular(info.st_mode)) fail(why);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > maxBytes) fail(PastBound(size, maxBytes, what));
  Buffer out;
  out.reserve(static_cast<std::size_t>(size));
  ReadUpTo(fd.Get(), out, maxBytes, what, fail);  // a file that grows while it is read stops at the bound too
  return out;
}

}  // namespace

std::string FileErrorReason(int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case EISDIR:
      return "is a directory";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case ENAMETOOLONG:
      return "the name is too long";
    case ENOSPC:
      return "no space left on device";
    case ENXIO:
      return "no such device (a socket or a device without its driver)";
    default:
      return std::strerror(error);
  }
}

std::string ByteSize(std::uint64_t bytes) {
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ull << 20))
    return std::to_string(bytes * 10 / (1ull << 20) / 10) + "." + std::to_string(bytes * 10 / (1ull << 20) % 10) +
           " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string ReadWholeFile(const std::filesystem::path &path, std::string_view what, std::uint64_t maxBytes) {
  return ReadAll<std::string>(path, what, maxBytes);
}

std::vector<std::uint8_t> ReadWholeBinaryFile(const std::filesystem::path &path, std::string_view what,
                                              std::uint64_t maxBytes) {
  return ReadAll<std::vector<std::uint8_t>>(path, what, maxBytes);
}

std::string ReadStandardInput(std::string_view what, std::uint64_t maxBytes) {
  std::string out;
  ReadUpTo(STDIN_FILENO, out, maxBytes, what, [&](const std::string &reason) {
    throw InputError("standard input: cannot read " + std::string(what) + ": " + reason);
  });
  return out;
}

void WriteWholeFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes, std::string_view what) {
  // Takes the error by value, so building the message cannot change it. It always throws, so the
  // code after a call to it does not run.
  const auto fail = [&](int error) {
    throw std::runtime_error(path.string() + ": cannot write " + std::string(what) + ": " + FileErrorReason(error));
  };
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // write may take less than it was offered: if 60 of 100 bytes go out, the next round offers
    // the 40 from offset 60.
    done += static_cast<std::size_t>(n);
  }
}

void FinishStandardOutput() {
  // A write that failed earlier left the stream failed and its reason in
  // errno; otherwise the flush tells.
  int error = errno;
  bool failed = !std::cout || std::ferror(stdout) != 0;
  if (!failed) {
    errno = 0;
    std::cout.flush();
    failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    error = errno;
  }
  if (failed) {
    std::cout.clear();
    std::clearerr(stdout);
    throw std::runtime_error("cannot write standard output: " +
                             (error != 0 ? FileErrorReason(error) : std::string("the write failed")));
  }
}

}  // namespace pelorin::host
