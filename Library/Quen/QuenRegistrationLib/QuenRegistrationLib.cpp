/** @file
  Runtime-pointer registration through the firmware's runtime-interface
  service.

  A runtime image hands the addresses of its pointer variables to
  QUEN_SERVICES_PROTOCOL so that the service can keep them valid across
  the switch to the operating system's virtual address map. Only a
  runtime image (code memory type EfiRuntimeServicesCode) registers, and
  only while the service is held; every other request ends with
  EFI_ABORTED. When the service arrives after construction, a protocol
  notification picks it up. Whenever a runtime image obtains the service,
  the library registers its own service pointer as well. In SMM the
  library stays idle.
**/

extern "C" {
#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/QuenServices.h>
#include <Library/QuenRegistrationLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
}

extern "C" {

QUEN_SERVICES_PROTOCOL  *mQuenServices  = NULL;
BOOLEAN                 mIsRuntimeImage = FALSE;
EFI_EVENT               mQuenRegEvent   = NULL;

EFI_STATUS
EFIAPI
QuenRegistrationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
QuenRegistrationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

VOID
EFIAPI
QuenServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  );

EFI_STATUS
EFIAPI
QuenRegisterRuntimePointer (
  IN VOID  *Pointer
  )
{
  if ((mQuenServices != NULL) && mIsRuntimeImage) {
    return mQuenServices->RegisterRuntimePointer (Pointer);
  }

  return EFI_ABORTED;
}

EFI_STATUS
EFIAPI
QuenRemoveRuntimePointer (
  IN VOID  *Pointer
  )
{
  if ((mQuenServices != NULL) && mIsRuntimeImage) {
    return mQuenServices->RemoveRuntimePointer (Pointer);
  }

  return EFI_ABORTED;
}

/**
  Protocol-install notification of the runtime-interface service: take
  the service, register the own pointer in a runtime image, and stop
  listening. While the service is still absent the event stays open.

  @param[in] Event    The notification event.
  @param[in] Context  Not used.
**/
VOID
EFIAPI
QuenServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_STATUS  Status;

  Status = gBS->LocateProtocol (&gQuenServicesProtocolGuid, NULL, (VOID **)&mQuenServices);
  if (EFI_ERROR (Status)) {
    mQuenServices = NULL;
    return;
  }

  if (mIsRuntimeImage && (mQuenServices != NULL)) {
    mQuenServices->RegisterRuntimePointer (&mQuenServices);
  }

  gBS->CloseEvent (Event);
  mQuenRegEvent = NULL;
}

EFI_STATUS
EFIAPI
QuenRegistrationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                 Status;
  EFI_SMM_BASE2_PROTOCOL     *SmmBase2;
  BOOLEAN                    InSmm;
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  VOID                       *Registration;

  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (!EFI_ERROR (Status)) {
    InSmm = FALSE;
    SmmBase2->InSmm (SmmBase2, &InSmm);
    if (InSmm) {
      return EFI_SUCCESS;
    }
  }

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (!EFI_ERROR (Status) && (LoadedImage->ImageCodeType == EfiRuntimeServicesCode)) {
    mIsRuntimeImage = TRUE;
  } else {
    mIsRuntimeImage = FALSE;
  }

  Status = gBS->LocateProtocol (&gQuenServicesProtocolGuid, NULL, (VOID **)&mQuenServices);
  if (EFI_ERROR (Status)) {
    //
    // The service arrives later, if at all. The kit signals the new
    // event once right away; the notification then finds nothing yet
    // and leaves the event open.
    //
    mQuenServices = NULL;
    mQuenRegEvent = EfiCreateProtocolNotifyEvent (
                      &gQuenServicesProtocolGuid,
                      TPL_CALLBACK,
                      QuenServicesNotify,
                      NULL,
                      &Registration
                      );
    ASSERT (mQuenRegEvent != ((void *) 0));
  } else if (mIsRuntimeImage) {
    mQuenServices->RegisterRuntimePointer (&mQuenServices);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
QuenRegistrationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  ASSERT (gBS != ((void *) 0));

  if (mQuenRegEvent != NULL) {
    Status = gBS->CloseEvent (mQuenRegEvent);
    ASSERT_EFI_ERROR (Status);
  } else if ((mQuenServices != NULL) && mIsRuntimeImage) {
    mQuenServices->RemoveRuntimePointer (&mQuenServices);
  }

  return EFI_SUCCESS;
}

}
