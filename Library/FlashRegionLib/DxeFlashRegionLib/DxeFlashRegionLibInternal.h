/** @file
  Internal declarations of the DXE flash device map library: the library
  state that the constructor sets and the queries read, and the helpers
  of the library.

  The state is module-global with C linkage so that host tools can read
  it by name; nothing outside this library writes it.
**/

#ifndef DXE_FLASH_REGION_LIB_INTERNAL_H_
#define DXE_FLASH_REGION_LIB_INTERNAL_H_

#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/Hash.h>
#include <Guid/FlashMap.h>

///
/// Where a walk over the entries of one region type stopped: the map
/// walked, the offset of the first entry not yet looked at, and the
/// number of entries of the type before it.
///
typedef struct {
  CONST FLASH_MAP_HEADER    *Map;
  UINT32                    Offset;
  UINT8                     Matches;
} FLASH_MAP_WALK;

///
/// The map in use: first the located map, after publication the shared
/// copy. NULL when no map was found.
///
extern FLASH_MAP_HEADER  *mFlashMap;

///
/// TRUE when the library was constructed in SMM.
///
extern BOOLEAN  mFlashMapInSmm;

///
/// TRUE once the ExitBootServices event group has been signalled.
///
extern BOOLEAN  mFlashMapAtRuntime;

///
/// The ExitBootServices event-group event; created only outside SMM.
///
extern EFI_EVENT  mFlashMapExitBootServicesEvent;

///
/// The SMM system table; set only in SMM.
///
extern EFI_SMM_SYSTEM_TABLE2  *mFlashMapSmst;

EFI_STATUS
EFIAPI
DxeFlashRegionLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
DxeFlashRegionLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  ExitBootServices notification: close the event and refuse every
  query from now on.

  @param[in] Event    The event.
  @param[in] Context  Not used.
**/
VOID
EFIAPI
FlashMapExitBootServicesNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  );

/**
  Share the map: adopt the copy an earlier driver published, or publish
  a copy of *Map under gFlashMapProtocolGuid.

  @param[in, out] Map  The located map; receives the shared copy.

  An earlier driver's copy is adopted even when *Map is NULL. Without
  such a copy, a NULL *Map, or a header whose Size is below the header's
  own size, is not published.

  @retval EFI_SUCCESS           *Map points at the shared copy.
  @retval EFI_NOT_FOUND         No copy was published and *Map is NULL.
  @retval EFI_VOLUME_CORRUPTED  No copy was published and the header's Size
                                does not cover the header.
  @return                       The allocation's status (*Map unchanged) or
                                the installation's status (*Map is the
                                new copy).
**/
EFI_STATUS
EFIAPI
FlashMapPublish (
  IN OUT FLASH_MAP_HEADER  **Map
  );

/**
  Test whether a map can be read: present, signature "ZFDM", an entry
  area inside the map behind the header, and a stride that holds a whole
  SHA-256 entry. A map failing this is handled like one without the
  signature.

  @param[in] Header  The map, or NULL.

  @retval TRUE   The map can be counted and walked.
  @retval FALSE  No usable map.
**/
BOOLEAN
EFIAPI
FlashMapHeaderValid (
  IN CONST FLASH_MAP_HEADER  *Header
  );

/**
  Number of data bytes of a GUID extension HOB; 0 for a HOB too short to
  hold even its GUID.

  @param[in] GuidHob  The HOB.

  @return The bytes after the HOB's GUID.
**/
UINTN
EFIAPI
FlashMapGuidHobDataSize (
  IN VOID  *GuidHob
  );

/**
  Test the 8-bit checksum of the 28 header bytes.

  @param[in] Header  The map header.

  @retval TRUE   The header bytes sum to 0 modulo 256.
  @retval FALSE  They do not.
**/
BOOLEAN
EFIAPI
FlashMapHeaderChecksumValid (
  IN CONST FLASH_MAP_HEADER  *Header
  );

/**
  Verify the SHA-256 digest of a region of the memory-mapped flash.

  @param[in] HashProtocol   The hash service.
  @param[in] HashMethod     The map's digest algorithm.
  @param[in] ExpectedHash   The entry's 32-byte digest.
  @param[in] RegionAddress  The region's address.
  @param[in] RegionSize     The region's size in bytes.

  @retval EFI_SUCCESS             The digest matches.
  @retval EFI_INVALID_PARAMETER   HashProtocol or ExpectedHash is NULL, or
                                  RegionAddress is 0.
  @retval EFI_UNSUPPORTED         HashMethod is not SHA-256, or the service's
                                  SHA-256 digest is not 32 bytes long.
  @retval EFI_OUT_OF_RESOURCES    No pool for the digest.
  @retval EFI_SECURITY_VIOLATION  The digest differs.
  @return                         The hash service's own failure.
**/
EFI_STATUS
EFIAPI
FlashMapVerifyRegionHash (
  IN EFI_HASH_PROTOCOL  *HashProtocol,
  IN UINT8              HashMethod,
  IN CONST VOID         *ExpectedHash,
  IN UINT64             RegionAddress,
  IN UINT64             RegionSize
  );

/**
  Find the Instance-th entry of RegionType and verify its digest, as
  FlashMapGetEntry does, going on from where an earlier walk stopped.

  @param[in]      RegionType    The region type.
  @param[in]      Instance      The instance, from 1.
  @param[in, out] Walk          The walk of earlier calls for this type, or
                                NULL. Set Walk->Map to NULL before the first
                                call; the call records where it stopped.
  @param[out]     RegionId      The entry's 16 region id bytes.
  @param[out]     RegionOffset  The entry's offset from the flash base.
  @param[out]     RegionSize    The entry's size.
  @param[out]     Attributes    The entry's attributes.

  @return The status FlashMapGetEntry returns for the same arguments.
**/
EFI_STATUS
EFIAPI
FlashMapFindEntry (
  IN     CONST EFI_GUID       *RegionType,
  IN     UINT8                Instance,
  IN OUT FLASH_MAP_WALK       *Walk        OPTIONAL,
  OUT    FLASH_MAP_REGION_ID  *RegionId,
  OUT    UINT64               *RegionOffset,
  OUT    UINT64               *RegionSize,
  OUT    UINT32               *Attributes
  );

/**
  Locate a protocol in the library's environment: the SMM protocol
  database when constructed in SMM, the boot-services one otherwise.

  @param[in]  Protocol   The protocol GUID.
  @param[out] Interface  Receives the interface; NULL on failure.

  @retval EFI_SUCCESS  The protocol was found.
  @return              The locate service's failure.
**/
EFI_STATUS
EFIAPI
FlashMapLocateProtocol (
  IN  EFI_GUID  *Protocol,
  OUT VOID      **Interface
  );

#endif
