#include "Host/Platform/Fv2Protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "Host/Base/Guid.h"
#include "Host/Formats/EfiDecompress.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/LeBytes.h"
#include "Host/Formats/SectionCodecs.h"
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

EFI_STATUS EFIAPI GetNextFileThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                   EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  Fv2Volume *volume = Fv2Volume::FromInterface(This);
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr) {
    if (volume == nullptr) return EFI_INVALID_PARAMETER;
    return volume->GetNextFile(Key, FileType, NameGuid, Attributes, Size);
  }
  ServiceCall call(*p, "FV2.GetNextFile");
  if (call.Tracing()) {
    call.Args("Key=" + PointerArg(Key) +
              " FileType=" + (FileType == nullptr ? std::string("NULL") : std::to_string(unsigned{*FileType})));
  }
  if (call.Faulted()) return call.Return(call.FaultStatus());
  if (volume == nullptr) return call.Return(EFI_INVALID_PARAMETER);
  return call.Return(volume->GetNextFile(Key, FileType, NameGuid, Attributes, Size));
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

// The DXE core's search of a file's section stream for instance N of a
// type: depth first, each encapsulation counted where it stands and then
// searched, so that instances run on across the sections inside it.
// Encapsulations are opened as the search reaches them:
//   - COMPRESSION: not compressed, the bytes inside (at most its
//     UncompressedLength); an empty stream when that is 0; EFI standard
//     compression decoded as the DXE core does with the decompress
//     protocol (a header whose compressed size runs past the section, or
//     data that does not decode, ends the search with
//     EFI_INVALID_PARAMETER, an original size other than
//     UncompressedLength with EFI_BAD_BUFFER_SIZE, one past the decoding
//     bounds with EFI_OUT_OF_RESOURCES); an unknown compression type ends
//     it with EFI_UNSUPPORTED; a section too short for its header ends
//     the search with EFI_NOT_FOUND;
//   - GUID_DEFINED: EDK II's LZMA and Brotli are extracted (a stream that
//     does not decode ends the search with EFI_PROTOCOL_ERROR); a section
//     of another GUID is read in place when processing is not required
//     (its sections then carry IMAGE_SIGNED | NOT_TESTED when its
//     authentication status is valid), and otherwise stays shut: a search
//     that passes it and finds nothing fails with EFI_PROTOCOL_ERROR.
// A search nested more than kMaxEncapsulationDepth deep stops with
// EFI_NOT_FOUND. A malformed section inside an opened stream ends that
// stream: nothing past it is read.
class SectionSearch {
 public:
  static constexpr unsigned kMaxEncapsulationDepth = 16;

  SectionSearch(EFI_SECTION_TYPE type, UINTN instance) : type_(type), left_(instance + 1) {}

  // EFI_SUCCESS with Found(), FoundExtended() and FoundAuthentication()
  // set, else why not.
  EFI_STATUS Run(const ParsedFv &volume, const FvFile &file) {
    EFI_STATUS status = Find(volume.image, file.sections, 0, 0);
    return status == EFI_ABORTED ? EFI_NOT_FOUND : status;
  }
  std::span<const std::uint8_t> Found() const { return found_; }  // the data after the section header
  bool FoundExtended() const { return foundExtended_; }           // behind an extended header
  UINT32 FoundAuthentication() const { return foundAuthentication_; }

 private:
  struct Opened {
    EFI_STATUS status = EFI_SUCCESS;  // an error ends the search
    bool hasStream = false;
    std::span<const std::uint8_t> stream;
    UINT32 authentication = 0;
  };

  static Opened Stream(std::span<const std::uint8_t> stream, UINT32 authentication) {
    return Opened{EFI_SUCCESS, true, stream, authentication};
  }
  static Opened Failed(EFI_STATUS status) { return Opened{status, false, {}, 0}; }

  // `sections` of `image`, in order.
  EFI_STATUS Find(std::span<const std::uint8_t> image, const std::vector<FvSection> &sections, unsigned depth,
                  UINT32 authentication) {
    if (depth >= kMaxEncapsulationDepth) return EFI_ABORTED;
    EFI_STATUS error = EFI_NOT_FOUND;
    for (const FvSection &section : sections) {
      // An encapsulation that cannot be opened ends the search, before it
      // is counted: the DXE core opens each section as it reaches it. One
      // this platform has no decoder for is still found itself.
      const Opened opened = Open(image.subspan(section.offset, section.size), section.headerSize, authentication);
      if (EFI_ERROR(opened.status) && opened.status != EFI_UNSUPPORTED) return opened.status;
      if (section.type == type_ && --left_ == 0) {
        found_ = image.subspan(section.dataOffset, section.dataSize);
        foundExtended_ = section.headerSize == fv::kSectionHeader2Size;
        foundAuthentication_ = authentication;
        return EFI_SUCCESS;
      }
      if (EFI_ERROR(opened.status)) return opened.status;
      if (opened.hasStream) {
        // A malformed section ends its stream: the ones before it count.
        std::vector<FvSection> inner;
        (void)ParseSectionList(opened.stream, 0, opened.stream.size(), inner, nullptr);
        EFI_STATUS status = Find(opened.stream, inner, depth + 1, opened.authentication);
        if (left_ == 0) return EFI_SUCCESS;
        if (status == EFI_ABORTED) return status;
        error = status;
      } else if (section.type == fv::kSectionGuidDefined && type_ != fv::kSectionGuidDefined) {
        error = EFI_PROTOCOL_ERROR;
      }
    }
    return error;
  }

  Opened Open(std::span<const std::uint8_t> section, std::size_t header, UINT32 authentication) {
    const std::uint8_t type = section[fv::kSectionType];
    if (type == fv::kSectionCompression) return OpenCompression(section, header, authentication);
    if (type == fv::kSectionGuidDefined) return OpenGuided(section, header, authentication);
    return Opened{};
  }

  Opened OpenCompression(std::span<const std::uint8_t> section, std::size_t header, UINT32 authentication) {
    if (section.size() < header + fv::kCompressionHeaderSize) return Failed(EFI_NOT_FOUND);
    const std::uint32_t uncompressed = Get32(section, header + fv::kCompressionUncompressedLength);
    const auto contents = section.subspan(header + fv::kCompressionHeaderSize);
    if (uncompressed == 0) return Stream({}, authentication);
    const std::uint8_t compression = section[header + fv::kCompressionType];
    if (compression == fv::kStandardCompression) {
      if (!EfiCompressedHeaderFits(contents)) return Failed(EFI_INVALID_PARAMETER);
      const std::uint64_t declared = EfiCompressedDeclaredSize(contents);
      if (declared != uncompressed) return Failed(EFI_BAD_BUFFER_SIZE);
      if (declared > DecodeLimit()) return Failed(EFI_OUT_OF_RESOURCES);
      return Decoded(DecodeEfiCompressed(contents, DecodeLimit()), EFI_INVALID_PARAMETER, authentication);
    }
    if (compression != fv::kNotCompressed) return Failed(EFI_UNSUPPORTED);
    return Stream(contents.first(std::min<std::size_t>(uncompressed, contents.size())), authentication);
  }

  Opened OpenGuided(std::span<const std::uint8_t> section, std::size_t header, UINT32 authentication) {
    if (section.size() < header + fv::kGuidedHeaderSize) return Opened{};
    EFI_GUID definition;
    std::memcpy(&definition, section.data() + header + fv::kGuidedDefinition, sizeof definition);
    const std::uint16_t dataOffset = Get16(section, header + fv::kGuidedDataOffset);
    const std::uint16_t attributes = Get16(section, header + fv::kGuidedAttributes);
    if (dataOffset < header + fv::kGuidedHeaderSize || dataOffset > section.size()) {
      return Failed(EFI_PROTOCOL_ERROR);
    }
    const auto contents = section.subspan(dataOffset);
    const bool lzma = GuidEqual(definition, fv::kLzmaCustomDecompressGuid);
    if (lzma || GuidEqual(definition, fv::kBrotliCustomDecompressGuid)) {
      const std::uint64_t limit = DecodeLimit();
      return Decoded(lzma ? DecodeLzma(contents, limit) : DecodeBrotli(contents, limit), EFI_PROTOCOL_ERROR,
                     authentication);
    }
    if ((attributes & fv::kGuidedProcessingRequired) != 0) return Opened{};
    if ((attributes & fv::kGuidedAuthStatusValid) != 0) {
      authentication |= EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
    }
    return Stream(contents, authentication);
  }

  // The flash reader's bounds, over one search: a bomb of nested sections
  // fails as an extraction that cannot get its memory.
  std::uint64_t DecodeLimit() const {
    const FlashReadLimits limits;
    return std::min(limits.sectionOutput, limits.totalOutput - decodedBytes_);
  }

  // A decoded stream, kept for the search; `failure` if it did not decode.
  Opened Decoded(DecodeResult decoded, EFI_STATUS failure, UINT32 authentication) {
    if (!decoded.ok) return Failed(failure);
    decodedBytes_ += decoded.data.size();
    decoded_.push_back(std::move(decoded.data));
    return Stream(decoded_.back(), authentication);
  }

  const EFI_SECTION_TYPE type_;
  UINTN left_;                                     // instances still to pass, the one sought included
  std::deque<std::vector<std::uint8_t>> decoded_;  // streams the found section may lie in
  std::uint64_t decodedBytes_ = 0;
  std::span<const std::uint8_t> found_;
  bool foundExtended_ = false;
  UINT32 foundAuthentication_ = 0;
};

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

const FvFile *Fv2Volume::Visible(const EFI_GUID &name) const {
  // The DXE core finds a file by walking GetNextFile, which a volume whose
  // read status is clear refuses.
  if ((volume_.attributes & fv::kFvbReadStatus) == 0) return nullptr;
  return volume_.FindFile(name);
}

EFI_STATUS Fv2Volume::GetNextFile(VOID *key, EFI_FV_FILETYPE *fileType, EFI_GUID *nameGuid,
                                  EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) const {
  if (key == nullptr || fileType == nullptr || nameGuid == nullptr || attributes == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((volume_.attributes & fv::kFvbReadStatus) == 0) return EFI_ACCESS_DENIED;
  if (*fileType > kLastFileType) return EFI_NOT_FOUND;
  // The key: how many files of the list have been looked at (0: none).
  UINTN position = 0;
  std::memcpy(&position, key, sizeof position);
  for (std::size_t index = position; index < volume_.files.size(); ++index) {
    const UINTN next = index + 1;
    std::memcpy(key, &next, sizeof next);
    const FvFile &file = volume_.files[index];
    if (*fileType != fv::kFileTypeAll && *fileType != file.type) continue;
    *fileType = file.type;
    *nameGuid = file.name;
    *attributes = Fv2FileAttributes(volume_, file);
    *size = file.dataSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Fv2Volume::ReadFile(const EFI_GUID *nameGuid, VOID **buffer, UINTN *bufferSize, EFI_FV_FILETYPE *foundType,
                               EFI_FV_FILE_ATTRIBUTES *fileAttributes, UINT32 *authenticationStatus) const {
  if (nameGuid == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
      authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FvFile *file = Visible(*nameGuid);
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
  const FvFile *file = Visible(*nameGuid);
  if (file == nullptr) return EFI_NOT_FOUND;
  // As the DXE core: the file is read first (its authentication status
  // is set even when no section is found), a RAW file has no sections, and
  // EFI_SECTION_ALL is the whole section stream whatever the instance.
  *authenticationStatus = 0;
  if (file->type == fv::kFileTypeRaw) return EFI_NOT_FOUND;
  if (sectionType == fv::kSectionAll) return CopyOut(volume_.FileData(*file), buffer, bufferSize);
  SectionSearch search(sectionType, sectionInstance);
  EFI_STATUS status = search.Run(volume_, *file);
  if (EFI_ERROR(status)) return status;
  // An extended section header is only taken in an FFS3 volume.
  if (search.FoundExtended() && !GuidEqual(volume_.fileSystem, fv::kFileSystem3Guid)) return EFI_NOT_FOUND;
  status = CopyOut(search.Found(), buffer, bufferSize);
  if (!EFI_ERROR(status)) *authenticationStatus = search.FoundAuthentication();
  return status;
}

EFI_FV_FILE_ATTRIBUTES Fv2FileAttributes(const ParsedFv &volume, const FvFile &file) {
  EFI_FV_FILE_ATTRIBUTES attributes = FfsAlignmentLog2(file.attributes) & fv::kFvFileAttribAlignment;
  if ((file.attributes & fv::kFfsAttribFixed) != 0) attributes |= fv::kFvFileAttribFixed;
  if ((volume.attributes & fv::kFvbMemoryMapped) != 0) attributes |= fv::kFvFileAttribMemoryMapped;
  return attributes;
}

}  // namespace pelorin::host
