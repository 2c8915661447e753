/** @file
  HOB library class: walks the HOB list that the earlier boot phases
  handed over.

  Every search starts at a HOB and returns the first match at or after
  it, or NULL when the end of the list comes first.
**/

#ifndef KIT_LIBRARY_HOB_LIB_H_
#define KIT_LIBRARY_HOB_LIB_H_

#include <PiDxe.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Start of the HOB list.
**/
VOID *
EFIAPI
GetHobList (
  VOID
  );

/**
  First HOB of the given type at or after HobStart.
**/
VOID *
EFIAPI
GetNextHob (
  IN UINT16      Type,
  IN CONST VOID  *HobStart
  );

/**
  First HOB of the given type in the list.
**/
VOID *
EFIAPI
GetFirstHob (
  IN UINT16  Type
  );

/**
  First GUID extension HOB with the given name at or after HobStart.
**/
VOID *
EFIAPI
GetNextGuidHob (
  IN CONST EFI_GUID  *Guid,
  IN CONST VOID      *HobStart
  );

/**
  First GUID extension HOB with the given name in the list.
**/
VOID *
EFIAPI
GetFirstGuidHob (
  IN CONST EFI_GUID  *Guid
  );

/**
  Boot mode held by the handoff information table, the first HOB.
**/
EFI_BOOT_MODE
EFIAPI
GetBootModeHob (
  VOID
  );

/**
  Finds the HOB list in the system configuration table.
**/
EFI_STATUS
EFIAPI
DxeHobLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#ifdef __cplusplus
}
#endif

#endif
