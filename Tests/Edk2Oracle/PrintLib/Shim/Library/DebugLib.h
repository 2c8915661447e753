/** @file
  Assertions of the print library: a failed one is counted and kept for
  the caller of the oracle (Oracle.c), never fatal.
**/

#ifndef PELORIN_EDK2_ORACLE_DEBUG_LIB_H_
#define PELORIN_EDK2_ORACLE_DEBUG_LIB_H_

VOID
PelorinOracleAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  );

#define ASSERT(Expression)                                            \
  do {                                                                \
    if (!(Expression)) {                                              \
      PelorinOracleAssert (__FILE__, __LINE__, #Expression);          \
    }                                                                 \
  } while (FALSE)

#define DEBUG(Expression)

#endif
