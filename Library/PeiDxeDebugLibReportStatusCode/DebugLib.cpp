/** @file
  Debug library instance that reports through status codes.

  A debug message becomes an EFI_DEBUG_INFO record and a failed assertion
  an EFI_DEBUG_ASSERT_DATA record; each is handed to the status code
  runtime protocol as the extended data of a status code, and a listener
  elsewhere formats and shows it. Nothing is printed here.

  A flag byte in the extended BIOS data area silences assertions, and
  silences messages while the first serial port listed in the BIOS data
  area sits at one of the four standard bases. On a platform with NULL
  pointer detection (PcdNullPointerDetectionPropertyMask bit 0) page 0 is
  not mapped: there is no BIOS data area to read, nothing is read there,
  and nothing is silenced.

  After a reported assertion, PcdDebugPropertyMask selects the follow-up:
  a breakpoint, or a notice followed by the dead loop.
**/

extern "C" {
#include <Uefi.h>
#include <Pi/PiStatusCode.h>
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Library/DebugLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PhysicalMemoryLib.h>
}

//
// BIOS data area: segment of the extended BIOS data area, I/O base of
// the first serial port; suppression flag inside the EBDA.
//
#define BDA_EBDA_SEGMENT_ADDRESS        0x40E
#define BDA_SERIAL_PORT_BASE_ADDRESS    0x400
#define EBDA_DEBUG_SUPPRESS_FLAG_OFFSET 0x116

//
// PcdNullPointerDetectionPropertyMask: page 0 is not present in DXE (a
// read of it faults), whatever the other bits say.
//
#define NULL_DETECTION_UEFI  BIT0

//
// EFI_DEBUG_INFO as this library fills it: ErrorLevel, twelve 8-byte
// argument slots, the format copy. The reported size counts four bytes
// beyond the format copy.
//
#define DEBUG_INFO_SLOT_COUNT       12
#define DEBUG_INFO_FORMAT_SIZE      104
#define DEBUG_INFO_FIXED_SIZE       (sizeof (UINT32) + DEBUG_INFO_SLOT_COUNT * sizeof (UINT64) + sizeof (UINT32))
#define DEBUG_INFO_MAX_REPORT_SIZE  (DEBUG_INFO_FIXED_SIZE + DEBUG_INFO_FORMAT_SIZE)

//
// EFI_DEBUG_ASSERT_DATA as this library fills it: a 40-byte header with
// the line number at offset 20, then file name and description.
//
#define DEBUG_ASSERT_DATA_MAX_SIZE     200
#define DEBUG_ASSERT_DATA_HEADER_SIZE  40
#define DEBUG_ASSERT_DATA_LINE_OFFSET  20

//
// Level of the notice printed before the dead loop of an assertion.
//
#define DEBUG_ASSERT_NOTICE_LEVEL  0x80100000

///
/// Working buffer of a debug message. The lead gap puts the argument
/// slots on an 8-byte boundary; the report starts at ErrorLevel.
///
typedef struct {
  UINT32    Gap;
  UINT32    ErrorLevel;
  UINT64    Slots[DEBUG_INFO_SLOT_COUNT];
  CHAR8     Format[DEBUG_INFO_FORMAT_SIZE];
  UINT32    Trailing;
  UINT32    Padding;
} DEBUG_INFO_WORKING_BUFFER;

STATIC_ASSERT (OFFSET_OF (DEBUG_INFO_WORKING_BUFFER, ErrorLevel) == 4, "ErrorLevel at buffer offset 4");
STATIC_ASSERT (OFFSET_OF (DEBUG_INFO_WORKING_BUFFER, Slots) == 8, "argument slots at buffer offset 8");
STATIC_ASSERT (OFFSET_OF (DEBUG_INFO_WORKING_BUFFER, Format) == 104, "format area at buffer offset 104");
STATIC_ASSERT (OFFSET_OF (DEBUG_INFO_WORKING_BUFFER, Trailing) == 208, "trailing bytes at buffer offset 208");
STATIC_ASSERT (sizeof (DEBUG_INFO_WORKING_BUFFER) >= 4 + DEBUG_INFO_MAX_REPORT_SIZE, "the whole reported span lies in the buffer");
STATIC_ASSERT (DEBUG_INFO_FIXED_SIZE == 104, "reported size is 104 + format size");
STATIC_ASSERT (DEBUG_INFO_MAX_REPORT_SIZE == 208, "largest debug record is 208 bytes");
STATIC_ASSERT (DEBUG_ASSERT_DATA_MAX_SIZE % sizeof (UINT64) == 0, "assertion buffer is whole UINT64s");

//
// A message that the level drops must cost only the tests in front of the
// report: the report's registers and 200-byte record buffer are set up in
// a function of its own, never inlined into the filter.
//
#if defined (_MSC_VER)
#define DEBUG_LIB_NOINLINE  __declspec (noinline)
#else
#define DEBUG_LIB_NOINLINE  __attribute__ ((noinline))
#endif

extern "C" {

/**
  Read the suppression flag in the extended BIOS data area.

  Where NULL pointer detection unmaps page 0 the platform has no BIOS
  data area: nothing is read, and the flag counts as clear. The mask is
  fixed at build time, so the test costs nothing at run time.

  @retval TRUE   The flag byte is non-zero.
  @retval FALSE  The flag byte is zero, or page 0 is not mapped.
**/
STATIC
BOOLEAN
DebugSuppressFlagSet (
  VOID
  )
{
  UINTN  Ebda;

  if ((PcdGet8 (PcdNullPointerDetectionPropertyMask) & NULL_DETECTION_UEFI) != 0) {
    return FALSE;
  }

  Ebda = (UINTN)PhysicalRead16 (BDA_EBDA_SEGMENT_ADDRESS) << 4;
  return (BOOLEAN)(PhysicalRead8 (Ebda + EBDA_DEBUG_SUPPRESS_FLAG_OFFSET) != 0);
}

/**
  Tell whether debug messages are silenced: the suppression flag is set
  and the first serial port sits at 0x2E8, 0x2F8, 0x3E8 or 0x3F8. In
  16-bit arithmetic, exactly these four bases give
  ((Base - 0x2E8) & 0xFEEF) == 0.

  @retval TRUE   Messages are silenced.
  @retval FALSE  Messages are reported.
**/
STATIC
BOOLEAN
DebugPrintSuppressed (
  VOID
  )
{
  UINT16  SerialBase;

  if (!DebugSuppressFlagSet ()) {
    return FALSE;
  }

  SerialBase = PhysicalRead16 (BDA_SERIAL_PORT_BASE_ADDRESS);
  return (BOOLEAN)(((UINT16)(SerialBase - 0x2E8) & 0xFEEF) == 0);
}

/**
  Claim the next argument slot of a debug record.

  When the twelve slots are used up, nothing is claimed and the marker
  is left one slot past the slot area, so that the caller's limit check
  fails; the marker never moves further than that.

  @param[in, out] Marker  The next free slot.
  @param[in]      Limit   The first byte after the slot area.

  @return The slot to write, or NULL when the slot area is full.
**/
STATIC
UINT64 *
DebugInfoClaimSlot (
  IN OUT BASE_LIST  *Marker,
  IN     CHAR8      *Limit
  )
{
  BASE_LIST  Slot;

  Slot = *Marker;
  if ((CHAR8 *)Slot >= Limit) {
    *Marker = (BASE_LIST)(VOID *)(Limit + sizeof (UINT64));
    return NULL;
  }

  *Marker = Slot + 1;
  return (UINT64 *)Slot;
}

/**
  Build the EFI_DEBUG_INFO record of a message that passed the level
  test and report it.

  The message is dropped when its format does not fit the record's
  104-byte format area, or when it has more arguments than the record's
  twelve slots.

  @param[in] ErrorLevel    The message level.
  @param[in] Format        The format string; not NULL.
  @param[in] VaListMarker  The arguments of the format's conversions.
**/
DEBUG_LIB_NOINLINE
VOID
EFIAPI
DebugPrintReport (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  DEBUG_INFO_WORKING_BUFFER  Buffer;
  CHAR8                      *FormatString;
  BASE_LIST                  BaseListMarker;
  UINT64                     *Slot;
  UINTN                      Total;
  RETURN_STATUS              Status;
  BOOLEAN                    Long;
  CHAR8                      Conversion;

  Total = DEBUG_INFO_FIXED_SIZE + AsciiStrSize (Format);
  if (Total > DEBUG_INFO_MAX_REPORT_SIZE) {
    return;
  }

  //
  // Undefined parts of the record (unused slots, the high halves of
  // 32-bit slots, the trailing bytes) go out as zero, never as stack
  // contents.
  //
  ZeroMem (&Buffer, sizeof (Buffer));
  Buffer.ErrorLevel = (UINT32)ErrorLevel;

  FormatString = Buffer.Format;
  Status       = AsciiStrCpyS (FormatString, DEBUG_INFO_FORMAT_SIZE, Format);
  ASSERT_EFI_ERROR (Status);

  //
  // Pack the arguments as a BASE_LIST, one 8-byte slot per argument, by
  // walking the caller's format.
  //
  BaseListMarker = (BASE_LIST)(VOID *)Buffer.Slots;
  for ( ; *Format != '\0'; Format++) {
    if (*Format != '%') {
      continue;
    }

    //
    // Skip flags, width and precision; '*' takes its UINTN argument.
    //
    Long = FALSE;
    for (Format++; ; Format++) {
      if ((*Format == ' ') || (*Format == '+') || (*Format == '-') || (*Format == '.') ||
          ((*Format >= '0') && (*Format <= '9')))
      {
        continue;
      }

      if ((*Format == 'L') || (*Format == 'l')) {
        Long = TRUE;
        continue;
      }

      if (*Format == '*') {
        Slot = DebugInfoClaimSlot (&BaseListMarker, FormatString);
        if (Slot != NULL) {
          *Slot = (UINT64)VA_ARG (VaListMarker, UINTN);
        }

        continue;
      }

      break;
    }

    Conversion = *Format;
    if (Conversion == '\0') {
      //
      // The format ends inside a conversion: step back so that the walk
      // ends after it.
      //
      Format--;
    }

    if ((Conversion == 'p') || (Conversion == 's') || (Conversion == 'S') || (Conversion == 'a') || (Conversion == 'g') || (Conversion == 't')) {
      //
      // A pointer: always the whole 8-byte argument.
      //
      Slot = DebugInfoClaimSlot (&BaseListMarker, FormatString);
      if (Slot != NULL) {
        *Slot = (UINT64)(UINTN)VA_ARG (VaListMarker, VOID *);
      }
    } else if ((Conversion == 'X') || (Conversion == 'x') || (Conversion == 'd') || (Conversion == 'u')) {
      Slot = DebugInfoClaimSlot (&BaseListMarker, FormatString);
      if (Slot != NULL) {
        if (Long) {
          *Slot = VA_ARG (VaListMarker, UINT64);
        } else {
          //
          // A 32-bit argument fills the low half of its slot only.
          //
          *(UINT32 *)Slot = (UINT32)VA_ARG (VaListMarker, int);
        }
      }
    } else if (Conversion == 'c') {
      Slot = DebugInfoClaimSlot (&BaseListMarker, FormatString);
      if (Slot != NULL) {
        *Slot = (UINT64)VA_ARG (VaListMarker, UINTN);
      }
    } else if (Conversion == 'r') {
      Slot = DebugInfoClaimSlot (&BaseListMarker, FormatString);
      if (Slot != NULL) {
        *Slot = (UINT64)VA_ARG (VaListMarker, EFI_STATUS);
      }
    }

    //
    // More arguments than the record's twelve slots: report nothing.
    //
    ASSERT ((CHAR8 *)BaseListMarker <= FormatString);
    if ((CHAR8 *)BaseListMarker > FormatString) {
      return;
    }
  }

  if (ReportDebugCodeEnabled ()) {
    ReportStatusCodeEx (
      EFI_DEBUG_CODE,
      (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED),
      0,
      NULL,
      &gEfiStatusCodeDataTypeDebugGuid,
      &Buffer.ErrorLevel,
      Total
      );
  }
}

/**
  Report a debug message as an EFI_DEBUG_INFO status code.

  The message is dropped when it is silenced, when ErrorLevel shares no
  bit with the current debug print error level, when the format does not
  fit the record's 104-byte format area, or when it has more arguments
  than the record's twelve slots.

  This runs for every message of the module, so a dropped message costs
  only the suppression test, one level query and the level test; the
  record is built out of line.

  @param[in] ErrorLevel  The message level.
  @param[in] Format      The format string.
  @param[in] ...         The arguments of the format's conversions.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  VaListMarker;

  if (DebugPrintSuppressed ()) {
    return;
  }

  if (Format == NULL) {
    ASSERT (Format != ((void *) 0));
    return;
  }

  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  VA_START (VaListMarker, Format);
  DebugPrintReport (ErrorLevel, Format, VaListMarker);
  VA_END (VaListMarker);
}

/**
  Reports a debug message like DebugPrint, with its arguments in a VA_LIST.

  @param[in] ErrorLevel    The message level.
  @param[in] Format        The message format.
  @param[in] VaListMarker  The arguments of the format's conversions.
**/
VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  if (DebugPrintSuppressed ()) {
    return;
  }

  if (Format == NULL) {
    ASSERT (Format != ((void *) 0));
    return;
  }

  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  DebugPrintReport (ErrorLevel, Format, VaListMarker);
}

/**
  Fills a buffer with PcdDebugClearMemoryValue, so that code reading freed
  or uninitialised memory sees a recognisable pattern.

  @param[out] Buffer  The buffer to fill.
  @param[in]  Length  Its size in bytes.

  @return Buffer.
**/
VOID *
EFIAPI
DebugClearMemory (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  ASSERT (Buffer != ((void *) 0));
  if (Buffer == NULL) {
    return NULL;
  }

  return SetMem (Buffer, Length, PcdGet8 (PcdDebugClearMemoryValue));
}

/**
  Report a failed assertion as an EFI_DEBUG_ASSERT_DATA status code,
  then take the follow-up that PcdDebugPropertyMask selects.

  File name and description are cut so that the record stays within
  200 bytes; both always end with a NUL. A NULL string is reported as
  an empty one.

  @param[in] FileName     The source file of the assertion.
  @param[in] LineNumber   The source line of the assertion.
  @param[in] Description  The text of the failed expression.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  UINT64  Buffer[DEBUG_ASSERT_DATA_MAX_SIZE / sizeof (UINT64)];
  UINT8   *Record;
  UINTN   FileNameSize;
  UINTN   DescriptionSize;
  UINT32  Line;

  if (DebugSuppressFlagSet ()) {
    return;
  }

  if (FileName == NULL) {
    FileName = "";
  }

  if (Description == NULL) {
    Description = "";
  }

  FileNameSize    = AsciiStrSize (FileName);
  DescriptionSize = AsciiStrSize (Description);
  if (DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize + DescriptionSize > DEBUG_ASSERT_DATA_MAX_SIZE) {
    if (DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize < DEBUG_ASSERT_DATA_MAX_SIZE) {
      DescriptionSize = DEBUG_ASSERT_DATA_MAX_SIZE - DEBUG_ASSERT_DATA_HEADER_SIZE - FileNameSize;
    } else {
      FileNameSize    = DEBUG_ASSERT_DATA_MAX_SIZE - DEBUG_ASSERT_DATA_HEADER_SIZE - 1;
      DescriptionSize = 1;
    }
  }

  ZeroMem (Buffer, sizeof (Buffer));
  Record = (UINT8 *)Buffer;
  Line   = (UINT32)LineNumber;
  CopyMem (Record + DEBUG_ASSERT_DATA_LINE_OFFSET, &Line, sizeof (Line));

  CopyMem (Record + DEBUG_ASSERT_DATA_HEADER_SIZE, FileName, FileNameSize);
  Record[DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize - 1] = '\0';

  CopyMem (Record + DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize, Description, DescriptionSize);
  Record[DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize + DescriptionSize - 1] = '\0';

  if (ReportErrorCodeEnabled ()) {
    ReportStatusCodeEx (
      (EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED),
      (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE),
      0,
      NULL,
      NULL,
      Record,
      DEBUG_ASSERT_DATA_HEADER_SIZE + FileNameSize + DescriptionSize
      );
  }

  if ((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
    return;
  }

  if ((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) == 0) {
    return;
  }

  DEBUG ((
    DEBUG_ASSERT_NOTICE_LEVEL,
    "\n Line:(%ld)--Funname:[%a] PcdGet8(PcdDebugPropertyMask) == %x!!!!",
    (UINT64)371,
    "DebugAssert",
    (UINT32)PcdGet8 (PcdDebugPropertyMask)
    ));
  CpuDeadLoop ();
}

/**
  @retval TRUE   Assertions are enabled (PcdDebugPropertyMask bit 0x01).
  @retval FALSE  They are not.
**/
BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

/**
  @retval TRUE   Debug messages are enabled (PcdDebugPropertyMask bit 0x02).
  @retval FALSE  They are not.
**/
BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

/**
  @retval TRUE   Debug code is enabled (PcdDebugPropertyMask bit 0x04).
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0);
}

/**
  @retval TRUE   Memory clearing is enabled (PcdDebugPropertyMask bit 0x08).
  @retval FALSE  It is not.
**/
BOOLEAN
EFIAPI
DebugClearMemoryEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED) != 0);
}

/**
  Tell whether a message level passes the build-time level filter.

  @param[in] ErrorLevel  The message level.

  @retval TRUE   ErrorLevel shares a bit with PcdFixedDebugPrintErrorLevel.
  @retval FALSE  It does not.
**/
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return (BOOLEAN)((ErrorLevel & FixedPcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0);
}

}
