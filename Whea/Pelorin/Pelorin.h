/** @file
  APEI platform-support driver: publishes the setup utility's APEI options
  as DynamicEx PCDs, announces APEI support and installs the APEI SSDT.
**/

#ifndef PELORIN_H_
#define PELORIN_H_

#include <Uefi.h>

/**
  Entry function of the driver.

  Reads "Setup" and "ApeiConfig", publishes the five APEI PCDs and, when
  PcdZylApeiEnable reads TRUE, installs the APEI platform support protocol
  and the APEI SSDT tables.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @return The last status assigned (see the function body).
**/
EFI_STATUS
EFIAPI
TavrinWheaPelorin (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Fills the 230-byte kernel setup snapshot from the "Setup" variable.

  A variable shorter than the snapshot fills its start; the rest of the
  snapshot is zero.

  @param[out] Buffer  KERNEL_SETUP_SNAPSHOT_SIZE bytes.

  @retval EFI_SUCCESS            The snapshot was filled.
  @retval EFI_INVALID_PARAMETER  Buffer is NULL.
  @retval EFI_NOT_FOUND          The read handed out no data.
  @return                        The error of the variable read.
**/
EFI_STATUS
EFIAPI
GetKernelSetup (
  OUT VOID  *Buffer
  );

/**
  Copies the data of a setup variable into an APEI configuration buffer.

  At most APEI_CONFIGURATION_BUFFER_SIZE bytes are copied; the bytes of
  Config beyond the variable's data are left as they are.

  @param[in]  VariableName  Name of the variable.
  @param[in]  VendorGuid    Vendor GUID of the variable.
  @param[out] Config        APEI_CONFIGURATION_BUFFER_SIZE bytes.

  @return The status of the variable read.
**/
EFI_STATUS
EFIAPI
GetSetupConfiguration (
  IN  CHAR16    *VariableName,
  IN  EFI_GUID  *VendorGuid,
  OUT VOID      *Config
  );

/**
  Installs every raw section of the APEI SSDT file whose ACPI header
  carries the OEM table ID "ApeiSsdt".

  @return The status that ended the section loop; EFI_NOT_FOUND after the
          last raw section in the normal case.
**/
EFI_STATUS
EFIAPI
InstallApeiSsdt (
  VOID
  );

#endif
