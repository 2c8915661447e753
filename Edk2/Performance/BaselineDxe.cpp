/** @file
  Baseline driver of the performance platform: the calls Pelorin's work
  needs and nothing else, so that Pelorin's StartImage can be set against
  the least that work costs (scripts/boot-bench.sh).

  It reads "Setup", "ApeiConfig" and "DebugMessageConfig", sets the five
  APEI PCDs, installs a marker protocol of its own, finds the APEI SSDT
  file in the firmware volumes, reads its raw sections and installs the
  "ApeiSsdt" tables. It prints nothing.

  Built with BASELINE_SEND_RECORDS (BaselineRecordDxe, its records
  generated from Pelorin's on the emulated platform into
  BaselineRecords.h), it also hands the status-code protocol the very
  records Pelorin sends in that boot: the same data in the same order, as
  Pelorin's caller, with the debug records the level of
  "DebugMessageConfig" keeps and the pointer arguments pointing at copies
  of the same strings.
**/

extern "C" {
#include <PiDxe.h>
#include <IndustryStandard/Acpi.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/StatusCode.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Ucs2.h>
}

#define BASELINE_SETUP_SIZE        230
#define BASELINE_CONFIG_SIZE       32
#define BASELINE_LEVEL_CONFIG_SIZE 44
#define BASELINE_BUILD_LEVEL       0x8800004F

#ifdef BASELINE_SEND_RECORDS

extern "C" {
#include "BaselineRecord.h"
}

//
// Pelorin's FILE_GUID: the caller of every record.
//
STATIC EFI_GUID  mPelorinCaller = {
  0x1F4FD693, 0x73FA, 0x4374, { 0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C }
};

#endif

extern "C" {

EFI_GUID  mBaselineSetupGuid = {
  0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D }
};
EFI_GUID  mBaselineApeiConfigGuid = {
  0x5D8A3D77, 0x98C5, 0x4548, { 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10 }
};
EFI_GUID  mBaselineLevelGuid = {
  0x091AAE73, 0x6D75, 0x479E, { 0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6 }
};
EFI_GUID  mBaselineSsdtFileGuid = {
  0xE778FF4C, 0x980B, 0x4BC5, { 0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35 }
};
EFI_GUID  mBaselinePcdSpaceGuid = {
  0xAB7F4F3F, 0x6859, 0x4BB3, { 0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6 }
};
//
// The baseline's own marker protocol (Pelorin's is installed by Pelorin).
//
EFI_GUID  mBaselineMarkerGuid = {
  0x2D1B9C40, 0x51A7, 0x4E0C, { 0x9B, 0x2E, 0x61, 0x0F, 0x7A, 0x3C, 0xD4, 0x85 }
};

/**
  Reads a variable the way a driver must: size probe, pool, read.
  At most Size bytes are copied into Buffer.
**/
STATIC
EFI_STATUS
BaselineRead (
  IN  CHAR16    *Name,
  IN  EFI_GUID  *Guid,
  OUT VOID      *Buffer,
  IN  UINTN     Size
  )
{
  EFI_STATUS  Status;
  UINTN       DataSize;
  VOID        *Data;

  DataSize = 0;
  Status   = gRT->GetVariable (Name, Guid, NULL, &DataSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Data = AllocatePool (DataSize);
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = gRT->GetVariable (Name, Guid, NULL, &DataSize, Data);
  if (!EFI_ERROR (Status)) {
    CopyMem (Buffer, Data, MIN (DataSize, Size));
  }

  FreePool (Data);
  return Status;
}

#ifdef BASELINE_SEND_RECORDS

/**
  Sends the records of one path whose level the configured level keeps.
**/
STATIC
VOID
BaselineSendRecords (
  IN CONST BASELINE_RECORD  *Records,
  IN UINTN                  Count,
  IN UINT32                 Level
  )
{
  EFI_STATUS                Status;
  EFI_STATUS_CODE_PROTOCOL  *StatusCode;
  UINT64                    Buffer[64];
  EFI_STATUS_CODE_DATA      *Data;
  UINT8                     *Extended;
  UINT32                    RecordLevel;
  UINT64                    Pointer;
  UINTN                     Index;
  UINTN                     Slot;

  Status = gBS->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&StatusCode);
  if (EFI_ERROR (Status)) {
    return;
  }

  Data     = (EFI_STATUS_CODE_DATA *)Buffer;
  Extended = (UINT8 *)(Data + 1);
  for (Index = 0; Index < Count; Index++) {
    if (Records[Index].Size > sizeof (Buffer) - sizeof (*Data)) {
      continue;
    }

    if (((Records[Index].Type & 0xFF) == EFI_DEBUG_CODE) && (Records[Index].Size >= 4)) {
      CopyMem (&RecordLevel, Records[Index].Data, sizeof (RecordLevel));
      if ((RecordLevel & Level) == 0) {
        continue;
      }
    }

    Data->HeaderSize = (UINT16)sizeof (*Data);
    Data->Size       = Records[Index].Size;
    CopyGuid (&Data->Type, &Records[Index].DataType);
    CopyMem (Extended, Records[Index].Data, Records[Index].Size);
    for (Slot = 0; Slot < Records[Index].PointerCount; Slot++) {
      Pointer = (UINT64)(UINTN)Records[Index].Strings[Slot];
      CopyMem (Extended + 4 + Records[Index].Slots[Slot] * 8, &Pointer, sizeof (Pointer));
    }

    StatusCode->ReportStatusCode (Records[Index].Type, Records[Index].Value, Records[Index].Instance, &mPelorinCaller, Data);
  }
}

#endif

/**
  The level "DebugMessageConfig" selects (presets and custom bytes as the
  debug level library reads them); the build-time level without it.
**/
STATIC
UINT32
BaselineLevel (
  IN CONST UINT8  *Config,
  IN BOOLEAN      Present
  )
{
  STATIC CONST UINT32  Bits[] = {
    0x00000001, 0x00000002, 0x00000004, 0x00000008, 0x00000040, 0x00000080, 0x00000100, 0x00000400, 0x00001000,
    0x00004000, 0x00010000, 0x00020000, 0x00080000, 0x00100000, 0x00200000, 0x00400000, 0x80000000
  };
  UINT32  Level;
  UINTN   Index;

  if (!Present) {
    return BASELINE_BUILD_LEVEL;
  }

  if (Config[4] != 0) {
    Level = 0;
    for (Index = 0; Index < ARRAY_SIZE (Bits); Index++) {
      if (Config[5 + Index] != 0) {
        Level |= Bits[Index];
      }
    }

    return Level;
  }

  switch (Config[0]) {
    case 0: return BASELINE_BUILD_LEVEL;
    case 1: return 0x00000040;
    case 2: return 0x80000000;
    case 3: return 0x00000002;
    case 4: return 0xFFFFFFCF;
    default: return 0;
  }
}

STATIC
VOID
BaselineInstallTables (
  VOID
  )
{
  EFI_STATUS                     Status;
  EFI_HANDLE                     *Handles;
  UINTN                          Count;
  UINTN                          Index;
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Volume;
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Found;
  EFI_ACPI_TABLE_PROTOCOL        *AcpiTable;
  EFI_FV_FILETYPE                FileType;
  EFI_FV_FILE_ATTRIBUTES         Attributes;
  UINT32                         Authentication;
  UINTN                          Size;
  UINTN                          Instance;
  VOID                           *Section;
  UINT32                         Length;
  UINTN                          Key;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiAcpiTableProtocolGuid, NULL, (VOID **)&AcpiTable))) {
    return;
  }

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return;
  }

  Found = NULL;
  for (Index = 0; Index < Count && Found == NULL; Index++) {
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume))) {
      continue;
    }

    Size = 0;
    if (Volume->ReadFile (Volume, &mBaselineSsdtFileGuid, NULL, &Size, &FileType, &Attributes, &Authentication) == EFI_SUCCESS) {
      Found = Volume;
    }
  }

  FreePool (Handles);
  if (Found == NULL) {
    return;
  }

  for (Instance = 0; ; Instance++) {
    Section = NULL;
    Size    = 0;
    if (EFI_ERROR (Found->ReadSection (Found, &mBaselineSsdtFileGuid, EFI_SECTION_RAW, Instance, &Section, &Size, &Authentication))) {
      return;
    }

    if ((Size >= OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId) + 8) &&
        (CompareMem ((UINT8 *)Section + OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, OemTableId), "ApeiSsdt", 8) == 0))
    {
      CopyMem (&Length, (UINT8 *)Section + OFFSET_OF (EFI_ACPI_DESCRIPTION_HEADER, Length), sizeof (Length));
      if (Length <= Size) {
        AcpiTable->InstallAcpiTable (AcpiTable, Section, Length, &Key);
      }
    }

    FreePool (Section);
  }
}

EFI_STATUS
EFIAPI
BaselineEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  UINT8       Setup[BASELINE_SETUP_SIZE];
  UINT8       Config[BASELINE_CONFIG_SIZE];
  UINT8       LevelConfig[BASELINE_LEVEL_CONFIG_SIZE];
  BOOLEAN     LevelPresent;
  UINT32      Level;
  EFI_HANDLE  Handle;

  ZeroMem (LevelConfig, sizeof (LevelConfig));
  LevelPresent = (BOOLEAN)!EFI_ERROR (BaselineRead (UCS2 ("DebugMessageConfig"), &mBaselineLevelGuid, LevelConfig, sizeof (LevelConfig)));
  Level        = BaselineLevel (LevelConfig, LevelPresent);
 #ifndef BASELINE_SEND_RECORDS
  (VOID)Level;
 #endif

  ZeroMem (Setup, sizeof (Setup));
  Status = BaselineRead (UCS2 ("Setup"), &mBaselineSetupGuid, Setup, sizeof (Setup));
  if (EFI_ERROR (Status)) {
 #ifdef BASELINE_SEND_RECORDS
    BaselineSendRecords (mBaselineFailingPath, mBaselineFailingPathCount, Level);
 #endif
    return Status;
  }

  ZeroMem (Config, sizeof (Config));
  if (!EFI_ERROR (BaselineRead (UCS2 ("ApeiConfig"), &mBaselineApeiConfigGuid, Config, sizeof (Config)))) {
    LibPcdSetExBoolS (&mBaselinePcdSpaceGuid, 0x000A0102, Config[0]);
    LibPcdSetEx16S (&mBaselinePcdSpaceGuid, 0x000A0302, (UINT16)(Config[1] | (Config[2] << 8)));
    LibPcdSetEx8S (&mBaselinePcdSpaceGuid, 0x000A0403, Config[3]);
    LibPcdSetEx8S (&mBaselinePcdSpaceGuid, 0x000A0504, Setup[0x60]);
    LibPcdSetEx16S (&mBaselinePcdSpaceGuid, 0x000A0505, (UINT16)(Config[4] == 1 ? 0x0203 : 0x0201));
  }

  if (LibPcdGetExBool (&mBaselinePcdSpaceGuid, 0x000A0102)) {
    Handle = NULL;
    gBS->InstallProtocolInterface (&Handle, &mBaselineMarkerGuid, EFI_NATIVE_INTERFACE, NULL);
    BaselineInstallTables ();
  }

 #ifdef BASELINE_SEND_RECORDS
  BaselineSendRecords (mBaselineSuccessPath, mBaselineSuccessPathCount, Level);
 #endif
  return EFI_SUCCESS;
}

}
