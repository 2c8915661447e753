// Reader of whole flash images as firmware engineers have them: every
// firmware volume in the image, found by its "_FVH" signature at 8-byte
// steps (the alignment the header's 64-bit fields need) with a valid header
// checksum; each volume's FFS2/FFS3 files (large files and pad files
// included) and their sections; encapsulations opened: FIRMWARE_VOLUME_IMAGE
// sections hold nested volumes, GUID-defined sections are decoded (EDK II's
// LZMA and Brotli, the CRC32 check; one whose processing-required bit is
// clear is read in place), COMPRESSION sections without compression are
// read in place, those of EFI standard compression decoded. Files are
// walked as EDK II's DXE core walks them (Host/Formats/FfsWalk.h): what it
// steps over is noted, a volume it calls corrupted is marked so with the
// offset and the reason. What cannot be read is kept in the tree with the reason:
// a file with a wrong checksum is listed and flagged, a section that cannot
// be opened is listed with its GUID, a malformed region ends only its own
// volume or section list. The files the walk does not list (deleted,
// header or data not valid) are kept apart, with their state. The text
// listing and the JSON of `pelorin-sim fv list` are both rendered from this
// tree, with GUID names (GuidNames.h) and the image sections' PE and TE
// facts (filled in by Host/Pe/ImageFacts.h) when there are any.
//
// Offsets are relative to the image given, except below a section that was
// decoded into new bytes: there they are relative to that section's
// decoded data.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Formats/FvDescription.h"
#include "Host/Formats/GuidNames.h"

namespace pelorin::host {

struct FlashVolume;

// What the headers of an image section say (PE32 and PIC sections hold a
// PE32+ or PE32 image, TE sections a TE image). The reader leaves it
// empty; AddImageFacts (Host/Pe/ImageFacts.h) fills it in.
struct SectionImageFacts {
  std::string format;  // "PE32+", "PE32" or "TE"
  std::uint16_t machine = 0;
  std::uint16_t subsystem = 0;
  std::uint32_t entryPoint = 0;  // AddressOfEntryPoint, an RVA of the image (for TE, of the PE image it was made from)
  // SizeOfImage; for TE, which records none, the end of its highest
  // section (VirtualAddress + VirtualSize)
  std::uint64_t imageSize = 0;
  std::optional<std::uint32_t> sectionAlignment;  // not recorded in a TE header
  bool te = false;
};

struct FlashSection {
  std::uint8_t type = 0;
  std::size_t offset = 0;              // of the section header
  std::size_t length = 0;              // the header's Size (header included)
  std::size_t headerSize = 0;          // up to the section's data (or the GUID-defined DataOffset)
  std::span<const std::uint8_t> data;  // after the header (GUID-defined: from DataOffset)
  // GUID_DEFINED
  std::optional<EFI_GUID> guidDefinition;
  std::uint16_t guidAttributes = 0;
  // COMPRESSION
  std::optional<std::uint8_t> compressionType;
  // Encapsulations: whether the contents were read; when they were not,
  // why; `decodedSize` for contents decoded into new bytes.
  std::optional<bool> opened;
  bool unreadable = false;  // not opened because its own data is malformed or does not decode
  std::string reason;
  std::optional<std::size_t> decodedSize;
  // The decoded contents (held in FlashImage::buffers), when decodedSize is set.
  std::span<const std::uint8_t> decoded;
  std::vector<FlashSection> sections;  // an opened encapsulation's sections
  std::vector<FlashVolume> volumes;    // FIRMWARE_VOLUME_IMAGE: the volume inside
  std::optional<AcpiTableInfo> acpi;   // RAW holding an ACPI table
  std::optional<std::string> text;     // USER_INTERFACE and VERSION strings
  std::vector<std::string> problems;   // in the section's contents
  // PE32, PIC and TE sections, after AddImageFacts: the image's facts, or
  // why its headers cannot be read.
  std::optional<SectionImageFacts> image;
  std::string imageProblem;
};

// Where a file stands in the DXE core's walk (Host/Formats/FfsWalk.h):
// in its file list, or one of the files it does not list.
enum class FlashFileState : std::uint8_t {
  kListed,
  kDeleted,            // state DELETED: stepped over
  kHeaderInvalid,      // state HEADER_INVALID: its header stepped over
  kUnderConstruction,  // state HEADER_CONSTRUCTION: its header stepped over
  kDataNotValid,       // state HEADER_VALID, the data never completed: the volume is corrupted
  kLargeFileNotFfs3,   // a large file in a volume that is not FFS3: stepped over
};

// "deleted", "header-invalid", "under-construction", "data-not-valid",
// "large-file-not-ffs3" ("listed" for kListed).
const char *FlashFileStateName(FlashFileState state);

struct FlashFile {
  EFI_GUID guid{};
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;      // FFS_ATTRIB_*
  std::size_t offset = 0;           // of the file header
  std::size_t size = 0;             // the header's size (header included)
  std::size_t headerSize = 0;       // 24, or 32 for a large file
  std::optional<std::string> name;  // from its USER_INTERFACE section
  bool headerChecksumOk = true;
  bool dataChecksumOk = true;
  bool ChecksumOk() const { return headerChecksumOk && dataChecksumOk; }
  std::span<const std::uint8_t> data;  // after the header
  std::vector<FlashSection> sections;
  std::vector<std::string> problems;  // in the file's sections
  FlashFileState state = FlashFileState::kListed;
  std::uint8_t stateByte = 0;  // the logical state (erase polarity removed)
};

struct FlashVolume {
  std::size_t offset = 0;
  std::uint64_t length = 0;             // FvLength
  std::span<const std::uint8_t> bytes;  // the whole volume (cut at the end of a truncated image)
  EFI_GUID fileSystem{};
  bool ffs = false;  // FFS2 or FFS3: holds files
  bool ffs3 = false;
  std::uint32_t attributes = 0;
  bool erasePolarity = false;
  std::uint16_t headerLength = 0;
  std::optional<EFI_GUID> fvName;
  std::vector<FlashFile> files;
  // The files the DXE core's walk does not list (deleted, header not
  // valid, data not valid, large outside FFS3), in volume order, each
  // with its state. A header that is not valid gives the fields it holds
  // and no sections (its size is not to be trusted); the others are read
  // as listed files are. Nothing in them is a fault of the tree.
  std::vector<FlashFile> unlisted;
  std::vector<std::string> problems;  // "offset 0x...: ..." in the volume
  // What the DXE core's walk steps over (headers not valid, deleted files,
  // large files outside FFS3), "offset 0x...: ..."; not faults.
  std::vector<std::string> skipped;
  // The first fault for which the DXE core calls the volume corrupted and
  // installs no FV2 for it, "offset 0x...: ..." (also among the faults).
  std::optional<std::string> corrupted;
};

// Bounds on what the reader does for an image: a bomb of nested
// compressed sections ends at these, with the reason in the tree.
struct FlashReadLimits {
  std::uint64_t sectionOutput = 256ull << 20;  // the most one decoded section may declare
  std::uint64_t totalOutput = 1ull << 30;      // all decoded bytes of one image
  unsigned depth = 24;                         // nested encapsulations and volumes
};

class FlashImage {
 public:
  std::vector<FlashVolume> volumes;
  std::vector<std::string> problems;  // of the scan: headers that are not valid volumes
  // Decoded section contents the tree points into.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;
  std::uint64_t decodedBytes = 0;
};

// The tree of `image`, which must outlive the result.
FlashImage ReadFlashImage(std::span<const std::uint8_t> image, const FlashReadLimits &limits = {});

// The volumes an EDK II DXE core would produce FV2 instances for, in the
// order it would install them. The DXE core starts from the volumes PEI
// reported in FV HOBs, in HOB order (`hobVolumes`, volumes of the tree
// found by FvName; when empty, every top-level FFS volume in image order,
// as for a platform whose PEI reports each flash volume). Then, as the
// dispatcher's FV2 notification reads each new volume, every
// FIRMWARE_VOLUME_IMAGE file in it (file order) yields the volumes of its
// FIRMWARE_VOLUME_IMAGE sections (section order, through encapsulations),
// which are installed after the volumes already waiting: breadth first.
// FV image files with a DXE_DEPEX section are extracted once the
// dispatcher finds their dependencies met; here, after every volume of
// files without one. Volumes without an FFS file system get no FV2.
std::vector<const FlashVolume *> DxeVolumeOrder(const FlashImage &image, std::span<const EFI_GUID> hobVolumes = {});

// The first volume of the tree (depth first) with that FvName.
const FlashVolume *FindVolumeByName(const FlashImage &image, const EFI_GUID &fvName);

// What a listing shows beyond the tree itself.
struct FlashListing {
  // Names of the GUIDs shown (files, GUID-defined sections, volume names
  // and file systems); none when null.
  const GuidNames *names = nullptr;
  // Also the files the DXE core does not list (FlashVolume::unlisted),
  // among the others in volume order, marked with their state.
  bool all = false;
};

// `pelorin-sim fv list`: a tree as text, and the JSON
//   {"volumes": [{"offset", "length", "fileSystem", "fileSystemName"?, "fvName",
//     "fvNameName"?, "corrupted"?, "skipped"?, "problems"?, "files": [
//     {"guid", "guidName"?, "type", "name", "offset", "size", "checksumOk",
//      "state"?, "stateByte"?, "sections": [
//       {"type", "offset", "length", "guidDefinition"?, "guidDefinitionName"?,
//        "opened"?, "reason"?, "sections"?, "volumes"?,
//        "acpi"?: {"signature", "oemTableId", "length"}, "text"?,
//        "pe"?: {"format", "machine", "subsystem", "entryPoint", "imageSize",
//                "sectionAlignment", "te"}, "peProblem"?}]}]}]}
// A "...Name" key is there when the listing's names know that GUID; the
// files the DXE core does not list (listing.all) carry "state".
std::string FlashImageText(const FlashImage &image, const FlashListing &listing = {});
nlohmann::json FlashImageJson(const FlashImage &image, const FlashListing &listing = {});

// "X64", "IA32", "AARCH64", ...; else the number in hex.
std::string PeMachineName(std::uint16_t machine);
// "EFI_APPLICATION", "EFI_BOOT_SERVICE_DRIVER", ...; else the number.
std::string PeSubsystemName(std::uint16_t subsystem);

// What does not hold in the tree, each "offset 0x...: ...", in tree order:
// every problem recorded (image, volume, file, section), every wrong file
// checksum, and every encapsulation left shut by its own data (a header
// too short, a stream that does not decode, a decoding bound). Sections in
// a form this reader does not decode (Tiano, a GUID it does not know) and
// unchecked signatures are not faults.
std::vector<std::string> FlashImageFaults(const FlashImage &image);

// Reads a file with ReadFlashImage; the tree keeps the bytes. A file that
// cannot be read throws FileError (Host/Base/Files.h).
struct LoadedFlashImage {
  std::vector<std::uint8_t> bytes;
  FlashImage tree;
};
std::unique_ptr<LoadedFlashImage> LoadFlashImage(const std::filesystem::path &path, const FlashReadLimits &limits = {});

// The name of a GUID-defined section's definition, when it is one this
// reader knows ("LZMA", "Brotli", "Tiano", "CRC32"), else empty.
std::string GuidedSectionName(const EFI_GUID &definition);

}  // namespace pelorin::host
