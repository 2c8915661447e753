#include "Host/Formats/FfsWalk.h"

#include <cstdio>

#include "Host/Formats/FvFormat.h"
#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

bool Erased(std::span<const std::uint8_t> bytes, std::uint8_t erase) {
  for (std::uint8_t c : bytes) {
    if (c != erase) return false;
  }
  return true;
}

}  // namespace

std::string FfsStateName(std::uint8_t state) {
  switch (fv::HighestStateBit(state)) {
    case fv::kFileHeaderConstruction:
      return "HEADER_CONSTRUCTION";
    case fv::kFileHeaderValid:
      return "HEADER_VALID";
    case fv::kFileDataValid:
      return "DATA_VALID";
    case fv::kFileMarkedForUpdate:
      return "MARKED_FOR_UPDATE";
    case fv::kFileDeleted:
      return "DELETED";
    case fv::kFileHeaderInvalid:
      return "HEADER_INVALID";
    default:
      return "undefined";
  }
}

std::string FfsStateText(std::uint8_t state) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", unsigned{state});
  return FfsStateName(state) + " (" + hex + ")";
}

std::size_t FfsFirstFileOffset(std::span<const std::uint8_t> volume) {
  const std::size_t headerLength = Get16(volume, fv::kHdrHeaderLength);
  std::size_t at = headerLength;
  const std::size_t extOffset = Get16(volume, fv::kHdrExtHeaderOffset);
  if (extOffset != 0 && extOffset + fv::kExtHdrMinSize <= volume.size()) {
    at = extOffset + static_cast<std::size_t>(Get32(volume, extOffset + fv::kExtHdrSize));
  }
  return AlignUp(at, fv::kFileAlignment);
}

FfsWalk WalkFfsFiles(std::span<const std::uint8_t> volume, bool erasePolarity, bool ffs3) {
  FfsWalk walk;
  const std::size_t end = volume.size();
  const std::uint8_t erase = erasePolarity ? 0xFF : 0x00;
  const auto fault = [&walk](std::size_t offset, std::string message) {
    walk.faults.push_back({offset, std::move(message)});
  };
  std::size_t at = FfsFirstFileOffset(volume);
  while (at <= end && end - at >= fv::kFileHeaderSize) {
    walk.end = at;
    if (Erased(volume.subspan(at, fv::kFileHeaderSize), erase)) {
      walk.freeSpace = true;
      return walk;
    }
    FfsWalkStep step;
    step.offset = at;
    step.state = erasePolarity ? static_cast<std::uint8_t>(~volume[at + fv::kFileState]) : volume[at + fv::kFileState];
    const bool large = (volume[at + fv::kFileAttributes] & fv::kFfsAttribLargeFile) != 0;
    step.headerSize = large ? fv::kFileHeader2Size : fv::kFileHeaderSize;
    const std::uint8_t highest = fv::HighestStateBit(step.state);

    if (highest == fv::kFileHeaderConstruction || highest == fv::kFileHeaderInvalid) {
      step.kind = FfsWalkStep::Kind::kHeaderNotValid;
      step.size = step.headerSize;
      walk.steps.push_back(step);
      at += step.headerSize;
      continue;
    }
    if (highest != fv::kFileHeaderValid && highest != fv::kFileDataValid && highest != fv::kFileMarkedForUpdate &&
        highest != fv::kFileDeleted) {
      fault(at + fv::kFileState, "file header in state " + FfsStateText(step.state) +
                                     ", which is neither a valid header nor one to step over");
      return walk;
    }
    if (step.headerSize > end - at) {
      fault(at, "large file header runs past the end of the volume");
      return walk;
    }
    const auto header = volume.subspan(at, step.headerSize);
    step.headerChecksumOk = fv::FileHeaderChecksumOk(header);
    if (!step.headerChecksumOk) fault(at + fv::kFileChecksumHeader, "file header checksum is wrong");
    const std::uint64_t size = large ? Get64(volume, at + fv::kFileExtendedSize) : Get24(volume, at + fv::kFileSize);
    if (size < step.headerSize) {
      fault(at + fv::kFileSize, "file size " + std::to_string(size) + " is smaller than its header");
      return walk;
    }
    if (size > end - at) {
      fault(at + fv::kFileSize, "file of " + std::to_string(size) + " bytes runs past the end of the volume");
      return walk;
    }
    step.size = static_cast<std::size_t>(size);
    const std::size_t next = AlignUp(at + step.size, fv::kFileAlignment);

    if (!step.headerChecksumOk) {
      // Listed as a file whose checksum is wrong; its data is not checked.
      if (highest == fv::kFileDeleted) step.kind = FfsWalkStep::Kind::kDeleted;
    } else if (highest == fv::kFileHeaderValid) {
      step.kind = FfsWalkStep::Kind::kDataNotValid;
      fault(at + fv::kFileState, "file header is valid but its data is not (state " + FfsStateText(step.state) + ")");
    } else {
      step.dataChecksumOk =
          fv::FileDataChecksumOk(header, volume.subspan(at + step.headerSize, step.size - step.headerSize));
      if (!step.dataChecksumOk) {
        fault(at + fv::kFileChecksumFile, (header[fv::kFileAttributes] & fv::kFfsAttribChecksum) != 0
                                              ? "file data checksum is wrong"
                                              : "file data checksum is not 0xAA");
      }
      if (large && !ffs3) {
        step.kind = FfsWalkStep::Kind::kLargeFileNotFfs3;
      } else if (highest == fv::kFileDeleted) {
        step.kind = FfsWalkStep::Kind::kDeleted;
      }
    }
    walk.steps.push_back(step);
    at = next;
  }
  walk.end = at < end ? at : end;
  return walk;
}

}  // namespace pelorin::host
