/** @file
  Report of what the driver left behind: PROTO and ACPI lines.
**/

#include "HarnessInternal.h"

// Prints what can be seen in the firmware after a driver ran: the handles carrying a protocol, and
// the ACPI tables with a given OEM table ID. ReportAcpiTables finds the root table through the
// system configuration table, walks its entries and hands each nonzero address to ReportAcpiTable,
// which filters and dumps.
STATIC EFI_GUID  mAcpi10Guid = HARNESS_ACPI_10_TABLE_GUID;
STATIC EFI_GUID  mAcpi20Guid = HARNESS_ACPI_20_TABLE_GUID;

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
    // Cleared each round so that one handle's pointer is not taken for the next one's.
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

STATIC
VOID
ReportAcpiTable (
  const HARNESS_ACPI_HEADER  *Table
  )
{
  // The OEM table ID is eight characters without a terminator, so the string's own terminator is
  // not compared.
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
  // Length comes from the table itself; Readable limits the dump to what can be read.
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

  // An ACPI 1.0 root pointer ends before XsdtAddress, so Revision must be tested first.
  if (Rsdp->Revision >= 2 && Rsdp->XsdtAddress != 0) {
    Root      = (HARNESS_ACPI_HEADER *)(UINTN)Rsdp->XsdtAddress;
    EntrySize = 8;
    Put ("STEP ACPIROOT XSDT 0\n");
  } else {
    Root      = (HARNESS_ACPI_HEADER *)(UINTN)Rsdp->RsdtAddress;
    EntrySize = 4;
    Put ("STEP ACPIROOT RSDT 0\n");
  }

  // With the 36-byte ACPI header, an XSDT of length 60 has (60 - 36) / 8 = 3 entries.
  Count   = (Root->Length - sizeof (HARNESS_ACPI_HEADER)) / EntrySize;
  Entries = (const UINT8 *)Root + sizeof (HARNESS_ACPI_HEADER);
  for (Index = 0; Index < Count; Index++) {
    // Zeroed first because an RSDT entry fills only the low four bytes. The copy also avoids an
    // unaligned read, as XSDT entries start at offset 36.
    Address = 0;
    memcpy (&Address, Entries + Index * EntrySize, EntrySize);
    if (Address != 0) {
      ReportAcpiTable ((const HARNESS_ACPI_HEADER *)(UINTN)Address);
    }
  }
}
