/** @file
  The capture lines on the debug console port 0x402 (Qemu/README.md): text
  output, the RAM ranges that may be read, and the REC and MEM lines of one
  status code. With a capture window set, the lines go into that memory
  instead, one copy per line and no port write (the EDK II test platform's
  capture driver, whose host maps the window from a file).

  Shared by the QEMU harness (this directory) and the EDK II test
  platform's capture driver (Edk2/StatusCodeCapture). The two build against
  different headers (this tree's kit; EDK II's MdePkg), so this file uses
  only the UEFI and PI definitions both have and calls no library.

  Declarations always; the definitions in the one source file of each
  program that defines CAPTURE_LINES_DEFINITIONS before including it.
**/

#ifndef CAPTURE_LINES_H_
#define CAPTURE_LINES_H_

//
// The capture window: CAPTURE_WINDOW_DATA_OFFSET bytes of header, then the
// lines. Used counts the bytes of the lines written so far; Overflow is set
// once a line did not fit (it and every later line are dropped). The host
// gives the window zeroed, so the bytes after Used read as 0 until a line
// is copied there.
//
#define CAPTURE_WINDOW_SIGNATURE    0x504143524F4C4550ULL   // "PELORCAP"
#define CAPTURE_WINDOW_DATA_OFFSET  64

typedef struct {
  UINT64    Signature;
  UINT64    Used;
  UINT64    Overflow;
  UINT64    Reserved[5];
} CAPTURE_WINDOW_HEADER;

STATIC_ASSERT (sizeof (CAPTURE_WINDOW_HEADER) == CAPTURE_WINDOW_DATA_OFFSET, "the lines follow the 64-byte header");

//
// From now on the lines go into the Size bytes at Window (header
// included) instead of to the port.
//
VOID
SetCaptureWindow (
  IN VOID   *Window,
  IN UINTN  Size
  );

VOID
PutChar (
  IN CHAR8  Ch
  );

VOID
Put (
  IN CONST CHAR8  *Text
  );

VOID
PutHex (
  IN UINT64  Value
  );

//
// Two hex digits a byte; "-" for none.
//
VOID
PutBytes (
  IN CONST VOID  *Data,
  IN UINTN       Size
  );

//
// Registry form, or NULL.
//
VOID
PutGuid (
  IN CONST EFI_GUID  *Guid
  );

//
// Learns the RAM ranges of the memory map (page 0 left out: a pointer
// there is a bad pointer). Nothing is read outside them.
//
EFI_STATUS
LearnRam (
  IN EFI_BOOT_SERVICES  *Bs
  );

//
// Number of bytes readable from Address on, at most Limit.
//
UINTN
Readable (
  IN UINT64  Address,
  IN UINTN   Limit
  );

VOID
PutMemory (
  IN UINT64  Address,
  IN UINTN   Size
  );

//
// A NUL-terminated string of CharSize-byte characters, terminator included.
//
VOID
PutString (
  IN UINT64  Address,
  IN UINTN   CharSize
  );

//
// The REC line of one status code and, for a debug record, the MEM lines
// of the memory its %a, %s, %S, %g and %t arguments point to. Runs inside
// the reporter's call (TPL_HIGH_LEVEL): no boot service is called.
//
VOID
PutStatusCode (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN CONST EFI_GUID         *CallerId,
  IN CONST EFI_STATUS_CODE_DATA  *Data
  );

#endif

#ifdef CAPTURE_LINES_DEFINITIONS

#define CAPTURE_PORT              0x402
#define CAPTURE_MAX_RAM_RANGES    256
#define CAPTURE_MAX_STRING_READ   1024

//
// EFI_DEBUG_INFO as the debug library packs it: level, twelve 8-byte
// argument slots, the format string.
//
#define CAPTURE_DEBUG_INFO_SLOTS          12
#define CAPTURE_DEBUG_INFO_SLOT_OFFSET    4
#define CAPTURE_DEBUG_INFO_FORMAT_OFFSET  100

struct CAPTURE_RAM_RANGE {
  UINT64    Start;
  UINT64    End;
};

STATIC CHAR8              mCaptureLine[512];
STATIC UINTN              mCaptureLineUsed;
STATIC CAPTURE_RAM_RANGE  mCaptureRam[CAPTURE_MAX_RAM_RANGES];
STATIC UINTN              mCaptureRamCount;
STATIC CONST CHAR8        mCaptureHexDigits[] = "0123456789ABCDEF";
STATIC volatile CAPTURE_WINDOW_HEADER  *mCaptureWindow;
STATIC UINTN                           mCaptureWindowRoom;

//
// EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID
//
STATIC CONST EFI_GUID  mCaptureDebugDataGuid = {
  0x9A4E9246, 0xD553, 0x11D5, { 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9 }
};

VOID
SetCaptureWindow (
  IN VOID   *Window,
  IN UINTN  Size
  )
{
  if (Size <= CAPTURE_WINDOW_DATA_OFFSET) {
    return;
  }

  mCaptureWindow            = (volatile CAPTURE_WINDOW_HEADER *)Window;
  mCaptureWindowRoom        = Size - CAPTURE_WINDOW_DATA_OFFSET;
  mCaptureWindow->Used      = 0;
  mCaptureWindow->Overflow  = 0;
  mCaptureWindow->Signature = CAPTURE_WINDOW_SIGNATURE;
}

//
// One line (or the first 512 bytes of a longer one) into the window: the
// bytes first, then Used, so that Used never counts a byte not written.
//
STATIC
VOID
CaptureFlushToWindow (
  IN CONST CHAR8  *Data,
  IN UINTN        Count
  )
{
  UINT64          Used = mCaptureWindow->Used;
  volatile CHAR8  *Line;
  UINTN           Index;

  if ((mCaptureWindow->Overflow != 0) || (Count > mCaptureWindowRoom - Used)) {
    mCaptureWindow->Overflow = 1;
    return;
  }

  Line = (volatile CHAR8 *)mCaptureWindow + CAPTURE_WINDOW_DATA_OFFSET + Used;
  for (Index = 0; Index < Count; Index++) {
    Line[Index] = Data[Index];
  }

  mCaptureWindow->Used = Used + Count;
}

STATIC
VOID
CaptureFlush (
  VOID
  )
{
  UINTN        Count = mCaptureLineUsed;
  CONST CHAR8  *Data = mCaptureLine;

  if (Count == 0) {
    return;
  }

  if (mCaptureWindow != nullptr) {
    CaptureFlushToWindow (Data, Count);
    mCaptureLineUsed = 0;
    return;
  }

  __asm__ __volatile__ ("cld; rep outsb" : "+S" (Data), "+c" (Count) : "d" ((UINT16)CAPTURE_PORT) : "memory");
  mCaptureLineUsed = 0;
}

VOID
PutChar (
  IN CHAR8  Ch
  )
{
  if (mCaptureLineUsed == sizeof (mCaptureLine)) {
    CaptureFlush ();
  }

  mCaptureLine[mCaptureLineUsed++] = Ch;
  if (Ch == '\n') {
    CaptureFlush ();
  }
}

VOID
Put (
  IN CONST CHAR8  *Text
  )
{
  while (*Text != '\0') {
    PutChar (*Text++);
  }
}

VOID
PutHex (
  IN UINT64  Value
  )
{
  CHAR8  Digits[16];
  UINTN  Count = 0;

  do {
    Digits[Count++] = mCaptureHexDigits[Value & 0xF];
    Value         >>= 4;
  } while (Value != 0);

  while (Count > 0) {
    PutChar (Digits[--Count]);
  }
}

STATIC
VOID
CapturePutHexFixed (
  IN UINT64  Value,
  IN UINTN   Digits
  )
{
  while (Digits-- > 0) {
    PutChar (mCaptureHexDigits[(Value >> (Digits * 4)) & 0xF]);
  }
}

VOID
PutBytes (
  IN CONST VOID  *Data,
  IN UINTN       Size
  )
{
  CONST UINT8  *Byte = (CONST UINT8 *)Data;
  UINTN        Index;

  if (Size == 0) {
    PutChar ('-');
    return;
  }

  for (Index = 0; Index < Size; Index++) {
    PutChar (mCaptureHexDigits[Byte[Index] >> 4]);
    PutChar (mCaptureHexDigits[Byte[Index] & 0xF]);
  }
}

VOID
PutGuid (
  IN CONST EFI_GUID  *Guid
  )
{
  UINTN  Index;

  if (Guid == nullptr) {
    Put ("NULL");
    return;
  }

  CapturePutHexFixed (Guid->Data1, 8);
  PutChar ('-');
  CapturePutHexFixed (Guid->Data2, 4);
  PutChar ('-');
  CapturePutHexFixed (Guid->Data3, 4);
  PutChar ('-');
  CapturePutHexFixed (Guid->Data4[0], 2);
  CapturePutHexFixed (Guid->Data4[1], 2);
  PutChar ('-');
  for (Index = 2; Index < 8; Index++) {
    CapturePutHexFixed (Guid->Data4[Index], 2);
  }
}

EFI_STATUS
LearnRam (
  IN EFI_BOOT_SERVICES  *Bs
  )
{
  UINTN                  MapSize = 0;
  UINTN                  MapKey;
  UINTN                  DescriptorSize = 0;
  UINT32                 DescriptorVersion;
  UINT8                  *Map = nullptr;
  EFI_STATUS             Status;
  UINTN                  Offset;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;

  for ( ; ;) {
    Status = Bs->GetMemoryMap (&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }

    if (Map != nullptr) {
      Bs->FreePool (Map);
      Map = nullptr;
    }

    MapSize += 4096;
    if (EFI_ERROR (Bs->AllocatePool (EfiBootServicesData, MapSize, (VOID **)&Map))) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  if (EFI_ERROR (Status) || (Map == nullptr)) {
    if (Map != nullptr) {
      Bs->FreePool (Map);
    }

    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  for (Offset = 0; Offset + DescriptorSize <= MapSize && mCaptureRamCount < CAPTURE_MAX_RAM_RANGES; Offset += DescriptorSize) {
    Descriptor = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if ((Descriptor->Type == EfiReservedMemoryType) || (Descriptor->Type == EfiUnusableMemory) ||
        (Descriptor->Type == EfiMemoryMappedIO) || (Descriptor->Type == EfiMemoryMappedIOPortSpace))
    {
      continue;
    }

    if (Descriptor->PhysicalStart == 0) {
      if (Descriptor->NumberOfPages <= 1) {
        continue;
      }

      mCaptureRam[mCaptureRamCount].Start = 0x1000;
    } else {
      mCaptureRam[mCaptureRamCount].Start = Descriptor->PhysicalStart;
    }

    mCaptureRam[mCaptureRamCount].End = Descriptor->PhysicalStart + Descriptor->NumberOfPages * 4096;
    mCaptureRamCount++;
  }

  Bs->FreePool (Map);
  return EFI_SUCCESS;
}

UINTN
Readable (
  IN UINT64  Address,
  IN UINTN   Limit
  )
{
  UINTN   Index;
  UINT64  Available;

  for (Index = 0; Index < mCaptureRamCount; Index++) {
    if ((Address >= mCaptureRam[Index].Start) && (Address < mCaptureRam[Index].End)) {
      Available = mCaptureRam[Index].End - Address;
      return Available < Limit ? (UINTN)Available : Limit;
    }
  }

  return 0;
}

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
  PutBytes ((CONST VOID *)(UINTN)Address, Size);
  PutChar ('\n');
}

VOID
PutString (
  IN UINT64  Address,
  IN UINTN   CharSize
  )
{
  UINTN        Limit = Readable (Address, CAPTURE_MAX_STRING_READ);
  CONST UINT8  *Data = (CONST UINT8 *)(UINTN)Address;
  UINTN        Size;

  for (Size = 0; Size + CharSize <= Limit; Size += CharSize) {
    if ((Data[Size] == 0) && ((CharSize == 1) || (Data[Size + 1] == 0))) {
      PutMemory (Address, Size + CharSize);
      return;
    }
  }

  PutMemory (Address, Size);
}

STATIC
BOOLEAN
CaptureGuidEqual (
  IN CONST EFI_GUID  *A,
  IN CONST EFI_GUID  *B
  )
{
  CONST UINT8  *X = (CONST UINT8 *)A;
  CONST UINT8  *Y = (CONST UINT8 *)B;
  UINTN        Index;

  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

//
// The memory behind the pointer arguments of a debug record, walking the
// format the way the debug library packed the argument slots.
//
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
  UINTN        Slot = 0;
  UINTN        Byte;
  CHAR8        Ch;
  UINT64       Pointer;

  if (Size <= CAPTURE_DEBUG_INFO_FORMAT_OFFSET) {
    return;
  }

  Format     = (CONST CHAR8 *)(Record + CAPTURE_DEBUG_INFO_FORMAT_OFFSET);
  FormatSize = Size - CAPTURE_DEBUG_INFO_FORMAT_OFFSET;
  for (Index = 0; Index < FormatSize && Format[Index] != '\0'; Index++) {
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

    if ((Ch == '\0') || (Slot >= CAPTURE_DEBUG_INFO_SLOTS)) {
      return;
    }

    switch (Ch) {
      case 'a':
      case 's':
      case 'S':
      case 'g':
      case 't':
        Pointer = 0;
        for (Byte = 0; Byte < sizeof (Pointer); Byte++) {
          Pointer |= (UINT64)Record[CAPTURE_DEBUG_INFO_SLOT_OFFSET + Slot * 8 + Byte] << (Byte * 8);
        }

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

VOID
PutStatusCode (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN CONST EFI_GUID         *CallerId,
  IN CONST EFI_STATUS_CODE_DATA  *Data
  )
{
  CONST UINT8  *Extended;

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
    Put ("NULL -\n");
    return;
  }

  Extended = (CONST UINT8 *)Data + Data->HeaderSize;
  PutGuid (&Data->Type);
  PutChar (' ');
  PutBytes (Extended, Data->Size);
  PutChar ('\n');
  if (((CodeType & 0xFF) == EFI_DEBUG_CODE) && CaptureGuidEqual (&Data->Type, &mCaptureDebugDataGuid)) {
    CaptureDebugArguments (Extended, Data->Size);
  }
}

#endif
