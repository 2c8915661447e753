/** @file
  The service probes (ServiceProbes.h). Freestanding: no library calls, so
  that the same source builds into the harness and into the host tests.
**/

#include "ServiceProbes.h"

#include <Guid/ApeiPcdTokenSpace.h>
#include <Protocol/LoadedImage.h>

extern "C" {
const EFI_GUID  gServiceProbeFileGuid = { 0x3D8C7A37, 0x592F, 0x4631, { 0xB2, 0xD3, 0x11, 0xDA, 0x27, 0xC1, 0xD1, 0x69 } };
}

namespace {

// A RAW file of the probe volume: it holds no sections.
const EFI_GUID  mRawFileGuid      = { 0xD130AE6B, 0xACA9, 0x46E6, { 0xBC, 0xBA, 0x7F, 0x32, 0x45, 0xE6, 0x8A, 0x96 } };
// A FREEFORM file of the probe volume whose RAW sections sit inside
// encapsulations: LZMA, not compressed, GUID-defined in place and shut.
const EFI_GUID  mNestedFileGuid   = { 0xD130AE6B, 0xACA9, 0x46E6, { 0xBC, 0xBA, 0x7F, 0x32, 0x45, 0xE6, 0x8A, 0x98 } };
const EFI_GUID  mMissingFileGuid  = { 0xD130AE6B, 0xACA9, 0x46E6, { 0xBC, 0xBA, 0x7F, 0x32, 0x45, 0xE6, 0x8A, 0x97 } };
const EFI_GUID  mVendorGuid       = { 0x4AC5479E, 0xA7F9, 0x43D3, { 0xB6, 0x9F, 0x2C, 0x31, 0x6A, 0x27, 0xB7, 0xC1 } };
const EFI_GUID  mNotifyGuid       = { 0xE089A0B0, 0xDABA, 0x4112, { 0x8F, 0xD8, 0xB2, 0x76, 0x4A, 0x7B, 0xBA, 0xC6 } };
const EFI_GUID  mLoadedImageGuid  = EFI_LOADED_IMAGE_PROTOCOL_GUID;

CHAR16  mVariableName[] = { 'P', 'e', 'l', 'o', 'r', 'i', 'n', 'P', 'r', 'o', 'b', 'e', 0 };
CHAR16  mMissingName[]  = { 'P', 'e', 'l', 'o', 'r', 'i', 'n', 'N', 'o', 'n', 'e', 0 };
const UINT8  mVariableData[] = { 'h', 'e', 'l', 'l', 'o' };

constexpr UINT8  kFill     = 0xEE;
constexpr UINTN  kLineSize = 256;

// One result line under construction.
struct LINE {
  CHAR8    Text[kLineSize];
  UINTN    Length;
};

VOID
Add (
  LINE         &Line,
  const CHAR8  *Text
  )
{
  while (*Text != '\0' && Line.Length + 2 < kLineSize) {
    Line.Text[Line.Length++] = *Text++;
  }
}

VOID
AddHex (
  LINE    &Line,
  UINT64  Value
  )
{
  CHAR8  Digits[17];
  UINTN  Count = 0;

  do {
    Digits[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value         >>= 4;
  } while (Value != 0);

  while (Count > 0 && Line.Length + 2 < kLineSize) {
    Line.Text[Line.Length++] = Digits[--Count];
  }
}

VOID
AddBytes (
  LINE         &Line,
  const UINT8  *Bytes,
  UINTN        Count
  )
{
  for (UINTN Index = 0; Index < Count && Line.Length + 3 < kLineSize; Index++) {
    Line.Text[Line.Length++] = "0123456789ABCDEF"[Bytes[Index] >> 4];
    Line.Text[Line.Length++] = "0123456789ABCDEF"[Bytes[Index] & 0xF];
  }
}

VOID
Begin (
  LINE         &Line,
  const CHAR8  *Case
  )
{
  Line.Length = 0;
  Add (Line, "PROBE ");
  Add (Line, Case);
}

VOID
Field (
  LINE         &Line,
  const CHAR8  *Name,
  UINT64       Value
  )
{
  Add (Line, " ");
  Add (Line, Name);
  Add (Line, "=");
  AddHex (Line, Value);
}

VOID
End (
  const SERVICE_PROBE_CONTEXT  *Context,
  LINE                         &Line
  )
{
  Line.Text[Line.Length++] = '\n';
  Line.Text[Line.Length]   = '\0';
  Context->Put (Line.Text);
}

VOID
Fill (
  UINT8  *Bytes,
  UINTN  Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = kFill;
  }
}

//
// FV2 ReadSection: the module asks for RAW instances 0, 1, ... of its SSDT
// file with a NULL buffer (the callee allocates); the other forms show what
// the service leaves untouched.
//
struct READ_SECTION_CASE {
  const CHAR8       *Name;
  const EFI_GUID    *File;
  EFI_SECTION_TYPE  Type;
  UINTN             Instance;
  UINTN             BufferSize;   // 0: a NULL buffer, the callee allocates
};

const READ_SECTION_CASE  mReadSectionCases[] = {
  { "rs-raw0-alloc",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         0,  0 },
  { "rs-raw1-alloc",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         1,  0 },
  { "rs-raw2-alloc",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         2,  0 },
  { "rs-raw3-past-last",    &gServiceProbeFileGuid, EFI_SECTION_RAW,         3,  0 },
  { "rs-raw0-short",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         0,  2 },
  { "rs-raw0-exact",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         0,  4 },
  { "rs-raw0-large",        &gServiceProbeFileGuid, EFI_SECTION_RAW,         0,  8 },
  { "rs-all0-alloc",        &gServiceProbeFileGuid, 0,                       0,  0 },
  { "rs-all5-alloc",        &gServiceProbeFileGuid, 0,                       5,  0 },
  { "rs-compression0",      &gServiceProbeFileGuid, EFI_SECTION_COMPRESSION, 0,  0 },
  { "rs-missing-file",      &mMissingFileGuid,      EFI_SECTION_RAW,         0,  0 },
  { "rs-raw-file",          &mRawFileGuid,          EFI_SECTION_RAW,         0,  0 },
  { "rs-nested-raw1",       &mNestedFileGuid,       EFI_SECTION_RAW,         1,  0 },
  { "rs-nested-raw2",       &mNestedFileGuid,       EFI_SECTION_RAW,         2,  0 },
  { "rs-nested-raw3",       &mNestedFileGuid,       EFI_SECTION_RAW,         3,  0 },
  { "rs-nested-raw4",       &mNestedFileGuid,       EFI_SECTION_RAW,         4,  0 },
  { "rs-nested-raw5",       &mNestedFileGuid,       EFI_SECTION_RAW,         5,  0 },
  { "rs-nested-guided2",    &mNestedFileGuid,       EFI_SECTION_GUID_DEFINED, 2, 0 },
  { "rs-nested-compression0", &mNestedFileGuid,     EFI_SECTION_COMPRESSION, 0,  0 },
};

VOID
ProbeReadSection (
  const SERVICE_PROBE_CONTEXT  *Context,
  const READ_SECTION_CASE      &Case
  )
{
  UINT64      Storage[8];
  UINT8       *Bytes = (UINT8 *)Storage;
  VOID        *Buffer;
  UINTN       Size;
  UINT32      Authentication = 0xA5A5A5A5;
  EFI_STATUS  Status;
  LINE        Line;

  Fill (Bytes, sizeof (Storage));
  Buffer = Case.BufferSize == 0 ? nullptr : Bytes;
  Size   = Case.BufferSize;
  Status = Context->Fv->ReadSection (Context->Fv, Case.File, Case.Type, Case.Instance, &Buffer, &Size, &Authentication);

  Begin (Line, Case.Name);
  Field (Line, "s", Status);
  Field (Line, "n", Size);
  Field (Line, "a", Authentication);
  if (Case.BufferSize == 0) {
    Field (Line, "allocated", Buffer != nullptr ? 1 : 0);
    if (!EFI_ERROR (Status) && Buffer != nullptr) {
      Add (Line, " d=");
      AddBytes (Line, (const UINT8 *)Buffer, Size < 16 ? Size : 16);
      Context->Bs->FreePool (Buffer);
    }
  } else {
    // The caller's buffer up to 8 bytes, the bytes past what was asked for
    // included: they must keep the fill.
    Field (Line, "same", Buffer == Bytes ? 1 : 0);
    Add (Line, " d=");
    AddBytes (Line, Bytes, 8);
  }

  End (Context, Line);
}

//
// GetVariable: the module calls it with no attributes, a size of 0 and no
// buffer, then with a buffer of the size it was told.
//
struct GET_VARIABLE_CASE {
  const CHAR8    *Name;
  CHAR16         *Variable;
  BOOLEAN        NullSize;
  BOOLEAN        NullData;
  BOOLEAN        WantAttributes;
  UINTN          Size;
};

const GET_VARIABLE_CASE  mGetVariableCases[] = {
  { "gv-size0-nodata",      mVariableName, FALSE, TRUE,  FALSE, 0 },
  { "gv-size0-nodata-attr", mVariableName, FALSE, TRUE,  TRUE,  0 },
  { "gv-short",             mVariableName, FALSE, FALSE, TRUE,  3 },
  { "gv-exact",             mVariableName, FALSE, FALSE, TRUE,  5 },
  { "gv-exact-noattr",      mVariableName, FALSE, FALSE, FALSE, 5 },
  { "gv-large",             mVariableName, FALSE, FALSE, TRUE,  8 },
  { "gv-large-nodata",      mVariableName, FALSE, TRUE,  FALSE, 8 },
  { "gv-missing",           mMissingName,  FALSE, FALSE, TRUE,  8 },
  { "gv-nosize",            mVariableName, TRUE,  FALSE, FALSE, 0 },
};

VOID
ProbeGetVariable (
  const SERVICE_PROBE_CONTEXT  *Context,
  const GET_VARIABLE_CASE      &Case
  )
{
  UINT8       Bytes[8];
  UINT32      Attributes = 0xA5A5A5A5;
  UINTN       Size       = Case.Size;
  EFI_STATUS  Status;
  LINE        Line;

  Fill (Bytes, sizeof (Bytes));
  Status = Context->Rt->GetVariable (
                          Case.Variable,
                          (EFI_GUID *)&mVendorGuid,
                          Case.WantAttributes ? &Attributes : nullptr,
                          Case.NullSize ? nullptr : &Size,
                          Case.NullData ? nullptr : Bytes
                          );
  Begin (Line, Case.Name);
  Field (Line, "s", Status);
  Field (Line, "n", Size);
  if (Case.WantAttributes) {
    Field (Line, "attr", Attributes);
  }

  if (!Case.NullData) {
    Add (Line, " d=");
    AddBytes (Line, Bytes, sizeof (Bytes));
  }

  End (Context, Line);
}

//
// Protocol notifications: the order in which LocateProtocol with the
// registration key hands out new instances, and when the event fires.
//
struct NOTIFY_STATE {
  const SERVICE_PROBE_CONTEXT    *Context;
  VOID                           *Registration;
  UINTN                          Calls;
  CHAR8                          Seen[32];
  UINTN                          SeenLength;
};

// Interfaces are told apart by the byte they point to.
const UINT8  mInterfaces[] = { '1', '2', '3' };

VOID
EFIAPI
NotifyProbe (
  EFI_EVENT  Event,
  VOID       *Context
  )
{
  NOTIFY_STATE  *State     = (NOTIFY_STATE *)Context;
  VOID          *Interface = nullptr;

  State->Calls++;
  if (State->SeenLength + 1 < sizeof (State->Seen)) {
    State->Seen[State->SeenLength++] = '[';
  }

  while (!EFI_ERROR (State->Context->Bs->LocateProtocol ((EFI_GUID *)&mNotifyGuid, State->Registration, &Interface))) {
    if (State->SeenLength + 1 < sizeof (State->Seen)) {
      State->Seen[State->SeenLength++] = Interface != nullptr ? *(const CHAR8 *)Interface : '0';
    }
  }

  if (State->SeenLength + 1 < sizeof (State->Seen)) {
    State->Seen[State->SeenLength++] = ']';
  }
}

VOID
ProbeNotify (
  const SERVICE_PROBE_CONTEXT  *Context
  )
{
  EFI_BOOT_SERVICES  *Bs = Context->Bs;
  NOTIFY_STATE       State;
  EFI_EVENT          Event      = nullptr;
  EFI_HANDLE         Handles[3] = { nullptr, nullptr, nullptr };
  VOID               *Interface = nullptr;
  EFI_STATUS         Status;
  EFI_TPL            OldTpl;
  LINE               Line;

  State.Context      = Context;
  State.Registration = nullptr;
  State.Calls        = 0;
  State.SeenLength   = 0;

  Begin (Line, "notify-order");
  Status = Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyProbe, &State, &Event);
  Field (Line, "create", Status);
  if (EFI_ERROR (Status)) {
    End (Context, Line);
    return;
  }

  Status = Bs->RegisterProtocolNotify ((EFI_GUID *)&mNotifyGuid, Event, &State.Registration);
  Field (Line, "register", Status);
  Field (Line, "calls0", State.Calls);
  Status = Bs->LocateProtocol ((EFI_GUID *)&mNotifyGuid, State.Registration, &Interface);
  Field (Line, "early", Status);

  // One install at TPL_APPLICATION: the notification runs inside it.
  Bs->InstallProtocolInterface (&Handles[0], (EFI_GUID *)&mNotifyGuid, EFI_NATIVE_INTERFACE, (VOID *)&mInterfaces[0]);
  Field (Line, "calls1", State.Calls);

  // Two installs above TPL_CALLBACK: one notification when the level drops.
  OldTpl = Bs->RaiseTPL (TPL_NOTIFY);
  Bs->InstallProtocolInterface (&Handles[1], (EFI_GUID *)&mNotifyGuid, EFI_NATIVE_INTERFACE, (VOID *)&mInterfaces[1]);
  Bs->InstallProtocolInterface (&Handles[2], (EFI_GUID *)&mNotifyGuid, EFI_NATIVE_INTERFACE, (VOID *)&mInterfaces[2]);
  Field (Line, "callsRaised", State.Calls);
  Bs->RestoreTPL (OldTpl);
  Field (Line, "calls2", State.Calls);

  State.Seen[State.SeenLength] = '\0';
  Add (Line, " seen=");
  Add (Line, State.Seen);

  Interface = nullptr;
  Status    = Bs->LocateProtocol ((EFI_GUID *)&mNotifyGuid, nullptr, &Interface);
  Field (Line, "first", Status);
  Add (Line, " firstIs=");
  Line.Text[Line.Length++] = Interface != nullptr ? *(const CHAR8 *)Interface : '0';

  for (UINTN Index = 0; Index < 3; Index++) {
    if (Handles[Index] != nullptr) {
      Bs->UninstallProtocolInterface (Handles[Index], (EFI_GUID *)&mNotifyGuid, (VOID *)&mInterfaces[Index]);
    }
  }

  Bs->CloseEvent (Event);
  End (Context, Line);
}

//
// UnloadImage: a started driver whose loaded image has no Unload stays;
// an image never started is unloaded.
//
VOID
ProbeUnload (
  const SERVICE_PROBE_CONTEXT  *Context,
  const CHAR8                  *Name,
  EFI_HANDLE                   Image
  )
{
  VOID        *Loaded = nullptr;
  EFI_STATUS  Status;
  LINE        Line;

  Begin (Line, Name);
  if (Image == nullptr) {
    Add (Line, " no-image");
    End (Context, Line);
    return;
  }

  Status = Context->Bs->UnloadImage (Image);
  Field (Line, "s", Status);
  Field (Line, "stays", EFI_ERROR (Context->Bs->HandleProtocol (Image, (EFI_GUID *)&mLoadedImageGuid, &Loaded)) ? 0 : 1);
  End (Context, Line);
}

//
// PI PCD: the module writes the five APEI PCDs with the setter of each
// one's type (SetBool, Set8, Set16) and reads them back with the matching
// getter. Every case first writes all five a known value (what the module
// wrote earlier in the boot does not count), then makes the call under
// test and reads all five back: the one written and the four that must
// stay as they were. The values found before the first case are written
// back after the last.
//
// Not probed: a token number or a token space the database does not hold,
// and a getter whose size is not the PCD's: PcdDxe asserts on those.
//
const EFI_GUID  mApeiPcdTokenSpaceGuid = APEI_PCD_TOKEN_SPACE_GUID;

enum PCD_ACCESS {
  PcdAccessBool,
  PcdAccess8,
  PcdAccess16
};

struct APEI_PCD {
  const CHAR8    *Name;
  UINTN          Token;
  PCD_ACCESS     Access;   // the setter and getter of its type
  UINT16         Known;    // what each case starts from
};

const APEI_PCD  mApeiPcds[] = {
  { "enable", APEI_PCD_TOKEN_ENABLE,            PcdAccessBool, 0x00   },   // PcdZylApeiEnable, BOOLEAN
  { "inject", APEI_PCD_TOKEN_ERROR_INJECT_TYPE, PcdAccess16,   0x1111 },   // PcdZylApeiErrorInjectType, UINT16
  { "defrag", APEI_PCD_TOKEN_DEFRAG,            PcdAccess8,    0x22   },   // PcdZylApeiDefrag, UINT8
  { "acpi",   APEI_PCD_TOKEN_ACPI_VERSION,      PcdAccess8,    0x33   },   // PcdZylApeiAcpiVersion, UINT8
  { "uefi",   APEI_PCD_TOKEN_UEFI_VERSION,      PcdAccess16,   0x4444 },   // PcdZylApeiUefiVersion, UINT16
};

constexpr UINTN  kPcdEnable = 0;
constexpr UINTN  kPcdInject = 1;
constexpr UINTN  kPcdDefrag = 2;
constexpr UINTN  kPcdAcpi   = 3;
constexpr UINTN  kPcdUefi   = 4;
constexpr UINTN  kPcdCount  = sizeof (mApeiPcds) / sizeof (mApeiPcds[0]);

struct PCD_CASE {
  const CHAR8    *Name;
  UINTN          Pcd;      // index in mApeiPcds
  UINT16         Start;    // its value before the call
  PCD_ACCESS     Setter;
  UINT16         Value;
};

const PCD_CASE  mPcdCases[] = {
  // The module's own calls: a BOOLEAN keeps the byte it was given.
  { "pcd-enable-true",    kPcdEnable, 0x00,   PcdAccessBool, 0x01   },
  { "pcd-enable-false",   kPcdEnable, 0x01,   PcdAccessBool, 0x00   },
  { "pcd-enable-2",       kPcdEnable, 0x00,   PcdAccessBool, 0x02   },
  { "pcd-enable-ff",      kPcdEnable, 0x00,   PcdAccessBool, 0xFF   },
  { "pcd-inject-set16",   kPcdInject, 0x0000, PcdAccess16,   0xA55A },
  { "pcd-defrag-set8",    kPcdDefrag, 0x00,   PcdAccess8,    0xA5   },
  { "pcd-acpi-set8",      kPcdAcpi,   0x00,   PcdAccess8,    0xFF   },
  { "pcd-uefi-set16",     kPcdUefi,   0x0201, PcdAccess16,   0x0203 },
  // A setter of another size is refused and the value stays.
  { "pcd-enable-set16",   kPcdEnable, 0x01,   PcdAccess16,   0x0100 },
  { "pcd-inject-set8",    kPcdInject, 0x1111, PcdAccess8,    0x05   },
  { "pcd-inject-setbool", kPcdInject, 0x1111, PcdAccessBool, 0x01   },
  { "pcd-defrag-set16",   kPcdDefrag, 0x22,   PcdAccess16,   0x0102 },
  { "pcd-uefi-set8",      kPcdUefi,   0x0201, PcdAccess8,    0x03   },
  // A setter of the same size and another type is taken.
  { "pcd-enable-set8",    kPcdEnable, 0x00,   PcdAccess8,    0x07   },
  { "pcd-defrag-setbool", kPcdDefrag, 0x22,   PcdAccessBool, 0x01   },
};

EFI_STATUS
PcdSet (
  EFI_PCD_PROTOCOL  *Pcd,
  UINTN             Token,
  PCD_ACCESS        Access,
  UINT16            Value
  )
{
  switch (Access) {
    case PcdAccessBool:
      return Pcd->SetBool (&mApeiPcdTokenSpaceGuid, Token, (BOOLEAN)Value);
    case PcdAccess8:
      return Pcd->Set8 (&mApeiPcdTokenSpaceGuid, Token, (UINT8)Value);
    case PcdAccess16:
      return Pcd->Set16 (&mApeiPcdTokenSpaceGuid, Token, Value);
  }

  return EFI_UNSUPPORTED;
}

// The PCD through the getter of its type.
UINT16
PcdGet (
  EFI_PCD_PROTOCOL  *Pcd,
  const APEI_PCD    &Entry
  )
{
  switch (Entry.Access) {
    case PcdAccessBool:
      return Pcd->GetBool (&mApeiPcdTokenSpaceGuid, Entry.Token);
    case PcdAccess8:
      return Pcd->Get8 (&mApeiPcdTokenSpaceGuid, Entry.Token);
    case PcdAccess16:
      return Pcd->Get16 (&mApeiPcdTokenSpaceGuid, Entry.Token);
  }

  return 0;
}

VOID
ProbePcd (
  const SERVICE_PROBE_CONTEXT  *Context,
  const PCD_CASE               &Case
  )
{
  EFI_PCD_PROTOCOL  *Pcd   = Context->Pcd;
  EFI_STATUS        Start  = EFI_SUCCESS;
  EFI_STATUS        Status;
  LINE              Line;

  for (UINTN Index = 0; Index < kPcdCount; Index++) {
    const APEI_PCD  &Entry = mApeiPcds[Index];

    Status = PcdSet (Pcd, Entry.Token, Entry.Access, Index == Case.Pcd ? Case.Start : Entry.Known);
    if (EFI_ERROR (Status) && !EFI_ERROR (Start)) {
      Start = Status;
    }
  }

  Status = PcdSet (Pcd, mApeiPcds[Case.Pcd].Token, Case.Setter, Case.Value);
  Begin (Line, Case.Name);
  Field (Line, "start", Start);
  Field (Line, "s", Status);
  for (const auto &Entry : mApeiPcds) {
    Field (Line, Entry.Name, PcdGet (Pcd, Entry));
  }

  End (Context, Line);
}

VOID
ProbePcds (
  const SERVICE_PROBE_CONTEXT  *Context
  )
{
  EFI_PCD_PROTOCOL  *Pcd = Context->Pcd;
  UINT16            Found[kPcdCount];
  EFI_STATUS        Restore = EFI_SUCCESS;
  EFI_STATUS        Status;
  LINE              Line;

  Begin (Line, "pcd-sizes");
  for (UINTN Index = 0; Index < kPcdCount; Index++) {
    Found[Index] = PcdGet (Pcd, mApeiPcds[Index]);
    Field (Line, mApeiPcds[Index].Name, Pcd->GetSize (&mApeiPcdTokenSpaceGuid, mApeiPcds[Index].Token));
  }

  End (Context, Line);
  for (const auto &Case : mPcdCases) {
    ProbePcd (Context, Case);
  }

  for (UINTN Index = 0; Index < kPcdCount; Index++) {
    Status = PcdSet (Pcd, mApeiPcds[Index].Token, mApeiPcds[Index].Access, Found[Index]);
    if (EFI_ERROR (Status) && !EFI_ERROR (Restore)) {
      Restore = Status;
    }
  }

  Begin (Line, "pcd-restore");
  Field (Line, "s", Restore);
  End (Context, Line);
}

//
// The DXE core's walk over a volume's files: each case builds a small
// volume in pool, hands it to the DXE services' ProcessFirmwareVolume and
// records the status, whether the handle got FV2, the files GetNextFile
// gives (all types: id:type:size; then the first RAW file), the status
// that ended that walk, and ReadFile (no buffer) of every file the case
// wrote: id:status:size. The volumes stay allocated: the firmware keeps
// the volumes it was given for the rest of the boot.
//
// A volume: FFS2, 0x400 bytes in one block, HeaderLength 0x48, no
// extended header, read enabled, memory mapped, 8-byte alignment. Files
// are RAW (the DXE core reads no sections to check a volume) unless the
// case says otherwise; names differ in their last byte, the id.
//
constexpr UINTN  kFvSize       = 0x400;
constexpr UINTN  kFvHeaderSize = 0x48;
constexpr UINT8  kNoFile       = 0;

const EFI_GUID  mFfs2Guid = { 0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } };
const EFI_GUID  mFv2Guid  = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

enum FV_WALK_FLAGS : UINT8 {
  FvWalkChecksumAttribute = 0x01,   // FFS_ATTRIB_CHECKSUM with a right sum
  FvWalkBadDataChecksum   = 0x02,   // the data checksum (or the fixed 0xAA) off by one
  FvWalkBadHeaderChecksum = 0x04,
  FvWalkLargeHeader       = 0x08,   // FFS_ATTRIB_LARGE_FILE: a 32-byte header
  FvWalkJunkData          = 0x10,   // data bytes 0x47, a state no file has
  FvWalkErasedData        = 0x20,   // data bytes of the erase value
};

struct FV_WALK_FILE {
  UINT8    Id;         // kNoFile ends the list
  UINT8    Type;
  UINT8    State;      // logical EFI_FILE_* bits
  UINT8    DataSize;
  UINT8    Flags;      // FV_WALK_FLAGS
  UINT8    Gap;        // erased bytes left before the header
};

enum FV_WALK_VOLUME : UINT8 {
  FvWalkPolarity1        = 0x01,
  FvWalkReadStatusClear  = 0x02,
  FvWalkBadSignature     = 0x04,
  FvWalkBadVolumeChecksum = 0x08,
};

struct FV_WALK_CASE {
  const CHAR8     *Name;
  UINT8           Volume;     // FV_WALK_VOLUME
  FV_WALK_FILE    Files[4];
};

constexpr UINT8  kRaw  = EFI_FV_FILETYPE_RAW;
constexpr UINT8  kFree = EFI_FV_FILETYPE_FREEFORM;
constexpr UINT8  kPad  = EFI_FV_FILETYPE_FFS_PAD;

const FV_WALK_CASE  mFvWalkCases[] = {
  { "fv-data-valid",            FvWalkPolarity1, { { 1, kFree, 0x07, 0, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-marked-for-update",     FvWalkPolarity1, { { 1, kRaw, 0x0F, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-data-valid-bit-only",   FvWalkPolarity1, { { 1, kRaw, 0x04, 4, 0, 0 } } },
  { "fv-deleted",               FvWalkPolarity1, { { 1, kRaw, 0x17, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-deleted-bad-checksum",  FvWalkPolarity1, { { 1, kRaw, 0x17, 4, FvWalkBadDataChecksum, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-construction",   FvWalkPolarity1, { { 1, kRaw, 0x01, 0, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-invalid",        FvWalkPolarity1, { { 1, kRaw, 0x27, 0, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-invalid-large",  FvWalkPolarity1, { { 1, kRaw, 0x27, 0, FvWalkLargeHeader, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-invalid-junk",   FvWalkPolarity1, { { 1, kRaw, 0x27, 24, FvWalkJunkData, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-invalid-erased", FvWalkPolarity1, { { 1, kRaw, 0x27, 24, FvWalkErasedData, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-header-valid-only",     FvWalkPolarity1, { { 1, kRaw, 0x03, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-state-47",              FvWalkPolarity1, { { 1, kRaw, 0x47, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-state-87",              FvWalkPolarity1, { { 1, kRaw, 0x87, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-state-00",              FvWalkPolarity1, { { 1, kRaw, 0x00, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-bad-header-checksum",   FvWalkPolarity1, { { 1, kRaw, 0x07, 4, FvWalkBadHeaderChecksum, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-checksum-attribute",    FvWalkPolarity1, { { 1, kRaw, 0x07, 5, FvWalkChecksumAttribute, 0 } } },
  { "fv-bad-data-checksum",     FvWalkPolarity1, { { 1, kRaw, 0x07, 5, FvWalkChecksumAttribute | FvWalkBadDataChecksum, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-bad-fixed-checksum",    FvWalkPolarity1, { { 1, kRaw, 0x07, 4, FvWalkBadDataChecksum, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-pad",                   FvWalkPolarity1, { { 1, kPad, 0x07, 8, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-same-name",             FvWalkPolarity1, { { 1, kRaw, 0x07, 4, 0, 0 }, { 1, kRaw, 0x07, 8, 0, 0 } } },
  { "fv-after-free-space",      FvWalkPolarity1, { { 1, kRaw, 0x07, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 24 } } },
  { "fv-polarity0",             0,               { { 1, kRaw, 0x07, 4, 0, 0 }, { 2, kRaw, 0x17, 4, 0, 0 }, { 3, kRaw, 0x27, 0, 0, 0 }, { 4, kRaw, 0x0F, 4, 0, 0 } } },
  { "fv-polarity0-state-47",    0,               { { 1, kRaw, 0x47, 4, 0, 0 }, { 2, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-read-status-clear",     FvWalkPolarity1 | FvWalkReadStatusClear, { { 1, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-bad-signature",         FvWalkPolarity1 | FvWalkBadSignature, { { 1, kRaw, 0x07, 4, 0, 0 } } },
  { "fv-bad-volume-checksum",   FvWalkPolarity1 | FvWalkBadVolumeChecksum, { { 1, kRaw, 0x07, 4, 0, 0 } } },
};

VOID
Put16 (
  UINT8   *At,
  UINT16  Value
  )
{
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}

VOID
Put32 (
  UINT8   *At,
  UINT32  Value
  )
{
  Put16 (At, (UINT16)Value);
  Put16 (At + 2, (UINT16)(Value >> 16));
}

VOID
PutGuid (
  UINT8           *At,
  const EFI_GUID  &Guid
  )
{
  const UINT8  *Bytes = (const UINT8 *)&Guid;

  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    At[Index] = Bytes[Index];
  }
}

// The name of file `Id` of every case.
EFI_GUID
FvWalkName (
  UINT8  Id
  )
{
  EFI_GUID  Name = { 0x5F1A6D3E, 0x0C4B, 0x4F79, { 0x9A, 0x71, 0x2E, 0x4C, 0x8B, 0x33, 0x60, 0x00 } };

  Name.Data4[7] = Id;
  return Name;
}

// Writes the case's volume into `Fv` (kFvSize bytes).
VOID
BuildFvWalkVolume (
  const FV_WALK_CASE  &Case,
  UINT8               *Fv
  )
{
  const BOOLEAN  Polarity = (Case.Volume & FvWalkPolarity1) != 0;
  const UINT8    Erase    = Polarity ? 0xFF : 0x00;
  UINT32         Attributes;
  UINT16         Sum;
  UINTN          At;

  for (UINTN Index = 0; Index < kFvSize; Index++) {
    Fv[Index] = Index < kFvHeaderSize ? 0 : Erase;
  }

  PutGuid (Fv + 16, mFfs2Guid);
  Put32 (Fv + 32, (UINT32)kFvSize);
  Put32 (Fv + 40, (Case.Volume & FvWalkBadSignature) != 0 ? 0x4856465E : 0x4856465F);
  Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED | 0x00030000;
  if ((Case.Volume & FvWalkReadStatusClear) != 0) {
    Attributes &= ~(UINT32)EFI_FVB2_READ_STATUS;
  }

  if (Polarity) {
    Attributes |= EFI_FVB2_ERASE_POLARITY;
  }

  Put32 (Fv + 44, Attributes);
  Put16 (Fv + 48, (UINT16)kFvHeaderSize);
  Fv[55] = 2;                          // Revision
  Put32 (Fv + 56, 1);                  // one block of kFvSize, then {0, 0}
  Put32 (Fv + 60, (UINT32)kFvSize);
  Sum = 0;
  for (UINTN Index = 0; Index < kFvHeaderSize; Index += 2) {
    Sum = (UINT16)(Sum + (Fv[Index] | (Fv[Index + 1] << 8)));
  }

  Put16 (Fv + 50, (UINT16)(0x10000 - Sum + ((Case.Volume & FvWalkBadVolumeChecksum) != 0 ? 1 : 0)));

  At = kFvHeaderSize;
  for (const FV_WALK_FILE &File : Case.Files) {
    if (File.Id == kNoFile) {
      break;
    }

    At += File.Gap;
    const BOOLEAN  Large      = (File.Flags & FvWalkLargeHeader) != 0;
    const UINTN    HeaderSize = Large ? 32 : 24;
    const UINTN    Size       = HeaderSize + File.DataSize;
    UINT8          *Header    = Fv + At;
    UINT8          *Data      = Header + HeaderSize;
    UINT8          HeaderSum  = 0;
    UINT8          DataSum    = 0;

    PutGuid (Header, FvWalkName (File.Id));
    Header[18] = File.Type;
    Header[19] = (UINT8)((Large ? 0x01 : 0) | ((File.Flags & FvWalkChecksumAttribute) != 0 ? FFS_ATTRIB_CHECKSUM : 0));
    if (Large) {
      Header[20] = Header[21] = Header[22] = 0;
      Put32 (Header + 24, (UINT32)Size);
      Put32 (Header + 28, 0);
    } else {
      Header[20] = (UINT8)Size;
      Header[21] = (UINT8)(Size >> 8);
      Header[22] = 0;
    }

    for (UINTN Index = 0; Index < File.DataSize; Index++) {
      Data[Index] = (File.Flags & FvWalkJunkData) != 0 ? 0x47
                    : (File.Flags & FvWalkErasedData) != 0 ? Erase
                    : (UINT8)(0xD0 + File.Id + Index);
      DataSum = (UINT8)(DataSum + Data[Index]);
    }

    Header[16] = 0;
    Header[17] = 0;
    for (UINTN Index = 0; Index < HeaderSize; Index++) {
      if (Index != 23) {
        HeaderSum = (UINT8)(HeaderSum + Header[Index]);
      }
    }

    Header[16] = (UINT8)(0x100 - HeaderSum + ((File.Flags & FvWalkBadHeaderChecksum) != 0 ? 1 : 0));
    Header[17] = (UINT8)(((File.Flags & FvWalkChecksumAttribute) != 0 ? 0x100 - DataSum : 0xAA) +
                         ((File.Flags & FvWalkBadDataChecksum) != 0 ? 1 : 0));
    Header[23] = Polarity ? (UINT8) ~File.State : File.State;
    At         = (At + Size + 7) & ~(UINTN)7;
  }
}

VOID
ProbeFvWalk (
  const SERVICE_PROBE_CONTEXT  *Context,
  const FV_WALK_CASE           &Case
  )
{
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Fv2    = nullptr;
  EFI_HANDLE                     Handle  = nullptr;
  VOID                           *Volume = nullptr;
  EFI_STATUS                     Status;
  LINE                           Line;

  Begin (Line, Case.Name);
  Status = Context->Bs->AllocatePool (EfiBootServicesData, kFvSize, &Volume);
  if (EFI_ERROR (Status)) {
    Field (Line, "pool", Status);
    End (Context, Line);
    return;
  }

  BuildFvWalkVolume (Case, (UINT8 *)Volume);
  Status = Context->Ds->ProcessFirmwareVolume (Volume, kFvSize, &Handle);
  Field (Line, "pfv", Status);
  if ((Handle == nullptr) || EFI_ERROR (Context->Bs->HandleProtocol (Handle, (EFI_GUID *)&mFv2Guid, (VOID **)&Fv2))) {
    Fv2 = nullptr;
  }

  Field (Line, "fv2", Fv2 != nullptr ? 1 : 0);
  if (Fv2 == nullptr) {
    End (Context, Line);
    return;
  }

  UINT64                  Key = 0;
  EFI_FV_FILETYPE         Type;
  EFI_GUID                Name;
  EFI_FV_FILE_ATTRIBUTES  Attributes;
  UINTN                   Size;

  Add (Line, " files=");
  for (UINTN Count = 0; Count < 8; Count++) {
    Type   = 0;
    Status = Fv2->GetNextFile (Fv2, &Key, &Type, &Name, &Attributes, &Size);
    if (EFI_ERROR (Status)) {
      break;
    }

    if (Count != 0) {
      Add (Line, ",");
    }

    AddHex (Line, Name.Data4[7]);
    Add (Line, ":");
    AddHex (Line, Type);
    Add (Line, ":");
    AddHex (Line, Size);
  }

  Field (Line, "end", Status);
  Key    = 0;
  Type   = EFI_FV_FILETYPE_RAW;
  Status = Fv2->GetNextFile (Fv2, &Key, &Type, &Name, &Attributes, &Size);
  Field (Line, "raw", EFI_ERROR (Status) ? 0 : Name.Data4[7]);
  Add (Line, " read=");
  for (UINTN Index = 0; Index < 4 && Case.Files[Index].Id != kNoFile; Index++) {
    const EFI_GUID  File           = FvWalkName (Case.Files[Index].Id);
    UINT32          Authentication = 0;

    Size   = 0;
    Status = Fv2->ReadFile (Fv2, &File, nullptr, &Size, &Type, &Attributes, &Authentication);
    if (Index != 0) {
      Add (Line, ",");
    }

    AddHex (Line, Case.Files[Index].Id);
    Add (Line, ":");
    AddHex (Line, Status);
    Add (Line, ":");
    AddHex (Line, Size);
  }

  End (Context, Line);
}

}  // namespace

extern "C"
VOID
ServiceProbeRun (
  const SERVICE_PROBE_CONTEXT  *Context
  )
{
  EFI_STATUS  Status;
  LINE        Line;

  if (Context->Fv != nullptr) {
    for (const auto &Case : mReadSectionCases) {
      ProbeReadSection (Context, Case);
    }
  }

  Status = Context->Rt->SetVariable (
                          mVariableName,
                          (EFI_GUID *)&mVendorGuid,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          sizeof (mVariableData),
                          (VOID *)mVariableData
                          );
  Begin (Line, "gv-setup");
  Field (Line, "s", Status);
  End (Context, Line);
  for (const auto &Case : mGetVariableCases) {
    ProbeGetVariable (Context, Case);
  }

  if (Context->Pcd != nullptr) {
    ProbePcds (Context);
  }

  if (Context->Ds != nullptr) {
    for (const auto &Case : mFvWalkCases) {
      ProbeFvWalk (Context, Case);
    }
  }

  ProbeNotify (Context);
  ProbeUnload (Context, "unload-started-no-handler", Context->StartedImage);
  ProbeUnload (Context, "unload-not-started", Context->LoadedImage);
  Begin (Line, "end");
  End (Context, Line);
}
