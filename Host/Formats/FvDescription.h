// Firmware volumes described in JSON (for `pelorin-sim fv build` and the
// fixtures), and listings of a parsed volume. The format (documented in
// docs/Tools.md, "Firmware volume descriptions"):
//
//   { "fileSystem": "FFS2" | "FFS3" | "<guid>",    default FFS2
//     "erasePolarity": 1,                            1 (default) or 0
//     "blockSize": 4096, "length": 8192,             length optional
//     "attributes": "0x00030C06",                    EFI_FVB2_*, optional
//     "files": [
//       { "guid": "<guid>", "type": "FREEFORM",      PI name without prefix, or a number
//         "attributes": 0,                           FFS_ATTRIB_*
//         "checksum": false,                         FFS_ATTRIB_CHECKSUM with a data checksum
//         "state": "0x07",                           logical EFI_FILE_* bits
//         "sections": [ { "type": "RAW", "hex": "..." | "file": "x.aml" } ],
//         "hex": "..." | "file": "..."               the file's data instead of sections
//       } ] }

#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"

namespace pelorin::host {

// Throws DescriptionError naming the place; relative file names are taken
// from `baseDir`.
FvSpec ParseFvDescription(const nlohmann::json &description, const std::string &place,
                          const std::filesystem::path &baseDir);

// The listing of `pelorin-sim fv list` for a parsed volume (FlashImageText
// of its bytes); raw sections that hold an ACPI table show its signature,
// OEM table ID and length.
std::string ListFv(const ParsedFv &volume);

// Signature, OEM table ID and Length of an ACPI table at the start of
// `data`, when `data` holds at least a 36-byte description header with a
// printable signature.
struct AcpiTableInfo {
  std::string signature;
  std::string oemTableId;
  std::uint32_t length = 0;
};
std::optional<AcpiTableInfo> AcpiTableAt(std::span<const std::uint8_t> data);

}  // namespace pelorin::host
