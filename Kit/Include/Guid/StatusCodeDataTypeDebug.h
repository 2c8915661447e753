/** @file
  Extended data of debug status codes: debug messages and assertions.
**/

#ifndef KIT_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_
#define KIT_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_

#include <PiDxe.h>
#include <Guid/StatusCodeDataTypeId.h>

#define EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID \
  { 0x9A4E9246, 0xD553, 0x11D5, { 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9 } }

///
/// Largest extended data a debug record carries.
///
#define EFI_STATUS_CODE_DATA_MAX_SIZE  200

///
/// Debug message record. ErrorLevel is followed by the message arguments
/// packed as a BASE_LIST and then by the NUL-terminated ASCII format.
///
typedef struct {
  UINT32    ErrorLevel;
} EFI_DEBUG_INFO;

STATIC_ASSERT (sizeof (EFI_DEBUG_INFO) == 4, "EFI_DEBUG_INFO is 4 bytes");

///
/// Assertion record header. The NUL-terminated source file name and the
/// NUL-terminated description of the failed expression follow it.
///
typedef struct {
  EFI_STATUS_CODE_DATA           DataHeader;
  UINT32                         LineNumber;
  UINT32                         FileNameSize;
  EFI_STATUS_CODE_STRING_DATA    *FileName;
} EFI_DEBUG_ASSERT_DATA;

STATIC_ASSERT (OFFSET_OF (EFI_DEBUG_ASSERT_DATA, LineNumber) == 20, "LineNumber at 20");
STATIC_ASSERT (sizeof (EFI_DEBUG_ASSERT_DATA) == 40, "EFI_DEBUG_ASSERT_DATA is 40 bytes");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiStatusCodeDataTypeDebugGuid;

#ifdef __cplusplus
}
#endif

#endif
