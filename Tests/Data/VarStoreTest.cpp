// The NV variable store reader and writer, on small stores built here
// byte by byte as the variable driver lays them out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Host/Base/Guid.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/LeBytes.h"
#include "Host/Formats/VarStore.h"

namespace pelorin::host {
namespace {

constexpr EFI_GUID kVendor = {0x5D8A3D77, 0x98C5, 0x4548, {0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10}};
constexpr EFI_GUID kOther = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr std::uint32_t kNvBsRt = 7;
constexpr std::size_t kHeaderLength = 0x48;

void Put(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutGuid(std::vector<std::uint8_t> &b, std::size_t at, const EFI_GUID &g) {
  std::memcpy(b.data() + at, &g, sizeof g);
}

// An NV volume of `volume` bytes (erased), its store of `store` bytes
// after the volume header, then the working block.
struct StoreImage {
  std::vector<std::uint8_t> bytes;
  bool authenticated = true;
  std::size_t next = 0;  // where the next variable goes

  StoreImage(std::size_t volume = 0x2000, std::size_t store = 0x1000, bool auth = true, std::size_t leading = 0)
      : bytes(leading + volume, 0xFF), authenticated(auth) {
    const std::size_t v = leading;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(v),
              bytes.begin() + static_cast<std::ptrdiff_t>(v + kHeaderLength), std::uint8_t{0});
    PutGuid(bytes, v + fv::kHdrFileSystemGuid, var::kSystemNvDataFvGuid);
    Put(bytes, v + fv::kHdrFvLength, volume, 8);
    Put(bytes, v + fv::kHdrSignature, fv::kFvSignature, 4);
    Put(bytes, v + fv::kHdrAttributes, 0x0004FEFF, 4);
    Put(bytes, v + fv::kHdrHeaderLength, kHeaderLength, 2);
    bytes[v + fv::kHdrRevision] = 2;
    Put(bytes, v + fv::kHdrBlockMap, volume / 0x1000, 4);
    Put(bytes, v + fv::kHdrBlockMap + 4, 0x1000, 4);
    Checksum(v);
    const std::size_t s = v + kHeaderLength;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(s),
              bytes.begin() + static_cast<std::ptrdiff_t>(s + var::kStoreHeaderSize), std::uint8_t{0});
    PutGuid(bytes, s, auth ? var::kAuthenticatedVariableGuid : var::kVariableGuid);
    Put(bytes, s + 16, store - kHeaderLength, 4);
    bytes[s + 20] = var::kStoreFormatted;
    bytes[s + 21] = var::kStoreHealthy;
    next = s + var::kStoreHeaderSize;
  }

  void Checksum(std::size_t v) {
    Put(bytes, v + fv::kHdrChecksum, 0, 2);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < kHeaderLength; i += 2) sum = static_cast<std::uint16_t>(sum + Get16(bytes, v + i));
    Put(bytes, v + fv::kHdrChecksum, static_cast<std::uint16_t>(0x10000 - sum), 2);
  }

  // Appends a variable as the driver writes it; returns its offset.
  std::size_t Add(const std::u16string &name, const EFI_GUID &guid, std::vector<std::uint8_t> data,
                  std::uint8_t state = var::kStateAdded, std::uint32_t attributes = kNvBsRt) {
    const std::size_t at = next;
    const std::size_t header = authenticated ? var::kAuthHeaderSize : var::kPlainHeaderSize;
    const std::size_t nameSize = 2 * (name.size() + 1);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + header),
              std::uint8_t{0});
    Put(bytes, at, var::kStartId, 2);
    bytes[at + 2] = state;
    Put(bytes, at + 4, attributes, 4);
    const std::size_t sizes = authenticated ? 36 : 8;
    Put(bytes, at + sizes, nameSize, 4);
    Put(bytes, at + sizes + 4, data.size(), 4);
    PutGuid(bytes, at + sizes + 8, guid);
    std::size_t p = at + header;
    for (char16_t c : name) {
      Put(bytes, p, c, 2);
      p += 2;
    }
    Put(bytes, p, 0, 2);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p + 2));
    next = AlignUp(p + 2 + data.size(), 4);
    return at;
  }
};

std::vector<std::uint8_t> Data(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(VarStore, ReadsBothFormatsAndSeesWhatTheDriverSees) {
  for (const bool auth : {true, false}) {
    SCOPED_TRACE(auth ? "authenticated" : "plain");
    StoreImage image(0x2000, 0x1000, auth);
    image.Add(u"ApeiConfig", kVendor, Data({1}),
              var::kStateAdded & var::kStateInDeletedTransition & var::kStateDeleted);
    const std::size_t live = image.Add(u"ApeiConfig", kVendor, Data({1, 0x34, 0x12, 2, 1}));
    image.Add(u"Setup", kVendor, Data({6}), var::kStateHeaderValidOnly);
    const std::size_t transition =
        image.Add(u"Lang", kOther, Data({'e', 'n'}), var::kStateAdded & var::kStateInDeletedTransition);
    const VarStore store = ParseVarStore(image.bytes);
    EXPECT_EQ(store.format, auth ? VarStoreFormat::Authenticated : VarStoreFormat::Plain);
    ASSERT_EQ(store.variables.size(), 4u);
    EXPECT_EQ(store.freeOffset, image.next);
    const StoredVariable *apei = FindLiveVariable(store, u"ApeiConfig", kVendor);
    ASSERT_NE(apei, nullptr);
    EXPECT_EQ(apei->offset, live);
    EXPECT_EQ(apei->data, Data({1, 0x34, 0x12, 2, 1}));
    EXPECT_EQ(FindLiveVariable(store, u"Setup", kVendor), nullptr) << "a header-only variable is not there";
    const StoredVariable *lang = FindLiveVariable(store, u"Lang", kOther);
    ASSERT_NE(lang, nullptr) << "in deleted transition with no added copy: the driver still reads it";
    EXPECT_EQ(lang->offset, transition);
    EXPECT_EQ(FindLiveVariable(store, u"Lang", kVendor), nullptr) << "the GUID is part of the name";
    EXPECT_EQ(VariableStateName(store.variables[0].state), "deleted");
    EXPECT_EQ(VariableStateName(store.variables[2].state), "header valid only");
  }
}

TEST(VarStore, AnAddedCopyWinsOverOneInDeletedTransition) {
  StoreImage image;
  image.Add(u"Lang", kOther, Data({1}), var::kStateAdded & var::kStateInDeletedTransition);
  const std::size_t added = image.Add(u"Lang", kOther, Data({2}));
  const VarStore store = ParseVarStore(image.bytes);
  ASSERT_NE(FindLiveVariable(store, u"Lang", kOther), nullptr);
  EXPECT_EQ(FindLiveVariable(store, u"Lang", kOther)->offset, added);
}

TEST(VarStore, FindsTheVolumeInsideAWholeFlashImage) {
  StoreImage image(0x2000, 0x1000, true, 0x3000);
  image.Add(u"Timeout", kOther, Data({5, 0}));
  const VarStore store = ParseVarStore(image.bytes);
  EXPECT_EQ(store.volumeOffset, 0x3000u);
  EXPECT_NE(FindLiveVariable(store, u"Timeout", kOther), nullptr);
}

struct MalformedCase {
  const char *name;
  std::function<void(StoreImage &)> damage;
  const char *message;
};

TEST(VarStore, RefusesStoresTheDriverWouldNotUse) {
  const MalformedCase cases[] = {
      {"no NV volume", [](StoreImage &i) { i.bytes[fv::kHdrFileSystemGuid] ^= 1; }, "no NV variable store"},
      {"header checksum", [](StoreImage &i) { i.bytes[fv::kHdrAttributes] ^= 1; }, "wrong header checksum"},
      {"volume past the image",
       [](StoreImage &i) {
         Put(i.bytes, fv::kHdrFvLength, 0x4000, 8);
         i.Checksum(0);
       },
       "past the end of the image"},
      {"store signature", [](StoreImage &i) { i.bytes[kHeaderLength] ^= 1; }, "neither the authenticated"},
      {"store not healthy", [](StoreImage &i) { i.bytes[kHeaderLength + 21] = 0xFF; }, "not formatted and healthy"},
      {"store larger than its volume", [](StoreImage &i) { Put(i.bytes, kHeaderLength + 16, 0x2000, 4); },
       "cannot hold"},
      {"variable past the store",
       [](StoreImage &i) {
         const std::size_t at = i.Add(u"Big", kVendor, Data({1}));
         Put(i.bytes, at + 40, 0x1000, 4);
       },
       "runs past the end of the store"},
  };
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE(c.name);
    StoreImage image;
    c.damage(image);
    try {
      ParseVarStore(image.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const VarStoreError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(VarStore, SetAppendsReplacesAndLeavesTheRestAlone) {
  StoreImage image;
  const std::size_t old = image.Add(u"ApeiConfig", kVendor, Data({1, 2, 3, 4, 5}));
  image.Add(u"Timeout", kOther, Data({5, 0}));
  VarStore store = ParseVarStore(image.bytes);
  const std::size_t at = store.freeOffset;
  const std::vector<std::uint8_t> before = store.image;

  EXPECT_EQ(SetStoredVariable(store, u"ApeiConfig", kVendor, kNvBsRt, Data({1, 0x34, 0x12, 2, 1})),
            SetOutcome::Replaced);
  EXPECT_EQ(store.image[old + 2], 0x3C) << "the old copy: in deleted transition, then deleted";
  const StoredVariable *live = FindLiveVariable(store, u"ApeiConfig", kVendor);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->offset, at);
  EXPECT_EQ(live->state, var::kStateAdded);
  EXPECT_EQ(live->data, Data({1, 0x34, 0x12, 2, 1}));
  EXPECT_EQ(live->monotonicCount, 0u);
  // Only the old state byte and the new variable's bytes changed; what
  // follows it, the working block included, is still erased.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i == old + 2 || (i >= at && i < at + live->size)) continue;
    ASSERT_EQ(store.image[i], before[i]) << "byte " << i;
  }
  EXPECT_EQ(SetStoredVariable(store, u"ApeiConfig", kVendor, kNvBsRt, Data({1, 0x34, 0x12, 2, 1})),
            SetOutcome::Unchanged);
  EXPECT_EQ(SetStoredVariable(store, u"Setup", kVendor, kNvBsRt, std::vector<std::uint8_t>(230, 0)), SetOutcome::Added);
  EXPECT_EQ(FindLiveVariable(store, u"Setup", kVendor)->data.size(), 230u);
}

TEST(VarStore, SetInThePlainFormatWritesThePlainHeader) {
  StoreImage image(0x2000, 0x1000, false);
  VarStore store = ParseVarStore(image.bytes);
  SetStoredVariable(store, u"ApeiConfig", kVendor, 3, Data({9}));
  const StoredVariable *v = FindLiveVariable(store, u"ApeiConfig", kVendor);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size, var::kPlainHeaderSize + 22 + 1);
  EXPECT_EQ(v->attributes, 3u);
}

struct RefusedSet {
  const char *name;
  std::function<void(StoreImage &)> prepare;
  std::u16string variable;
  std::uint32_t attributes;
  std::vector<std::uint8_t> data;
  const char *message;
};

TEST(VarStore, SetRefusesWhatTheStoreCannotHold) {
  const RefusedSet cases[] = {
      {"no room", nullptr, u"Big", kNvBsRt, std::vector<std::uint8_t>(0x1000, 1), "bytes free"},
      {"no data", nullptr, u"Empty", kNvBsRt, {}, "no data"},
      {"volatile", nullptr, u"V", 6, Data({1}), "lack NV"},
      {"runtime without boot", nullptr, u"V", 5, Data({1}), "RT without BS"},
      {"authenticated", nullptr, u"V", 0x27, Data({1}), "not written by this tool"},
      {"other attributes than the stored copy",
       [](StoreImage &i) { i.Add(u"ApeiConfig", kVendor, Data({1}), var::kStateAdded, 3); }, u"ApeiConfig", kNvBsRt,
       Data({2}), "keeps its attributes"},
      {"a pending fault-tolerant write",
       [](StoreImage &i) {
         const std::size_t w = 0x1000;
         PutGuid(i.bytes, w, var::kWorkingBlockSignatureGuid);
         i.bytes[w + 20] = 0xFE;          // working block valid
         Put(i.bytes, w + 24, 0x100, 8);  // queue size
         i.bytes[w + 32] = 0xFE;          // a write header allocated, not complete
       },
       u"V", kNvBsRt, Data({1}), "pending"},
      {"a free area that is not erased", [](StoreImage &i) { i.bytes[0x800] = 0; }, u"V", kNvBsRt, Data({1}),
       "not erased"},
  };
  for (const RefusedSet &c : cases) {
    SCOPED_TRACE(c.name);
    StoreImage image;
    if (c.prepare) c.prepare(image);
    VarStore store = ParseVarStore(image.bytes);
    const std::vector<std::uint8_t> before = store.image;
    try {
      SetStoredVariable(store, c.variable, kVendor, c.attributes, c.data);
      ADD_FAILURE() << "accepted";
    } catch (const VarStoreError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(store.image, before) << "a refused change writes nothing";
  }
}

TEST(VarStore, ACompletedFaultTolerantWriteIsNoObstacle) {
  StoreImage image;
  const std::size_t w = 0x1000;
  PutGuid(image.bytes, w, var::kWorkingBlockSignatureGuid);
  image.bytes[w + 20] = 0xFE;
  Put(image.bytes, w + 24, 0x100, 8);
  image.bytes[w + 32] = 0xF8;  // allocated, writes allocated, complete
  Put(image.bytes, w + 32 + 24, 1, 8);
  Put(image.bytes, w + 32 + 32, 0, 8);
  VarStore store = ParseVarStore(image.bytes);
  EXPECT_TRUE(store.workingBlockFormatted);
  EXPECT_EQ(SetStoredVariable(store, u"V", kVendor, kNvBsRt, Data({1})), SetOutcome::Added);
}

TEST(VarStore, DeleteMarksEveryReadableCopy) {
  StoreImage image;
  const std::size_t transition =
      image.Add(u"Lang", kOther, Data({1}), var::kStateAdded & var::kStateInDeletedTransition);
  const std::size_t added = image.Add(u"Lang", kOther, Data({2}));
  VarStore store = ParseVarStore(image.bytes);
  EXPECT_TRUE(DeleteStoredVariable(store, u"Lang", kOther));
  EXPECT_EQ(FindLiveVariable(store, u"Lang", kOther), nullptr);
  EXPECT_EQ(store.image[added + 2], 0x3C);
  EXPECT_EQ(store.image[transition + 2], 0x3C);
  EXPECT_FALSE(DeleteStoredVariable(store, u"Lang", kOther));
}

TEST(VarStore, AttributeWords) {
  EXPECT_EQ(ParseVariableAttributes("nv,bs,rt"), 7u);
  EXPECT_EQ(ParseVariableAttributes("NV,BS"), 3u);
  EXPECT_EQ(ParseVariableAttributes("0x7"), 7u);
  EXPECT_EQ(VariableAttributeNames(0x27), "NV,BS,RT,AT");
  EXPECT_EQ(VariableAttributeNames(0x107), "NV,BS,RT,0x100");
  EXPECT_THROW(ParseVariableAttributes("nv,bogus"), VarStoreError);
  EXPECT_THROW(ParseVariableAttributes("nv,"), VarStoreError);
}

}  // namespace
}  // namespace pelorin::host
