/*
 * Builds a binary flash map, a header followed by an array of fixed-stride entries with a SHA-256
 * digest per region, together with the flash contents it describes, and reads such maps back. A
 * JSON description is parsed into a spec, and the builder lays out the flash first, because the
 * digests in the map are taken from the finished flash bytes. Inspection goes the other way: it
 * decodes untyped bytes into a result that collects findings instead of throwing, and the text and
 * JSON renderings work from that result alone. Builder and inspector share the same hard-coded
 * field offsets, so a layout change has to be made in both.
 */
#include "Host/Base/Hex.h"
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

// 1 GiB. Bounding offsets and sizes by this also keeps their 64-bit sum from wrapping, and limits
// how much memory a description can make the builder allocate.
constexpr std::uint64_t kMaxFlash = std::uint64_t{1} << 30;

// The Put and Get helpers work byte by byte in little-endian order, so they need no alignment (the
// 64-bit flash base sits at offset 20) and do not depend on the host's byte order.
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
// Each byte is widened to 32 bits before its shift; a plain uint8_t would be promoted to int, and
// shifting it by 24 could reach the sign bit.
std::uint32_t Get32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t *p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// The region's full size filled with `fill`, with the contents laid over the start: size 8, fill
// 0xFF and two content bytes give those two bytes and six of 0xFF. The contents must not exceed
// the size, or the copy would run past the buffer; BuildFlashMap checks this before calling.
std::vector<std::uint8_t> RegionBytes(const FlashRegionSpec &region) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(region.size), region.fill);
  std::copy(region.contents.begin(), region.contents.end(), bytes.begin());
  return bytes;
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. The length is checked too, since the callers copy and compare
  // exactly 32 bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// Lays out the flash, then the map, then the checksum, in that order because each step reads what
// the one before it wrote. Optional fields of the spec replace computed values without further
// adjustment, so a map with a chosen signature, size, offset or digest can be produced even when
// it is inconsistent. Limits that cannot be met throw through ThrowAt with a path into the
// description.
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
    // Must come before the addition below: with both values at most 2^30 the sum is at most 2^31
    // and cannot wrap.
    if (r.offset > kMaxFlash || r.size > kMaxFlash) ThrowAt(Element("/regions", i), "region beyond 1 GiB of flash");
    // Regions with `place` off do not enlarge the flash, though they still get a map entry.
    if (r.place) flashEnd = std::max(flashEnd, r.offset + r.size);
  }
  // Without an explicit size the flash ends at the end of the furthest placed region. An explicit
  // size may be larger, never smaller, which keeps the copies and subspans below in bounds.
  std::uint64_t flashSize = spec.flashSize.value_or(flashEnd);
  if (flashSize < flashEnd) {
    ThrowAt("/flashSize", "the placed regions need " + std::to_string(flashEnd) + " bytes of flash");
  }
  if (flashSize > kMaxFlash) ThrowAt("/flashSize", "flash larger than 1 GiB");
  // Gaps between placed regions, and the tail after them, stay 0xFF, as erased NOR flash reads.
  out.flash.assign(static_cast<std::size_t>(flashSize), 0xFF);
  // Regions are copied in list order, so where two overlap the later one's bytes remain.
  for (const auto &r : spec.regions) {
    if (!r.place) continue;
    auto bytes = RegionBytes(r);
    std::copy(bytes.begin(), bytes.end(), out.flash.begin() + static_cast<std::ptrdiff_t>(r.offset));
  }

  // The map.
  const std::uint32_t entryOffset = spec.entryOffset.value_or(kFlashMapHeaderSize);
  // Computed in 64 bits so that a large stride times the region count cannot wrap before the check
  // against the 32-bit Size field. With the default offset, two entries of 84 bytes end at 28 + 2
  // * 84 = 196.
  const std::uint64_t entriesEnd =
      static_cast<std::uint64_t>(entryOffset) + static_cast<std::uint64_t>(spec.entrySize) * spec.regions.size();
  if (entriesEnd > 0xFFFFFFFFULL) ThrowAt("/regions", "the map does not fit 4 GiB");
  // At least a whole header, even when there are no regions and the entry offset is set below 28;
  // the header writes that follow depend on it.
  std::size_t length = static_cast<std::size_t>(std::max<std::uint64_t>(kFlashMapHeaderSize, entriesEnd));
  std::vector<std::uint8_t> map(length, 0);
  std::uint8_t *h = map.data();
  Put32(h + 0, spec.signature.value_or(kFlashMapSignature));
  // Size records the end of the entries by default, not the final byte count, so `mapLength` below
  // does not change it.
  Put32(h + 4, spec.size.value_or(static_cast<std::uint32_t>(entriesEnd)));
  Put32(h + 8, entryOffset);
  Put32(h + 12, spec.entrySize);
  h[16] = spec.hashMethod;
  Put64(h + 20, spec.flashBase);

  for (std::size_t i = 0; i < spec.regions.size(); ++i) {
    const auto &r = spec.regions[i];
    // Zeroed first, so the bytes from 22 to 31, which no field here sets, come out as 0.
    std::uint8_t entry[kFlashMapEntryDefinedSize] = {};
    // The GUID is copied in its in-memory layout; InspectFlashMap reads it back the same way.
    std::memcpy(entry + 0, &r.type, sizeof(EFI_GUID));
    Put16(entry + 16, r.boardId);
    Put16(entry + 18, r.id);
    Put16(entry + 20, r.idFlags);
    Put64(entry + 32, r.offset);
    Put64(entry + 40, r.size);
    Put32(entry + 48, r.attributes);
    // An explicit hash wins. A placed region is hashed from the finished flash, so its digest
    // matches even if another region overwrote part of it. An unplaced region is hashed from its
    // own padded bytes, which the flash does not hold.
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
    // The stride may differ from the 84 defined bytes. A stride of 96 leaves 12 zero bytes after
    // each entry; a stride of 40 keeps only the first 40 bytes, so an entry never spills over the
    // next one or past the end of the map.
    std::size_t n = std::min<std::size_t>(spec.entrySize, sizeof entry);
    std::memcpy(map.data() + at, entry, n);
  }

  // Checksum: the 28 header bytes sum to 0 modulo 256.
  std::uint8_t sum = 0;
  // Taken after the entries are written, because an entry offset below 28 makes them overlap the
  // header.
  for (std::size_t i = 0; i < kFlashMapHeaderSize; ++i) sum = static_cast<std::uint8_t>(sum + map[i]);
  // Subtracting the sum from the byte's present value works whatever that byte already holds. If
  // it is 0 and the header sums to 0x2C, it becomes 0xD4, and 0x2C + 0xD4 = 0x100, which is 0
  // modulo 256. `badChecksum` makes the total 1 instead.
  map[kFlashMapChecksumOffset] =
      static_cast<std::uint8_t>(map[kFlashMapChecksumOffset] - sum + (spec.badChecksum ? 1 : 0));

  // Last, so that it cuts or zero-pads the finished map while Size and the checksum keep
  // describing the uncut one. This is how a truncated map is produced.
  if (spec.mapLength) map.resize(*spec.mapLength, 0);
  out.map = std::move(map);
  return out;
}

// Turns the JSON into a spec without building anything. Absent keys leave the spec's defaults or
// unset optionals, which BuildFlashMap then fills in. `place` is the path prefix for error
// messages, and `baseDir` is handed on for regions whose contents come from a file.
FlashMapSpec ParseFlashMapDescription(const nlohmann::json &description, const std::string &place,
                                      const std::filesystem::path &baseDir) {
  const auto &d = ObjectAt(description, place);
  // A new key has to be added to this list as well as read below.
  CheckKeys(d, place,
            {"flashBase", "entrySize", "hashMethod", "regions", "flashSize", "signature", "size", "entryOffset",
             "badChecksum", "mapLength"});
  FlashMapSpec spec;
  if (d.contains("flashBase")) spec.flashBase = NumberAt(d["flashBase"], Member(place, "flashBase"));
  if (d.contains("entrySize")) {
    // The bounds passed to NumberAt here and below match the width of the target field, which the
    // narrowing casts rely on.
    spec.entrySize = static_cast<std::uint32_t>(NumberAt(d["entrySize"], Member(place, "entrySize"), 0xFFFFFFFF));
  }
  if (d.contains("hashMethod")) {
    spec.hashMethod = static_cast<std::uint8_t>(NumberAt(d["hashMethod"], Member(place, "hashMethod"), 0xFF));
  }
  if (d.contains("flashSize")) spec.flashSize = NumberAt(d["flashSize"], Member(place, "flashSize"), kMaxFlash);
  if (d.contains("signature")) {
    std::string text = StringAt(d["signature"], Member(place, "signature"));
    if (text.size() != 4) ThrowAt(Member(place, "signature"), "expected 4 characters");
    // Read as little-endian so that Put32 writes the characters back in the same order: "ZFDM"
    // becomes 0x4D44465A and is stored as 5A 46 44 4D. The length check above guarantees the four
    // bytes Get32 reads.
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
        // Without a size the region is exactly as long as its contents, and so empty when there
        // are none.
        region.size = region.contents.size();
      }
      // BuildFlashMap repeats this check for specs that were not parsed from JSON; here the error
      // can point to the actual place in the description.
      if (region.contents.size() > region.size) {
        ThrowAt(Member(at, "size"), "the region's " + std::to_string(region.contents.size()) +
                                        " bytes of contents do not fit " + std::to_string(region.size) + " bytes");
      }
      if (r.contains("place")) region.place = BoolAt(r["place"], Member(at, "place"));
      if (r.contains("hash")) {
        const auto &hash = r["hash"];
        // "auto" leaves the hash unset, the same as omitting the key, so BuildFlashMap computes
        // the digest.
        if (!(hash.is_string() && hash.get<std::string>() == "auto")) {
          std::vector<std::uint8_t> bytes;
          try {
            bytes = HexAt(hash, Member(at, "hash"));
          } catch (const DescriptionError &) {
            // Malformed hex is turned into an empty result, so that it ends in the same message as
            // a digest of the wrong length.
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

// Decodes as much as the bytes allow. Structural faults go to `problems` and digest failures to
// `mismatches`, and it returns early only where further reading would make no sense. `flashBase`
// is the address of the first byte of `flash`, which need not equal the base recorded in the map;
// an empty `flash` means there is nothing to compare with.
FlashMapInspection InspectFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash,
                                   std::uint64_t flashBase) {
  FlashMapInspection out;
  out.mapBytes = map.size();
  const auto problem = [&out](std::string text) { out.problems.push_back(std::move(text)); };
  if (map.size() < kFlashMapHeaderSize) {
    problem("the map of " + std::to_string(map.size()) + " bytes is shorter than the 28-byte header");
    return out;
  }
  out.headerPresent = true;
  const std::uint8_t *h = map.data();
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kFlashMapHeaderSize; ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  out.signature.assign(reinterpret_cast<const char *>(h), 4);
  for (char &c : out.signature) {
    // Unprintable bytes become dots for display. Bytes from 0x80 up are caught whether char is
    // signed (negative, below 0x20) or unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E) c = '.';
  }
  // Compared from the raw bytes, not from the string, which may have been altered just above.
  out.signatureValid = Get32(h) == kFlashMapSignature;
  out.size = Get32(h + 4);
  out.entryOffset = Get32(h + 8);
  out.entrySize = Get32(h + 12);
  out.hashMethod = h[16];
  out.flashBase = Get64(h + 20);
  out.checksum = sum;
  if (!out.signatureValid) problem("the signature is not \"ZFDM\"");
  if (sum != 0) problem("the header checksum is invalid (the 28 header bytes sum to " + Hex(sum) + ", not 0)");
  if (out.hashMethod != 0) problem("HashMethod " + std::to_string(out.hashMethod) + " is not SHA-256 (0)");
  if (out.size > map.size()) {
    problem("Size " + std::to_string(out.size) + " runs past the " + std::to_string(map.size()) +
            " bytes given (a truncated map)");
  }
  if (out.entryOffset < kFlashMapHeaderSize) {
    problem("EntryOffset " + std::to_string(out.entryOffset) + " lies inside the 28-byte header");
  }
  if (out.entrySize < kFlashMapEntryDefinedSize) {
    problem("EntrySize " + std::to_string(out.entrySize) + " is under the 84 bytes an entry needs");
  }
  if (out.entryOffset > out.size) {
    problem("EntryOffset " + std::to_string(out.entryOffset) + " lies past Size " + std::to_string(out.size));
  }
  // Guards the division and the unsigned subtraction below: a zero stride would divide by zero,
  // and an offset past Size would wrap to a huge count.
  if (out.entrySize == 0 || out.entryOffset > out.size) return out;
  out.countable = true;
  // Counted from the header's Size, not from the bytes given: Size 196, offset 28 and stride 84
  // give (196 - 28) / 84 = 2. With Size 200 the count is still 2, and the 4 bytes left over are
  // reported.
  out.entryCount = (out.size - out.entryOffset) / out.entrySize;
  if ((out.size - out.entryOffset) % out.entrySize != 0) {
    problem("Size leaves " + std::to_string((out.size - out.entryOffset) % out.entrySize) +
            " bytes after the last whole entry");
  }
  if (out.entryCount > 0xFF) {
    problem(std::to_string(out.entryCount) + " entries, more than the 255 the 8-bit count holds");
  }
  // The count is kept, but shorter entries are not decoded, since their fields would be read out
  // of the entry that follows.
  if (out.entrySize < kFlashMapEntryDefinedSize) return out;
  for (std::uint64_t i = 0; i < out.entryCount; ++i) {
    const std::uint64_t at = out.entryOffset + i * out.entrySize;
    // Keeps every read below within the map. Entries decoded before this point stay in the result,
    // so `entries` can be shorter than `entryCount`.
    if (at + kFlashMapEntryDefinedSize > map.size()) break;  // reported above as a truncated map
    const std::uint8_t *e = map.data() + at;
    FlashMapInspection::Entry entry;
    // Indexes shown to the user start at 1.
    entry.index = static_cast<std::uint32_t>(i + 1);
    entry.at = at;
    std::memcpy(&entry.type, e, sizeof entry.type);
    entry.boardId = Get16(e + 16);
    entry.id = Get16(e + 18);
    entry.idFlags = Get16(e + 20);
    entry.regionOffset = Get64(e + 32);
    entry.regionSize = Get64(e + 40);
    entry.attributes = Get32(e + 48);
    std::memcpy(entry.digest.data(), e + 52, entry.digest.size());
    const std::string name = "entry " + std::to_string(entry.index);
    // Attribute bit 0 excludes the region from checking, and is tested first, so such an entry is
    // Skipped even when no flash was given.
    if ((entry.attributes & 1) != 0) {
      entry.check = FlashMapInspection::Check::Skipped;
    } else if (flash.empty()) {
      entry.check = FlashMapInspection::Check::NoFlash;
    } else {
      // The region's absolute address comes from the base in the map, and is then made relative to
      // the flash given. With a map base of 0xFF000000, a region offset of 0x10000 and flash given
      // from 0xFF000000, hashing starts at index 0x10000.
      const std::uint64_t address = out.flashBase + entry.regionOffset;
      // The order matters: the first test keeps the subtraction from wrapping, the second does the
      // same for the remaining length, and the size is compared with that remainder instead of
      // being added to the address, where a huge value could overflow.
      if (address >= flashBase && address - flashBase <= flash.size() &&
          entry.regionSize <= flash.size() - (address - flashBase)) {
        auto digest = Sha256(
            flash.subspan(static_cast<std::size_t>(address - flashBase), static_cast<std::size_t>(entry.regionSize)));
        const bool same = digest == entry.digest;
        entry.check = same ? FlashMapInspection::Check::Matches : FlashMapInspection::Check::DoesNotMatch;
        if (!same) out.mismatches.push_back(name + ": the digest does not match the flash");
      } else {
        entry.check = FlashMapInspection::Check::OutsideFlash;
        out.mismatches.push_back(name + ": the region " + Hex(address) + "+" + Hex(entry.regionSize) +
                                 " lies outside the flash given (" + Hex(flashBase) + "+" + Hex(flash.size()) + ")");
      }
    }
    out.entries.push_back(entry);
  }
  return out;
}

// Renders from the decoded fields and works out its remarks anew; the strings in `problems` and
// `mismatches` are not printed, so a new kind of problem needs its own output here.
std::string FlashMapInspectionText(const FlashMapInspection &m) {
  std::ostringstream out;
  if (!m.headerPresent) {
    out << "map of " << m.mapBytes << " bytes is shorter than the 28-byte header\n";
    return out.str();
  }
  out << "Signature   \"" << m.signature << "\"" << (m.signatureValid ? "" : " (not ZFDM)") << "\n";
  out << "Size        " << m.size
      << (m.size > m.mapBytes ? " (larger than the " + std::to_string(m.mapBytes) + " bytes given)" : "") << "\n";
  out << "EntryOffset " << m.entryOffset << "\n";
  out << "EntrySize   " << m.entrySize
      << (m.entrySize < kFlashMapEntryDefinedSize ? " (under the 84 bytes an entry needs)" : "") << "\n";
  out << "HashMethod  " << static_cast<unsigned>(m.hashMethod) << (m.hashMethod == 0 ? " (SHA-256)" : " (unsupported)")
      << "\n";
  out << "FlashBase   " << Hex(m.flashBase) << "\n";
  out << "Checksum    " << (m.checksum == 0 ? "valid" : "invalid (sum " + Hex(m.checksum) + ")") << "\n";
  if (!m.countable) {
    out << "Entries     none can be counted (EntrySize " << m.entrySize << ", EntryOffset " << m.entryOffset << ")\n";
    return out.str();
  }
  // The second number is what an 8-bit count would hold: 256 entries show as 0, and 257 as 1.
  out << "Entries     " << m.entryCount << " (count field " << (m.entryCount & 0xFF) << ")\n";
  for (const auto &e : m.entries) {
    out << "  [" << e.index << "] type " << GuidToString(e.type) << " board " << e.boardId << " id " << Hex(e.id)
        << " flags " << Hex(e.idFlags) << " offset " << Hex(e.regionOffset) << " size " << Hex(e.regionSize)
        << " attributes " << Hex(e.attributes) << "\n";
    out << "      sha256 " << ToHex(e.digest.data(), e.digest.size());
    switch (e.check) {
      case FlashMapInspection::Check::Matches:
        out << " (matches the flash)";
        break;
      case FlashMapInspection::Check::DoesNotMatch:
        out << " (does NOT match the flash)";
        break;
      case FlashMapInspection::Check::OutsideFlash:
        out << " (region outside the flash given)";
        break;
      case FlashMapInspection::Check::Skipped:
        out << " (not checked: attributes bit 0)";
        break;
      case FlashMapInspection::Check::NoFlash:
        break;
    }
    out << "\n";
  }
  // Fewer decoded entries than counted means the map ended early, provided the stride is large
  // enough; with a short stride none are decoded at all. The line names the first entry that did
  // not fit, and its offset.
  if (m.entrySize >= kFlashMapEntryDefinedSize && m.entries.size() < m.entryCount) {
    out << "  [" << m.entries.size() + 1 << "] at " << m.entryOffset + m.entries.size() * m.entrySize
        << ": entry runs past the bytes given\n";
  }
  return out.str();
}

// Header values appear only when a whole header was present, and `entryCount` only when it could
// be computed. `entries`, `problems` and `mismatches` are written in every case, as empty arrays
// when there is nothing to list.
nlohmann::json FlashMapInspectionJson(const FlashMapInspection &m) {
  nlohmann::json j;
  j["mapBytes"] = m.mapBytes;
  if (m.headerPresent) {
    j["signature"] = m.signature;
    j["signatureValid"] = m.signatureValid;
    j["size"] = m.size;
    j["entryOffset"] = m.entryOffset;
    j["entrySize"] = m.entrySize;
    j["hashMethod"] = m.hashMethod;
    j["flashBase"] = Hex(m.flashBase);
    j["checksumValid"] = m.checksum == 0;
    if (m.countable) j["entryCount"] = m.entryCount;
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const auto &e : m.entries) {
    // Indexed by the numeric value of Check, so these strings must stay in the order of the
    // enumerators, and a new enumerator needs a string here.
    static constexpr const char *kCheck[] = {"no flash given", "matches", "does not match", "outside the flash",
                                             "not checked"};
    entries.push_back({{"index", e.index},
                       {"mapOffset", e.at},
                       {"type", GuidToString(e.type)},
                       {"boardId", e.boardId},
                       {"id", Hex(e.id)},
                       {"idFlags", Hex(e.idFlags)},
                       {"regionOffset", Hex(e.regionOffset)},
                       {"regionSize", Hex(e.regionSize)},
                       {"attributes", Hex(e.attributes)},
                       {"sha256", ToHex(e.digest.data(), e.digest.size())},
                       {"digest", kCheck[static_cast<int>(e.check)]}});
  }
  j["entries"] = entries;
  j["problems"] = m.problems;
  j["mismatches"] = m.mismatches;
  return j;
}

std::string DumpFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash,
                         std::uint64_t flashBase) {
  return FlashMapInspectionText(InspectFlashMap(map, flash, flashBase));
}

}  // namespace pelorin::host
