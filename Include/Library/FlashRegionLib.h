/** @file
  Flash device map library: read-only queries of the flash region map.
**/

#ifndef FLASH_REGION_LIB_H_
#define FLASH_REGION_LIB_H_

#include <Guid/FlashMap.h>

UINT64
EFIAPI
FlashMapGetFlashBase (
  VOID
  );

EFI_STATUS
EFIAPI
FlashMapGetEntryCount (
  OUT UINT8  *Count
  );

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

EFI_STATUS
EFIAPI
FlashMapGetRegion (
  IN  CONST EFI_GUID  *RegionType,
  IN  UINT8           Instance,
  OUT UINT64          *Address,
  OUT UINT64          *Size
  );

UINT64
EFIAPI
FlashMapRegionAddress (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  );

UINT64
EFIAPI
FlashMapRegionSize (
  IN CONST EFI_GUID  *RegionType,
  IN UINT8           Instance
  );

EFI_STATUS
EFIAPI
FlashMapGetRegionById (
  IN  UINT16  Id,
  IN  UINT8   Instance,
  OUT UINT64  *Address,
  OUT UINT64  *Size
  );

VOID *
EFIAPI
FlashMapRegionAddressById (
  IN UINT16  Id,
  IN UINT8   Instance
  );

#endif
