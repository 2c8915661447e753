/** @file
  Host build only: the hooks through which the emulated platform serves
  the kit's reads of physical memory.

  The host instance of PhysicalMemoryLib defines gKitHostHooks (NULL);
  the platform sets it in each loaded image. While it is NULL every read
  gives 0 and PhysicalReadBuffer returns FALSE.
**/

#ifndef KIT_LIBRARY_KIT_HOST_HOOKS_H_
#define KIT_LIBRARY_KIT_HOST_HOOKS_H_

#include <Base.h>

#define KIT_HOST_HOOKS_REVISION  0x00010000

typedef struct {
  UINT32    Revision;
  ///
  /// Copies Size bytes of physical memory at Address into Buffer; FALSE
  /// when any of it is not readable.
  ///
  BOOLEAN   (EFIAPI *ReadPhysical)(UINT64 Address, VOID *Buffer, UINTN Size);
} KIT_HOST_HOOKS;

#ifdef __cplusplus
extern "C" {
#endif

extern KIT_HOST_HOOKS  *gKitHostHooks;

#ifdef __cplusplus
}
#endif

#endif
