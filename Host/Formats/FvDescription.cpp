#include "Host/Formats/FvDescription.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "Host/Formats/FvFormat.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/JsonValues.h"

namespace pelorin::host {

namespace {

std::string Printable(const std::uint8_t *p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.');
  return s;
}

std::string Hex(std::uint64_t v, int width = 0) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return buffer;
}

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
  bool fileSystemGiven = false;
  if (d.contains("fileSystem")) {
    fileSystemGiven = true;
    std::string text = StringAt(d["fileSystem"], Member(place, "fileSystem"));
    if (text == "FFS2") {
      spec.fileSystem = fv::kFileSystem2Guid;
    } else if (text == "FFS3") {
      spec.fileSystem = fv::kFileSystem3Guid;
    } else {
      spec.fileSystem = GuidAt(d["fileSystem"], Member(place, "fileSystem"));
    }
  }
  if (d.contains("erasePolarity")) {
    const auto &p = d["erasePolarity"];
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
      if (f.contains("checksum") && BoolAt(f["checksum"], Member(at, "checksum"))) {
        file.attributes |= fv::kFfsAttribChecksum;
      }
      if (f.contains("state")) file.state = static_cast<std::uint8_t>(NumberAt(f["state"], Member(at, "state"), 0xFF));
      if (f.contains("sections") && (f.contains("hex") || f.contains("file"))) {
        ThrowAt(at, "\"sections\" and the file's own data exclude each other");
      }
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
    const std::size_t dataSize = file.data ? file.data->size() : BuildSections(file.sections).size();
    if (dataSize + fv::kFileHeaderSize <= fv::kMax24) continue;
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
  if (data.size() < kHeader) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint8_t c = data[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  AcpiTableInfo info;
  info.signature = Printable(data.data(), 4);
  info.oemTableId = Printable(data.data() + 16, 8);
  info.length = static_cast<std::uint32_t>(data[4]) | (static_cast<std::uint32_t>(data[5]) << 8) |
                (static_cast<std::uint32_t>(data[6]) << 16) | (static_cast<std::uint32_t>(data[7]) << 24);
  return info;
}

namespace {

constexpr std::uint8_t kSectionCompression = 0x01;
constexpr std::uint8_t kSectionGuidDefined = 0x02;
constexpr std::uint8_t kSectionFvImage = 0x17;
constexpr std::uint8_t kSectionUserInterface = 0x15;
constexpr std::uint16_t kGuidedSectionProcessingRequired = 0x01;
// Encapsulations inside encapsulations (and volumes inside volumes) are
// followed this deep.
constexpr int kMaxNesting = 8;

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string Ucs2ToText(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint16_t c = Get16(bytes, i);
    if (c == 0) break;
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
}

bool FileChecksumsHold(std::span<const std::uint8_t> image, const FvFile &file) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < file.headerSize; ++i) {
    if (i == fv::kFileState || i == fv::kFileChecksumFile) continue;
    sum = static_cast<std::uint8_t>(sum + image[file.offset + i]);
  }
  if (sum != 0) return false;
  const std::uint8_t fileChecksum = image[file.offset + fv::kFileChecksumFile];
  if ((file.attributes & fv::kFfsAttribChecksum) == 0) return fileChecksum == fv::kFfsFixedChecksum;
  std::uint8_t dataSum = fileChecksum;
  for (std::size_t i = 0; i < file.dataSize; ++i)
    dataSum = static_cast<std::uint8_t>(dataSum + image[file.dataOffset + i]);
  return dataSum == 0;
}

nlohmann::json VolumeJson(std::span<const std::uint8_t> image, std::size_t base, int depth);

// `image` is the volume the sections lie in; `base` its offset in the image
// given to the listing (for the volumes inside FV_IMAGE sections).
nlohmann::json SectionsJson(std::span<const std::uint8_t> image, const std::vector<FvSection> &sections,
                            std::size_t base, int depth) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto &section : sections) {
    nlohmann::json j{{"type", SectionTypeName(section.type)}, {"length", section.size}};
    const auto data = image.subspan(section.dataOffset, section.dataSize);
    // The sections an encapsulation holds, when they can be read without
    // a decoder: an uncompressed COMPRESSION section, a GUID_DEFINED
    // section that needs no processing.
    std::optional<std::size_t> inner;
    if (section.type == kSectionCompression && data.size() >= 5) {
      j["opened"] = data[4] == 0;
      if (data[4] == 0) inner = section.dataOffset + 5;
    } else if (section.type == kSectionGuidDefined && data.size() >= 20) {
      EFI_GUID definition;
      std::memcpy(&definition, data.data(), sizeof definition);
      j["guidDefinition"] = GuidToString(definition);
      const std::uint16_t dataOffset = Get16(data, 16);
      const std::uint16_t attributes = Get16(data, 18);
      const bool readable = (attributes & kGuidedSectionProcessingRequired) == 0 &&
                            dataOffset >= section.headerSize + 20 && dataOffset <= section.size;
      j["opened"] = readable;
      if (readable) inner = section.offset + dataOffset;
    } else if (section.type == kSectionFvImage && depth < kMaxNesting) {
      nlohmann::json volumes = nlohmann::json::array();
      nlohmann::json volume = VolumeJson(data, base + section.dataOffset, depth + 1);
      if (!volume.is_null()) volumes.push_back(std::move(volume));
      j["volumes"] = volumes;
    } else if (section.type == fv::kSectionRaw) {
      if (auto table = AcpiTableAt(data)) {
        j["acpi"] = {{"signature", table->signature}, {"oemTableId", table->oemTableId}, {"length", table->length}};
      }
    }
    if (inner && depth < kMaxNesting) {
      std::vector<FvSection> nested;
      if (ParseSectionList(image, *inner, section.offset + section.size, nested, nullptr)) {
        j["sections"] = SectionsJson(image, nested, base, depth + 1);
      } else {
        j["opened"] = false;
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json VolumeJsonOf(const ParsedFv &volume, std::size_t base, int depth) {
  const std::span<const std::uint8_t> image(volume.image);
  nlohmann::json files = nlohmann::json::array();
  for (const auto &file : volume.files) {
    nlohmann::json name = nullptr;
    for (const auto &section : file.sections) {
      if (section.type == kSectionUserInterface) {
        name = Ucs2ToText(volume.SectionData(section));
        break;
      }
    }
    files.push_back({{"guid", GuidToString(file.name)},
                     {"type", FileTypeName(file.type)},
                     {"name", name},
                     {"offset", base + file.offset},
                     {"size", file.size},
                     {"checksumOk", FileChecksumsHold(image, file)},
                     {"sections", SectionsJson(image, file.sections, base, depth)}});
  }
  return {{"offset", base},
          {"length", volume.fvLength},
          {"fvName", volume.fvName ? nlohmann::json(GuidToString(*volume.fvName)) : nlohmann::json(nullptr)},
          {"files", files}};
}

nlohmann::json VolumeJson(std::span<const std::uint8_t> image, std::size_t base, int depth) {
  auto volume = ParseFv(image);
  if (!volume) return nullptr;
  return VolumeJsonOf(*volume, base, depth);
}

}  // namespace

nlohmann::json ListFvJson(const ParsedFv &volume) {
  return {{"volumes", nlohmann::json::array({VolumeJsonOf(volume, 0, 0)})}};
}

std::string ListFv(const ParsedFv &volume) {
  std::ostringstream out;
  out << "Volume      " << volume.fvLength << " bytes, "
      << (GuidEqual(volume.fileSystem, fv::kFileSystem3Guid) ? "FFS3" : "FFS2") << ", erase polarity "
      << (volume.erasePolarity ? 1 : 0) << ", attributes " << Hex(volume.attributes, 8) << "\n";
  if (volume.fvName) out << "FvName      " << GuidToString(*volume.fvName) << "\n";
  out << "Files       " << volume.files.size() << "\n";
  for (const auto &file : volume.files) {
    out << "  " << GuidToString(file.name) << "  " << FileTypeName(file.type) << "  " << file.dataSize << " bytes at "
        << Hex(file.offset) << "\n";
    std::size_t index = 0;
    for (const auto &section : file.sections) {
      out << "    [" << index++ << "] " << SectionTypeName(section.type) << "  " << section.dataSize << " bytes";
      if (section.type == fv::kSectionRaw) {
        if (auto table = AcpiTableAt(volume.SectionData(section))) {
          out << "  ACPI " << table->signature << " \"" << table->oemTableId << "\" length " << table->length;
          if (table->length > section.dataSize) out << " (longer than the section)";
        }
      }
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace pelorin::host
