/** @file
  HOB list access in DXE: the list comes from the system configuration
  table (gEfiHobListGuid).

  The walk follows each HOB's HobLength exactly, whatever its alignment.
  A HobLength shorter than the generic header cannot lead anywhere and
  ends the walk as if the list ended there.
**/

extern "C" {
#include <PiDxe.h>
#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
}

extern "C" {

VOID  *mHobList = nullptr;

/**
  Type and length of the HOB at Hob, read at any alignment.
**/
static
VOID
HobHeader (
  IN  CONST VOID  *Hob,
  OUT UINT16      *Type,
  OUT UINT16      *Length
  )
{
  CONST UINT8  *Raw;

  Raw     = (CONST UINT8 *)Hob;
  *Type   = ReadUnaligned16 ((CONST UINT16 *)(Raw + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobType)));
  *Length = ReadUnaligned16 ((CONST UINT16 *)(Raw + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength)));
}

EFI_STATUS
EFIAPI
DxeHobLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return EfiGetSystemConfigurationTable (&gEfiHobListGuid, &mHobList);
}

VOID *
EFIAPI
GetHobList (
  VOID
  )
{
  return mHobList;
}

VOID *
EFIAPI
GetNextHob (
  IN UINT16      Type,
  IN CONST VOID  *HobStart
  )
{
  CONST UINT8  *Hob;
  UINT16       HobType;
  UINT16       HobLength;

  Hob = (CONST UINT8 *)HobStart;
  if (Hob == nullptr) {
    return nullptr;
  }

  for ( ; ;) {
    HobHeader (Hob, &HobType, &HobLength);
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }

    if (HobType == Type) {
      return (VOID *)Hob;
    }

    if (HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }

    Hob += HobLength;
  }
}

VOID *
EFIAPI
GetFirstHob (
  IN UINT16  Type
  )
{
  return GetNextHob (Type, GetHobList ());
}

VOID *
EFIAPI
GetNextGuidHob (
  IN CONST EFI_GUID  *Guid,
  IN CONST VOID      *HobStart
  )
{
  CONST UINT8  *Hob;
  UINT16       HobType;
  UINT16       HobLength;

  Hob = (CONST UINT8 *)HobStart;
  for ( ; ;) {
    Hob = (CONST UINT8 *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Hob);
    if (Hob == nullptr) {
      return nullptr;
    }

    HobHeader (Hob, &HobType, &HobLength);
    if ((HobLength >= sizeof (EFI_HOB_GUID_TYPE)) &&
        CompareGuid (Guid, (CONST EFI_GUID *)(Hob + OFFSET_OF (EFI_HOB_GUID_TYPE, Name))))
    {
      return (VOID *)Hob;
    }

    if (HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }

    Hob += HobLength;
  }
}

VOID *
EFIAPI
GetFirstGuidHob (
  IN CONST EFI_GUID  *Guid
  )
{
  return GetNextGuidHob (Guid, GetHobList ());
}

EFI_BOOT_MODE
EFIAPI
GetBootModeHob (
  VOID
  )
{
  CONST UINT8  *Hob;
  UINT16       HobType;
  UINT16       HobLength;

  //
  // The handoff information table is the first HOB of the list.
  //
  Hob = (CONST UINT8 *)GetHobList ();
  if (Hob == nullptr) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }

  HobHeader (Hob, &HobType, &HobLength);
  if ((HobType != EFI_HOB_TYPE_HANDOFF) || (HobLength < OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof (EFI_BOOT_MODE))) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }

  return ReadUnaligned32 ((CONST UINT32 *)(Hob + OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, BootMode)));
}

}  // extern "C"
