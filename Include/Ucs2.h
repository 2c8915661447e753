/** @file
  UCS-2 string literals.

  Firmware interfaces take variable names as CHAR16 strings. CHAR16 is a
  16-bit unsigned integer type in firmware builds, not the language's
  char16_t, so a literal is written once as u"..." and handed over as
  CHAR16 code units through this helper. Only ASCII text is used in this
  package, for which UTF-16 and UCS-2 code units agree.
**/

#ifndef PELORIN_UCS2_H_
#define PELORIN_UCS2_H_

#ifdef __cplusplus
static_assert (sizeof (char16_t) == sizeof (CHAR16), "UTF-16 and UCS-2 code units have one size");
#endif

#define UCS2(Literal)  ((CHAR16 *)(UINTN)(u"" Literal))

#endif
