/** @file
  What the parts of the harness share: the firmware's tables, the plan's
  settings, and the functions one part calls in another. Each part is one
  source file of this directory (Harness.cpp describes the output lines
  and the plan commands).
**/

#ifndef HARNESS_INTERNAL_H_
#define HARNESS_INTERNAL_H_

#include "HarnessUefi.h"
#include "CaptureLines.h"

#define MAX_PCD_SPACES   8
#define MAX_PCD_ENTRIES  64

struct PCD_ENTRY {
  EFI_GUID    Space;
  UINTN       Token;
  UINTN       Size;       // 1 BOOLEAN is stored as Size 1 with IsBool
  BOOLEAN     IsBool;
  UINT64      Value;
};

extern EFI_HANDLE           mImageHandle;
extern EFI_SYSTEM_TABLE     *mSt;
extern EFI_BOOT_SERVICES    *mBs;
extern EFI_RUNTIME_SERVICES *mRt;

extern EFI_GUID             mCaller;
extern BOOLEAN              mCallerSet;
extern EFI_GUID             mPcdSpaces[MAX_PCD_SPACES];
extern UINTN                mPcdSpaceCount;
extern PCD_ENTRY            mPcds[MAX_PCD_ENTRIES];
extern UINTN                mPcdCount;
extern EFI_HANDLE           mDriverHandle;
extern BOOLEAN              mDriverKnown;
extern UINT64               mBoundMs;

//
// CaptureLines.h (defined in Output.cpp): Put, PutChar, PutHex, PutBytes,
// PutGuid, LearnRam, Readable, PutMemory, PutString, PutStatusCode.
//

//
// Output.cpp
//

VOID
PutStep (const CHAR8 *What, const CHAR8 *Argument, EFI_STATUS Status);

VOID
PutError (const CHAR8 *Text, const CHAR8 *Argument);

//
// Helpers.cpp
//

BOOLEAN
GuidEqual (const EFI_GUID *A, const EFI_GUID *B);

BOOLEAN
StrEqual (const CHAR8 *A, const CHAR8 *B);

UINTN
StrLength (const CHAR8 *Text);

INTN
HexDigit (CHAR8 Ch);

BOOLEAN
ParseHex64 (const CHAR8 *Text, UINT64 *Value);

BOOLEAN
ParseGuid (const CHAR8 *Text, EFI_GUID *Guid);

VOID *
Allocate (UINTN Size);

CHAR16 *
ToUcs2 (const CHAR8 *Text, BOOLEAN Rooted);

//
// StatusCode.cpp
//

VOID
Listen (VOID);

//
// PcdWrapper.cpp
//

VOID
WrapPcd (VOID);

VOID
ReportPcds (VOID);

VOID
ReportPlatformPcd (const EFI_GUID *Space, UINTN Token, const CHAR8 *Type);

EFI_PCD_PROTOCOL *
PlatformPcdProtocol (VOID);

//
// Driver.cpp
//

EFI_STATUS
OpenDrive (VOID);

// The DXE services table of the configuration table, NULL if there is none.
HARNESS_DXE_SERVICES *
DxeServices (VOID);

EFI_STATUS
ReadWholeFile (const CHAR8 *Name, BOOLEAN Pages, VOID **Data, UINTN *Size);

VOID
LoadDriver (const CHAR8 *Name);

EFI_DEVICE_PATH_PROTOCOL *
FileDevicePath (const CHAR8 *Name);

VOID
DispatchDriver (const EFI_GUID *FileGuid);

VOID
FindDriver (const EFI_GUID *FileGuid);

VOID
ProcessVolume (const CHAR8 *Name);

//
// Probe.cpp
//

VOID
RunServiceProbes (const CHAR8 *DriverName);

//
// Report.cpp
//

VOID
ReportProtocol (const EFI_GUID *Guid);

VOID
ReportAcpiTables (VOID);

//
// Plan.cpp
//

VOID
RunPlan (CHAR8 *Plan, UINTN Size);

#endif
