/** @file
  Build-generated part of the Pelorin module: GUID definitions, the
  driver-entry settings, and the library constructor, destructor and
  entry-point lists that the driver-entry glue calls.

  An EDK II build generates this file itself from the module description;
  the host and firmware builds of this tree use this one instead.
**/

extern "C" {
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>
}

extern "C" {

//
// Module identity.
//
GUID   gEfiCallerIdGuid   = EFI_CALLER_ID_GUID;
// The cast by way of UINTN drops the const of the string literal, because AutoGen.h declares the
// pointer as a plain CHAR8 *. The characters still belong to a literal and must not be written
// through it.
CHAR8  *gEfiCallerBaseName = (CHAR8 *)(UINTN)"Pelorin";

//
// GUIDs of the package.
//
EFI_GUID  gApeiPcdTokenSpaceGuid           = { 0xAB7F4F3F, 0x6859, 0x4BB3, { 0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6 } };
// The entry function installs this GUID with a NULL interface, so a consumer can learn only that
// the protocol is present and has nothing to call through it.
EFI_GUID  gApeiPlatformSupportProtocolGuid = { 0x7520E2BF, 0x3A02, 0x49C0, { 0xA0, 0x3E, 0x57, 0xB0, 0x6D, 0x16, 0xA9, 0xFE } };
// Vendor GUID under which GetKernelSetup reads "Setup". Name and GUID together identify a UEFI
// variable, so a changed byte here makes the read fail, and the entry function then returns before
// it publishes a PCD.
EFI_GUID  gKernelSetupVariableGuid         = { 0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D } };
// Vendor GUID of "ApeiConfig". Unlike a failed "Setup" read, a failed read under this GUID doesn't
// stop the driver: the PCD writes are skipped and the current value of PcdZylApeiEnable decides
// what gets installed.
EFI_GUID  gApeiConfigVariableGuid          = { 0x5D8A3D77, 0x98C5, 0x4548, { 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10 } };
// File name that InstallApeiSsdt passes to both ReadFile and ReadSection; it must equal the name
// of the file in the firmware volume that carries the tables.
EFI_GUID  gApeiSsdtFileGuid                = { 0xE778FF4C, 0x980B, 0x4BC5, { 0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35 } };
EFI_GUID  gDebugMessageConfigGuid          = { 0x091AAE73, 0x6D75, 0x479E, { 0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6 } };
EFI_GUID  gFlashMapHobGuid                 = { 0x77F7A464, 0x7409, 0x4A19, { 0x8A, 0xAE, 0x3F, 0x36, 0xA2, 0x02, 0x8B, 0x93 } };
EFI_GUID  gFlashMapPointerHobGuid          = { 0xCFAE18A2, 0x35E1, 0x4FF1, { 0x8F, 0x98, 0xEB, 0x84, 0xCD, 0x70, 0xFF, 0xB0 } };
EFI_GUID  gFlashMapPcdTokenSpaceGuid       = { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } };
EFI_GUID  gFlashMapProtocolGuid            = { 0xF50B7D57, 0x5C33, 0x40BD, { 0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F } };
EFI_GUID  gFlashMapIdRegionTypeGuid        = { 0x773C5374, 0x81D1, 0x4D43, { 0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B } };
EFI_GUID  gVariableLibRegionTypeGuid       = { 0xD9DDACA2, 0x0816, 0x48F3, { 0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A } };
EFI_GUID  gBoardIdProtocolGuid             = { 0x5BE40F57, 0xFA68, 0x4610, { 0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65 } };
EFI_GUID  gQuenServicesProtocolGuid        = { 0x1C2E4602, 0xE3BA, 0x4B07, { 0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A } };

//
// Standard UEFI and PI GUIDs, and the kit's.
//
EFI_GUID  gEfiDebugMaskProtocolGuid          = { 0x4C8A2451, 0xC207, 0x405B, { 0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41 } };
EFI_GUID  gEfiEventExitBootServicesGuid      = { 0x27ABF055, 0xB1B8, 0x4C26, { 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF } };
EFI_GUID  gEfiStatusCodeDataTypeDebugGuid    = { 0x9A4E9246, 0xD553, 0x11D5, { 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9 } };
EFI_GUID  gEfiStatusCodeSpecificDataGuid     = { 0x335984BD, 0xE805, 0x409A, { 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6 } };
EFI_GUID  gEfiStatusCodeRuntimeProtocolGuid  = { 0xD2B2B828, 0x0826, 0x48A7, { 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 } };
EFI_GUID  gEfiFirmwareVolume2ProtocolGuid    = { 0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } };
// When no protocol is found under this GUID, InstallApeiSsdt returns EFI_NOT_FOUND before it reads
// a section; the entry function ignores that result.
EFI_GUID  gEfiAcpiTableProtocolGuid          = { 0xFFE06BDD, 0x6107, 0x46A6, { 0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C } };
EFI_GUID  gEfiHashProtocolGuid               = { 0xC5184932, 0xDBA5, 0x46DB, { 0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35 } };
EFI_GUID  gEfiHashAlgorithmSha256Guid        = { 0x51AA59DE, 0xFDF2, 0x4EA3, { 0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9 } };
EFI_GUID  gEfiSmmBase2ProtocolGuid           = { 0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 } };
EFI_GUID  gEfiSmmVariableProtocolGuid        = { 0xED32D533, 0x99E6, 0x4209, { 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7 } };
EFI_GUID  gEfiLoadedImageProtocolGuid        = { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } };
EFI_GUID  gEfiHobListGuid                    = { 0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };
EFI_GUID  gEfiPcdProtocolGuid                = { 0x13A3F0F6, 0x264A, 0x3EF0, { 0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34 } };

//
// Driver-entry settings: no minimum system-table revision, no unload
// function.
//
const UINT32  _gUefiDriverRevision     = 0x00000000U;
// With a count of 0 the driver-entry glue registers no unload handler for the image. In C++ a
// const at this scope is local to its file unless an extern declaration comes first, even inside
// extern "C", so UefiDriverEntryPoint.h has to stay included above.
const UINT8   _gDriverUnloadImageCount = 0U;

//
// Library constructors and destructors, in the order the libraries'
// dependencies give.
//
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugMessageConfigLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeFlashRegionLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI QuenRegistrationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeVariableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI DxeVariableLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI QuenRegistrationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeFlashRegionLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugMessageConfigLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI TavrinWheaPelorin (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Runs before the module's entry point. The function returns VOID, so a constructor's status goes
// no further than the ASSERT_EFI_ERROR after it: where asserts are compiled out or disabled, the
// next constructor runs whatever the status was. Keep a new call behind those of the libraries it
// depends on.
VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  // Sets gBS and gST, so it comes before whatever calls boot services, including the module's own
  // code, which uses gBS without a NULL check.
  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  // Sets gRT, through which GetSetupConfiguration calls GetVariable.
  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = UefiLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DxeHobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DebugMessageConfigLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DxeFlashRegionLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = QuenRegistrationLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DxeVariableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

// Undoes the constructor list in reverse, so a library is torn down before those constructed ahead
// of it. Only the last four constructors have a counterpart here. The driver-entry glue calls this
// list when the entry point returns an error; a new constructor and destructor pair must keep the
// mirrored order.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = DxeVariableLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = QuenRegistrationLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DxeFlashRegionLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = DebugMessageConfigLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

// The status returned here decides whether the image stays loaded: on an error the glue runs the
// destructor list and the driver is unloaded.
EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // For example, with PELORIN_PCD_APEI_SUPPORTED defined as 0 this returns EFI_UNSUPPORTED, and
  // the destructors follow at once. Once the support protocol is installed the result is
  // EFI_SUCCESS, so the protocol isn't left behind by an unloaded image.
  return TavrinWheaPelorin (ImageHandle, SystemTable);
}

// Needed to satisfy the glue's reference even though the unload count is 0. Adding a real unload
// function means calling it here and raising _gDriverUnloadImageCount as well, since the handler
// is registered only for a nonzero count.
EFI_STATUS
EFIAPI
ProcessModuleUnloadList (
  IN EFI_HANDLE  ImageHandle
  )
{
  return EFI_SUCCESS;
}

}  // extern "C"
