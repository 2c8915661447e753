/** @file
  PCD library class. Fixed and feature PCDs read the build's values
  (the _PCD_* macros of the module's AutoGen.h); DynamicEx PCDs go through
  the LibPcd*Ex functions by token space GUID and token number.
**/

#ifndef KIT_LIBRARY_PCD_LIB_H_
#define KIT_LIBRARY_PCD_LIB_H_

#include <Base.h>

/* Maps a PCD name written in source to a build-generated macro or to a library call. Fixed,
   feature and plain reads paste the name onto a _PCD_ prefix, so the macro in AutoGen.h settles
   what they yield. The Ex forms first turn the name into a token number through PcdTokenEx, then
   pass it with the token space GUID to the LibPcd function of the same width. Reads return the
   bare value; writes return a status. */
#define PcdToken(TokenName)            _PCD_TOKEN_##TokenName
#define PcdTokenEx(Guid, TokenName)    _PCD_TOKEN_EX_##TokenName(Guid)

#define FeaturePcdGet(TokenName)       _PCD_GET_MODE_BOOL_##TokenName

/* The width in these five names plays no part in the expansion: FixedPcdGet8 (PcdFoo) and
   FixedPcdGet32 (PcdFoo) both become _PCD_VALUE_PcdFoo, so a mismatched width is not caught here. */
#define FixedPcdGet8(TokenName)        _PCD_VALUE_##TokenName
#define FixedPcdGet16(TokenName)       _PCD_VALUE_##TokenName
#define FixedPcdGet32(TokenName)       _PCD_VALUE_##TokenName
#define FixedPcdGet64(TokenName)       _PCD_VALUE_##TokenName
#define FixedPcdGetBool(TokenName)     _PCD_VALUE_##TokenName

/* Here the width is pasted into the name, so PcdGet8 (PcdFoo) needs _PCD_GET_MODE_8_PcdFoo and
   does not build if just the 32-bit macro exists. */
#define PcdGet8(TokenName)             _PCD_GET_MODE_8_##TokenName
#define PcdGet16(TokenName)            _PCD_GET_MODE_16_##TokenName
#define PcdGet32(TokenName)            _PCD_GET_MODE_32_##TokenName
#define PcdGet64(TokenName)            _PCD_GET_MODE_64_##TokenName
#define PcdGetBool(TokenName)          _PCD_GET_MODE_BOOL_##TokenName

/* Guid enters the expansion twice, directly and through PcdTokenEx, so pass a plain GUID pointer
   without side effects. */
#define PcdGetEx8(Guid, TokenName)     LibPcdGetEx8 ((Guid), PcdTokenEx (Guid, TokenName))
#define PcdGetEx16(Guid, TokenName)    LibPcdGetEx16 ((Guid), PcdTokenEx (Guid, TokenName))
#define PcdGetEx32(Guid, TokenName)    LibPcdGetEx32 ((Guid), PcdTokenEx (Guid, TokenName))
#define PcdGetEx64(Guid, TokenName)    LibPcdGetEx64 ((Guid), PcdTokenEx (Guid, TokenName))
#define PcdGetExBool(Guid, TokenName)  LibPcdGetExBool ((Guid), PcdTokenEx (Guid, TokenName))

#define PcdSetEx8S(Guid, TokenName, Value)     LibPcdSetEx8S ((Guid), PcdTokenEx (Guid, TokenName), (Value))
#define PcdSetEx16S(Guid, TokenName, Value)    LibPcdSetEx16S ((Guid), PcdTokenEx (Guid, TokenName), (Value))
#define PcdSetEx32S(Guid, TokenName, Value)    LibPcdSetEx32S ((Guid), PcdTokenEx (Guid, TokenName), (Value))
#define PcdSetEx64S(Guid, TokenName, Value)    LibPcdSetEx64S ((Guid), PcdTokenEx (Guid, TokenName), (Value))
#define PcdSetExBoolS(Guid, TokenName, Value)  LibPcdSetExBoolS ((Guid), PcdTokenEx (Guid, TokenName), (Value))

#ifdef __cplusplus
extern "C" {
#endif

UINT8   EFIAPI LibPcdGetEx8 (IN CONST GUID *Guid, IN UINTN TokenNumber);
UINT16  EFIAPI LibPcdGetEx16 (IN CONST GUID *Guid, IN UINTN TokenNumber);
UINT32  EFIAPI LibPcdGetEx32 (IN CONST GUID *Guid, IN UINTN TokenNumber);
UINT64  EFIAPI LibPcdGetEx64 (IN CONST GUID *Guid, IN UINTN TokenNumber);
BOOLEAN EFIAPI LibPcdGetExBool (IN CONST GUID *Guid, IN UINTN TokenNumber);

RETURN_STATUS EFIAPI LibPcdSetEx8S (IN CONST GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
RETURN_STATUS EFIAPI LibPcdSetEx16S (IN CONST GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
RETURN_STATUS EFIAPI LibPcdSetEx32S (IN CONST GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
RETURN_STATUS EFIAPI LibPcdSetEx64S (IN CONST GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
RETURN_STATUS EFIAPI LibPcdSetExBoolS (IN CONST GUID *Guid, IN UINTN TokenNumber, IN BOOLEAN Value);

#ifdef __cplusplus
}
#endif

#endif
