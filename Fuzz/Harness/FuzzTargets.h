// The fuzz targets. Each takes one input and returns 0; a broken property
// ends the run through FuzzFailure, a memory error through the sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin::fuzz {

using TargetFn = int (*)(const uint8_t *data, size_t size);

// Flash device map queries over an arbitrary map.
int FuzzFlashMap(const uint8_t *data, size_t size);
// InstallApeiSsdt over an arbitrary firmware volume image, or over the
// answers of a scripted FV2 instance.
int FuzzFirmwareVolume(const uint8_t *data, size_t size);
// PeCoffLoaderGetPdbPointer and GetModuleNameFromImage over an arbitrary image.
int FuzzPeImage(const uint8_t *data, size_t size);
// DebugPrint over arbitrary formats and arguments.
int FuzzDebugPrint(const uint8_t *data, size_t size);
// The host's status-code decoder over arbitrary records.
int FuzzStatusCodeDecoder(const uint8_t *data, size_t size);
// The debug-level logic over arbitrary "DebugMessageConfig" data and HOB lists.
int FuzzDebugLevel(const uint8_t *data, size_t size);
// The driver's entry function over arbitrary "Setup" and "ApeiConfig"
// variables and APEI PCD databases.
int FuzzDriverEntry(const uint8_t *data, size_t size);
// The whole flash image reader over arbitrary images and compressed streams.
int FuzzFlashImage(const uint8_t *data, size_t size);
// The EFI standard compression decoder over arbitrary compressed data.
int FuzzEfiCompress(const uint8_t *data, size_t size);

struct TargetInfo {
  std::string_view name;  // directory name under Fuzz/Corpus
  TargetFn fn;
};

inline constexpr TargetInfo kTargets[] = {
    {"flashmap", FuzzFlashMap},       {"fv", FuzzFirmwareVolume},         {"pecoff", FuzzPeImage},
    {"debugprint", FuzzDebugPrint},   {"decoder", FuzzStatusCodeDecoder}, {"debuglevel", FuzzDebugLevel},
    {"driverentry", FuzzDriverEntry}, {"flashimage", FuzzFlashImage},     {"eficompress", FuzzEfiCompress},
};

}  // namespace pelorin::fuzz
