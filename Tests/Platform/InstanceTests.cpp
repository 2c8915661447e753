// The platform's protocol instances.
#include <openssl/evp.h>

#include <cstring>

#include "Support.h"

namespace pelorin::host::test {
namespace {

// --- Status code ------------------------------------------------------------------

TEST_F(PlatformTest, StatusCodeKeepsRawRecordsAndTellsListeners) {
  auto *sc = static_cast<EFI_STATUS_CODE_PROTOCOL *>(p.LocateInterface(guids::kStatusCodeRuntimeProtocol));
  ASSERT_NE(sc, nullptr);
  std::vector<uint32_t> heard;
  p.AddStatusCodeListener([&](const StatusCodeRecord &r) { heard.push_back(r.value); });

  struct {
    EFI_STATUS_CODE_DATA header;
    uint8_t extra[4];  // beyond HeaderSize + Size: not part of the record
    uint8_t data[3];
  } record;
  record.header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA) + 4;
  record.header.Size = 3;
  record.header.Type = kGuidB;
  std::memcpy(record.extra, "\xEE\xEE\xEE\xEE", 4);
  std::memcpy(record.data, "abc", 3);
  EXPECT_EQ(sc->ReportStatusCode(0x80000003, 0x00010002, 7, G(kGuidA), &record.header), EFI_SUCCESS);
  EXPECT_EQ(sc->ReportStatusCode(1, 2, 0, nullptr, nullptr), EFI_SUCCESS);

  ASSERT_EQ(p.StatusCodes().size(), 2u);
  const StatusCodeRecord &r = p.StatusCodes()[0];
  EXPECT_EQ(r.type, 0x80000003u);
  EXPECT_EQ(r.value, 0x00010002u);
  EXPECT_EQ(r.instance, 7u);
  ASSERT_TRUE(r.callerId.has_value());
  EXPECT_TRUE(GuidEqual(*r.callerId, kGuidA));
  EXPECT_TRUE(GuidEqual(r.dataType, kGuidB));
  EXPECT_EQ(r.data, std::vector<uint8_t>({'a', 'b', 'c'}));
  EXPECT_FALSE(p.StatusCodes()[1].hasData);
  EXPECT_FALSE(p.StatusCodes()[1].callerId.has_value());
  EXPECT_EQ(heard, std::vector<uint32_t>({0x00010002u, 2u}));
  p.SetStatusCodeResult(EFI_DEVICE_ERROR);
  EXPECT_EQ(sc->ReportStatusCode(1, 2, 0, nullptr, nullptr), EFI_DEVICE_ERROR);
}

// --- ACPI table ---------------------------------------------------------------------

std::vector<uint8_t> Table(const char *signature, const char *oemTableId, uint32_t length, uint32_t lengthField) {
  std::vector<uint8_t> bytes(length, 0x5A);
  if (length >= 24) {
    std::memcpy(bytes.data(), signature, 4);
    std::memcpy(bytes.data() + 4, &lengthField, 4);
    std::memcpy(bytes.data() + 16, oemTableId, 8);
  }
  return bytes;
}

struct AcpiCase {
  const char *name;
  uint32_t size;
  uint32_t lengthField;
  EFI_STATUS expected;
};

class AcpiTest : public PlatformTest, public ::testing::WithParamInterface<AcpiCase> {
 protected:
  EFI_ACPI_TABLE_PROTOCOL *acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL *>(p.LocateInterface(guids::kAcpiTableProtocol));
};

TEST_P(AcpiTest, ValidatesTheHeaderLength) {
  const AcpiCase &c = GetParam();
  auto table = Table("SSDT", "ApeiSsdt", c.size, c.lengthField);
  UINTN key = 0;
  EXPECT_EQ(acpi->InstallAcpiTable(acpi, table.data(), table.size(), &key), c.expected);
  EXPECT_EQ(p.AcpiTables().size(), c.expected == EFI_SUCCESS ? 1u : 0u);
  if (c.expected == EFI_SUCCESS) {
    EXPECT_NE(key, 0u);
    EXPECT_EQ(p.AcpiTables()[0].key, key);
    EXPECT_EQ(p.AcpiTables()[0].bytes, table);
    EXPECT_EQ(p.AcpiTables()[0].Signature(), "SSDT");
    EXPECT_EQ(p.AcpiTables()[0].OemTableId(), "ApeiSsdt");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcpiTest,
                         ::testing::Values(AcpiCase{"Good", 48, 48, EFI_SUCCESS},
                                           AcpiCase{"HeaderOnly", 36, 36, EFI_SUCCESS},
                                           AcpiCase{"ShorterThanHeader", 35, 35, EFI_INVALID_PARAMETER},
                                           AcpiCase{"LengthFieldBigger", 48, 64, EFI_INVALID_PARAMETER},
                                           AcpiCase{"LengthFieldSmaller", 48, 40, EFI_INVALID_PARAMETER}),
                         CaseName());

TEST_F(AcpiTest, KeysAreDistinctAndUninstallWorksOnce) {
  auto table = Table("SSDT", "ApeiSsdt", 40, 40);
  UINTN k1 = 0, k2 = 0;
  acpi->InstallAcpiTable(acpi, table.data(), table.size(), &k1);
  table[30] = 1;  // the platform keeps a copy
  acpi->InstallAcpiTable(acpi, table.data(), table.size(), &k2);
  EXPECT_NE(k1, k2);
  EXPECT_NE(p.AcpiTables()[0].bytes, p.AcpiTables()[1].bytes);
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, k1), EFI_SUCCESS);
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, k1), EFI_NOT_FOUND);
  EXPECT_FALSE(p.AcpiTables()[0].installed);
  EXPECT_EQ(acpi->InstallAcpiTable(acpi, nullptr, 40, &k1), EFI_INVALID_PARAMETER);
}

// --- Hash ----------------------------------------------------------------------------------

class HashTest : public PlatformTest {
 protected:
  EFI_HASH_PROTOCOL *hash = static_cast<EFI_HASH_PROTOCOL *>(p.LocateInterface(guids::kHashProtocol));
  std::vector<uint8_t> Sha256(const std::string &text) {
    std::vector<uint8_t> out(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
  }
};

TEST_F(HashTest, Sha256IntoTheCallersBuffer) {
  UINTN size = 0;
  EXPECT_EQ(hash->GetHashSize(hash, &guids::kHashAlgorithmSha256, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  std::vector<uint8_t> digest(40, 0xCC);
  EFI_HASH_OUTPUT out;
  out.Sha256Hash = reinterpret_cast<EFI_SHA256_HASH *>(digest.data());
  const std::string message = "flash region";
  p.MapRegion(message.data(), message.size());
  EXPECT_EQ(hash->Hash(hash, &guids::kHashAlgorithmSha256, FALSE, reinterpret_cast<const UINT8 *>(message.data()),
                       message.size(), &out),
            EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.begin() + 32), Sha256(message));
  EXPECT_EQ(digest[32], 0xCC) << "nothing past the digest";
  p.UnmapRegion(message.data());
}

TEST_F(HashTest, MessageOutsideKnownMemoryIsRefused) {
  // A flash map may name any address; the platform reads only memory it can
  // serve, as its physical reads do, and records the attempt.
  std::vector<uint8_t> digest(32, 0xCC);
  EFI_HASH_OUTPUT out;
  out.Sha256Hash = reinterpret_cast<EFI_SHA256_HASH *>(digest.data());
  const std::string unknown = "not mapped";
  EXPECT_EQ(hash->Hash(hash, &guids::kHashAlgorithmSha256, FALSE, reinterpret_cast<const UINT8 *>(unknown.data()),
                       unknown.size(), &out),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(digest, std::vector<uint8_t>(32, 0xCC));
  ASSERT_FALSE(p.Anomalies().empty());
  EXPECT_EQ(p.Anomalies().back().kind, "hash-message-unreadable");
}

TEST_F(HashTest, OtherAlgorithmsExtendAndBadArguments) {
  UINTN size = 0;
  EXPECT_EQ(hash->GetHashSize(hash, &kGuidA, &size), EFI_UNSUPPORTED);
  uint8_t digest[32];
  EFI_HASH_OUTPUT out;
  out.Sha256Hash = &digest;
  EXPECT_EQ(hash->Hash(hash, &kGuidA, FALSE, digest, 1, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(hash->Hash(hash, &guids::kHashAlgorithmSha256, TRUE, digest, 1, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(hash->Hash(hash, &guids::kHashAlgorithmSha256, FALSE, nullptr, 1, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hash->Hash(hash, &guids::kHashAlgorithmSha256, FALSE, digest, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HashTest, SizeOverrideChangesReportAndOutput) {
  for (size_t override : {20u, 48u}) {
    p.SetHashSizeOverride(override);
    UINTN size = 0;
    hash->GetHashSize(hash, &guids::kHashAlgorithmSha256, &size);
    EXPECT_EQ(size, override);
    std::vector<uint8_t> digest(64, 0xCC);
    EFI_HASH_OUTPUT out;
    out.Sha256Hash = reinterpret_cast<EFI_SHA256_HASH *>(digest.data());
    static const char kMessage[] = "x";
    p.MapRegion(kMessage, 1);
    hash->Hash(hash, &guids::kHashAlgorithmSha256, FALSE, reinterpret_cast<const UINT8 *>(kMessage), 1, &out);
    p.UnmapRegion(kMessage);
    auto expected = Sha256("x");
    expected.resize(override, 0);
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.begin() + static_cast<long>(override)), expected);
    EXPECT_EQ(digest[override], 0xCC);
  }
}

// --- SMM ------------------------------------------------------------------------------------

int gSmmNotifyCount;
const void *gSmmNotifyInterface;

EFI_STATUS EFIAPI SmmNotify(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  ++gSmmNotifyCount;
  gSmmNotifyInterface = Interface;
  return EFI_SUCCESS;
}

TEST_F(PlatformTest, SmmBase2OutsideAndInsideSmm) {
  p.InstallSmmBase2(false);
  auto *base = static_cast<EFI_SMM_BASE2_PROTOCOL *>(p.LocateInterface(guids::kSmmBase2Protocol));
  ASSERT_NE(base, nullptr);
  BOOLEAN inSmm = TRUE;
  EXPECT_EQ(base->InSmm(base, &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);

  p.SetInSmm(true);
  EXPECT_EQ(base->InSmm(base, &inSmm), EFI_SUCCESS);
  EXPECT_TRUE(inSmm);
  ASSERT_EQ(base->GetSmstLocation(base, &smst), EFI_SUCCESS);
  ASSERT_EQ(smst, p.Smst());
  EXPECT_EQ(smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_EQ(base->InSmm(base, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformTest, SmstHasItsOwnDatabasePoolAndNotify) {
  p.InstallSmmBase2(true);
  EFI_SMM_SYSTEM_TABLE2 *smst = p.Smst();
  gSmmNotifyCount = 0;
  void *registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&guids::kSmmVariableProtocol, SmmNotify, &registration), EFI_SUCCESS);
  void *iface = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(G(guids::kSmmVariableProtocol), nullptr, &iface), EFI_NOT_FOUND);
  p.InstallSmmVariable();
  EXPECT_EQ(gSmmNotifyCount, 1);
  ASSERT_EQ(smst->SmmLocateProtocol(G(guids::kSmmVariableProtocol), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, gSmmNotifyInterface);
  EXPECT_EQ(bs->LocateProtocol(G(guids::kSmmVariableProtocol), nullptr, &iface), EFI_NOT_FOUND)
      << "SMM protocols stay out of the boot-services database";

  // The SMM variable protocol reads the same store.
  p.Variables().Set("Setup", kGuidA, {4, 2});
  ASSERT_EQ(smst->SmmLocateProtocol(G(guids::kSmmVariableProtocol), nullptr, &iface), EFI_SUCCESS);
  auto *smmVar = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(iface);
  UINT8 data[2];
  UINTN size = sizeof(data);
  EXPECT_EQ(smmVar->SmmGetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"Setup")), G(kGuidA), nullptr,
                                   &size, data),
            EFI_SUCCESS);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(p.CallCount("SMMVAR.SmmGetVariable"), 1u);

  EFI_HANDLE h = nullptr;
  int mine = 0;
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&h, G(kGuidA), EFI_NATIVE_INTERFACE, &mine), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmLocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &mine);

  void *block = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_SUCCESS);
  EXPECT_EQ(p.SmmPool().Outstanding(), (PoolUsage{1, 24}));
  EXPECT_EQ(p.PoolSnapshot().total.blocks, 0u);
  EXPECT_EQ(smst->SmmFreePool(block), EFI_SUCCESS);

  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&guids::kSmmVariableProtocol, nullptr, &registration), EFI_SUCCESS);
  p.InstallSmmProtocol(guids::kSmmVariableProtocol, &mine);
  EXPECT_EQ(gSmmNotifyCount, 1) << "cancelled registrations are not called";
}

// --- Board id and Quen ------------------------------------------------------------------------

TEST_F(PlatformTest, BoardIdReturnsTheConfiguredValue) {
  p.InstallBoardId(0x12345);
  auto *board = static_cast<BOARD_ID_PROTOCOL *>(p.LocateInterface(guids::kBoardIdProtocol));
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->GetBoardId(), 0x12345u);
  p.SetBoardId(7);
  EXPECT_EQ(board->GetBoardId(), 7u);
}

TEST_F(PlatformTest, QuenRecordsEveryCallInOrder) {
  p.InstallQuenServices();
  auto *quen = static_cast<QUEN_SERVICES_PROTOCOL *>(p.LocateInterface(guids::kQuenServicesProtocol));
  ASSERT_NE(quen, nullptr);
  int a = 0, b = 0;
  EXPECT_EQ(quen->RegisterRuntimePointer(&a), EFI_SUCCESS);
  p.SetQuenStatus(EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND);
  EXPECT_EQ(quen->RegisterRuntimePointer(&b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(quen->RemoveRuntimePointer(&a), EFI_NOT_FOUND);
  ASSERT_EQ(p.QuenCalls().size(), 3u);
  EXPECT_TRUE(p.QuenCalls()[0].isRegister);
  EXPECT_EQ(p.QuenCalls()[1].pointer, &b);
  EXPECT_EQ(p.QuenCalls()[1].result, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(p.QuenCalls()[2].isRegister);
}

}  // namespace
}  // namespace pelorin::host::test
