/** @file
  PE/COFF and TE image layouts (Microsoft PE and COFF format, and the
  PI terse-executable header).

  Every structure here is the on-disk and in-memory layout of the
  format, byte packed. An image in memory is laid out at its relative
  virtual addresses (RVAs): the byte at RVA r of an image loaded at Base
  is at Base + r. A TE image drops the first StrippedSize bytes of the
  PE headers and puts its own header in their place, so in a TE image
  the byte at RVA r is at Base + r - StrippedSize + sizeof (EFI_TE_IMAGE_HEADER).
**/

#ifndef KIT_INDUSTRY_STANDARD_PE_IMAGE_H_
#define KIT_INDUSTRY_STANDARD_PE_IMAGE_H_

#include <Base.h>

//
// Machine types of the file header.
//
#define IMAGE_FILE_MACHINE_I386     0x014C
#define IMAGE_FILE_MACHINE_X64      0x8664
#define IMAGE_FILE_MACHINE_ARM64    0xAA64

//
// Signatures.
//
#define EFI_IMAGE_DOS_SIGNATURE     SIGNATURE_16 ('M', 'Z')
#define EFI_IMAGE_NT_SIGNATURE      SIGNATURE_32 ('P', 'E', '\0', '\0')
#define EFI_TE_IMAGE_HEADER_SIGNATURE  SIGNATURE_16 ('V', 'Z')

#pragma pack(1)

///
/// The MS-DOS stub header at the start of a PE file. e_lfanew is the
/// file offset (and RVA) of the PE signature.
///
typedef struct {
  UINT16    e_magic;
  UINT16    e_cblp;
  UINT16    e_cp;
  UINT16    e_crlc;
  UINT16    e_cparhdr;
  UINT16    e_minalloc;
  UINT16    e_maxalloc;
  UINT16    e_ss;
  UINT16    e_sp;
  UINT16    e_csum;
  UINT16    e_ip;
  UINT16    e_cs;
  UINT16    e_lfarlc;
  UINT16    e_ovno;
  UINT16    e_res[4];
  UINT16    e_oemid;
  UINT16    e_oeminfo;
  UINT16    e_res2[10];
  UINT32    e_lfanew;
} EFI_IMAGE_DOS_HEADER;

///
/// COFF file header, after the PE signature.
///
typedef struct {
  UINT16    Machine;
  UINT16    NumberOfSections;
  UINT32    TimeDateStamp;
  UINT32    PointerToSymbolTable;
  UINT32    NumberOfSymbols;
  UINT16    SizeOfOptionalHeader;
  UINT16    Characteristics;
} EFI_IMAGE_FILE_HEADER;

#define EFI_IMAGE_SIZEOF_FILE_HEADER  20

//
// File header characteristics.
//
#define EFI_IMAGE_FILE_RELOCS_STRIPPED      BIT0
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE     BIT1
#define EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE  BIT5
#define EFI_IMAGE_FILE_DLL                  0x2000

///
/// One entry of the optional header's data directory.
///
typedef struct {
  UINT32    VirtualAddress;
  UINT32    Size;
} EFI_IMAGE_DATA_DIRECTORY;

//
// Data directory indices.
//
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT     0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT     1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE   2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION  3
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY   4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC  5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG      6
#define EFI_IMAGE_DIRECTORY_ENTRY_TLS        9
#define EFI_IMAGE_DIRECTORY_ENTRY_IAT        12

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES  16

//
// Optional header magic values.
//
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC  0x10B
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC  0x20B

//
// Subsystems.
//
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION          10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER  11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER       12

//
// DLL characteristics.
//
#define EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA  0x0020
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE     0x0040
#define EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT        0x0100

///
/// PE32 optional header (Magic 0x10B). The data directory holds
/// NumberOfRvaAndSizes entries; the 16 here are the usual maximum.
///
typedef struct {
  UINT16                      Magic;
  UINT8                       MajorLinkerVersion;
  UINT8                       MinorLinkerVersion;
  UINT32                      SizeOfCode;
  UINT32                      SizeOfInitializedData;
  UINT32                      SizeOfUninitializedData;
  UINT32                      AddressOfEntryPoint;
  UINT32                      BaseOfCode;
  UINT32                      BaseOfData;
  UINT32                      ImageBase;
  UINT32                      SectionAlignment;
  UINT32                      FileAlignment;
  UINT16                      MajorOperatingSystemVersion;
  UINT16                      MinorOperatingSystemVersion;
  UINT16                      MajorImageVersion;
  UINT16                      MinorImageVersion;
  UINT16                      MajorSubsystemVersion;
  UINT16                      MinorSubsystemVersion;
  UINT32                      Win32VersionValue;
  UINT32                      SizeOfImage;
  UINT32                      SizeOfHeaders;
  UINT32                      CheckSum;
  UINT16                      Subsystem;
  UINT16                      DllCharacteristics;
  UINT32                      SizeOfStackReserve;
  UINT32                      SizeOfStackCommit;
  UINT32                      SizeOfHeapReserve;
  UINT32                      SizeOfHeapCommit;
  UINT32                      LoaderFlags;
  UINT32                      NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY    DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;

///
/// PE32+ optional header (Magic 0x20B).
///
typedef struct {
  UINT16                      Magic;
  UINT8                       MajorLinkerVersion;
  UINT8                       MinorLinkerVersion;
  UINT32                      SizeOfCode;
  UINT32                      SizeOfInitializedData;
  UINT32                      SizeOfUninitializedData;
  UINT32                      AddressOfEntryPoint;
  UINT32                      BaseOfCode;
  UINT64                      ImageBase;
  UINT32                      SectionAlignment;
  UINT32                      FileAlignment;
  UINT16                      MajorOperatingSystemVersion;
  UINT16                      MinorOperatingSystemVersion;
  UINT16                      MajorImageVersion;
  UINT16                      MinorImageVersion;
  UINT16                      MajorSubsystemVersion;
  UINT16                      MinorSubsystemVersion;
  UINT32                      Win32VersionValue;
  UINT32                      SizeOfImage;
  UINT32                      SizeOfHeaders;
  UINT32                      CheckSum;
  UINT16                      Subsystem;
  UINT16                      DllCharacteristics;
  UINT64                      SizeOfStackReserve;
  UINT64                      SizeOfStackCommit;
  UINT64                      SizeOfHeapReserve;
  UINT64                      SizeOfHeapCommit;
  UINT32                      LoaderFlags;
  UINT32                      NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY    DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;

///
/// PE signature, file header and optional header, PE32.
///
typedef struct {
  UINT32                         Signature;
  EFI_IMAGE_FILE_HEADER          FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32    OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;

///
/// PE signature, file header and optional header, PE32+.
///
typedef struct {
  UINT32                         Signature;
  EFI_IMAGE_FILE_HEADER          FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64    OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;

//
// Size of the optional headers up to (not including) the data directory.
//
#define EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE  96
#define EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE  112

///
/// Section table entry. The section table follows the optional header
/// (at the offset SizeOfOptionalHeader past the optional header's start).
///
#define EFI_IMAGE_SIZEOF_SHORT_NAME  8

typedef struct {
  UINT8     Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  union {
    UINT32    PhysicalAddress;
    UINT32    VirtualSize;
  } Misc;
  UINT32    VirtualAddress;
  UINT32    SizeOfRawData;
  UINT32    PointerToRawData;
  UINT32    PointerToRelocations;
  UINT32    PointerToLinenumbers;
  UINT16    NumberOfRelocations;
  UINT16    NumberOfLinenumbers;
  UINT32    Characteristics;
} EFI_IMAGE_SECTION_HEADER;

#define EFI_IMAGE_SIZEOF_SECTION_HEADER  40

//
// Section characteristics.
//
#define EFI_IMAGE_SCN_CNT_CODE                0x00000020
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA    0x00000040
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA  0x00000080
#define EFI_IMAGE_SCN_MEM_DISCARDABLE         0x02000000
#define EFI_IMAGE_SCN_MEM_EXECUTE             0x20000000
#define EFI_IMAGE_SCN_MEM_READ                0x40000000
#define EFI_IMAGE_SCN_MEM_WRITE               0x80000000

///
/// Block header of the base relocation table: the relocations of one
/// 4 KiB page, followed by (SizeOfBlock - 8) / 2 UINT16 entries whose
/// top four bits are the type and low twelve bits the offset in the page.
///
typedef struct {
  UINT32    VirtualAddress;
  UINT32    SizeOfBlock;
} EFI_IMAGE_BASE_RELOCATION;

#define EFI_IMAGE_SIZEOF_BASE_RELOCATION  8

#define EFI_IMAGE_REL_BASED_ABSOLUTE  0
#define EFI_IMAGE_REL_BASED_HIGHLOW   3
#define EFI_IMAGE_REL_BASED_DIR64     10

///
/// Import directory entry; the table ends with an all-zero entry.
///
typedef struct {
  UINT32    OriginalFirstThunk;
  UINT32    TimeDateStamp;
  UINT32    ForwarderChain;
  UINT32    Name;
  UINT32    FirstThunk;
} EFI_IMAGE_IMPORT_DESCRIPTOR;

///
/// Debug directory entry. The debug directory is an array of these;
/// AddressOfRawData is the RVA of the entry's data (0 when the data is
/// not mapped), PointerToRawData its file offset.
///
typedef struct {
  UINT32    Characteristics;
  UINT32    TimeDateStamp;
  UINT16    MajorVersion;
  UINT16    MinorVersion;
  UINT32    Type;
  UINT32    SizeOfData;
  UINT32    RVA;
  UINT32    FileOffset;
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW     2
#define EFI_IMAGE_DEBUG_TYPE_MISC         4
#define EFI_IMAGE_DEBUG_TYPE_REPRO        16
#define EFI_IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS  20

//
// CodeView data signatures, the first four bytes of a CodeView entry's data.
//
#define CODEVIEW_SIGNATURE_NB10  SIGNATURE_32 ('N', 'B', '1', '0')
#define CODEVIEW_SIGNATURE_RSDS  SIGNATURE_32 ('R', 'S', 'D', 'S')
#define CODEVIEW_SIGNATURE_MTOC  SIGNATURE_32 ('M', 'T', 'O', 'C')

///
/// CodeView NB10 data: PDB 2.0 reference; the NUL-terminated PDB path
/// follows.
///
typedef struct {
  UINT32    Signature;
  UINT32    Unknown;        ///< offset, always 0
  UINT32    Unknown2;       ///< PDB time stamp
  UINT32    Unknown3;       ///< PDB age
} EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY;

///
/// CodeView RSDS data: PDB 7.0 reference (PDB GUID and age); the
/// NUL-terminated UTF-8 PDB path follows.
///
typedef struct {
  UINT32    Signature;
  UINT32    Unknown;        ///< PDB GUID, bytes 0-3
  UINT32    Unknown2;       ///< PDB GUID, bytes 4-7
  UINT32    Unknown3;       ///< PDB GUID, bytes 8-11
  UINT32    Unknown4;       ///< PDB GUID, bytes 12-15
  UINT32    Unknown5;       ///< PDB age
} EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY;

///
/// CodeView MTOC data: the UUID of a Mach-O debug file; the
/// NUL-terminated path follows.
///
typedef struct {
  UINT32    Signature;
  GUID      MachOUuid;
} EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY;

///
/// Header of a TE image. It replaces the first StrippedSize bytes of
/// the PE file (the DOS header, PE signature, file header and optional
/// header); the section table follows it at once. DataDirectory holds
/// the base relocation and the debug directory entries.
///
typedef struct {
  UINT16                      Signature;
  UINT16                      Machine;
  UINT8                       NumberOfSections;
  UINT8                       Subsystem;
  UINT16                      StrippedSize;
  UINT32                      AddressOfEntryPoint;
  UINT32                      BaseOfCode;
  UINT64                      ImageBase;
  EFI_IMAGE_DATA_DIRECTORY    DataDirectory[2];
} EFI_TE_IMAGE_HEADER;

#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC  0
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG      1

#pragma pack()

///
/// The optional header of an image, PE32 or PE32+, or a TE header, seen
/// through one pointer.
///
typedef union {
  EFI_IMAGE_NT_HEADERS32    *Pe32;
  EFI_IMAGE_NT_HEADERS64    *Pe32Plus;
  EFI_TE_IMAGE_HEADER       *Te;
  VOID                      *Union;
} EFI_IMAGE_OPTIONAL_HEADER_PTR_UNION;

//
// Layouts.
//
STATIC_ASSERT (sizeof (EFI_IMAGE_DOS_HEADER) == 64, "EFI_IMAGE_DOS_HEADER is 64 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C, "e_lfanew at 0x3C");

STATIC_ASSERT (sizeof (EFI_IMAGE_FILE_HEADER) == EFI_IMAGE_SIZEOF_FILE_HEADER, "EFI_IMAGE_FILE_HEADER is 20 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2, "NumberOfSections at 2");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16, "SizeOfOptionalHeader at 16");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_FILE_HEADER, Characteristics) == 18, "Characteristics at 18");

STATIC_ASSERT (sizeof (EFI_IMAGE_DATA_DIRECTORY) == 8, "EFI_IMAGE_DATA_DIRECTORY is 8 bytes");

STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16, "PE32 AddressOfEntryPoint at 16");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28, "PE32 ImageBase at 28");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32, "PE32 SectionAlignment at 32");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56, "PE32 SizeOfImage at 56");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60, "PE32 SizeOfHeaders at 60");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68, "PE32 Subsystem at 68");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92, "PE32 NumberOfRvaAndSizes at 92");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE, "PE32 DataDirectory at 96");
STATIC_ASSERT (sizeof (EFI_IMAGE_OPTIONAL_HEADER32) == 224, "EFI_IMAGE_OPTIONAL_HEADER32 is 224 bytes");

STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16, "PE32+ AddressOfEntryPoint at 16");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24, "PE32+ ImageBase at 24");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32, "PE32+ SectionAlignment at 32");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56, "PE32+ SizeOfImage at 56");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60, "PE32+ SizeOfHeaders at 60");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68, "PE32+ Subsystem at 68");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108, "PE32+ NumberOfRvaAndSizes at 108");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE, "PE32+ DataDirectory at 112");
STATIC_ASSERT (sizeof (EFI_IMAGE_OPTIONAL_HEADER64) == 240, "EFI_IMAGE_OPTIONAL_HEADER64 is 240 bytes");

STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, FileHeader) == 4, "FileHeader at 4");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24, "PE32 OptionalHeader at 24");
STATIC_ASSERT (sizeof (EFI_IMAGE_NT_HEADERS32) == 248, "EFI_IMAGE_NT_HEADERS32 is 248 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24, "PE32+ OptionalHeader at 24");
STATIC_ASSERT (sizeof (EFI_IMAGE_NT_HEADERS64) == 264, "EFI_IMAGE_NT_HEADERS64 is 264 bytes");

STATIC_ASSERT (sizeof (EFI_IMAGE_SECTION_HEADER) == EFI_IMAGE_SIZEOF_SECTION_HEADER, "EFI_IMAGE_SECTION_HEADER is 40 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12, "VirtualAddress at 12");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20, "PointerToRawData at 20");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_SECTION_HEADER, Characteristics) == 36, "Characteristics at 36");

STATIC_ASSERT (sizeof (EFI_IMAGE_BASE_RELOCATION) == EFI_IMAGE_SIZEOF_BASE_RELOCATION, "EFI_IMAGE_BASE_RELOCATION is 8 bytes");
STATIC_ASSERT (sizeof (EFI_IMAGE_IMPORT_DESCRIPTOR) == 20, "EFI_IMAGE_IMPORT_DESCRIPTOR is 20 bytes");

STATIC_ASSERT (sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28, "EFI_IMAGE_DEBUG_DIRECTORY_ENTRY is 28 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12, "Type at 12");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16, "SizeOfData at 16");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20, "RVA at 20");
STATIC_ASSERT (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24, "FileOffset at 24");

STATIC_ASSERT (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY) == 16, "NB10 entry is 16 bytes");
STATIC_ASSERT (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) == 24, "RSDS entry is 24 bytes");
STATIC_ASSERT (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY) == 20, "MTOC entry is 20 bytes");

STATIC_ASSERT (sizeof (EFI_TE_IMAGE_HEADER) == 40, "EFI_TE_IMAGE_HEADER is 40 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, NumberOfSections) == 4, "TE NumberOfSections at 4");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, Subsystem) == 5, "TE Subsystem at 5");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, StrippedSize) == 6, "TE StrippedSize at 6");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8, "TE AddressOfEntryPoint at 8");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, ImageBase) == 16, "TE ImageBase at 16");
STATIC_ASSERT (OFFSET_OF (EFI_TE_IMAGE_HEADER, DataDirectory) == 24, "TE DataDirectory at 24");

#endif
