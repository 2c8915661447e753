/** @file
  The two PCDs the print library reads, at MdePkg's defaults.
**/

#ifndef PELORIN_EDK2_ORACLE_PCD_LIB_H_
#define PELORIN_EDK2_ORACLE_PCD_LIB_H_

#define _PCD_VALUE_PcdMaximumAsciiStringLength    1000000U
#define _PCD_VALUE_PcdMaximumUnicodeStringLength  1000000U

#define PcdGet32(TokenName)  _PCD_VALUE_##TokenName

#endif
