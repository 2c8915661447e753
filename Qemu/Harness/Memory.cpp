/** @file
  Memory that may be read: the RAM ranges of the memory map at start, and
  the MEM lines of memory behind debug-record arguments.
**/

#include "HarnessInternal.h"

#define MAX_RAM_RANGES  256

// End is exclusive: the first address after the range.
struct RAM_RANGE {
  UINT64    Start;
  UINT64    End;
};

STATIC RAM_RANGE  mRam[MAX_RAM_RANGES];
STATIC UINTN      mRamCount;

VOID
LearnRam (
  VOID
  )
{
  UINTN                  MapSize = 0;
  UINTN                  MapKey;
  UINTN                  DescriptorSize;
  UINT32                 DescriptorVersion;
  UINT8                  *Map = nullptr;
  EFI_STATUS             Status;
  UINTN                  Offset;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;

  for (;;) {
    // The first call passes size 0 and so learns the size needed. Later rounds retry with a larger
    // buffer until the map fits.
    Status = mBs->GetMemoryMap (&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }

    if (Map != nullptr) {
      mBs->FreePool (Map);
    }

    // Allocating the buffer can itself add entries to the map, so a page of slack is included.
    MapSize += 4096;
    Map      = (UINT8 *)Allocate (MapSize);
    if (Map == nullptr) {
      return;
    }
  }

  if (EFI_ERROR (Status) || Map == nullptr) {
    PutStep ("MEMMAP", "-", Status);
    return;
  }

  // Steps by the size the firmware reports, which may be larger than the structure known here.
  // Ranges beyond the table's capacity are left out, so Readable returns 0 for them.
  for (Offset = 0; Offset + DescriptorSize <= MapSize && mRamCount < MAX_RAM_RANGES; Offset += DescriptorSize) {
    Descriptor = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    switch (Descriptor->Type) {
      case EfiReservedMemoryType:
      case EfiUnusableMemory:
      case EfiMemoryMappedIO:
      case EfiMemoryMappedIOPortSpace:
        // Inside the switch, this continues the outer loop and skips the descriptor.
        continue;
      default:
        break;
    }

    if (Descriptor->PhysicalStart == 0) {
      //
      // Leave page 0 alone: a pointer there is a bad pointer.
      //
      if (Descriptor->NumberOfPages <= 1) {
        continue;
      }

      // A range of 160 pages at address 0 is recorded as 0x1000 to 0xA0000; its end is still
      // computed from the original start.
      mRam[mRamCount].Start = 0x1000;
    } else {
      mRam[mRamCount].Start = Descriptor->PhysicalStart;
    }

    mRam[mRamCount].End = Descriptor->PhysicalStart + Descriptor->NumberOfPages * 4096;
    mRamCount++;
  }

  mBs->FreePool (Map);
}

//
// Number of bytes readable from Address on, at most Limit.
//
UINTN
Readable (
  UINT64  Address,
  UINTN   Limit
  )
{
  UINTN   Index;
  UINT64  Available;

  for (Index = 0; Index < mRamCount; Index++) {
    if (Address >= mRam[Index].Start && Address < mRam[Index].End) {
      Available = mRam[Index].End - Address;
      // Counts only up to the end of the range holding Address, even if another range adjoins it.
      // With End 0xA0000, address 0x9FFF0 and a limit of 1024, the result is 16.
      return Available < Limit ? (UINTN)Available : Limit;
    }
  }

  return 0;
}

// Reads the memory without checking it, so callers must first limit Size with Readable.
VOID
PutMemory (
  UINT64  Address,
  UINTN   Size
  )
{
  if (Size == 0) {
    return;
  }

  Put ("MEM ");
  PutHex (Address);
  PutChar (' ');
  PutBytes ((const VOID *)(UINTN)Address, Size);
  PutChar ('\n');
}

//
// A NUL-terminated string of CharSize-byte characters, terminator included.
//
VOID
PutString (
  UINT64  Address,
  UINTN   CharSize
  )
{
  // Looks at no more than 1024 bytes; an unreadable address gives 0, and then no line is printed.
  UINTN        Limit = Readable (Address, 1024);
  const UINT8  *Data = (const UINT8 *)(UINTN)Address;
  UINTN        Size;

  for (Size = 0; Size + CharSize <= Limit; Size += CharSize) {
    if (Data[Size] == 0 && (CharSize == 1 || Data[Size + 1] == 0)) {
      PutMemory (Address, Size + CharSize);
      return;
    }
  }

  // No terminator was found, so the whole characters within the limit are printed: with CharSize 2
  // and 5 readable bytes, that is 4 bytes.
  PutMemory (Address, Size);
}
