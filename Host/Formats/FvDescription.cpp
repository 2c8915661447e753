/*
 * Turns a JSON description of a firmware volume into an FvSpec, and reads parsed volumes and ACPI
 * table headers for listings. ParseFvDescription walks the JSON from volume to files to sections,
 * building a place string at every level so that an error points at the exact element. After all
 * files are collected, it measures each one, because the file system may depend on their sizes.
 * AcpiTableAt works on plain bytes, and ListFv goes back to the volume's image instead of its
 * parsed fields.
 */
#include "Host/Formats/FvDescription.h"

#include <cstdio>
#include <sstream>

#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/JsonValues.h"

namespace pelorin::host {

namespace {

// Replaces each byte outside 0x20 to 0x7E with a dot, so the result has exactly n characters. It
// has no bounds check: the caller must own n readable bytes at p.
std::string Printable(const std::uint8_t *p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.');
  return s;
}

// Shared by files and sections. With neither key the result is an empty vector, so a section may
// have an empty body.
std::vector<std::uint8_t> DataOf(const nlohmann::json &node, const std::string &place,
                                 const std::filesystem::path &baseDir) {
  if (node.contains("hex") && node.contains("file")) ThrowAt(place, "\"hex\" and \"file\" exclude each other");
  if (node.contains("hex")) return HexAt(node["hex"], Member(place, "hex"));
  if (node.contains("file")) return FileAt(node["file"], Member(place, "file"), baseDir);
  return {};
}

}  // namespace

FvSpec ParseFvDescription(const nlohmann::json &description, const std::string &place,
                          const std::filesystem::path &baseDir) {
  const auto &d = ObjectAt(description, place);
  CheckKeys(d, place, {"fileSystem", "erasePolarity", "blockSize", "length", "attributes", "files"});
  FvSpec spec;
  // Kept apart from the value, since an explicit "FFS2" and the untouched default would look alike
  // in spec.fileSystem when the size check needs to tell them apart.
  bool fileSystemGiven = false;
  if (d.contains("fileSystem")) {
    fileSystemGiven = true;
    std::string text = StringAt(d["fileSystem"], Member(place, "fileSystem"));
    if (text == "FFS2") {
      spec.fileSystem = fv::kFileSystem2Guid;
    } else if (text == "FFS3") {
      spec.fileSystem = fv::kFileSystem3Guid;
    } else {
      // The two short names match only in upper case; any other string, "ffs2" included, is handed
      // on as GUID text.
      spec.fileSystem = GuidAt(d["fileSystem"], Member(place, "fileSystem"));
    }
  }
  if (d.contains("erasePolarity")) {
    const auto &p = d["erasePolarity"];
    // Accepts a JSON boolean as well as a number, so true and 1 both mean polarity 1.
    spec.erasePolarity = p.is_boolean() ? p.get<bool>() : NumberAt(p, Member(place, "erasePolarity"), 1) == 1;
  }
  if (d.contains("blockSize")) {
    spec.blockSize = static_cast<std::uint32_t>(NumberAt(d["blockSize"], Member(place, "blockSize"), 0xFFFFFFFF));
    if (spec.blockSize == 0) ThrowAt(Member(place, "blockSize"), "block size 0");
  }
  if (d.contains("length")) spec.length = NumberAt(d["length"], Member(place, "length"), 0xFFFFFFFF);
  if (d.contains("attributes")) {
    spec.attributes = static_cast<std::uint32_t>(NumberAt(d["attributes"], Member(place, "attributes"), 0xFFFFFFFF));
  }
  if (d.contains("files")) {
    const std::string filesPlace = Member(place, "files");
    const auto &files = ArrayAt(d["files"], filesPlace);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string at = Element(filesPlace, i);
      const auto &f = ObjectAt(files[i], at);
      CheckKeys(f, at, {"guid", "type", "attributes", "checksum", "state", "sections", "hex", "file"});
      FvFileSpec file;
      if (!f.contains("guid")) ThrowAt(at, "missing \"guid\"");
      file.name = GuidAt(f["guid"], Member(at, "guid"));
      if (f.contains("type")) {
        const auto &t = f["type"];
        std::optional<std::uint8_t> type;
        // A string may hold a name or a number such as "0x02", and leaves type empty when it is
        // neither; a JSON number bypasses the name table.
        if (t.is_string()) {
          type = ParseFileType(t.get<std::string>());
        } else {
          type = static_cast<std::uint8_t>(NumberAt(t, Member(at, "type"), 0xFF));
        }
        if (!type) ThrowAt(Member(at, "type"), "unknown file type " + t.dump());
        file.type = *type;
      }
      if (f.contains("attributes")) {
        file.attributes = static_cast<std::uint8_t>(NumberAt(f["attributes"], Member(at, "attributes"), 0xFF));
      }
      // Runs after "attributes" and only adds the bit: attributes 0x08 with checksum true gives
      // 0x48, while checksum false leaves a 0x40 set by "attributes" in place.
      if (f.contains("checksum") && BoolAt(f["checksum"], Member(at, "checksum"))) {
        file.attributes |= fv::kFfsAttribChecksum;
      }
      if (f.contains("state")) file.state = static_cast<std::uint8_t>(NumberAt(f["state"], Member(at, "state"), 0xFF));
      // Tests for the keys, not their contents, so even an empty "sections" array conflicts with
      // "hex" or "file".
      if (f.contains("sections") && (f.contains("hex") || f.contains("file"))) {
        ThrowAt(at, "\"sections\" and the file's own data exclude each other");
      }
      // Assigned only when a key is present: an unset data tells the size check below to build the
      // file from its sections.
      if (f.contains("hex") || f.contains("file")) file.data = DataOf(f, at, baseDir);
      if (f.contains("sections")) {
        const std::string sectionsPlace = Member(at, "sections");
        const auto &sections = ArrayAt(f["sections"], sectionsPlace);
        for (std::size_t j = 0; j < sections.size(); ++j) {
          const std::string sat = Element(sectionsPlace, j);
          const auto &s = ObjectAt(sections[j], sat);
          CheckKeys(s, sat, {"type", "hex", "file"});
          FvSectionSpec section;
          if (!s.contains("type")) ThrowAt(sat, "missing \"type\"");
          const auto &t = s["type"];
          std::optional<std::uint8_t> type;
          if (t.is_string()) {
            type = ParseSectionType(t.get<std::string>());
          } else {
            type = static_cast<std::uint8_t>(NumberAt(t, Member(sat, "type"), 0xFF));
          }
          if (!type) ThrowAt(Member(sat, "type"), "unknown section type " + t.dump());
          section.type = *type;
          section.data = DataOf(s, sat, baseDir);
          file.sections.push_back(std::move(section));
        }
      }
      spec.files.push_back(std::move(file));
    }
  }
  // A file of 16 MiB or more needs the large-file header, which only FFS3
  // volumes hold. Left to the default, the volume becomes FFS3 (as EDK II's
  // GenFv does); a volume declared FFS2 is refused here rather than written
  // in a form no reader accepts.
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const FvFileSpec &file = spec.files[i];
    // Sections are built here just to learn their total size, headers included; the bytes are
    // discarded.
    const std::size_t dataSize = file.data ? file.data->size() : BuildSections(file.sections).size();
    // Counts the 24-byte header too: 16777191 data bytes make 16777215, the 24-bit maximum, and
    // still fit; one more byte does not.
    if (dataSize + fv::kFileHeaderSize <= fv::kMax24) continue;
    // The file system belongs to the whole volume, so once it is FFS3 the remaining files need no
    // check.
    if (GuidEqual(spec.fileSystem, fv::kFileSystem3Guid)) break;
    if (!fileSystemGiven) {
      spec.fileSystem = fv::kFileSystem3Guid;
      break;
    }
    ThrowAt(Element(Member(place, "files"), i),
            "a file of " + std::to_string(dataSize + fv::kFileHeader2Size) +
                " bytes needs the large-file header (16 MiB or more), which only an FFS3 volume holds; "
                "give \"fileSystem\": \"FFS3\"");
  }
  return spec;
}

std::optional<AcpiTableInfo> AcpiTableAt(std::span<const std::uint8_t> data) {
  constexpr std::size_t kHeader = 36;
  // Guards all the fixed offsets read below, the furthest being byte 23.
  if (data.size() < kHeader) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t c = data[i];
    // Stricter than Printable: lower case and spaces are rejected, which keeps most arbitrary raw
    // data from being taken for a table.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  AcpiTableInfo info;
  info.signature = Printable(data.data(), 4);
  info.oemTableId = Printable(data.data() + 16, 8);
  // Assembled byte by byte as little-endian, whatever the host order: 24 01 00 00 gives 0x124, or
  // 292. The value is reported as stored and not compared with data.size().
  info.length = static_cast<std::uint32_t>(data[4]) | (static_cast<std::uint32_t>(data[5]) << 8) |
                (static_cast<std::uint32_t>(data[6]) << 16) | (static_cast<std::uint32_t>(data[7]) << 24);
  return info;
}

std::string ListFv(const ParsedFv &volume) {
  return FlashImageText(ReadFlashImage(volume.image));
}

}  // namespace pelorin::host
