/** @file
  Reads of memory by absolute physical address (boot-time memory is
  identity-mapped).

  In firmware these are plain volatile loads. In the host build the
  platform supplies the memory (see Library/KitHostHooks.h); an address
  it does not know reads as 0, and PhysicalReadBuffer returns FALSE.
**/

#ifndef KIT_LIBRARY_PHYSICAL_MEMORY_LIB_H_
#define KIT_LIBRARY_PHYSICAL_MEMORY_LIB_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

UINT8  EFIAPI PhysicalRead8 (IN UINTN Address);
UINT16 EFIAPI PhysicalRead16 (IN UINTN Address);
UINT32 EFIAPI PhysicalRead32 (IN UINTN Address);
UINT64 EFIAPI PhysicalRead64 (IN UINTN Address);

/**
  Copies Size bytes at Address into Buffer. Returns FALSE, with Buffer
  zero-filled, when the memory cannot be read.
**/
BOOLEAN
EFIAPI
PhysicalReadBuffer (
  IN  UINTN  Address,
  IN  UINTN  Size,
  OUT VOID   *Buffer
  );

#ifdef __cplusplus
}
#endif

#endif
