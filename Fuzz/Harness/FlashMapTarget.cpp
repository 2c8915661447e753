// Flash device map queries over an arbitrary map.
//
// Input: four control bytes, the board id, the query id, 16 bytes of a
// region type, then the map. The map is handed to the library in a buffer
// of exactly its bytes, so any read beyond them is caught. The library's
// constructor only ever adopts a map whose header's Size bytes are all
// there (a HOB too short for its map is refused), so inputs that claim a
// "ZFDM" map larger than themselves are not run.
//
// The hash protocol is the harness's own: it hashes only memory the
// platform can serve to physical reads (region addresses come from the
// map and may point anywhere). The emulated flash is a mapped buffer; the
// control bytes can point FlashBase at it, pull the regions into it, fix
// the digests and the header checksum, so that the success paths are
// reached as easily as the failures.
//
// Every query's result is compared with a model of the map format.
extern "C" {
#include <Uefi.h>
#include <Protocol/Hash.h>
#include <Library/FlashRegionLib.h>
}

#include <array>
#include <optional>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::fuzz {

namespace {

namespace d = host::defaults;

// The Map accessors read the header up to byte 27 (FlashBase is the 8 bytes at 20) without a
// bounds check, so FuzzFlashMap drops shorter maps before it uses one.
constexpr size_t kHeaderSize = 28;
// The entry fields used here end with the 32-byte digest at offset 52, and 52 + 32 = 84. EntrySize
// may be larger, as it is the stride from one entry to the next.
constexpr size_t kEntryDefinedSize = 84;
constexpr size_t kFlashSize = 0x2000;
constexpr uint64_t kMaxHashedBytes = 1 << 20;

// The queries, typed as the library declares them.
using GetFlashBaseFn = decltype(&FlashMapGetFlashBase);
using GetEntryCountFn = decltype(&FlashMapGetEntryCount);
using GetEntryFn = decltype(&FlashMapGetEntry);
using GetRegionFn = decltype(&FlashMapGetRegion);
using RegionAddressFn = decltype(&FlashMapRegionAddress);
using RegionSizeFn = decltype(&FlashMapRegionSize);
using GetRegionByIdFn = decltype(&FlashMapGetRegionById);
using RegionAddressByIdFn = decltype(&FlashMapRegionAddressById);

// --- The harness's hash protocol ---------------------------------------------------------
size_t gHashSize = 32;
EFI_STATUS gHashStatus = EFI_SUCCESS;

// SafeHash, the model and FixUp all read through here, so they agree on which regions can be
// hashed. The size limit comes first because it also bounds the buffer allocated for a size taken
// from the map.
bool ReadRegion(uint64_t address, uint64_t size, std::vector<uint8_t> &out) {
  if (size > kMaxHashedBytes) {
    return false;
  }
  // Physical reads of a module image's own segments copy across the
  // sanitizer's redzones between globals, which AddressSanitizer reports
  // (see FindingTests.cpp, PhysicalReadOfImageGlobals); this hash service
  // leaves image memory alone.
  for (const auto &image : host::Platform::Current().Images()) {
    // Overlap of two half-open ranges. For an image at 0x10000, a region at 0xFFF0 of size 0x20 is
    // refused, while one of size 0x10 ends exactly at the image and is allowed.
    if (!image->Unloaded() && address < image->Base() + image->Size() && image->Base() < address + size) {
      return false;
    }
  }
  out.resize(static_cast<size_t>(size));
  return host::Platform::Current().ReadPhysical(address, static_cast<size_t>(size), out.data());
}

EFI_STATUS EFIAPI SafeGetHashSize(CONST EFI_HASH_PROTOCOL *, const EFI_GUID *algorithm, UINTN *size) {
  if (algorithm == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!host::GuidEqual(*algorithm, host::guids::kHashAlgorithmSha256)) {
    return EFI_UNSUPPORTED;
  }
  *size = gHashSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SafeHash(CONST EFI_HASH_PROTOCOL *, const EFI_GUID *algorithm, BOOLEAN extend, const UINT8 *message,
                           UINT64 size, EFI_HASH_OUTPUT *hash) {
  if (algorithm == nullptr || hash == nullptr || hash->Sha256Hash == nullptr || extend) {
    return EFI_INVALID_PARAMETER;
  }
  if (!host::GuidEqual(*algorithm, host::guids::kHashAlgorithmSha256)) {
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(gHashStatus)) {
    return gHashStatus;
  }
  std::vector<uint8_t> bytes;
  // The message pointer is used as a plain address and is not dereferenced here, so a wild region
  // becomes EFI_DEVICE_ERROR.
  if (!ReadRegion(reinterpret_cast<uintptr_t>(message), size, bytes)) {
    return EFI_DEVICE_ERROR;
  }
  auto digest = host::Sha256(bytes);
  // Writes no more than the size SafeGetHashSize announced: with gHashSize 20, just the first 20
  // of the 32 digest bytes.
  std::memcpy(*hash->Sha256Hash, digest.data(), std::min<size_t>(gHashSize, digest.size()));
  return EFI_SUCCESS;
}

EFI_HASH_PROTOCOL gSafeHash = {SafeGetHashSize, SafeHash};

// --- Session --------------------------------------------------------------------------------
struct FlashMapState {
  uint8_t *flash = nullptr;
  bool hashPresent = true;
  bool boardPresent = false;
};
// Outlives the session, so beforeStart resets it with each new platform. Otherwise flash would
// point at released memory and the flags would describe the old platform.
FlashMapState gState;

void SetHashPresent(Session &s, bool present) {
  if (present == gState.hashPresent) {
    return;
  }
  if (present) {
    s.platform.InstallProtocol(host::guids::kHashProtocol, &gSafeHash);
  } else {
    s.platform.RemoveProtocol(host::guids::kHashProtocol);
  }
  gState.hashPresent = present;
}

// Runs share the platform, so a board left by an earlier run must be removed when this one has
// none. A present board is set every time because its value can differ between runs.
void SetBoard(Session &s, bool present, uint16_t board) {
  if (present) {
    s.platform.InstallBoardId(board);  // updates the value when present
    s.platform.SetBoardId(board);
  } else if (gState.boardPresent) {
    s.platform.RemoveProtocol(host::guids::kBoardIdProtocol);
  }
  gState.boardPresent = present;
}

// The setup is passed on each call, but beforeStart runs only when AcquireSession builds a
// session. The hash protocol is swapped there, before the image is loaded and started.
Session &FlashMapSession() {
  SessionSetup setup;
  setup.beforeStart = [](Session &s) {
    s.platform.RemoveProtocol(host::guids::kHashProtocol);
    s.platform.InstallProtocol(host::guids::kHashProtocol, &gSafeHash);
    gState = FlashMapState{};
    gState.flash = SessionMemory(s, kFlashSize, 0);
    for (size_t i = 0; i < kFlashSize; i++) {
      // i * 7 alone repeats every 256 bytes in 8 bits; adding i >> 8 makes the blocks differ.
      // Offset 0 holds 0 and offset 0x100 holds 1.
      gState.flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
  };
  return AcquireSession("flashmap", setup);
}

// --- Model of the map --------------------------------------------------------------------------
struct Map {
  // A reference, so FixUp edits the caller's bytes and the copy of Map inside Model still sees
  // them.
  std::vector<uint8_t> &b;
  // Entry offsets come from the input and may be unaligned, hence the memcpy. There is no bounds
  // check: pass header offsets, or offsets within an entry that Entries() returned.
  uint32_t U32(size_t o) const {
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
  }
  uint64_t U64(size_t o) const {
    uint64_t v;
    std::memcpy(&v, b.data() + o, 8);
    return v;
  }
  void Put64(size_t o, uint64_t v) { std::memcpy(b.data() + o, &v, 8); }
  bool Signature() const { return b.size() >= 4 && std::memcmp(b.data(), "ZFDM", 4) == 0; }
  uint32_t Size() const { return U32(4); }
  uint32_t EntryOffset() const { return U32(8); }
  uint32_t EntrySize() const { return U32(12); }
  uint8_t HashMethod() const { return b[16]; }
  uint64_t FlashBase() const { return U64(20); }
  // EntryOffset equal to Size is accepted and means a map without entries. Size is not compared
  // with the buffer here; Entries() and FuzzFlashMap do that.
  bool Walkable() const {
    return Signature() && Size() >= kHeaderSize && EntryOffset() >= kHeaderSize && EntryOffset() <= Size() &&
           EntrySize() >= kEntryDefinedSize;
  }
  // The header's bytes must add up to 0 modulo 256. Entries are not covered, so changing a region
  // or digest leaves the checksum as it was.
  bool ChecksumValid() const {
    uint8_t sum = 0;
    for (size_t i = 0; i < kHeaderSize; i++) {
      sum = static_cast<uint8_t>(sum + b[i]);
    }
    return sum == 0;
  }
  // Offsets of the whole entries, in map order.
  std::vector<size_t> Entries() const {
    std::vector<size_t> out;
    // FixUp walks the entries before FuzzFlashMap has refused maps larger than the input, so the
    // size has to be tested here as well.
    if (!Walkable() || Size() > b.size()) {
      return out;
    }
    // A step is taken only after a whole entry was seen to fit, so o stays at or below Size and
    // the subtraction cannot wrap. With Size 200, EntryOffset 28 and EntrySize 84, o takes 28 and
    // 112, then stops at 196 with 4 bytes left.
    for (uint64_t o = EntryOffset(); Size() - o >= EntrySize(); o += EntrySize()) {
      out.push_back(static_cast<size_t>(o));
      if (out.size() > 4096) {
        break;
      }
    }
    return out;
  }
};

struct ModelEntry {
  // The offset has a meaning only with EFI_SUCCESS; failures leave it 0.
  EFI_STATUS status;
  size_t offset = 0;
};

struct Model {
  Map map;
  bool atRuntime;
  bool hashPresent;
  bool boardPresent;
  uint16_t board;

  // Predicts the outcome of hashing through SafeHash, so it reads the same gHashSize and
  // gHashStatus; set both before asking the model. A sum of base and offset that comes to 0 counts
  // as a failure.
  bool DigestMatches(size_t entry) const {
    const uint64_t address = map.FlashBase() + map.U64(entry + 32);
    const uint64_t size = map.U64(entry + 40);
    if (address == 0 || map.HashMethod() != 0 || gHashSize != 32 || EFI_ERROR(gHashStatus)) {
      return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadRegion(address, size, bytes)) {
      return false;
    }
    auto digest = host::Sha256(bytes);
    return std::memcmp(digest.data(), map.b.data() + entry + 52, 32) == 0;
  }

  // Layout is judged before the checksum, so a map with both wrong gives EFI_NOT_FOUND. On failure
  // count stays untouched. The result is cut to 8 bits: 300 entries give 44.
  EFI_STATUS Count(uint8_t *count) const {
    if (atRuntime) {
      return EFI_UNSUPPORTED;
    }
    if (!map.Walkable()) {
      return EFI_NOT_FOUND;
    }
    if (!map.ChecksumValid()) {
      return EFI_SECURITY_VIOLATION;
    }
    *count = static_cast<uint8_t>((map.Size() - map.EntryOffset()) / map.EntrySize());
    return EFI_SUCCESS;
  }

  // The order of the tests decides which status wins when several apply. A missing hash protocol,
  // for example, is reported before instance 0, and even if the wanted entry needs no digest.
  ModelEntry Entry(const EFI_GUID &type, uint8_t instance) const {
    if (atRuntime) {
      return {EFI_UNSUPPORTED};
    }
    if (!map.Walkable()) {
      return {EFI_NOT_FOUND};
    }
    if (!map.ChecksumValid()) {
      return {EFI_SECURITY_VIOLATION};
    }
    if (!hashPresent) {
      return {EFI_NOT_READY};
    }
    if (instance == 0) {
      return {EFI_INVALID_PARAMETER};
    }
    uint8_t matches = 0;
    for (size_t e : map.Entries()) {
      // matches advances only on entries of the wanted type, so instance counts from 1 among
      // those. It cannot wrap before the comparison succeeds, since instance is at most 255.
      if (std::memcmp(map.b.data() + e, &type, 16) == 0 && ++matches == instance) {
        uint32_t attributes = map.U32(e + 48);
        // Attribute bit 0 exempts the entry from the digest. A mismatch ends the search instead of
        // moving on to a later entry.
        if ((attributes & 1) == 0 && !DigestMatches(e)) {
          return {EFI_SECURITY_VIOLATION};
        }
        return {EFI_SUCCESS, e};
      }
    }
    return {EFI_NOT_FOUND};
  }

  ModelEntry ById(uint16_t id, uint8_t instance) const {
    if (atRuntime) {
      return {EFI_UNSUPPORTED};
    }
    uint8_t count = 0;
    // Unlike Entry, a bad checksum or instance 0 is folded into EFI_NOT_FOUND here.
    if (EFI_ERROR(Count(&count)) || instance == 0) {
      return {EFI_NOT_FOUND};
    }
    uint16_t current = boardPresent ? board : 0;
    for (;;) {
      // Counting restarts for the second pass, which looks for board 0. With instance 2, one match
      // for board 5 and one for board 0 do not add up: the result is EFI_NOT_FOUND.
      uint8_t matches = 0;
      // j is wider than count on purpose: an 8-bit j could never exceed a count of 255, and the
      // loop condition would stay true.
      for (unsigned j = 1; j <= count; j++) {
        ModelEntry e = Entry(d::kFlashMapIdRegionType, static_cast<uint8_t>(j));
        // Any error ends this pass, be it the end of the id entries or a bad digest, so id entries
        // behind a bad one are not considered.
        if (EFI_ERROR(e.status)) {
          break;
        }
        uint16_t entryBoard, entryId, flags;
        std::memcpy(&entryBoard, map.b.data() + e.offset + 16, 2);
        std::memcpy(&entryId, map.b.data() + e.offset + 18, 2);
        std::memcpy(&flags, map.b.data() + e.offset + 20, 2);
        if (flags < 0x8000 && entryBoard == current && entryId == id && ++matches == instance) {
          return {EFI_SUCCESS, e.offset};
        }
      }
      if (current == 0) {
        return {EFI_NOT_FOUND};
      }
      current = 0;
    }
  }
};

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// --- Fix-ups that steer the input towards valid maps ---------------------------------------------
void FixUp(Map &map, uint8_t control, uint8_t *flash) {
  // The order of the steps matters. Entries() returns nothing without the signature, the digests
  // depend on the base and the regions, and the checksum covers the signature and base, so it
  // comes last.
  if ((control & 0x20) != 0) {
    std::memcpy(map.b.data(), "ZFDM", 4);
  }
  if ((control & 0x04) != 0) {
    map.Put64(20, reinterpret_cast<uintptr_t>(flash));
  }
  if ((control & 0x40) != 0) {
    for (size_t e : map.Entries()) {
      uint64_t offset = map.U64(e + 32) % kFlashSize;
      // The + 1 lets a region reach the end of the flash and keeps the divisor above 0. Offset
      // 0x2010 becomes 0x10, and the size is then at most 0x1FF0; at offset 0x1FFF it is 0 or 1.
      uint64_t size = map.U64(e + 40) % (kFlashSize - offset + 1);
      map.Put64(e + 32, offset);
      map.Put64(e + 40, size);
    }
  }
  if ((control & 0x08) != 0) {
    for (size_t e : map.Entries()) {
      std::vector<uint8_t> bytes;
      if (ReadRegion(map.FlashBase() + map.U64(e + 32), map.U64(e + 40), bytes)) {
        auto digest = host::Sha256(bytes);
        std::memcpy(map.b.data() + e + 52, digest.data(), 32);
      }
    }
  }
  if ((control & 0x10) != 0) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kHeaderSize; i++) {
      // Byte 17 takes up the difference, as the model reads no field there. If the other bytes add
      // up to 0xF3, it becomes 0x0D.
      if (i != 17) {
        sum = static_cast<uint8_t>(sum + map.b[i]);
      }
    }
    map.b[17] = static_cast<uint8_t>(0 - sum);
  }
}

}  // namespace

int FuzzFlashMap(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t control = in.U8();
  const uint8_t select = in.U8();
  const uint8_t instance = in.U8();
  const uint8_t idInstance = in.U8();
  const uint16_t board = in.U16();
  const uint16_t id = in.U16();
  EFI_GUID given{};
  auto guidBytes = in.Take(sizeof(EFI_GUID));
  std::memcpy(&given, guidBytes.data(), guidBytes.size());
  auto rest = in.Rest();
  std::vector<uint8_t> bytes(rest.begin(), rest.end());
  if (bytes.size() < kHeaderSize) {
    return 0;
  }

  Session &s = FlashMapSession();
  Map map{bytes};
  FixUp(map, control, gState.flash);
  // Tested after FixUp, which may have just written the signature. A map without it goes on
  // whatever its Size, and the model expects it to be refused.
  if (map.Signature() && map.Size() > bytes.size()) {
    return 0;
  }

  gHashSize = (select & 0x70) == 0x70 ? 20 : 32;
  gHashStatus = (select & 0x0C) == 0x0C ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  SetHashPresent(s, (control & 0x01) == 0);
  SetBoard(s, (control & 0x02) != 0, board);
  const bool atRuntime = (control & 0x80) != 0 && (select & 0x80) != 0;

  EFI_GUID type = given;
  switch (select & 3) {
    case 0:
      type = d::kFlashMapIdRegionType;
      break;
    case 1:
      type = d::kVariableLibRegionType;
      break;
    case 2:
      if (auto entries = map.Entries(); !entries.empty()) {
        // Takes the type from an entry so that matches are common. For select 0x16, select >> 2 is
        // 5, and with three entries that picks entry 2. Without entries the type from the input
        // stays.
        std::memcpy(&type, bytes.data() + entries[(select >> 2) % entries.size()], sizeof(type));
      }
      break;
    default:
      break;
  }

  // The map the library reads: exactly the input's bytes.
  auto held = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(held.get(), bytes.data(), bytes.size());
  auto **mapGlobal = s.Symbol<void **>("mFlashMap");
  auto *runtimeGlobal = s.Symbol<BOOLEAN *>("mFlashMapAtRuntime");
  // The session outlives this run while held does not, so the old pointer must go back before
  // returning.
  void *savedMap = *mapGlobal;
  *mapGlobal = held.get();
  *runtimeGlobal = atRuntime ? TRUE : FALSE;

  // Built after SetHashPresent and SetBoard, because it copies the state they leave in gState.
  Model model{map, atRuntime, gState.hashPresent, gState.boardPresent, board};
  const host::PoolUsage poolBefore = s.ImagePool();
  const uint64_t base = atRuntime || !map.Walkable() ? 0 : map.FlashBase();

  s.image->Invoke([&] {
    // Flash base: the signature and layout alone decide.
    UINT64 flashBase = s.Symbol<GetFlashBaseFn>("FlashMapGetFlashBase")();
    FUZZ_CHECK(flashBase == base, "FlashMapGetFlashBase " + Hex(flashBase) + ", expected " + Hex(base));

    UINT8 count = 0xA5;
    // Both counts start from the same marker, so the comparison also shows that a failing query
    // left its output alone.
    UINT8 expectedCount = 0xA5;
    EFI_STATUS status = s.Symbol<GetEntryCountFn>("FlashMapGetEntryCount")(&count);
    EFI_STATUS expected = model.Count(&expectedCount);
    FUZZ_CHECK(status == expected, "FlashMapGetEntryCount " + Hex(status) + ", expected " + Hex(expected));
    FUZZ_CHECK(count == expectedCount, "entry count " + std::to_string(count));

    FLASH_MAP_REGION_ID regionId;
    std::memset(&regionId, 0xA5, sizeof(regionId));
    UINT64 offset = 0xA5A5, regionSize = 0xA5A5;
    UINT32 attributes = 0xA5A5;
    status = s.Symbol<GetEntryFn>("FlashMapGetEntry")(&type, instance, &regionId, &offset, &regionSize, &attributes);
    ModelEntry entry = model.Entry(type, instance);
    FUZZ_CHECK(status == entry.status, "FlashMapGetEntry " + Hex(status) + ", expected " + Hex(entry.status));
    if (status == EFI_SUCCESS) {
      FUZZ_CHECK(std::memcmp(&regionId, bytes.data() + entry.offset + 16, 16) == 0, "region id bytes");
      FUZZ_CHECK(offset == map.U64(entry.offset + 32), "region offset");
      FUZZ_CHECK(regionSize == map.U64(entry.offset + 40), "region size");
      FUZZ_CHECK(attributes == map.U32(entry.offset + 48), "attributes");
    } else {
      FUZZ_CHECK(offset == 0xA5A5 && regionSize == 0xA5A5 && attributes == 0xA5A5 &&
                     reinterpret_cast<const uint8_t *>(&regionId)[0] == 0xA5,
                 "FlashMapGetEntry wrote its outputs on failure");
    }

    UINT64 address = 0xA5A5, size2 = 0xA5A5;
    status = s.Symbol<GetRegionFn>("FlashMapGetRegion")(&type, instance, &address, &size2);
    // This query reports every failure of the entry lookup as EFI_NOT_FOUND, except at runtime.
    // Instance 0, for example, is no longer EFI_INVALID_PARAMETER.
    const EFI_STATUS regionExpected =
        atRuntime ? EFI_UNSUPPORTED : (EFI_ERROR(entry.status) ? EFI_NOT_FOUND : EFI_SUCCESS);
    FUZZ_CHECK(status == regionExpected, "FlashMapGetRegion " + Hex(status));
    const uint64_t wantAddress = status == EFI_SUCCESS ? map.FlashBase() + map.U64(entry.offset + 32) : 0xA5A5;
    const uint64_t wantSize = status == EFI_SUCCESS ? map.U64(entry.offset + 40) : 0xA5A5;
    FUZZ_CHECK(address == wantAddress && size2 == wantSize, "FlashMapGetRegion outputs");
    UINT64 a = s.Symbol<RegionAddressFn>("FlashMapRegionAddress")(&type, instance);
    UINT64 z = s.Symbol<RegionSizeFn>("FlashMapRegionSize")(&type, instance);
    // The two shorthand queries return no status, so 0 stands for failure.
    FUZZ_CHECK(a == (status == EFI_SUCCESS ? wantAddress : 0), "FlashMapRegionAddress");
    FUZZ_CHECK(z == (status == EFI_SUCCESS ? wantSize : 0), "FlashMapRegionSize");

    // By id: the id of an entry of the map when the input asks for one.
    uint16_t queryId = id;
    if ((select & 0x10) != 0) {
      if (auto entries = map.Entries(); !entries.empty()) {
        // The id sits 18 bytes into the entry. It is taken from an entry of any type, so the
        // lookup may still fail, and the model predicts that too.
        std::memcpy(&queryId, bytes.data() + entries[id % entries.size()] + 18, 2);
      }
    }
    address = 0xA5A5;
    size2 = 0xA5A5;
    status = s.Symbol<GetRegionByIdFn>("FlashMapGetRegionById")(queryId, idInstance, &address, &size2);
    ModelEntry byId = model.ById(queryId, idInstance);
    FUZZ_CHECK(status == byId.status, "FlashMapGetRegionById " + Hex(status) + ", expected " + Hex(byId.status));
    const uint64_t idAddress = status == EFI_SUCCESS ? map.FlashBase() + map.U64(byId.offset + 32) : 0xA5A5;
    const uint64_t idSize = status == EFI_SUCCESS ? map.U64(byId.offset + 40) : 0xA5A5;
    FUZZ_CHECK(address == idAddress && size2 == idSize, "FlashMapGetRegionById outputs");
    void *p = s.Symbol<RegionAddressByIdFn>("FlashMapRegionAddressById")(queryId, idInstance);
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(p) == (status == EFI_SUCCESS ? idAddress : 0), "FlashMapRegionAddressById");
  });

  FUZZ_CHECK(s.ImagePool() == poolBefore, "a query left pool allocated");
  FUZZ_CHECK(std::memcmp(held.get(), bytes.data(), bytes.size()) == 0, "a query wrote to the map");
  *mapGlobal = savedMap;
  *runtimeGlobal = FALSE;
  return 0;
}

}  // namespace pelorin::fuzz
