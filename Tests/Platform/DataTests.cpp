// Variables, the HOB list and the PCD database with its protocol.
#include <PiDxe.h>
#include <Pi/PiHob.h>

#include <cstring>

#include "Host/Formats/FvWriter.h"
#include "Support.h"

namespace pelorin::host::test {
namespace {

// Checks the emulated variable store, HOB list and PCD database from both sides: a test sets state
// on the platform object and reads it through the firmware interfaces, or the other way round.
// Tables of cases cover argument combinations, while single tests cover sequences in which state
// changes between calls. The HOB tests walk the raw bytes by the lengths stored in them. Variable
// names are written as u"" literals and cast, because the runtime services take a non-const CHAR16
// pointer; a name passed this way must therefore only be read.
CHAR16 *Name(const char16_t *text) {
  return const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(text));
}

// --- GetVariable -------------------------------------------------------------------

struct GetCase {
  const char *name;
  const char16_t *variable;  // nullptr: NULL name
  bool nullGuid;
  bool nullSize;
  UINTN size;  // *DataSize on input
  bool nullData;
  bool withAttributes;
  EFI_STATUS expected;
  // Repeats the input size in the rows where the call must leave it alone; only success and
  // EFI_BUFFER_TOO_SMALL change it to the stored size, 5.
  UINTN sizeAfter;  // *DataSize on return
  bool attributesWritten;
};

class GetVariableTest : public PlatformTest, public ::testing::WithParamInterface<GetCase> {};

// The outputs start with marker values, 0xEE in the buffer and 0xDEAD in the attributes, so that
// an output left untouched can be told from one that was written.
TEST_P(GetVariableTest, ExactSizeSemantics) {
  const GetCase &c = GetParam();
  p.Variables().Set("Five", kGuidA, {1, 2, 3, 4, 5}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  UINT8 data[8];
  std::memset(data, 0xEE, sizeof(data));
  UINTN size = c.size;
  UINT32 attributes = 0xDEAD;
  EFI_STATUS status = rt->GetVariable(c.variable == nullptr ? nullptr : Name(c.variable),
                                      c.nullGuid ? nullptr : G(kGuidA), c.withAttributes ? &attributes : nullptr,
                                      c.nullSize ? nullptr : &size, c.nullData ? nullptr : data);
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(size, c.sizeAfter);
  EXPECT_EQ(attributes, c.attributesWritten ? static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS) : 0xDEADu);
  if (status == EFI_SUCCESS) {
    EXPECT_EQ(std::memcmp(data, "\1\2\3\4\5", 5), 0);
    // Index 5 is the first byte after the five-byte value. The check matters most for
    // LargerBuffer, which offers 8 bytes and must still get only 5 written.
    EXPECT_EQ(data[5], 0xEE) << "nothing written past the data";
  } else {
    EXPECT_EQ(data[0], 0xEE) << "no data on failure";
  }
}

// A buffer that is too small still reports the needed size, and the attributes if asked for:
// SizeQuery passes 0 and gets 5. A null buffer is accepted only when the size is too small as
// well; NullDataBigSize claims 8 bytes, enough for the value, so it is an invalid parameter and
// the size stays 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetVariableTest,
    ::testing::Values(GetCase{"ExactBuffer", u"Five", false, false, 5, false, true, EFI_SUCCESS, 5, true},
                      GetCase{"LargerBuffer", u"Five", false, false, 8, false, true, EFI_SUCCESS, 5, true},
                      GetCase{"NoAttributes", u"Five", false, false, 8, false, false, EFI_SUCCESS, 5, false},
                      GetCase{"SizeQuery", u"Five", false, false, 0, true, true, EFI_BUFFER_TOO_SMALL, 5, true},
                      GetCase{"OneShort", u"Five", false, false, 4, false, false, EFI_BUFFER_TOO_SMALL, 5, false},
                      GetCase{"NullDataBigSize", u"Five", false, false, 8, true, false, EFI_INVALID_PARAMETER, 8,
                              false},
                      GetCase{"Missing", u"Six", false, false, 8, false, true, EFI_NOT_FOUND, 8, false},
                      GetCase{"EmptyName", u"", false, false, 8, false, false, EFI_NOT_FOUND, 8, false},
                      GetCase{"NullName", nullptr, false, false, 8, false, false, EFI_INVALID_PARAMETER, 8, false},
                      GetCase{"NullGuid", u"Five", true, false, 8, false, false, EFI_INVALID_PARAMETER, 8, false},
                      GetCase{"NullSize", u"Five", false, true, 8, false, false, EFI_INVALID_PARAMETER, 8, false}),
    CaseName());

TEST_F(PlatformTest, VariableWrongGuidIsNotFound) {
  p.Variables().Set("Five", kGuidA, {1});
  UINT8 data[4];
  UINTN size = sizeof(data);
  EXPECT_EQ(rt->GetVariable(Name(u"Five"), G(kGuidB), nullptr, &size, data), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, VariablesNotAvailableYet) {
  p.Variables().Set("Five", kGuidA, {1});
  p.Variables().SetAvailable(false);
  UINT8 data[4];
  UINTN size = sizeof(data);
  EXPECT_EQ(rt->GetVariable(Name(u"Five"), G(kGuidA), nullptr, &size, data), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(rt->SetVariable(Name(u"Five"), G(kGuidA), 7, 1, data), EFI_NOT_AVAILABLE_YET);
  // A platform built with this option starts with its variables unavailable, without a call to
  // SetAvailable.
  EXPECT_EQ(Platform(PlatformOptions{.variablesReady = false}).Variables().Available(), false);
}

TEST_F(PlatformTest, VariableGrowsBetweenSizeQueryAndRead) {
  p.Variables().Set("V", kGuidA, {1, 2});
  // The change takes effect after one read, and the size query counts as that read. The query
  // therefore reports 2, while the read with a 2-byte buffer already meets the 4-byte value and
  // fails with the new size. Callers have to retry rather than rely on the first size.
  p.Variables().ChangeAfterReads("V", kGuidA, 1, {9, 9, 9, 9});
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  UINT8 data[2];
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(p.Variables().ReadCount("V", kGuidA), 2u);
}

TEST_F(PlatformTest, VariableShrinksOrVanishesBetweenReads) {
  p.Variables().Set("V", kGuidA, {1, 2, 3, 4});
  p.Variables().ChangeAfterReads("V", kGuidA, 1, {7});
  // Empty data makes the variable vanish. The three calls see 4 bytes, then the single byte 7,
  // then EFI_NOT_FOUND.
  p.Variables().ChangeAfterReads("V", kGuidA, 2, {});
  UINT8 data[4] = {};
  UINTN size = 0;
  rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, nullptr);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], 7);
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, data), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, AfterExitBootServicesOnlyRuntimeVariablesAreVisible) {
  p.Variables().Set("Boot", kGuidA, {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  p.Variables().Set("Run", kGuidA, {2}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  p.SignalExitBootServices();
  UINT8 data[1];
  UINTN size = 1;
  EXPECT_EQ(rt->GetVariable(Name(u"Boot"), G(kGuidA), nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(Name(u"Run"), G(kGuidA), nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(PlatformTest, SetAndEnumerateVariables) {
  UINT8 one = 1;
  UINT32 attrs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  EXPECT_EQ(rt->SetVariable(Name(u"A"), G(kGuidA), attrs, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(Name(u"Bee"), G(kGuidB), attrs, 1, &one), EFI_SUCCESS);
  // Runtime access without boot service access is not a valid combination, so the call fails and
  // the existing variable stays as it was.
  EXPECT_EQ(rt->SetVariable(Name(u"A"), G(kGuidA), EFI_VARIABLE_RUNTIME_ACCESS, 1, &one), EFI_INVALID_PARAMETER);
  // An empty name asks for the first variable. Later calls continue from the name and GUID left in
  // these buffers, so both must be kept between calls.
  CHAR16 name[8] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(FromUcs2(name), "A");
  // Two bytes hold only a terminator, while "Bee" needs (3 + 1) * 2 = 8. The failed call must
  // leave "A" in the name buffer, since the next call resumes from it, using the size of 8 just
  // returned.
  size = 2;
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  ASSERT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(FromUcs2(name), "Bee");
  EXPECT_TRUE(GuidEqual(guid, kGuidB));
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
  // A data size of 0 deletes the variable, which is why repeating the same call finds nothing to
  // delete.
  EXPECT_EQ(rt->SetVariable(Name(u"A"), G(kGuidA), attrs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(p.Variables().Find(std::string_view("A"), kGuidA), nullptr);
  EXPECT_EQ(rt->SetVariable(Name(u"A"), G(kGuidA), attrs, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(PlatformTest, VariableFaultFiltersByVendorGuid) {
  p.Variables().Set("V", kGuidA, {1});
  p.Variables().Set("V", kGuidB, {2});
  // The fault is tied to one vendor GUID, so the variable of the same name under kGuidA still
  // reads normally.
  p.Faults().Fail("RT.GetVariable", 0, EFI_DEVICE_ERROR, kGuidB);
  UINT8 data[1];
  UINTN size = 1;
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidA), nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(rt->GetVariable(Name(u"V"), G(kGuidB), nullptr, &size, data), EFI_DEVICE_ERROR);
}

// --- HOB list ----------------------------------------------------------------------------

struct HobView {
  // Start of a HOB, whose header holds a 16-bit type at offset 0 and a 16-bit length at offset 2.
  // The fields are copied out with memcpy, so the address needs no particular alignment.
  const uint8_t *at;
  uint16_t Type() const {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
  }
  uint16_t Length() const {
    uint16_t v;
    std::memcpy(&v, at + 2, 2);
    return v;
  }
  // Relies on the stored length covering the whole HOB, and does not stop at the end marker; the
  // caller must know when to stop.
  HobView Next() const { return {at + Length()}; }
};

TEST_F(PlatformTest, HobListIsInTheConfigurationTable) {
  auto *list = static_cast<const uint8_t *>(p.FindConfigurationTable(guids::kHobList));
  ASSERT_EQ(list, p.Hobs().Data());
  p.Hobs().AddGuidHob(kGuidA, std::vector<uint8_t>{1});
  EXPECT_EQ(p.FindConfigurationTable(guids::kHobList), p.Hobs().Data()) << "follows a rebuild";
  EXPECT_EQ(p.SystemTable()->NumberOfTableEntries, 2u) << "the HOB list and the DXE services table";
  p.OmitHobList();
  EXPECT_EQ(p.FindConfigurationTable(guids::kHobList), nullptr);
  EXPECT_EQ(Platform(PlatformOptions{.hobList = false}).SystemTable()->NumberOfTableEntries, 1u);
  EXPECT_EQ(Platform(PlatformOptions{.hobList = false, .dxeServices = false}).SystemTable()->NumberOfTableEntries, 0u);
}

TEST_F(PlatformTest, DxeServicesTableIsInTheConfigurationTable) {
  auto *ds = static_cast<EFI_DXE_SERVICES *>(p.FindConfigurationTable(guids::kDxeServicesTable));
  ASSERT_EQ(ds, p.DxeServices());
  EXPECT_EQ(ds->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(ds->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  EXPECT_NE(ds->ProcessFirmwareVolume, nullptr);
}

// ProcessFirmwareVolume where the service probes cannot go: the volume's
// alignment attribute against its address, memory the platform does not
// know. (The file states are the probes', Tests/Platform/ServiceProbeTests.)
TEST_F(PlatformTest, ProcessFirmwareVolumeChecksTheAddressAndTheMemory) {
  EFI_DXE_SERVICES *ds = p.DxeServices();
  FvSpec spec;
  spec.attributes = (spec.attributes & ~EFI_FVB2_ALIGNMENT) | EFI_FVB2_ALIGNMENT_16;
  spec.files.push_back(RawSectionFile(kGuidA, {std::vector<uint8_t>{1, 2}}));
  const std::vector<uint8_t> image = BuildFv(spec);
  VOID *pool = nullptr;
  ASSERT_EQ(p.BootServices()->AllocatePool(EfiBootServicesData, image.size() + 16, &pool), EFI_SUCCESS);
  auto *bytes = static_cast<uint8_t *>(pool);
  uint8_t *aligned = bytes + (16 - reinterpret_cast<uintptr_t>(bytes) % 16) % 16;
  uint8_t *off = aligned + 8 <= bytes + 16 ? aligned + 8 : aligned - 8;
  EFI_HANDLE handle = nullptr;
  std::memcpy(off, image.data(), image.size());
  EXPECT_EQ(ds->ProcessFirmwareVolume(off, image.size(), &handle), EFI_VOLUME_CORRUPTED) << "8 bytes off its 16";
  EXPECT_EQ(handle, nullptr);
  std::memcpy(aligned, image.data(), image.size());
  ASSERT_EQ(ds->ProcessFirmwareVolume(aligned, image.size(), &handle), EFI_SUCCESS);
  void *fv2 = p.InterfaceOn(handle, guids::kFirmwareVolume2Protocol);
  ASSERT_NE(fv2, nullptr);
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  auto *protocol = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(fv2);
  EXPECT_EQ(protocol->ReadFile(protocol, &kGuidA, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);

  const std::vector<uint8_t> unknown = image;  // not platform memory
  EXPECT_EQ(ds->ProcessFirmwareVolume(unknown.data(), unknown.size(), &handle), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(p.Anomalies().empty());
  EXPECT_EQ(ds->ProcessFirmwareVolume(aligned, image.size(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformTest, HobListLayoutWithExactLengths) {
  p.Hobs().SetBootMode(0x20);
  // A GUID HOB has 24 bytes before its data: 8 of generic header and 16 of GUID. Four data bytes
  // make 28, which is rounded up to a multiple of 8 unless an explicit length is passed.
  std::vector<uint8_t> four = {1, 2, 3, 4};
  p.Hobs().AddGuidHob(kGuidA, four);      // natural: 24 + 4 -> 32
  p.Hobs().AddGuidHob(kGuidB, four, 28);  // odd, exact
  p.Hobs().AddGuidHob(kGuidC, four, 40);  // longer than the data, zero filled

  HobView phit{p.Hobs().Data()};
  EXPECT_EQ(phit.Type(), EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit.Length(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EFI_HOB_HANDOFF_INFO_TABLE table;
  std::memcpy(&table, phit.at, sizeof(table));
  EXPECT_EQ(table.BootMode, 0x20u);
  EXPECT_EQ(table.Version, EFI_HOB_HANDOFF_TABLE_VERSION);

  struct Expect {
    const EFI_GUID *guid;
    uint16_t length;
  } expected[] = {{&kGuidA, 32}, {&kGuidB, 28}, {&kGuidC, 40}};
  HobView hob = phit.Next();
  for (const auto &e : expected) {
    EXPECT_EQ(hob.Type(), EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(hob.Length(), e.length);
    EXPECT_EQ(std::memcmp(hob.at + 8, e.guid, 16), 0);
    EXPECT_EQ(std::memcmp(hob.at + 24, four.data(), 4), 0);
    hob = hob.Next();
  }
  EXPECT_EQ(hob.Type(), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hob.Length(), 8);
  // The handoff table points at the start of the end marker, not past it; the marker's own 8 bytes
  // then complete the total size checked next.
  EXPECT_EQ(table.EfiEndOfHobList, reinterpret_cast<uintptr_t>(hob.at));
  EXPECT_EQ(static_cast<size_t>(hob.at + 8 - p.Hobs().Data()), p.Hobs().Size());
  // The last GUID HOB uses 24 + 4 of its 40 bytes, so the 12 bytes just before the end marker are
  // its padding.
  uint8_t tail[12];
  std::memcpy(tail, hob.at - 12, 12);
  EXPECT_EQ(std::vector<uint8_t>(tail, tail + 12), std::vector<uint8_t>(12, 0)) << "zero fill of the 40-byte HOB";
}

// --- PCD -----------------------------------------------------------------------------------

class PcdTest : public PlatformTest {
 protected:
  // The base class is constructed before this initializer runs, so the lookup can already use it.
  // Tests that dereference the pointer depend on the protocol being present.
  EFI_PCD_PROTOCOL *pcd = static_cast<EFI_PCD_PROTOCOL *>(p.LocateInterface(guids::kPcdProtocol));
};

TEST_F(PcdTest, SetAndGetThroughTheProtocol) {
  p.Pcds().Define(kGuidA, 0x10, PcdType::Bool, 0);
  p.Pcds().Define(kGuidA, 0x11, PcdType::Uint16, 0x201);
  p.Pcds().Define(kGuidA, 0x12, PcdType::Uint64, 0);
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->SetBool(&kGuidA, 0x10, TRUE), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set16(&kGuidA, 0x11, 0x300), EFI_SUCCESS);
  EXPECT_EQ(pcd->Set64(&kGuidA, 0x12, 0xFFFF0000FFFF0000ULL), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetBool(&kGuidA, 0x10), TRUE);
  EXPECT_EQ(pcd->Get16(&kGuidA, 0x11), 0x300);
  EXPECT_EQ(pcd->Get64(&kGuidA, 0x12), 0xFFFF0000FFFF0000ULL);
  EXPECT_EQ(pcd->GetSize(&kGuidA, 0x11), 2u);
  // Reads the database directly, to show that a set through the protocol reached it and was not
  // just echoed by the getter.
  EXPECT_EQ(p.Pcds().Value(kGuidA, 0x11), 0x300u);
  EXPECT_EQ(p.Pcds().Find(kGuidA, 0x10)->setCount, 1u);
}

// The PI PCD driver keeps a BOOLEAN as the byte it was given: a set of 2
// reads back 2 through GetBool, and a later set of 0 reads back FALSE.
TEST_F(PcdTest, BoolKeepsTheByteItWasSet) {
  p.Pcds().Define(kGuidA, 0x10, PcdType::Bool, 0);
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->SetBool(&kGuidA, 0x10, 2), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetBool(&kGuidA, 0x10), 2);
  EXPECT_EQ(p.Pcds().Value(kGuidA, 0x10), 2u);
  EXPECT_EQ(pcd->SetBool(&kGuidA, 0x10, FALSE), EFI_SUCCESS);
  EXPECT_EQ(pcd->GetBool(&kGuidA, 0x10), FALSE);
}

struct PcdSetCase {
  const char *name;
  bool known;
  // Read only when the token is known, as an undefined token has no type to mismatch.
  bool rightType;
  EFI_STATUS expected;
};

class PcdSetTest : public PcdTest, public ::testing::WithParamInterface<PcdSetCase> {};

TEST_P(PcdSetTest, UnknownTokenOrWrongType) {
  const PcdSetCase &c = GetParam();
  if (c.known) {
    // The value starts at 5 and the test tries to store 9. A token defined as 32-bit must reject
    // the 8-bit setter and keep 5.
    p.Pcds().Define(kGuidA, 7, c.rightType ? PcdType::Uint8 : PcdType::Uint32, 5);
  }
  EXPECT_EQ(pcd->Set8(&kGuidA, 7, 9), c.expected);
  if (c.known) {
    EXPECT_EQ(p.Pcds().Value(kGuidA, 7), c.expected == EFI_SUCCESS ? 9u : 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PcdSetTest,
                         ::testing::Values(PcdSetCase{"Known", true, true, EFI_SUCCESS},
                                           PcdSetCase{"Unknown", false, true, EFI_NOT_FOUND},
                                           PcdSetCase{"WrongType", true, false, EFI_INVALID_PARAMETER}),
                         CaseName());

TEST_F(PcdTest, UnknownTokenInAnotherSpaceReadsZero) {
  p.Pcds().Define(kGuidA, 7, PcdType::Uint32, 5);
  // Token numbers are scoped by GUID, so 7 under kGuidB does not exist. The getter returns the
  // value itself and has no status to report that with, so it yields 0, and the misuse shows up
  // among the anomalies.
  EXPECT_EQ(pcd->Get32(&kGuidB, 7), 0u);
  EXPECT_EQ(pcd->Set32(&kGuidB, 7, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->Get32(&kGuidA, 7), 5u);
  EXPECT_FALSE(p.Anomalies().empty());
}

TEST_F(PcdTest, FaultOnSetLeavesValue) {
  p.Pcds().Define(kGuidA, 7, PcdType::Bool, 0);
  p.Faults().Fail("PCD.SetBool", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd->SetBool(&kGuidA, 7, TRUE), EFI_DEVICE_ERROR);
  // An injected failure must come before the store, not after it.
  EXPECT_EQ(p.Pcds().Value(kGuidA, 7), 0u);
}

}  // namespace
}  // namespace pelorin::host::test
