#include "Host/Pe/TeFile.h"

#include <IndustryStandard/PeImage.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace pelorin::host::pe {

static_assert(sizeof(EFI_TE_IMAGE_HEADER) == kTeHeaderSize);
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);

std::uint64_t TeFile::ImageEnd() const {
  std::uint64_t end = 0;
  for (const auto &s : sections) end = std::max<std::uint64_t>(end, std::uint64_t{s.virtualAddress} + s.virtualSize);
  return end;
}

TeFile TeFile::Parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTeHeaderSize) {
    throw PeError("too short for a TE header (" + std::to_string(bytes.size()) + " bytes)");
  }
  EFI_TE_IMAGE_HEADER h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.Signature != kTeSignature) throw PeError("no TE signature");
  TeFile te;
  te.machine = h.Machine;
  te.subsystem = h.Subsystem;
  te.strippedSize = h.StrippedSize;
  te.entryPoint = h.AddressOfEntryPoint;
  te.baseOfCode = h.BaseOfCode;
  te.imageBase = h.ImageBase;
  te.relocations = {h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress,
                    h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size};
  te.debug = {h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress,
              h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].Size};
  if (te.strippedSize < kTeHeaderSize) {
    throw PeError("StrippedSize " + std::to_string(te.strippedSize) + " is smaller than the TE header");
  }
  const std::uint64_t tableEnd = kTeHeaderSize + std::uint64_t{h.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (tableEnd > bytes.size()) throw PeError("section table lies outside the file");
  // A byte at PE file offset o is at o - (StrippedSize - 40) in the TE file.
  const std::uint64_t moved = te.strippedSize - kTeHeaderSize;
  for (unsigned i = 0; i < h.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER sh;
    std::memcpy(&sh, bytes.data() + kTeHeaderSize + i * sizeof sh, sizeof sh);
    Section s;
    char name[EFI_IMAGE_SIZEOF_SHORT_NAME + 1] = {};
    std::memcpy(name, sh.Name, EFI_IMAGE_SIZEOF_SHORT_NAME);
    s.name = name;
    s.virtualSize = sh.Misc.VirtualSize;
    s.virtualAddress = sh.VirtualAddress;
    s.rawSize = sh.SizeOfRawData;
    s.rawPointer = sh.PointerToRawData;
    s.characteristics = sh.Characteristics;
    if (s.rawSize != 0 &&
        (s.rawPointer < moved + tableEnd || std::uint64_t{s.rawPointer} - moved + s.rawSize > bytes.size())) {
      throw PeError("section " + s.name + " lies outside the file");
    }
    te.sections.push_back(std::move(s));
  }
  return te;
}

}  // namespace pelorin::host::pe
