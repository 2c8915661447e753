// The host's status-code decoder over arbitrary records.
//
// Input: a selector, the record's type and value, an arena of memory the
// reader serves at a fixed emulated address, then the record. Depending on
// the selector the record is decoded whole (EFI_STATUS_CODE_DATA with its
// header), as the extended data of a debug or assertion record, or its
// bytes are rendered as a format over the arena's first twelve slots.
// Argument slots may be steered into the arena so that %a, %s, %g and %t
// read real bytes. The decoder may read only through the reader; the
// reader refuses anything outside the arena.
//
// With EDK II's print library loaded (PELORIN_EDK2_PRINT_ORACLE), every
// debug record is also rendered by it and the two texts must agree, except
// where EDK II's rendering is a fault (Tests/Edk2Oracle/Edk2PrintOracle.h).
// The arena's emulated addresses are then its real ones, since EDK II
// reads through the pointers directly.
#include <Uefi.h>

#include <algorithm>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Formats/StatusCodeDecoder.h"
#include "Tests/Edk2Oracle/Edk2PrintOracle.h"

namespace pelorin::fuzz {

namespace {
constexpr uint64_t kEmulatedArenaBase = 0x10000;
constexpr uint32_t kDebugCodeType = 0x00000003;
constexpr uint32_t kDebugCodeValue = 0x03050000;
constexpr uint32_t kAssertCodeType = 0x90000002;
constexpr uint32_t kAssertCodeValue = 0x03050007;
// Text a record can expand to: each byte of the format (Latin-1 gives two
// UTF-8 bytes), plus at most 4096 characters of up to three UTF-8 bytes
// for each conversion.
size_t MaxText(const std::vector<uint8_t> &record) {
  return record.size() * 2 + static_cast<size_t>(std::count(record.begin(), record.end(), '%')) * 3 * 4096 + 64;
}
}  // namespace

int FuzzStatusCodeDecoder(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t select = in.U8();
  uint32_t type = in.U32();
  uint32_t value = in.U32();
  const size_t arenaSize = in.U16() % 4096;
  const std::vector<uint8_t> arena = in.Bytes(arenaSize);
  auto rest = in.Rest();
  std::vector<uint8_t> record(rest.begin(), rest.end());
  const test::Edk2PrintOracle *oracle = test::Edk2PrintOracle::Get();
  const uint64_t kArenaBase = oracle != nullptr ? reinterpret_cast<uint64_t>(arena.data()) : kEmulatedArenaBase;

  unsigned reads = 0;
  const host::MemoryReader reader = [&arena, &reads, kArenaBase](uint64_t address, void *buffer, size_t count) {
    reads++;
    if (address < kArenaBase || address - kArenaBase > arena.size() || count > arena.size() - (address - kArenaBase)) {
      return false;
    }
    std::memcpy(buffer, arena.data() + (address - kArenaBase), count);
    return true;
  };

  if ((select & 0x04) != 0) {
    type = kDebugCodeType;
    value = kDebugCodeValue;
  } else if ((select & 0x08) != 0) {
    type = kAssertCodeType;
    value = kAssertCodeValue;
  }
  // Steer the argument slots of a debug record into the arena.
  const size_t slotBase = (select & 3) == 0 ? 20 + 4 : 4;
  if ((select & 0x10) != 0 && !arena.empty()) {
    for (size_t slot = 0; slot < 12 && slotBase + slot * 8 + 8 <= record.size(); slot++) {
      uint64_t v;
      std::memcpy(&v, record.data() + slotBase + slot * 8, 8);
      v = kArenaBase + v % arena.size();
      std::memcpy(record.data() + slotBase + slot * 8, &v, 8);
    }
  }

  std::optional<host::LogEntry> entry;
  switch (select & 3) {
    case 0:
      entry = host::DecodeStatusCodeData(type, value, record, reader);
      break;
    case 1:
      entry = host::DecodeStatusCode(type, value, host::kStatusCodeDataTypeDebugGuid, record, reader);
      break;
    case 2:
      entry = host::DecodeStatusCode(type, value, host::kStatusCodeSpecificDataGuid, record, reader);
      break;
    default: {
      std::string format(record.begin(), record.end());
      std::span<const uint8_t> slots(arena.data(), std::min<size_t>(arena.size(), 96));
      host::RenderResult result = host::RenderDebugFormat(format, slots, reader);
      FUZZ_CHECK(result.text.size() <= MaxText(record),
                 "rendered text of " + std::to_string(result.text.size()) + " bytes");
      FUZZ_CHECK(result.ok || !result.error.empty(), "a failed rendering without a reason");
      return 0;
    }
  }
  if (entry && entry->kind == host::LogEntry::Kind::Debug) {
    FUZZ_CHECK(entry->text.size() <= MaxText(record),
               "decoded text of " + std::to_string(entry->text.size()) + " bytes");
  }
  if (oracle != nullptr && (select & 3) != 2 && entry && entry->kind != host::LogEntry::Kind::Assert) {
    std::span<const uint8_t> debugInfo(record);
    if ((select & 3) == 0) {
      // The extended data as the decoder took it from the header.
      const size_t headerSize = record.size() >= 4 ? record[0] | (record[1] << 8) : 0;
      const size_t dataSize = record.size() >= 4 ? record[2] | (record[3] << 8) : 0;
      if (headerSize < 20 || headerSize + dataSize > record.size()) return 0;
      debugInfo = debugInfo.subspan(headerSize, dataSize);
    }
    auto comparison = test::CompareWithEdk2(*oracle, debugInfo, reader);
    FUZZ_CHECK(comparison.verdict != test::Edk2Comparison::Verdict::Differ, test::Describe(comparison));
  }
  return 0;
}

}  // namespace pelorin::fuzz
