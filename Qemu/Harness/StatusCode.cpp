/** @file
  The status-code listener: REC lines for the records of the watched
  caller, MEM lines for the memory their debug arguments point to.
**/

#include "HarnessInternal.h"

STATIC EFI_GUID  mDebugDataGuid  = HARNESS_DEBUG_DATA_TYPE_GUID;
STATIC EFI_GUID  mRscHandlerGuid = HARNESS_RSC_HANDLER_PROTOCOL_GUID;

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
STATIC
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

STATIC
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
