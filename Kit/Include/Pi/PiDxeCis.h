/** @file
  PI DXE core interface definitions used by DXE drivers: the DXE services
  table (PI volume 2, "DXE Services Table"). Only Dispatch and
  ProcessFirmwareVolume are typed; the other members keep their place.
**/

#ifndef KIT_PI_DXE_CIS_H_
#define KIT_PI_DXE_CIS_H_

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>

#define DXE_SERVICES_SIGNATURE  0x565245535f455844ULL   // "DXE_SERV"

typedef
EFI_STATUS
(EFIAPI *EFI_DISPATCH)(
  VOID
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(
  IN CONST VOID   *FirmwareVolumeHeader,
  IN UINTN        Size,
  OUT EFI_HANDLE  *FirmwareVolumeHandle
  );

typedef struct {
  EFI_TABLE_HEADER               Hdr;
  VOID                           *AddMemorySpace;
  VOID                           *AllocateMemorySpace;
  VOID                           *FreeMemorySpace;
  VOID                           *RemoveMemorySpace;
  VOID                           *GetMemorySpaceDescriptor;
  VOID                           *SetMemorySpaceAttributes;
  VOID                           *GetMemorySpaceMap;
  VOID                           *AddIoSpace;
  VOID                           *AllocateIoSpace;
  VOID                           *FreeIoSpace;
  VOID                           *RemoveIoSpace;
  VOID                           *GetIoSpaceDescriptor;
  VOID                           *GetIoSpaceMap;
  EFI_DISPATCH                   Dispatch;
  VOID                           *Schedule;
  VOID                           *Trust;
  EFI_PROCESS_FIRMWARE_VOLUME    ProcessFirmwareVolume;
  VOID                           *SetMemorySpaceCapabilities;
} DXE_SERVICES;

typedef DXE_SERVICES EFI_DXE_SERVICES;

STATIC_ASSERT (OFFSET_OF (DXE_SERVICES, Dispatch) == 24 + 13 * 8, "Dispatch is member 14");
STATIC_ASSERT (OFFSET_OF (DXE_SERVICES, ProcessFirmwareVolume) == 24 + 16 * 8, "ProcessFirmwareVolume is member 17");
STATIC_ASSERT (sizeof (DXE_SERVICES) == 24 + 18 * 8, "DXE_SERVICES has 18 members after its header");

#endif
