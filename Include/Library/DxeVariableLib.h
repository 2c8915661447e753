/** @file
  Variable access in boot context or in SMM.
**/

#ifndef DXE_VARIABLE_LIB_H_
#define DXE_VARIABLE_LIB_H_

/**
  Reads a variable of unknown size into new zero-filled pool.

  On success *DataSize receives the size read and *Data the buffer, which
  the caller frees to the pool of the same context. On failure neither
  output is written.
**/
EFI_STATUS
EFIAPI
GetVariableToPool (
  IN  CHAR16    *Name,
  IN  EFI_GUID  *Guid,
  OUT UINTN     *DataSize,
  OUT VOID      **Data
  );

#endif
