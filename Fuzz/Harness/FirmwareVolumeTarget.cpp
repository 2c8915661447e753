// InstallApeiSsdt over hostile firmware volumes.
//
// Input byte 0 picks the mode, byte 1 the platform faults:
//   even mode: the rest is a firmware volume image; when the platform's
//     strict parser accepts it, it is installed as the only FV2 instance
//     (after an optional decoy volume without the file);
//   odd mode: one to four scripted FV2 instances whose ReadFile statuses
//     and ReadSection answers (status, size, bytes) come from the input,
//     so that section sizes the parser would never let through reach the
//     installer.
// The installer's status and the tables it hands to the ACPI table
// protocol are compared with a model of its algorithm; every buffer it
// receives must be given back.
extern "C" {
#include <PiDxe.h>
#include <Protocol/FirmwareVolume2.h>
#include "Whea/Pelorin/Pelorin.h"
}

#include <optional>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::fuzz {

namespace {

namespace d = host::defaults;
using InstallApeiSsdtFn = decltype(&InstallApeiSsdt);

// Picked by index modulo the table size. The two EFI_WARN_ values are neither EFI_SUCCESS nor
// errors to EFI_ERROR, so they tell a caller that tests one from a caller that tests the other.
constexpr EFI_STATUS kStatuses[] = {
    EFI_SUCCESS,
    EFI_NOT_FOUND,
    EFI_DEVICE_ERROR,
    EFI_OUT_OF_RESOURCES,
    EFI_ACCESS_DENIED,
    EFI_WARN_BUFFER_TOO_SMALL,
    EFI_WARN_UNKNOWN_GLYPH,
    EFI_BUFFER_TOO_SMALL,
    EFI_INVALID_PARAMETER,
    EFI_VOLUME_CORRUPTED,
};
// Counts list entries, not sections. In even mode the failing read that ends the list is an entry
// too, so a file of 63 readable RAW sections gives 64 entries and is still followed, while one of
// 64 is not.
constexpr size_t kMaxSections = 64;
constexpr uint32_t kAcpiHeaderSize = 36;
// Signature (4), Length (4), Revision (1), Checksum (1) and OEM ID (6) come before the OEM table
// ID in an ACPI table header.
constexpr size_t kOemTableIdOffset = 16;

// One ReadSection answer. With nullBuffer set the call does not fail but hands out no buffer, and
// in odd mode the size of data is still reported as the section's size.
struct ModelSection {
  EFI_STATUS status = EFI_SUCCESS;
  bool nullBuffer = false;
  std::vector<uint8_t> data;
};

struct ModelVolume {
  bool handleFails = false;
  EFI_STATUS readFile = EFI_NOT_FOUND;
};

// What the fault byte selects. Model reads these fields and the fault setup applies the same ones,
// so a new fault has to be added in both places.
struct PlatformChoice {
  bool locateFails = false;
  bool acpiPresent = true;
  unsigned acpiFailNth = 0;  // 0: no install fails
  EFI_STATUS acpiFailStatus = EFI_OUT_OF_RESOURCES;
};

// The tables are those accepted before the run ended, in install order. They count even when
// status is an error.
struct Expectation {
  EFI_STATUS status = EFI_NOT_FOUND;
  std::vector<std::vector<uint8_t>> tables;
};

// Walks the volumes to the first whose ReadFile gives exactly EFI_SUCCESS, then its sections in
// order until one of them ends the run. No path returns EFI_SUCCESS: a run that installs every
// table still ends with the status of the read past the last section, normally EFI_NOT_FOUND.
Expectation Model(const std::vector<ModelVolume> &volumes, const std::vector<ModelSection> &sections,
                  const PlatformChoice &platform) {
  Expectation e;
  int used = -1;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (!platform.locateFails) {
    for (size_t i = 0; i < volumes.size(); i++) {
      // A volume whose protocol cannot be opened leaves used and status as they were, so it never
      // hides the answer of an earlier volume.
      if (volumes[i].handleFails) {
        continue;
      }
      used = static_cast<int>(i);
      // The last opened volume decides the status when none succeeds: EFI_NOT_FOUND followed by
      // EFI_DEVICE_ERROR gives EFI_DEVICE_ERROR. A warning does not stop the search either.
      status = volumes[i].readFile;
      if (status == EFI_SUCCESS) {
        break;
      }
    }
  }
  // Either no handles were located or none of them could be opened.
  if (used < 0) {
    e.status = EFI_NOT_FOUND;
    return e;
  }
  if (status != EFI_SUCCESS) {
    e.status = status;
    return e;
  }
  if (!platform.acpiPresent) {
    e.status = EFI_NOT_FOUND;
    return e;
  }
  unsigned installs = 0;
  for (size_t k = 0;; k++) {
    ModelSection end;
    end.status = EFI_NOT_FOUND;
    const ModelSection &s = k < sections.size() ? sections[k] : end;
    EFI_STATUS st = s.status;
    // A warning still has its contents examined. If the section is a matching table, the install
    // status replaces the warning and the loop goes on; if not, the warning itself ends the run.
    if (!EFI_ERROR(st)) {
      // Eight bytes are needed to hold the signature and Length. A shorter section ends the run
      // instead of being skipped, and tables installed before it stay in the expectation.
      if (s.nullBuffer || s.data.size() < 8) {
        e.status = EFI_BUFFER_TOO_SMALL;
        return e;
      }
      // The whole ID must lie inside the section, so 8 to 23 bytes never match and a section that
      // read with EFI_SUCCESS is passed over.
      if (s.data.size() >= kOemTableIdOffset + 8 &&
          std::memcmp(s.data.data() + kOemTableIdOffset, "ApeiSsdt", 8) == 0) {
        uint32_t length;
        std::memcpy(&length, s.data.data() + 4, 4);
        // Checked before the install is counted: a 40-byte section with Length 41 ends here
        // without a call to the ACPI table protocol.
        if (length > s.data.size()) {
          e.status = EFI_BAD_BUFFER_SIZE;
          return e;
        }
        // Counts attempts, including refused ones, to stay in step with the fault that fails the
        // nth InstallAcpiTable call. Counting starts at 1, so acpiFailNth 0 never matches.
        installs++;
        if (installs == platform.acpiFailNth) {
          st = platform.acpiFailStatus;
        } else if (length < kAcpiHeaderSize) {
          st = EFI_INVALID_PARAMETER;  // the ACPI table protocol refuses a table without its header
        } else {
          st = EFI_SUCCESS;
          // Only Length bytes belong to the table: a 100-byte section with Length 60 gives its
          // first 60 bytes.
          e.tables.emplace_back(s.data.begin(), s.data.begin() + length);
        }
      }
    }
    if (st != EFI_SUCCESS) {
      e.status = st;
      return e;
    }
  }
}

// --- Scripted FV2 instances -----------------------------------------------------------------
struct FakeVolume {
  // Must stay the first member: the fake services get a pointer to it as This and cast that back
  // to FakeVolume.
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
  size_t index;
};

// The script the fake services answer from, set anew before each odd-mode run. The sections are
// shared by all fake volumes, since only one volume's sections may be read in a run.
std::vector<ModelVolume> gScriptVolumes;
std::vector<ModelSection> gScriptSections;
size_t gNextInstance = 0;

EFI_STATUS EFIAPI FakeReadFile(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                               IN OUT VOID **Buffer, IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType,
                               OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes, OUT UINT32 *AuthenticationStatus) {
  const auto *fake = reinterpret_cast<const FakeVolume *>(This);
  FUZZ_CHECK(NameGuid != nullptr && host::GuidEqual(*NameGuid, d::kApeiSsdtFile), "ReadFile of another file");
  FUZZ_CHECK(
      BufferSize != nullptr && FoundType != nullptr && FileAttributes != nullptr && AuthenticationStatus != nullptr,
      "ReadFile without its outputs");
  EFI_STATUS status = gScriptVolumes[fake->index].readFile;
  // A warning fills the outputs as well, so the caller cannot tell it from success by them. No
  // buffer is ever handed out here.
  if (!EFI_ERROR(status)) {
    FUZZ_CHECK(Buffer == nullptr || *Buffer == nullptr, "ReadFile probe with a buffer");
    *BufferSize = 0x100;
    *FoundType = EFI_FV_FILETYPE_FREEFORM;
    *FileAttributes = 0;
    *AuthenticationStatus = 0;
  }
  return status;
}

EFI_STATUS EFIAPI FakeReadSection(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                  IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                  IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus) {
  // A warning from ReadFile counts as a failure here, as it does in Model.
  FUZZ_CHECK(gScriptVolumes[reinterpret_cast<const FakeVolume *>(This)->index].readFile == EFI_SUCCESS,
             "ReadSection on a volume whose ReadFile failed");
  FUZZ_CHECK(NameGuid != nullptr && host::GuidEqual(*NameGuid, d::kApeiSsdtFile), "ReadSection of another file");
  FUZZ_CHECK(SectionType == EFI_SECTION_RAW, "ReadSection of a section type other than RAW");
  // Instances must be asked for as 0, 1, 2 and so on, with no repeat or gap; failing reads advance
  // the count too.
  FUZZ_CHECK(SectionInstance == gNextInstance,
             "ReadSection instance " + std::to_string(SectionInstance) + ", expected " + std::to_string(gNextInstance));
  FUZZ_CHECK(Buffer != nullptr && *Buffer == nullptr, "ReadSection without a NULL buffer to allocate");
  FUZZ_CHECK(BufferSize != nullptr && AuthenticationStatus != nullptr, "ReadSection without its outputs");
  gNextInstance++;
  if (SectionInstance >= gScriptSections.size()) {
    return EFI_NOT_FOUND;
  }
  const ModelSection &s = gScriptSections[SectionInstance];
  // A failing read leaves the buffer pointer and the size untouched.
  if (EFI_ERROR(s.status)) {
    return s.status;
  }
  *AuthenticationStatus = 0;
  if (s.nullBuffer) {
    *BufferSize = s.data.size();
    return s.status;
  }
  EFI_BOOT_SERVICES *bs = host::Platform::Current().BootServices();
  // The buffer comes from boot services pool and passes to the caller, which has to free it. An
  // empty section gets an allocation of zero bytes, which is a different case from nullBuffer.
  EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, s.data.size(), Buffer);
  FUZZ_CHECK(!EFI_ERROR(status), "section allocation failed");
  if (!s.data.empty()) {
    std::memcpy(*Buffer, s.data.data(), s.data.size());
  }
  *BufferSize = s.data.size();
  return s.status;
}

// Four is the largest count the mode byte can select. Static storage keeps the installed interface
// pointers valid for the whole run.
FakeVolume gFakes[4];

// --- Session -----------------------------------------------------------------------------------
std::vector<uint8_t> gDecoyImage;

Session &FvSession() {
  SessionSetup setup;
  // Takes away the volumes the session came with, so that the installer sees only those a run
  // installs. The decoy image is built once and kept.
  setup.afterStart = [](Session &s) {
    host::RemoveVolumes(s.platform, s.resources);
    if (gDecoyImage.empty()) {
      host::FvSpec spec;
      host::FvFileSpec other;
      other.name = {0x0B1E5A11, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
      other.type = host::fv::kFileTypeFreeform;
      other.sections.push_back({});
      other.sections[0].data = {1, 2, 3, 4, 5, 6, 7, 8};
      spec.files.push_back(other);
      gDecoyImage = host::BuildFv(spec);
    }
  };
  return AcquireSession("fv", setup);
}

// Builds one section's contents. When the input runs out early the remaining bytes stay zero, so
// the size is kept.
std::vector<uint8_t> SectionBytes(FuzzInput &in, uint8_t select) {
  size_t size = in.U16() % 600;
  if ((select & 0x40) != 0) {
    size %= 40;  // around the 8- and 24-byte limits
  }
  std::vector<uint8_t> data(size, 0);
  auto bytes = in.Take(size);
  std::copy(bytes.begin(), bytes.end(), data.begin());
  if ((select & 0x04) != 0) {
    // A table header cut where the section ends: "SSDT", Length (exact,
    // one more, or one less) and as much of the OEM table ID "ApeiSsdt"
    // as fits. A section of 17 to 23 bytes thus matches the ID up to its
    // last byte, and a compare that does not stop at the section's end
    // reads past it.
    const uint8_t header[] = {'S', 'S', 'D', 'T'};
    if (size > 0) {
      std::memcpy(data.data(), header, std::min<size_t>(4, size));
    }
    // For 100 bytes, select 0x04 gives Length 100, 0x0C gives 101 (refused as larger than the
    // section) and 0x14 gives 99 (the last byte is left out of the table). With both bits set they
    // cancel. For size 0 the subtraction can wrap, but Length is only stored from 8 bytes up.
    uint32_t length = static_cast<uint32_t>(size) + ((select & 0x08) != 0 ? 1 : 0) - ((select & 0x10) != 0 ? 1 : 0);
    if (size >= 8) {
      std::memcpy(data.data() + 4, &length, 4);
    }
    if (size > kOemTableIdOffset) {
      // A 20-byte section gets just "Apei".
      std::memcpy(data.data() + kOemTableIdOffset, "ApeiSsdt", std::min<size_t>(8, size - kOemTableIdOffset));
    }
  }
  return data;
}

}  // namespace

int FuzzFirmwareVolume(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.U8();
  const uint8_t faultChoice = in.U8();
  Session &s = FvSession();

  PlatformChoice platform;
  // Needs both bits, so only a quarter of the fault bytes stop the run at its first step; the
  // missing ACPI protocol below is limited the same way.
  platform.locateFails = (faultChoice & 0x80) != 0 && (faultChoice & 0x40) != 0;
  platform.acpiPresent = (faultChoice & 0x03) != 0x03;
  platform.acpiFailNth = (faultChoice >> 2) & 3;
  platform.acpiFailStatus = (faultChoice & 0x10) != 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  const unsigned handleFailNth = (faultChoice & 0x20) != 0 ? 1 : 0;

  std::vector<ModelVolume> volumes;
  std::vector<ModelSection> sections;
  std::vector<std::unique_ptr<host::Fv2Volume>> realVolumes;
  std::vector<std::pair<EFI_HANDLE, void *>> installed;

  if ((mode & 1) == 0) {
    auto image = in.Rest();
    std::optional<host::ParsedFv> parsed = host::ParseFv(image);
    if (!parsed) {
      // Nothing has been installed or faulted yet, so there is nothing to undo.
      return 0;
    }
    if ((mode & 2) != 0) {
      auto decoy = host::ParseFv(gDecoyImage);
      realVolumes.push_back(std::make_unique<host::Fv2Volume>(std::move(*decoy)));
    }
    realVolumes.push_back(std::make_unique<host::Fv2Volume>(std::move(*parsed)));
    // What the volumes answer, read through their own services.
    EFI_BOOT_SERVICES *bs = s.platform.BootServices();
    for (auto &v : realVolumes) {
      ModelVolume m;
      UINTN fileSize = 0;
      EFI_FV_FILETYPE type = 0;
      EFI_FV_FILE_ATTRIBUTES attributes = 0;
      UINT32 authentication = 0;
      // With no buffer argument only the file's size, type and attributes are asked for, so there
      // is nothing to free.
      m.readFile = v->ReadFile(&d::kApeiSsdtFile, nullptr, &fileSize, &type, &attributes, &authentication);
      volumes.push_back(m);
    }
    for (size_t i = 0; i < realVolumes.size(); i++) {
      // The same test as in Model, so the sections gathered belong to the volume Model settles on.
      if (volumes[i].readFile != EFI_SUCCESS) {
        continue;
      }
      for (size_t k = 0; k < kMaxSections + 1; k++) {
        ModelSection section;
        VOID *buffer = nullptr;
        UINTN bufferSize = 0;
        UINT32 authentication = 0;
        section.status =
            realVolumes[i]->ReadSection(&d::kApeiSsdtFile, EFI_SECTION_RAW, k, &buffer, &bufferSize, &authentication);
        if (!EFI_ERROR(section.status) && buffer != nullptr) {
          // Copied before the buffer is freed below, because Model runs later.
          section.data.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + bufferSize);
        }
        section.nullBuffer = !EFI_ERROR(section.status) && buffer == nullptr;
        if (buffer != nullptr) {
          bs->FreePool(buffer);
        }
        const bool last = EFI_ERROR(section.status);
        // The failing entry is kept, so Model ends with the status the volume really gave and not
        // with its own EFI_NOT_FOUND.
        sections.push_back(std::move(section));
        if (last) {
          break;
        }
      }
      break;  // only the first volume holding the file is read
    }
    if (sections.size() > kMaxSections) {
      return 0;  // more raw sections than the model follows
    }
    for (auto &v : realVolumes) {
      installed.emplace_back(s.platform.InstallProtocol(host::guids::kFirmwareVolume2Protocol, v->Interface()),
                             v->Interface());
    }
  } else {
    // Mode 5 gives three volumes, mode 7 gives four.
    const size_t count = 1 + ((mode >> 1) & 3);
    for (size_t i = 0; i < count; i++) {
      ModelVolume m;
      const uint8_t pick = in.U8();
      // The top bit forces EFI_SUCCESS, so that many inputs get as far as the sections. Without
      // it, pick 5 gives EFI_WARN_BUFFER_TOO_SMALL.
      m.readFile = (pick & 0x80) != 0 ? EFI_SUCCESS : kStatuses[pick % std::size(kStatuses)];
      volumes.push_back(m);
    }
    // Each pass takes at least the select byte, so the loop ends with the input.
    while (!in.Empty() && sections.size() < kMaxSections) {
      const uint8_t select = in.U8();
      ModelSection section;
      if ((select & 0xE0) == 0xE0) {
        section.status = kStatuses[in.U8() % std::size(kStatuses)];
      }
      // These bits also ask SectionBytes for a table header, but with no buffer only the size of
      // the data reaches the installer.
      section.nullBuffer = (select & 0x1F) == 0x1F;
      section.data = SectionBytes(in, select);
      sections.push_back(std::move(section));
    }
    gScriptVolumes = volumes;
    gScriptSections = sections;
    gNextInstance = 0;
    for (size_t i = 0; i < count; i++) {
      FakeVolume &f = gFakes[i];
      std::memset(&f, 0, sizeof(f));
      // The installer uses ReadFile and ReadSection only; the other
      // members stay NULL, so a call of one of them shows at once.
      f.protocol.ReadFile = FakeReadFile;
      f.protocol.ReadSection = FakeReadSection;
      f.index = i;
      installed.emplace_back(s.platform.InstallProtocol(host::guids::kFirmwareVolume2Protocol, &f), &f);
    }
  }
  // Matches the first HandleProtocol call with the first volume installed. It is set after the
  // sections were gathered, and has to come before Model runs.
  if (handleFailNth != 0) {
    volumes[0].handleFails = true;
  }

  // Platform faults for this run.
  auto &faults = s.platform.Faults();
  faults.Clear();
  if (platform.locateFails) {
    faults.Fail("BS.LocateHandleBuffer", 1, EFI_NOT_FOUND);
  }
  if (handleFailNth != 0) {
    faults.Fail("BS.HandleProtocol", handleFailNth, EFI_UNSUPPORTED);
  }
  if (platform.acpiFailNth != 0) {
    faults.Fail("ACPI.InstallAcpiTable", platform.acpiFailNth, platform.acpiFailStatus);
  }
  if (!platform.acpiPresent) {
    s.platform.RemoveProtocol(host::guids::kAcpiTableProtocol);
  }

  const Expectation expected = Model(volumes, sections, platform);
  // The session outlives the run, so tables and pool errors are measured against what was there
  // before the call.
  const size_t tablesBefore = s.platform.AcpiTables().size();
  const host::PoolUsage poolBefore = s.ImagePool();
  const size_t poolErrorsBefore = s.platform.PoolErrors().size();

  EFI_STATUS status = s.image->Invoke([&] { return s.Symbol<InstallApeiSsdtFn>("InstallApeiSsdt")(); });

  // Faults, the ACPI table protocol and the volumes are put back before any result is checked, so
  // the next run on this session starts from the same state. The volumes must be uninstalled while
  // realVolumes still owns them.
  faults.Clear();
  if (!platform.acpiPresent) {
    s.platform.InstallAcpiTableProtocol();
  }
  for (auto &[handle, interface] : installed) {
    s.platform.Protocols().Uninstall(handle, &host::guids::kFirmwareVolume2Protocol, interface);
  }

  char text[96];
  std::snprintf(text, sizeof(text), "InstallApeiSsdt returned 0x%llX, expected 0x%llX",
                static_cast<unsigned long long>(status), static_cast<unsigned long long>(expected.status));
  FUZZ_CHECK(status == expected.status, text);
  const auto &tables = s.platform.AcpiTables();
  // The count is compared first because the loop below indexes the installed tables by the
  // expected count.
  FUZZ_CHECK(tables.size() - tablesBefore == expected.tables.size(),
             "installed " + std::to_string(tables.size() - tablesBefore) + " tables, expected " +
                 std::to_string(expected.tables.size()));
  for (size_t i = 0; i < expected.tables.size(); i++) {
    FUZZ_CHECK(tables[tablesBefore + i].bytes == expected.tables[i], "table " + std::to_string(i) + " bytes");
  }
  FUZZ_CHECK(s.ImagePool() == poolBefore, "InstallApeiSsdt left pool allocated");
  FUZZ_CHECK(s.platform.PoolErrors().size() == poolErrorsBefore, "InstallApeiSsdt freed pool it did not own");
  return 0;
}

}  // namespace pelorin::fuzz
