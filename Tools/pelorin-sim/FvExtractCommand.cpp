// pelorin-sim fv extract: the tree of a volume or whole flash image
// written as a directory to browse, one directory per volume, file and
// encapsulating section, each section's body a file (names:
// Host/Formats/FlashImagePaths.h), and index.json, the tree of `fv list
// --json` with the path of each thing written.
//
// Nothing is written outside the directory given: it must be new or
// empty, every name comes from FlashImagePaths (one safe component), and
// every directory and file is made through the descriptor of the
// directory it is in, never following a symbolic link and never opening
// anything that is already there (O_EXCL).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FlashImagePaths.h"
#include "Host/Pe/ImageFacts.h"
#include "Tools/pelorin-sim/Command.h"
#include "Tools/pelorin-sim/FvArguments.h"
#include "Tools/pelorin-sim/GuidNamesOption.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;
namespace fs = std::filesystem;

// A directory of the extraction, open; `path` relative to the top.
class Directory {
 public:
  Directory(int fd, std::string top, std::string path) : fd_(fd), top_(std::move(top)), path_(std::move(path)) {}
  ~Directory() {
    if (fd_ >= 0) close(fd_);
  }
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  Directory(Directory &&other) noexcept : fd_(other.fd_), top_(std::move(other.top_)), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  Directory &operator=(Directory &&) = delete;

  const std::string &Path() const { return path_; }
  std::string PathOf(const std::string &name) const { return path_.empty() ? name : path_ + "/" + name; }

  Directory Make(const std::string &name) const {
    if (mkdirat(fd_, name.c_str(), 0755) != 0) Fail(name, "the directory", errno);
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail(name, "the directory", errno);
    return Directory(fd, top_, PathOf(name));
  }

  void Write(const std::string &name, std::span<const std::uint8_t> bytes) const {
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) Fail(name, "the file", errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int why = n < 0 ? errno : ENOSPC;
        close(fd);
        Fail(name, "the file", why);
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) Fail(name, "the file", errno);
  }

 private:
  [[noreturn]] void Fail(const std::string &name, const char *what, int error) const {
    throw std::runtime_error((fs::path(top_) / PathOf(name)).string() + ": cannot write " + what + ": " +
                             FileErrorReason(error));
  }

  int fd_;
  std::string top_;
  std::string path_;
};

// The top of the extraction must be a new directory or an empty one
// (a symbolic link to one is taken as that directory).
void CheckTop(const std::string &dir) {
  std::error_code error;
  if (!fs::exists(dir, error)) return;
  if (!fs::is_directory(dir, error)) {
    Refuse(dir + ": exists and is not a directory; fv extract writes into a new or empty directory");
  }
  if (!fs::is_empty(dir, error)) {
    Refuse(dir + ": the directory is not empty; fv extract writes into a new or empty directory only");
  }
}

Directory OpenTop(const std::string &dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw std::runtime_error(dir + ": cannot make the directory: " + FileErrorReason(error.value()));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(dir + ": cannot open the directory: " + FileErrorReason(errno));
  return Directory(fd, dir, "");
}

// The files the command line asks for: any of the GUIDs, any of the
// types; every file when it names none.
struct Selection {
  std::vector<EFI_GUID> guids;
  std::vector<std::uint8_t> types;
  bool All() const { return guids.empty() && types.empty(); }
  bool Selects(const FlashFile &f) const {
    for (const auto &g : guids) {
      if (GuidEqual(g, f.guid)) return true;
    }
    for (std::uint8_t t : types) {
      if (t == f.type) return true;
    }
    return false;
  }
};

class Extractor {
 public:
  Extractor(const Selection &selection, const GuidNamer &names) : selection_(selection), names_(names) {}

  bool Wanted(const FlashVolume &v) const {
    for (const auto &f : v.files) {
      if (selection_.Selects(f) || Wanted(f.sections)) return true;
    }
    return false;
  }

  // `full`: everything under the volume; else only the way to the files
  // selected.
  void Volume(const FlashVolume &v, const Directory &parent, const std::string &name, nlohmann::json &j, bool full) {
    const Directory dir = parent.Make(name);
    j["path"] = dir.Path();
    ++volumes_;
    if (full) Write(dir, "volume.fv", v.bytes);
    const std::vector<std::string> names = FileEntryNames(v, names_);
    nlohmann::json &files = j.at("files");
    for (std::size_t i = 0; i < v.files.size(); ++i) {
      const FlashFile &f = v.files[i];
      const bool fileFull = full || selection_.Selects(f);
      if (fileFull || Wanted(f.sections)) File(f, dir, names[i], files.at(i), fileFull);
    }
  }

  std::size_t volumes_ = 0, files_ = 0, sections_ = 0, written_ = 0;
  std::uint64_t bytes_ = 0;

 private:
  bool Wanted(const std::vector<FlashSection> &sections) const {
    for (const auto &s : sections) {
      if (Wanted(s)) return true;
    }
    return false;
  }
  bool Wanted(const FlashSection &s) const {
    for (const auto &v : s.volumes) {
      if (Wanted(v)) return true;
    }
    return Wanted(s.sections);
  }

  void Write(const Directory &dir, const std::string &name, std::span<const std::uint8_t> bytes) {
    dir.Write(name, bytes);
    ++written_;
    bytes_ += bytes.size();
  }

  void File(const FlashFile &f, const Directory &parent, const std::string &name, nlohmann::json &j, bool full) {
    const Directory dir = parent.Make(name);
    j["path"] = dir.Path();
    ++files_;
    if (full && !FileTypeHoldsSections(f.type)) Write(dir, "body.bin", f.data);
    Sections(f.sections, dir, j.at("sections"), full);
  }

  void Sections(const std::vector<FlashSection> &sections, const Directory &dir, nlohmann::json &j, bool full) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const FlashSection &s = sections[i];
      if (!full && !Wanted(s)) continue;
      nlohmann::json &js = j.at(i);
      const std::string name = SectionEntryName(s, i, names_);
      ++sections_;
      if (!SectionIsContainer(s)) {
        Write(dir, name, s.data);
        js["path"] = dir.PathOf(name);
        continue;
      }
      const Directory sub = dir.Make(name);
      js["path"] = sub.Path();
      if (full) {
        // The body as stored; a volume read from it is written as volume.fv.
        if (s.volumes.empty()) Write(sub, "body.bin", s.data);
        if (s.decodedSize) Write(sub, "decoded.bin", s.decoded);
      }
      if (!s.sections.empty()) Sections(s.sections, sub, js.at("sections"), full);
      for (std::size_t k = 0; k < s.volumes.size(); ++k) {
        if (full || Wanted(s.volumes[k])) {
          Volume(s.volumes[k], sub, VolumeEntryName(s.volumes[k], k), js.at("volumes").at(k), full);
        }
      }
    }
  }

  const Selection &selection_;
  const GuidNamer &names_;
};

struct ExtractArgs {
  std::string image, out;
  std::vector<std::string> guids, types;
  // --names: the trees whose .dec and .inf files name GUIDs the image does
  // not (files without a USER_INTERFACE section, GUID-defined sections).
  std::vector<std::string> nameDirs;
};

int FvExtract(const ExtractArgs &args) {
  Selection selection;
  for (const auto &g : args.guids) selection.guids.push_back(GuidArgument("fv extract: --guid", g));
  for (const auto &t : args.types) selection.types.push_back(FileTypeArgument("fv extract: --type", t));
  const GuidNames guidNames = LoadGuidNames(args.nameDirs);
  const GuidNamer names = [&guidNames](const EFI_GUID &guid) { return guidNames.Name(guid); };
  const auto image = LoadVolumeImage(args.image);
  pe::AddImageFacts(image->tree);
  const FlashImage &tree = image->tree;
  CheckTop(args.out);
  Extractor extractor(selection, names);
  bool any = selection.All();
  for (const auto &v : tree.volumes) any = any || extractor.Wanted(v);
  if (!any) {
    // Checked before the directory is made: nothing is written.
    PrintError("fv extract: no file of " + args.image + " matches the --guid and --type given; nothing written", false);
    return kExitFailure;
  }
  const Directory top = OpenTop(args.out);
  nlohmann::json index = FlashImageJson(tree, FlashListing{.names = &guidNames});
  nlohmann::json &volumes = index.at("volumes");
  for (std::size_t i = 0; i < tree.volumes.size(); ++i) {
    const FlashVolume &v = tree.volumes[i];
    if (selection.All() || extractor.Wanted(v)) {
      extractor.Volume(v, top, VolumeEntryName(v, i), volumes.at(i), selection.All());
    }
  }
  const std::string text = index.dump(2) + "\n";
  top.Write("index.json", std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  std::cout << "wrote " << args.out << ": " << extractor.volumes_
            << (extractor.volumes_ == 1 ? " volume, " : " volumes, ") << extractor.files_
            << (extractor.files_ == 1 ? " file, " : " files, ") << extractor.sections_
            << (extractor.sections_ == 1 ? " section" : " sections") << " in " << extractor.written_ + 1 << " files of "
            << ByteSize(extractor.bytes_ + text.size()) << " (index.json included)\n";
  FinishStandardOutput();
  // As fv list: what could not be read is said after, and is a failure.
  const std::vector<std::string> faults = FlashImageFaults(tree);
  for (const auto &fault : faults) std::cerr << "pelorin-sim: " << args.image << ": " << fault << "\n";
  return faults.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddFvExtractCommand(CLI::App &fv, Commands &commands) {
  auto args = std::make_shared<ExtractArgs>();
  CLI::App *extract = fv.add_subcommand(
      "extract",
      "Write the volumes, files and sections of a volume or whole flash image into a new or empty directory, with "
      "index.json (exit 2: no volume in it, or the directory is not empty; 1: no file selected, or a fault as fv list "
      "reports it)");
  extract->add_option("image", args->image, "Volume or flash image")->required();
  extract->add_option("--out", args->out, "Directory to write: new, or empty")->required();
  extract->add_option("--guid", args->guids, "Write only the files of this GUID (repeatable)")->allow_extra_args(false);
  AddGuidNamesOption(*extract, args->nameDirs);
  extract->add_option("--type", args->types, "Write only the files of this type, e.g. DRIVER or 0x07 (repeatable)")
      ->allow_extra_args(false);
  commands.push_back({extract, [args] { return FvExtract(*args); }});
}

}  // namespace pelorin::sim
