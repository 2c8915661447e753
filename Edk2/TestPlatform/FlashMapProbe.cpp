/** @file
  Probe driver of the flash-map test platform: a second driver linking the
  flash device map library (and the registration and variable libraries),
  dispatched once Pelorin has published the map. Built twice from this
  source:

  FlashMapProbeDxe (boot-service driver): reports that it adopted the
  published copy, tests the platform's hash, board-id and runtime-interface
  producers on their own, then asks the library's queries with the board id
  set to the configured one and to 0, and reports every answer:

    FMPROBE <build> MAP <protocol interface> <mFlashMap> <protocol handles>
    FMPROBE <build> VARCACHE <mVariableLibRegionBase> <mVariableLibRegionSize> <mVariableLibFvDataStart>
    FMPROBE <build> POINTERS <&mQuenServices> <&mVariableRT> <&mVariableLibRegionBase> <&mVariableLibFvDataStart>
    FMPROBE <build> BOOTMODE <boot mode of the handoff HOB>
    FMPROBE HASH ..., FMPROBE BOARD ..., FMPROBE QUEN ...   the producer tests
    FMQ BOARD <id>                          the board id set for what follows
    FMQ BASE <address>
    FMQ COUNT <status> <count>
    FMQ ENTRY <type> <instance> <status> <region id, 16 bytes> <offset> <size> <attributes>
    FMQ REGION <type> <instance> <status> <address> <size>
    FMQ ADDRESS <type> <instance> <address>
    FMQ SIZE <type> <instance> <size>
    FMQ BYID <id> <instance> <status> <address> <size>
    FMQ ADDRESSBYID <id> <instance> <address>
    FMPROBE DIGEST <address> <size> <status> <SHA-256 of the bytes there>
    FMPROBE END

  Outputs a query does not write stay 0. The host replays the FMQ lines on
  the emulated platform and compares the answers.

  FlashMapProbeRuntimeDxe (runtime driver): its registration library hands
  its pointers to the runtime-interface service (the recorder's QUEN lines);
  it reports MAP, VARCACHE and POINTERS, so that the host can name each
  recorded address.

  In a recovery boot the boot-service build gives the handoff HOB the
  full-configuration boot mode back at the end of DXE, the only mode OVMF's
  boot manager accepts (FlashMapPei.cpp).
**/

extern "C" {
#include <PiDxe.h>
#include <Guid/EventGroup.h>
#include <Guid/FlashMap.h>
#include <Protocol/BoardId.h>
#include <Protocol/FlashMap.h>
#include <Protocol/Hash.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/QuenServices.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FlashRegionLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include "TestPlatform.h"
}

typedef struct {
  CONST EFI_GUID    *Type;
  UINT8             Instance;
} PROBE_ENTRY_QUERY;

typedef struct {
  UINT16    Id;
  UINT8     Instance;
} PROBE_ID_QUERY;

extern "C" {

//
// The libraries' state, read to report it.
//
extern FLASH_MAP_HEADER        *mFlashMap;
extern QUEN_SERVICES_PROTOCOL  *mQuenServices;
extern EFI_RUNTIME_SERVICES    *mVariableRT;
extern UINT64                  mVariableLibRegionBase;
extern UINT64                  mVariableLibRegionSize;
extern UINTN                   mVariableLibFvDataStart;

EFI_GUID  mProbeVolumeType    = TEST_PLATFORM_VOLUME_REGION_TYPE_GUID;
EFI_GUID  mProbeBadDigestType = TEST_PLATFORM_BAD_DIGEST_REGION_TYPE_GUID;
EFI_GUID  mProbeUnknownType   = {
  0x00000000, 0x0000, 0x0000, { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 }
};

EFI_GUID  mProbeBoardIdControlGuid = TEST_BOARD_ID_CONTROL_PROTOCOL_GUID;

UINTN  mProbeSlot = 0x5A5A;

}

STATIC CONST CHAR8  mProbeHex[] = "0123456789ABCDEF";

STATIC CONST PROBE_ENTRY_QUERY  mProbeEntryQueries[] = {
  { &gVariableLibRegionTypeGuid, 1 },
  { &gVariableLibRegionTypeGuid, 2 },
  { &mProbeVolumeType,           1 },
  { &mProbeVolumeType,           2 },
  { &mProbeVolumeType,           3 },
  { &mProbeVolumeType,           0 },
  { &gFlashMapIdRegionTypeGuid,  1 },
  { &gFlashMapIdRegionTypeGuid,  2 },
  { &gFlashMapIdRegionTypeGuid,  3 },
  { &gFlashMapIdRegionTypeGuid,  4 },
  { &gFlashMapIdRegionTypeGuid,  5 },
  { &mProbeBadDigestType,        1 },
  { &mProbeUnknownType,          1 },
};

STATIC CONST PROBE_ID_QUERY  mProbeIdQueries[] = {
  { 0xFFFF, 1 },
  { 0xFFFF, 2 },
  { 0x0001, 1 },
  { 0x0002, 1 },
  { 0x1234, 1 },
  { 0xFFFF, 0 },
};

/**
  Bytes as hexadecimal digits into Text (2 * Size + 1 characters).
**/
STATIC
VOID
ProbeHex (
  IN  CONST UINT8  *Bytes,
  IN  UINTN        Size,
  OUT CHAR8        *Text
  )
{
  UINTN  Index;

  for (Index = 0; Index < Size; Index++) {
    Text[2 * Index]     = mProbeHex[Bytes[Index] >> 4];
    Text[2 * Index + 1] = mProbeHex[Bytes[Index] & 0xF];
  }

  Text[2 * Size] = '\0';
}

/**
  SHA-256 of Size bytes at Address through the platform's hash protocol.
**/
STATIC
EFI_STATUS
ProbeDigest (
  IN  EFI_HASH_PROTOCOL  *Hash,
  IN  CONST VOID         *Message,
  IN  UINT64             Size,
  IN  BOOLEAN            Extend,
  OUT CHAR8              *Text
  )
{
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Output;
  EFI_STATUS       Status;

  ZeroMem (Digest, sizeof (Digest));
  Output.Sha256Hash = &Digest;
  Status            = Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, Extend, (CONST UINT8 *)Message, Size, &Output);
  ProbeHex (Digest, sizeof (Digest), Text);
  return Status;
}

STATIC
VOID
ProbeHashProducer (
  IN EFI_HASH_PROTOCOL  *Hash
  )
{
  UINTN            Size;
  EFI_STATUS       Status;
  CHAR8            Text[2 * sizeof (EFI_SHA256_HASH) + 1];
  EFI_HASH_OUTPUT  Output;

  Size   = 0;
  Status = Hash->GetHashSize (Hash, &gEfiHashAlgorithmSha256Guid, &Size);
  TestPlatformPrint ("FMPROBE HASH SIZE %lx %lx", (UINT64)Status, (UINT64)Size);
  Status = Hash->GetHashSize (Hash, &gEfiHashAlgorithmSha1Guid, &Size);
  TestPlatformPrint ("FMPROBE HASH SIZESHA1 %lx", (UINT64)Status);
  Status = ProbeDigest (Hash, "abc", 3, FALSE, Text);
  TestPlatformPrint ("FMPROBE HASH ABC %lx %a", (UINT64)Status, Text);
  Status = ProbeDigest (Hash, NULL, 0, FALSE, Text);
  TestPlatformPrint ("FMPROBE HASH EMPTY %lx %a", (UINT64)Status, Text);
  //
  // 56 bytes: the length no longer fits the last block, the padding
  // takes a second one.
  //
  Status = ProbeDigest (Hash, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56, FALSE, Text);
  TestPlatformPrint ("FMPROBE HASH TWOBLOCK %lx %a", (UINT64)Status, Text);
  Status = ProbeDigest (Hash, "abc", 3, TRUE, Text);
  TestPlatformPrint ("FMPROBE HASH EXTEND %lx", (UINT64)Status);
  Output.Sha256Hash = NULL;
  Status            = Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, (CONST UINT8 *)"abc", 3, &Output);
  TestPlatformPrint ("FMPROBE HASH NOOUTPUT %lx", (UINT64)Status);
}

STATIC
VOID
ProbeBoardIdProducer (
  IN TEST_BOARD_ID_PROTOCOL          *BoardId,
  IN TEST_BOARD_ID_CONTROL_PROTOCOL  *Control,
  IN UINTN                           Configured
  )
{
  EFI_STATUS  Status;
  UINTN       HandleCount;
  EFI_HANDLE  *Handles;

  HandleCount = 0;
  if (!EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gBoardIdProtocolGuid, NULL, &HandleCount, &Handles))) {
    FreePool (Handles);
  }

  TestPlatformPrint ("FMPROBE BOARD GET %lx %lx", (UINT64)BoardId->GetBoardId (), (UINT64)HandleCount);
  Status = Control->SetBoardId (0x1234);
  TestPlatformPrint ("FMPROBE BOARD SET %lx %lx", (UINT64)Status, (UINT64)BoardId->GetBoardId ());
  Control->SetBoardId (Configured);
}

STATIC
VOID
ProbeQuenProducer (
  IN QUEN_SERVICES_PROTOCOL  *Quen
  )
{
  EFI_STATUS  Registered;
  EFI_STATUS  Removed;
  EFI_STATUS  RemovedAgain;
  EFI_STATUS  RegisteredNull;

  Registered     = Quen->RegisterRuntimePointer (&mProbeSlot);
  Removed        = Quen->RemoveRuntimePointer (&mProbeSlot);
  RemovedAgain   = Quen->RemoveRuntimePointer (&mProbeSlot);
  RegisteredNull = Quen->RegisterRuntimePointer (NULL);
  TestPlatformPrint (
    "FMPROBE QUEN %lx %lx %lx %lx %lx",
    (UINT64)(UINTN)&mProbeSlot,
    (UINT64)Registered,
    (UINT64)Removed,
    (UINT64)RemovedAgain,
    (UINT64)RegisteredNull
    );
}

/**
  The digest of a region a query answered, for the host to compare with
  the flash image.
**/
STATIC
VOID
ProbeRegionDigest (
  IN EFI_HASH_PROTOCOL  *Hash,
  IN UINT64             Address,
  IN UINT64             Size
  )
{
  CHAR8       Text[2 * sizeof (EFI_SHA256_HASH) + 1];
  EFI_STATUS  Status;

  Status = ProbeDigest (Hash, (CONST VOID *)(UINTN)Address, Size, FALSE, Text);
  TestPlatformPrint ("FMPROBE DIGEST %lx %lx %lx %a", Address, Size, (UINT64)Status, Text);
}

STATIC
VOID
ProbeQueries (
  IN EFI_HASH_PROTOCOL  *Hash
  )
{
  UINTN                Index;
  CONST EFI_GUID       *Type;
  UINT8                Instance;
  UINT8                Count;
  FLASH_MAP_REGION_ID  RegionId;
  UINT64               Offset;
  UINT64               Size;
  UINT64               Address;
  UINT32               Attributes;
  EFI_STATUS           Status;
  CHAR8                IdText[2 * sizeof (FLASH_MAP_REGION_ID) + 1];

  TestPlatformPrint ("FMQ BASE %lx", FlashMapGetFlashBase ());
  Count  = 0;
  Status = FlashMapGetEntryCount (&Count);
  TestPlatformPrint ("FMQ COUNT %lx %x", (UINT64)Status, Count);

  for (Index = 0; Index < ARRAY_SIZE (mProbeEntryQueries); Index++) {
    Type     = mProbeEntryQueries[Index].Type;
    Instance = mProbeEntryQueries[Index].Instance;
    ZeroMem (&RegionId, sizeof (RegionId));
    Offset     = 0;
    Size       = 0;
    Attributes = 0;
    Status     = FlashMapGetEntry (Type, Instance, &RegionId, &Offset, &Size, &Attributes);
    ProbeHex ((CONST UINT8 *)&RegionId, sizeof (RegionId), IdText);
    TestPlatformPrint ("FMQ ENTRY %g %x %lx %a %lx %lx %x", Type, Instance, (UINT64)Status, IdText, Offset, Size, Attributes);

    Address = 0;
    Size    = 0;
    Status  = FlashMapGetRegion (Type, Instance, &Address, &Size);
    TestPlatformPrint ("FMQ REGION %g %x %lx %lx %lx", Type, Instance, (UINT64)Status, Address, Size);
    if (!EFI_ERROR (Status)) {
      ProbeRegionDigest (Hash, Address, Size);
    }

    TestPlatformPrint ("FMQ ADDRESS %g %x %lx", Type, Instance, FlashMapRegionAddress (Type, Instance));
    TestPlatformPrint ("FMQ SIZE %g %x %lx", Type, Instance, FlashMapRegionSize (Type, Instance));
  }

  for (Index = 0; Index < ARRAY_SIZE (mProbeIdQueries); Index++) {
    Address = 0;
    Size    = 0;
    Status  = FlashMapGetRegionById (mProbeIdQueries[Index].Id, mProbeIdQueries[Index].Instance, &Address, &Size);
    TestPlatformPrint (
      "FMQ BYID %x %x %lx %lx %lx",
      mProbeIdQueries[Index].Id,
      mProbeIdQueries[Index].Instance,
      (UINT64)Status,
      Address,
      Size
      );
    if (!EFI_ERROR (Status)) {
      ProbeRegionDigest (Hash, Address, Size);
    }

    TestPlatformPrint (
      "FMQ ADDRESSBYID %x %x %lx",
      mProbeIdQueries[Index].Id,
      mProbeIdQueries[Index].Instance,
      (UINT64)(UINTN)FlashMapRegionAddressById (mProbeIdQueries[Index].Id, mProbeIdQueries[Index].Instance)
      );
  }
}

extern "C" {

/**
  End of DXE in a recovery boot: OVMF's boot manager asserts on any boot
  mode but full configuration.
**/
VOID
EFIAPI
ProbeEndOfDxe (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_HOB_HANDOFF_INFO_TABLE  *Handoff;

  Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)GetHobList ();
  if (Handoff != NULL) {
    Handoff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  }

  gBS->CloseEvent (Event);
}

EFI_STATUS
EFIAPI
FlashMapProbeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  BOOLEAN                    Runtime;
  CONST CHAR8                *Build;
  VOID                       *Interface;
  UINTN                      HandleCount;
  EFI_HANDLE                 *Handles;
  EFI_HASH_PROTOCOL          *Hash;
  TEST_BOARD_ID_PROTOCOL     *BoardId;
  TEST_BOARD_ID_CONTROL_PROTOCOL  *Control;
  QUEN_SERVICES_PROTOCOL     *Quen;
  UINTN                      Configured;
  EFI_EVENT                  Event;
  EFI_BOOT_MODE              BootMode;

  if (!TestPlatformEnabled ()) {
    return EFI_UNSUPPORTED;
  }

  Runtime = FALSE;
  if (!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage))) {
    Runtime = (BOOLEAN)(LoadedImage->ImageCodeType == EfiRuntimeServicesCode);
  }

  Build       = Runtime ? "RT" : "DXE";
  Interface   = NULL;
  HandleCount = 0;
  Handles     = NULL;
  gBS->LocateProtocol (&gFlashMapProtocolGuid, NULL, &Interface);
  if (!EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gFlashMapProtocolGuid, NULL, &HandleCount, &Handles))) {
    FreePool (Handles);
  }

  TestPlatformPrint ("FMPROBE %a MAP %lx %lx %lx", Build, (UINT64)(UINTN)Interface, (UINT64)(UINTN)mFlashMap, (UINT64)HandleCount);
  TestPlatformPrint (
    "FMPROBE %a VARCACHE %lx %lx %lx",
    Build,
    mVariableLibRegionBase,
    mVariableLibRegionSize,
    (UINT64)mVariableLibFvDataStart
    );
  TestPlatformPrint (
    "FMPROBE %a POINTERS %lx %lx %lx %lx",
    Build,
    (UINT64)(UINTN)&mQuenServices,
    (UINT64)(UINTN)&mVariableRT,
    (UINT64)(UINTN)&mVariableLibRegionBase,
    (UINT64)(UINTN)&mVariableLibFvDataStart
    );
  if (Runtime) {
    return EFI_SUCCESS;
  }

  BootMode = GetBootModeHob ();
  TestPlatformPrint ("FMPROBE DXE BOOTMODE %x", BootMode);
  if (BootMode == BOOT_IN_RECOVERY_MODE) {
    gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeEndOfDxe, NULL, &gEfiEndOfDxeEventGroupGuid, &Event);
  }

  Hash    = NULL;
  BoardId = NULL;
  Quen    = NULL;
  Control = NULL;
  gBS->LocateProtocol (&gEfiHashProtocolGuid, NULL, (VOID **)&Hash);
  gBS->LocateProtocol (&gBoardIdProtocolGuid, NULL, (VOID **)&BoardId);
  gBS->LocateProtocol (&mProbeBoardIdControlGuid, NULL, (VOID **)&Control);
  gBS->LocateProtocol (&gQuenServicesProtocolGuid, NULL, (VOID **)&Quen);
  if ((Hash == NULL) || (BoardId == NULL) || (Control == NULL) || (Quen == NULL)) {
    TestPlatformPrint ("FMPROBE END missing producers %p %p %p %p", Hash, BoardId, Control, Quen);
    return EFI_NOT_FOUND;
  }

  Configured = BoardId->GetBoardId ();
  ProbeHashProducer (Hash);
  ProbeBoardIdProducer (BoardId, Control, Configured);
  ProbeQuenProducer (Quen);

  TestPlatformPrint ("FMQ BOARD %lx", (UINT64)Configured);
  ProbeQueries (Hash);
  Control->SetBoardId (0);
  TestPlatformPrint ("FMQ BOARD 0");
  ProbeQueries (Hash);
  Control->SetBoardId (Configured);

  TestPlatformPrint ("FMPROBE END");
  return EFI_SUCCESS;
}

}
