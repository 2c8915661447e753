/** @file
  Memory allocation library class: pool of the boot services.

  Allocation functions return NULL on failure. FreePool releases a buffer
  that one of them returned; a failing release is reported by
  ASSERT_EFI_ERROR.
**/

#ifndef KIT_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define KIT_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <Uefi/UefiBaseType.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Pool of type EfiBootServicesData.
VOID * EFIAPI AllocatePool (IN UINTN AllocationSize);
/// Pool of type EfiRuntimeServicesData.
VOID * EFIAPI AllocateRuntimePool (IN UINTN AllocationSize);
/// Pool of type EfiReservedMemoryType.
VOID * EFIAPI AllocateReservedPool (IN UINTN AllocationSize);

VOID * EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateRuntimeZeroPool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateReservedZeroPool (IN UINTN AllocationSize);

VOID * EFIAPI AllocateCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);
VOID * EFIAPI AllocateRuntimeCopyPool (IN UINTN AllocationSize, IN CONST VOID *Buffer);

VOID EFIAPI FreePool (IN VOID *Buffer);

#ifdef __cplusplus
}
#endif

#endif
