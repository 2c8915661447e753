/** @file
  BOARD_ID_PROTOCOL of the flash-map test platform. GetBoardId reports the
  id of fw_cfg's opt/org.pelorin/board-id (0 without it) until
  TEST_BOARD_ID_CONTROL_PROTOCOL's SetBoardId sets another one.

  The protocol's GUID is the PCD driver's GET_PCD_INFO_PROTOCOL
  (TestPlatform.h), so the driver replaces the PCD driver's instance on its
  handle with one whose first two members are the PCD driver's own
  (consumers of the PCD information keep working) and whose third reports
  the board id instead of the SKU id; without such an instance it installs
  one on a new handle.

  Only in a boot of the test platform; reports BOARDIDDXE ID <id>,
  BOARDIDDXE REPLACED <0 or 1>, and BOARDIDDXE <status> of the control
  protocol's installation.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/BoardId.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatformDxe.h"
}

extern "C" {

UINTN                           mTestBoardId;
TEST_BOARD_ID_PROTOCOL          mTestBoardIdProtocol;
TEST_BOARD_ID_CONTROL_PROTOCOL  mTestBoardIdControl;
EFI_GUID                        mTestBoardIdControlGuid = TEST_BOARD_ID_CONTROL_PROTOCOL_GUID;

UINTN
EFIAPI
TestBoardIdGet (
  VOID
  )
{
  return mTestBoardId;
}

EFI_STATUS
EFIAPI
TestBoardIdSet (
  IN UINTN  BoardId
  )
{
  mTestBoardId = BoardId;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
BoardIdDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  TEST_BOARD_ID_PROTOCOL  *Existing;
  EFI_HANDLE              *Handles;
  UINTN                   HandleCount;
  EFI_HANDLE              Handle;
  EFI_STATUS              Status;

  if (!TestPlatformEnabled ()) {
    return EFI_UNSUPPORTED;
  }

  mTestBoardId                    = TestPlatformReadNumber (TEST_PLATFORM_FW_CFG_BOARD_ID, 0);
  mTestBoardIdProtocol.GetBoardId = TestBoardIdGet;
  mTestBoardIdControl.SetBoardId  = TestBoardIdSet;
  TestPlatformPrint ("BOARDIDDXE ID %lx", (UINT64)mTestBoardId);

  Existing = NULL;
  Handles  = NULL;
  Status   = gBS->LocateHandleBuffer (ByProtocol, &gBoardIdProtocolGuid, NULL, &HandleCount, &Handles);
  if (!EFI_ERROR (Status) && (HandleCount > 0)) {
    Handle = Handles[0];
    FreePool (Handles);
    Status = gBS->HandleProtocol (Handle, &gBoardIdProtocolGuid, (VOID **)&Existing);
  }

  if (!EFI_ERROR (Status) && (Existing != NULL)) {
    mTestBoardIdProtocol.GetInfo   = Existing->GetInfo;
    mTestBoardIdProtocol.GetInfoEx = Existing->GetInfoEx;
    Status                         = gBS->ReinstallProtocolInterface (Handle, &gBoardIdProtocolGuid, Existing, &mTestBoardIdProtocol);
    TestPlatformPrint ("BOARDIDDXE REPLACED 1 %lx", (UINT64)Status);
  } else {
    Handle = NULL;
    Status = gBS->InstallMultipleProtocolInterfaces (&Handle, &gBoardIdProtocolGuid, &mTestBoardIdProtocol, NULL);
    TestPlatformPrint ("BOARDIDDXE REPLACED 0 %lx", (UINT64)Status);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  return TestPlatformInstall ("BOARDIDDXE", &mTestBoardIdControlGuid, &mTestBoardIdControl);
}

}
