/** @file
  What the DXE producers of the flash-map test platform share, on top of
  TestPlatform.h.
**/

#ifndef PELORIN_TEST_PLATFORM_DXE_H_
#define PELORIN_TEST_PLATFORM_DXE_H_

#include "TestPlatform.h"

/**
  Installs one protocol on a new handle and reports it as the line
  "<Name> <status>".
**/
STATIC inline
EFI_STATUS
TestPlatformInstall (
  IN CONST CHAR8  *Name,
  IN EFI_GUID     *Protocol,
  IN VOID         *Interface
  )
{
  EFI_HANDLE  Handle;
  EFI_STATUS  Status;

  Handle = NULL;
  Status = gBS->InstallMultipleProtocolInterfaces (&Handle, Protocol, Interface, NULL);
  TestPlatformPrint ("%a %lx", Name, (UINT64)Status);
  return Status;
}

#endif
