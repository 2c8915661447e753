/** @file
  BOARD_ID_PROTOCOL of the flash-map test platform. GetBoardId reports the
  id of fw_cfg's opt/org.pelorin/board-id (0 without it) until SetBoardId
  (the second member, which the flash map library does not use) sets
  another one.

  Installed only in a boot of the test platform; reports one line:
  BOARDIDDXE ID <id>, BOARDIDDXE <status>.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/BoardId.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatformDxe.h"
}

extern "C" {

UINTN  mTestBoardId;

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

TEST_BOARD_ID_PROTOCOL  mTestBoardIdProtocol = {
  1,
  TestBoardIdSet,
  TestBoardIdGet
};

EFI_STATUS
EFIAPI
BoardIdDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (!TestPlatformEnabled ()) {
    return EFI_UNSUPPORTED;
  }

  mTestBoardId = TestPlatformReadNumber (TEST_PLATFORM_FW_CFG_BOARD_ID, 0);
  TestPlatformPrint ("BOARDIDDXE ID %lx", (UINT64)mTestBoardId);
  return TestPlatformInstall ("BOARDIDDXE", &gBoardIdProtocolGuid, &mTestBoardIdProtocol);
}

}
