/** @file
  Flash device map library: read-only queries of the flash region map.
**/

#ifndef FLASH_REGION_LIB_H_
#define FLASH_REGION_LIB_H_

#include <Guid/FlashMap.h>

/**
  Memory address of the start of the flash device.

  @return FlashBase of a usable map, else 0 (also after ExitBootServices
          outside SMM). The header checksum is not tested.
**/
UINT64
EFIAPI
FlashMapGetFlashBase (
  VOID
  );

/**
  Number of whole entries of the map, low 8 bits.

  @retval EFI_SUCCESS             *Count was written.
  @retval EFI_UNSUPPORTED         ExitBootServices was signalled (outside SMM).
  @retval EFI_NOT_FOUND           No usable map: none found, no "ZFDM"
                                  signature, or an entry layout that cannot
                                  be walked.
  @retval EFI_SECURITY_VIOLATION  The header checksum is not 0.
**/
EFI_STATUS
EFIAPI
FlashMapGetEntryCount (
  OUT UINT8  *Count
  );

/**
  The Instance-th entry (from 1, in map order) of a region type, with its
  region's SHA-256 digest verified unless attribute bit 0 is set.

  @retval EFI_SUCCESS             The outputs were written: the 16 id bytes,
                                  the region's offset from the flash base,
                                  its size and its attributes.
  @retval EFI_UNSUPPORTED         ExitBootServices was signalled (outside SMM).
  @retval EFI_NOT_FOUND           No usable map, or fewer matching entries.
  @retval EFI_SECURITY_VIOLATION  Bad header checksum, or the digest failed.
  @retval EFI_NOT_READY           No hash protocol.
  @retval EFI_INVALID_PARAMETER   Instance is 0.
**/
EFI_STATUS
EFIAPI
FlashMapGetEntry (
  IN  CONST EFI_GUID       *RegionType,
  IN  UINT8                Instance,
  OUT FLASH_MAP_REGION_ID  *RegionId,
  OUT UINT64               *RegionOffset,
  OUT UINT64               *RegionSize,
  OUT UINT32               *Attributes
  );

/**
  Address (flash base + offset) and size of the Instance-th region of a
  type.

  @retval EFI_SUCCESS      The outputs were written.
  @retval EFI_UNSUPPORTED  ExitBootServices was signalled (outside SMM).
  @retval EFI_NOT_FOUND    Any other failure of the entry query.
**/
EFI_STATUS
EFIAPI
FlashMapGetRegion (
  IN  CONST EFI_GUID  *RegionType,
  IN  UINT8           Instance,
  OUT UINT64          *Address,
  OUT UINT64          *Size
  );

/**
  @return The region's address, or 0 on any failure.
**/
UINT64
EFIAPI
FlashMapRegionAddress (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  );

/**
  @return The region's size, or 0 on any failure.
**/
UINT64
EFIAPI
FlashMapRegionSize (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  );

/**
  Address and size of the Instance-th region of the id region type whose
  id is Id, preferring the current board's entries over board 0's. An
  entry whose lookup fails ends the pass over the entries.

  @retval EFI_SUCCESS      The outputs were written.
  @retval EFI_UNSUPPORTED  ExitBootServices was signalled (outside SMM).
  @retval EFI_NOT_FOUND    No such region, Instance 0, or any other failure.
**/
EFI_STATUS
EFIAPI
FlashMapGetRegionById (
  IN  UINT16  Id,
  IN  UINT8   Instance,
  OUT UINT64  *Address,
  OUT UINT64  *Size
  );

/**
  @return The region's address, or NULL on any failure.
**/
VOID *
EFIAPI
FlashMapRegionAddressById (
  IN UINT16  Id,
  IN UINT8   Instance
  );

#endif
