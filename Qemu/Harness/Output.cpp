/** @file
  Output of the harness: text lines to the debug console port 0x402 (the
  line writers shared with the EDK II capture driver, CaptureLines.h), and
  the harness's own STEP and ERROR lines.
**/

#include "HarnessInternal.h"

#define CAPTURE_LINES_DEFINITIONS
#include "CaptureLines.h"

VOID
PutStep (
  const CHAR8  *What,
  const CHAR8  *Argument,
  EFI_STATUS   Status
  )
{
  Put ("STEP ");
  Put (What);
  PutChar (' ');
  Put (Argument);
  PutChar (' ');
  PutHex (Status);
  PutChar ('\n');
}

VOID
PutError (
  const CHAR8  *Text,
  const CHAR8  *Argument
  )
{
  Put ("ERROR ");
  Put (Text);
  if (Argument != nullptr) {
    PutChar (' ');
    Put (Argument);
  }

  PutChar ('\n');
}
