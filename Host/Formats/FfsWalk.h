// The walk over a volume's FFS files that EDK II's DXE core makes before it
// produces FV2 for the volume, shared by the volume parser (what the
// emulated FV2 serves) and the flash reader (`pelorin-sim fv list`):
//
//   - files start 8-byte aligned after the extended header when there is
//     one, else after the volume header, and follow each other 8-byte
//     aligned while a whole 24-byte header fits before the volume's end;
//   - 24 erased bytes (erase polarity 1: 0xFF, else 0x00) start the free
//     space: the walk ends there;
//   - the file's state is the highest state bit set, after inverting the
//     byte when the erase polarity is 1;
//   - a header in state HEADER_CONSTRUCTION or HEADER_INVALID is stepped
//     over: 24 bytes, or 32 when its large-file attribute is set, whatever
//     its size says;
//   - a header in state HEADER_VALID, DATA_VALID, MARKED_FOR_UPDATE or
//     DELETED must have a right header checksum; any other state (no bit
//     set, 0x40, 0x80), or a wrong checksum, makes the volume corrupted;
//   - such a file's data must be valid: state DATA_VALID, MARKED_FOR_UPDATE
//     or DELETED, and the data checksum right (the 8-bit sum under
//     FFS_ATTRIB_CHECKSUM, else 0xAA); a HEADER_VALID file (data never
//     completed) or a wrong data checksum makes the volume corrupted,
//     deleted files included;
//   - a large file in a volume that is not FFS3 is stepped over (after its
//     checks), a DELETED file is stepped over, every other file (pad files
//     included) is in the volume's file list.
//
// A corrupted volume gets no FV2 from the DXE core. Where the DXE core
// would read outside the volume or loop (a file smaller than its header,
// a file or a large header that runs past the volume's end), the walk
// calls the volume corrupted as well.
//
// The walk goes on past a corruption where the file's size still fits the
// volume (a wrong header or data checksum, data that is not valid), so
// that a listing can show the rest; the first fault is the one the DXE
// core stops at.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelorin::host {

struct FfsWalkStep {
  enum class Kind {
    kFile,              // in the file list (pad files included)
    kDataNotValid,      // header valid, data not: a fault (see FfsWalk::faults)
    kDeleted,           // stepped over
    kHeaderNotValid,    // HEADER_CONSTRUCTION or HEADER_INVALID: one header stepped over
    kLargeFileNotFfs3,  // a large file in an FFS2 volume: stepped over
  };
  Kind kind = Kind::kFile;
  std::size_t offset = 0;        // of the header, in the volume
  std::size_t headerSize = 0;    // 24, or 32 for a large file
  std::size_t size = 0;          // the file's size; for kHeaderNotValid the bytes stepped over
  std::uint8_t state = 0;        // the logical state byte (erase polarity removed)
  bool headerChecksumOk = true;  // false: a fault (see FfsWalk::faults)
  bool dataChecksumOk = true;    // false: a fault
};

struct FfsWalkFault {
  std::size_t offset = 0;  // in the volume
  std::string message;
};

struct FfsWalk {
  std::vector<FfsWalkStep> steps;    // in volume order
  std::vector<FfsWalkFault> faults;  // what makes the volume corrupted; the first is where the DXE core stops
  bool freeSpace = false;            // the walk ended at erased bytes
  std::size_t end = 0;               // where the walk ended: the free space, the volume's end or the last fault
  bool Corrupted() const { return !faults.empty(); }
};

// `volume` is the whole volume (FvLength bytes), its header already
// checked; `erasePolarity` and `ffs3` come from that header.
FfsWalk WalkFfsFiles(std::span<const std::uint8_t> volume, bool erasePolarity, bool ffs3);

// Where the walk starts: 8-byte aligned after the extended header when the
// header names one that fits the volume, else after the volume header.
std::size_t FfsFirstFileOffset(std::span<const std::uint8_t> volume);

// Why the DXE core gives no FV2 for a volume whose EFI_FVB2_READ_STATUS
// attribute is clear: its block protocol refuses every read, the volume
// header's included.
inline constexpr const char *kReadStatusClear =
    "EFI_FVB2_READ_STATUS is clear: the DXE core can read nothing of the volume and installs no FV2 for it";

// "DATA_VALID", "HEADER_INVALID", ...; "undefined" for a state byte with
// no defined bit highest.
std::string FfsStateName(std::uint8_t state);
// The name and the byte: "HEADER_INVALID (0x27)".
std::string FfsStateText(std::uint8_t state);

}  // namespace pelorin::host
