/** @file
  Definitions shared by the UEFI and PI phases: memory types.
**/

#ifndef KIT_UEFI_MULTI_PHASE_H_
#define KIT_UEFI_MULTI_PHASE_H_

#include <Uefi/UefiBaseType.h>

/* Numbers the memory types by position, from 0 up to EfiMaxMemoryType at 16, so inserting or
   reordering entries changes values that other modules share. */
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

/* EFI_HOB_MEMORY_ALLOCATION_HEADER relies on this width. */
STATIC_ASSERT (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is 32 bits");

#endif
