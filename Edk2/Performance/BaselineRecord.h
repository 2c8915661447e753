/** @file
  One status code as Pelorin reports it, for the record-sending baseline
  (BaselineDxe.cpp; the records are generated into BaselineRecords.cpp by
  GenerateBaselineRecords.py): its header fields, the extended data's type
  and bytes, and for a debug record the argument slots whose pointer is a
  string (Strings[k] for slot Slots[k]).
**/

#ifndef BASELINE_RECORD_H_
#define BASELINE_RECORD_H_

#define BASELINE_MAX_STRINGS  4

typedef struct {
  UINT32         Type;
  UINT32         Value;
  UINT32         Instance;
  EFI_GUID       DataType;
  UINT16         Size;
  CONST UINT8    *Data;
  UINT8          PointerCount;
  UINT8          Slots[BASELINE_MAX_STRINGS];
  CONST CHAR8    *Strings[BASELINE_MAX_STRINGS];
} BASELINE_RECORD;

extern CONST BASELINE_RECORD  mBaselineSuccessPath[];
extern CONST UINTN            mBaselineSuccessPathCount;
extern CONST BASELINE_RECORD  mBaselineFailingPath[];
extern CONST UINTN            mBaselineFailingPathCount;

#endif
