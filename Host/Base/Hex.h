// How the host side writes numbers and bytes in hexadecimal: one place, so
// that reports, messages, traces and the harness's lines agree.

#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelorin::host {

// "0x1F" (reports, messages, traces); `width` pads the digits with zeros.
std::string Hex(std::uint64_t value, int width = 0);

// "1F": the digits alone, as the harness's plan and capture lines carry them.
std::string HexDigits(std::uint64_t value);

enum class HexCase { Lower, Upper };

// Two digits a byte, no separator: "0a1b" (the report's data and digests),
// or upper case (the harness reads the plan's bytes that way).
std::string HexBytes(std::span<const std::uint8_t> bytes, HexCase digits = HexCase::Lower);

}  // namespace pelorin::host
