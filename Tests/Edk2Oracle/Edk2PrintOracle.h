// EDK II's print library as the judge of the status-code decoder: the
// shared object that scripts/edk2-oracle.sh builds from the fetched EDK II
// tree (Tests/Edk2Oracle/PrintLib), loaded when PELORIN_EDK2_PRINT_ORACLE
// names it, and the comparison of a debug record's two renderings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Host/Formats/StatusCodeDecoder.h"

namespace pelorin::test {

class Edk2PrintOracle {
 public:
  // The oracle PELORIN_EDK2_PRINT_ORACLE names, loaded once; nullptr when
  // the variable is unset. A set variable whose object does not load
  // aborts the process with the reason: a run that asked for the judge
  // never passes without it.
  static const Edk2PrintOracle *Get();

  struct Rendering {
    std::string bytes;     // what AsciiBSPrint wrote (its returned count of characters)
    unsigned asserts = 0;  // assertions the print library raised
    std::string firstAssert;
  };

  // EFI_DEBUG_INFO bytes (level, twelve slots, format) rendered as the
  // serial status-code handler does: AsciiBSPrint (Buffer, Size, Format,
  // slots). The bytes are copied so that the slots are 8-byte aligned;
  // pointers in the slots are dereferenced for real.
  Rendering Render(std::span<const std::uint8_t> debugInfo) const;

 private:
  using RenderFn = std::uint64_t (*)(const void *, char *, std::uint64_t, std::uint32_t *, const char **);
  explicit Edk2PrintOracle(RenderFn render) : render_(render) {}
  RenderFn render_;
};

struct Edk2Comparison {
  enum class Verdict { Agree, Differ, NotCompared };
  Verdict verdict = Verdict::NotCompared;
  std::string ours;    // our text with the serial handler's line ends
  std::string edk2;    // EDK II's bytes, Latin-1 as UTF-8
  std::string reason;  // why not compared, or where the texts part
};

// Renders `debugInfo` with the decoder (through `reader`) and with EDK II.
// Not compared, with the reason, where EDK II's rendering is a fault or is
// not what the record means:
//   - the record the decoder refuses: EDK II would read outside it (a
//     format without its NUL, an argument pointer that is not readable) or
//     take the format's own bytes as arguments (more than twelve slots);
//   - a string printed with a precision ("%.3a", "%.*s") whose character
//     after the precision is not readable: EDK II reads it all the same
//     (the first character for a precision of 0);
//   - a ',' flag: EDK II's print library reads a slot for it that no debug
//     library packs;
// and compared only up to 4096 characters where a width or precision is
// larger (the decoder caps them there, EDK II pads to its buffer's end).
// Characters are compared as EDK II writes them: the low byte of each
// (a UCS-2 surrogate, which the decoder shows as U+FFFD, matches any byte).
Edk2Comparison CompareWithEdk2(const Edk2PrintOracle &oracle, std::span<const std::uint8_t> debugInfo,
                               const host::MemoryReader &reader);

// For gtest: an agreement or a reason not to compare passes; a difference
// fails with both texts.
std::string Describe(const Edk2Comparison &comparison);

}  // namespace pelorin::test
