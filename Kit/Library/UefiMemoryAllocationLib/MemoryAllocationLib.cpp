/** @file
  Pool allocation through the boot services.
**/

extern "C" {
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

// Wraps the pool services of gBS, so it works only once gBS is set and while boot services last.
// Public allocators pick a memory type and pass it to a static helper; the zeroing and copying
// helpers build on the plain one. Failure reaches the caller as a null pointer, without the
// status. Buffers of all three memory types go back through the same FreePool.
static
VOID *
InternalAllocatePool (
  IN EFI_MEMORY_TYPE  MemoryType,
  IN UINTN            AllocationSize
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  Buffer = nullptr;
  Status = gBS->AllocatePool (MemoryType, AllocationSize, &Buffer);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  return Buffer;
}

static
VOID *
InternalAllocateZeroPool (
  IN EFI_MEMORY_TYPE  MemoryType,
  IN UINTN            AllocationSize
  )
{
  VOID  *Buffer;

  Buffer = InternalAllocatePool (MemoryType, AllocationSize);
  if (Buffer != nullptr) {
    // Pool memory arrives with undefined content, so all AllocationSize bytes are cleared before
    // the caller sees them.
    ZeroMem (Buffer, AllocationSize);
  }

  return Buffer;
}

static
VOID *
InternalAllocateCopyPool (
  IN EFI_MEMORY_TYPE  MemoryType,
  IN UINTN            AllocationSize,
  IN CONST VOID       *Source
  )
{
  VOID  *Buffer;

  ASSERT (Source != ((void *) 0));
  // Refusing a null source before allocating means there is no buffer to release on this path.
  if (Source == nullptr) {
    return nullptr;
  }

  Buffer = InternalAllocatePool (MemoryType, AllocationSize);
  if (Buffer != nullptr) {
    // Reads AllocationSize bytes from Source, which must be at least that long: a size of 64 needs
    // 64 readable bytes.
    CopyMem (Buffer, Source, AllocationSize);
  }

  return Buffer;
}

VOID *
EFIAPI
AllocatePool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocatePool (EfiBootServicesData, AllocationSize);
}

// Runtime services data stays reserved after ExitBootServices, unlike the boot services data that
// AllocatePool uses.
VOID *
EFIAPI
AllocateRuntimePool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocatePool (EfiRuntimeServicesData, AllocationSize);
}

VOID *
EFIAPI
AllocateReservedPool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocatePool (EfiReservedMemoryType, AllocationSize);
}

VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocateZeroPool (EfiBootServicesData, AllocationSize);
}

VOID *
EFIAPI
AllocateRuntimeZeroPool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocateZeroPool (EfiRuntimeServicesData, AllocationSize);
}

VOID *
EFIAPI
AllocateReservedZeroPool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocateZeroPool (EfiReservedMemoryType, AllocationSize);
}

VOID *
EFIAPI
AllocateCopyPool (
  IN UINTN       AllocationSize,
  IN CONST VOID  *Buffer
  )
{
  return InternalAllocateCopyPool (EfiBootServicesData, AllocationSize, Buffer);
}

VOID *
EFIAPI
AllocateRuntimeCopyPool (
  IN UINTN       AllocationSize,
  IN CONST VOID  *Buffer
  )
{
  return InternalAllocateCopyPool (EfiRuntimeServicesData, AllocationSize, Buffer);
}

// The service needs no memory type, only the start address that an allocator returned.
VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  )
{
  EFI_STATUS  Status;

  Status = gBS->FreePool (Buffer);
  // The function returns nothing, so a failed free shows up only through this assertion.
  ASSERT_EFI_ERROR (Status);
}

}  // extern "C"
