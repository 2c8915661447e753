/** @file
  Status-code capture driver of the test platform: registers a handler with
  the status-code router and writes every status code that Pelorin reports,
  raw, to the debug console I/O port 0x402, in the line format of the QEMU
  harness (Qemu/README.md), so that the host decodes the records themselves
  with its own decoder:

    CAPTURE BEGIN 1              the handler is registered
    REC <type> <value> <instance> <caller> <datatype> <hex>
    MEM <address> <hex>          memory behind a debug record's %a, %s, %S,
                                 %g and %t arguments, read at report time

  Numbers are hexadecimal without prefix, GUIDs in registry form, <hex> the
  extended data after its EFI_STATUS_CODE_DATA header (- for none).

  The handler runs at TPL_HIGH_LEVEL, inside the reporter's call, so the
  memory behind the arguments is still what the record points to. It calls
  no boot service there; memory is read only inside the RAM ranges of the
  memory map taken when the driver started.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

#define CAPTURE_PORT  0x402

//
// EFI_DEBUG_INFO as the debug library packs it: level, twelve 8-byte
// argument slots, the format string.
//
#define DEBUG_INFO_SLOTS          12
#define DEBUG_INFO_SLOT_OFFSET    4
#define DEBUG_INFO_FORMAT_OFFSET  100

#define MAX_RAM_RANGES   256
#define MAX_STRING_READ  1024

typedef struct {
  UINT64    Start;
  UINT64    End;
} CAPTURE_RAM_RANGE;

extern "C" {

//
// The caller whose status codes are captured: Pelorin's FILE_GUID.
//
EFI_GUID  mCapturedCaller = {
  0x1F4FD693, 0x73FA, 0x4374, { 0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C }
};

CAPTURE_RAM_RANGE  mRam[MAX_RAM_RANGES];
UINTN              mRamCount;
CHAR8              mLine[512];
UINTN              mLineUsed;

}

STATIC CONST CHAR8  mHexDigits[] = "0123456789ABCDEF";

STATIC
VOID
Flush (
  VOID
  )
{
  if (mLineUsed != 0) {
    IoWriteFifo8 (CAPTURE_PORT, mLineUsed, mLine);
    mLineUsed = 0;
  }
}

STATIC
VOID
PutChar (
  IN CHAR8  Ch
  )
{
  if (mLineUsed == sizeof (mLine)) {
    Flush ();
  }

  mLine[mLineUsed++] = Ch;
  if (Ch == '\n') {
    Flush ();
  }
}

STATIC
VOID
Put (
  IN CONST CHAR8  *Text
  )
{
  while (*Text != '\0') {
    PutChar (*Text++);
  }
}

STATIC
VOID
PutHex (
  IN UINT64  Value
  )
{
  CHAR8  Digits[16];
  UINTN  Count;

  Count = 0;
  do {
    Digits[Count++] = mHexDigits[Value & 0xF];
    Value         >>= 4;
  } while (Value != 0);

  while (Count > 0) {
    PutChar (Digits[--Count]);
  }
}

STATIC
VOID
PutHexFixed (
  IN UINT64  Value,
  IN UINTN   Digits
  )
{
  while (Digits-- > 0) {
    PutChar (mHexDigits[(Value >> (Digits * 4)) & 0xF]);
  }
}

STATIC
VOID
PutBytes (
  IN CONST UINT8  *Data,
  IN UINTN        Size
  )
{
  UINTN  Index;

  if (Size == 0) {
    PutChar ('-');
    return;
  }

  for (Index = 0; Index < Size; Index++) {
    PutChar (mHexDigits[Data[Index] >> 4]);
    PutChar (mHexDigits[Data[Index] & 0xF]);
  }
}

STATIC
VOID
PutGuid (
  IN CONST EFI_GUID  *Guid
  )
{
  UINTN  Index;

  if (Guid == NULL) {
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

/**
  Number of bytes readable from Address on, at most Limit.
**/
STATIC
UINTN
Readable (
  IN UINT64  Address,
  IN UINTN   Limit
  )
{
  UINTN   Index;
  UINT64  Available;

  for (Index = 0; Index < mRamCount; Index++) {
    if ((Address >= mRam[Index].Start) && (Address < mRam[Index].End)) {
      Available = mRam[Index].End - Address;
      return Available < Limit ? (UINTN)Available : Limit;
    }
  }

  return 0;
}

STATIC
VOID
PutMemory (
  IN UINT64  Address,
  IN UINTN   Size
  )
{
  if (Size == 0) {
    return;
  }

  Put ("MEM ");
  PutHex (Address);
  PutChar (' ');
  PutBytes ((CONST UINT8 *)(UINTN)Address, Size);
  PutChar ('\n');
}

/**
  A NUL-terminated string of CharSize-byte characters, terminator included.
**/
STATIC
VOID
PutString (
  IN UINT64  Address,
  IN UINTN   CharSize
  )
{
  UINTN        Limit;
  CONST UINT8  *Data;
  UINTN        Size;

  Limit = Readable (Address, MAX_STRING_READ);
  Data  = (CONST UINT8 *)(UINTN)Address;
  for (Size = 0; Size + CharSize <= Limit; Size += CharSize) {
    if ((Data[Size] == 0) && ((CharSize == 1) || (Data[Size + 1] == 0))) {
      PutMemory (Address, Size + CharSize);
      return;
    }
  }

  PutMemory (Address, Size);
}

/**
  The memory behind the pointer arguments of a debug record, walking the
  format the way the debug library packed the argument slots.
**/
STATIC
VOID
CaptureDebugArguments (
  IN CONST UINT8  *Record,
  IN UINTN        Size
  )
{
  CONST CHAR8  *Format;
  UINTN        FormatSize;
  UINTN        Index;
  UINTN        Slot;
  CHAR8        Ch;
  UINT64       Pointer;

  if (Size <= DEBUG_INFO_FORMAT_OFFSET) {
    return;
  }

  Format     = (CONST CHAR8 *)(Record + DEBUG_INFO_FORMAT_OFFSET);
  FormatSize = Size - DEBUG_INFO_FORMAT_OFFSET;
  Slot       = 0;
  for (Index = 0; (Index < FormatSize) && (Format[Index] != '\0'); Index++) {
    if (Format[Index] != '%') {
      continue;
    }

    for ( ; ;) {
      Index++;
      if (Index >= FormatSize) {
        return;
      }

      Ch = Format[Index];
      if ((Ch == ' ') || (Ch == '+') || (Ch == '-') || (Ch == '.') || ((Ch >= '0') && (Ch <= '9')) ||
          (Ch == 'l') || (Ch == 'L'))
      {
        continue;
      }

      if (Ch == '*') {
        Slot++;
        continue;
      }

      break;
    }

    if ((Ch == '\0') || (Slot >= DEBUG_INFO_SLOTS)) {
      return;
    }

    switch (Ch) {
      case 'a':
      case 's':
      case 'S':
      case 'g':
      case 't':
        CopyMem (&Pointer, Record + DEBUG_INFO_SLOT_OFFSET + Slot * 8, sizeof (Pointer));
        if (Ch == 'a') {
          PutString (Pointer, 1);
        } else if ((Ch == 's') || (Ch == 'S')) {
          PutString (Pointer, 2);
        } else {
          PutMemory (Pointer, Readable (Pointer, sizeof (EFI_GUID)));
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

extern "C" {

/**
  The status-code handler: one REC line (and the MEM lines of a debug
  record) for every status code of the captured caller.
**/
EFI_STATUS
EFIAPI
StatusCodeCaptureHandler (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN EFI_GUID               *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data
  )
{
  CONST UINT8  *Extended;

  if ((CallerId == NULL) || !CompareGuid (CallerId, &mCapturedCaller)) {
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
  if (Data == NULL) {
    Put ("NULL -\n");
    return EFI_SUCCESS;
  }

  Extended = (CONST UINT8 *)Data + Data->HeaderSize;
  PutGuid (&Data->Type);
  PutChar (' ');
  PutBytes (Extended, Data->Size);
  PutChar ('\n');
  if (((CodeType & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE) &&
      CompareGuid (&Data->Type, &gEfiStatusCodeDataTypeDebugGuid))
  {
    CaptureDebugArguments (Extended, Data->Size);
  }

  return EFI_SUCCESS;
}

/**
  Learns the RAM ranges of the memory map (page 0 left out: a pointer
  there is a bad pointer).
**/
STATIC
VOID
LearnRam (
  VOID
  )
{
  UINTN                  MapSize;
  UINTN                  MapKey;
  UINTN                  DescriptorSize;
  UINT32                 DescriptorVersion;
  EFI_MEMORY_DESCRIPTOR  *Map;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;
  EFI_STATUS             Status;
  UINTN                  Offset;

  MapSize = 0;
  Map     = NULL;
  for ( ; ;) {
    Status = gBS->GetMemoryMap (&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }

    if (Map != NULL) {
      FreePool (Map);
    }

    MapSize += 4096;
    Map      = (EFI_MEMORY_DESCRIPTOR *)AllocatePool (MapSize);
    if (Map == NULL) {
      return;
    }
  }

  if (EFI_ERROR (Status) || (Map == NULL)) {
    return;
  }

  for (Offset = 0; (Offset + DescriptorSize <= MapSize) && (mRamCount < MAX_RAM_RANGES); Offset += DescriptorSize) {
    Descriptor = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + Offset);
    if ((Descriptor->Type == EfiReservedMemoryType) || (Descriptor->Type == EfiUnusableMemory) ||
        (Descriptor->Type == EfiMemoryMappedIO) || (Descriptor->Type == EfiMemoryMappedIOPortSpace))
    {
      continue;
    }

    if (Descriptor->PhysicalStart == 0) {
      if (Descriptor->NumberOfPages <= 1) {
        continue;
      }

      mRam[mRamCount].Start = EFI_PAGE_SIZE;
    } else {
      mRam[mRamCount].Start = Descriptor->PhysicalStart;
    }

    mRam[mRamCount].End = Descriptor->PhysicalStart + EFI_PAGES_TO_SIZE (Descriptor->NumberOfPages);
    mRamCount++;
  }

  FreePool (Map);
}

/**
  Entry point: learns the RAM, registers the handler at TPL_HIGH_LEVEL and
  writes the first line.
**/
EFI_STATUS
EFIAPI
StatusCodeCaptureEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_RSC_HANDLER_PROTOCOL  *Rsc;
  EFI_STATUS                Status;

  LearnRam ();
  Rsc    = NULL;
  Status = gBS->LocateProtocol (&gEfiRscHandlerProtocolGuid, NULL, (VOID **)&Rsc);
  if (!EFI_ERROR (Status)) {
    Status = Rsc->Register (StatusCodeCaptureHandler, TPL_HIGH_LEVEL);
  }

  Put ("CAPTURE BEGIN 1 ");
  PutHex (Status);
  PutChar ('\n');
  return Status;
}

}
