/** @file
  Files of the harness's own drive, and the driver: loading, dispatching
  from a volume, the dead-loop bound; IMAGE, ENTRY, UNLOADED, DEADLOOP lines.
**/

#include "HarnessInternal.h"

// These GUIDs are kept in variables because HandleProtocol, LocateHandleBuffer and GuidEqual take
// them by address. The DXE services GUID is matched against the configuration table, while the
// other three are looked up as protocols on handles.
STATIC EFI_GUID  mDxeServicesGuid = HARNESS_DXE_SERVICES_TABLE_GUID;
STATIC EFI_GUID  mSimpleFsGuid    = HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
STATIC EFI_GUID  mDevicePathGuid  = HARNESS_DEVICE_PATH_PROTOCOL_GUID;
STATIC EFI_GUID  mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// Both are set by OpenDrive. ReadWholeFile opens names relative to mRoot, and FileDevicePath takes
// the drive's device path from mDevice, so OpenDrive has to succeed before either is called.
STATIC HARNESS_FILE_PROTOCOL  *mRoot;
STATIC EFI_HANDLE             mDevice;

// Goes from the harness's own image to the device it was loaded from, then to that device's file
// system and its root directory. Each step runs only if the one before succeeded, so the returned
// status is that of the first failing step.
EFI_STATUS
OpenDrive (
  VOID
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *Self = nullptr;
  HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs   = nullptr;
  EFI_STATUS                           Status;

  Status = mBs->HandleProtocol (mImageHandle, &mLoadedImageGuid, (VOID **)&Self);
  if (!EFI_ERROR (Status)) {
    mDevice = Self->DeviceHandle;
    Status  = mBs->HandleProtocol (mDevice, &mSimpleFsGuid, (VOID **)&Fs);
  }

  if (!EFI_ERROR (Status)) {
    Status = Fs->OpenVolume (Fs, &mRoot);
  }

  return Status;
}

//
// Reads a whole file of the drive into new pool, or into new pages
// (4 KiB aligned) when Pages is TRUE.
//
EFI_STATUS
ReadWholeFile (
  const CHAR8  *Name,
  BOOLEAN      Pages,
  VOID         **Data,
  UINTN        *Size
  )
{
  HARNESS_FILE_PROTOCOL  *File = nullptr;
  CHAR16                 *Path;
  EFI_STATUS             Status;
  UINT64                 End    = 0;
  UINTN                  Length = 0;
  VOID                   *Buffer = nullptr;
  EFI_PHYSICAL_ADDRESS   Address;

  Path = ToUcs2 (Name, TRUE);
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = mRoot->Open (mRoot, &File, Path, HARNESS_FILE_MODE_READ, 0);
  // The UCS-2 name is needed only for Open, so it is released before the status is examined and no
  // later exit has to free it.
  mBs->FreePool (Path);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // In the UEFI file protocol, a position of all ones means the end of the file. Reading the
  // position back then gives the size without a GetInfo call, and the position must return to 0
  // before the read.
  Status = File->SetPosition (File, 0xFFFFFFFFFFFFFFFFULL);
  if (!EFI_ERROR (Status)) {
    Status = File->GetPosition (File, &End);
  }

  if (!EFI_ERROR (Status)) {
    Status = File->SetPosition (File, 0);
  }

  if (!EFI_ERROR (Status)) {
    Length = (UINTN)End;
    if (Pages) {
      // Rounds up to whole pages and adds one. 5000 bytes give 9095 / 4096 + 1 = 3 pages, and an
      // empty file still gets one page.
      Status = mBs->AllocatePages (AllocateAnyPages, EfiBootServicesData, (Length + 4095) / 4096 + 1, &Address);
      Buffer = (VOID *)(UINTN)Address;
    } else {
      // The extra byte keeps the request above zero for an empty file and leaves room for one byte
      // after the contents.
      Buffer = Allocate (Length + 1);
      Status = Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
  }

  if (!EFI_ERROR (Status)) {
    Status = File->Read (File, &Length, Buffer);
    // Read replaces Length with the number of bytes delivered. A short read counts as a failure,
    // so a caller does not receive a partly filled buffer as a whole file.
    if (!EFI_ERROR (Status) && Length != (UINTN)End) {
      Status = EFI_END_OF_FILE;
    }
  }

  File->Close (File);
  // The outputs are written only on success, so after a failure the caller's variables keep their
  // earlier values. On success the buffer belongs to the caller.
  if (!EFI_ERROR (Status)) {
    *Data = Buffer;
    *Size = Length;
  }

  return Status;
}

// The handle is meaningful only while mDriverKnown is TRUE. LoadDriver sets the pair after a
// successful LoadImage, and DispatchDriver sets it from its search of the loaded images.
EFI_HANDLE  mDriverHandle;
BOOLEAN     mDriverKnown;
// Time limit in milliseconds for running the driver; 0 means no timer is armed.
UINT64      mBoundMs;
STATIC EFI_EVENT   mBoundEvent;

// The length is stored as two bytes, low byte first, and includes the 4-byte node header. Bytes
// 0x16, 0x00 give 22. Joining bytes avoids a 16-bit read from an address that may be odd.
STATIC
UINTN
DevicePathNodeLength (
  const EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}

//
// The device path of the harness's drive followed by a file-path node.
//
EFI_DEVICE_PATH_PROTOCOL *
FileDevicePath (
  const CHAR8  *Name
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath = nullptr;
  const UINT8               *Node;
  UINTN                     Prefix = 0;
  UINTN                     NameLength = StrLength (Name);
  UINTN                     FileNode;
  UINT8                     *Result;
  CHAR16                    *Path;
  UINTN                     Index;

  // If the device has no device path, Prefix stays 0 and the result holds just the file node and
  // the end node.
  if (!EFI_ERROR (mBs->HandleProtocol (mDevice, &mDevicePathGuid, (VOID **)&DevicePath))) {
    Node = (const UINT8 *)DevicePath;
    // Stops at the end node without counting it, because the file node has to take its place and a
    // new end node follows.
    while (((const EFI_DEVICE_PATH_PROTOCOL *)(Node + Prefix))->Type != HARNESS_END_DEVICE_PATH_TYPE) {
      Prefix += DevicePathNodeLength ((const EFI_DEVICE_PATH_PROTOCOL *)(Node + Prefix));
    }
  }

  // 4 header bytes, then the name with a leading backslash and a terminator, 2 bytes each.
  // "DRV.EFI" has 7 characters, so the node takes 4 + 9 * 2 = 22 bytes. The allocation adds 4 more
  // for the end node.
  FileNode = 4 + (NameLength + 2) * sizeof (CHAR16);
  Result   = (UINT8 *)Allocate (Prefix + FileNode + 4);
  if (Result == nullptr) {
    return nullptr;
  }

  if (Prefix != 0) {
    memcpy (Result, DevicePath, Prefix);
  }

  Result[Prefix + 0] = HARNESS_MEDIA_DEVICE_PATH;
  Result[Prefix + 1] = HARNESS_MEDIA_FILEPATH_DP;
  Result[Prefix + 2] = (UINT8)FileNode;
  Result[Prefix + 3] = (UINT8)(FileNode >> 8);
  Path               = (CHAR16 *)(Result + Prefix + 4);
  Path[0]            = '\\';
  for (Index = 0; Index < NameLength; Index++) {
    Path[Index + 1] = (CHAR16)(UINT8)Name[Index];
  }

  Path[NameLength + 1]          = 0;
  Result[Prefix + FileNode + 0] = HARNESS_END_DEVICE_PATH_TYPE;
  Result[Prefix + FileNode + 1] = HARNESS_END_ENTIRE_DEVICE_PATH;
  Result[Prefix + FileNode + 2] = 4;
  Result[Prefix + FileNode + 3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Result;
}

// Prints nothing when the handle no longer carries a loaded-image protocol.
STATIC
VOID
ReportImage (
  EFI_HANDLE  Handle
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded = nullptr;

  if (!EFI_ERROR (mBs->HandleProtocol (Handle, &mLoadedImageGuid, (VOID **)&Loaded))) {
    Put ("IMAGE ");
    PutHex ((UINT64)(UINTN)Loaded->ImageBase);
    PutChar (' ');
    PutHex (Loaded->ImageSize);
    PutChar ('\n');
  }
}

// Runs as the timer's notification while the driver is still on the stack. HarnessMain will not
// get control back, so this function writes the closing line itself before shutting down.
STATIC
VOID
EFIAPI
BoundExpired (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  Put ("DEADLOOP ");
  PutHex (mBoundMs);
  PutChar ('\n');
  Put ("HARNESS END\n");
  mRt->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

//
// While the driver runs, a timer ends the machine if the driver does not
// come back in time (a dead loop after a failed assertion).
//
STATIC
VOID
ArmBound (
  VOID
  )
{
  if (mBoundMs == 0) {
    return;
  }

  // TPL_NOTIFY lets the notification interrupt a driver looping at a lower task priority. A loop
  // at TPL_NOTIFY or above holds it back.
  if (EFI_ERROR (mBs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, BoundExpired, nullptr, &mBoundEvent))) {
    // A null event tells DisarmBound that there is nothing to cancel; the driver then runs without
    // a limit.
    mBoundEvent = nullptr;
    return;
  }

  // SetTimer counts in units of 100 ns, so one millisecond is 10000 units and a bound of 5000 ms
  // becomes 50,000,000.
  mBs->SetTimer (mBoundEvent, TimerRelative, mBoundMs * 10000);
}

STATIC
VOID
DisarmBound (
  VOID
  )
{
  if (mBoundEvent != nullptr) {
    mBs->SetTimer (mBoundEvent, TimerCancel, 0);
    mBs->CloseEvent (mBoundEvent);
    mBoundEvent = nullptr;
  }
}

// The image counts as gone when its handle no longer yields the loaded-image protocol. It also
// counts as gone when no driver is known, so a DISPATCH that finds no matching image prints
// UNLOADED 1 without an IMAGE line.
STATIC
VOID
ReportUnloaded (
  VOID
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded = nullptr;
  BOOLEAN                        Gone;

  Gone = (BOOLEAN)(!mDriverKnown || EFI_ERROR (mBs->HandleProtocol (mDriverHandle, &mLoadedImageGuid, (VOID **)&Loaded)));
  Put (Gone ? "UNLOADED 1\n" : "UNLOADED 0\n");
}

VOID
LoadDriver (
  const CHAR8  *Name
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  EFI_STATUS                Status;
  UINTN                     ExitDataSize = 0;
  CHAR16                    *ExitData    = nullptr;

  Path = FileDevicePath (Name);
  if (Path == nullptr) {
    PutError ("no memory for the device path of", Name);
    return;
  }

  // With no source buffer given, the firmware reads the file itself through the device path, which
  // is why the path must start with the drive's own nodes.
  Status = mBs->LoadImage (FALSE, mImageHandle, Path, nullptr, 0, &mDriverHandle);
  PutStep ("LOADIMAGE", Name, Status);
  if (EFI_ERROR (Status)) {
    return;
  }

  mDriverKnown = TRUE;
  // The image is reported before it starts, because afterwards it may be unloaded, or the bound
  // may have ended the machine.
  ReportImage (mDriverHandle);
  ArmBound ();
  Status = mBs->StartImage (mDriverHandle, &ExitDataSize, &ExitData);
  DisarmBound ();
  Put ("ENTRY ");
  PutHex (Status);
  PutChar ('\n');
  ReportUnloaded ();
}

//
// Finds the loaded image whose file path names the firmware file Guid.
//
STATIC
BOOLEAN
FindImageOfFile (
  const EFI_GUID  *Guid,
  EFI_HANDLE      *Found
  )
{
  EFI_HANDLE                     *Handles = nullptr;
  UINTN                          Count    = 0;
  UINTN                          Index;
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  const UINT8                    *Node;
  UINTN                          Length;
  BOOLEAN                        Result = FALSE;

  if (EFI_ERROR (mBs->LocateHandleBuffer (ByProtocol, &mLoadedImageGuid, nullptr, &Count, &Handles))) {
    return FALSE;
  }

  // The break statements below leave only the inner walk over nodes; the test of Result is what
  // ends the search at the first match.
  for (Index = 0; Index < Count && !Result; Index++) {
    Loaded = nullptr;
    if (EFI_ERROR (mBs->HandleProtocol (Handles[Index], &mLoadedImageGuid, (VOID **)&Loaded)) || Loaded->FilePath == nullptr) {
      continue;
    }

    Node = (const UINT8 *)Loaded->FilePath;
    while (((const EFI_DEVICE_PATH_PROTOCOL *)Node)->Type != HARNESS_END_DEVICE_PATH_TYPE) {
      Length = DevicePathNodeLength ((const EFI_DEVICE_PATH_PROTOCOL *)Node);
      // A node shorter than its own header cannot be stepped over reliably, and a length of 0
      // would repeat forever, so the walk gives up on this image.
      if (Length < 4) {
        break;
      }

      // The node must hold its 4-byte header and a 16-byte GUID, 20 bytes in all, before the GUID
      // at offset 4 is compared.
      if (Node[0] == HARNESS_MEDIA_DEVICE_PATH && Node[1] == HARNESS_MEDIA_PIWG_FW_FILE_DP && Length >= 20 &&
          GuidEqual ((const EFI_GUID *)(Node + 4), Guid))
      {
        *Found = Handles[Index];
        Result = TRUE;
        break;
      }

      Node += Length;
    }
  }

  mBs->FreePool (Handles);
  return Result;
}

HARNESS_DXE_SERVICES *
DxeServices (
  VOID
  )
{
  UINTN  Index;

  for (Index = 0; Index < mSt->NumberOfTableEntries; Index++) {
    if (GuidEqual (&mSt->ConfigurationTable[Index].VendorGuid, &mDxeServicesGuid)) {
      return (HARNESS_DXE_SERVICES *)mSt->ConfigurationTable[Index].VendorTable;
    }
  }

  return nullptr;
}

VOID
DispatchDriver (
  const EFI_GUID  *FileGuid
  )
{
  HARNESS_DXE_SERVICES  *Ds = DxeServices ();
  EFI_STATUS            Status;

  if (Ds == nullptr) {
    PutError ("no DXE services table", nullptr);
    return;
  }

  // The bound covers the whole Dispatch call, including other drivers that the dispatcher starts
  // in the same pass.
  ArmBound ();
  Status = Ds->Dispatch ();
  DisarmBound ();
  PutStep ("DISPATCH", "-", Status);
  // Dispatch gives back no image handle, so the driver is found afterwards by its file GUID. Its
  // entry status is not available here, hence no ENTRY line.
  mDriverKnown = FindImageOfFile (FileGuid, &mDriverHandle);
  if (mDriverKnown) {
    ReportImage (mDriverHandle);
  }

  ReportUnloaded ();
}

//
// A driver the platform's dispatcher ran before the harness started: its
// loaded image, found by the firmware file named in its file path.
//
VOID
FindDriver (
  const EFI_GUID  *FileGuid
  )
{
  mDriverKnown = FindImageOfFile (FileGuid, &mDriverHandle);
  if (mDriverKnown) {
    ReportImage (mDriverHandle);
  }

  ReportUnloaded ();
}

VOID
ProcessVolume (
  const CHAR8  *Name
  )
{
  HARNESS_DXE_SERVICES  *Ds    = DxeServices ();
  VOID                  *Data  = nullptr;
  UINTN                 Size   = 0;
  EFI_HANDLE            Handle = nullptr;
  EFI_STATUS            Status;

  if (Ds == nullptr) {
    PutError ("no DXE services table", nullptr);
    return;
  }

  //
  // The volume stays in memory for the rest of the boot: the firmware
  // reads its files from there.
  //
  Status = ReadWholeFile (Name, TRUE, &Data, &Size);
  // The volume is handed over only after a complete read, so the FV line carries either the read
  // error or the firmware's own status.
  if (!EFI_ERROR (Status)) {
    Status = Ds->ProcessFirmwareVolume (Data, Size, &Handle);
  }

  PutStep ("FV", Name, Status);
}
