// Turns the status-code records of debug messages and failed assertions
// back into log entries, as a status-code listener in firmware does.
//
// A debug message arrives as EFI_DEBUG_INFO under the debug data GUID:
// UINT32 ErrorLevel, twelve 8-byte argument slots (a BASE_LIST), then the
// NUL-terminated format. The format is rendered with the firmware print
// rules over the slots, consuming slots exactly as the sender packed
// them: a conversion character of p X x d u s S a g t c r takes one slot,
// '*' takes one, anything else (including '%%') takes none; the flag
// characters are ' ', '+', '-', '.', digits, 'l' and 'L'. A 32-bit
// conversion (x X d u without 'l') uses only the low four bytes of its
// slot. Rendering rules, where firmware leaves room for a choice:
//   %x and %X print upper-case hex digits; %X also pads with zeros to the
//     width, as if '0' were given. %p prints the 64-bit value like %lX.
//   %d is signed; '+' and ' ' prefix non-negative decimal values.
//   '0' pads numbers with zeros to the width unless '-' is given; '-'
//     pads on the right; '.' gives a precision: minimum digits of a
//     number, maximum characters of a string.
//   '*' takes the width (or, after '.', the precision) from the low 32
//     bits of its slot. Widths and precisions are capped at 4096.
//   %a reads an ASCII string, %s and %S a UCS-2 string, %g a GUID (registry
//     form, upper case), %t an EFI_TIME ("MM/DD/YYYY  HH:MM"); all through
//     the memory reader, at most 4096 characters. A NULL pointer prints
//     "<null string>", "<null guid>" or "<null time>".
//   %c prints the UCS-2 character in the low 16 bits of its slot.
//   %r prints the firmware's status text ("Success", "Not Found", ...);
//     a status without one prints as 16 upper-case hex digits.
//   Any other conversion character prints itself ("%%" gives "%"); a '%'
//     at the end of the format prints nothing.
//   The text is UTF-8: bytes of ASCII strings and the format above 0x7F
//     are taken as Latin-1, UCS-2 characters are encoded.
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

struct RenderResult {
  bool ok = false;
  std::string text;   // the message when ok
  std::string error;  // why not, otherwise
};

// Renders `format` over `slots` (8 bytes per slot, little-endian; fewer
// than twelve slots may be given).
RenderResult RenderDebugFormat(std::string_view format, std::span<const std::uint8_t> slots,
                               const MemoryReader &reader);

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
