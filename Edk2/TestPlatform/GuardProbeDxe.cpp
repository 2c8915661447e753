/** @file
  Guard probe of the test platform: commits one memory error on purpose,
  so that a test sees EDK II's memory guards catch it and a guard that is
  silently off is noticed.

  Only in a boot whose fw_cfg carries opt/org.pelorin/guard-probe, naming
  the error (below); without it the driver returns EFI_UNSUPPORTED. It
  writes "GUARDPROBE <name> <address>" to the debug console, the address
  the guard must stop at (CR2 of the page fault), then commits the error.
  A guard in stop mode halts the processor there; when the driver gets
  past the error it writes "GUARDPROBE <name> SURVIVED" and returns.

    pool-overflow   reads the 64 bytes after a 32-byte pool buffer
                    (EfiBootServicesData): the tail guard page
    pool-underflow  reads the 64 bytes before such a buffer: its header,
                    then the head guard page when the pool is put next to
                    the head guard (PcdHeapGuardPropertyMask bit 7)
    page-overflow   reads the byte after one page of EfiBootServicesData
    page-underflow  reads the byte before it
    null-read       reads address 0 (NULL pointer detection)
    pool-execute    calls a "ret" in EfiBootServicesData pool (NX policy)
    stack-execute   calls a "ret" on the stack (NX for the stack)
    image-write     writes a byte of this driver's code with its own value
                    (image protection: code is read-only)
    image-execute   calls a "ret" in this driver's data (image protection:
                    data is not executable)
    stack-overflow  recurses 1 KiB at a time until 1 MiB below where it
                    started (stack guard); the address written is the
                    stack pointer it starts from, the guard page lies
                    below it
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/BoardId.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatform.h"
}

#define GUARD_PROBE_FW_CFG         "opt/org.pelorin/guard-probe"
#define GUARD_PROBE_POOL_SIZE      32
#define GUARD_PROBE_REACH          64
#define GUARD_PROBE_FRAME_SIZE     1024
#define GUARD_PROBE_STACK_REACH    SIZE_1MB
#define GUARD_PROBE_RET            0xC3

typedef VOID (EFIAPI *GUARD_PROBE_CODE)(
  VOID
  );

extern "C" {

//
// A "ret" in this image's data section, and the code byte image-write
// writes back: both are used only through volatile accesses.
//
UINT8           mGuardProbeData[16] = { GUARD_PROBE_RET };
volatile UINTN  mGuardProbeNull     = 0;
volatile UINTN  mGuardProbeStackEnd;
volatile UINT8  mGuardProbeSink;

/**
  Reads Count bytes from Address upward (Step 1) or downward (Step -1).
**/
STATIC
VOID
GuardProbeRead (
  IN UINTN  Address,
  IN UINTN  Count,
  IN INTN   Step
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    mGuardProbeSink = *(volatile UINT8 *)(Address + (UINTN)((INTN)Index * Step));
  }
}

/**
  Recurses with a 1 KiB frame until the stack pointer is below
  mGuardProbeStackEnd.
**/
__attribute__ ((noinline))
UINTN
EFIAPI
GuardProbeRecurse (
  IN UINTN  Depth
  )
{
  volatile UINT8  Frame[GUARD_PROBE_FRAME_SIZE];

  for (UINTN Index = 0; Index < sizeof (Frame); Index += 64) {
    Frame[Index] = (UINT8)Depth;
  }

  if ((UINTN)&Frame[0] < mGuardProbeStackEnd) {
    return Frame[0];
  }

  return GuardProbeRecurse (Depth + 1) + Frame[GUARD_PROBE_FRAME_SIZE / 2];
}

/**
  Commits the error named Name. Returns when no guard stopped it.
**/
STATIC
EFI_STATUS
GuardProbeCommit (
  IN CONST CHAR8  *Name
  )
{
  UINT8                 *Pool;
  EFI_PHYSICAL_ADDRESS  Page;
  UINT8                 Stack[16];
  EFI_STATUS            Status;
  UINTN                 Address;

  if ((AsciiStrCmp (Name, "pool-overflow") == 0) || (AsciiStrCmp (Name, "pool-underflow") == 0) ||
      (AsciiStrCmp (Name, "pool-execute") == 0))
  {
    Pool = (UINT8 *)AllocatePool (GUARD_PROBE_POOL_SIZE);
    if (Pool == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    if (Name[5] == 'o') {
      TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)(UINTN)(Pool + GUARD_PROBE_POOL_SIZE));
      GuardProbeRead ((UINTN)Pool + GUARD_PROBE_POOL_SIZE, GUARD_PROBE_REACH, 1);
    } else if (Name[5] == 'u') {
      TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)(((UINTN)Pool & ~(UINTN)EFI_PAGE_MASK) - 1));
      GuardProbeRead ((UINTN)Pool - 1, GUARD_PROBE_REACH, -1);
    } else {
      Pool[0] = GUARD_PROBE_RET;
      TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)(UINTN)Pool);
      ((GUARD_PROBE_CODE)(UINTN)Pool)();
    }

    FreePool (Pool);
    return EFI_SUCCESS;
  }

  if ((AsciiStrCmp (Name, "page-overflow") == 0) || (AsciiStrCmp (Name, "page-underflow") == 0)) {
    Status = gBS->AllocatePages (AllocateAnyPages, EfiBootServicesData, 1, &Page);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Address = (Name[5] == 'o') ? (UINTN)Page + EFI_PAGE_SIZE : (UINTN)Page - 1;
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)Address);
    GuardProbeRead (Address, 1, 1);
    gBS->FreePages (Page, 1);
    return EFI_SUCCESS;
  }

  if (AsciiStrCmp (Name, "null-read") == 0) {
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)mGuardProbeNull);
    GuardProbeRead (mGuardProbeNull, 1, 1);
    return EFI_SUCCESS;
  }

  if (AsciiStrCmp (Name, "stack-execute") == 0) {
    Stack[0] = GUARD_PROBE_RET;
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)(UINTN)Stack);
    ((GUARD_PROBE_CODE)(UINTN)Stack)();
    return EFI_SUCCESS;
  }

  if (AsciiStrCmp (Name, "image-write") == 0) {
    Address = (UINTN)&GuardProbeRecurse;
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)Address);
    *(volatile UINT8 *)Address = *(volatile UINT8 *)Address;
    return EFI_SUCCESS;
  }

  if (AsciiStrCmp (Name, "image-execute") == 0) {
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)(UINTN)mGuardProbeData);
    ((GUARD_PROBE_CODE)(UINTN)mGuardProbeData)();
    return EFI_SUCCESS;
  }

  if (AsciiStrCmp (Name, "stack-overflow") == 0) {
    Address             = (UINTN)Stack;
    mGuardProbeStackEnd = Address - GUARD_PROBE_STACK_REACH;
    TestPlatformPrint ("GUARDPROBE %a %lx", Name, (UINT64)Address);
    mGuardProbeSink = (UINT8)GuardProbeRecurse (0);
    return EFI_SUCCESS;
  }

  TestPlatformPrint ("GUARDPROBE %a UNKNOWN", Name);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS
EFIAPI
GuardProbeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  CHAR8       Name[32];
  EFI_STATUS  Status;

  TestPlatformReadText (GUARD_PROBE_FW_CFG, Name, sizeof (Name));
  if (Name[0] == '\0') {
    return EFI_UNSUPPORTED;
  }

  Status = GuardProbeCommit (Name);
  if (!EFI_ERROR (Status)) {
    TestPlatformPrint ("GUARDPROBE %a SURVIVED", Name);
  }

  return Status;
}

}
