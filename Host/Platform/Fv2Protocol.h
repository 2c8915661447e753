// EFI_FIRMWARE_VOLUME2_PROTOCOL instances over parsed firmware volume
// images. GetNextFile, ReadFile and ReadSection follow the PI contract
// (volume 3, "Firmware Volume2 Protocol") as EDK II's DXE core keeps it:
// the files are the parsed volume's (the DXE core's walk, pad files never
// handed out), GetNextFile takes file types up to 0x0F, and a volume whose
// EFI_FVB2_READ_STATUS is clear gives EFI_ACCESS_DENIED from GetNextFile
// and no file to the reads. The other members return EFI_UNSUPPORTED.
// Every call goes through the current platform's trace and fault
// injection under the names "FV2.<member>", and buffers the volume
// allocates come from the platform's boot-services pool (gBS->AllocatePool,
// EfiBootServicesData), so they count in the pool accounting.

#pragma once

#include <PiDxe.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdint>
#include <memory>

#include "Host/Formats/FvParser.h"

namespace pelorin::host {

class Fv2Volume {
 public:
  explicit Fv2Volume(ParsedFv volume);
  ~Fv2Volume();
  Fv2Volume(const Fv2Volume &) = delete;
  Fv2Volume &operator=(const Fv2Volume &) = delete;

  // The interface to install under gEfiFirmwareVolume2ProtocolGuid.
  void *Interface();
  const ParsedFv &Volume() const { return volume_; }

  // The volume behind an interface pointer; NULL for a pointer that is not
  // one of these instances.
  static Fv2Volume *FromInterface(const void *interface);

  // The services without trace and fault injection (the EFIAPI members
  // wrap these).
  EFI_STATUS GetNextFile(VOID *key, EFI_FV_FILETYPE *fileType, EFI_GUID *nameGuid, EFI_FV_FILE_ATTRIBUTES *attributes,
                         UINTN *size) const;
  EFI_STATUS ReadFile(const EFI_GUID *nameGuid, VOID **buffer, UINTN *bufferSize, EFI_FV_FILETYPE *foundType,
                      EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus) const;
  EFI_STATUS ReadSection(const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance, VOID **buffer,
                         UINTN *bufferSize, UINT32 *authenticationStatus) const;

 private:
  static constexpr EFI_FV_FILETYPE kLastFileType = 0x0F;  // EFI_FV_FILETYPE_MM_CORE_STANDALONE
  const FvFile *Visible(const EFI_GUID &name) const;      // NULL when the reads cannot see it
  struct Block;
  ParsedFv volume_;
  std::unique_ptr<Block> block_;
};

// The EFI_FV_FILE_ATTRIBUTES that ReadFile reports for a file.
EFI_FV_FILE_ATTRIBUTES Fv2FileAttributes(const ParsedFv &volume, const FvFile &file);

}  // namespace pelorin::host
