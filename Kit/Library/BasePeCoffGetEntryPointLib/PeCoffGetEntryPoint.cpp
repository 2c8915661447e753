/** @file
  PE/COFF entry point library: the PDB path recorded in a loaded image.

  The image is a loaded (mapped) image: its bytes sit at their relative
  virtual addresses, so RVA r is at Pe32Data + r. In a TE image the
  first StrippedSize bytes of the PE headers are replaced by the TE
  header, which moves every RVA down by StrippedSize - sizeof (TE header).

  The function knows no buffer size. It trusts only what it has checked:
  the DOS header's e_lfanew must stay within the first 4 KiB, and once
  the PE headers are read, every further read must lie inside the image
  as SizeOfImage describes it (for a TE image, which has no SizeOfImage,
  inside the extent of its section table). Anything that does not fit
  gives NULL.
**/

extern "C" {
#include <Base.h>
#include <IndustryStandard/PeImage.h>
#include <Library/PeCoffGetEntryPointLib.h>
}

//
// Highest DOS e_lfanew accepted: the PE headers start in the image's
// first page.
//
#define PE_COFF_MAX_NT_HEADERS_OFFSET  0x1000

extern "C" {

/**
  Returns the PDB path of the first usable CodeView entry of a debug
  directory.

  Every RVA is turned into an offset from ImageBase by subtracting
  RvaAdjust, after checking that it is at least MinimumRva. Everything
  read must lie inside [0, ImageEnd) of the image.

  @param  ImageBase       Start of the loaded image.
  @param  DirectoryRva    RVA of the debug directory.
  @param  DirectorySize   Size of the debug directory in bytes.
  @param  RvaAdjust       Amount to subtract from an RVA to get an offset.
  @param  MinimumRva      Lowest RVA present in the image.
  @param  ImageEnd        Size of the image from ImageBase.

  @return The NUL-terminated path, or NULL.
**/
STATIC
CHAR8 *
PeCoffFindCodeViewPath (
  IN CONST UINT8  *ImageBase,
  IN UINT32       DirectoryRva,
  IN UINT32       DirectorySize,
  IN UINT64       RvaAdjust,
  IN UINT64       MinimumRva,
  IN UINT64       ImageEnd
  )
{
  CONST EFI_IMAGE_DEBUG_DIRECTORY_ENTRY  *Entry;
  UINT64                                 DirectoryOffset;
  UINT64                                 EntryCount;
  UINT64                                 Index;
  UINT64                                 DataOffset;
  UINT32                                 Signature;
  UINT32                                 HeaderSize;
  CONST CHAR8                            *Path;
  UINT64                                 PathIndex;

  if ((DirectoryRva == 0) || (DirectorySize == 0)) {
    return NULL;
  }

  if ((DirectorySize % sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) != 0) {
    return NULL;
  }

  if (DirectoryRva < MinimumRva) {
    return NULL;
  }

  DirectoryOffset = DirectoryRva - RvaAdjust;
  if ((DirectoryOffset > ImageEnd) || (DirectorySize > ImageEnd - DirectoryOffset)) {
    return NULL;
  }

  EntryCount = DirectorySize / sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  Entry      = (CONST EFI_IMAGE_DEBUG_DIRECTORY_ENTRY *)(ImageBase + DirectoryOffset);
  for (Index = 0; Index < EntryCount; Index++, Entry++) {
    if (Entry->Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      continue;
    }

    //
    // A CodeView entry whose data is not mapped, does not fit the image
    // or is too short for its own header is skipped.
    //
    if ((Entry->RVA == 0) || (Entry->RVA < MinimumRva) || (Entry->SizeOfData < sizeof (UINT32))) {
      continue;
    }

    DataOffset = Entry->RVA - RvaAdjust;
    if ((DataOffset > ImageEnd) || (Entry->SizeOfData > ImageEnd - DataOffset)) {
      continue;
    }

    //
    // Every CodeView form starts with its 4-byte signature; the entry
    // structures are byte packed, so this read needs no alignment.
    //
    Signature = ((CONST EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY *)(ImageBase + DataOffset))->Signature;
    switch (Signature) {
      case CODEVIEW_SIGNATURE_NB10:
        HeaderSize = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
        break;
      case CODEVIEW_SIGNATURE_RSDS:
        HeaderSize = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
        break;
      case CODEVIEW_SIGNATURE_MTOC:
        HeaderSize = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY);
        break;
      default:
        continue;
    }

    //
    // The path follows the header and must end within SizeOfData.
    //
    if (Entry->SizeOfData <= HeaderSize) {
      continue;
    }

    Path = (CONST CHAR8 *)(ImageBase + DataOffset + HeaderSize);
    for (PathIndex = 0; PathIndex < Entry->SizeOfData - HeaderSize; PathIndex++) {
      if (Path[PathIndex] == '\0') {
        return (CHAR8 *)Path;
      }
    }
  }

  return NULL;
}

/**
  PDB path of a TE image.
**/
STATIC
CHAR8 *
PeCoffTeGetPdbPointer (
  IN CONST UINT8  *ImageBase
  )
{
  CONST EFI_TE_IMAGE_HEADER       *Te;
  CONST EFI_IMAGE_SECTION_HEADER  *Section;
  UINT64                          RvaAdjust;
  UINT64                          HeadersEnd;
  UINT64                          ImageEnd;
  UINT64                          SectionEnd;
  UINTN                           Index;

  Te = (CONST EFI_TE_IMAGE_HEADER *)ImageBase;

  //
  // The TE header replaces at least the PE headers, which are larger
  // than it; a smaller StrippedSize cannot come from a PE image.
  //
  if (Te->StrippedSize < sizeof (EFI_TE_IMAGE_HEADER)) {
    return NULL;
  }

  RvaAdjust = (UINT64)Te->StrippedSize - sizeof (EFI_TE_IMAGE_HEADER);

  //
  // The section table follows the TE header. The image ends where its
  // last section ends; the headers must lie inside it.
  //
  HeadersEnd = sizeof (EFI_TE_IMAGE_HEADER) + (UINT64)Te->NumberOfSections * sizeof (EFI_IMAGE_SECTION_HEADER);
  ImageEnd   = 0;
  Section    = (CONST EFI_IMAGE_SECTION_HEADER *)(ImageBase + sizeof (EFI_TE_IMAGE_HEADER));
  for (Index = 0; Index < Te->NumberOfSections; Index++, Section++) {
    if (Section->VirtualAddress < Te->StrippedSize) {
      return NULL;
    }

    SectionEnd = (UINT64)Section->VirtualAddress + Section->Misc.VirtualSize - RvaAdjust;
    if (SectionEnd > ImageEnd) {
      ImageEnd = SectionEnd;
    }
  }

  if (HeadersEnd > ImageEnd) {
    return NULL;
  }

  return PeCoffFindCodeViewPath (
           ImageBase,
           Te->DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress,
           Te->DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].Size,
           RvaAdjust,
           Te->StrippedSize,
           ImageEnd
           );
}

/**
  Returns the PDB file path held in the CodeView entry of the debug
  directory of the PE32, PE32+ or TE image at Pe32Data.

  A PE image may start with a DOS header or directly with its PE
  signature. CodeView entries of the NB10, RSDS and MTOC forms are
  recognised; the first one whose path ends within its data is used.

  @param  Pe32Data  Start of the loaded image.

  @return The NUL-terminated path inside the image, or NULL when the
          image has no usable CodeView entry or is not a well-formed
          PE32, PE32+ or TE image.
**/
VOID *
EFIAPI
PeCoffLoaderGetPdbPointer (
  IN VOID  *Pe32Data
  )
{
  CONST UINT8                     *ImageBase;
  UINT64                          HeadersOffset;
  CONST EFI_IMAGE_NT_HEADERS32    *Hdr32;
  CONST EFI_IMAGE_NT_HEADERS64    *Hdr64;
  UINT16                          Magic;
  UINT64                          OptionalHeaderSize;
  UINT64                          FixedSize;
  UINT64                          SizeOfImage;
  UINT64                          SizeOfHeaders;
  UINT64                          NumberOfRvaAndSizes;
  CONST EFI_IMAGE_DATA_DIRECTORY  *Directory;

  if (Pe32Data == NULL) {
    return NULL;
  }

  ImageBase = (CONST UINT8 *)Pe32Data;

  if (((CONST EFI_TE_IMAGE_HEADER *)ImageBase)->Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    return PeCoffTeGetPdbPointer (ImageBase);
  }

  HeadersOffset = 0;
  if (((CONST EFI_IMAGE_DOS_HEADER *)ImageBase)->e_magic == EFI_IMAGE_DOS_SIGNATURE) {
    HeadersOffset = ((CONST EFI_IMAGE_DOS_HEADER *)ImageBase)->e_lfanew;
    if (HeadersOffset >= PE_COFF_MAX_NT_HEADERS_OFFSET) {
      return NULL;
    }
  }

  Hdr32 = (CONST EFI_IMAGE_NT_HEADERS32 *)(ImageBase + HeadersOffset);
  Hdr64 = (CONST EFI_IMAGE_NT_HEADERS64 *)(ImageBase + HeadersOffset);
  if (Hdr32->Signature != EFI_IMAGE_NT_SIGNATURE) {
    return NULL;
  }

  //
  // The magic, not the machine, tells the optional header's layout.
  //
  OptionalHeaderSize = Hdr32->FileHeader.SizeOfOptionalHeader;
  Magic              = Hdr32->OptionalHeader.Magic;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    FixedSize = EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    FixedSize = EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE;
  } else {
    return NULL;
  }

  if (OptionalHeaderSize < FixedSize) {
    return NULL;
  }

  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    SizeOfImage         = Hdr32->OptionalHeader.SizeOfImage;
    SizeOfHeaders       = Hdr32->OptionalHeader.SizeOfHeaders;
    NumberOfRvaAndSizes = Hdr32->OptionalHeader.NumberOfRvaAndSizes;
    Directory           = &Hdr32->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  } else {
    SizeOfImage         = Hdr64->OptionalHeader.SizeOfImage;
    SizeOfHeaders       = Hdr64->OptionalHeader.SizeOfHeaders;
    NumberOfRvaAndSizes = Hdr64->OptionalHeader.NumberOfRvaAndSizes;
    Directory           = &Hdr64->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  }

  //
  // From here on the image is SizeOfImage bytes: the headers read so far
  // must lie inside its headers, and its headers inside it.
  //
  if (SizeOfHeaders > SizeOfImage) {
    return NULL;
  }

  if (HeadersOffset + sizeof (UINT32) + sizeof (EFI_IMAGE_FILE_HEADER) + OptionalHeaderSize > SizeOfHeaders) {
    return NULL;
  }

  //
  // The debug entry must be one of the directory entries the header
  // declares, and the declared directory must fit the optional header.
  //
  if (NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return NULL;
  }

  if (FixedSize + NumberOfRvaAndSizes * sizeof (EFI_IMAGE_DATA_DIRECTORY) > OptionalHeaderSize) {
    return NULL;
  }

  return PeCoffFindCodeViewPath (
           ImageBase,
           Directory->VirtualAddress,
           Directory->Size,
           0,
           0,
           SizeOfImage
           );
}

}
