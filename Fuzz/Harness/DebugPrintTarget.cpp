// DebugPrint over arbitrary formats and arguments.
//
// Input: a control byte (bit 0 the BIOS data area's suppression flag,
// bits 1-3 the first serial port's base, bit 7 a 64-bit message level),
// the module's debug level, the message level, sixteen argument
// descriptors (a small value, a 64-bit value, or one of a fixed set of
// valid strings, GUIDs and times), then the format. The module's DebugPrint
// is called with the format and sixteen UINTN arguments; the record it
// reports is compared byte for byte with the EFI_DEBUG_INFO record a
// model packs from the same format, and decoded by the host's decoder.
#include <Uefi.h>

#include <algorithm>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Formats/StatusCodeDecoder.h"

namespace pelorin::fuzz {

namespace {

// DebugPrint as the debug library class declares it.
extern "C" VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
using DebugPrintFn = decltype(&DebugPrint);

constexpr size_t kArguments = 16;
constexpr size_t kSlots = 12;
constexpr size_t kFixedSize = 104;
constexpr size_t kMaxReport = 208;
constexpr size_t kMaxFormat = 240;
constexpr uint32_t kDebugCodeType = 0x00000003;
constexpr uint32_t kDebugCodeValue = 0x03050000;
constexpr uint32_t kAssertCodeType = 0x90000002;
constexpr uint16_t kEbdaSegment = 0x9FC0;
// The first serial port's base: the four standard bases, values one bit
// away from them, and values that are no serial base.
constexpr uint16_t kSerialBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x2F0, 0x3F9, 0x1234, 0};
constexpr uint16_t kStandardSerialBases[] = {0x2E8, 0x2F8, 0x3E8, 0x3F8};

const char kAscii[] = "Pelorin flash region";
const char16_t kUcs2[] = u"Pelorin";
const EFI_GUID kGuid = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
const EFI_TIME kTime = {2024, 2, 29, 23, 59, 58, 0, 0, 0, 0, 0};
char gLongAscii[5000];

uintptr_t SafePointer(unsigned index) {
  switch (index % 6) {
    case 0:
      return reinterpret_cast<uintptr_t>(kAscii);
    case 1:
      return reinterpret_cast<uintptr_t>(kUcs2);
    case 2:
      return reinterpret_cast<uintptr_t>(&kGuid);
    case 3:
      return reinterpret_cast<uintptr_t>(&kTime);
    case 4:
      return reinterpret_cast<uintptr_t>(gLongAscii);
    default:
      return 0;
  }
}

// The argument slots the module packs for `format`; nullopt when the
// format takes more than twelve.
std::optional<std::vector<uint64_t>> PackSlots(const char *format, const uint64_t *arguments) {
  std::vector<uint64_t> slots;
  size_t next = 0;
  auto take = [&](bool wide) {
    uint64_t value = next < kArguments ? arguments[next] : 0;
    next++;
    slots.push_back(wide ? value : (value & 0xFFFFFFFFu));
  };
  for (const char *f = format; *f != '\0'; f++) {
    if (*f != '%') {
      continue;
    }
    bool wide = false;
    for (f++;; f++) {
      const char c = *f;
      if (c == ' ' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        continue;
      }
      if (c == 'l' || c == 'L') {
        wide = true;
        continue;
      }
      if (c == '*') {
        take(true);
        continue;
      }
      break;
    }
    const char conversion = *f;
    if (conversion == '\0') {
      f--;
    }
    if (conversion == 'X' || conversion == 'x' || conversion == 'd' || conversion == 'u') {
      take(wide);
    } else if (std::strchr("psSagtcr", conversion) != nullptr && conversion != '\0') {
      take(true);
    }
    if (slots.size() > kSlots) {
      return std::nullopt;
    }
  }
  return slots;
}

Session &DebugPrintSession() {
  SessionSetup setup;
  setup.keepRecords = true;
  setup.beforeStart = [](Session &) {
    std::memset(gLongAscii, 'L', sizeof(gLongAscii) - 1);
    gLongAscii[sizeof(gLongAscii) - 1] = '\0';
  };
  return AcquireSession("debugprint", setup);
}

}  // namespace

int FuzzDebugPrint(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t control = in.U8();
  const uint32_t moduleLevel = in.U32();
  const uint64_t messageLevel = in.U32() | (static_cast<uint64_t>((control & 0x80) != 0 ? in.U32() : 0) << 32);
  uint64_t arguments[kArguments];
  for (auto &argument : arguments) {
    const uint8_t descriptor = in.U8();
    if (descriptor < 0x80) {
      argument = descriptor;
    } else if (descriptor < 0xC0) {
      argument = in.U64();
    } else {
      argument = SafePointer(descriptor);
    }
  }
  auto rest = in.Take(kMaxFormat);
  std::string text(rest.begin(), rest.end());
  text = text.substr(0, text.find('\0'));
  auto format = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(format.get(), text.c_str(), text.size() + 1);

  Session &s = DebugPrintSession();
  const bool flag = (control & 0x01) != 0;
  const uint16_t serial = kSerialBases[(control >> 1) & 7];
  s.platform.WriteLowMemory16(0x40E, kEbdaSegment);
  s.platform.WriteLowMemory8(static_cast<uint64_t>(kEbdaSegment) * 16 + 0x116, flag ? 1 : 0);
  s.platform.WriteLowMemory16(0x400, serial);
  *s.Symbol<UINT32 *>("mModuleErrorLevel") = moduleLevel;
  *s.Symbol<BOOLEAN *>("mErrorLevelSettled") = TRUE;

  s.records.clear();
  const host::PoolUsage poolBefore = s.ImagePool();
  auto print = s.Symbol<DebugPrintFn>("DebugPrint");
  s.image->Invoke([&] {
    print(messageLevel, format.get(), arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
          arguments[5], arguments[6], arguments[7], arguments[8], arguments[9], arguments[10], arguments[11],
          arguments[12], arguments[13], arguments[14], arguments[15]);
  });
  s.platform.WriteLowMemory8(static_cast<uint64_t>(kEbdaSegment) * 16 + 0x116, 0);
  FUZZ_CHECK(s.ImagePool() == poolBefore, "DebugPrint left pool allocated");

  const bool suppressed = flag && std::find(std::begin(kStandardSerialBases), std::end(kStandardSerialBases), serial) !=
                                      std::end(kStandardSerialBases);
  const bool passes = (messageLevel & moduleLevel) != 0;
  const size_t total = kFixedSize + text.size() + 1;
  if (suppressed || !passes || total > kMaxReport) {
    FUZZ_CHECK(s.records.empty(), "a message that must be dropped was reported");
    return 0;
  }
  auto slots = PackSlots(format.get(), arguments);
  if (!slots) {
    // Too many arguments: no message, only the assertion (which the
    // suppression flag alone silences).
    FUZZ_CHECK(s.records.size() == (flag ? 0u : 1u), "records for a message with too many arguments");
    if (!s.records.empty()) {
      FUZZ_CHECK(s.records[0].type == kAssertCodeType, "the record is not an assertion");
    }
    return 0;
  }
  FUZZ_CHECK(s.records.size() == 1, std::to_string(s.records.size()) + " records for one message");
  const host::StatusCodeRecord &record = s.records[0];
  FUZZ_CHECK(record.type == kDebugCodeType && record.value == kDebugCodeValue, "debug record code");
  FUZZ_CHECK(host::GuidEqual(record.dataType, host::kStatusCodeDataTypeDebugGuid), "debug record data type");
  std::vector<uint8_t> expected(total, 0);
  const uint32_t level32 = static_cast<uint32_t>(messageLevel);
  std::memcpy(expected.data(), &level32, 4);
  if (!slots->empty()) {
    std::memcpy(expected.data() + 4, slots->data(), slots->size() * 8);
  }
  std::memcpy(expected.data() + 100, text.c_str(), text.size() + 1);
  FUZZ_CHECK(record.data == expected, "the debug record differs from the packed model");

  // The platform's decoder must take any record the module sends.
  auto entry =
      host::DecodeStatusCode(record.type, record.value, record.dataType, record.data, host::ProcessMemoryReader());
  FUZZ_CHECK(entry.has_value(), "the decoder did not recognise a debug record");
  return 0;
}

}  // namespace pelorin::fuzz
