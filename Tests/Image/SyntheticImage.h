// Synthetic PE32, PE32+ and TE images in their loaded (mapped) layout,
// for the PDB-path and module-name cases: a debug directory with the
// entries asked for, CodeView data after it, and nothing beyond the last
// byte of that data, so that SizeOfImage (or a TE image's section extent)
// ends exactly at the end of the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

enum class ImageForm { Pe32Plus, Pe32, Pe32PlusNoDos, Te };

inline constexpr uint32_t kSigRsds = 0x53445352;
inline constexpr uint32_t kSigNb10 = 0x3031424E;
inline constexpr uint32_t kSigMtoc = 0x434F544D;

struct DebugSpec {
  uint32_t type = 2;              // 2 CodeView, 4 Misc, 16 Repro
  uint32_t signature = kSigRsds;  // CodeView only
  std::string path;               // CodeView only; written with its NUL
};

struct SyntheticImage {
  std::vector<uint8_t> bytes;
  ImageForm form{};
  size_t ntOffset = 0;        // PE signature (PE forms)
  size_t optionalOffset = 0;  // optional header (PE forms)
  size_t sectionTableOffset = 0;
  size_t debugDirOffset = 0;             // debug directory, in the buffer
  size_t debugDirectoryEntryOffset = 0;  // the data directory entry of the debug directory
  std::vector<size_t> dataOffsets;       // each entry's data, in the buffer
  std::vector<size_t> pathOffsets;       // each CodeView entry's path, in the buffer
  uint32_t rvaAdjust = 0;                // TE: StrippedSize - 40

  uint8_t *Data() { return bytes.data(); }
  size_t EntryOffset(size_t index) const { return debugDirOffset + 28 * index; }

  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }
  template <typename T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
};

SyntheticImage BuildImage(ImageForm form, const std::vector<DebugSpec> &entries);

// One RSDS entry with `path`.
inline SyntheticImage BuildImageWithPath(const std::string &path, ImageForm form = ImageForm::Pe32Plus) {
  return BuildImage(form, {DebugSpec{2, kSigRsds, path}});
}

}  // namespace pelorin::test
