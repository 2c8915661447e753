/** @file
  Hands the addresses of pointer variables to the runtime-interface
  service, and withdraws them.
**/

#ifndef QUEN_REGISTRATION_LIB_H_
#define QUEN_REGISTRATION_LIB_H_

/**
  Registers the address of a pointer-sized variable.

  @retval EFI_ABORTED  The service is absent or the image is not a runtime image.
  @return              The service's own status otherwise.
**/
EFI_STATUS
EFIAPI
QuenRegisterRuntimePointer (
  IN VOID  *Pointer
  );

/**
  Withdraws an address registered earlier.

  @retval EFI_ABORTED  The service is absent or the image is not a runtime image.
  @return              The service's own status otherwise.
**/
EFI_STATUS
EFIAPI
QuenRemoveRuntimePointer (
  IN VOID  *Pointer
  );

#endif
