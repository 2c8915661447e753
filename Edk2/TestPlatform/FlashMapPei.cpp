/** @file
  PEIM of the flash-map test platform: hands the flash device map to DXE
  the way a platform's PEI phase does.

  The map comes from QEMU's fw_cfg file opt/org.pelorin/flash-map, written
  after the platform build by the host's map writer from the built flash
  image (it holds the digests of the flash volumes, so it cannot live in
  them). A real platform reads it from a flash region of its own instead.

  Normal boot: a GUID HOB gFlashMapHobGuid holding the map.

  Recovery boot (opt/org.pelorin/boot-mode "pointer" or "pcd"): the map is
  copied to pages of its own and its address goes into a GUID HOB
  gFlashMapPointerHobGuid ("pointer") or into PcdFlashMapAddress ("pcd").
  OVMF has no recovery module, so its DXE IPL would stop in a recovery
  boot; the boot mode therefore becomes BOOT_IN_RECOVERY_MODE at the end of
  PEI, after the DXE IPL has taken its normal path, and the handoff HOB
  carries it into DXE. (The probe driver gives OVMF's boot manager the
  full-configuration mode back at the end of DXE, the only one it accepts.)

  Reports one line: FLASHMAPPEI <how> <status> <map address> <map size>.
**/

extern "C" {
#include <PiPei.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Guid/FlashMap.h>
#include <Protocol/BoardId.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include "TestPlatform.h"
}

extern "C" {

/**
  End of PEI: the boot from here on is a recovery boot.
**/
EFI_STATUS
EFIAPI
FlashMapPeiEndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_STATUS  Status;

  Status = PeiServicesSetBootMode (BOOT_IN_RECOVERY_MODE);
  TestPlatformPrint ("FLASHMAPPEI RECOVERY %lx", (UINT64)Status);
  return Status;
}

EFI_PEI_NOTIFY_DESCRIPTOR  mFlashMapPeiEndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  FlashMapPeiEndOfPei
};

EFI_STATUS
EFIAPI
FlashMapPeiEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 Size;
  CHAR8                 Mode[16];
  VOID                  *Map;
  UINT64                Address;
  EFI_STATUS            Status;
  CONST CHAR8           *How;

  Size = TestPlatformFileSize (TEST_PLATFORM_FW_CFG_MAP, &Item);
  if (Size == 0) {
    return EFI_SUCCESS;
  }

  TestPlatformReadText (TEST_PLATFORM_FW_CFG_BOOT_MODE, Mode, sizeof (Mode));
  if (Mode[0] == '\0') {
    How = "HOB";
    Map = BuildGuidHob (&gFlashMapHobGuid, Size);
  } else {
    How = Mode;
    Map = AllocatePages (EFI_SIZE_TO_PAGES (Size));
  }

  if (Map == NULL) {
    TestPlatformPrint ("FLASHMAPPEI %a %lx 0 %lx", How, (UINT64)EFI_OUT_OF_RESOURCES, (UINT64)Size);
    return EFI_OUT_OF_RESOURCES;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, Map);
  Address = (UINT64)(UINTN)Map;
  Status  = EFI_SUCCESS;
  if (AsciiStrCmp (Mode, "pointer") == 0) {
    Status = (BuildGuidDataHob (&gFlashMapPointerHobGuid, &Address, sizeof (Address)) == NULL) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  } else if (AsciiStrCmp (Mode, "pcd") == 0) {
    Status = PcdSetEx64S (&gFlashMapPcdTokenSpaceGuid, PcdFlashMapAddress, Address);
  } else if (Mode[0] != '\0') {
    Status = EFI_INVALID_PARAMETER;
  }

  if (!EFI_ERROR (Status) && (Mode[0] != '\0')) {
    Status = PeiServicesNotifyPpi (&mFlashMapPeiEndOfPeiNotify);
  }

  TestPlatformPrint ("FLASHMAPPEI %a %lx %lx %lx", How, (UINT64)Status, Address, (UINT64)Size);
  return Status;
}

}
