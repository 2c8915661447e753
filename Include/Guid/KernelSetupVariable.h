/** @file
  The setup utility's kernel configuration, variable "Setup".
**/

#ifndef KERNEL_SETUP_VARIABLE_H_
#define KERNEL_SETUP_VARIABLE_H_

#define KERNEL_SETUP_VARIABLE_GUID \
  { 0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D } }

#define KERNEL_SETUP_VARIABLE_NAME  "Setup"

///
/// The part of "Setup" the APEI driver keeps: its first 230 bytes.
///
#define KERNEL_SETUP_SNAPSHOT_SIZE  230

#pragma pack(1)
typedef struct {
  UINT8    Reserved0[96];
  UINT8    AcpiVersion;              ///< ACPI version chosen in setup
  UINT8    Reserved97[KERNEL_SETUP_SNAPSHOT_SIZE - 97];
} KERNEL_SETUP_SNAPSHOT;
#pragma pack()

STATIC_ASSERT (sizeof (KERNEL_SETUP_SNAPSHOT) == KERNEL_SETUP_SNAPSHOT_SIZE, "KERNEL_SETUP_SNAPSHOT is 230 bytes");
STATIC_ASSERT (OFFSET_OF (KERNEL_SETUP_SNAPSHOT, AcpiVersion) == 0x60, "AcpiVersion at offset 0x60");

extern EFI_GUID  gKernelSetupVariableGuid;

#endif
