/** @file
  Boot performance table reader of the performance platform: at
  ReadyToBoot it finds the Firmware Performance Data Table, writes the
  boot performance table it points to on the debug console port 0x402 in
  lines the host reads (scripts/boot-bench.sh, Edk2/Performance/BootBench.py)
  and shuts the machine down:

    PERF BEGIN <address> <length>
    PERF <hex>                    the table, 64 bytes a line
    PERF END

  or "PERF NONE <why>" when there is no table. DxeCorePerformanceLib
  installed the table at EndOfDxe and adds the later records to it, so at
  ReadyToBoot it holds every StartImage of the DXE dispatch.
**/

extern "C" {
#include <PiDxe.h>
#include <IndustryStandard/Acpi.h>
#include <Guid/Acpi.h>
#include <Guid/EventGroup.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#define CAPTURE_LINES_DEFINITIONS
#include "../../Qemu/Harness/CaptureLines.h"
}

#define PERF_LINE_BYTES  64

extern "C" {

STATIC
CONST EFI_ACPI_DESCRIPTION_HEADER *
PerfFindFpdt (
  VOID
  )
{
  UINTN                                         Index;
  CONST EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER  *Rsdp;
  CONST EFI_ACPI_DESCRIPTION_HEADER             *Xsdt;
  CONST EFI_ACPI_DESCRIPTION_HEADER             *Table;
  UINT64                                        Entry;
  UINTN                                         Count;

  Rsdp = NULL;
  for (Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (&gST->ConfigurationTable[Index].VendorGuid, &gEfiAcpi20TableGuid)) {
      Rsdp = (CONST EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER *)gST->ConfigurationTable[Index].VendorTable;
    }
  }

  if ((Rsdp == NULL) || (Rsdp->XsdtAddress == 0)) {
    return NULL;
  }

  Xsdt  = (CONST EFI_ACPI_DESCRIPTION_HEADER *)(UINTN)Rsdp->XsdtAddress;
  Count = (Xsdt->Length - sizeof (*Xsdt)) / sizeof (UINT64);
  for (Index = 0; Index < Count; Index++) {
    CopyMem (&Entry, (CONST UINT8 *)(Xsdt + 1) + Index * sizeof (UINT64), sizeof (Entry));
    Table = (CONST EFI_ACPI_DESCRIPTION_HEADER *)(UINTN)Entry;
    if ((Table != NULL) && (Table->Signature == SIGNATURE_32 ('F', 'P', 'D', 'T'))) {
      return Table;
    }
  }

  return NULL;
}

STATIC
VOID
EFIAPI
PerfOnReadyToBoot (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  CONST EFI_ACPI_DESCRIPTION_HEADER  *Fpdt;
  CONST UINT8                        *Record;
  CONST UINT8                        *End;
  UINT64                             Address;
  UINT32                             Length;
  UINTN                              Offset;

  gBS->CloseEvent (Event);
  Fpdt = PerfFindFpdt ();
  Address = 0;
  if (Fpdt != NULL) {
    //
    // The FPDT's records: type (2 bytes), length (1), revision (1); type 0
    // is the boot performance table pointer, its address at offset 8.
    //
    Record = (CONST UINT8 *)(Fpdt + 1);
    End    = (CONST UINT8 *)Fpdt + Fpdt->Length;
    while ((Record + 4 <= End) && (Record[2] >= 4)) {
      if ((Record[0] == 0) && (Record[1] == 0) && (Record + 16 <= End)) {
        CopyMem (&Address, Record + 8, sizeof (Address));
        break;
      }

      Record += Record[2];
    }
  }

  if (Address == 0) {
    Put (Fpdt == NULL ? "PERF NONE no FPDT\n" : "PERF NONE no boot performance table\n");
  } else {
    CopyMem (&Length, (CONST UINT8 *)(UINTN)Address + 4, sizeof (Length));
    Put ("PERF BEGIN ");
    PutHex (Address);
    PutChar (' ');
    PutHex (Length);
    PutChar ('\n');
    for (Offset = 0; Offset < Length; Offset += PERF_LINE_BYTES) {
      Put ("PERF ");
      PutBytes ((CONST UINT8 *)(UINTN)Address + Offset, MIN ((UINTN)PERF_LINE_BYTES, Length - Offset));
      PutChar ('\n');
    }

    Put ("PERF END\n");
  }

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
}

EFI_STATUS
EFIAPI
PerfTableReaderEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_EVENT  Event;

  return gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PerfOnReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &Event);
}

}
