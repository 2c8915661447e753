/** @file
  Pelorin QEMU harness: a UEFI application that applies a scenario inside
  real firmware, runs the driver and reports what happened.

  The host writes a plan (PLAN.TXT, one command a line) and the files it
  names onto a FAT drive; the boot manager starts this application as the
  drive's removable-media boot program. The harness executes the plan's
  commands in order and writes everything it learns, as text lines, to the
  debug console I/O port 0x402, which QEMU copies into a file:

    HARNESS BEGIN 1              first line
    STEP <what> <status>         progress of a plan command
    REC <type> <value> <instance> <caller> <datatype> <hex>
                                 one status code of the watched caller;
                                 <caller>/<datatype> a GUID or NULL, <hex>
                                 the extended data after its header or -
    MEM <address> <hex>          memory that a debug record's pointer
                                 argument points to, captured at report
                                 time (follows its REC line)
    IMAGE <base> <size>          the driver image as loaded
    ENTRY <status>               the driver's entry status (StartImage)
    UNLOADED <0|1>               whether the image is gone afterwards
    DEADLOOP <ms>                the bound expired while the driver spun
    PROTO <guid> <handle> <interfaceNull> <onImageHandle>
    PCD <guid> <token> <type> <value>
    ACPI <hex>                   one table, header included
    ERROR <text>                 the harness could not do what it was told
    HARNESS END                  last line before the shutdown

  All numbers are hexadecimal without prefix.

  Plan commands (fields separated by single spaces):

    CALLER <guid>                records of this caller only
    LISTEN                       register the status-code listener
    VAR <guid> <attributes> <name> <hex|->
    PCDSPACE <guid>              a token space the harness serves itself
    PCD <guid> <token> <type> <value>   type B, 1, 2, 4 or 8 (bytes)
    PCDWRAP                      install the PCD protocol wrapper
    FV <file>                    hand a volume file to ProcessFirmwareVolume
    BOUND <ms>                   how long the driver may spin in a dead loop
    LOAD <file>                  LoadImage and StartImage the driver
    DISPATCH <file guid>         let the DXE dispatcher run the driver
    PROTO <guid>                 report the handles carrying a protocol
    REPORT                       report PCDs and ApeiSsdt ACPI tables
    SHUTDOWN                     end the machine
**/

#include "HarnessUefi.h"

extern "C" {

//
// Freestanding code still gets calls of these from the compiler for
// structure copies and clears.
//
void *
memset (
  void      *Dest,
  int       Value,
  UINTN     Count
  )
{
  volatile UINT8  *Byte = (volatile UINT8 *)Dest;

  while (Count-- > 0) {
    *Byte++ = (UINT8)Value;
  }

  return Dest;
}

void *
memcpy (
  void        *Dest,
  const void  *Source,
  UINTN       Count
  )
{
  volatile UINT8  *To   = (volatile UINT8 *)Dest;
  const UINT8     *From = (const UINT8 *)Source;

  while (Count-- > 0) {
    *To++ = *From++;
  }

  return Dest;
}

}  // extern "C"

namespace {

EFI_HANDLE            mImageHandle;
EFI_SYSTEM_TABLE      *mSt;
EFI_BOOT_SERVICES     *mBs;
EFI_RUNTIME_SERVICES  *mRt;

EFI_GUID  mLoadedImageGuid     = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID  mDevicePathGuid      = HARNESS_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  mSimpleFsGuid        = HARNESS_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID  mDxeServicesGuid     = HARNESS_DXE_SERVICES_TABLE_GUID;
EFI_GUID  mRscHandlerGuid      = HARNESS_RSC_HANDLER_PROTOCOL_GUID;
EFI_GUID  mPiPcdGuid           = EFI_PCD_PROTOCOL_GUID;
EFI_GUID  mAcpi20Guid          = HARNESS_ACPI_20_TABLE_GUID;
EFI_GUID  mAcpi10Guid          = HARNESS_ACPI_10_TABLE_GUID;
EFI_GUID  mDebugDataGuid       = HARNESS_DEBUG_DATA_TYPE_GUID;

// ---------------------------------------------------------------------------
// Output to the debug console port.
// ---------------------------------------------------------------------------

#define DEBUGCON_PORT  0x402

CHAR8  mOut[512];
UINTN  mOutUsed;

VOID
Flush (
  VOID
  )
{
  UINTN        Count = mOutUsed;
  const CHAR8  *Data = mOut;

  if (Count == 0) {
    return;
  }

  __asm__ __volatile__ ("cld; rep outsb" : "+S" (Data), "+c" (Count) : "d" ((UINT16)DEBUGCON_PORT) : "memory");
  mOutUsed = 0;
}

VOID
PutChar (
  CHAR8  Ch
  )
{
  if (mOutUsed == sizeof (mOut)) {
    Flush ();
  }

  mOut[mOutUsed++] = Ch;
  if (Ch == '\n') {
    Flush ();
  }
}

VOID
Put (
  const CHAR8  *Text
  )
{
  while (*Text != '\0') {
    PutChar (*Text++);
  }
}

const CHAR8  mHexDigits[] = "0123456789ABCDEF";

VOID
PutHex (
  UINT64  Value
  )
{
  CHAR8  Digits[16];
  UINTN  Count = 0;

  do {
    Digits[Count++] = mHexDigits[Value & 0xF];
    Value         >>= 4;
  } while (Value != 0);

  while (Count > 0) {
    PutChar (Digits[--Count]);
  }
}

VOID
PutBytes (
  const VOID  *Data,
  UINTN       Size
  )
{
  const UINT8  *Byte = (const UINT8 *)Data;
  UINTN        Index;

  if (Size == 0) {
    PutChar ('-');
    return;
  }

  for (Index = 0; Index < Size; Index++) {
    PutChar (mHexDigits[Byte[Index] >> 4]);
    PutChar (mHexDigits[Byte[Index] & 0xF]);
  }
}

VOID
PutHexFixed (
  UINT64  Value,
  UINTN   Digits
  )
{
  while (Digits-- > 0) {
    PutChar (mHexDigits[(Value >> (Digits * 4)) & 0xF]);
  }
}

VOID
PutGuid (
  const EFI_GUID  *Guid
  )
{
  UINTN  Index;

  if (Guid == nullptr) {
    Put ("NULL");
    return;
  }

  PutHexFixed (Guid->Data1, 8);
  PutChar ('-');
  PutHexFixed (Guid->Data2, 4);
  PutChar ('-');
  PutHexFixed (Guid->Data3, 4);
  PutChar ('-');
  PutHexFixed (Guid->Data4[0], 2);
  PutHexFixed (Guid->Data4[1], 2);
  PutChar ('-');
  for (Index = 2; Index < 8; Index++) {
    PutHexFixed (Guid->Data4[Index], 2);
  }
}

VOID
PutStep (
  const CHAR8  *What,
  const CHAR8  *Argument,
  EFI_STATUS   Status
  )
{
  Put ("STEP ");
  Put (What);
  PutChar (' ');
  Put (Argument);
  PutChar (' ');
  PutHex (Status);
  PutChar ('\n');
}

VOID
PutError (
  const CHAR8  *Text,
  const CHAR8  *Argument
  )
{
  Put ("ERROR ");
  Put (Text);
  if (Argument != nullptr) {
    PutChar (' ');
    Put (Argument);
  }

  PutChar ('\n');
}

// ---------------------------------------------------------------------------
// Small helpers.
// ---------------------------------------------------------------------------

BOOLEAN
GuidEqual (
  const EFI_GUID  *A,
  const EFI_GUID  *B
  )
{
  const UINT8  *X = (const UINT8 *)A;
  const UINT8  *Y = (const UINT8 *)B;
  UINTN        Index;

  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
StrEqual (
  const CHAR8  *A,
  const CHAR8  *B
  )
{
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }

  return (BOOLEAN)(*A == *B);
}

UINTN
StrLength (
  const CHAR8  *Text
  )
{
  UINTN  Length = 0;

  while (Text[Length] != '\0') {
    Length++;
  }

  return Length;
}

INTN
HexDigit (
  CHAR8  Ch
  )
{
  if (Ch >= '0' && Ch <= '9') {
    return Ch - '0';
  }

  if (Ch >= 'a' && Ch <= 'f') {
    return Ch - 'a' + 10;
  }

  if (Ch >= 'A' && Ch <= 'F') {
    return Ch - 'A' + 10;
  }

  return -1;
}

BOOLEAN
ParseHex64 (
  const CHAR8  *Text,
  UINT64       *Value
  )
{
  UINT64  Result = 0;
  INTN    Digit;

  if (*Text == '\0') {
    return FALSE;
  }

  while (*Text != '\0') {
    Digit = HexDigit (*Text++);
    if (Digit < 0) {
      return FALSE;
    }

    Result = (Result << 4) | (UINT64)Digit;
  }

  *Value = Result;
  return TRUE;
}

//
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
//
BOOLEAN
ParseGuid (
  const CHAR8  *Text,
  EFI_GUID     *Guid
  )
{
  static const UINT8  Layout[] = { 8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2 };
  UINT64              Parts[11];
  UINTN               Part;
  UINTN               Index;
  INTN                Digit;

  if (StrLength (Text) != 36) {
    return FALSE;
  }

  for (Part = 0; Part < 11; Part++) {
    Parts[Part] = 0;
    for (Index = 0; Index < Layout[Part]; Index++) {
      Digit = HexDigit (*Text++);
      if (Digit < 0) {
        return FALSE;
      }

      Parts[Part] = (Parts[Part] << 4) | (UINT64)Digit;
    }

    if ((Part == 0) || (Part == 1) || (Part == 2) || (Part == 4)) {
      if (*Text++ != '-') {
        return FALSE;
      }
    }
  }

  Guid->Data1 = (UINT32)Parts[0];
  Guid->Data2 = (UINT16)Parts[1];
  Guid->Data3 = (UINT16)Parts[2];
  for (Index = 0; Index < 8; Index++) {
    Guid->Data4[Index] = (UINT8)Parts[3 + Index];
  }

  return TRUE;
}

VOID *
Allocate (
  UINTN  Size
  )
{
  VOID  *Buffer = nullptr;

  if (EFI_ERROR (mBs->AllocatePool (EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer))) {
    return nullptr;
  }

  return Buffer;
}

//
// ASCII to a new CHAR16 string, with an optional leading backslash.
//
CHAR16 *
ToUcs2 (
  const CHAR8  *Text,
  BOOLEAN      Rooted
  )
{
  UINTN   Length = StrLength (Text);
  CHAR16  *Result;
  UINTN   Index;
  UINTN   At = 0;

  Result = (CHAR16 *)Allocate ((Length + 2) * sizeof (CHAR16));
  if (Result == nullptr) {
    return nullptr;
  }

  if (Rooted) {
    Result[At++] = '\\';
  }

  for (Index = 0; Index < Length; Index++) {
    Result[At++] = (CHAR16)(UINT8)Text[Index];
  }

  Result[At] = 0;
  return Result;
}

// ---------------------------------------------------------------------------
// Memory that may be read: the RAM ranges of the memory map at start.
// ---------------------------------------------------------------------------

#define MAX_RAM_RANGES  256

struct RAM_RANGE {
  UINT64    Start;
  UINT64    End;
};

RAM_RANGE  mRam[MAX_RAM_RANGES];
UINTN      mRamCount;

VOID
LearnRam (
  VOID
  )
{
  UINTN                  MapSize = 0;
  UINTN                  MapKey;
  UINTN                  DescriptorSize;
  UINT32                 DescriptorVersion;
  UINT8                  *Map = nullptr;
  EFI_STATUS             Status;
  UINTN                  Offset;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;

  for (;;) {
    Status = mBs->GetMemoryMap (&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }

    if (Map != nullptr) {
      mBs->FreePool (Map);
    }

    MapSize += 4096;
    Map      = (UINT8 *)Allocate (MapSize);
    if (Map == nullptr) {
      return;
    }
  }

  if (EFI_ERROR (Status) || Map == nullptr) {
    PutStep ("MEMMAP", "-", Status);
    return;
  }

  for (Offset = 0; Offset + DescriptorSize <= MapSize && mRamCount < MAX_RAM_RANGES; Offset += DescriptorSize) {
    Descriptor = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    switch (Descriptor->Type) {
      case EfiReservedMemoryType:
      case EfiUnusableMemory:
      case EfiMemoryMappedIO:
      case EfiMemoryMappedIOPortSpace:
        continue;
      default:
        break;
    }

    if (Descriptor->PhysicalStart == 0) {
      //
      // Leave page 0 alone: a pointer there is a bad pointer.
      //
      if (Descriptor->NumberOfPages <= 1) {
        continue;
      }

      mRam[mRamCount].Start = 0x1000;
    } else {
      mRam[mRamCount].Start = Descriptor->PhysicalStart;
    }

    mRam[mRamCount].End = Descriptor->PhysicalStart + Descriptor->NumberOfPages * 4096;
    mRamCount++;
  }

  mBs->FreePool (Map);
}

//
// Number of bytes readable from Address on, at most Limit.
//
UINTN
Readable (
  UINT64  Address,
  UINTN   Limit
  )
{
  UINTN   Index;
  UINT64  Available;

  for (Index = 0; Index < mRamCount; Index++) {
    if (Address >= mRam[Index].Start && Address < mRam[Index].End) {
      Available = mRam[Index].End - Address;
      return Available < Limit ? (UINTN)Available : Limit;
    }
  }

  return 0;
}

VOID
PutMemory (
  UINT64  Address,
  UINTN   Size
  )
{
  if (Size == 0) {
    return;
  }

  Put ("MEM ");
  PutHex (Address);
  PutChar (' ');
  PutBytes ((const VOID *)(UINTN)Address, Size);
  PutChar ('\n');
}

//
// A NUL-terminated string of CharSize-byte characters, terminator included.
//
VOID
PutString (
  UINT64  Address,
  UINTN   CharSize
  )
{
  UINTN        Limit = Readable (Address, 1024);
  const UINT8  *Data = (const UINT8 *)(UINTN)Address;
  UINTN        Size;

  for (Size = 0; Size + CharSize <= Limit; Size += CharSize) {
    if (Data[Size] == 0 && (CharSize == 1 || Data[Size + 1] == 0)) {
      PutMemory (Address, Size + CharSize);
      return;
    }
  }

  PutMemory (Address, Size);
}

// ---------------------------------------------------------------------------
// The status-code listener.
// ---------------------------------------------------------------------------

EFI_GUID  mCaller;
BOOLEAN   mCallerSet;

#define DEBUG_INFO_SLOTS         12
#define DEBUG_INFO_SLOT_OFFSET   4
#define DEBUG_INFO_FORMAT_OFFSET 100

//
// Captures the memory behind the pointer arguments of a debug record
// (EFI_DEBUG_INFO: level, twelve 8-byte slots, the format string), walking
// the format the way the debug library packed the slots.
//
VOID
CaptureDebugArguments (
  const UINT8  *Record,
  UINTN        Size
  )
{
  const CHAR8  *Format;
  UINTN        FormatSize;
  UINTN        Index;
  UINTN        Slot = 0;
  CHAR8        Ch;
  UINT64       Pointer;

  if (Size <= DEBUG_INFO_FORMAT_OFFSET) {
    return;
  }

  Format     = (const CHAR8 *)(Record + DEBUG_INFO_FORMAT_OFFSET);
  FormatSize = Size - DEBUG_INFO_FORMAT_OFFSET;

  for (Index = 0; Index < FormatSize && Format[Index] != '\0'; Index++) {
    if (Format[Index] != '%') {
      continue;
    }

    for (;;) {
      Index++;
      if (Index >= FormatSize) {
        return;
      }

      Ch = Format[Index];
      if (Ch == ' ' || Ch == '+' || Ch == '-' || Ch == '.' || (Ch >= '0' && Ch <= '9') || Ch == 'l' || Ch == 'L') {
        continue;
      }

      if (Ch == '*') {
        Slot++;
        continue;
      }

      break;
    }

    if (Ch == '\0') {
      return;
    }

    if (Slot >= DEBUG_INFO_SLOTS) {
      return;
    }

    switch (Ch) {
      case 'a':
      case 's':
      case 'S':
      case 'g':
      case 't':
        memcpy (&Pointer, Record + DEBUG_INFO_SLOT_OFFSET + Slot * 8, sizeof (Pointer));
        if (Ch == 'a') {
          PutString (Pointer, 1);
        } else if (Ch == 's' || Ch == 'S') {
          PutString (Pointer, 2);
        } else {
          PutMemory (Pointer, Readable (Pointer, 16));
        }

        Slot++;
        break;
      case 'p':
      case 'X':
      case 'x':
      case 'd':
      case 'u':
      case 'c':
      case 'r':
        Slot++;
        break;
      default:
        break;
    }
  }
}

EFI_STATUS
EFIAPI
StatusCodeListener (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                     Instance,
  IN EFI_GUID                   *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data
  )
{
  const UINT8  *Extended = nullptr;
  UINTN        Size      = 0;

  if (mCallerSet && (CallerId == nullptr || !GuidEqual (CallerId, &mCaller))) {
    return EFI_SUCCESS;
  }

  Put ("REC ");
  PutHex (CodeType);
  PutChar (' ');
  PutHex (Value);
  PutChar (' ');
  PutHex (Instance);
  PutChar (' ');
  PutGuid (CallerId);
  PutChar (' ');
  if (Data == nullptr) {
    Put ("NULL -");
  } else {
    Extended = (const UINT8 *)Data + Data->HeaderSize;
    Size     = Data->Size;
    PutGuid (&Data->Type);
    PutChar (' ');
    PutBytes (Extended, Size);
  }

  PutChar ('\n');

  if (Data != nullptr && (CodeType & 0xFF) == 3 && GuidEqual (&Data->Type, &mDebugDataGuid)) {
    CaptureDebugArguments (Extended, Size);
  }

  return EFI_SUCCESS;
}

VOID
Listen (
  VOID
  )
{
  HARNESS_RSC_HANDLER_PROTOCOL  *Rsc = nullptr;
  EFI_STATUS                    Status;

  Status = mBs->LocateProtocol (&mRscHandlerGuid, nullptr, (VOID **)&Rsc);
  if (!EFI_ERROR (Status)) {
    Status = Rsc->Register (StatusCodeListener, TPL_HIGH_LEVEL);
  }

  PutStep ("LISTEN", "-", Status);
}

// ---------------------------------------------------------------------------
// The PCD protocol wrapper: serves the token spaces the plan names from a
// table of its own and forwards every other token space.
// ---------------------------------------------------------------------------

#define MAX_PCD_SPACES   8
#define MAX_PCD_ENTRIES  64

struct PCD_ENTRY {
  EFI_GUID    Space;
  UINTN       Token;
  UINTN       Size;       // 1 BOOLEAN is stored as Size 1 with IsBool
  BOOLEAN     IsBool;
  UINT64      Value;
};

EFI_GUID                 mPcdSpaces[MAX_PCD_SPACES];
UINTN                    mPcdSpaceCount;
PCD_ENTRY                mPcds[MAX_PCD_ENTRIES];
UINTN                    mPcdCount;
EFI_PCD_PROTOCOL  *mPcdOriginal;
EFI_PCD_PROTOCOL  mPcdWrapper;

BOOLEAN
PcdServed (
  const EFI_GUID  *Guid
  )
{
  UINTN  Index;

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

PCD_ENTRY *
PcdFind (
  const EFI_GUID  *Guid,
  UINTN           Token
  )
{
  UINTN  Index;

  for (Index = 0; Index < mPcdCount; Index++) {
    if (mPcds[Index].Token == Token && GuidEqual (Guid, &mPcds[Index].Space)) {
      return &mPcds[Index];
    }
  }

  return nullptr;
}

UINT64
PcdGetServed (
  const EFI_GUID  *Guid,
  UINTN           Token
  )
{
  PCD_ENTRY  *Entry = PcdFind (Guid, Token);

  return Entry == nullptr ? 0 : Entry->Value;
}

EFI_STATUS
PcdSetServed (
  const EFI_GUID  *Guid,
  UINTN           Token,
  UINTN           Size,
  BOOLEAN         IsBool,
  UINT64          Value
  )
{
  PCD_ENTRY  *Entry = PcdFind (Guid, Token);

  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }

  if (Entry->Size != Size || Entry->IsBool != IsBool) {
    return EFI_INVALID_PARAMETER;
  }

  Entry->Value = Value;
  return EFI_SUCCESS;
}

VOID
EFIAPI
WrapSetSku (
  IN UINTN  SkuId
  )
{
  mPcdOriginal->SetSku (SkuId);
}

UINT8
EFIAPI
WrapGet8 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (UINT8)PcdGetServed (Guid, Token) : mPcdOriginal->Get8 (Guid, Token);
}

UINT16
EFIAPI
WrapGet16 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (UINT16)PcdGetServed (Guid, Token) : mPcdOriginal->Get16 (Guid, Token);
}

UINT32
EFIAPI
WrapGet32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (UINT32)PcdGetServed (Guid, Token) : mPcdOriginal->Get32 (Guid, Token);
}

UINT64
EFIAPI
WrapGet64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? PcdGetServed (Guid, Token) : mPcdOriginal->Get64 (Guid, Token);
}

VOID *
EFIAPI
WrapGetPtr (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? nullptr : mPcdOriginal->GetPtr (Guid, Token);
}

BOOLEAN
EFIAPI
WrapGetBool (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token
  )
{
  return PcdServed (Guid) ? (BOOLEAN)PcdGetServed (Guid, Token) : mPcdOriginal->GetBool (Guid, Token);
}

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

EFI_STATUS
EFIAPI
WrapSet8 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT8           Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 1, FALSE, Value) : mPcdOriginal->Set8 (Guid, Token, Value);
}

EFI_STATUS
EFIAPI
WrapSet16 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT16          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 2, FALSE, Value) : mPcdOriginal->Set16 (Guid, Token, Value);
}

EFI_STATUS
EFIAPI
WrapSet32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT32          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 4, FALSE, Value) : mPcdOriginal->Set32 (Guid, Token, Value);
}

EFI_STATUS
EFIAPI
WrapSet64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN UINT64          Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 8, FALSE, Value) : mPcdOriginal->Set64 (Guid, Token, Value);
}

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

EFI_STATUS
EFIAPI
WrapSetBool (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Token,
  IN BOOLEAN         Value
  )
{
  return PcdServed (Guid) ? PcdSetServed (Guid, Token, 1, TRUE, Value) : mPcdOriginal->SetBool (Guid, Token, Value);
}

EFI_STATUS
EFIAPI
WrapCallbackOnSet (
  IN CONST EFI_GUID                 *Guid OPTIONAL,
  IN UINTN                          Token,
  IN EFI_PCD_PROTOCOL_CALLBACK  Function
  )
{
  return PcdServed (Guid) ? EFI_UNSUPPORTED : mPcdOriginal->CallbackOnSet (Guid, Token, Function);
}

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

EFI_STATUS
EFIAPI
WrapGetNextToken (
  IN CONST EFI_GUID  *Guid OPTIONAL,
  IN OUT UINTN       *Token
  )
{
  return mPcdOriginal->GetNextToken (Guid, Token);
}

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
    Status                        = mBs->ReinstallProtocolInterface (Handles[0], &mPiPcdGuid, mPcdOriginal, &mPcdWrapper);
  }

  if (Handles != nullptr) {
    mBs->FreePool (Handles);
  }

  PutStep ("PCDWRAP", "-", Status);
}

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

// ---------------------------------------------------------------------------
// Files of the harness's own drive.
// ---------------------------------------------------------------------------

HARNESS_FILE_PROTOCOL  *mRoot;
EFI_HANDLE             mDevice;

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
  mBs->FreePool (Path);
  if (EFI_ERROR (Status)) {
    return Status;
  }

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
      Status = mBs->AllocatePages (AllocateAnyPages, EfiBootServicesData, (Length + 4095) / 4096 + 1, &Address);
      Buffer = (VOID *)(UINTN)Address;
    } else {
      Buffer = Allocate (Length + 1);
      Status = Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
  }

  if (!EFI_ERROR (Status)) {
    Status = File->Read (File, &Length, Buffer);
    if (!EFI_ERROR (Status) && Length != (UINTN)End) {
      Status = EFI_END_OF_FILE;
    }
  }

  File->Close (File);
  if (!EFI_ERROR (Status)) {
    *Data = Buffer;
    *Size = Length;
  }

  return Status;
}

// ---------------------------------------------------------------------------
// Driver image.
// ---------------------------------------------------------------------------

EFI_HANDLE  mDriverHandle;
BOOLEAN     mDriverKnown;
UINT64      mBoundMs;
EFI_EVENT   mBoundEvent;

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

  if (!EFI_ERROR (mBs->HandleProtocol (mDevice, &mDevicePathGuid, (VOID **)&DevicePath))) {
    Node = (const UINT8 *)DevicePath;
    while (((const EFI_DEVICE_PATH_PROTOCOL *)(Node + Prefix))->Type != HARNESS_END_DEVICE_PATH_TYPE) {
      Prefix += DevicePathNodeLength ((const EFI_DEVICE_PATH_PROTOCOL *)(Node + Prefix));
    }
  }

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
VOID
ArmBound (
  VOID
  )
{
  if (mBoundMs == 0) {
    return;
  }

  if (EFI_ERROR (mBs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, BoundExpired, nullptr, &mBoundEvent))) {
    mBoundEvent = nullptr;
    return;
  }

  mBs->SetTimer (mBoundEvent, TimerRelative, mBoundMs * 10000);
}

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

  Status = mBs->LoadImage (FALSE, mImageHandle, Path, nullptr, 0, &mDriverHandle);
  PutStep ("LOADIMAGE", Name, Status);
  if (EFI_ERROR (Status)) {
    return;
  }

  mDriverKnown = TRUE;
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

  for (Index = 0; Index < Count && !Result; Index++) {
    Loaded = nullptr;
    if (EFI_ERROR (mBs->HandleProtocol (Handles[Index], &mLoadedImageGuid, (VOID **)&Loaded)) || Loaded->FilePath == nullptr) {
      continue;
    }

    Node = (const UINT8 *)Loaded->FilePath;
    while (((const EFI_DEVICE_PATH_PROTOCOL *)Node)->Type != HARNESS_END_DEVICE_PATH_TYPE) {
      Length = DevicePathNodeLength ((const EFI_DEVICE_PATH_PROTOCOL *)Node);
      if (Length < 4) {
        break;
      }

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

  ArmBound ();
  Status = Ds->Dispatch ();
  DisarmBound ();
  PutStep ("DISPATCH", "-", Status);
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
  if (!EFI_ERROR (Status)) {
    Status = Ds->ProcessFirmwareVolume (Data, Size, &Handle);
  }

  PutStep ("FV", Name, Status);
}

// ---------------------------------------------------------------------------
// Report.
// ---------------------------------------------------------------------------

VOID
ReportProtocol (
  const EFI_GUID  *Guid
  )
{
  EFI_HANDLE  *Handles = nullptr;
  UINTN       Count    = 0;
  UINTN       Index;
  VOID        *Interface;

  if (EFI_ERROR (mBs->LocateHandleBuffer (ByProtocol, (EFI_GUID *)Guid, nullptr, &Count, &Handles))) {
    return;
  }

  for (Index = 0; Index < Count; Index++) {
    Interface = nullptr;
    mBs->HandleProtocol (Handles[Index], (EFI_GUID *)Guid, &Interface);
    Put ("PROTO ");
    PutGuid (Guid);
    PutChar (' ');
    PutHex ((UINT64)(UINTN)Handles[Index]);
    Put (Interface == nullptr ? " 1" : " 0");
    Put (mDriverKnown && Handles[Index] == mDriverHandle ? " 1\n" : " 0\n");
  }

  mBs->FreePool (Handles);
}

VOID
ReportAcpiTable (
  const HARNESS_ACPI_HEADER  *Table
  )
{
  static const CHAR8  Wanted[] = "ApeiSsdt";
  const UINT8         *Id      = (const UINT8 *)&Table->OemTableId;
  UINTN               Index;

  if (Readable ((UINT64)(UINTN)Table, sizeof (*Table)) < sizeof (*Table)) {
    return;
  }

  for (Index = 0; Index < 8; Index++) {
    if (Id[Index] != (UINT8)Wanted[Index]) {
      return;
    }
  }

  Put ("ACPI ");
  PutBytes (Table, Readable ((UINT64)(UINTN)Table, Table->Length));
  PutChar ('\n');
}

VOID
ReportAcpiTables (
  VOID
  )
{
  HARNESS_ACPI_RSDP    *Rsdp = nullptr;
  HARNESS_ACPI_HEADER  *Root;
  const UINT8          *Entries;
  UINTN                EntrySize;
  UINTN                Count;
  UINTN                Index;
  UINT64               Address;

  for (Index = 0; Index < mSt->NumberOfTableEntries; Index++) {
    if (GuidEqual (&mSt->ConfigurationTable[Index].VendorGuid, &mAcpi20Guid)) {
      Rsdp = (HARNESS_ACPI_RSDP *)mSt->ConfigurationTable[Index].VendorTable;
      break;
    }
  }

  if (Rsdp == nullptr) {
    for (Index = 0; Index < mSt->NumberOfTableEntries; Index++) {
      if (GuidEqual (&mSt->ConfigurationTable[Index].VendorGuid, &mAcpi10Guid)) {
        Rsdp = (HARNESS_ACPI_RSDP *)mSt->ConfigurationTable[Index].VendorTable;
        break;
      }
    }
  }

  if (Rsdp == nullptr) {
    PutError ("no ACPI root table", nullptr);
    return;
  }

  if (Rsdp->Revision >= 2 && Rsdp->XsdtAddress != 0) {
    Root      = (HARNESS_ACPI_HEADER *)(UINTN)Rsdp->XsdtAddress;
    EntrySize = 8;
    Put ("STEP ACPIROOT XSDT 0\n");
  } else {
    Root      = (HARNESS_ACPI_HEADER *)(UINTN)Rsdp->RsdtAddress;
    EntrySize = 4;
    Put ("STEP ACPIROOT RSDT 0\n");
  }

  Count   = (Root->Length - sizeof (HARNESS_ACPI_HEADER)) / EntrySize;
  Entries = (const UINT8 *)Root + sizeof (HARNESS_ACPI_HEADER);
  for (Index = 0; Index < Count; Index++) {
    Address = 0;
    memcpy (&Address, Entries + Index * EntrySize, EntrySize);
    if (Address != 0) {
      ReportAcpiTable ((const HARNESS_ACPI_HEADER *)(UINTN)Address);
    }
  }
}

// ---------------------------------------------------------------------------
// Plan.
// ---------------------------------------------------------------------------

#define MAX_FIELDS  8

UINTN
SplitFields (
  CHAR8  *Line,
  CHAR8  **Fields
  )
{
  UINTN  Count = 0;

  while (*Line != '\0' && Count < MAX_FIELDS) {
    while (*Line == ' ') {
      *Line++ = '\0';
    }

    if (*Line == '\0') {
      break;
    }

    Fields[Count++] = Line;
    while (*Line != '\0' && *Line != ' ') {
      Line++;
    }
  }

  return Count;
}

VOID
SetVariableFromPlan (
  CHAR8  **Fields
  )
{
  EFI_GUID    Guid;
  UINT64      Attributes;
  CHAR16      *Name;
  UINTN       HexLength;
  UINTN       Size = 0;
  UINT8       *Data;
  UINTN       Index;
  EFI_STATUS  Status;

  if (!ParseGuid (Fields[1], &Guid) || !ParseHex64 (Fields[2], &Attributes)) {
    PutError ("bad VAR line for", Fields[3]);
    return;
  }

  HexLength = StrEqual (Fields[4], "-") ? 0 : StrLength (Fields[4]);
  Data      = (UINT8 *)Allocate (HexLength / 2 + 1);
  Name      = ToUcs2 (Fields[3], FALSE);
  if (Data == nullptr || Name == nullptr || (HexLength % 2) != 0) {
    PutError ("bad VAR data for", Fields[3]);
    return;
  }

  for (Index = 0; Index + 1 < HexLength; Index += 2) {
    if (HexDigit (Fields[4][Index]) < 0 || HexDigit (Fields[4][Index + 1]) < 0) {
      PutError ("bad VAR data for", Fields[3]);
      return;
    }

    Data[Size++] = (UINT8)((HexDigit (Fields[4][Index]) << 4) | HexDigit (Fields[4][Index + 1]));
  }

  Status = mRt->SetVariable (Name, &Guid, (UINT32)Attributes, Size, Data);
  PutStep ("VAR", Fields[3], Status);
  mBs->FreePool (Name);
  mBs->FreePool (Data);
}

VOID
AddPcdFromPlan (
  CHAR8  **Fields
  )
{
  PCD_ENTRY  *Entry;
  UINT64     Token;
  UINT64     Value;

  if (mPcdCount == MAX_PCD_ENTRIES) {
    PutError ("too many PCDs", nullptr);
    return;
  }

  Entry = &mPcds[mPcdCount];
  if (!ParseGuid (Fields[1], &Entry->Space) || !ParseHex64 (Fields[2], &Token) || !ParseHex64 (Fields[4], &Value)) {
    PutError ("bad PCD line", Fields[2]);
    return;
  }

  Entry->Token  = (UINTN)Token;
  Entry->Value  = Value;
  Entry->IsBool = StrEqual (Fields[3], "B");
  Entry->Size   = Entry->IsBool ? 1 : (UINTN)HexDigit (Fields[3][0]);
  mPcdCount++;
}

VOID
RunCommand (
  CHAR8  **Fields,
  UINTN  Count
  )
{
  const CHAR8  *Command = Fields[0];
  EFI_GUID     Guid;
  UINT64       Value;

  if (StrEqual (Command, "CALLER") && Count == 2 && ParseGuid (Fields[1], &mCaller)) {
    mCallerSet = TRUE;
  } else if (StrEqual (Command, "LISTEN") && Count == 1) {
    Listen ();
  } else if (StrEqual (Command, "VAR") && Count == 5) {
    SetVariableFromPlan (Fields);
  } else if (StrEqual (Command, "PCDSPACE") && Count == 2 && mPcdSpaceCount < MAX_PCD_SPACES &&
             ParseGuid (Fields[1], &mPcdSpaces[mPcdSpaceCount]))
  {
    mPcdSpaceCount++;
  } else if (StrEqual (Command, "PCD") && Count == 5) {
    AddPcdFromPlan (Fields);
  } else if (StrEqual (Command, "PCDWRAP") && Count == 1) {
    WrapPcd ();
  } else if (StrEqual (Command, "FV") && Count == 2) {
    ProcessVolume (Fields[1]);
  } else if (StrEqual (Command, "BOUND") && Count == 2 && ParseHex64 (Fields[1], &Value)) {
    mBoundMs = Value;
  } else if (StrEqual (Command, "LOAD") && Count == 2) {
    LoadDriver (Fields[1]);
  } else if (StrEqual (Command, "DISPATCH") && Count == 2 && ParseGuid (Fields[1], &Guid)) {
    DispatchDriver (&Guid);
  } else if (StrEqual (Command, "PROTO") && Count == 2 && ParseGuid (Fields[1], &Guid)) {
    ReportProtocol (&Guid);
  } else if (StrEqual (Command, "REPORT") && Count == 1) {
    ReportPcds ();
    ReportAcpiTables ();
  } else if (StrEqual (Command, "SHUTDOWN") && Count == 1) {
    Put ("HARNESS END\n");
    mRt->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  } else {
    PutError ("bad plan line", Command);
  }
}

VOID
RunPlan (
  CHAR8  *Plan,
  UINTN  Size
  )
{
  CHAR8  *Line = Plan;
  CHAR8  *End  = Plan + Size;
  CHAR8  *Next;
  CHAR8  *Fields[MAX_FIELDS];
  UINTN  Count;

  Plan[Size] = '\0';
  while (Line < End) {
    Next = Line;
    while (Next < End && *Next != '\n') {
      Next++;
    }

    *Next = '\0';
    if (Next > Line && Next[-1] == '\r') {
      Next[-1] = '\0';
    }

    if (*Line != '#' && *Line != '\0') {
      Count = SplitFields (Line, Fields);
      if (Count > 0) {
        RunCommand (Fields, Count);
      }
    }

    Line = Next + 1;
  }
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
HarnessMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  VOID        *Plan    = nullptr;
  UINTN       PlanSize = 0;

  mImageHandle = ImageHandle;
  mSt          = SystemTable;
  mBs          = SystemTable->BootServices;
  mRt          = SystemTable->RuntimeServices;

  Put ("HARNESS BEGIN 1\n");

  //
  // The boot manager arms a five-minute watchdog for boot programs; the
  // host bounds the run itself.
  //
  mBs->SetWatchdogTimer (0, 0, 0, nullptr);
  LearnRam ();

  Status = OpenDrive ();
  if (!EFI_ERROR (Status)) {
    Status = ReadWholeFile ("PLAN.TXT", FALSE, &Plan, &PlanSize);
  }

  PutStep ("PLAN", "PLAN.TXT", Status);
  if (!EFI_ERROR (Status)) {
    RunPlan ((CHAR8 *)Plan, PlanSize);
  }

  Put ("HARNESS END\n");
  mRt->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
