#include "Host/Formats/FlashMapWriter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Host/Formats/JsonValues.h"
#include "Host/Base/Guid.h"

namespace pelorin::host {

namespace {

constexpr std::uint64_t kMaxFlash = std::uint64_t{1} << 30;

void Put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t *p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t *p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

std::vector<std::uint8_t> RegionBytes(const FlashRegionSpec &region) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(region.size), region.fill);
  std::copy(region.contents.begin(), region.contents.end(), bytes.begin());
  return bytes;
}

std::string Hex(std::uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

FlashMapImage BuildFlashMap(const FlashMapSpec &spec) {
  FlashMapImage out;
  out.flashBase = spec.flashBase;

  // Flash contents.
  std::uint64_t flashEnd = 0;
  for (std::size_t i = 0; i < spec.regions.size(); ++i) {
    const auto &r = spec.regions[i];
    if (r.contents.size() > r.size) {
      ThrowAt(Element("/regions", i), "contents of " + std::to_string(r.contents.size()) +
                                          " bytes do not fit the region of " + std::to_string(r.size) + " bytes");
    }
    if (r.offset > kMaxFlash || r.size > kMaxFlash) ThrowAt(Element("/regions", i), "region beyond 1 GiB of flash");
    if (r.place) flashEnd = std::max(flashEnd, r.offset + r.size);
  }
  std::uint64_t flashSize = spec.flashSize.value_or(flashEnd);
  if (flashSize < flashEnd) {
    ThrowAt("/flashSize", "the placed regions need " + std::to_string(flashEnd) + " bytes of flash");
  }
  if (flashSize > kMaxFlash) ThrowAt("/flashSize", "flash larger than 1 GiB");
  out.flash.assign(static_cast<std::size_t>(flashSize), 0xFF);
  for (const auto &r : spec.regions) {
    if (!r.place) continue;
    auto bytes = RegionBytes(r);
    std::copy(bytes.begin(), bytes.end(), out.flash.begin() + static_cast<std::ptrdiff_t>(r.offset));
  }

  // The map.
  const std::uint32_t entryOffset = spec.entryOffset.value_or(kFlashMapHeaderSize);
  const std::uint64_t entriesEnd =
      static_cast<std::uint64_t>(entryOffset) + static_cast<std::uint64_t>(spec.entrySize) * spec.regions.size();
  if (entriesEnd > 0xFFFFFFFFULL) ThrowAt("/regions", "the map does not fit 4 GiB");
  std::size_t length = static_cast<std::size_t>(std::max<std::uint64_t>(kFlashMapHeaderSize, entriesEnd));
  std::vector<std::uint8_t> map(length, 0);
  std::uint8_t *h = map.data();
  Put32(h + 0, spec.signature.value_or(kFlashMapSignature));
  Put32(h + 4, spec.size.value_or(static_cast<std::uint32_t>(entriesEnd)));
  Put32(h + 8, entryOffset);
  Put32(h + 12, spec.entrySize);
  h[16] = spec.hashMethod;
  Put64(h + 20, spec.flashBase);

  for (std::size_t i = 0; i < spec.regions.size(); ++i) {
    const auto &r = spec.regions[i];
    std::uint8_t entry[kFlashMapEntryDefinedSize] = {};
    std::memcpy(entry + 0, &r.type, sizeof(EFI_GUID));
    Put16(entry + 16, r.boardId);
    Put16(entry + 18, r.id);
    Put16(entry + 20, r.idFlags);
    Put64(entry + 32, r.offset);
    Put64(entry + 40, r.size);
    Put32(entry + 48, r.attributes);
    std::array<std::uint8_t, 32> digest;
    if (r.hash) {
      digest = *r.hash;
    } else if (r.place) {
      digest = Sha256(std::span<const std::uint8_t>(out.flash).subspan(static_cast<std::size_t>(r.offset),
                                                                       static_cast<std::size_t>(r.size)));
    } else {
      digest = Sha256(RegionBytes(r));
    }
    std::memcpy(entry + 52, digest.data(), digest.size());
    std::size_t at = entryOffset + i * static_cast<std::size_t>(spec.entrySize);
    std::size_t n = std::min<std::size_t>(spec.entrySize, sizeof entry);
    std::memcpy(map.data() + at, entry, n);
  }

  // Checksum: the 28 header bytes sum to 0 modulo 256.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kFlashMapHeaderSize; ++i) sum = static_cast<std::uint8_t>(sum + map[i]);
  map[kFlashMapChecksumOffset] =
      static_cast<std::uint8_t>(map[kFlashMapChecksumOffset] - sum + (spec.badChecksum ? 1 : 0));

  if (spec.mapLength) map.resize(*spec.mapLength, 0);
  out.map = std::move(map);
  return out;
}

FlashMapSpec ParseFlashMapDescription(const nlohmann::json &description, const std::string &place,
                                      const std::filesystem::path &baseDir) {
  const auto &d = ObjectAt(description, place);
  CheckKeys(d, place,
            {"flashBase", "entrySize", "hashMethod", "regions", "flashSize", "signature", "size", "entryOffset",
             "badChecksum", "mapLength"});
  FlashMapSpec spec;
  if (d.contains("flashBase")) spec.flashBase = NumberAt(d["flashBase"], Member(place, "flashBase"));
  if (d.contains("entrySize")) {
    spec.entrySize = static_cast<std::uint32_t>(NumberAt(d["entrySize"], Member(place, "entrySize"), 0xFFFFFFFF));
  }
  if (d.contains("hashMethod")) {
    spec.hashMethod = static_cast<std::uint8_t>(NumberAt(d["hashMethod"], Member(place, "hashMethod"), 0xFF));
  }
  if (d.contains("flashSize")) spec.flashSize = NumberAt(d["flashSize"], Member(place, "flashSize"), kMaxFlash);
  if (d.contains("signature")) {
    std::string text = StringAt(d["signature"], Member(place, "signature"));
    if (text.size() != 4) ThrowAt(Member(place, "signature"), "expected 4 characters");
    spec.signature = Get32(reinterpret_cast<const std::uint8_t *>(text.data()));
  }
  if (d.contains("size"))
    spec.size = static_cast<std::uint32_t>(NumberAt(d["size"], Member(place, "size"), 0xFFFFFFFF));
  if (d.contains("entryOffset")) {
    spec.entryOffset = static_cast<std::uint32_t>(NumberAt(d["entryOffset"], Member(place, "entryOffset"), 0xFFFFFFFF));
  }
  if (d.contains("badChecksum")) spec.badChecksum = BoolAt(d["badChecksum"], Member(place, "badChecksum"));
  if (d.contains("mapLength")) {
    spec.mapLength = static_cast<std::size_t>(NumberAt(d["mapLength"], Member(place, "mapLength"), 0x10000000));
  }
  if (d.contains("regions")) {
    const std::string regionsPlace = Member(place, "regions");
    const auto &regions = ArrayAt(d["regions"], regionsPlace);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const std::string at = Element(regionsPlace, i);
      const auto &r = ObjectAt(regions[i], at);
      CheckKeys(
          r, at,
          {"type", "boardId", "id", "idFlags", "offset", "size", "attributes", "fill", "hex", "file", "hash", "place"});
      FlashRegionSpec region;
      if (!r.contains("type")) ThrowAt(at, "missing \"type\"");
      region.type = GuidAt(r["type"], Member(at, "type"));
      if (r.contains("boardId"))
        region.boardId = static_cast<std::uint16_t>(NumberAt(r["boardId"], Member(at, "boardId"), 0xFFFF));
      if (r.contains("id")) region.id = static_cast<std::uint16_t>(NumberAt(r["id"], Member(at, "id"), 0xFFFF));
      if (r.contains("idFlags"))
        region.idFlags = static_cast<std::uint16_t>(NumberAt(r["idFlags"], Member(at, "idFlags"), 0xFFFF));
      if (r.contains("offset")) region.offset = NumberAt(r["offset"], Member(at, "offset"), kMaxFlash);
      if (r.contains("attributes")) {
        region.attributes = static_cast<std::uint32_t>(NumberAt(r["attributes"], Member(at, "attributes"), 0xFFFFFFFF));
      }
      if (r.contains("fill")) region.fill = static_cast<std::uint8_t>(NumberAt(r["fill"], Member(at, "fill"), 0xFF));
      if (r.contains("hex") && r.contains("file")) ThrowAt(at, "\"hex\" and \"file\" exclude each other");
      if (r.contains("hex")) region.contents = HexAt(r["hex"], Member(at, "hex"));
      if (r.contains("file")) region.contents = FileAt(r["file"], Member(at, "file"), baseDir);
      if (r.contains("size")) {
        region.size = NumberAt(r["size"], Member(at, "size"), kMaxFlash);
      } else {
        region.size = region.contents.size();
      }
      if (region.contents.size() > region.size) {
        ThrowAt(Member(at, "size"), "the region's " + std::to_string(region.contents.size()) +
                                        " bytes of contents do not fit " + std::to_string(region.size) + " bytes");
      }
      if (r.contains("place")) region.place = BoolAt(r["place"], Member(at, "place"));
      if (r.contains("hash")) {
        const auto &hash = r["hash"];
        if (!(hash.is_string() && hash.get<std::string>() == "auto")) {
          std::vector<std::uint8_t> bytes;
          try {
            bytes = HexAt(hash, Member(at, "hash"));
          } catch (const DescriptionError &) {
            bytes.clear();
          }
          if (bytes.size() != 32) {
            ThrowAt(Member(at, "hash"), "expected 64 hex digits or \"auto\", found " + hash.dump());
          }
          std::array<std::uint8_t, 32> digest;
          std::copy(bytes.begin(), bytes.end(), digest.begin());
          region.hash = digest;
        }
      }
      spec.regions.push_back(std::move(region));
    }
  }
  return spec;
}

std::string DumpFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash,
                         std::uint64_t flashBase) {
  std::ostringstream out;
  if (map.size() < kFlashMapHeaderSize) {
    out << "map of " << map.size() << " bytes is shorter than the 28-byte header\n";
    return out.str();
  }
  const std::uint8_t *h = map.data();
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kFlashMapHeaderSize; ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  std::string signature(reinterpret_cast<const char *>(h), 4);
  for (char &c : signature) {
    if (c < 0x20 || c > 0x7E) c = '.';
  }
  const std::uint32_t size = Get32(h + 4);
  const std::uint32_t entryOffset = Get32(h + 8);
  const std::uint32_t entrySize = Get32(h + 12);
  out << "Signature   \"" << signature << "\"" << (Get32(h) == kFlashMapSignature ? "" : " (not ZFDM)") << "\n";
  out << "Size        " << size
      << (size > map.size() ? " (larger than the " + std::to_string(map.size()) + " bytes given)" : "") << "\n";
  out << "EntryOffset " << entryOffset << "\n";
  out << "EntrySize   " << entrySize << "\n";
  out << "HashMethod  " << static_cast<unsigned>(h[16]) << (h[16] == 0 ? " (SHA-256)" : " (unsupported)") << "\n";
  out << "FlashBase   " << Hex(Get64(h + 20)) << "\n";
  out << "Checksum    " << (sum == 0 ? "valid" : "invalid (sum " + Hex(sum) + ")") << "\n";
  if (entrySize == 0 || entryOffset > size) {
    out << "Entries     none can be counted (EntrySize " << entrySize << ", EntryOffset " << entryOffset << ")\n";
    return out.str();
  }
  std::uint32_t count = (size - entryOffset) / entrySize;
  out << "Entries     " << count << " (count field " << (count & 0xFF) << ")\n";
  const std::uint64_t base = Get64(h + 20);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t at = entryOffset + i * entrySize;
    if (at + kFlashMapEntryDefinedSize > map.size() || entrySize < kFlashMapEntryDefinedSize) {
      out << "  [" << i + 1 << "] at " << at << ": entry runs past the bytes given\n";
      break;
    }
    const std::uint8_t *e = map.data() + at;
    EFI_GUID type;
    std::memcpy(&type, e, sizeof type);
    std::uint64_t offset = Get64(e + 32);
    std::uint64_t regionSize = Get64(e + 40);
    std::uint32_t attributes = Get32(e + 48);
    out << "  [" << i + 1 << "] type " << GuidToString(type) << " board " << Get16(e + 16) << " id "
        << Hex(Get16(e + 18)) << " flags " << Hex(Get16(e + 20)) << " offset " << Hex(offset) << " size "
        << Hex(regionSize) << " attributes " << Hex(attributes) << "\n";
    out << "      sha256 " << ToHex(e + 52, 32);
    if (!flash.empty()) {
      std::uint64_t address = base + offset;
      if (address >= flashBase && address - flashBase <= flash.size() &&
          regionSize <= flash.size() - (address - flashBase)) {
        auto digest =
            Sha256(flash.subspan(static_cast<std::size_t>(address - flashBase), static_cast<std::size_t>(regionSize)));
        out << (std::memcmp(digest.data(), e + 52, 32) == 0 ? " (matches the flash)" : " (does NOT match the flash)");
      } else {
        out << " (region outside the flash given)";
      }
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace pelorin::host
