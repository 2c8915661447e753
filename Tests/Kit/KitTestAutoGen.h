/** @file
  Build settings for the kit libraries as the kit tests compile them:
  what a module's AutoGen.h provides, with the PCDs the tests vary held
  in variables (defined in KitTestSupport.cpp).
**/

#ifndef KIT_TEST_AUTOGEN_H_
#define KIT_TEST_AUTOGEN_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

extern UINT32 mKitTestMaximumAsciiStringLength;
extern UINT8 mKitTestReportStatusCodePropertyMask;

extern GUID gEfiCallerIdGuid;

#ifdef __cplusplus
}
#endif

#define _PCD_GET_MODE_32_PcdMaximumAsciiStringLength mKitTestMaximumAsciiStringLength
#define _PCD_GET_MODE_8_PcdReportStatusCodePropertyMask mKitTestReportStatusCodePropertyMask

//
// The driver-entry settings, made variable so that the tests can try
// other values than this module's.
//
#define _gUefiDriverRevision mKitTestUefiDriverRevision
#define _gDriverUnloadImageCount mKitTestDriverUnloadImageCount

#endif
