#include "Host/Formats/FlashImagePaths.h"

#include <cctype>
#include <cstring>
#include <set>

#include "Host/Base/Guid.h"
#include "Host/Base/Hex.h"
#include "Host/Formats/FvFormat.h"

namespace pelorin::host {

std::string SafeFileName(std::string_view text, std::size_t maxLength) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || u >= 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
    if (out.empty() && (c == '.' || c == '-' || c == ' ')) continue;
    out.push_back(bad ? '_' : c);
    if (out.size() == maxLength) break;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string VolumeEntryName(const FlashVolume &volume, std::size_t index) {
  std::string name = "volume" + std::to_string(index) + "-" + Hex(volume.offset);
  if (volume.fvName) name += "-" + GuidToString(*volume.fvName);
  return name;
}

std::optional<std::string> FileKnownName(const FlashFile &file, const GuidNamer &names) {
  if (file.name) return file.name;
  if (names) {
    std::string known = names(file.guid);
    if (!known.empty()) return known;
  }
  return std::nullopt;
}

std::vector<std::string> FileEntryNames(const FlashVolume &volume, const GuidNamer &names) {
  std::vector<std::string> out;
  std::set<std::string> taken;  // lower case: unique on file systems that ignore case too
  const auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto &file : volume.files) {
    const std::string known = SafeFileName(FileKnownName(file, names).value_or(""));
    const std::string base = (known.empty() ? "" : known + "-") + GuidToString(file.guid);
    std::string name = base;
    for (unsigned n = 2; taken.count(lower(name)) != 0; ++n) name = base + "-" + std::to_string(n);
    taken.insert(lower(name));
    out.push_back(std::move(name));
  }
  return out;
}

bool FileTypeHoldsSections(std::uint8_t type) {
  return type >= fv::kFileTypeFreeform && type <= 0x0F;
}

bool SectionIsContainer(const FlashSection &section) {
  return section.type == fv::kSectionCompression || section.type == fv::kSectionGuidDefined ||
         section.type == fv::kSectionFirmwareVolumeImage;
}

std::string SectionEntryName(const FlashSection &section, std::size_t index, const GuidNamer &names) {
  std::string name = std::to_string(index) + "-" + SectionTypeName(section.type);
  if (section.guidDefinition) {
    std::string definition = GuidedSectionName(*section.guidDefinition);
    if (definition.empty() && names) definition = names(*section.guidDefinition);
    definition = SafeFileName(definition);
    name += "-" + (definition.empty() ? GuidToString(*section.guidDefinition) : definition);
  }
  if (SectionIsContainer(section)) return name;
  switch (section.type) {
    case EFI_SECTION_PE32:
      return name + ".efi";
    case EFI_SECTION_TE:
      return name + ".te";
    default:
      return name + ".bin";
  }
}

}  // namespace pelorin::host
