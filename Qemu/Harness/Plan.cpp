/** @file
  The plan: PLAN.TXT parsed a line at a time, each command run in order.
**/

#include "HarnessInternal.h"

// Drives a harness run from a text script. RunPlan cuts the buffer into lines, SplitFields cuts a
// line into words, and RunCommand picks the action from the first word and the word count. Nothing
// is copied: the fields point into the plan buffer, which is overwritten with terminators on the
// way. Commands share state such as the PCD tables and the watched caller, so a setup line must
// come before the line that relies on it. A bad line is reported and the run goes on.
#define MAX_FIELDS  8

STATIC
UINTN
SplitFields (
  CHAR8  *Line,
  CHAR8  **Fields
  )
{
  UINTN  Count = 0;

  // Stops after eight words, leaving any further text attached to the eighth; no command takes
  // that many, so RunCommand rejects the line.
  while (*Line != '\0' && Count < MAX_FIELDS) {
    while (*Line == ' ') {
      *Line++ = '\0';
    }

    if (*Line == '\0') {
      break;
    }

    Fields[Count++] = Line;
    while (*Line != '\0' && *Line != ' ') {
      Line++;
    }
  }

  return Count;
}

STATIC
VOID
SetVariableFromPlan (
  CHAR8  **Fields
  )
{
  EFI_GUID    Guid;
  UINT64      Attributes;
  CHAR16      *Name;
  UINTN       HexLength;
  UINTN       Size = 0;
  UINT8       *Data;
  UINTN       Index;
  EFI_STATUS  Status;

  if (!ParseGuid (Fields[1], &Guid) || !ParseHex64 (Fields[2], &Attributes)) {
    PutError ("bad VAR line for", Fields[3]);
    return;
  }

  // "-" stands for no data. "0A1B" has length 4 and becomes the bytes 0x0A, 0x1B; the extra byte
  // keeps the allocation above zero for "-".
  HexLength = StrEqual (Fields[4], "-") ? 0 : StrLength (Fields[4]);
  Data      = (UINT8 *)Allocate (HexLength / 2 + 1);
  Name      = ToUcs2 (Fields[3], FALSE);
  if (Data == nullptr || Name == nullptr || (HexLength % 2) != 0) {
    PutError ("bad VAR data for", Fields[3]);
    return;
  }

  for (Index = 0; Index + 1 < HexLength; Index += 2) {
    if (HexDigit (Fields[4][Index]) < 0 || HexDigit (Fields[4][Index + 1]) < 0) {
      PutError ("bad VAR data for", Fields[3]);
      return;
    }

    Data[Size++] = (UINT8)((HexDigit (Fields[4][Index]) << 4) | HexDigit (Fields[4][Index + 1]));
  }

  Status = mRt->SetVariable (Name, &Guid, (UINT32)Attributes, Size, Data);
  PutStep ("VAR", Fields[3], Status);
  mBs->FreePool (Name);
  mBs->FreePool (Data);
}

STATIC
VOID
AddPcdFromPlan (
  CHAR8  **Fields
  )
{
  PCD_ENTRY  *Entry;
  UINT64     Token;
  UINT64     Value;

  if (mPcdCount == MAX_PCD_ENTRIES) {
    PutError ("too many PCDs", nullptr);
    return;
  }

  // Filled in place but counted only at the end, so a line that fails to parse leaves the slot
  // free for the next.
  Entry = &mPcds[mPcdCount];
  if (!ParseGuid (Fields[1], &Entry->Space) || !ParseHex64 (Fields[2], &Token) || !ParseHex64 (Fields[4], &Value)) {
    PutError ("bad PCD line", Fields[2]);
    return;
  }

  Entry->Token  = (UINTN)Token;
  Entry->Value  = Value;
  Entry->IsBool = StrEqual (Fields[3], "B");
  // The digit is the size in bytes: "4" gives 4.
  Entry->Size   = Entry->IsBool ? 1 : (UINTN)HexDigit (Fields[3][0]);
  mPcdCount++;
}

STATIC
VOID
RunCommand (
  CHAR8  **Fields,
  UINTN  Count
  )
{
  const CHAR8  *Command = Fields[0];
  EFI_GUID     Guid;
  UINT64       Value;

  // Parsing is part of the conditions, so a wrong word count or an unreadable argument falls
  // through to the final error.
  if (StrEqual (Command, "CALLER") && Count == 2 && ParseGuid (Fields[1], &mCaller)) {
    mCallerSet = TRUE;
  } else if (StrEqual (Command, "LISTEN") && Count == 1) {
    Listen ();
  } else if (StrEqual (Command, "VAR") && Count == 5) {
    SetVariableFromPlan (Fields);
  } else if (StrEqual (Command, "PCDSPACE") && Count == 2 && mPcdSpaceCount < MAX_PCD_SPACES &&
             ParseGuid (Fields[1], &mPcdSpaces[mPcdSpaceCount]))
  {
    mPcdSpaceCount++;
  } else if (StrEqual (Command, "PCD") && Count == 5) {
    AddPcdFromPlan (Fields);
  } else if (StrEqual (Command, "PCDWRAP") && Count == 1) {
    WrapPcd ();
  } else if (StrEqual (Command, "FV") && Count == 2) {
    ProcessVolume (Fields[1]);
  } else if (StrEqual (Command, "BOUND") && Count == 2 && ParseHex64 (Fields[1], &Value)) {
    mBoundMs = Value;
  } else if (StrEqual (Command, "PROBE") && Count == 2) {
    RunServiceProbes (Fields[1]);
  } else if (StrEqual (Command, "LOAD") && Count == 2) {
    LoadDriver (Fields[1]);
  } else if (StrEqual (Command, "DISPATCH") && Count == 2 && ParseGuid (Fields[1], &Guid)) {
    DispatchDriver (&Guid);
  } else if (StrEqual (Command, "PROTO") && Count == 2 && ParseGuid (Fields[1], &Guid)) {
    ReportProtocol (&Guid);
  } else if (StrEqual (Command, "REPORT") && Count == 1) {
    ReportPcds ();
    ReportAcpiTables ();
  } else if (StrEqual (Command, "SHUTDOWN") && Count == 1) {
    // Must come before the reset, as ResetSystem does not return.
    Put ("HARNESS END\n");
    mRt->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  } else {
    PutError ("bad plan line", Command);
  }
}

VOID
RunPlan (
  CHAR8  *Plan,
  UINTN  Size
  )
{
  CHAR8  *Line = Plan;
  CHAR8  *End  = Plan + Size;
  CHAR8  *Next;
  CHAR8  *Fields[MAX_FIELDS];
  UINTN  Count;

  // The buffer needs Size + 1 writable bytes; this ends a last line that has no newline.
  Plan[Size] = '\0';
  while (Line < End) {
    Next = Line;
    while (Next < End && *Next != '\n') {
      Next++;
    }

    *Next = '\0';
    if (Next > Line && Next[-1] == '\r') {
      Next[-1] = '\0';
    }

    if (*Line != '#' && *Line != '\0') {
      Count = SplitFields (Line, Fields);
      if (Count > 0) {
        RunCommand (Fields, Count);
      }
    }

    Line = Next + 1;
  }
}
