// Turns the status-code records of debug messages and failed assertions
// back into log entries, as a status-code listener in firmware does.
//
// A debug message arrives as EFI_DEBUG_INFO under the debug data GUID:
// UINT32 ErrorLevel, twelve 8-byte argument slots (a BASE_LIST), then the
// NUL-terminated format. The format is rendered as EDK II's print library
// (BasePrintLib's AsciiBSPrint, which its serial status-code handler uses)
// renders it, over the slots, consuming slots exactly as the sender packed
// them: a conversion character of p X x d u s S a g t c r takes one slot,
// '*' takes one, anything else (including '%%') takes none; the flag
// characters are ' ', '+', '-', '.', digits, 'l' and 'L'. (The print
// library also takes ',' as a flag, which no debug library packs a slot
// for; here ',' is a conversion character that prints itself.)
//   A 32-bit conversion (x X d u without 'l') uses only the low four bytes
//     of its slot; %d is signed. Hex digits are upper case.
//   ' ' and '+' prefix every number but %u (%u keeps ' ') and %p; '-'
//     marks a negative %d. The precision is the minimum count of digits
//     (prefix included); '0' with a width and no precision raises it to
//     the width; %X always pads with zeros. A precision of 0 prints no
//     digits for the value 0. '.' alone leaves the precision at 1.
//   %p prints the 64-bit value like %lX.
//   A width pads with spaces on the left, on the right with '-'.
//   Strings (%a, %s, %S, %g, %t, %r, %c and any other conversion
//     character): the precision, when given, is the maximum count of
//     characters and also pads with spaces in front up to itself. %a %s %S
//     without a precision print the whole string; %c, %g, %t, %r and the
//     others have a precision of 1 unless given ("%.0c" prints nothing).
//   '*' takes the width (or, after '.', the precision) from its whole
//     slot; digits wrap at 64 bits. As in firmware, a padding of 2^63 or
//     more is negative and none; any padding is capped at 4096 characters.
//   %a reads an ASCII string, %s and %S a UCS-2 string, %g a GUID (registry
//     form), %t an EFI_TIME ("MM/DD/YYYY  HH:MM"); all through the memory
//     reader, at most 4096 characters. A NULL pointer prints
//     "<null string>", "<null guid>" or "<null time>".
//   %c prints the UCS-2 character in the low 16 bits of its slot (nothing
//     for 0, so its precision pads one space).
//   %r prints the firmware's status text ("Success", "Not Found", ...); a
//     status without one prints as "%08X" does: its low 32 bits.
//   Any other conversion character prints itself ("%%" gives "%"). A format
//     that ends inside a conversion prints only its width in spaces.
//   The text is UTF-8: bytes of ASCII strings and the format above 0x7F
//     are taken as Latin-1, UCS-2 characters are encoded (firmware's ASCII
//     output keeps the low byte of each).
//   Line ends stay as written, or, with LineEnds::Serial, become what the
//     serial handler writes: "\n" and "\n\r" of the format give "\r\n".
//
// An assertion arrives as EFI_DEBUG_ASSERT_DATA under the status code
// specific data GUID with an unrecovered error code whose operation is
// EFI_SW_EC_ILLEGAL_SOFTWARE_STATE: a 40-byte header with LineNumber at
// offset 20, then the file name and the description, NUL-terminated.
//
// A record that cannot be decoded (too short, strings without their NUL,
// an argument pointer the reader cannot read, more than twelve slots)
// gives an "undecodable" entry with the reason. Nothing outside the given
// bytes is read, except through the reader.

#pragma once

#include <PiDxe.h>
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Guid/StatusCodeDataTypeId.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Host/Formats/LogEntry.h"

namespace pelorin::host {

// Copies `size` bytes at the emulated address `address` into `buffer`;
// false when any of them cannot be read.
using MemoryReader = std::function<bool(std::uint64_t address, void *buffer, std::size_t size)>;

// Reads this process's memory without faulting on unmapped addresses (the
// host build's pointers are real pointers).
MemoryReader ProcessMemoryReader();

inline constexpr EFI_GUID kStatusCodeDataTypeDebugGuid = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
inline constexpr EFI_GUID kStatusCodeSpecificDataGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;

inline constexpr std::size_t kDebugInfoSlots = 12;
inline constexpr std::size_t kDebugInfoFormatOffset = 4 + 8 * kDebugInfoSlots;  // 100
inline constexpr std::size_t kAssertDataHeaderSize = 40;
inline constexpr std::size_t kAssertLineNumberOffset = 20;
static_assert(kAssertDataHeaderSize == sizeof(EFI_DEBUG_ASSERT_DATA));
static_assert(kAssertLineNumberOffset == OFFSET_OF(EFI_DEBUG_ASSERT_DATA, LineNumber));

enum class LineEnds {
  AsWritten,  // the format's own characters
  Serial,     // "\n" and "\n\r" of the format become "\r\n", as the serial handler writes them
};

struct RenderResult {
  bool ok = false;
  std::string text;   // the message when ok
  std::string error;  // why not, otherwise
};

// Renders `format` over `slots` (8 bytes per slot, little-endian; fewer
// than twelve slots may be given).
RenderResult RenderDebugFormat(std::string_view format, std::span<const std::uint8_t> slots, const MemoryReader &reader,
                               LineEnds lineEnds = LineEnds::AsWritten);

// The text firmware's %r prints for a status.
std::string FirmwareStatusText(std::uint64_t status);

// Decodes one record whose EFI_STATUS_CODE_DATA header has already been
// taken apart: `data` is the extended data after the header. Returns
// nullopt for a record that is neither a debug message nor an assertion.
std::optional<LogEntry> DecodeStatusCode(std::uint32_t type, std::uint32_t value, const EFI_GUID &dataType,
                                         std::span<const std::uint8_t> data, const MemoryReader &reader);

// The same from the whole EFI_STATUS_CODE_DATA (20-byte header: UINT16
// HeaderSize, UINT16 Size, EFI_GUID Type; then the data). A header whose
// sizes do not fit the bytes gives an undecodable entry for a debug-class
// record or a record under one of the two GUIDs.
std::optional<LogEntry> DecodeStatusCodeData(std::uint32_t type, std::uint32_t value,
                                             std::span<const std::uint8_t> statusCodeData, const MemoryReader &reader);

}  // namespace pelorin::host
