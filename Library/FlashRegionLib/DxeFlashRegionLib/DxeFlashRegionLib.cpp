/** @file
  Flash device map library, DXE instance.

  Earlier boot phases leave a map of the flash device's regions: a packed
  28-byte header followed by entries at a fixed stride, each naming a
  region by type GUID and region id, placing it by an offset from the
  flash base, and carrying a SHA-256 digest of its contents. The
  constructor finds the map (map HOB; in recovery boot the pointer HOB or
  PcdFlashMapAddress), shares one copy of it under gFlashMapProtocolGuid
  with every driver of the same environment (boot services or SMM), and
  outside SMM stops answering once ExitBootServices is signalled.

  The queries read the map in place and never write it. Every entry
  lookup verifies the selected region's digest again, unless the entry
  opts out with attribute bit 0; nothing is cached between calls.

  A header is only walked when its layout can be walked: the entry area
  lies inside the map, after the header, and the stride holds a whole
  SHA-256 entry. A header that fails this is treated like one without
  the "ZFDM" signature, and a trailing entry that does not fit before
  the map's end is not part of the map.
**/

extern "C" {
#include <Uefi.h>
#include <Pi/PiHob.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/Hash.h>
#include <Protocol/FlashMap.h>
#include <Protocol/BoardId.h>
#include <Guid/EventGroup.h>
#include <Guid/FlashMap.h>
#include <Library/FlashRegionLib.h>
#include <Library/DebugLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "DxeFlashRegionLibInternal.h"
}

extern "C" {

FLASH_MAP_HEADER       *mFlashMap                      = NULL;
BOOLEAN                mFlashMapInSmm                  = FALSE;
BOOLEAN                mFlashMapAtRuntime              = FALSE;
EFI_EVENT              mFlashMapExitBootServicesEvent  = NULL;
EFI_SMM_SYSTEM_TABLE2  *mFlashMapSmst                  = NULL;

/**
  Test whether a map can be read at all: it exists, starts with the
  bytes "ZFDM", and its header describes an entry area that lies inside
  the map, behind the header, with a stride that holds a whole SHA-256
  entry. A map that fails any of these is reported as absent.

  @param[in] Header  The map, or NULL.

  @retval TRUE   The map can be counted and walked.
  @retval FALSE  No usable map.
**/
BOOLEAN
EFIAPI
FlashMapHeaderValid (
  IN CONST FLASH_MAP_HEADER  *Header
  )
{
  CONST UINT8  *Bytes;

  if (Header == NULL) {
    return FALSE;
  }

  Bytes = (CONST UINT8 *)Header;
  if ((Bytes[0] != 'Z') || (Bytes[1] != 'F') || (Bytes[2] != 'D') || (Bytes[3] != 'M')) {
    return FALSE;
  }

  if (Header->Size < sizeof (FLASH_MAP_HEADER)) {
    return FALSE;
  }

  if ((Header->EntryOffset < sizeof (FLASH_MAP_HEADER)) || (Header->EntryOffset > Header->Size)) {
    return FALSE;
  }

  if (Header->EntrySize < sizeof (FLASH_MAP_ENTRY)) {
    return FALSE;
  }

  return TRUE;
}

BOOLEAN
EFIAPI
FlashMapHeaderChecksumValid (
  IN CONST FLASH_MAP_HEADER  *Header
  )
{
  CONST UINT8  *Bytes;
  UINT8        Sum;
  UINTN        Index;

  Bytes = (CONST UINT8 *)Header;
  Sum   = 0;
  for (Index = 0; Index < sizeof (FLASH_MAP_HEADER); Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }

  return (BOOLEAN)(Sum == 0);
}

EFI_STATUS
EFIAPI
FlashMapLocateProtocol (
  IN  EFI_GUID  *Protocol,
  OUT VOID      **Interface
  )
{
  EFI_STATUS  Status;

  if (mFlashMapSmst != NULL) {
    Status = mFlashMapSmst->SmmLocateProtocol (Protocol, NULL, Interface);
  } else {
    Status = gBS->LocateProtocol (Protocol, NULL, Interface);
  }

  if (EFI_ERROR (Status)) {
    *Interface = NULL;
    return Status;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashMapVerifyRegionHash (
  IN EFI_HASH_PROTOCOL  *HashProtocol,
  IN UINT8              HashMethod,
  IN CONST VOID         *ExpectedHash,
  IN UINT64             RegionAddress,
  IN UINT64             RegionSize
  )
{
  EFI_STATUS       Status;
  UINTN            HashSize;
  VOID             *Digest;
  EFI_HASH_OUTPUT  HashOutput;

  if ((HashProtocol == NULL) || (ExpectedHash == NULL) || (RegionAddress == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (HashMethod != FLASH_MAP_HASH_METHOD_SHA256) {
    return EFI_UNSUPPORTED;
  }

  HashSize = 0;
  Status   = HashProtocol->GetHashSize (HashProtocol, &gEfiHashAlgorithmSha256Guid, &HashSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The map stores 32 digest bytes per entry. A service that reports any
  // other SHA-256 digest size cannot be compared with them.
  //
  if (HashSize != FLASH_MAP_SHA256_DIGEST_SIZE) {
    return EFI_UNSUPPORTED;
  }

  Digest = NULL;
  Status = gBS->AllocatePool (EfiBootServicesData, HashSize, &Digest);
  if (EFI_ERROR (Status) || (Digest == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  HashOutput.Sha256Hash = (EFI_SHA256_HASH *)Digest;
  Status                = HashProtocol->Hash (
                                          HashProtocol,
                                          &gEfiHashAlgorithmSha256Guid,
                                          FALSE,
                                          (CONST UINT8 *)(UINTN)RegionAddress,
                                          RegionSize,
                                          &HashOutput
                                          );
  if (!EFI_ERROR (Status)) {
    if (CompareMem (Digest, ExpectedHash, HashSize) != 0) {
      Status = EFI_SECURITY_VIOLATION;
    } else {
      Status = EFI_SUCCESS;
    }
  }

  gBS->FreePool (Digest);
  return Status;
}

UINT64
EFIAPI
FlashMapGetFlashBase (
  VOID
  )
{
  FLASH_MAP_HEADER  *Map;

  if (mFlashMapAtRuntime) {
    return 0;
  }

  Map = mFlashMap;
  if (!FlashMapHeaderValid (Map)) {
    return 0;
  }

  return Map->FlashBase;
}

EFI_STATUS
EFIAPI
FlashMapGetEntryCount (
  OUT UINT8  *Count
  )
{
  FLASH_MAP_HEADER  *Map;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  Map = mFlashMap;
  if (!FlashMapHeaderValid (Map)) {
    return EFI_NOT_FOUND;
  }

  if (!FlashMapHeaderChecksumValid (Map)) {
    return EFI_SECURITY_VIOLATION;
  }

  *Count = (UINT8)((Map->Size - Map->EntryOffset) / Map->EntrySize);
  return EFI_SUCCESS;
}

//
// A caller that asks for instance after instance of a type hands in the
// same Walk each time: the walk then goes on from the entry after the last
// one found instead of starting again at the first, so that asking for
// every instance steps over each entry once. Every call still makes all
// the tests and service calls of a lookup of its own; only the stepping
// over the entries before the last match found is saved.
//
EFI_STATUS
EFIAPI
FlashMapFindEntry (
  IN     CONST EFI_GUID       *RegionType,
  IN     UINT8                Instance,
  IN OUT FLASH_MAP_WALK       *Walk        OPTIONAL,
  OUT    FLASH_MAP_REGION_ID  *RegionId,
  OUT    UINT64               *RegionOffset,
  OUT    UINT64               *RegionSize,
  OUT    UINT32               *Attributes
  )
{
  EFI_STATUS         Status;
  FLASH_MAP_HEADER   *Map;
  EFI_HASH_PROTOCOL  *HashProtocol;
  CONST UINT8        *MapStart;
  UINT32             MapSize;
  UINT32             EntrySize;
  UINT32             Offset;
  UINT8              Matches;
  FLASH_MAP_ENTRY    *Candidate;
  FLASH_MAP_ENTRY    *Entry;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  Map = mFlashMap;
  if (!FlashMapHeaderValid (Map)) {
    return EFI_NOT_FOUND;
  }

  if (!FlashMapHeaderChecksumValid (Map)) {
    return EFI_SECURITY_VIOLATION;
  }

  Status = FlashMapLocateProtocol (&gEfiHashProtocolGuid, (VOID **)&HashProtocol);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_READY;
  }

  if (Instance == 0) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // Walk the entries in map order up to the map's end. Only whole
  // entries count: the walk stops where fewer than EntrySize bytes are
  // left, which also keeps the offset arithmetic from wrapping. A kept
  // walk of this map that has not yet passed Instance matches goes on
  // where it stopped.
  //
  MapStart  = (CONST UINT8 *)Map;
  MapSize   = Map->Size;
  EntrySize = Map->EntrySize;
  Offset    = Map->EntryOffset;
  Matches   = 0;
  if ((Walk != NULL) && (Walk->Map == Map) && (Walk->Matches < Instance)) {
    Offset  = Walk->Offset;
    Matches = Walk->Matches;
  }

  Entry = NULL;
  for ( ; MapSize - Offset >= EntrySize; Offset += EntrySize) {
    Candidate = (FLASH_MAP_ENTRY *)(MapStart + Offset);
    if (CompareMem (Candidate, RegionType, sizeof (EFI_GUID)) == 0) {
      Matches = (UINT8)(Matches + 1);
      if (Matches == Instance) {
        Entry   = Candidate;
        Offset += EntrySize;
        break;
      }
    }
  }

  if (Walk != NULL) {
    Walk->Map     = Map;
    Walk->Offset  = Offset;
    Walk->Matches = Matches;
  }

  if (Entry == NULL) {
    return EFI_NOT_FOUND;
  }

  if ((Entry->Attributes & FLASH_MAP_ATTRIBUTE_NO_HASH_CHECK) == 0) {
    Status = FlashMapVerifyRegionHash (
               HashProtocol,
               Map->HashMethod,
               Entry->RegionHash,
               Map->FlashBase + Entry->RegionOffset,
               Entry->RegionSize
               );
    if (EFI_ERROR (Status)) {
      return EFI_SECURITY_VIOLATION;
    }
  }

  CopyMem (RegionId, &Entry->RegionId, sizeof (FLASH_MAP_REGION_ID));
  *RegionOffset = Entry->RegionOffset;
  *RegionSize   = Entry->RegionSize;
  *Attributes   = Entry->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashMapGetEntry (
  IN  CONST EFI_GUID       *RegionType,
  IN  UINT8                Instance,
  OUT FLASH_MAP_REGION_ID  *RegionId,
  OUT UINT64               *RegionOffset,
  OUT UINT64               *RegionSize,
  OUT UINT32               *Attributes
  )
{
  return FlashMapFindEntry (RegionType, Instance, NULL, RegionId, RegionOffset, RegionSize, Attributes);
}

EFI_STATUS
EFIAPI
FlashMapGetRegion (
  IN  CONST EFI_GUID  *RegionType,
  IN  UINT8           Instance,
  OUT UINT64          *Address,
  OUT UINT64          *Size
  )
{
  EFI_STATUS           Status;
  FLASH_MAP_REGION_ID  RegionId;
  UINT64               RegionOffset;
  UINT64               RegionSize;
  UINT32               Attributes;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  Status = FlashMapGetEntry (RegionType, Instance, &RegionId, &RegionOffset, &RegionSize, &Attributes);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  *Address = FlashMapGetFlashBase () + RegionOffset;
  *Size    = RegionSize;
  return EFI_SUCCESS;
}

UINT64
EFIAPI
FlashMapRegionAddress (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  )
{
  EFI_STATUS  Status;
  UINT64      Address;
  UINT64      Size;

  if (mFlashMapAtRuntime) {
    return 0;
  }

  Status = FlashMapGetRegion (RegionType, Instance, &Address, &Size);
  if (EFI_ERROR (Status)) {
    return 0;
  }

  return Address;
}

UINT64
EFIAPI
FlashMapRegionSize (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  )
{
  EFI_STATUS  Status;
  UINT64      Address;
  UINT64      Size;

  if (mFlashMapAtRuntime) {
    return 0;
  }

  Status = FlashMapGetRegion (RegionType, Instance, &Address, &Size);
  if (EFI_ERROR (Status)) {
    return 0;
  }

  return Size;
}

EFI_STATUS
EFIAPI
FlashMapGetRegionById (
  IN  UINT16  Id,
  IN  UINT8   Instance,
  OUT UINT64  *Address,
  OUT UINT64  *Size
  )
{
  EFI_STATUS           Status;
  UINT8                Count;
  BOARD_ID_PROTOCOL    *BoardIdProtocol;
  UINT16               Board;
  UINTN                Index;
  UINT8                Matches;
  FLASH_MAP_REGION_ID  RegionId;
  UINT64               RegionOffset;
  UINT64               RegionSize;
  UINT32               Attributes;
  FLASH_MAP_WALK       Walk;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }

  Status = FlashMapGetEntryCount (&Count);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  //
  // Instances count from 1; no entry can be the 0th match, so there is
  // nothing to walk for.
  //
  if (Instance == 0) {
    return EFI_NOT_FOUND;
  }

  Board  = 0;
  Status = FlashMapLocateProtocol (&gBoardIdProtocolGuid, (VOID **)&BoardIdProtocol);
  if (!EFI_ERROR (Status)) {
    Board = (UINT16)BoardIdProtocol->GetBoardId ();
  }

  //
  // First the entries of the current board, then those of board 0. An
  // entry of the id type that fails its lookup (its digest, typically)
  // ends the pass. A pass asks for the entries of the id type one by one
  // and keeps its walk, so it steps over each entry of the map once.
  //
  for ( ; ;) {
    Matches  = 0;
    Walk.Map = NULL;
    for (Index = 1; Index <= Count; Index++) {
      Status = FlashMapFindEntry (
                 &gFlashMapIdRegionTypeGuid,
                 (UINT8)Index,
                 &Walk,
                 &RegionId,
                 &RegionOffset,
                 &RegionSize,
                 &Attributes
                 );
      if (EFI_ERROR (Status)) {
        break;
      }

      if ((RegionId.IdFlags < FLASH_MAP_ID_FLAGS_EXCLUDED) && (RegionId.BoardId == Board) && (RegionId.Id == Id)) {
        Matches = (UINT8)(Matches + 1);
        if (Matches == Instance) {
          *Address = FlashMapGetFlashBase () + RegionOffset;
          *Size    = RegionSize;
          return EFI_SUCCESS;
        }
      }
    }

    if (Board == 0) {
      return EFI_NOT_FOUND;
    }

    Board = 0;
  }
}

VOID *
EFIAPI
FlashMapRegionAddressById (
  IN UINT16  Id,
  IN UINT8   Instance
  )
{
  EFI_STATUS  Status;
  UINT64      Address;
  UINT64      Size;

  if (mFlashMapAtRuntime) {
    return NULL;
  }

  Status = FlashMapGetRegionById (Id, Instance, &Address, &Size);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  return (VOID *)(UINTN)Address;
}

VOID
EFIAPI
FlashMapExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (mFlashMapExitBootServicesEvent);
  mFlashMapAtRuntime = TRUE;
}

EFI_STATUS
EFIAPI
FlashMapPublish (
  IN OUT FLASH_MAP_HEADER  **Map
  )
{
  EFI_STATUS  Status;
  VOID        *Published;
  VOID        *Copy;
  UINT32      Size;
  EFI_HANDLE  Handle;

  //
  // Another driver of this environment may have shared the map already.
  //
  Published = NULL;
  if (mFlashMapInSmm) {
    Status = mFlashMapSmst->SmmLocateProtocol (&gFlashMapProtocolGuid, NULL, &Published);
  } else {
    Status = gBS->LocateProtocol (&gFlashMapProtocolGuid, NULL, &Published);
  }

  if (!EFI_ERROR (Status)) {
    *Map = (FLASH_MAP_HEADER *)Published;
    return EFI_SUCCESS;
  }

  //
  // Without a located map there is nothing to copy; and a header whose
  // Size does not even cover the header would give a copy that the
  // queries could not read.
  //
  if (*Map == NULL) {
    return EFI_NOT_FOUND;
  }

  Size = (*Map)->Size;
  if (Size < sizeof (FLASH_MAP_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }

  Copy = NULL;
  if (mFlashMapInSmm) {
    Status = mFlashMapSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Copy);
  } else {
    Status = gBS->AllocatePool (EfiRuntimeServicesData, Size, &Copy);
  }

  if (EFI_ERROR (Status)) {
    ASSERT (FALSE);
    return Status;
  }

  CopyMem (Copy, *Map, Size);
  *Map = (FLASH_MAP_HEADER *)Copy;

  Handle = NULL;
  if (mFlashMapInSmm) {
    Status = mFlashMapSmst->SmmInstallProtocolInterface (&Handle, &gFlashMapProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
  } else {
    Status = gBS->InstallProtocolInterface (&Handle, &gFlashMapProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
  }

  return Status;
}

/**
  Number of data bytes of a GUID extension HOB; 0 for a HOB too short to
  hold even its GUID.

  @param[in] GuidHob  The HOB.

  @return The bytes after the HOB's GUID.
**/
UINTN
EFIAPI
FlashMapGuidHobDataSize (
  IN VOID  *GuidHob
  )
{
  UINT16  HobLength;

  //
  // HOBs follow each other at the lengths they state, so this one need not
  // be aligned: its length is read without assuming any.
  //
  HobLength = ReadUnaligned16 ((UINT16 *)((UINT8 *)GuidHob + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength)));
  if (HobLength < sizeof (EFI_HOB_GUID_TYPE)) {
    return 0;
  }

  return HobLength - sizeof (EFI_HOB_GUID_TYPE);
}

EFI_STATUS
EFIAPI
DxeFlashRegionLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                Status;
  VOID                      *GuidHob;
  FLASH_MAP_HEADER          *HobMap;
  UINTN                     DataSize;
  UINT64                    MapAddress;
  EFI_SMM_BASE2_PROTOCOL    *SmmBase2;

  GuidHob = GetFirstGuidHob (&gFlashMapHobGuid);
  if (GuidHob != NULL) {
    //
    // The map lies in the HOB's data. It is used only when the HOB holds
    // the whole header and every byte that the header's Size claims;
    // otherwise the map is treated as absent.
    //
    HobMap   = (FLASH_MAP_HEADER *)GET_GUID_HOB_DATA (GuidHob);
    DataSize = FlashMapGuidHobDataSize (GuidHob);
    if ((DataSize >= sizeof (FLASH_MAP_HEADER)) && (HobMap->Size <= DataSize)) {
      mFlashMap = HobMap;
    }
  } else {
    if (GetBootModeHob () != BOOT_IN_RECOVERY_MODE) {
      ASSERT (FALSE);
      return EFI_NOT_FOUND;
    }

    //
    // Recovery boot: the map stays where an earlier phase found it, and
    // only its address is handed over.
    //
    GuidHob = GetFirstGuidHob (&gFlashMapPointerHobGuid);
    if (GuidHob != NULL) {
      if (FlashMapGuidHobDataSize (GuidHob) >= sizeof (UINT64)) {
        CopyMem (&MapAddress, GET_GUID_HOB_DATA (GuidHob), sizeof (UINT64));
        mFlashMap = (FLASH_MAP_HEADER *)(UINTN)MapAddress;
      }
    } else {
      mFlashMap = (FLASH_MAP_HEADER *)(UINTN)PcdGetEx64 (&gFlashMapPcdTokenSpaceGuid, PcdFlashMapAddress);
    }
  }

  SmmBase2 = NULL;
  Status   = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (!EFI_ERROR (Status)) {
    SmmBase2->InSmm (SmmBase2, &mFlashMapInSmm);
  } else {
    mFlashMapInSmm = FALSE;
  }

  if (!mFlashMapInSmm) {
    gBS->CreateEventEx (
           EVT_NOTIFY_SIGNAL,
           TPL_NOTIFY,
           FlashMapExitBootServicesNotify,
           NULL,
           &gEfiEventExitBootServicesGuid,
           &mFlashMapExitBootServicesEvent
           );
  } else {
    Status = SmmBase2->GetSmstLocation (SmmBase2, &mFlashMapSmst);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  FlashMapPublish (&mFlashMap);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
DxeFlashRegionLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (mFlashMapExitBootServicesEvent != NULL) {
    gBS->CloseEvent (mFlashMapExitBootServicesEvent);
  }

  return EFI_SUCCESS;
}

}
