/** @file
  PROBE <driver>: the service probes (Qemu/Probe/ServiceProbes.h) against
  the firmware itself. The volume of the probe file comes from an earlier
  FV command, the APEI PCDs from the platform's PCD database; <driver> is
  a driver of the drive without an unload handler, loaded twice: once
  started, once only loaded.
**/

#include "HarnessInternal.h"

#include "../Probe/ServiceProbes.h"

namespace {

EFI_GUID  mFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

VOID
PutProbeLine (
  const CHAR8  *Line
  )
{
  Put (Line);
}

// The FV2 instance that holds the probe file, NULL if none does.
EFI_FIRMWARE_VOLUME2_PROTOCOL *
FindProbeVolume (
  VOID
  )
{
  EFI_HANDLE                     *Handles = nullptr;
  UINTN                          Count    = 0;
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Found   = nullptr;

  if (EFI_ERROR (mBs->LocateHandleBuffer (ByProtocol, &mFv2Guid, nullptr, &Count, &Handles))) {
    return nullptr;
  }

  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL  *Fv = nullptr;
    UINTN                          Size = 0;
    EFI_FV_FILETYPE                Type;
    EFI_FV_FILE_ATTRIBUTES         Attributes;
    UINT32                         Authentication;

    if (!EFI_ERROR (mBs->HandleProtocol (Handles[Index], &mFv2Guid, (VOID **)&Fv)) &&
        !EFI_ERROR (Fv->ReadFile (Fv, &gServiceProbeFileGuid, nullptr, &Size, &Type, &Attributes, &Authentication)))
    {
      Found = Fv;
    }
  }

  mBs->FreePool (Handles);
  return Found;
}

EFI_HANDLE
LoadProbeDriver (
  const CHAR8  *Name,
  BOOLEAN      Start
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path = FileDevicePath (Name);
  EFI_HANDLE                Image = nullptr;
  EFI_STATUS                Status;

  if (Path == nullptr) {
    PutError ("no memory for the device path of", Name);
    return nullptr;
  }

  Status = mBs->LoadImage (FALSE, mImageHandle, Path, nullptr, 0, &Image);
  PutStep ("PROBELOAD", Name, Status);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  if (Start) {
    Status = mBs->StartImage (Image, nullptr, nullptr);
    PutStep ("PROBESTART", Name, Status);
    if (EFI_ERROR (Status)) {
      return nullptr;
    }
  }

  return Image;
}

}  // namespace

VOID
RunServiceProbes (
  const CHAR8  *DriverName
  )
{
  SERVICE_PROBE_CONTEXT  Context;

  Context.Bs           = mBs;
  Context.Rt           = mRt;
  Context.Fv           = FindProbeVolume ();
  Context.Pcd          = PlatformPcdProtocol ();
  Context.Ds           = (EFI_DXE_SERVICES *)DxeServices ();   // the same layout (HarnessUefi.h)
  Context.StartedImage = LoadProbeDriver (DriverName, TRUE);
  Context.LoadedImage  = LoadProbeDriver (DriverName, FALSE);
  Context.Put          = PutProbeLine;
  if (Context.Fv == nullptr) {
    PutError ("no volume holds the probe file", "");
  }

  if (Context.Pcd == nullptr) {
    PutError ("no PI PCD protocol", "");
  }

  if (Context.Ds == nullptr) {
    PutError ("no DXE services table", "");
  }

  ServiceProbeRun (&Context);
}
