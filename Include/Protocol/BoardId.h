/** @file
  Board-id protocol of the platform. The flash map library calls only its
  third member, GetBoardId, and keeps the low 16 bits of its result.
**/

#ifndef BOARD_ID_PROTOCOL_H_
#define BOARD_ID_PROTOCOL_H_

#define BOARD_ID_PROTOCOL_GUID \
  { 0x5BE40F57, 0xFA68, 0x4610, { 0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65 } }

typedef UINTN (EFIAPI *BOARD_ID_GET_BOARD_ID)(VOID);

typedef struct {
  UINT64                   Revision;      ///< not used by this package
  VOID                     *Reserved;     ///< not used by this package
  BOARD_ID_GET_BOARD_ID    GetBoardId;
} BOARD_ID_PROTOCOL;

STATIC_ASSERT (OFFSET_OF (BOARD_ID_PROTOCOL, GetBoardId) == 16, "GetBoardId is the third member");

extern EFI_GUID  gBoardIdProtocolGuid;

#endif
