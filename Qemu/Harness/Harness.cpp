/** @file
  Pelorin QEMU harness: a UEFI application that applies a scenario inside
  real firmware, runs the driver and reports what happened.

  The host writes a plan (PLAN.TXT, one command a line) and the files it
  names onto a FAT drive; the boot manager starts this application as the
  drive's removable-media boot program. The harness executes the plan's
  commands in order and writes everything it learns, as text lines, to the
  debug console I/O port 0x402, which QEMU copies into a file:

    HARNESS BEGIN 1              first line
    STEP <what> <status>         progress of a plan command
    REC <type> <value> <instance> <caller> <datatype> <hex>
                                 one status code of the watched caller;
                                 <caller>/<datatype> a GUID or NULL, <hex>
                                 the extended data after its header or -
    MEM <address> <hex>          memory that a debug record's pointer
                                 argument points to, captured at report
                                 time (follows its REC line)
    IMAGE <base> <size>          the driver image as loaded
    ENTRY <status>               the driver's entry status (StartImage)
    UNLOADED <0|1>               whether the image is gone afterwards
    DEADLOOP <ms>                the bound expired while the driver spun
    PROTO <guid> <handle> <interfaceNull> <onImageHandle>
    PCD <guid> <token> <type> <value>
    ACPI <hex>                   one table, header included
    ERROR <text>                 the harness could not do what it was told
    HARNESS END                  last line before the shutdown

  All numbers are hexadecimal without prefix.

  Plan commands (fields separated by single spaces):

    CALLER <guid>                records of this caller only
    LISTEN                       register the status-code listener
    VAR <guid> <attributes> <name> <hex|->
    PCDSPACE <guid>              a token space the harness serves itself
    PCD <guid> <token> <type> <value>   type B, 1, 2, 4 or 8 (bytes)
    PCDGET <guid> <token> <type>  a PCD line read through the installed
                                 PI PCD protocol (the platform's own
                                 unless PCDWRAP ran)
    PCDWRAP                      install the PCD protocol wrapper
    FV <file>                    hand a volume file to ProcessFirmwareVolume
    BOUND <ms>                   how long the driver may spin in a dead loop
    LOAD <file>                  LoadImage and StartImage the driver
    DISPATCH <file guid>         let the DXE dispatcher run the driver
    FIND <file guid>             find a driver the dispatcher ran before
                                 the harness (IMAGE, UNLOADED lines)
    PROTO <guid>                 report the handles carrying a protocol
    REPORT                       report PCDs and ApeiSsdt ACPI tables
    SHUTDOWN                     end the machine
**/

#include "HarnessInternal.h"

EFI_HANDLE            mImageHandle;
EFI_SYSTEM_TABLE      *mSt;
EFI_BOOT_SERVICES     *mBs;
EFI_RUNTIME_SERVICES  *mRt;

extern "C"
EFI_STATUS
EFIAPI
HarnessMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  VOID        *Plan    = nullptr;
  UINTN       PlanSize = 0;

  mImageHandle = ImageHandle;
  mSt          = SystemTable;
  mBs          = SystemTable->BootServices;
  mRt          = SystemTable->RuntimeServices;

  Put ("HARNESS BEGIN 1\n");

  //
  // The boot manager arms a five-minute watchdog for boot programs; the
  // host bounds the run itself.
  //
  mBs->SetWatchdogTimer (0, 0, 0, nullptr);
  Status = LearnRam (mBs);
  if (EFI_ERROR (Status)) {
    PutStep ("MEMMAP", "-", Status);
  }


  Status = OpenDrive ();
  if (!EFI_ERROR (Status)) {
    Status = ReadWholeFile ("PLAN.TXT", FALSE, &Plan, &PlanSize);
  }

  PutStep ("PLAN", "PLAN.TXT", Status);
  if (!EFI_ERROR (Status)) {
    RunPlan ((CHAR8 *)Plan, PlanSize);
  }

  Put ("HARNESS END\n");
  mRt->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
