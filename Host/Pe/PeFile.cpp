#include "Host/Pe/PeFile.h"

#include "Host/Base/Files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pelorin::host::pe {
namespace {

constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDebugEntrySize = 28;

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}

  void Need(uint64_t offset, uint64_t size, const char *what) const {
    // Subtracting instead of adding offset and size keeps a huge size from wrapping past the
    // check. A size of 0 exactly at the end of the file passes.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw PeError(std::string(what) + " lies outside the file");
    }
  }
  template <typename T>
  T Get(uint64_t offset, const char *what) const {
    Need(offset, sizeof(T), what);
    T value;
    // File offsets need not be aligned for T, hence the copy. The bytes are taken in host order,
    // which suits PE's little-endian fields only on a little-endian host.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  uint16_t U16(uint64_t offset, const char *what) const { return Get<uint16_t>(offset, what); }
  uint32_t U32(uint64_t offset, const char *what) const { return Get<uint32_t>(offset, what); }
  uint64_t U64(uint64_t offset, const char *what) const { return Get<uint64_t>(offset, what); }
  // NUL-terminated string within [offset, offset+max).
  std::string String(uint64_t offset, uint64_t max, const char *what) const {
    Need(offset, 0, what);
    // The search stops at max or at the end of the file, whichever comes first; a string whose NUL
    // lies beyond that throws.
    uint64_t end = std::min<uint64_t>(bytes_.size(), offset + max);
    for (uint64_t i = offset; i < end; ++i) {
      if (bytes_[i] == 0) {
        return std::string(reinterpret_cast<const char *>(bytes_.data() + offset), i - offset);
      }
    }
    throw PeError(std::string(what) + " has no terminating NUL");
  }

 private:
  // Only a reference is held, so the vector must outlive the reader and stay unchanged while it is
  // in use.
  const std::vector<uint8_t> &bytes_;
};

}  // namespace

const Section *PeFile::SectionOf(uint32_t rva, uint32_t size) const {
  for (const auto &s : sections) {
    // The larger of both sizes counts, so an RVA in the zero-filled tail still belongs to its
    // section, although RvaToOffset finds no file bytes for it.
    uint64_t extent = std::max(s.virtualSize, s.rawSize);
    if (rva >= s.virtualAddress && uint64_t(rva) + size <= uint64_t(s.virtualAddress) + extent) {
      return &s;
    }
  }
  return nullptr;
}

std::optional<uint32_t> PeFile::RvaToOffset(uint32_t rva, uint32_t size) const {
  if (uint64_t(rva) + size <= sizeOfHeaders) {
    return rva;
  }
  for (const auto &s : sections) {
    // The whole range must be backed by raw data. With a section at RVA 0x2000, raw pointer 0x600
    // and raw size 0x400, RVA 0x2010 gives offset 0x610, while two bytes at 0x23FF give nothing.
    if (rva >= s.virtualAddress && uint64_t(rva) + size <= uint64_t(s.virtualAddress) + s.rawSize) {
      uint64_t offset = uint64_t(s.rawPointer) + (rva - s.virtualAddress);
      if (offset + size <= bytes.size()) {
        return static_cast<uint32_t>(offset);
      }
    }
  }
  return std::nullopt;
}

const DebugEntry *PeFile::CodeView() const {
  for (const auto &e : debugEntries) {
    // Type 2 is CodeView. The signature is set only when Parse recognised the record and read its
    // path, so other entries are passed over.
    if (e.type == 2 && e.codeViewSignature) {
      return &e;
    }
  }
  return nullptr;
}

PeFile PeFile::Load(const std::string &path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadWholeBinaryFile(path, "the image");
  } catch (const FileError &e) {
    throw PeError("cannot open " + path + ": " + e.Reason());
  }
  return Parse(std::move(bytes));
}

PeFile PeFile::Parse(std::vector<uint8_t> data) {
  PeFile pe;
  pe.bytes = std::move(data);
  Reader r(pe.bytes);

  if (r.U16(0, "DOS header") != 0x5A4D) {
    throw PeError("no DOS signature");
  }
  uint32_t nt = r.U32(0x3C, "e_lfanew");
  if (r.U32(nt, "PE signature") != 0x00004550) {
    throw PeError("no PE signature");
  }
  // Widened to 64 bits so that a large header offset cannot wrap in the sums below.
  uint64_t fh = uint64_t(nt) + 4;
  pe.machine = r.U16(fh + 0, "Machine");
  pe.numberOfSections = r.U16(fh + 2, "NumberOfSections");
  uint16_t optionalSize = r.U16(fh + 16, "SizeOfOptionalHeader");
  pe.fileCharacteristics = r.U16(fh + 18, "Characteristics");

  uint64_t opt = fh + 20;
  r.Need(opt, optionalSize, "optional header");
  pe.magic = r.U16(opt, "Magic");
  // Size of the optional header before its data directory. PE32+ has 16 bytes more because its
  // stack and heap sizes are 8 bytes wide.
  uint64_t fixed;
  if (pe.magic == 0x20B) {
    fixed = 112;
    pe.imageBase = r.U64(opt + 24, "ImageBase");
    pe.numberOfRvaAndSizes = r.U32(opt + 108, "NumberOfRvaAndSizes");
  } else if (pe.magic == 0x10B) {
    fixed = 96;
    pe.imageBase = r.U32(opt + 28, "ImageBase");
    pe.numberOfRvaAndSizes = r.U32(opt + 92, "NumberOfRvaAndSizes");
  } else {
    throw PeError("unknown optional header magic");
  }
  // Sixteen directories in PE32+ need 112 + 16 * 8 = 240 bytes. As optionalSize is a 16-bit field,
  // this also bounds the directory loop below.
  if (optionalSize < fixed || fixed + uint64_t(pe.numberOfRvaAndSizes) * 8 > optionalSize) {
    throw PeError("optional header too small for its data directory");
  }
  // From here the offsets are the same in both formats: PE32's BaseOfData and 4-byte ImageBase
  // fill the space of the 8-byte ImageBase.
  pe.entryPoint = r.U32(opt + 16, "AddressOfEntryPoint");
  pe.sectionAlignment = r.U32(opt + 32, "SectionAlignment");
  pe.fileAlignment = r.U32(opt + 36, "FileAlignment");
  pe.sizeOfImage = r.U32(opt + 56, "SizeOfImage");
  pe.sizeOfHeaders = r.U32(opt + 60, "SizeOfHeaders");
  pe.subsystem = r.U16(opt + 68, "Subsystem");
  pe.dllCharacteristics = r.U16(opt + 70, "DllCharacteristics");
  for (uint32_t i = 0; i < pe.numberOfRvaAndSizes; ++i) {
    pe.directories.push_back(
        {r.U32(opt + fixed + 8 * i, "data directory"), r.U32(opt + fixed + 8 * i + 4, "data directory")});
  }

  // The table starts after the declared optional header size, not after the last directory.
  uint64_t table = opt + optionalSize;
  r.Need(table, uint64_t(pe.numberOfSections) * 40, "section table");
  for (uint16_t i = 0; i < pe.numberOfSections; ++i) {
    uint64_t s = table + 40ULL * i;
    Section section;
    // The ninth byte stays 0 and ends names that use all eight.
    char name[9] = {};
    std::memcpy(name, pe.bytes.data() + s, 8);
    section.name = name;
    section.virtualSize = r.U32(s + 8, "section");
    section.virtualAddress = r.U32(s + 12, "section");
    section.rawSize = r.U32(s + 16, "section");
    section.rawPointer = r.U32(s + 20, "section");
    section.characteristics = r.U32(s + 36, "section");
    r.Need(section.rawPointer, section.rawSize, "section raw data");
    if (uint64_t(section.virtualAddress) + std::max(section.virtualSize, section.rawSize) > pe.sizeOfImage) {
      throw PeError("section " + section.name + " ends beyond SizeOfImage");
    }
    pe.sections.push_back(section);
  }

  // Base relocations: blocks of (page RVA, block size, entries).
  DataDirectory relocDir = pe.Directory(kDirBaseReloc);
  if (relocDir.size != 0) {
    auto base = pe.RvaToOffset(relocDir.rva, relocDir.size);
    if (!base) {
      throw PeError("base relocation table outside the file");
    }
    uint64_t pos = *base;
    uint64_t end = pos + relocDir.size;
    while (pos < end) {
      uint32_t page = r.U32(pos, "relocation block");
      uint32_t blockSize = r.U32(pos + 4, "relocation block");
      // A block size below its own 8-byte header is refused; 0 would keep the loop from ever
      // advancing. Entries are 2 bytes each, so the size must be even.
      if (blockSize < 8 || pos + blockSize > end || (blockSize % 2) != 0) {
        throw PeError("malformed relocation block");
      }
      for (uint64_t e = pos + 8; e < pos + blockSize; e += 2) {
        uint16_t entry = r.U16(e, "relocation entry");
        uint16_t type = entry >> 12;
        if (type == 0) {
          continue;  // padding
        }
        // The top four bits are the type, the rest the offset in the page: entry 0xA123 on page
        // 0x1000 gives RVA 0x1123, type 10.
        pe.relocations.push_back({page + (entry & 0x0FFFU), type});
      }
      pos += blockSize;
    }
  }

  // Imports: descriptors until an all-zero one.
  DataDirectory importDir = pe.Directory(kDirImport);
  if (importDir.size != 0) {
    // Only the first descriptor is translated; the following ones are read at consecutive file
    // offsets, and the terminator, not the directory size, ends the walk.
    auto base = pe.RvaToOffset(importDir.rva, 20);
    if (!base) {
      throw PeError("import table outside the file");
    }
    for (uint64_t d = *base;; d += 20) {
      uint32_t lookup = r.U32(d, "import descriptor");
      uint32_t nameRva = r.U32(d + 12, "import descriptor");
      uint32_t thunk = r.U32(d + 16, "import descriptor");
      if (lookup == 0 && nameRva == 0 && thunk == 0) {
        break;
      }
      ImportedModule module;
      auto nameOffset = pe.RvaToOffset(nameRva, 1);
      if (!nameOffset) {
        throw PeError("import name outside the file");
      }
      module.name = r.String(*nameOffset, 4096, "import name");
      // When the lookup table RVA is 0, the address table is used, which holds the same entries in
      // an unbound file.
      auto list = pe.RvaToOffset(lookup != 0 ? lookup : thunk, 8);
      if (!list) {
        throw PeError("import lookup table outside the file");
      }
      bool wide = pe.magic == 0x20B;
      for (uint64_t t = *list;; t += wide ? 8 : 4) {
        uint64_t value = wide ? r.U64(t, "import thunk") : r.U32(t, "import thunk");
        if (value == 0) {
          break;
        }
        // The top bit of a thunk marks an import by ordinal: in PE32+, 0x8000000000000010 becomes
        // "#16".
        uint64_t ordinalFlag = wide ? (1ULL << 63) : (1ULL << 31);
        if (value & ordinalFlag) {
          module.functions.push_back("#" + std::to_string(value & 0xFFFF));
        } else {
          // The entry is a 2-byte hint followed by the name, so 3 bytes are the least it can take,
          // counting the NUL.
          auto hint = pe.RvaToOffset(static_cast<uint32_t>(value & 0x7FFFFFFF), 3);
          if (!hint) {
            throw PeError("import name entry outside the file");
          }
          module.functions.push_back(r.String(*hint + 2, 4096, "import function name"));
        }
      }
      pe.imports.push_back(std::move(module));
    }
  }

  // Debug directory.
  DataDirectory debugDir = pe.Directory(kDirDebug);
  if (debugDir.size != 0) {
    if (debugDir.size % kDebugEntrySize != 0) {
      throw PeError("debug directory size is not a multiple of 28");
    }
    auto base = pe.RvaToOffset(debugDir.rva, debugDir.size);
    if (!base) {
      throw PeError("debug directory outside the file");
    }
    for (uint64_t e = *base; e < *base + debugDir.size; e += kDebugEntrySize) {
      DebugEntry entry;
      entry.type = r.U32(e + 12, "debug entry");
      entry.sizeOfData = r.U32(e + 16, "debug entry");
      entry.rva = r.U32(e + 20, "debug entry");
      entry.fileOffset = r.U32(e + 24, "debug entry");
      if (entry.type == 2 && entry.sizeOfData >= 4) {
        // CodeView data is found by its file offset, not its RVA, so it need not lie in a section.
        r.Need(entry.fileOffset, entry.sizeOfData, "CodeView data");
        uint32_t signature = r.U32(entry.fileOffset, "CodeView signature");
        // Bytes before the path: RSDS has signature, GUID and age (4 + 16 + 4), NB10 four 4-byte
        // fields, MTOC signature and UUID (4 + 16).
        uint32_t header = signature == kCodeViewRsds   ? 24
                          : signature == kCodeViewNb10 ? 16
                          : signature == kCodeViewMtoc ? 20
                                                       : 0;
        // An unknown signature, or a record with no bytes after its header, keeps its entry but
        // gets no signature or path.
        if (header != 0 && entry.sizeOfData > header) {
          entry.codeViewSignature = signature;
          entry.pdbPath = r.String(uint64_t(entry.fileOffset) + header, entry.sizeOfData - header, "PDB path");
        }
      }
      pe.debugEntries.push_back(std::move(entry));
    }
  }
  return pe;
}

}  // namespace pelorin::host::pe
