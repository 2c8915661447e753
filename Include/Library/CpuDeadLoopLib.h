/** @file
  The module's CpuDeadLoop and its module locator.

  CpuDeadLoop itself keeps the prototype of the base library
  (Library/BaseLib.h); before it stops for good it prints the caller's
  address and the module and offset that address belongs to. The two
  helpers below are the locator it uses.
**/

#ifndef CPU_DEAD_LOOP_LIB_H_
#define CPU_DEAD_LOOP_LIB_H_

/**
  Writes the module name of the image at ImageBase into Buffer: the last
  component of the image's PDB path up to its first '.', followed by
  ".efi" and a NUL.

  @param  ImageBase   Start of a loaded PE32, PE32+ or TE image.
  @param  Buffer      Receives the name.
  @param  BufferSize  Size of Buffer in bytes; must be above 10.

  @retval EFI_SUCCESS            Buffer holds the name.
  @retval EFI_INVALID_PARAMETER  ImageBase or Buffer is NULL, or BufferSize
                                 is 10 or less.
  @retval EFI_NOT_FOUND          The image has no PDB path, or the name
                                 does not fit.
**/
EFI_STATUS
EFIAPI
GetModuleNameFromImage (
  IN  VOID   *ImageBase,
  OUT CHAR8  *Buffer,
  IN  UINTN  BufferSize
  );

/**
  Prints the module notice for Address: the image holding it, its base and
  the offset of Address inside it.

  @param  Address  The address to locate; 0 prints nothing.
**/
VOID
EFIAPI
PrintModuleOfAddress (
  IN UINTN  Address
  );

#endif
