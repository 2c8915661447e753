/*
 * Reads and writes whole files through POSIX descriptors and turns errno into worded exceptions.
 * Both public readers go through one template that differs only in the container it fills.
 * Descriptor owns the open file, so a throw in the middle of a transfer still closes it. Read
 * failures become FileError, while write failures are a plain std::runtime_error and so are not
 * caught as InputError.
 */
#include "Host/Base/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

template <typename Buffer>
Buffer ReadAll(const std::filesystem::path &path, std::string_view what) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) throw FileError(path, what, FileErrorReason(errno));
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) throw FileError(path, what, FileErrorReason(errno));
  // Opening a directory read-only succeeds, so it is turned away here, before the first read.
  if (S_ISDIR(info.st_mode)) throw FileError(path, what, FileErrorReason(EISDIR));
  Buffer out;
  // The size is only a hint for reserving memory; the loop reads until end of file, so pipes and
  // files that report size 0 also work.
  if (S_ISREG(info.st_mode) && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, what, FileErrorReason(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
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
    default:
      return std::strerror(error);
  }
}

std::string ReadWholeFile(const std::filesystem::path &path, std::string_view what) {
  return ReadAll<std::string>(path, what);
}

std::vector<std::uint8_t> ReadWholeBinaryFile(const std::filesystem::path &path, std::string_view what) {
  return ReadAll<std::vector<std::uint8_t>>(path, what);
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

}  // namespace pelorin::host
