/** @file
  The print library class as the oracle build sees it: the flag values of
  the value-to-string functions and the longest number text, and the bits
  of Base.h the kit leaves out. The functions
  themselves are declared where they are defined.
**/

#ifndef PELORIN_EDK2_ORACLE_PRINT_LIB_H_
#define PELORIN_EDK2_ORACLE_PRINT_LIB_H_

#ifndef BIT8
#define BIT8   0x00000100
#define BIT9   0x00000200
#define BIT10  0x00000400
#define BIT11  0x00000800
#define BIT12  0x00001000
#define BIT13  0x00002000
#define BIT14  0x00004000
#endif

#define LEFT_JUSTIFY  0x01
#define COMMA_TYPE    0x08
#define PREFIX_ZERO   0x20
#define RADIX_HEX     0x80

#define MAXIMUM_VALUE_CHARACTERS  38

#endif
