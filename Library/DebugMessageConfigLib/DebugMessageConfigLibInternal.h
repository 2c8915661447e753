/** @file
  Internal declarations of the debug print level library: the module
  state that the level logic keeps, the debug-mask protocol members and
  the helpers of the library.

  The state is module-global with C linkage so that host tools can read
  it by name; nothing outside this library writes it.
**/

#ifndef DEBUG_MESSAGE_CONFIG_LIB_INTERNAL_H_
#define DEBUG_MESSAGE_CONFIG_LIB_INTERNAL_H_

#include <Uefi.h>
#include <Guid/DebugMask.h>
#include <Guid/DebugMessageConfig.h>

///
/// The module's current debug print error level.
///
extern UINT32  mModuleErrorLevel;

///
/// TRUE once the variable or the HOB gave a definite answer.
///
extern BOOLEAN  mErrorLevelSettled;

///
/// The system table remembered by the constructor; NULL before it ran.
///
extern EFI_SYSTEM_TABLE  *mDebugLevelSystemTable;

///
/// The ExitBootServices event created by the constructor.
///
extern EFI_EVENT  mDebugLevelExitBootServicesEvent;

///
/// Set by the ExitBootServices notification.
///
extern BOOLEAN  mDebugLevelBootServicesEnded;

///
/// The debug-mask protocol instance installed on the image handle.
///
extern EFI_DEBUG_MASK_PROTOCOL  mDebugMaskProtocol;

EFI_STATUS
EFIAPI
DebugMessageConfigLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
DebugMessageConfigLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Debug-mask protocol member: report the current level.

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
  );

/**
  Debug-mask protocol member: replace the current level with the low
  32 bits of NewDebugMask.

  @param[in] This          Not used.
  @param[in] NewDebugMask  The new level.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
SetDebugMask (
  IN EFI_DEBUG_MASK_PROTOCOL  *This,
  IN UINTN                    NewDebugMask
  );

/**
  Convert a "DebugMessageConfig" record into a debug level mask.

  @param[in] Config  The record.

  @return The level mask the record selects.
**/
UINT32
EFIAPI
DebugMessageConfigToErrorLevel (
  IN CONST DEBUG_MESSAGE_CONFIG  *Config
  );

/**
  Try to settle the debug print error level from the variable, or from
  its HOB while variable services are not installed yet.

  @param[in] SystemTable  The system table the constructor remembered.

  @return The current debug print error level.
**/
UINT32
EFIAPI
DebugMessageConfigSettleLevel (
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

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
  );

#endif
