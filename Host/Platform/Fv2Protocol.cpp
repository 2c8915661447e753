#include "Host/Platform/Fv2Protocol.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "Host/Formats/FvFormat.h"
#include "Host/Base/Guid.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

struct Fv2Volume::Block {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;  // first: the interface pointer is the block's address
  Fv2Volume *owner;
};

namespace {

// Live instances, so that an interface pointer can be checked before use.
std::unordered_set<const void *> &LiveBlocks() {
  static std::unordered_set<const void *> blocks;
  return blocks;
}

// Pool of the platform the call runs on.
EFI_STATUS AllocateFromPlatformPool(UINTN size, VOID **buffer) {
  Platform *platform = Platform::CurrentOrNull();
  if (platform == nullptr) return EFI_OUT_OF_RESOURCES;
  return platform->BootServices()->AllocatePool(EfiBootServicesData, size, buffer);
}

std::string PointerArg(const void *p) {
  return p == nullptr ? "NULL" : "ptr";
}

EFI_STATUS EFIAPI GetVolumeAttributesThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.GetVolumeAttributes");
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SetVolumeAttributesThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.SetVolumeAttributes");
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI WriteFileThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                                 EFI_FV_WRITE_FILE_DATA *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.WriteFile");
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetNextFileThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *, EFI_GUID *,
                                   EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.GetNextFile");
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetInfoThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *InformationType, UINTN *,
                               VOID *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.GetInfo", InformationType);
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SetInfoThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *InformationType, UINTN,
                               const VOID *) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) return EFI_UNSUPPORTED;
  ServiceCall call(*p, "FV2.SetInfo", InformationType);
  if (call.Faulted()) return call.Return(call.FaultStatus());
  call.MarkUnsupported();
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ReadFileThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                                UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                UINT32 *AuthenticationStatus) {
  Fv2Volume *volume = Fv2Volume::FromInterface(This);
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) {
    if (volume == nullptr) return EFI_INVALID_PARAMETER;
    return volume->ReadFile(NameGuid, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus);
  }
  ServiceCall call(*p, "FV2.ReadFile", NameGuid);
  if (call.Tracing()) {
    call.Args((NameGuid != nullptr ? GuidToString(*NameGuid) : std::string("NULL")) +
              " Buffer=" + (Buffer == nullptr ? std::string("NULL") : "&" + PointerArg(*Buffer)));
  }
  if (call.Faulted()) return call.Return(call.FaultStatus());
  if (volume == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(volume->ReadFile(NameGuid, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus));
}

EFI_STATUS EFIAPI ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                   EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                   UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  Fv2Volume *volume = Fv2Volume::FromInterface(This);
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) {
    if (volume == nullptr) return EFI_INVALID_PARAMETER;
    return volume->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
  }
  ServiceCall call(*p, "FV2.ReadSection", NameGuid);
  if (call.Tracing()) {
    call.Args((NameGuid != nullptr ? GuidToString(*NameGuid) : std::string("NULL")) + " " +
              SectionTypeName(SectionType) + " #" + std::to_string(SectionInstance) +
              " Buffer=" + (Buffer == nullptr ? std::string("NULL") : "&" + PointerArg(*Buffer)));
  }
  if (call.Faulted()) return call.Return(call.FaultStatus());
  if (volume == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(
      volume->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus));
}

// Hands `data` out the way both reads do: into new pool when *buffer is
// NULL, else into the caller's buffer, cut with a warning when it is short.
// *bufferSize always ends as the full size.
EFI_STATUS CopyOut(std::span<const std::uint8_t> data, VOID **buffer, UINTN *bufferSize) {
  if (*buffer == nullptr) {
    VOID *pool = nullptr;
    EFI_STATUS status = AllocateFromPlatformPool(data.size(), &pool);
    if (EFI_ERROR(status)) return status;
    if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
    if (!data.empty()) std::memcpy(pool, data.data(), data.size());
    *buffer = pool;
    *bufferSize = data.size();
    return EFI_SUCCESS;
  }
  std::size_t n = std::min<std::size_t>(*bufferSize, data.size());
  if (n != 0) std::memcpy(*buffer, data.data(), n);
  *bufferSize = data.size();
  return n < data.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace

Fv2Volume::Fv2Volume(ParsedFv volume) : volume_(std::move(volume)), block_(std::make_unique<Block>()) {
  block_->protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL{};
  block_->protocol.GetVolumeAttributes = GetVolumeAttributesThunk;
  block_->protocol.SetVolumeAttributes = SetVolumeAttributesThunk;
  block_->protocol.ReadFile = ReadFileThunk;
  block_->protocol.ReadSection = ReadSectionThunk;
  block_->protocol.WriteFile = WriteFileThunk;
  block_->protocol.GetNextFile = GetNextFileThunk;
  block_->protocol.KeySize = 8;
  block_->protocol.ParentHandle = nullptr;
  block_->protocol.GetInfo = GetInfoThunk;
  block_->protocol.SetInfo = SetInfoThunk;
  block_->owner = this;
  LiveBlocks().insert(block_.get());
}

Fv2Volume::~Fv2Volume() {
  LiveBlocks().erase(block_.get());
}

void *Fv2Volume::Interface() {
  return &block_->protocol;
}

Fv2Volume *Fv2Volume::FromInterface(const void *interface) {
  if (interface == nullptr || LiveBlocks().count(interface) == 0) return nullptr;
  return static_cast<const Block *>(interface)->owner;
}

EFI_STATUS Fv2Volume::ReadFile(const EFI_GUID *nameGuid, VOID **buffer, UINTN *bufferSize, EFI_FV_FILETYPE *foundType,
                               EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus) const {
  if (nameGuid == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
      authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FvFile *file = volume_.FindFile(*nameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  *foundType = file->type;
  *fileAttributes = Fv2FileAttributes(volume_, *file);
  *authenticationStatus = 0;
  auto data = volume_.FileData(*file);
  if (buffer == nullptr) {
    *bufferSize = data.size();
    return EFI_SUCCESS;
  }
  return CopyOut(data, buffer, bufferSize);
}

EFI_STATUS Fv2Volume::ReadSection(const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance,
                                  VOID **buffer, UINTN *bufferSize, UINT32 *authenticationStatus) const {
  if (nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FvFile *file = volume_.FindFile(*nameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  // As the DXE core: the file is read first (its authentication status
  // is set even when no section is found), a RAW file has no sections, and
  // EFI_SECTION_ALL is the whole section stream whatever the instance.
  // Encapsulating sections are not searched: instances count the
  // top-level sections only (the DXE core counts inside them, depth first).
  *authenticationStatus = 0;
  if (file->type == fv::kFileTypeRaw) return EFI_NOT_FOUND;
  if (sectionType == fv::kSectionAll) return CopyOut(volume_.FileData(*file), buffer, bufferSize);
  UINTN seen = 0;
  for (const auto &section : file->sections) {
    if (section.type != sectionType) continue;
    if (seen++ != sectionInstance) continue;
    return CopyOut(volume_.SectionData(section), buffer, bufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_FV_FILE_ATTRIBUTES Fv2FileAttributes(const ParsedFv &volume, const FvFile &file) {
  EFI_FV_FILE_ATTRIBUTES attributes = FfsAlignmentLog2(file.attributes) & fv::kFvFileAttribAlignment;
  if ((file.attributes & fv::kFfsAttribFixed) != 0) attributes |= fv::kFvFileAttribFixed;
  if ((volume.attributes & fv::kFvbMemoryMapped) != 0) attributes |= fv::kFvFileAttribMemoryMapped;
  return attributes;
}

}  // namespace pelorin::host
