#include "Host/Formats/GuidNames.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "Host/Base/Files.h"
#include "Host/Formats/FvFormat.h"

namespace pelorin::host {

namespace {

// A .dec or .inf is text of a few KiB; anything past this is not one.
constexpr std::uint64_t kMaxNameFileBytes = 16ull << 20;
// A GUID value in C-struct form spread over more lines than this is not read.
constexpr int kMaxValueLines = 8;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsIdentifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front())) != 0) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// A module's BASE_NAME: letters, digits, '_', '-', '.'.
bool IsBaseName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
}

// The lines of a text, each without its comment ('#' on) and trimmed.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    lines.push_back(Trim(line));
  }
  return lines;
}

// The section names of a "[A.X64, B]" header without their suffixes, or
// nothing when the line is not a header.
std::optional<std::vector<std::string_view>> SectionHeader(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view inner = line.substr(1, line.size() - 2);
  while (true) {
    const std::size_t comma = inner.find(',');
    std::string_view item = Trim(inner.substr(0, comma));
    out.push_back(item.substr(0, item.find('.')));
    if (comma == std::string_view::npos) break;
    inner = inner.substr(comma + 1);
  }
  return out;
}

bool AnySection(const std::vector<std::string_view> &sections, std::initializer_list<std::string_view> wanted) {
  return std::any_of(sections.begin(), sections.end(), [&](std::string_view s) {
    return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view w) { return EqualNoCase(s, w); });
  });
}

// `{ 0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } }`:
// eleven numbers in two nested braces, each within its field's width.
std::optional<EFI_GUID> ParseCStructGuid(std::string_view value) {
  if (std::count(value.begin(), value.end(), '{') != 2 || std::count(value.begin(), value.end(), '}') != 2) {
    return std::nullopt;
  }
  std::uint64_t numbers[11];
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < value.size()) {
    const char c = value[at];
    if (c == '{' || c == '}' || c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++at;
      continue;
    }
    if (count == 11) return std::nullopt;
    std::size_t end = at;
    while (end < value.size() && std::isalnum(static_cast<unsigned char>(value[end])) != 0) ++end;
    std::string_view token = value.substr(at, end - at);
    if (token.empty()) return std::nullopt;
    int base = 10;
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
      token.remove_prefix(2);
      base = 16;
    }
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), n, base);
    if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    numbers[count++] = n;
    at = end;
  }
  if (count != 11 || numbers[0] > 0xFFFFFFFFu || numbers[1] > 0xFFFF || numbers[2] > 0xFFFF) return std::nullopt;
  EFI_GUID g{};
  g.Data1 = static_cast<std::uint32_t>(numbers[0]);
  g.Data2 = static_cast<std::uint16_t>(numbers[1]);
  g.Data3 = static_cast<std::uint16_t>(numbers[2]);
  for (int i = 0; i < 8; ++i) {
    if (numbers[3 + i] > 0xFF) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(numbers[3 + i]);
  }
  return g;
}

// "KEY = VALUE" with both sides trimmed.
bool SplitAssignment(std::string_view line, std::string_view &key, std::string_view &value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(line.substr(0, eq));
  value = Trim(line.substr(eq + 1));
  return true;
}

}  // namespace

void GuidNames::Add(const EFI_GUID &guid, std::string_view name) {
  auto &list = names_[guid];
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

const std::vector<std::string> &GuidNames::NamesOf(const EFI_GUID &guid) const {
  static const std::vector<std::string> kNone;
  const auto it = names_.find(guid);
  return it == names_.end() ? kNone : it->second;
}

std::string GuidNames::Name(const EFI_GUID &guid) const {
  std::string out;
  for (const auto &name : NamesOf(guid)) out += (out.empty() ? "" : " / ") + name;
  return out;
}

void AddBuiltInGuidNames(GuidNames &names) {
  struct Known {
    EFI_GUID guid;
    const char *name;
  };
  // The PI standard's names (EFI_FIRMWARE_FILE_SYSTEM2_GUID, ...) in
  // the C-name form firmware code declares them in.
  static constexpr Known kKnown[] = {
      {fv::kFileSystem2Guid, "gEfiFirmwareFileSystem2Guid"},
      {fv::kFileSystem3Guid, "gEfiFirmwareFileSystem3Guid"},
      // The FFS of the Framework volume format, the predecessor of PI.
      {{0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}}, "gEfiFirmwareFileSystemGuid"},
      {{0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}}, "gPeiAprioriFileNameGuid"},
      {{0xFC510EE7, 0xFFDC, 0x11D4, {0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}, "gAprioriGuid"},
      {{0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}}, "gEfiFirmwareVolumeTopFileGuid"},
      {fv::kCrc32GuidedSectionGuid, "gEfiCrc32GuidedSectionExtractionGuid"},
      {{0x0F9D89E8, 0x9259, 0x4F76, {0xA5, 0xAF, 0x0C, 0x89, 0xE3, 0x40, 0x23, 0xDF}},
       "gEfiFirmwareContentsSignedGuid"},
  };
  for (const auto &k : kKnown) names.Add(k.guid, k.name);
}

std::size_t ReadDecGuidNames(std::string_view text, GuidNames &names) {
  const std::vector<std::string_view> lines = Lines(text);
  std::size_t added = 0;
  bool inGuids = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (auto sections = SectionHeader(line)) {
      inGuids = AnySection(*sections, {"Guids", "Protocols", "Ppis"});
      continue;
    }
    std::string_view key, value;
    if (!inGuids || !SplitAssignment(line, key, value) || !IsIdentifier(key)) continue;
    std::optional<EFI_GUID> guid;
    if (!value.empty() && value.front() == '{') {
      // The value may go on over the next lines until its braces close.
      std::string joined(value);
      for (int more = 0;
           std::count(joined.begin(), joined.end(), '{') > std::count(joined.begin(), joined.end(), '}') &&
           more < kMaxValueLines && i + 1 < lines.size() && !SectionHeader(lines[i + 1]);
           ++more) {
        joined += ' ';
        joined += lines[++i];
      }
      guid = ParseCStructGuid(joined);
    } else {
      guid = ParseGuid(value);
    }
    if (!guid) continue;
    names.Add(*guid, key);
    ++added;
  }
  return added;
}

std::size_t ReadInfGuidNames(std::string_view text, GuidNames &names) {
  bool inDefines = false;
  std::optional<EFI_GUID> fileGuid;
  std::string_view baseName;
  for (const std::string_view line : Lines(text)) {
    if (auto sections = SectionHeader(line)) {
      inDefines = AnySection(*sections, {"Defines"});
      continue;
    }
    std::string_view key, value;
    if (!inDefines || !SplitAssignment(line, key, value)) continue;
    if (EqualNoCase(key, "FILE_GUID")) {
      if (auto g = ParseGuid(value)) fileGuid = g;
    } else if (EqualNoCase(key, "BASE_NAME") && IsBaseName(value)) {
      baseName = value;
    }
  }
  if (!fileGuid || baseName.empty()) return 0;
  names.Add(*fileGuid, baseName);
  return 1;
}

GuidNamesRead ReadGuidNamesTree(const std::filesystem::path &dir, GuidNames &names) {
  namespace fs = std::filesystem;
  const auto refuse = [&dir](const std::string &why) {
    throw InputError(dir.string() + ": cannot read the GUID names: " + why);
  };
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (ec || !fs::exists(status))
    refuse(ec && ec != std::errc::no_such_file_or_directory ? FileErrorReason(ec.value()) : "no such directory");
  if (!fs::is_directory(status)) refuse("not a directory");
  // The directory itself must open; below it, what cannot be opened is
  // stepped over.
  if (fs::directory_iterator probe(dir, ec); ec) refuse(FileErrorReason(ec.value()));
  // Links to directories are followed, each directory read once (a link
  // back up the tree ends there).
  std::set<std::pair<dev_t, ino_t>> seen;
  const auto firstVisit = [&seen](const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second;
  };
  firstVisit(dir);
  fs::recursive_directory_iterator it(
      dir, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink, ec);
  if (ec) refuse(FileErrorReason(ec.value()));

  std::vector<fs::path> decs, infs;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;  // what was listed so far is read
    const fs::path &path = it->path();
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      if (!firstVisit(path)) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = path.extension().string();
    const bool dec = EqualNoCase(ext, ".dec");
    if (!dec && !EqualNoCase(ext, ".inf")) continue;
    if (!it->is_regular_file(typeError)) continue;
    (dec ? decs : infs).push_back(path);
  }
  std::sort(decs.begin(), decs.end());
  std::sort(infs.begin(), infs.end());

  GuidNamesRead read;
  const auto readAll = [&](const std::vector<fs::path> &paths, std::size_t (*parse)(std::string_view, GuidNames &),
                           std::size_t &files) {
    for (const auto &path : paths) {
      std::string text;
      try {
        text = ReadWholeFile(path, "the GUID names", kMaxNameFileBytes);
      } catch (const InputError &) {
        continue;  // unreadable, or not a text file of this kind
      }
      ++files;
      read.entries += parse(text, names);
    }
  };
  readAll(decs, ReadDecGuidNames, read.decFiles);
  readAll(infs, ReadInfGuidNames, read.infFiles);
  return read;
}

}  // namespace pelorin::host
