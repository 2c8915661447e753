/** @file
  ACPI common table header.
**/

#ifndef KIT_INDUSTRY_STANDARD_ACPI_H_
#define KIT_INDUSTRY_STANDARD_ACPI_H_

#include <Base.h>

#pragma pack(1)

///
/// Header of every ACPI description table. Checksum makes the bytes of
/// the whole table (Length bytes) sum to 0.
///
typedef struct {
  UINT32    Signature;
  // Counts this 36-byte header too, so the table body is Length - 36 bytes long.
  UINT32    Length;
  UINT8     Revision;
  // Must be recomputed after any byte of the table changes: if the other bytes sum to 0xF0 modulo
  // 256, this is 0x10.
  UINT8     Checksum;
  // Fixed width, with no room for a NUL when all six characters are used.
  UINT8     OemId[6];
  UINT64    OemTableId;
  UINT32    OemRevision;
  UINT32    CreatorId;
  UINT32    CreatorRevision;
} EFI_ACPI_DESCRIPTION_HEADER;

#pragma pack()

STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Length) == 4, "Length at 4");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Revision) == 8, "Revision at 8");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9, "Checksum at 9");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10, "OemId at 10");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16, "OemTableId at 16");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24, "OemRevision at 24");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28, "CreatorId at 28");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32, "CreatorRevision at 32");
// Holds only because of the packing: the UINT64 member would otherwise pad the size to 40, and
// header + 1 would miss the body's first 4 bytes.
STATIC_ASSERT (sizeof (EFI_ACPI_DESCRIPTION_HEADER) == 36, "EFI_ACPI_DESCRIPTION_HEADER is 36 bytes");

// SIGNATURE_32 puts the first character in the lowest byte, giving 0x54445353 here.
#define EFI_ACPI_SECONDARY_SYSTEM_DESCRIPTION_TABLE_SIGNATURE  SIGNATURE_32 ('S', 'S', 'D', 'T')
#define EFI_ACPI_DIFFERENTIATED_SYSTEM_DESCRIPTION_TABLE_SIGNATURE  SIGNATURE_32 ('D', 'S', 'D', 'T')

#endif
