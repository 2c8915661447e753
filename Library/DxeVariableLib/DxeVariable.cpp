/** @file
  Variable access for code that runs in boot context or in SMM.

  The constructor decides once which context applies. In boot context the
  variables are read through the runtime services' GetVariable until
  ExitBootServices is signalled; in SMM through the SMM variable protocol,
  which may be installed after the library was constructed.

  The constructor also caches the address and size of the library's flash
  region and the first byte after the header of the firmware volume found
  by region id, and in boot context hands the addresses of its pointer
  variables to the runtime-pointer registration library.
**/

extern "C" {
#include <PiDxe.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>
#include <Guid/EventGroup.h>
#include <Guid/FlashMap.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashRegionLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/QuenRegistrationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

///
/// Region id of the firmware volume whose data start the library caches.
///
#define VARIABLE_LIB_FV_REGION_ID  0xFFFF

STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "FV HeaderLength at 48");

extern "C" {

EFI_SMM_SYSTEM_TABLE2      *mVariableSmst                  = NULL;
EFI_SMM_VARIABLE_PROTOCOL  *mSmmVariable                   = NULL;
EFI_RUNTIME_SERVICES       *mVariableRT                    = NULL;
BOOLEAN                    mVariableAtRuntime              = FALSE;
EFI_EVENT                  mVariableExitBootServicesEvent  = NULL;
UINT64                     mVariableLibRegionBase          = 0;
UINT64                     mVariableLibRegionSize          = 0;
UINTN                      mVariableLibFvDataStart         = 0;

/**
  Reads a variable through the reader of the current context.

  The SMM variable protocol is used once it is located; in SMM before
  that there is no reader. In boot context the runtime services table the
  constructor kept is used. A library that holds neither (its construction
  in SMM failed to obtain the SMM system table) has no reader either.

  @param[in]      Name      Variable name.
  @param[in]      Guid      Vendor GUID.
  @param[in, out] DataSize  Size of Data in, size of the variable out.
  @param[out]     Data      Buffer, or NULL for a size probe.

  @retval EFI_UNSUPPORTED  No reader in the current context.
  @return                  The reader's status.
**/
STATIC
EFI_STATUS
DxeVariableRead (
  IN     CHAR16    *Name,
  IN     EFI_GUID  *Guid,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data
  )
{
  if (mSmmVariable != NULL) {
    return mSmmVariable->SmmGetVariable (Name, Guid, NULL, DataSize, Data);
  }

  if ((mVariableSmst != NULL) || (mVariableRT == NULL)) {
    return EFI_UNSUPPORTED;
  }

  return mVariableRT->GetVariable (Name, Guid, NULL, DataSize, Data);
}

/**
  Allocates zero-filled pool of the current context.

  @param[in] Size  Number of bytes.

  @return The buffer, or NULL when the pool is exhausted or boot services
          have ended.
**/
VOID *
EFIAPI
DxeVariableAllocateZeroPool (
  IN UINTN  Size
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  Buffer = NULL;
  if (mVariableSmst != NULL) {
    Status = mVariableSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
  } else if (mVariableAtRuntime) {
    return NULL;
  } else {
    Status = gBS->AllocatePool (EfiBootServicesData, Size, &Buffer);
  }

  if (EFI_ERROR (Status) || (Buffer == NULL)) {
    return NULL;
  }

  ZeroMem (Buffer, Size);
  return Buffer;
}

/**
  Reads a variable of unknown size into new zero-filled pool.

  The size is probed with an empty buffer, a buffer of the probed size is
  allocated and the variable is read again into it. There is no retry: a
  variable that grew in between fails with EFI_BUFFER_TOO_SMALL.

  @param[in]  Name      Variable name, passed to the reader unchanged.
  @param[in]  Guid      Vendor GUID, passed to the reader unchanged.
  @param[out] DataSize  Receives the size read, on success only.
  @param[out] Data      Receives the buffer, on success only; the caller
                        frees it to the pool of the same context.

  @retval EFI_SUCCESS            The variable was read.
  @retval EFI_INVALID_PARAMETER  DataSize or Data is NULL.
  @retval EFI_OUT_OF_RESOURCES   Boot services have ended, or no pool.
  @retval EFI_UNSUPPORTED        No reader in the current context.
  @return                        The reader's error.
**/
EFI_STATUS
EFIAPI
GetVariableToPool (
  IN  CHAR16    *Name,
  IN  EFI_GUID  *Guid,
  OUT UINTN     *DataSize,
  OUT VOID      **Data
  )
{
  EFI_STATUS  Status;
  UINTN       Size;
  VOID        *Buffer;

  if ((DataSize == NULL) || (Data == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((mVariableSmst == NULL) && mVariableAtRuntime) {
    return EFI_OUT_OF_RESOURCES;
  }

  Size   = 0;
  Status = DxeVariableRead (Name, Guid, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  Buffer = DxeVariableAllocateZeroPool (Size);
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = DxeVariableRead (Name, Guid, &Size, Buffer);
  if (EFI_ERROR (Status)) {
    if (mVariableSmst != NULL) {
      mVariableSmst->SmmFreePool (Buffer);
    } else {
      FreePool (Buffer);
    }

    return Status;
  }

  *DataSize = Size;
  *Data     = Buffer;
  return EFI_SUCCESS;
}

/**
  ExitBootServices notification: variable reads refuse from now on.

  @param[in] Event    The event of the notification; closed here.
  @param[in] Context  Not used.
**/
VOID
EFIAPI
DxeVariableExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mVariableAtRuntime = TRUE;
  gBS->CloseEvent (Event);
  if (Event == mVariableExitBootServicesEvent) {
    mVariableExitBootServicesEvent = NULL;
  }
}

/**
  SMM notification of an installed SMM variable protocol: locates it.

  The notification stays registered, so every later installation locates
  the protocol again.

  @param[in] Protocol   Not used.
  @param[in] Interface  Not used.
  @param[in] Handle     Not used.

  @return The status of the lookup.
**/
EFI_STATUS
EFIAPI
DxeVariableSmmVariableNotify (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  return mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&mSmmVariable);
}

/**
  Caches the flash-map values and decides the context of the library.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @return On the boot path the status of creating the ExitBootServices
          event; on the SMM path the status of obtaining the SMM system
          table, of locating the SMM variable protocol or of registering
          for its installation.
**/
EFI_STATUS
EFIAPI
DxeVariableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS              Status;
  UINT8                   *FvHeader;
  UINT16                  HeaderLength;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2;
  BOOLEAN                 InSmram;
  EFI_SMM_SYSTEM_TABLE2   *Smst;
  VOID                    *Registration;
  EFI_EVENT               Event;

  //
  // Flash-map caches, in both contexts. The region found by id begins
  // with a firmware volume header; without such a region there is nothing
  // to read and the data start stays 0.
  //
  mVariableLibRegionBase = FlashMapRegionAddress (&gVariableLibRegionTypeGuid, 1);
  mVariableLibRegionSize = FlashMapRegionSize (&gVariableLibRegionTypeGuid, 1);
  FvHeader               = (UINT8 *)FlashMapRegionAddressById (VARIABLE_LIB_FV_REGION_ID, 1);
  if (FvHeader != NULL) {
    CopyMem (&HeaderLength, FvHeader + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), sizeof (HeaderLength));
    mVariableLibFvDataStart = (UINTN)FvHeader + HeaderLength;
  }

  //
  // SMM test.
  //
  InSmram  = FALSE;
  SmmBase2 = NULL;
  Status   = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (!EFI_ERROR (Status) && (SmmBase2 != NULL)) {
    SmmBase2->InSmm (SmmBase2, &InSmram);
  }

  if (InSmram) {
    Smst   = NULL;
    Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mVariableSmst = Smst;
    if (mVariableSmst == NULL) {
      return EFI_NOT_FOUND;
    }

    Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&mSmmVariable);
    if (!EFI_ERROR (Status)) {
      return Status;
    }

    mSmmVariable = NULL;
    return mVariableSmst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, DxeVariableSmmVariableNotify, &Registration);
  }

  //
  // Boot path. The registered addresses let a runtime image's service fix
  // the pointers up; in any other image the registrations are refused,
  // which changes nothing here.
  //
  mVariableRT = gRT;
  QuenRegisterRuntimePointer ((VOID *)&mVariableRT);
  QuenRegisterRuntimePointer ((VOID *)&mVariableLibRegionBase);
  QuenRegisterRuntimePointer ((VOID *)&mVariableLibFvDataStart);

  Event  = NULL;
  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_CALLBACK,
                  DxeVariableExitBootServicesNotify,
                  NULL,
                  &gEfiEventExitBootServicesGuid,
                  &Event
                  );
  if (!EFI_ERROR (Status)) {
    mVariableExitBootServicesEvent = Event;
  }

  return Status;
}

/**
  Closes the ExitBootServices event and withdraws the registered pointers.

  In SMM the notification for the SMM variable protocol stays registered:
  the SMM system table offers no way to withdraw it without the
  registration key, and an SMM image stays loaded for the life of SMM.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
DxeVariableLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  ASSERT (gBS != ((void *) 0));

  if ((mVariableExitBootServicesEvent != NULL) && (gBS != NULL)) {
    Status = gBS->CloseEvent (mVariableExitBootServicesEvent);
    ASSERT_EFI_ERROR (Status);
    mVariableExitBootServicesEvent = NULL;
  }

  if (mVariableRT != NULL) {
    QuenRemoveRuntimePointer ((VOID *)&mVariableRT);
    QuenRemoveRuntimePointer ((VOID *)&mVariableLibRegionBase);
    QuenRemoveRuntimePointer ((VOID *)&mVariableLibFvDataStart);
  }

  return EFI_SUCCESS;
}

}  // extern "C"
