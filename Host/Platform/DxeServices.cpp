// The DXE services table (Pi/PiDxeCis.h) in the configuration table.
// ProcessFirmwareVolume is served as EDK II's DXE core serves it: the
// volume is read where it lies (FvLength bytes from its header; the size
// argument is not used), a header without the "_FVH" signature or at an
// address its alignment attribute does not allow is EFI_VOLUME_CORRUPTED
// with no handle, and a volume the DXE core's walk calls corrupted
// (Host/Formats/FfsWalk.h) gets no FV2: EFI_VOLUME_CORRUPTED. Otherwise
// FV2 is installed on a new handle (protocol notifications fire), over a
// copy of the volume taken at the call. Memory the platform does not know
// (ReadPhysical) is EFI_INVALID_PARAMETER. Every other member is NULL, as
// no module of this tree calls it.

#include <Guid/DxeServices.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Host/Base/Guid.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/LeBytes.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Platform/Internal.h"
#include "Host/Platform/KnownGuids.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

namespace {

std::string Address(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

EFI_STATUS EFIAPI DsProcessFirmwareVolume(const VOID *FirmwareVolumeHeader, UINTN Size,
                                          EFI_HANDLE *FirmwareVolumeHandle) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "DS.ProcessFirmwareVolume");
  if (call.Tracing()) call.Args(Address(FirmwareVolumeHeader) + " Size=" + std::to_string(Size));
  if (call.Faulted()) return call.Return(call.FaultStatus());
  return call.Return(p.DoProcessFirmwareVolume(FirmwareVolumeHeader, FirmwareVolumeHandle));
}

}  // namespace

void Platform::BuildDxeServices() {
  dxeServices_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxeServices_.Hdr.Revision = (1u << 16) | 70u;
  dxeServices_.Hdr.HeaderSize = sizeof(dxeServices_);
  dxeServices_.ProcessFirmwareVolume = DsProcessFirmwareVolume;
  dxeServices_.Hdr.CRC32 = HostCrc32(reinterpret_cast<const uint8_t *>(&dxeServices_), sizeof(dxeServices_));
}

EFI_STATUS Platform::DoProcessFirmwareVolume(const void *header, EFI_HANDLE *handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  *handle = nullptr;
  const auto address = reinterpret_cast<uint64_t>(header);
  std::vector<uint8_t> image(fv::kHdrBlockMap);
  if (header == nullptr || !ReadPhysical(address, image.size(), image.data())) {
    NoteAnomaly("ProcessFirmwareVolume",
                "volume header at " + Address(header) + " is not in memory the platform knows");
    return EFI_INVALID_PARAMETER;
  }
  if (Get32(image, fv::kHdrSignature) != fv::kFvSignature) return EFI_VOLUME_CORRUPTED;
  const uint32_t attributes = Get32(image, fv::kHdrAttributes);
  if ((attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0) {
    uint64_t alignment = uint64_t{1} << ((attributes & EFI_FVB2_ALIGNMENT) >> 16);
    if (alignment < fv::kFileAlignment) alignment = fv::kFileAlignment;
    if (address % alignment != 0) return EFI_VOLUME_CORRUPTED;
  }
  const uint64_t length = Get64(image, fv::kHdrFvLength);
  if (length < image.size() || length > SIZE_MAX) return EFI_VOLUME_CORRUPTED;
  image.resize(static_cast<size_t>(length));
  if (!ReadPhysical(address, image.size(), image.data())) {
    NoteAnomaly("ProcessFirmwareVolume",
                "volume of " + std::to_string(length) + " bytes at " + Address(header) + " runs out of known memory");
    return EFI_INVALID_PARAMETER;
  }
  std::optional<ParsedFv> parsed = ParseFv(image);
  if (!parsed) return EFI_VOLUME_CORRUPTED;
  processedVolumes_.push_back(std::make_unique<Fv2Volume>(std::move(*parsed)));
  *handle = InstallProtocol(guids::kFirmwareVolume2Protocol, processedVolumes_.back()->Interface());
  return EFI_SUCCESS;
}

}  // namespace pelorin::host
