/** @file
  CpuDeadLoop of the module's base library. Before it stops the
  processor for good it says where it stopped: the address it was called
  from, and the module and offset that address belongs to.

  The module is found by scanning memory downward from the caller's
  address for the DOS header signature of the image holding it; its name
  comes from the PDB path in the image's debug directory, and the
  module's own file GUID stands in when no name can be built.
**/

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/PeImage.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuDeadLoopLib.h>
#include <Library/DebugLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
#include <Library/PhysicalMemoryLib.h>
}

//
// Level of every dead-loop notice.
//
#define DEAD_LOOP_NOTICE_LEVEL  0x80100000

//
// The downward search for the image start: 16-byte steps over at most
// 2 MiB below the caller's address.
//
#define MODULE_SEARCH_STEP    16
#define MODULE_SEARCH_WINDOW  0x200000

//
// Size of the module name buffer, and the room the name rule keeps free
// in any buffer: ".efi", its NUL and slack.
//
#define MODULE_NAME_BUFFER_SIZE  256
#define MODULE_NAME_RESERVE      10

//
// The return address must be the one of CpuDeadLoop's own caller, so the
// function is never inlined into it.
//
#if defined (_MSC_VER)
#define DEAD_LOOP_NOINLINE  __declspec (noinline)
#else
#define DEAD_LOOP_NOINLINE  __attribute__ ((noinline))
#endif

extern "C" {

/**
  Writes the module name of the image at ImageBase into Buffer: the last
  component of the image's PDB path up to its first '.', followed by
  ".efi" and a NUL.

  Only the first BufferSize - 10 characters of the path are searched for
  separators, and the name before ".efi" holds at most BufferSize - 11
  characters. When the component does not end within that limit, Buffer
  holds the characters copied so far, with no terminator, and
  EFI_NOT_FOUND is returned.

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
  )
{
  CONST CHAR8  *Path;
  UINTN        Limit;
  UINTN        Start;
  UINTN        Length;
  UINTN        Index;
  CHAR8        Ch;

  //
  // The limit arithmetic below needs room for ".efi" and its NUL after
  // at least one character; smaller buffers are refused.
  //
  if ((ImageBase == NULL) || (Buffer == NULL) || (BufferSize <= MODULE_NAME_RESERVE)) {
    return EFI_INVALID_PARAMETER;
  }

  Path = (CONST CHAR8 *)PeCoffLoaderGetPdbPointer (ImageBase);
  if (Path == NULL) {
    return EFI_NOT_FOUND;
  }

  Limit = BufferSize - MODULE_NAME_RESERVE;

  //
  // The last component starts after the last separator among the first
  // Limit characters.
  //
  Start = 0;
  for (Index = 0; (Path[Index] != '\0') && (Index < Limit); Index++) {
    if ((Path[Index] == '\\') || (Path[Index] == '/')) {
      Start = Index + 1;
    }
  }

  //
  // Copy up to the first '.'; the end of the string counts as one.
  //
  Length = AsciiStrSize (Path + Start);
  for (Index = 0; (Index < Limit) && (Index < Length); Index++) {
    Ch = Path[Start + Index];
    if (Ch == '\0') {
      Ch = '.';
    }

    Buffer[Index] = Ch;
    if (Ch == '.') {
      Buffer[Index + 1] = 'e';
      Buffer[Index + 2] = 'f';
      Buffer[Index + 3] = 'i';
      Buffer[Index + 4] = '\0';
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

/**
  Prints the module notice for Address: the image holding it, found by
  scanning downward for the DOS header signature, with the image base and
  the offset of Address inside it.

  The search reads memory through physical reads; memory that cannot be
  read does not hold the signature, and the search goes on below it.
  Address 0 is never read.

  @param  Address  The address to locate; 0 prints nothing.
**/
VOID
EFIAPI
PrintModuleOfAddress (
  IN UINTN  Address
  )
{
  UINTN       Candidate;
  UINTN       Distance;
  BOOLEAN     Found;
  EFI_STATUS  Status;
  CHAR8       Name[MODULE_NAME_BUFFER_SIZE];

  if (Address == 0) {
    return;
  }

  Candidate = Address & ~((UINTN)MODULE_SEARCH_STEP - 1);
  Distance  = 0;
  Found     = FALSE;
  for ( ; ;) {
    if (Candidate == 0) {
      break;
    }

    if (PhysicalRead16 (Candidate) == EFI_IMAGE_DOS_SIGNATURE) {
      Found = TRUE;
      break;
    }

    Candidate -= MODULE_SEARCH_STEP;
    Distance  += MODULE_SEARCH_STEP;
    if (Distance >= MODULE_SEARCH_WINDOW) {
      break;
    }
  }

  if (!Found) {
    DEBUG ((DEAD_LOOP_NOTICE_LEVEL, "Cannot find Module base address...\n"));
    return;
  }

  ZeroMem (Name, sizeof (Name));
  Status = GetModuleNameFromImage ((VOID *)Candidate, Name, sizeof (Name));
  if (!EFI_ERROR (Status)) {
    DEBUG ((DEAD_LOOP_NOTICE_LEVEL, "Module[%a], 0x%x:0x%x\n", Name, Candidate, Address - Candidate));
  } else {
    DEBUG ((DEAD_LOOP_NOTICE_LEVEL, "Module[%g], 0x%x:0x%x\n", &gEfiCallerIdGuid, Candidate, Address - Candidate));
  }
}

/**
  Stops the caller for ever, after printing the caller's address and the
  module and offset it belongs to.

  The loop reads a volatile index on every pass but has no exit
  condition: no value written into the index ends it. The TPL and the
  interrupt state are left as they were.
**/
DEAD_LOOP_NOINLINE
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  volatile UINTN  Index;
  UINTN           ReturnAddress;

  ReturnAddress = (UINTN)RETURN_ADDRESS (0);
  DEBUG ((DEAD_LOOP_NOTICE_LEVEL, "CpuDeadLoop, Caller address: 0x%x\n", ReturnAddress));
  PrintModuleOfAddress (ReturnAddress);

  Index = 0;
  for ( ; ;) {
    (VOID)Index;
  }
}

}
