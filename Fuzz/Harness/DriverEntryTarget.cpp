// The driver's entry function over arbitrary "Setup" and "ApeiConfig"
// variables (any size, present or not, changing between two reads) and
// APEI PCD databases (each of the five PCDs present or not, of its own
// type or another, of its own size or another).
//
// The image's library constructors ran once when the session started;
// every run resets the variables and the PCD database and calls
// TavrinWheaPelorin again. Checked on every run: nothing the entry
// function allocated stays allocated; a "Setup" that cannot be read ends
// the run with an error before any PCD is written; the APEI platform
// support protocol is installed exactly when the enable PCD reads TRUE,
// and a failed install is returned, never turned into success. Without
// changing variables the PCD values and the status are compared with a
// model of the publisher.
extern "C" {
#include <Uefi.h>
#include "Whea/Pelorin/Pelorin.h"
}

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::fuzz {

namespace {

namespace d = host::defaults;
using EntryFn = decltype(&TavrinWheaPelorin);

constexpr size_t kSnapshotSize = 230;
constexpr size_t kConfigBufferSize = 32;
constexpr host::PcdType kTypes[] = {host::PcdType::Bool, host::PcdType::Uint8, host::PcdType::Uint16,
                                    host::PcdType::Uint32, host::PcdType::Uint64};

struct ApeiPcd {
  UINTN token;
  host::PcdType type;  // the type the driver writes it with
};
constexpr ApeiPcd kPcds[] = {
    {d::kTokenApeiEnable, host::PcdType::Bool},        {d::kTokenApeiErrorInjectType, host::PcdType::Uint16},
    {d::kTokenApeiDefrag, host::PcdType::Uint8},       {d::kTokenApeiAcpiVersion, host::PcdType::Uint8},
    {d::kTokenApeiUefiVersion, host::PcdType::Uint16},
};

size_t ApeiProtocols(const host::Platform &platform) {
  size_t count = 0;
  for (const auto &record : platform.Protocols().Records()) {
    count += host::GuidEqual(record.guid, d::kApeiPlatformSupportProtocol) ? 1 : 0;
  }
  return count;
}

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

int FuzzDriverEntry(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t control = in.U8();
  const uint8_t pcdMask = in.U8();
  struct Defined {
    bool present;
    host::PcdType type;
    uint64_t value;
  } defined[5];
  for (size_t i = 0; i < 5; i++) {
    const uint8_t pick = in.U8();
    defined[i].present = (pcdMask & (1u << i)) == 0;
    defined[i].type = (pick & 0x80) == 0 ? kPcds[i].type : kTypes[pick % std::size(kTypes)];
    defined[i].value = in.U16();
    if (defined[i].type == host::PcdType::Bool) {
      defined[i].value = defined[i].value != 0 ? 1 : 0;  // as the database stores a BOOLEAN
    }
  }
  const std::vector<uint8_t> setup = in.Bytes(in.U16() % 1024);
  const std::vector<uint8_t> config = in.Bytes(in.U8() % 80);
  const std::vector<uint8_t> changed = in.Bytes(in.U16() % 600);

  const bool setupPresent = (control & 0x01) == 0;
  const bool configPresent = (control & 0x02) == 0;
  const bool available = (control & 0x0C) != 0x0C;
  const bool setupChanges = (control & 0x10) != 0;
  const bool configChanges = (control & 0x20) != 0;
  const bool installFails = (control & 0xC0) == 0xC0;

  Session &s = AcquireSession("driverentry", {});
  auto &variables = s.platform.Variables();
  variables.Clear();
  if (setupPresent) {
    variables.Set(d::kSetupName, d::kKernelSetupVariable, setup);
  }
  if (configPresent) {
    variables.Set(d::kApeiConfigName, d::kApeiConfigVariable, config);
  }
  if (setupChanges) {
    variables.ChangeAfterReads(d::kSetupName, d::kKernelSetupVariable, 1, changed);
  }
  if (configChanges) {
    variables.ChangeAfterReads(d::kApeiConfigName, d::kApeiConfigVariable, 1, changed);
  }
  variables.SetAvailable(available);
  auto &pcds = s.platform.Pcds();
  pcds.Clear();
  for (size_t i = 0; i < 5; i++) {
    if (defined[i].present) {
      pcds.Define(d::kApeiPcdTokenSpace, kPcds[i].token, defined[i].type, defined[i].value);
    }
  }
  auto &faults = s.platform.Faults();
  faults.Clear();
  if (installFails) {
    faults.Fail("BS.InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, d::kApeiPlatformSupportProtocol);
  }

  const host::PoolUsage poolBefore = s.ImagePool();
  const size_t poolErrorsBefore = s.platform.PoolErrors().size();
  const size_t protocolsBefore = ApeiProtocols(s.platform);
  const EFI_STATUS status = s.image->Invoke(
      [&] { return s.Symbol<EntryFn>("TavrinWheaPelorin")(s.image->Handle(), s.platform.SystemTable()); });
  const bool installFaulted = !faults.Hits().empty();
  faults.Clear();
  variables.SetAvailable(true);
  const size_t installed = ApeiProtocols(s.platform) - protocolsBefore;
  for (const auto &record : s.platform.Protocols().Records()) {
    if (host::GuidEqual(record.guid, d::kApeiPlatformSupportProtocol)) {
      s.platform.Protocols().Uninstall(record.handle, &record.guid, record.interface);
    }
  }

  FUZZ_CHECK(s.ImagePool() == poolBefore, "the entry function left pool allocated");
  FUZZ_CHECK(s.platform.PoolErrors().size() == poolErrorsBefore, "the entry function freed pool it did not own");

  unsigned writes = 0;
  for (const auto &entry : pcds.Entries()) {
    writes += entry.setCount;
  }
  const host::PcdEntry *enable = pcds.Find(d::kApeiPcdTokenSpace, d::kTokenApeiEnable);
  const bool enabled = enable != nullptr && static_cast<BOOLEAN>(enable->value) != 0;

  // "Setup" that cannot be read: an error, and nothing published.
  // (A variable of no bytes answers the size probe with EFI_INVALID_PARAMETER.)
  const bool setupReadable = available && setupPresent && !setup.empty() && !setupChanges;
  if (!setupChanges && !setupReadable) {
    FUZZ_CHECK(EFI_ERROR(status), "unreadable Setup gave " + Hex(status));
  }
  if (!setupChanges && !setupReadable) {
    FUZZ_CHECK(writes == 0 && installed == 0, "something was published without Setup");
    return 0;
  }

  // The marker protocol follows the enable PCD; a failed install is an error.
  if (status == EFI_SUCCESS && enabled) {
    FUZZ_CHECK(installed == 1, "EFI_SUCCESS with the enable PCD TRUE but no APEI protocol");
  }
  if (installFaulted) {
    FUZZ_CHECK(status == EFI_OUT_OF_RESOURCES, "failed protocol install returned " + Hex(status));
  }
  if (!enabled) {
    FUZZ_CHECK(installed == 0, "APEI protocol installed with the enable PCD FALSE");
  }
  if (setupChanges || configChanges) {
    return 0;
  }

  // The publisher's model.
  const bool configRead = available && configPresent && !config.empty();
  std::vector<uint8_t> record(config.begin(), config.begin() + std::min(config.size(), kConfigBufferSize));
  record.resize(kConfigBufferSize, 0);
  const uint8_t acpiVersion = setup.size() > 0x60 && 0x60 < kSnapshotSize ? setup[0x60] : 0;
  // The platform's database keeps a BOOLEAN as the byte it was set to.
  const uint64_t values[5] = {record[0], static_cast<uint64_t>(record[1] | (record[2] << 8)), record[3], acpiVersion,
                              record[4] == 1 ? 0x203u : 0x201u};
  EFI_STATUS lastWrite = EFI_SUCCESS;
  for (size_t i = 0; i < 5; i++) {
    const host::PcdEntry *entry = pcds.Find(d::kApeiPcdTokenSpace, kPcds[i].token);
    // The database takes a value of the PCD's size, whatever its type.
    const bool written =
        configRead && defined[i].present && host::PcdTypeSize(defined[i].type) == host::PcdTypeSize(kPcds[i].type);
    if (!defined[i].present) {
      continue;
    }
    const uint64_t want = written ? values[i] : defined[i].value;
    FUZZ_CHECK(entry != nullptr && entry->value == want,
               "PCD " + std::to_string(i) + " holds " + Hex(entry->value) + ", expected " + Hex(want));
    if (i == 4) {
      lastWrite = written ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
  }
  if (!defined[4].present) {
    lastWrite = EFI_NOT_FOUND;
  }
  EFI_STATUS expected;
  if (enabled) {
    expected = installFaulted ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  } else if (!configRead) {
    expected = configPresent ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  } else {
    expected = lastWrite;
  }
  FUZZ_CHECK(status == expected, "entry status " + Hex(status) + ", expected " + Hex(expected));
  return 0;
}

}  // namespace pelorin::fuzz
