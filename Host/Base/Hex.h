// How the host side writes numbers and bytes in hexadecimal: one place, so
// that reports, messages, traces and the harness's lines agree.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::host {

// "0x1F" (reports, messages, traces); `width` pads the digits with zeros.
std::string Hex(std::uint64_t value, int width = 0);

// "1F": the digits alone, as the harness's plan and capture lines carry them.
std::string HexDigits(std::uint64_t value);

enum class HexCase { Lower, Upper };

// Two digits a byte, no separator: "0a1b" (the report's data and digests),
// or upper case (the harness reads the plan's bytes that way).
std::string HexBytes(std::span<const std::uint8_t> bytes, HexCase digits = HexCase::Lower);

// Bytes users type on a command line: pairs of hex digits in either case,
// an optional "0x" in front, spaces, ':' or '-' between them allowed
// ("0134120201", "DE:AD:be:ef", "4D 5A"); nullopt for anything else (an
// odd number of digits, a character that is no digit).
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

}  // namespace pelorin::host
