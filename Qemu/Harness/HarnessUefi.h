/** @file
  Interfaces of the real firmware that only the QEMU harness uses: the
  layouts of the UEFI and PI protocols and tables it calls, written from
  UEFI, PI and ACPI. The harness is a UEFI application
  of its own; the protocols the module itself uses (loaded image, PI PCD,
  status code data) come from the kit, everything else is defined here.
**/

#ifndef PELORIN_HARNESS_UEFI_H_
#define PELORIN_HARNESS_UEFI_H_

#include <PiDxe.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PiPcd.h>

//
// The compiler's structure copies and clears, also called by name: the
// kit's Kit/Library/BaseMemoryLib/CompilerIntrinsics.cpp, linked into each
// image.
//
extern "C" {
// C linkage gives both functions the plain symbol names that calls generated by the compiler refer
// to.
void *
memset (void *Dest, int Value, UINTN Count);

void *
memcpy (void *Dest, const void *Source, UINTN Count);
}

//
// GUIDs.
//
#define HARNESS_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  { 0x964E5B22, 0x6459, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
// Identifies an entry of the system table's configuration table rather than a protocol, so
// DxeServices finds it by comparing GUIDs and not through a handle.
#define HARNESS_DXE_SERVICES_TABLE_GUID \
  { 0x05AD34BA, 0x6F02, 0x4214, { 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9 } }
#define HARNESS_RSC_HANDLER_PROTOCOL_GUID \
  { 0x86212936, 0x0E76, 0x41C8, { 0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2 } }
// The two ACPI GUIDs are also configuration table entries. Both lead to a root pointer, but the
// 1.0 structure ends before the Length and XsdtAddress fields of HARNESS_ACPI_RSDP.
#define HARNESS_ACPI_20_TABLE_GUID \
  { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } }
#define HARNESS_ACPI_10_TABLE_GUID \
  { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } }
#define HARNESS_DEBUG_DATA_TYPE_GUID \
  { 0x9A4E9246, 0xD553, 0x11D5, { 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9 } }

//
// Device paths.
//
#define HARNESS_MEDIA_DEVICE_PATH        0x04
// Type and subtype share the value 4, so a file-path node starts with the bytes 04 04. The type is
// in byte 0 and the subtype in byte 1.
#define HARNESS_MEDIA_FILEPATH_DP        0x04
// A node of this subtype carries a firmware file's GUID straight after its header; FindImageOfFile
// matches on it.
#define HARNESS_MEDIA_PIWG_FW_FILE_DP    0x06
#define HARNESS_END_DEVICE_PATH_TYPE     0x7F
// Closes the complete path, as opposed to one instance of a multi-instance path.
#define HARNESS_END_ENTIRE_DEVICE_PATH   0xFF

//
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL.
//
#define HARNESS_FILE_MODE_READ  0x0000000000000001ULL

// Declared ahead of the structure because the function types below take pointers to it and the
// structure in turn holds those functions.
typedef struct _HARNESS_FILE_PROTOCOL HARNESS_FILE_PROTOCOL;

// EFIAPI fixes the firmware's calling convention; without it, arguments could be passed in the
// wrong registers. FileName is resolved relative to This unless it begins with a backslash.
typedef EFI_STATUS (EFIAPI *HARNESS_FILE_OPEN)(HARNESS_FILE_PROTOCOL *This, HARNESS_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS (EFIAPI *HARNESS_FILE_CLOSE)(HARNESS_FILE_PROTOCOL *This);
// BufferSize goes in as the buffer's capacity and comes out as the number of bytes read, so
// callers have to compare it with what they expected.
typedef EFI_STATUS (EFIAPI *HARNESS_FILE_READ)(HARNESS_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *HARNESS_FILE_GET_POSITION)(HARNESS_FILE_PROTOCOL *This, UINT64 *Position);
typedef EFI_STATUS (EFIAPI *HARNESS_FILE_SET_POSITION)(HARNESS_FILE_PROTOCOL *This, UINT64 Position);

// The firmware supplies this structure, so the order and size of its members must not change.
// Members the harness does not call are plain pointers that keep the later ones at their offsets.
struct _HARNESS_FILE_PROTOCOL {
  UINT64                       Revision;
  HARNESS_FILE_OPEN            Open;
  HARNESS_FILE_CLOSE           Close;
  VOID                         *Delete;
  HARNESS_FILE_READ            Read;
  VOID                         *Write;
  HARNESS_FILE_GET_POSITION    GetPosition;
  HARNESS_FILE_SET_POSITION    SetPosition;
  VOID                         *GetInfo;
  VOID                         *SetInfo;
  VOID                         *Flush;
};

// One 8-byte revision and three 8-byte pointers come before Read, giving 32. The check also stops
// a build with 4-byte pointers.
STATIC_ASSERT (OFFSET_OF (HARNESS_FILE_PROTOCOL, Read) == 32, "Read at 32");
STATIC_ASSERT (OFFSET_OF (HARNESS_FILE_PROTOCOL, SetPosition) == 56, "SetPosition at 56");

typedef struct _HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL;

typedef EFI_STATUS (EFIAPI *HARNESS_OPEN_VOLUME)(HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL *This, HARNESS_FILE_PROTOCOL **Root);

// Found on the drive's device handle; OpenVolume yields the root directory from which files are
// opened.
struct _HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64                 Revision;
  HARNESS_OPEN_VOLUME    OpenVolume;
};

//
// DXE services table.
// Only the members the harness calls are typed.
//
typedef EFI_STATUS (EFIAPI *HARNESS_DISPATCH)(VOID);
// FirmwareVolumeHeader points to the start of a volume already in memory, and Size is its length
// in bytes.
typedef EFI_STATUS (EFIAPI *HARNESS_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size, OUT EFI_HANDLE *FirmwareVolumeHandle);

// Mirrors the firmware's table, so an untyped member may be given a function type but not removed
// or moved.
typedef struct {
  EFI_TABLE_HEADER                   Hdr;
  VOID                               *AddMemorySpace;
  VOID                               *AllocateMemorySpace;
  VOID                               *FreeMemorySpace;
  VOID                               *RemoveMemorySpace;
  VOID                               *GetMemorySpaceDescriptor;
  VOID                               *SetMemorySpaceAttributes;
  VOID                               *GetMemorySpaceMap;
  VOID                               *AddIoSpace;
  VOID                               *AllocateIoSpace;
  VOID                               *FreeIoSpace;
  VOID                               *RemoveIoSpace;
  VOID                               *GetIoSpaceDescriptor;
  VOID                               *GetIoSpaceMap;
  HARNESS_DISPATCH                   Dispatch;
  VOID                               *Schedule;
  VOID                               *Trust;
  HARNESS_PROCESS_FIRMWARE_VOLUME    ProcessFirmwareVolume;
  VOID                               *SetMemorySpaceCapabilities;
} HARNESS_DXE_SERVICES;

// The table header takes 24 bytes and 13 pointers come before Dispatch: 24 + 104 = 128.
// ProcessFirmwareVolume has 16 before it: 24 + 128 = 152. A member lost or added above would make
// the harness call the wrong service.
STATIC_ASSERT (OFFSET_OF (HARNESS_DXE_SERVICES, Dispatch) == 24 + 13 * 8, "Dispatch is member 14");
STATIC_ASSERT (OFFSET_OF (HARNESS_DXE_SERVICES, ProcessFirmwareVolume) == 24 + 16 * 8, "ProcessFirmwareVolume is member 17");

//
// Status codes.
//
typedef EFI_STATUS (EFIAPI *HARNESS_RSC_HANDLER_CALLBACK)(
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                     Instance,
  IN EFI_GUID                   *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data
  );

// Tpl is the task priority at which the callback is to be run. Unregistering takes the same
// function pointer, which serves as the key.
typedef EFI_STATUS (EFIAPI *HARNESS_RSC_HANDLER_REGISTER)(IN HARNESS_RSC_HANDLER_CALLBACK Callback, IN EFI_TPL Tpl);
typedef EFI_STATUS (EFIAPI *HARNESS_RSC_HANDLER_UNREGISTER)(IN HARNESS_RSC_HANDLER_CALLBACK Callback);

typedef struct {
  HARNESS_RSC_HANDLER_REGISTER      Register;
  HARNESS_RSC_HANDLER_UNREGISTER    Unregister;
} HARNESS_RSC_HANDLER_PROTOCOL;

//
// ACPI.
//
#pragma pack(1)
typedef struct {
  UINT64    Signature;
  UINT8     Checksum;
  UINT8     OemId[6];
  UINT8     Revision;
  // A 32-bit physical address, while XsdtAddress holds a 64-bit one for the table whose entries
  // are 64 bits wide.
  UINT32    RsdtAddress;
  UINT32    Length;
  UINT64    XsdtAddress;
  UINT8     ExtendedChecksum;
  UINT8     Reserved[3];
} HARNESS_ACPI_RSDP;

typedef struct {
  UINT32    Signature;
  // Covers the whole table, header included, so the body is Length minus 36 bytes.
  UINT32    Length;
  UINT8     Revision;
  UINT8     Checksum;
  UINT8     OemId[6];
  UINT64    OemTableId;
  UINT32    OemRevision;
  UINT32    CreatorId;
  UINT32    CreatorRevision;
} HARNESS_ACPI_HEADER;
#pragma pack()

// Depends on the packing above: with natural alignment, the 8-byte members would round the size up
// from 36 to 40. The same holds for HARNESS_ACPI_HEADER.
STATIC_ASSERT (sizeof (HARNESS_ACPI_RSDP) == 36, "RSDP is 36 bytes");
STATIC_ASSERT (OFFSET_OF (HARNESS_ACPI_RSDP, XsdtAddress) == 24, "XsdtAddress at 24");
STATIC_ASSERT (sizeof (HARNESS_ACPI_HEADER) == 36, "ACPI description header is 36 bytes");
STATIC_ASSERT (OFFSET_OF (HARNESS_ACPI_HEADER, OemTableId) == 16, "OemTableId at 16");

#endif
