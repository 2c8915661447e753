/** @file
  What the modules of the flash-map test platform share: the QEMU fw_cfg
  files that switch them on and configure them, the region types of the
  test map, the board-id producer's interface, and the line writer that
  reports to the debug console (I/O port 0x402), which the host reads.

  fw_cfg files (QEMU -fw_cfg name=...,file=... or ...,string=...):

    opt/org.pelorin/flash-map   the flash device map (bytes). Without it
                                every module of the test platform stays
                                out of the boot: the platform is stock
                                OVMF with Pelorin.
    opt/org.pelorin/boot-mode   "pointer": a recovery boot with the map
                                found through the pointer HOB; "pcd": a
                                recovery boot with the map's address in
                                PcdFlashMapAddress; absent: a normal boot
                                with the map HOB.
    opt/org.pelorin/board-id    the board id GetBoardId reports at first
                                (decimal or 0x hexadecimal; default 0).
    opt/org.pelorin/guard-probe the memory error the guard probe commits
                                (GuardProbeDxe.cpp); it needs no map.

  Every line a module writes starts with a word naming what it reports
  (FLASHMAPPEI, HASHDXE, BOARDIDDXE, QUEN, FMPROBE, FMQ, GUARDPROBE); numbers are
  hexadecimal without prefix, GUIDs in registry form.
**/

#ifndef PELORIN_TEST_PLATFORM_H_
#define PELORIN_TEST_PLATFORM_H_

#define TEST_PLATFORM_FW_CFG_MAP        "opt/org.pelorin/flash-map"
#define TEST_PLATFORM_FW_CFG_BOOT_MODE  "opt/org.pelorin/boot-mode"
#define TEST_PLATFORM_FW_CFG_BOARD_ID   "opt/org.pelorin/board-id"

#define TEST_PLATFORM_PORT      0x402
#define TEST_PLATFORM_LINE_MAX  320

///
/// Region type of the test map's firmware volume regions that are not the
/// variable store: the compressed main volume (PEI and DXE volumes) and the
/// SEC volume.
///
#define TEST_PLATFORM_VOLUME_REGION_TYPE_GUID \
  { 0x3B1A62D4, 0x7C55, 0x4E0F, { 0x9A, 0x21, 0x6D, 0x4E, 0x83, 0x0B, 0x5C, 0x17 } }

///
/// Region type of the test map's entry whose digest is wrong on purpose.
///
#define TEST_PLATFORM_BAD_DIGEST_REGION_TYPE_GUID \
  { 0x8E04C9B7, 0x1F3A, 0x4D62, { 0xB5, 0x0C, 0x27, 0x9E, 0x41, 0xD8, 0x6A, 0x03 } }

///
/// BOARD_ID_PROTOCOL's GUID is also EDK II's GET_PCD_INFO_PROTOCOL, which the
/// PCD driver installs, and whose third member (GetSku) has GetBoardId's
/// shape: on an EDK II platform the board id the library reads is the PCD
/// SKU id. The test platform's producer replaces that instance with one
/// that keeps the PCD driver's first two members (GetInfo, GetInfoEx) and
/// reports an id of its own as the third, settable through
/// TEST_BOARD_ID_CONTROL_PROTOCOL.
///
typedef struct {
  VOID                     *GetInfo;
  VOID                     *GetInfoEx;
  BOARD_ID_GET_BOARD_ID    GetBoardId;
} TEST_BOARD_ID_PROTOCOL;

STATIC_ASSERT (OFFSET_OF (TEST_BOARD_ID_PROTOCOL, GetBoardId) == OFFSET_OF (BOARD_ID_PROTOCOL, GetBoardId), "GetBoardId where the library calls it");

#define TEST_BOARD_ID_CONTROL_PROTOCOL_GUID \
  { 0x2D6F93A8, 0x4E1B, 0x4C37, { 0x8F, 0x52, 0xA9, 0x0C, 0x3E, 0x71, 0xB4, 0xD6 } }

typedef EFI_STATUS (EFIAPI *TEST_BOARD_ID_SET_BOARD_ID)(IN UINTN BoardId);

typedef struct {
  TEST_BOARD_ID_SET_BOARD_ID    SetBoardId;
} TEST_BOARD_ID_CONTROL_PROTOCOL;

/**
  Writes one line (Format with its arguments, then a line feed) to the
  debug console in one transfer, so that the lines of other writers never
  cut into it.
**/
STATIC inline
VOID
EFIAPI
TestPlatformPrint (
  IN CONST CHAR8  *Format,
  ...
  )
{
  CHAR8    Line[TEST_PLATFORM_LINE_MAX];
  UINTN    Length;
  VA_LIST  Marker;

  VA_START (Marker, Format);
  Length = AsciiVSPrint (Line, sizeof (Line) - 1, Format, Marker);
  VA_END (Marker);
  Line[Length++] = '\n';
  IoWriteFifo8 (TEST_PLATFORM_PORT, Length, Line);
}

/**
  The size of a fw_cfg file, 0 when QEMU has none by that name.
**/
STATIC inline
UINTN
TestPlatformFileSize (
  IN  CONST CHAR8           *Name,
  OUT FIRMWARE_CONFIG_ITEM  *Item
  )
{
  UINTN  Size;

  if (!QemuFwCfgIsAvailable () || RETURN_ERROR (QemuFwCfgFindFile (Name, Item, &Size))) {
    return 0;
  }

  return Size;
}

/**
  TRUE when this boot runs the flash-map test platform.
**/
STATIC inline
BOOLEAN
TestPlatformEnabled (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM  Item;

  return (BOOLEAN)(TestPlatformFileSize (TEST_PLATFORM_FW_CFG_MAP, &Item) != 0);
}

/**
  A short fw_cfg text file, NUL-terminated in Text; an empty string when
  the file is absent or does not fit.
**/
STATIC inline
VOID
TestPlatformReadText (
  IN  CONST CHAR8  *Name,
  OUT CHAR8        *Text,
  IN  UINTN        TextSize
  )
{
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 Size;

  Text[0] = '\0';
  Size    = TestPlatformFileSize (Name, &Item);
  if ((Size == 0) || (Size >= TextSize)) {
    return;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, Text);
  Text[Size] = '\0';
}

/**
  A number from a fw_cfg text file (decimal, or hexadecimal after 0x),
  Default when the file is absent.
**/
STATIC inline
UINTN
TestPlatformReadNumber (
  IN CONST CHAR8  *Name,
  IN UINTN        Default
  )
{
  CHAR8  Text[24];

  TestPlatformReadText (Name, Text, sizeof (Text));
  if (Text[0] == '\0') {
    return Default;
  }

  if ((Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    return AsciiStrHexToUintn (Text);
  }

  return AsciiStrDecimalToUintn (Text);
}

#endif
