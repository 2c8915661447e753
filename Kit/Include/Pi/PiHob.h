/** @file
  Hand-off blocks.

  A HOB list is a sequence of 8-byte aligned records, each starting with
  EFI_HOB_GENERIC_HEADER; HobLength gives the distance to the next one.
  The list ends with a record of type EFI_HOB_TYPE_END_OF_HOB_LIST.
**/

#ifndef KIT_PI_HOB_H_
#define KIT_PI_HOB_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>

//
// HOB types.
//
#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_MEMORY_POOL          0x0007
// The types skip 0x0008, so they are not contiguous and should not be used as a dense table index.
#define EFI_HOB_TYPE_FV2                  0x0009
#define EFI_HOB_TYPE_LOAD_PEIM_UNUSED     0x000A
#define EFI_HOB_TYPE_UEFI_CAPSULE         0x000B
#define EFI_HOB_TYPE_FV3                  0x000C
#define EFI_HOB_TYPE_UNUSED               0xFFFE
// The end record carries a type like the others, so a walk tests the type of the current record
// before it steps on.
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

///
/// Header of every HOB.
///
typedef struct {
  UINT16    HobType;
  // Counts the whole record, header included, because GET_NEXT_HOB adds it to the start of the
  // record. It must be nonzero for a walk to advance. As a 16-bit field holding a multiple of 8,
  // it can be at most 65528.
  UINT16    HobLength;
  UINT32    Reserved;
} EFI_HOB_GENERIC_HEADER;

// The walking macros read each record through this header whatever its type, so its layout must
// stay the same for producer and consumer.
STATIC_ASSERT (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER is 8 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength) == 2, "HobLength at 2");

#define EFI_HOB_HANDOFF_TABLE_VERSION  0x0009

///
/// Phase handoff information table (PHIT): the first HOB of the list.
///
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT32                    Version;
  // Fills offsets 12 to 15, so the five 8-byte addresses start at 16 without padding: 16 + 4 * 8 =
  // 48 for EfiEndOfHobList.
  EFI_BOOT_MODE             BootMode;
  EFI_PHYSICAL_ADDRESS      EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

STATIC_ASSERT (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8, "PHIT Version at 8");
STATIC_ASSERT (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12, "PHIT BootMode at 12");
STATIC_ASSERT (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "PHIT EfiEndOfHobList at 48");
STATIC_ASSERT (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE is 56 bytes");

///
/// Memory allocation HOB.
///
typedef struct {
  EFI_GUID                Name;
  EFI_PHYSICAL_ADDRESS    MemoryBaseAddress;
  UINT64                  MemoryLength;
  EFI_MEMORY_TYPE         MemoryType;
  // Pads explicitly: 16 + 8 + 8 + 4 gives 36, and these 4 bytes bring the structure to 40.
  UINT8                   Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

STATIC_ASSERT (sizeof (EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40, "EFI_HOB_MEMORY_ALLOCATION_HEADER is 40 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER              Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER    AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

STATIC_ASSERT (sizeof (EFI_HOB_MEMORY_ALLOCATION) == 48, "EFI_HOB_MEMORY_ALLOCATION is 48 bytes");

///
/// Resource descriptor HOB.
///
typedef UINT32  EFI_RESOURCE_TYPE;
typedef UINT32  EFI_RESOURCE_ATTRIBUTE_TYPE;

#define EFI_RESOURCE_SYSTEM_MEMORY          0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO       0x00000001
#define EFI_RESOURCE_IO                     0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE        0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT  0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED        0x00000005
#define EFI_RESOURCE_IO_RESERVED            0x00000006

// The two UINT32 fields sit side by side, so PhysicalStart lands on 8 + 16 + 4 + 4 = 32 with no
// hidden padding.
typedef struct {
  EFI_HOB_GENERIC_HEADER         Header;
  EFI_GUID                       Owner;
  EFI_RESOURCE_TYPE              ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE    ResourceAttribute;
  EFI_PHYSICAL_ADDRESS           PhysicalStart;
  UINT64                         ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;

STATIC_ASSERT (sizeof (EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "EFI_HOB_RESOURCE_DESCRIPTOR is 48 bytes");

///
/// GUID extension HOB: the GUID names the data that follows the header.
///
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  // Identifies the layout of the payload, so compare it before casting the data to a structure.
  EFI_GUID                  Name;
} EFI_HOB_GUID_TYPE;

STATIC_ASSERT (OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 8, "GUID HOB Name at 8");
// GET_GUID_HOB_DATA adds this size to find the payload. As 24 is a multiple of 8, the payload is
// 8-byte aligned whenever the HOB is.
STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE is 24 bytes");

///
/// Firmware volume HOBs.
///
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_PHYSICAL_ADDRESS      BaseAddress;
  UINT64                    Length;
} EFI_HOB_FIRMWARE_VOLUME;

STATIC_ASSERT (sizeof (EFI_HOB_FIRMWARE_VOLUME) == 24, "EFI_HOB_FIRMWARE_VOLUME is 24 bytes");

// Starts with the same three fields as EFI_HOB_FIRMWARE_VOLUME and adds two GUIDs: 24 + 16 + 16 =
// 56. HobType tells the two apart.
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_PHYSICAL_ADDRESS      BaseAddress;
  UINT64                    Length;
  EFI_GUID                  FvName;
  EFI_GUID                  FileName;
} EFI_HOB_FIRMWARE_VOLUME2;

STATIC_ASSERT (sizeof (EFI_HOB_FIRMWARE_VOLUME2) == 56, "EFI_HOB_FIRMWARE_VOLUME2 is 56 bytes");

///
/// CPU HOB.
///
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT8                     SizeOfMemorySpace;
  UINT8                     SizeOfIoSpace;
  // Rounds the record up to 8 + 1 + 1 + 6 = 16 bytes, which keeps the next HOB 8-byte aligned.
  UINT8                     Reserved[6];
} EFI_HOB_CPU;

STATIC_ASSERT (sizeof (EFI_HOB_CPU) == 16, "EFI_HOB_CPU is 16 bytes");

///
/// Memory pool HOB: the pool follows the header.
///
typedef struct {
  // No field holds the pool size; it follows from HobLength less the 8 bytes of this header.
  EFI_HOB_GENERIC_HEADER    Header;
} EFI_HOB_MEMORY_POOL;

///
/// Capsule HOB.
///
typedef struct {
  // The fields match those of EFI_HOB_FIRMWARE_VOLUME, so only HobType distinguishes a capsule
  // from a volume.
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_PHYSICAL_ADDRESS      BaseAddress;
  UINT64                    Length;
} EFI_HOB_UEFI_CAPSULE;

///
/// Views of one HOB.
///
typedef union {
  // The members share one pointer value. Read HobType through this view first, and use a typed
  // view only when the type matches.
  EFI_HOB_GENERIC_HEADER         *Header;
  EFI_HOB_HANDOFF_INFO_TABLE     *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION      *MemoryAllocation;
  EFI_HOB_RESOURCE_DESCRIPTOR    *ResourceDescriptor;
  EFI_HOB_GUID_TYPE              *Guid;
  EFI_HOB_FIRMWARE_VOLUME        *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2       *FirmwareVolume2;
  EFI_HOB_CPU                    *Cpu;
  EFI_HOB_MEMORY_POOL            *Pool;
  EFI_HOB_UEFI_CAPSULE           *Capsule;
  // Byte view, for moving the shared pointer by a byte count such as HobLength.
  UINT8                          *Raw;
} EFI_PEI_HOB_POINTERS;

//
// HOB walking.
//
#define GET_HOB_TYPE(HobStart)    ((*(EFI_HOB_GENERIC_HEADER **) &(HobStart))->HobType)
// The macro takes the address of its argument, so HobStart must be a pointer variable or another
// lvalue, not a computed expression.
#define GET_HOB_LENGTH(HobStart)  ((*(EFI_HOB_GENERIC_HEADER **) &(HobStart))->HobLength)
// HobStart is expanded twice, so it must have no side effects. A HOB at 0x1000 with HobLength 0x18
// gives 0x1018. Check END_OF_HOB_LIST before using this, since nothing follows the end record.
#define GET_NEXT_HOB(HobStart)    (VOID *) (*(UINT8 **) &(HobStart) + GET_HOB_LENGTH (HobStart))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE (HobStart) == (UINT16) EFI_HOB_TYPE_END_OF_HOB_LIST)

//
// Data of a GUID extension HOB: it starts right after the GUID.
//
#define GET_GUID_HOB_DATA(HobStart)       (VOID *) (*(UINT8 **) &(HobStart) + sizeof (EFI_HOB_GUID_TYPE))
// A HobLength of 48 gives 48 - 24 = 24 bytes. The result includes any padding added to keep the
// list aligned, so it can exceed what the producer stored. HobLength must be at least 24, or the
// subtraction wraps.
#define GET_GUID_HOB_DATA_SIZE(HobStart)  (UINT16) (GET_HOB_LENGTH (HobStart) - sizeof (EFI_HOB_GUID_TYPE))

#endif
