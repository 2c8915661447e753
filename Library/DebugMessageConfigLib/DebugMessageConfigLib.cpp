/** @file
  Debug print level of the module (DebugPrintErrorLevelLib instance).

  The level starts from PcdDebugPrintErrorLevel and is overridden once
  from the platform-wide "DebugMessageConfig" variable. While variable
  services are not installed yet, a GUID HOB of the same name stands in
  for the variable. Other agents read and change the level through the
  debug-mask protocol installed on the module's image handle.

  The library reaches boot and runtime services through the system table
  that its constructor remembers, so GetDebugPrintErrorLevel is usable
  from any library constructor of the module, even one that runs first.
**/

extern "C" {
#include <Uefi.h>
#include <Pi/PiHob.h>
#include <Guid/DebugMask.h>
#include <Guid/EventGroup.h>
#include <Guid/DebugMessageConfig.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/PcdLib.h>
#include <Ucs2.h>

#include "DebugMessageConfigLibInternal.h"
}

extern "C" {

UINT32                   mModuleErrorLevel                = 0;
BOOLEAN                  mErrorLevelSettled               = FALSE;
EFI_SYSTEM_TABLE         *mDebugLevelSystemTable          = NULL;
EFI_EVENT                mDebugLevelExitBootServicesEvent = NULL;
BOOLEAN                  mDebugLevelBootServicesEnded     = FALSE;

EFI_DEBUG_MASK_PROTOCOL  mDebugMaskProtocol = {
  EFI_DEBUG_MASK_REVISION,
  GetDebugMask,
  SetDebugMask
};

/**
  Convert a "DebugMessageConfig" record into a debug level mask.

  With the custom flag (byte 4) set, every non-zero byte 5-21 adds one
  level bit. Otherwise byte 0 selects one of the presets; an unknown
  preset selects no message at all.

  @param[in] Config  The record.

  @return The level mask the record selects.
**/
UINT32
EFIAPI
DebugMessageConfigToErrorLevel (
  IN CONST DEBUG_MESSAGE_CONFIG  *Config
  )
{
  //
  // Level bit of each custom byte, from byte 5 (DEBUG_INIT) to byte 21
  // (DEBUG_ERROR).
  //
  STATIC CONST UINT32  CustomLevelBits[] = {
    0x00000001,   // 5  DEBUG_INIT
    0x00000002,   // 6  DEBUG_WARN
    0x00000004,   // 7  DEBUG_LOAD
    0x00000008,   // 8  DEBUG_FS
    0x00000040,   // 9  DEBUG_INFO
    0x00000080,   // 10 DEBUG_DISPATCH
    0x00000100,   // 11 DEBUG_VARIABLE
    0x00000400,   // 12 DEBUG_BM
    0x00001000,   // 13 DEBUG_BLKIO
    0x00004000,   // 14 DEBUG_NET
    0x00010000,   // 15 DEBUG_UNDI
    0x00020000,   // 16 DEBUG_LOADFILE
    0x00080000,   // 17 DEBUG_EVENT
    0x00100000,   // 18 DEBUG_GCD
    0x00200000,   // 19 DEBUG_CACHE
    0x00400000,   // 20 DEBUG_VERBOSE
    0x80000000    // 21 DEBUG_ERROR
  };
  CONST UINT8  *Bytes;
  UINT32       Level;
  UINTN        Index;

  STATIC_ASSERT (
    ARRAY_SIZE (CustomLevelBits) == OFFSET_OF (DEBUG_MESSAGE_CONFIG, Error) - OFFSET_OF (DEBUG_MESSAGE_CONFIG, Init) + 1,
    "one level bit per custom byte"
    );

  if (Config->Custom != 0) {
    Bytes = &Config->Init;
    Level = 0;
    for (Index = 0; Index < ARRAY_SIZE (CustomLevelBits); Index++) {
      if (Bytes[Index] != 0) {
        Level |= CustomLevelBits[Index];
      }
    }

    return Level;
  }

  switch (Config->Preset) {
    case 0:
      return PcdGet32 (PcdDebugPrintErrorLevel);
    case 1:
      return 0x00000040;
    case 2:
      return 0x80000000;
    case 3:
      return 0x00000002;
    case 4:
      return 0xFFFFFFCF;
    default:
      return 0;
  }
}

/**
  Try to settle the debug print error level from the variable, or from
  its HOB while variable services are not installed yet.

  After ExitBootServices the boot services that the TPL probe needs may
  be gone, so an unsettled level is then returned as it is, without any
  service call. Above TPL_CALLBACK the variable is not read either.

  @param[in] SystemTable  The system table the constructor remembered.

  @return The current debug print error level.
**/
UINT32
EFIAPI
DebugMessageConfigSettleLevel (
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_TPL               CurrentTpl;
  EFI_STATUS            Status;
  UINTN                 DataSize;
  DEBUG_MESSAGE_CONFIG  Config;
  EFI_HOB_GUID_TYPE     *GuidHob;

  if (mDebugLevelBootServicesEnded) {
    return mModuleErrorLevel;
  }

  //
  // Variable services may only be called at or below TPL_CALLBACK.
  //
  CurrentTpl = SystemTable->BootServices->RaiseTPL (TPL_HIGH_LEVEL);
  SystemTable->BootServices->RestoreTPL (CurrentTpl);
  if (CurrentTpl > TPL_CALLBACK) {
    return mModuleErrorLevel;
  }

  //
  // A record shorter than the buffer leaves the rest of it zero, which
  // the conversion reads as "not set".
  //
  ZeroMem (&Config, sizeof (Config));
  DataSize = sizeof (Config);
  Status   = SystemTable->RuntimeServices->GetVariable (
                                             UCS2 ("DebugMessageConfig"),
                                             &gDebugMessageConfigGuid,
                                             NULL,
                                             &DataSize,
                                             &Config
                                             );
  if (Status == EFI_NOT_AVAILABLE_YET) {
    //
    // Variable services are not installed yet: a HOB of exactly one
    // 8-byte data block carries the finished level in its first four
    // bytes.
    // HOBs follow each other at the lengths they state, so a HOB need not
    // be aligned: its length and level are read without assuming any.
    //
    GuidHob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gDebugMessageConfigGuid);
    if ((GuidHob != NULL) &&
        (ReadUnaligned16 ((UINT16 *)((UINT8 *)GuidHob + OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength))) == DEBUG_MESSAGE_CONFIG_HOB_LENGTH))
    {
      mModuleErrorLevel  = ReadUnaligned32 ((UINT32 *)((UINT8 *)GuidHob + sizeof (EFI_HOB_GUID_TYPE)));
      mErrorLevelSettled = TRUE;
    }

    return mModuleErrorLevel;
  }

  mErrorLevelSettled = TRUE;
  if (EFI_ERROR (Status)) {
    return mModuleErrorLevel;
  }

  mModuleErrorLevel = DebugMessageConfigToErrorLevel (&Config);
  return mModuleErrorLevel;
}

/**
  Return the debug print error level that messages are tested against.

  Before the constructor ran, the build-time level answers. Once the
  variable or the HOB gave a definite answer, the settled level answers
  without further reads; this is the path of nearly every message, so it
  is kept to two flag tests. Otherwise the level is settled if possible.

  @return The current debug print error level.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  EFI_SYSTEM_TABLE  *SystemTable;

  SystemTable = mDebugLevelSystemTable;
  if (SystemTable == NULL) {
    return PcdGet32 (PcdDebugPrintErrorLevel);
  }

  if (mErrorLevelSettled) {
    return mModuleErrorLevel;
  }

  return DebugMessageConfigSettleLevel (SystemTable);
}

/**
  Replace the current debug print error level.

  Works like the debug-mask protocol's SetDebugMask: the level is stored
  and the settled state is left alone, so a level set before the level
  has settled is replaced by a later variable or HOB answer.

  @param[in] ErrorLevel  The new level.

  @retval TRUE  Always.
**/
BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (
  IN UINT32  ErrorLevel
  )
{
  mModuleErrorLevel = ErrorLevel;
  return TRUE;
}

/**
  Debug-mask protocol member: report the current level. The level is
  reported as it is; nothing is read to settle it.

  @param[in]  This              Not used.
  @param[out] CurrentDebugMask  Receives the level, zero-extended.

  @retval EFI_SUCCESS            The level was stored.
  @retval EFI_INVALID_PARAMETER  CurrentDebugMask is NULL.
**/
EFI_STATUS
EFIAPI
GetDebugMask (
  IN     EFI_DEBUG_MASK_PROTOCOL  *This,
  IN OUT UINTN                    *CurrentDebugMask
  )
{
  if (CurrentDebugMask == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *CurrentDebugMask = (UINTN)mModuleErrorLevel;
  return EFI_SUCCESS;
}

/**
  Debug-mask protocol member: replace the current level with the low
  32 bits of NewDebugMask. The settled state is left alone.

  @param[in] This          Not used.
  @param[in] NewDebugMask  The new level.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN UINTN                    NewDebugMask
  )
{
  mModuleErrorLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

/**
  ExitBootServices notification: remember that boot services ended.

  @param[in] Event    Not used.
  @param[in] Context  Not used.
**/
VOID
EFIAPI
DebugMessageConfigOnExitBootServices (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mDebugLevelBootServicesEnded = TRUE;
}

/**
  Library constructor: start from the build-time level, install the
  debug-mask protocol on the image handle, join the ExitBootServices
  group and try to settle the level right away.

  @param[in] ImageHandle  The module's image handle.
  @param[in] SystemTable  The system table.

  @return The protocol install status if it failed, otherwise the status
          of creating the ExitBootServices event.
**/
EFI_STATUS
EFIAPI
DebugMessageConfigLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  mModuleErrorLevel      = PcdGet32 (PcdDebugPrintErrorLevel);
  mDebugLevelSystemTable = SystemTable;

  Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces (
                                        &ImageHandle,
                                        &gEfiDebugMaskProtocolGuid,
                                        &mDebugMaskProtocol,
                                        NULL
                                        );
  if (!EFI_ERROR (Status)) {
    Status = SystemTable->BootServices->CreateEventEx (
                                          EVT_NOTIFY_SIGNAL,
                                          TPL_CALLBACK,
                                          DebugMessageConfigOnExitBootServices,
                                          NULL,
                                          &gEfiEventExitBootServicesGuid,
                                          &mDebugLevelExitBootServicesEvent
                                          );
  }

  GetDebugPrintErrorLevel ();

  return Status;
}

/**
  Library destructor: close the ExitBootServices event and remove the
  debug-mask protocol. The level, its settled state and the remembered
  system table stay, so later messages are filtered as before.

  @param[in] ImageHandle  The module's image handle.
  @param[in] SystemTable  The system table.

  @return The status of removing the protocol.
**/
EFI_STATUS
EFIAPI
DebugMessageConfigLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  SystemTable->BootServices->CloseEvent (mDebugLevelExitBootServicesEvent);

  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces (
                                      ImageHandle,
                                      &gEfiDebugMaskProtocolGuid,
                                      &mDebugMaskProtocol,
                                      NULL
                                      );
}

}
