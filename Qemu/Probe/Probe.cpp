/** @file
  A tiny boot-service driver that checks the harness pipeline on its own:
  it reports one debug message with a string argument and one assertion
  through the status code runtime protocol under the Pelorin caller id,
  installs the APEI platform support protocol with a NULL interface on a
  new handle, and returns the status its build asks for.
**/

#include "../Harness/HarnessUefi.h"

#ifndef PROBE_ENTRY_STATUS
#define PROBE_ENTRY_STATUS  EFI_SUCCESS
#endif

namespace {

typedef EFI_STATUS (EFIAPI *PROBE_REPORT_STATUS_CODE)(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);

struct PROBE_STATUS_CODE_PROTOCOL {
  PROBE_REPORT_STATUS_CODE    ReportStatusCode;
};

EFI_GUID  mStatusCodeGuid   = { 0xD2B2B828, 0x0826, 0x48A7, { 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 } };
EFI_GUID  mCallerGuid       = { 0x1F4FD693, 0x73FA, 0x4374, { 0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C } };
EFI_GUID  mDebugGuid        = HARNESS_DEBUG_DATA_TYPE_GUID;
EFI_GUID  mSpecificGuid     = { 0x335984BD, 0xE805, 0x409A, { 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6 } };
EFI_GUID  mApeiSupportGuid  = { 0x7520E2BF, 0x3A02, 0x49C0, { 0xA0, 0x3E, 0x57, 0xB0, 0x6D, 0x16, 0xA9, 0xFE } };

const CHAR8  mWho[] = "probe";

VOID
Copy (
  UINT8        *To,
  const CHAR8  *Text
  )
{
  while (*Text != '\0') {
    *To++ = (UINT8)*Text++;
  }

  *To = 0;
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
ProbeMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  PROBE_STATUS_CODE_PROTOCOL  *StatusCode = nullptr;
  EFI_HANDLE                  Handle      = nullptr;
  UINT64                      Buffer[(20 + 208 + 7) / 8];
  UINT8                       *Record = (UINT8 *)Buffer;
  EFI_STATUS_CODE_DATA    *Header = (EFI_STATUS_CODE_DATA *)Record;
  UINT8                       *Data   = Record + sizeof (EFI_STATUS_CODE_DATA);
  UINT32                      Level   = 0x40;
  UINT64                      Pointer = (UINT64)(UINTN)mWho;
  UINT32                      Line    = 42;

  if (!EFI_ERROR (SystemTable->BootServices->LocateProtocol (&mStatusCodeGuid, nullptr, (VOID **)&StatusCode))) {
    memset (Buffer, 0, sizeof (Buffer));
    memcpy (Data, &Level, 4);
    memcpy (Data + 4, &Pointer, 8);
    Copy (Data + 100, "Probe %a started\n");
    Header->HeaderSize = 20;
    Header->Size       = 104 + 18;
    Header->Type       = mDebugGuid;
    StatusCode->ReportStatusCode (3, 0x03050000, 0, &mCallerGuid, Header);

    memset (Buffer, 0, sizeof (Buffer));
    memcpy (Data + 20, &Line, 4);
    Copy (Data + 40, "Probe.c");
    Copy (Data + 48, "FALSE");
    Header->HeaderSize = 20;
    Header->Size       = 40 + 8 + 6;
    Header->Type       = mSpecificGuid;
    StatusCode->ReportStatusCode (0x90000002, 0x03050007, 0, &mCallerGuid, Header);
  }

  SystemTable->BootServices->InstallProtocolInterface (&Handle, &mApeiSupportGuid, EFI_NATIVE_INTERFACE, nullptr);
  return PROBE_ENTRY_STATUS;
}
