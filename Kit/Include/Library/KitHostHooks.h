/** @file
  Host build only: the hooks through which the emulated platform serves
  the kit's reads of physical memory and watches the entry of the
  functions the host build instruments.

  The host instance of PhysicalMemoryLib defines gKitHostHooks (NULL);
  the platform sets it in each loaded image. While it is NULL every read
  gives 0 and PhysicalReadBuffer returns FALSE.

  The host build compiles the sources whose entry the platform watches
  (the module's CpuDeadLoop, which never returns) with
  -finstrument-functions; the kit's entry hook passes each entry on to
  FunctionEntered.
**/

#ifndef KIT_LIBRARY_KIT_HOST_HOOKS_H_
#define KIT_LIBRARY_KIT_HOST_HOOKS_H_

#include <Base.h>

#define KIT_HOST_HOOKS_REVISION  0x00010001

///
/// The first revision with FunctionEntered.
///
#define KIT_HOST_HOOKS_REVISION_FUNCTION_ENTRY  0x00010001

typedef struct {
  UINT32    Revision;
  ///
  /// Copies Size bytes of physical memory at Address into Buffer; FALSE
  /// when any of it is not readable.
  ///
  BOOLEAN   (EFIAPI *ReadPhysical)(UINT64 Address, VOID *Buffer, UINTN Size);
  ///
  /// An instrumented function was entered: Function is its address,
  /// CallSite the return address its caller pushed.
  ///
  VOID      (EFIAPI *FunctionEntered)(VOID *Function, VOID *CallSite);
} KIT_HOST_HOOKS;

#ifdef __cplusplus
extern "C" {
#endif

extern KIT_HOST_HOOKS  *gKitHostHooks;

#ifdef __cplusplus
}
#endif

#endif
