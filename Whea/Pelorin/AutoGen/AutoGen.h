/** @file
  Build-generated definitions of the Pelorin module: the module's
  build-time PCD values and its DynamicEx PCD tokens.

  An EDK II build generates this file itself from the module description
  and the package declaration; the host and firmware builds of this tree
  use this one instead. It is included ahead of every source of the module
  and of the libraries linked into it.

  The build selects a variant by defining the PELORIN_PCD_* values below,
  as a platform description's per-module PCD overrides would.
**/

#ifndef PELORIN_AUTOGEN_H_
#define PELORIN_AUTOGEN_H_

#ifdef __cplusplus
extern "C" {
#endif

#include <Base.h>

#ifndef PELORIN_PCD_APEI_SUPPORTED
#define PELORIN_PCD_APEI_SUPPORTED  1
#endif
#ifndef PELORIN_PCD_DEBUG_PROPERTY_MASK
#define PELORIN_PCD_DEBUG_PROPERTY_MASK  0x07
#endif
#ifndef PELORIN_PCD_REPORT_STATUS_CODE_PROPERTY_MASK
#define PELORIN_PCD_REPORT_STATUS_CODE_PROPERTY_MASK  0x07
#endif
#ifndef PELORIN_PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL
#define PELORIN_PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL  0xFFFFFFFFU
#endif
#ifndef PELORIN_PCD_DEBUG_PRINT_ERROR_LEVEL
#define PELORIN_PCD_DEBUG_PRINT_ERROR_LEVEL  0x8800004FU
#endif
#ifndef PELORIN_PCD_NULL_POINTER_DETECTION_PROPERTY_MASK
#define PELORIN_PCD_NULL_POINTER_DETECTION_PROPERTY_MASK  0x00
#endif

//
// Feature flag.
//
#define _PCD_TOKEN_PcdZylApeiSupported      1U
#define _PCD_VALUE_PcdZylApeiSupported      ((BOOLEAN)(PELORIN_PCD_APEI_SUPPORTED))
#define _PCD_GET_MODE_BOOL_PcdZylApeiSupported  _PCD_VALUE_PcdZylApeiSupported

//
// Fixed at build.
//
#define _PCD_TOKEN_PcdDebugPropertyMask     2U
#define _PCD_VALUE_PcdDebugPropertyMask     ((UINT8)(PELORIN_PCD_DEBUG_PROPERTY_MASK))
#define _PCD_GET_MODE_8_PcdDebugPropertyMask  _PCD_VALUE_PcdDebugPropertyMask

#define _PCD_TOKEN_PcdReportStatusCodePropertyMask  3U
#define _PCD_VALUE_PcdReportStatusCodePropertyMask  ((UINT8)(PELORIN_PCD_REPORT_STATUS_CODE_PROPERTY_MASK))
#define _PCD_GET_MODE_8_PcdReportStatusCodePropertyMask  _PCD_VALUE_PcdReportStatusCodePropertyMask

#define _PCD_TOKEN_PcdFixedDebugPrintErrorLevel  4U
#define _PCD_VALUE_PcdFixedDebugPrintErrorLevel  ((UINT32)(PELORIN_PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL))
#define _PCD_GET_MODE_32_PcdFixedDebugPrintErrorLevel  _PCD_VALUE_PcdFixedDebugPrintErrorLevel

#define _PCD_TOKEN_PcdDebugPrintErrorLevel  5U
#define _PCD_VALUE_PcdDebugPrintErrorLevel  ((UINT32)(PELORIN_PCD_DEBUG_PRINT_ERROR_LEVEL))
#define _PCD_GET_MODE_32_PcdDebugPrintErrorLevel  _PCD_VALUE_PcdDebugPrintErrorLevel

#define _PCD_TOKEN_PcdDebugClearMemoryValue  7U
#define _PCD_VALUE_PcdDebugClearMemoryValue  ((UINT8)0xAF)
#define _PCD_GET_MODE_8_PcdDebugClearMemoryValue  _PCD_VALUE_PcdDebugClearMemoryValue

#define _PCD_TOKEN_PcdNullPointerDetectionPropertyMask  8U
#define _PCD_VALUE_PcdNullPointerDetectionPropertyMask  ((UINT8)(PELORIN_PCD_NULL_POINTER_DETECTION_PROPERTY_MASK))
#define _PCD_GET_MODE_8_PcdNullPointerDetectionPropertyMask  _PCD_VALUE_PcdNullPointerDetectionPropertyMask

#define _PCD_TOKEN_PcdMaximumAsciiStringLength  6U
#define _PCD_VALUE_PcdMaximumAsciiStringLength  2000000U
#define _PCD_GET_MODE_32_PcdMaximumAsciiStringLength  _PCD_VALUE_PcdMaximumAsciiStringLength

//
// DynamicEx: token numbers in their token spaces.
//
#define _PCD_TOKEN_EX_PcdZylApeiEnable(Guid)           0x000A0102U
#define _PCD_TOKEN_EX_PcdZylApeiErrorInjectType(Guid)  0x000A0302U
#define _PCD_TOKEN_EX_PcdZylApeiDefrag(Guid)           0x000A0403U
#define _PCD_TOKEN_EX_PcdZylApeiAcpiVersion(Guid)      0x000A0504U
#define _PCD_TOKEN_EX_PcdZylApeiUefiVersion(Guid)      0x000A0505U
#define _PCD_TOKEN_EX_PcdFlashMapAddress(Guid)         0x30000017U

//
// Identity of the module.
//
extern GUID  gEfiCallerIdGuid;
extern CHAR8 *gEfiCallerBaseName;

#define EFI_CALLER_ID_GUID \
  { 0x1F4FD693, 0x73FA, 0x4374, { 0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C } }

#ifdef __cplusplus
}
#endif

#endif
