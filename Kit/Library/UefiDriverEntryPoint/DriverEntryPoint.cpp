/** @file
  Image entry point of a UEFI driver.

  Checks the system table revision the driver asks for, runs the library
  constructors, installs the unload handler when the module has unload
  functions, calls the module's entry function and, when that fails,
  runs the library destructors before returning its status.
**/

extern "C" {
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

EFI_STATUS
EFIAPI
_DriverUnloadHandler (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_STATUS  Status;

  Status = ProcessModuleUnloadList (ImageHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ProcessLibraryDestructorList (ImageHandle, gST);
  return Status;
}

EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                 Status;
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;

  if (_gUefiDriverRevision != 0) {
    if (SystemTable->Hdr.Revision < _gUefiDriverRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }
  }

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  //
  // Only a module with unload functions can be unloaded.
  //
  if (_gDriverUnloadImageCount != 0) {
    LoadedImage = nullptr;
    Status      = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) && (LoadedImage != nullptr)) {
      LoadedImage->Unload = _DriverUnloadHandler;
    }
  }

  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);

  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}

}  // extern "C"
