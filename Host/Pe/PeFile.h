// A reader of PE32/PE32+ image files: headers, sections, base relocations,
// imports and the debug directory, each bounds-checked against the file.
//
// It works on the file form (RVAs are turned into file offsets through the
// section table). Anything inconsistent throws PeError with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::host::pe {

class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Section {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawPointer = 0;
  uint32_t characteristics = 0;

  bool Executable() const { return (characteristics & 0x20000000U) != 0; }
  bool Writable() const { return (characteristics & 0x80000000U) != 0; }
  bool Readable() const { return (characteristics & 0x40000000U) != 0; }
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct BaseRelocation {
  uint32_t rva = 0;   // address patched
  uint16_t type = 0;  // 10 = DIR64, 3 = HIGHLOW
};

struct ImportedModule {
  std::string name;
  std::vector<std::string> functions;  // names, or "#<ordinal>"
};

struct DebugEntry {
  uint32_t type = 0;  // 2 = CodeView
  uint32_t sizeOfData = 0;
  uint32_t rva = 0;
  uint32_t fileOffset = 0;
  std::optional<uint32_t> codeViewSignature;  // CodeView entries only
  std::string pdbPath;                        // CodeView NB10/RSDS/MTOC
};

inline constexpr uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
inline constexpr uint32_t kCodeViewNb10 = 0x3031424E;  // "NB10"
inline constexpr uint32_t kCodeViewMtoc = 0x434F544D;  // "MTOC"

struct PeFile {
  // File header
  uint16_t machine = 0;
  uint16_t numberOfSections = 0;
  uint16_t fileCharacteristics = 0;
  // Optional header
  uint16_t magic = 0;
  uint32_t entryPoint = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  uint32_t numberOfRvaAndSizes = 0;
  std::vector<DataDirectory> directories;  // NumberOfRvaAndSizes entries

  std::vector<Section> sections;
  std::vector<BaseRelocation> relocations;
  std::vector<ImportedModule> imports;
  std::vector<DebugEntry> debugEntries;
  std::vector<uint8_t> bytes;  // the whole file

  // Parses a file image; throws PeError.
  static PeFile Parse(std::vector<uint8_t> bytes);
  static PeFile Load(const std::string &path);

  DataDirectory Directory(unsigned index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }
  // The section holding [rva, rva+size), if any.
  const Section *SectionOf(uint32_t rva, uint32_t size = 1) const;
  // File offset of [rva, rva+size) when it lies in a section's raw data
  // (or in the headers).
  std::optional<uint32_t> RvaToOffset(uint32_t rva, uint32_t size) const;
  const DebugEntry *CodeView() const;
};

}  // namespace pelorin::host::pe
