/** @file
  Status-code capture driver of the test platform: registers a handler with
  the status-code router and writes every status code that Pelorin reports,
  raw, to the debug console I/O port 0x402 in the line format of the QEMU
  harness (Qemu/README.md; the writers are the harness's own,
  Qemu/Harness/CaptureLines.h), so that the host decodes the records
  themselves with its own decoder:

    CAPTURE BEGIN 1 <status>     the handler is registered
    REC <type> <value> <instance> <caller> <datatype> <hex>
    MEM <address> <hex>          memory behind a debug record's %a, %s, %S,
                                 %g and %t arguments, read at report time

  On the serial port, where the platform's own status-code handler prints
  every record, it ends each record with a mark, so that the host can cut
  what that handler printed into one piece per record:

    0x1E 'P'                     the end of one of Pelorin's records
    0x1E '-'                     the end of any other record; also written
                                 once when the handler is registered

  The router calls its handlers in the order they registered; the
  platform's handler (StatusCodeHandlerRuntimeDxe) registers before this
  driver runs, so it has printed a record when the mark follows.

  With the fw_cfg file "opt/pelorin/capture-window" ("<address> <size>",
  two hex numbers: a zeroed memory window the host maps from a file, a
  pc-dimm the host runner adds; Host/Runners/QemuRunner.cpp) the REC and
  MEM lines go into that window instead of to the port: a copy per line,
  no port write per byte (Qemu/README.md, "Capture window"). The first
  line stays on the port.

  With the fw_cfg file "opt/pelorin/no-capture" (the boot benchmark's
  boots without capture) it registers nothing and writes only
  "CAPTURE OFF".

  The handler runs at TPL_HIGH_LEVEL, inside the reporter's call, so the
  memory behind the arguments is still what the record points to. It calls
  no boot service there; memory is read only inside the RAM ranges of the
  memory map taken when the driver started.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Library/BaseMemoryLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiBootServicesTableLib.h>

#define CAPTURE_LINES_DEFINITIONS
#include "../../Qemu/Harness/CaptureLines.h"
}

#define CAPTURE_MARK  0x1E

extern "C" {

//
// The caller whose status codes are captured: Pelorin's FILE_GUID.
//
EFI_GUID  mCapturedCaller = {
  0x1F4FD693, 0x73FA, 0x4374, { 0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C }
};

STATIC
VOID
PutSerialMark (
  IN BOOLEAN  Captured
  )
{
  UINT8  Mark[2];

  Mark[0] = CAPTURE_MARK;
  Mark[1] = Captured ? 'P' : '-';
  SerialPortWrite (Mark, sizeof (Mark));
}

/**
  The status-code handler: one REC line (and the MEM lines of a debug
  record) for every status code of the captured caller; a serial mark for
  every status code.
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
  BOOLEAN  Captured;

  Captured = (BOOLEAN)((CallerId != NULL) && CompareGuid (CallerId, &mCapturedCaller));
  if (Captured) {
    PutStatusCode (CodeType, Value, Instance, CallerId, Data);
  }

  PutSerialMark (Captured);
  return EFI_SUCCESS;
}

/**
  The window of the fw_cfg file "opt/pelorin/capture-window": two hex
  numbers, its address and its size. FALSE without the file or with a
  file not of that form.
**/
STATIC
BOOLEAN
FindCaptureWindow (
  OUT UINT64  *Address,
  OUT UINT64  *Size
  )
{
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 FileSize;
  CHAR8                 Text[48];
  UINTN                 Index;
  UINTN                 Field;
  UINT64                Value[2];
  CHAR8                 Ch;
  BOOLEAN               InNumber;

  if (RETURN_ERROR (QemuFwCfgFindFile ("opt/pelorin/capture-window", &Item, &FileSize)) ||
      (FileSize == 0) || (FileSize >= sizeof (Text)))
  {
    return FALSE;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (FileSize, Text);
  Text[FileSize] = ' ';
  Field          = 0;
  InNumber       = FALSE;
  Value[0]       = 0;
  Value[1]       = 0;
  for (Index = 0; Index <= FileSize; Index++) {
    Ch = Text[Index];
    if ((Ch == ' ') || (Ch == '\n') || (Ch == '\0')) {
      if (InNumber) {
        Field++;
        InNumber = FALSE;
      }

      continue;
    }

    if ((Ch == 'x') && InNumber && (Value[Field] == 0)) {
      continue;
    }

    if (Field >= ARRAY_SIZE (Value)) {
      return FALSE;
    }

    if ((Ch >= '0') && (Ch <= '9')) {
      Value[Field] = (Value[Field] << 4) | (UINT64)(Ch - '0');
    } else if ((Ch >= 'a') && (Ch <= 'f')) {
      Value[Field] = (Value[Field] << 4) | (UINT64)(Ch - 'a' + 10);
    } else if ((Ch >= 'A') && (Ch <= 'F')) {
      Value[Field] = (Value[Field] << 4) | (UINT64)(Ch - 'A' + 10);
    } else {
      return FALSE;
    }

    InNumber = TRUE;
  }

  if ((Field != ARRAY_SIZE (Value)) || (Value[0] == 0)) {
    return FALSE;
  }

  *Address = Value[0];
  *Size    = Value[1];
  return TRUE;
}

/**
  Entry point: learns the RAM, registers the handler at TPL_HIGH_LEVEL and
  writes the first line and the first serial mark.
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
  FIRMWARE_CONFIG_ITEM      Item;
  UINTN                     Size;
  UINT64                    WindowAddress;
  UINT64                    WindowSize;
  BOOLEAN                   Window;

  if (!RETURN_ERROR (QemuFwCfgFindFile ("opt/pelorin/no-capture", &Item, &Size))) {
    Put ("CAPTURE OFF\n");
    return EFI_ABORTED;
  }

  LearnRam (gBS);
  Window = FindCaptureWindow (&WindowAddress, &WindowSize);
  Rsc    = NULL;
  Status = gBS->LocateProtocol (&gEfiRscHandlerProtocolGuid, NULL, (VOID **)&Rsc);
  if (!EFI_ERROR (Status)) {
    Status = Rsc->Register (StatusCodeCaptureHandler, TPL_HIGH_LEVEL);
  }

  Put ("CAPTURE BEGIN 1 ");
  PutHex (Status);
  if (Window) {
    Put (" WINDOW ");
    PutHex (WindowAddress);
    PutChar (' ');
    PutHex (WindowSize);
  }

  PutChar ('\n');
  if (!EFI_ERROR (Status)) {
    if (Window) {
      SetCaptureWindow ((VOID *)(UINTN)WindowAddress, (UINTN)WindowSize);
    }

    PutSerialMark (FALSE);
  }

  return Status;
}

}
