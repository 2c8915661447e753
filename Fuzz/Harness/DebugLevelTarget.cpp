// The debug-level logic over arbitrary "DebugMessageConfig" data and HOB
// lists.
//
// Input: a control byte (variable services ready, variable present, the
// library's state, the TPL of the call), the level to start from, up to
// three HOBs (GUID HOBs of the debug GUID or another, or HOBs of other
// types, each with an arbitrary HobLength), then the variable's data (any
// size). The library's state is reset, the HOB list rebuilt, and
// GetDebugPrintErrorLevel called once; the level it returns and the state
// it leaves are compared with a model of the library.
extern "C" {
#include <Uefi.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include "Library/DebugMessageConfigLib/DebugMessageConfigLibInternal.h"
}

#include <cstdlib>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"

namespace pelorin::fuzz {

namespace {

using GetLevelFn = decltype(&GetDebugPrintErrorLevel);
using GetDebugMaskFn = decltype(&GetDebugMask);

constexpr EFI_GUID kDebugMessageConfigGuid = {
    0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};
constexpr EFI_GUID kOtherGuid = {0x77F7A464, 0x7409, 0x4A19, {0x8A, 0xAE, 0x3F, 0x36, 0xA2, 0x02, 0x8B, 0x93}};
constexpr uint32_t kBuildLevel = 0x8800004F;
constexpr size_t kRecordSize = 44;
constexpr EFI_TPL kTpls[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};
constexpr uint16_t kOtherHobTypes[] = {0x0002, 0x0003, 0x0005, 0x0006, 0x0004};

uint32_t Convert(const std::vector<uint8_t> &record) {
  static const uint32_t kCustomBits[] = {0x00000001, 0x00000002, 0x00000004, 0x00000008, 0x00000040, 0x00000080,
                                         0x00000100, 0x00000400, 0x00001000, 0x00004000, 0x00010000, 0x00020000,
                                         0x00080000, 0x00100000, 0x00200000, 0x00400000, 0x80000000};
  if (record[4] != 0) {
    uint32_t level = 0;
    for (size_t i = 0; i < std::size(kCustomBits); i++) {
      if (record[5 + i] != 0) {
        level |= kCustomBits[i];
      }
    }
    return level;
  }
  switch (record[0]) {
    case 0:
      return kBuildLevel;
    case 1:
      return 0x00000040;
    case 2:
      return 0x80000000;
    case 3:
      return 0x00000002;
    case 4:
      return 0xFFFFFFCF;
    default:
      return 0;
  }
}

// PELORIN_FUZZ_ALIGNED_HOBS=1 keeps every HobLength a multiple of 8, as
// HOB producers in firmware do; by default the lengths are
// arbitrary, as the platform allows.
bool AlignedHobsOnly() {
  static const bool aligned = [] {
    const char *value = std::getenv("PELORIN_FUZZ_ALIGNED_HOBS");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return aligned;
}

struct Hob {
  uint16_t type;
  uint16_t length;
  std::vector<uint8_t> body;  // after the generic header, as stored (cut or zero-filled to length)
};

}  // namespace

int FuzzDebugLevel(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t control = in.U8();
  const uint8_t state = in.U8();
  const uint32_t startLevel = in.U32();
  std::vector<Hob> hobs;
  const unsigned hobCount = in.U8() % 4;
  for (unsigned i = 0; i < hobCount; i++) {
    const uint8_t kind = in.U8();
    uint16_t length = in.U16();
    if ((kind & 0x04) != 0) {
      length = 32;
    } else if ((kind & 0x08) == 0) {
      length = static_cast<uint16_t>(8 + length % 64);
    } else {
      length = static_cast<uint16_t>(std::max<uint16_t>(length, 8));
    }
    if (AlignedHobsOnly()) {
      length = static_cast<uint16_t>(std::min<unsigned>((length + 7u) & ~7u, 0xFFF8u));
    }
    Hob hob;
    hob.length = length;
    const size_t dataSize = in.U8();
    std::vector<uint8_t> bytes = in.Bytes(dataSize);
    if ((kind & 0x01) == 0) {
      hob.type = 0x0004;
      const EFI_GUID &name = (kind & 0x02) == 0 ? kDebugMessageConfigGuid : kOtherGuid;
      hob.body.assign(reinterpret_cast<const uint8_t *>(&name), reinterpret_cast<const uint8_t *>(&name) + 16);
      hob.body.insert(hob.body.end(), bytes.begin(), bytes.end());
    } else {
      hob.type = kOtherHobTypes[(kind >> 4) % std::size(kOtherHobTypes)];
      hob.body = bytes;
    }
    hob.body.resize(length - 8, 0);
    hobs.push_back(std::move(hob));
  }
  const std::vector<uint8_t> variable = in.Bytes(in.U16() % 300);

  const bool available = (control & 0x01) == 0;
  const bool present = (control & 0x02) == 0;
  const bool tableNull = (state & 0x03) == 0x03;
  const bool startSettled = (state & 0x0C) == 0x0C;
  const bool bootServicesEnded = (state & 0x30) == 0x30;
  const EFI_TPL tpl = kTpls[(control >> 6) & 3];

  Session &s = AcquireSession("debuglevel", {});
  auto &variables = s.platform.Variables();
  variables.SetAvailable(true);
  variables.Remove("DebugMessageConfig", kDebugMessageConfigGuid);
  if (present) {
    variables.Set("DebugMessageConfig", kDebugMessageConfigGuid, variable);
  }
  variables.SetAvailable(available);
  auto &list = s.platform.Hobs();
  list.Clear();
  for (const Hob &hob : hobs) {
    list.AddRawHob(hob.type, hob.body, hob.length);
  }

  // The library's state, as the constructor leaves it (or as the control
  // byte says).
  auto *level = s.Symbol<UINT32 *>("mModuleErrorLevel");
  auto *settled = s.Symbol<BOOLEAN *>("mErrorLevelSettled");
  auto **table = s.Symbol<EFI_SYSTEM_TABLE **>("mDebugLevelSystemTable");
  auto *ended = s.Symbol<BOOLEAN *>("mDebugLevelBootServicesEnded");
  *s.Symbol<VOID **>("mHobList") = const_cast<uint8_t *>(list.Data());
  *level = startLevel;
  *settled = startSettled ? TRUE : FALSE;
  *table = tableNull ? nullptr : s.platform.SystemTable();
  *ended = bootServicesEnded ? TRUE : FALSE;

  // The model.
  uint32_t expectedLevel = startLevel;
  bool expectedSettled = startSettled;
  uint32_t returned = startLevel;
  if (tableNull) {
    returned = kBuildLevel;
  } else if (startSettled || bootServicesEnded || tpl > TPL_CALLBACK) {
    returned = startLevel;
  } else if (!available) {
    for (const Hob &hob : hobs) {
      if (hob.type == 0x0004 && hob.length >= 24 && std::memcmp(hob.body.data(), &kDebugMessageConfigGuid, 16) == 0) {
        if (hob.length == 32) {
          std::memcpy(&expectedLevel, hob.body.data() + 16, 4);
          expectedSettled = true;
        }
        break;
      }
    }
    returned = expectedLevel;
  } else {
    expectedSettled = true;
    if (present && variable.size() <= kRecordSize) {
      std::vector<uint8_t> record(variable);
      record.resize(kRecordSize, 0);
      expectedLevel = Convert(record);
    }
    returned = expectedLevel;
  }

  const unsigned readsBefore = s.platform.CallCount("RT.GetVariable");
  const EFI_TPL old = s.platform.RaiseTplForTest(tpl);
  const UINT32 got = s.image->Invoke([&] { return s.Symbol<GetLevelFn>("GetDebugPrintErrorLevel")(); });
  s.platform.RestoreTplForTest(old);
  variables.SetAvailable(true);

  char text[160];
  std::snprintf(text, sizeof(text), "level 0x%08X (state 0x%08X, settled %d), expected 0x%08X (0x%08X, %d)", got,
                *level, *settled, returned, expectedLevel, expectedSettled ? 1 : 0);
  FUZZ_CHECK(got == returned && *level == expectedLevel && (*settled != 0) == expectedSettled, text);
  const bool mayRead = !tableNull && !startSettled && !bootServicesEnded && tpl <= TPL_CALLBACK;
  FUZZ_CHECK(s.platform.CallCount("RT.GetVariable") - readsBefore == (mayRead ? 1u : 0u), "variable reads");

  if (expectedSettled && !tableNull) {
    // A settled level answers without reading anything.
    const unsigned before = s.platform.CallCount("RT.GetVariable");
    const UINT32 again = s.image->Invoke([&] { return s.Symbol<GetLevelFn>("GetDebugPrintErrorLevel")(); });
    FUZZ_CHECK(again == expectedLevel && s.platform.CallCount("RT.GetVariable") == before, "settled level re-read");
  }
  UINTN mask = 0;
  EFI_STATUS status = s.Symbol<GetDebugMaskFn>("GetDebugMask")(nullptr, &mask);
  FUZZ_CHECK(status == EFI_SUCCESS && mask == *level, "GetDebugMask");

  // Leave the library settled at the build level for whatever runs next.
  *level = kBuildLevel;
  *settled = TRUE;
  *table = s.platform.SystemTable();
  *ended = FALSE;
  return 0;
}

}  // namespace pelorin::fuzz
