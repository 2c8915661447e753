/** @file
  The PCD protocol wrapper: serves the token spaces the plan names from a
  table of its own and forwards every other token space; PCD lines, from
  that table or read through the platform's own PCD protocol.
**/

#include "HarnessInternal.h"

// Puts a PCD protocol between the drivers and the platform, so that chosen token spaces answer
// from a table while the rest behave as before. The plan parser fills the space list and the entry
// table; WrapPcd saves the platform's interface and installs the wrapper on the same handle.
// Getters and setters ask PcdServed first, then go to the table helpers or to the saved interface.
// ReportPcds prints the table with whatever the drivers wrote into it.
STATIC EFI_GUID  mPiPcdGuid = EFI_PCD_PROTOCOL_GUID;

// Consulted on each call, so a space added after PCDWRAP is served from then on.
EFI_GUID                 mPcdSpaces[MAX_PCD_SPACES];
UINTN                    mPcdSpaceCount;
// An entry whose space is not in mPcdSpaces is reported but never served.
PCD_ENTRY                mPcds[MAX_PCD_ENTRIES];
UINTN                    mPcdCount;
// Set by WrapPcd before the wrapper goes in; the forwarding functions call through it without a
// check.
STATIC EFI_PCD_PROTOCOL  *mPcdOriginal;
STATIC EFI_PCD_PROTOCOL  mPcdWrapper;

STATIC
BOOLEAN
PcdServed (
  const EFI_GUID  *Guid
  )
{
  UINTN  Index;

  // A null Guid names no served space, so the call is forwarded.
  if (Guid == nullptr) {
    return FALSE;
  }

  for (Index = 0; Index < mPcdSpaceCount; Index++) {
    if (GuidEqual (Guid, &mPcdSpaces[Index])) {
      return TRUE;
    }
  }

  return FALSE;
}

STATIC
PCD_ENTRY *
PcdFind (
  const EFI_GUID  *Guid,
  UINTN           Token
  )
{
  UINTN  Index;

  // The first match wins: of two entries for the same space and token, the later one is never read
  // or written.
  for (Index = 0; Index < mPcdCount; Index++) {
    if (mPcds[Index].Token == Token && GuidEqual (Guid, &mPcds[Index].Space)) {
      return &mPcds[Index];
    }
  }

  return nullptr;
}

// A token missing from a served space reads as 0; it does not fall back to the platform.
STATIC
UINT64
PcdGetServed (
  const EFI_GUID  *Guid,
  UINTN           Token
  )
{
  PCD_ENTRY  *Entry = PcdFind (Guid, Token);

  return Entry == nullptr ? 0 : Entry->Value;
}

// Changes the harness's table only; the platform never sees the write. Size is in bytes: Set16 (2)
// on a 1-byte entry is refused and Value stays.
STATIC
EFI_STATUS
PcdSetServed (
  const EFI_GUID  *Guid,
  UINTN           Token,
  UINTN           Size,
  UINT64          Value
  )
{
  PCD_ENTRY  *Entry = PcdFind (Guid, Token);

  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }

  //
  // As the PI PCD driver: the size must match, the type need not (Set8 on
  // a BOOLEAN PCD is taken).
  //
  if (Entry->Size != Size) {
    return EFI_INVALID_PARAMETER;
  }

  Entry->Value = Value;
  return EFI_SUCCESS;
}

STATIC
VOID
EFIAPI
WrapSetSku (
  IN UINTN  SkuId
  )
{
  mPcdOriginal->SetSku (SkuId);
}

STATIC
UINT8
EFIAPI
WrapGet8 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  // Reads do not compare sizes as PcdSetServed does: an entry holding 0x1234 gives 0x34 through
  // Get8.
  return PcdServed (Guid) ? (UINT8)PcdGetServed (Guid, Token) : mPcdOriginal->Get8 (Guid, Token);
}

STATIC
UINT16
EFIAPI
WrapGet16 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (UINT16)PcdGetServed (Guid, Token) : mPcdOriginal->Get16 (Guid, Token);
}

STATIC
UINT32
EFIAPI
WrapGet32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (UINT32)PcdGetServed (Guid, Token) : mPcdOriginal->Get32 (Guid, Token);
}

STATIC
UINT64
EFIAPI
WrapGet64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? PcdGetServed (Guid, Token) : mPcdOriginal->Get64 (Guid, Token);
}

STATIC
VOID *
EFIAPI
WrapGetPtr (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  // The table holds plain integers of at most 64 bits, so a served space has no buffer to point
  // to.
  return PcdServed (Guid) ? nullptr : mPcdOriginal->GetPtr (Guid, Token);
}

STATIC
BOOLEAN
EFIAPI
WrapGetBool (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  // The cast keeps the low byte and does not normalize it: a stored 0x02 comes back as 0x02, not
  // 1.
  return PcdServed (Guid) ? (BOOLEAN)PcdGetServed (Guid, Token) : mPcdOriginal->GetBool (Guid, Token);
}

STATIC
UINTN
EFIAPI
WrapGetSize (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  PCD_ENTRY  *Entry;

  if (!PcdServed (Guid)) {
    return mPcdOriginal->GetSize (Guid, Token);
  }

  Entry = PcdFind (Guid, Token);
  return Entry == nullptr ? 0 : Entry->Size;
}

STATIC
EFI_STATUS
EFIAPI
WrapSet8 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT8           Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 1, Value) : mPcdOriginal->Set8 (Guid, Token, Value);
}

STATIC
EFI_STATUS
EFIAPI
WrapSet16 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT16          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 2, Value) : mPcdOriginal->Set16 (Guid, Token, Value);
}

STATIC
EFI_STATUS
EFIAPI
WrapSet32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT32          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 4, Value) : mPcdOriginal->Set32 (Guid, Token, Value);
}

STATIC
EFI_STATUS
EFIAPI
WrapSet64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT64          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 8, Value) : mPcdOriginal->Set64 (Guid, Token, Value);
}

STATIC
EFI_STATUS
EFIAPI
WrapSetPtr (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN OUT UINTN       *SizeOfValue,
  IN VOID            *Buffer
  )
{
  return PcdServed (Guid) ? EFI_NOT_FOUND : mPcdOriginal->SetPtr (Guid, Token, SizeOfValue, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
WrapSetBool (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN BOOLEAN         Value
  )
{
  // The same size as Set8, so either setter works on a one-byte entry, BOOLEAN or not.
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 1, Value) : mPcdOriginal->SetBool (Guid, Token, Value);
}

STATIC
EFI_STATUS
EFIAPI
WrapCallbackOnSet (
  IN CONST EFI_GUID                 *Guid OPTIONAL,
  IN UINTN                          Token,
  IN EFI_PCD_PROTOCOL_CALLBACK  Function
  )
{
  // PcdSetServed notifies nobody, so a registration is refused instead of being accepted and never
  // fired.
  return PcdServed (Guid) ? EFI_UNSUPPORTED : mPcdOriginal->CallbackOnSet (Guid, Token, Function);
}

STATIC
EFI_STATUS
EFIAPI
WrapCancelCallback (
  IN CONST EFI_GUID                 *Guid OPTIONAL,
  IN UINTN                          Token,
  IN EFI_PCD_PROTOCOL_CALLBACK  Function
  )
{
  return PcdServed (Guid) ? EFI_UNSUPPORTED : mPcdOriginal->CancelCallback (Guid, Token, Function);
}

STATIC
EFI_STATUS
EFIAPI
WrapGetNextToken (
  IN CONST EFI_GUID  *Guid OPTIONAL,
  IN OUT UINTN       *Token
  )
{
  // Enumeration follows the platform's database alone; a token that exists only in the table is
  // not listed.
  return mPcdOriginal->GetNextToken (Guid, Token);
}

STATIC
EFI_STATUS
EFIAPI
WrapGetNextTokenSpace (
  IN OUT CONST EFI_GUID  **Guid
  )
{
  return mPcdOriginal->GetNextTokenSpace (Guid);
}

VOID
WrapPcd (
  VOID
  )
{
  EFI_HANDLE  *Handles = nullptr;
  UINTN       Count    = 0;
  EFI_STATUS  Status;

  Status = mBs->LocateHandleBuffer (ByProtocol, &mPiPcdGuid, nullptr, &Count, &Handles);
  if (!EFI_ERROR (Status)) {
    // Success above means at least one handle, so Handles[0] exists. The original must be saved
    // before the reinstall, because the wrapper can be called as soon as it is in place.
    Status = mBs->HandleProtocol (Handles[0], &mPiPcdGuid, (VOID **)&mPcdOriginal);
  }

  if (!EFI_ERROR (Status)) {
    mPcdWrapper.SetSku            = WrapSetSku;
    mPcdWrapper.Get8              = WrapGet8;
    mPcdWrapper.Get16             = WrapGet16;
    mPcdWrapper.Get32             = WrapGet32;
    mPcdWrapper.Get64             = WrapGet64;
    mPcdWrapper.GetPtr            = WrapGetPtr;
    mPcdWrapper.GetBool           = WrapGetBool;
    mPcdWrapper.GetSize           = WrapGetSize;
    mPcdWrapper.Set8              = WrapSet8;
    mPcdWrapper.Set16             = WrapSet16;
    mPcdWrapper.Set32             = WrapSet32;
    mPcdWrapper.Set64             = WrapSet64;
    mPcdWrapper.SetPtr            = WrapSetPtr;
    mPcdWrapper.SetBool           = WrapSetBool;
    mPcdWrapper.CallbackOnSet     = WrapCallbackOnSet;
    mPcdWrapper.CancelCallback    = WrapCancelCallback;
    mPcdWrapper.GetNextToken      = WrapGetNextToken;
    mPcdWrapper.GetNextTokenSpace = WrapGetNextTokenSpace;
    // The old interface tells the firmware which one to replace. A driver that looked the protocol
    // up earlier still holds the platform's pointer and bypasses the wrapper.
    Status                        = mBs->ReinstallProtocolInterface (Handles[0], &mPiPcdGuid, mPcdOriginal, &mPcdWrapper);
  }

  if (Handles != nullptr) {
    mBs->FreePool (Handles);
  }

  PutStep ("PCDWRAP", "-", Status);
}

//
// The platform's own PI PCD protocol, also after PCDWRAP put the wrapper
// in its place; NULL if there is none.
//
EFI_PCD_PROTOCOL *
PlatformPcdProtocol (
  VOID
  )
{
  EFI_PCD_PROTOCOL  *Pcd = nullptr;

  // Once the wrapper is installed, LocateProtocol could return it, so the saved pointer is
  // preferred.
  if (mPcdOriginal != nullptr) {
    return mPcdOriginal;
  }

  return EFI_ERROR (mBs->LocateProtocol (&mPiPcdGuid, nullptr, (VOID **)&Pcd)) ? nullptr : Pcd;
}

// Prints the entries in plan order, each with its space, token, B or size in bytes, and current
// value. Works without PCDWRAP too, since it reads the table directly.
VOID
ReportPcds (
  VOID
  )
{
  UINTN  Index;

  for (Index = 0; Index < mPcdCount; Index++) {
    Put ("PCD ");
    PutGuid (&mPcds[Index].Space);
    PutChar (' ');
    PutHex (mPcds[Index].Token);
    PutChar (' ');
    if (mPcds[Index].IsBool) {
      PutChar ('B');
    } else {
      PutHex (mPcds[Index].Size);
    }

    PutChar (' ');
    PutHex (mPcds[Index].Value);
    PutChar ('\n');
  }
}

//
// A PCD as the platform's PI PCD protocol returns it (whatever protocol is
// installed: the platform's own unless PCDWRAP ran); Type B, 1, 2, 4 or 8.
//
VOID
ReportPlatformPcd (
  const EFI_GUID  *Space,
  UINTN           Token,
  const CHAR8     *Type
  )
{
  EFI_PCD_PROTOCOL  *Pcd = nullptr;
  EFI_STATUS        Status;
  UINT64            Value;

  Status = mBs->LocateProtocol (&mPiPcdGuid, nullptr, (VOID **)&Pcd);
  if (EFI_ERROR (Status)) {
    PutStep ("PCDGET", "-", Status);
    return;
  }

  // Only the first character picks the getter, while the whole Type is printed; an empty Type ends
  // in the default case.
  switch (Type[0]) {
    case 'B':
      Value = Pcd->GetBool (Space, Token);
      break;
    case '1':
      Value = Pcd->Get8 (Space, Token);
      break;
    case '2':
      Value = Pcd->Get16 (Space, Token);
      break;
    case '4':
      Value = Pcd->Get32 (Space, Token);
      break;
    case '8':
      Value = Pcd->Get64 (Space, Token);
      break;
    default:
      PutError ("bad PCDGET type", Type);
      return;
  }

  Put ("PCD ");
  PutGuid (Space);
  PutChar (' ');
  PutHex (Token);
  PutChar (' ');
  Put (Type);
  PutChar (' ');
  PutHex (Value);
  PutChar ('\n');
}
