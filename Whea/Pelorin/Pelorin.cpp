/** @file
  APEI platform-support driver.

  The setup utility ("SCU") stores the platform's APEI options in the
  variables "ApeiConfig" and "Setup". The driver publishes them once as
  five DynamicEx PCDs of the APEI token space. When the enable PCD reads
  TRUE it installs the APEI platform support protocol, a marker without
  interface, and hands every "ApeiSsdt" table of the APEI SSDT file to the
  ACPI table protocol.
**/

extern "C" {
#include <PiDxe.h>
#include <IndustryStandard/Acpi.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/ApeiPlatformSupport.h>
#include <Guid/ApeiPcdTokenSpace.h>
#include <Guid/ApeiConfigVariable.h>
#include <Guid/KernelSetupVariable.h>
#include <Guid/ApeiSsdtFile.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Ucs2.h>

#include "Pelorin.h"
}

///
/// Number of bytes of the OEM table ID, compared without terminator.
///
#define APEI_SSDT_OEM_TABLE_ID_SIZE  8

///
/// A raw section must hold at least the Signature and Length fields.
///
#define APEI_SSDT_MINIMUM_SECTION_SIZE  8

///
/// Bytes of a section needed to read the OEM table ID.
///
#define APEI_SSDT_OEM_TABLE_ID_END \
  (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId) + APEI_SSDT_OEM_TABLE_ID_SIZE)

STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Length) == 4, "ACPI header Length at 4");
STATIC_ASSERT (OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16, "ACPI header OEM table ID at 16");
STATIC_ASSERT (sizeof (APEI_SSDT_OEM_TABLE_ID) - 1 == APEI_SSDT_OEM_TABLE_ID_SIZE, "OEM table ID is 8 bytes");

extern "C" {

/**
  Fills the 230-byte kernel setup snapshot from the "Setup" variable.

  The snapshot takes the variable's first 230 bytes. A shorter variable
  fills only its own length; the rest of the snapshot is zero, so nothing
  is ever taken from beyond the variable's data.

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
  )
{
  EFI_STATUS  Status;
  UINTN       DataSize;
  VOID        *Data;
  UINTN       CopySize;

  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  DataSize = 0;
  Data     = NULL;
  Status   = GetVariableToPool (UCS2 (KERNEL_SETUP_VARIABLE_NAME), &gKernelSetupVariableGuid, &DataSize, &Data);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // A read that succeeds (or warns) without handing out a buffer - a size
  // probe answered with no error - delivered no data: that is no snapshot.
  //
  if (Data == NULL) {
    return EFI_NOT_FOUND;
  }

  CopySize = MIN (DataSize, (UINTN)KERNEL_SETUP_SNAPSHOT_SIZE);
  CopyMem (Buffer, Data, CopySize);
  ZeroMem ((UINT8 *)Buffer + CopySize, KERNEL_SETUP_SNAPSHOT_SIZE - CopySize);

  FreePool (Data);
  return EFI_SUCCESS;
}

/**
  Copies the data of a setup variable into an APEI configuration buffer.

  The size of the variable is probed first; an existing variable is read
  into a pool buffer and copied from there. At most the 32 bytes of the
  APEI configuration buffer are copied: a longer variable is cut to them.
  The bytes of Config beyond the variable's data are left as they are.

  @param[in]  VariableName  Name of the variable.
  @param[in]  VendorGuid    Vendor GUID of the variable.
  @param[out] Config        APEI_CONFIGURATION_BUFFER_SIZE bytes.

  @retval EFI_INVALID_PARAMETER  Config is NULL.
  @retval EFI_OUT_OF_RESOURCES   No pool for the read.
  @return                        The status of the variable read.
**/
EFI_STATUS
EFIAPI
GetSetupConfiguration (
  IN  CHAR16    *VariableName,
  IN  EFI_GUID  *VendorGuid,
  OUT VOID      *Config
  )
{
  EFI_STATUS  Status;
  UINTN       Size;
  UINTN       BufferSize;
  VOID        *Buffer;

  DEBUG ((DEBUG_INFO, "[APEI] INFO: %a() Start\n", __FUNCTION__));

  if (Config == NULL) {
    ASSERT (Config != ((void *) 0));
    return EFI_INVALID_PARAMETER;
  }

  Size   = 0;
  Status = gRT->GetVariable (VariableName, VendorGuid, NULL, &Size, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    BufferSize = Size;
    Buffer     = AllocateZeroPool (BufferSize);
    if (Buffer == NULL) {
      ASSERT (Buffer != ((void *) 0));
      return EFI_OUT_OF_RESOURCES;
    }

    Status = gRT->GetVariable (VariableName, VendorGuid, NULL, &Size, Buffer);
    if (!EFI_ERROR (Status)) {
      //
      // Never copy more than the pool buffer holds, nor more than the
      // configuration buffer takes.
      //
      Size = MIN (Size, BufferSize);
      Size = MIN (Size, (UINTN)APEI_CONFIGURATION_BUFFER_SIZE);
      CopyMem (Config, Buffer, Size);
    }

    ASSERT_EFI_ERROR (Status);
    FreePool (Buffer);
    return Status;
  }

  DEBUG ((DEBUG_INFO, "[APEI] INFO: %a() End\n", __FUNCTION__));
  return Status;
}

/**
  Installs every raw section of the APEI SSDT file whose ACPI header
  carries the OEM table ID "ApeiSsdt".

  The file is looked up in the firmware volumes in the order of the handle
  buffer; the first volume that holds it is used. Its raw sections are read
  one by one. A section of fewer than 8 bytes ends the run; a section too
  short to hold an OEM table ID can't carry "ApeiSsdt" and is skipped. A
  matching table is installed with the length its header gives, which may
  not exceed the section. Each section buffer goes back to the pool once
  the ACPI table protocol has taken its copy.

  @retval EFI_NOT_FOUND          No firmware volume, no ACPI table protocol,
                                 or the end of the raw sections.
  @retval EFI_BUFFER_TOO_SMALL   A raw section of fewer than 8 bytes.
  @retval EFI_BAD_BUFFER_SIZE    A matching table longer than its section.
  @return                        The status of the failing ReadFile,
                                 ReadSection or InstallAcpiTable.
**/
EFI_STATUS
EFIAPI
InstallApeiSsdt (
  VOID
  )
{
  EFI_STATUS                     Status;
  EFI_STATUS                     ProtocolStatus;
  EFI_HANDLE                     *HandleBuffer;
  UINTN                          NumberOfHandles;
  UINTN                          Index;
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *FwVol;
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Volume;
  EFI_ACPI_TABLE_PROTOCOL        *AcpiTable;
  EFI_FV_FILETYPE                FileType;
  EFI_FV_FILE_ATTRIBUTES         FileAttributes;
  UINT32                         AuthenticationStatus;
  UINTN                          Size;
  UINTN                          Instance;
  VOID                           *Buffer;
  UINT32                         Length;
  UINTN                          TableKey;

  HandleBuffer    = NULL;
  NumberOfHandles = 0;
  Status          = gBS->LocateHandleBuffer (
                           ByProtocol,
                           &gEfiFirmwareVolume2ProtocolGuid,
                           NULL,
                           &NumberOfHandles,
                           &HandleBuffer
                           );
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    HandleBuffer    = NULL;
    NumberOfHandles = 0;
  }

  AcpiTable = NULL;
  gBS->LocateProtocol (&gEfiAcpiTableProtocolGuid, NULL, (VOID **)&AcpiTable);

  //
  // FwVol is the last volume whose ReadFile ran, and Status that ReadFile's
  // result. A handle whose volume interface can't be had is passed over.
  //
  FwVol  = NULL;
  Status = EFI_NOT_FOUND;
  for (Index = 0; Index < NumberOfHandles; Index++) {
    Volume         = NULL;
    ProtocolStatus = gBS->HandleProtocol (HandleBuffer[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume);
    ASSERT_EFI_ERROR (ProtocolStatus);
    if (EFI_ERROR (ProtocolStatus) || (Volume == NULL)) {
      continue;
    }

    FwVol                = Volume;
    Size                 = 0;
    AuthenticationStatus = 0;
    Status               = FwVol->ReadFile (
                                    FwVol,
                                    &gApeiSsdtFileGuid,
                                    NULL,
                                    &Size,
                                    &FileType,
                                    &FileAttributes,
                                    &AuthenticationStatus
                                    );
    if (Status == EFI_SUCCESS) {
      break;
    }
  }

  if (HandleBuffer != NULL) {
    FreePool (HandleBuffer);
  }

  ASSERT (FwVol != ((void *) 0));
  if (FwVol == NULL) {
    return EFI_NOT_FOUND;
  }

  if (Status != EFI_SUCCESS) {
    return Status;
  }

  //
  // Without the ACPI table protocol no table can be installed.
  //
  if (AcpiTable == NULL) {
    return EFI_NOT_FOUND;
  }

  Instance = 0;
  Buffer   = NULL;
  do {
    Size   = 0;
    Status = FwVol->ReadSection (
                      FwVol,
                      &gApeiSsdtFileGuid,
                      EFI_SECTION_RAW,
                      Instance,
                      &Buffer,
                      &Size,
                      &AuthenticationStatus
                      );
    if (!EFI_ERROR (Status)) {
      //
      // A section without data counts as a section too short to hold a
      // table header.
      //
      if ((Buffer == NULL) || (Size < APEI_SSDT_MINIMUM_SECTION_SIZE)) {
        if (Buffer != NULL) {
          FreePool (Buffer);
        }

        return EFI_BUFFER_TOO_SMALL;
      }

      if ((Size >= APEI_SSDT_OEM_TABLE_ID_END) &&
          (CompareMem (
             (UINT8 *)Buffer + OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId),
             APEI_SSDT_OEM_TABLE_ID,
             APEI_SSDT_OEM_TABLE_ID_SIZE
             ) == 0))
      {
        TableKey = 0;
        CopyMem (&Length, (UINT8 *)Buffer + OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Length), sizeof (Length));
        if (Length > Size) {
          FreePool (Buffer);
          return EFI_BAD_BUFFER_SIZE;
        }

        Status = AcpiTable->InstallAcpiTable (AcpiTable, Buffer, Length, &TableKey);
      }

      //
      // The ACPI table protocol keeps its own copy of an installed table.
      //
      FreePool (Buffer);
      Instance = Instance + 1;
      Buffer   = NULL;
    }
  } while (Status == EFI_SUCCESS);

  return Status;
}

//
// The measuring build's phase records (nothing in any other build). Taken
// in here, after the last assertion of the file, so that no assertion's
// line number moves.
//
#include <PelorinMeasure.h>

/**
  Entry function of the driver.

  Reads "Setup" and "ApeiConfig", publishes the five APEI PCDs and, when
  PcdZylApeiEnable reads TRUE, installs the APEI platform support protocol
  and the APEI SSDT tables, then echoes the published PCD values.

  The configuration buffer is cleared before "ApeiConfig" is read, so the
  fields a short variable doesn't reach read as 0.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @retval EFI_UNSUPPORTED  APEI support isn't built in.
  @retval EFI_SUCCESS      The protocol was installed.
  @return                  The error of the "Setup" read, of the "ApeiConfig"
                           read or of the protocol install, or the result of
                           the PcdZylApeiUefiVersion write.
**/
EFI_STATUS
EFIAPI
TavrinWheaPelorin (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS             Status;
  KERNEL_SETUP_SNAPSHOT  KernelSetup;
  APEI_CONFIGURATION     ApeiConfig;
  EFI_HANDLE             Handle;
  UINT16                 UefiVersion;

  if (!FeaturePcdGet (PcdZylApeiSupported)) {
    return EFI_UNSUPPORTED;
  }

  MEASURE_BEGIN ("Entry");
  DEBUG ((DEBUG_INFO, "[APEI] INFO: %a() Start\n", __FUNCTION__));

  MEASURE_BEGIN ("Setup");
  Status = GetKernelSetup (&KernelSetup);
  MEASURE_END ("Setup");
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[APEI] INFO: Get Kernel setup fail\n"));
    return Status;
  }

  ZeroMem (&ApeiConfig, sizeof (ApeiConfig));
  MEASURE_BEGIN ("ApeiConfig");
  Status = GetSetupConfiguration (UCS2 (APEI_CONFIG_VARIABLE_NAME), &gApeiConfigVariableGuid, &ApeiConfig);
  MEASURE_END ("ApeiConfig");
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[APEI] INFO: Get Setup Config fail. (%r)\n", Status));
    DEBUG ((DEBUG_INFO, "[APEI] INFO: Set APEI SCU Config to Default.\n"));
  } else {
    DEBUG ((DEBUG_INFO, "[APEI] INFO: APEI Error Injection setting in SCU (%x)\n", ApeiConfig.ApeiErrorInjectType));
    DEBUG ((DEBUG_INFO, "[APEI] INFO: APEI Defrag Level setting in SCU (%x)\n", ApeiConfig.ApeiDefrag));
    DEBUG ((DEBUG_INFO, "[APEI] INFO: ACPI Version setting in SCU (%x)\n", KernelSetup.AcpiVersion));

    MEASURE_BEGIN ("PcdSet");
    Status = PcdSetExBoolS (&gApeiPcdTokenSpaceGuid, PcdZylApeiEnable, ApeiConfig.ApeiEnable);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "Set Pcd PcdZylApeiEnable failure: %r\n", Status));
    }

    Status = PcdSetEx16S (&gApeiPcdTokenSpaceGuid, PcdZylApeiErrorInjectType, ApeiConfig.ApeiErrorInjectType);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "Set Pcd PcdZylApeiErrorInjectType failure: %r\n", Status));
    }

    Status = PcdSetEx8S (&gApeiPcdTokenSpaceGuid, PcdZylApeiDefrag, ApeiConfig.ApeiDefrag);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "Set Pcd PcdZylApeiDefrag failure: %r\n", Status));
    }

    Status = PcdSetEx8S (&gApeiPcdTokenSpaceGuid, PcdZylApeiAcpiVersion, KernelSetup.AcpiVersion);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "Set Pcd PcdZylApeiAcpiVersion failure: %r\n", Status));
    }

    if (ApeiConfig.ApeiUefiVersionSelect == APEI_UEFI_VERSION_SELECT_203) {
      UefiVersion = APEI_UEFI_VERSION_203;
    } else {
      UefiVersion = APEI_UEFI_VERSION_201;
    }

    Status = PcdSetEx16S (&gApeiPcdTokenSpaceGuid, PcdZylApeiUefiVersion, UefiVersion);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "Set Pcd PcdZylApeiUefiVersion failure: %r\n", Status));
    }

    MEASURE_END ("PcdSet");
  }

  //
  // The PCD decides, not the record: when "ApeiConfig" couldn't be read the
  // platform's current value stands.
  //
  if (PcdGetExBool (&gApeiPcdTokenSpaceGuid, PcdZylApeiEnable)) {
    Handle = NULL;
    Status = gBS->InstallProtocolInterface (
                    &Handle,
                    &gApeiPlatformSupportProtocolGuid,
                    EFI_NATIVE_INTERFACE,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_INFO, "[APEI] INFO: Install APEI Platform Support Protocol %r\n", Status));
      return Status;
    }

    MEASURE_BEGIN ("InstallApeiSsdt");
    InstallApeiSsdt ();
    MEASURE_END ("InstallApeiSsdt");
  }

  MEASURE_BEGIN ("PcdEcho");

  DEBUG ((DEBUG_INFO, "[APEI] INFO: APEI Error Injection in PCD (%x)\n", PcdGetEx16 (&gApeiPcdTokenSpaceGuid, PcdZylApeiErrorInjectType)));
  DEBUG ((DEBUG_INFO, "[APEI] INFO: APEI Defrag Level in PCD (%x)\n", PcdGetEx8 (&gApeiPcdTokenSpaceGuid, PcdZylApeiDefrag)));
  DEBUG ((DEBUG_INFO, "[APEI] INFO: ACPI Version in PCD (%x)\n", PcdGetEx8 (&gApeiPcdTokenSpaceGuid, PcdZylApeiAcpiVersion)));
  DEBUG ((DEBUG_INFO, "[APEI] INFO: UEFI Version in PCD (%x)\n", PcdGetEx16 (&gApeiPcdTokenSpaceGuid, PcdZylApeiUefiVersion)));
  MEASURE_END ("PcdEcho");

  DEBUG ((DEBUG_INFO, "[APEI] INFO: %a() End\n", __FUNCTION__));
  return Status;
}

}  // extern "C"
