// The whole-image reader over arbitrary bytes: a flash image, or (input
// byte 0 odd) the rest as the contents of an LZMA or Brotli section
// (byte 1 picks which) inside a volume, so that the decoders see streams
// their headers lie about.
//
// Properties: the reader never reads outside the image or its decoded
// buffers (the sanitizers watch), stays inside its decoding bounds, finds
// top-level volumes in increasing, non-overlapping order inside the image,
// keeps every file inside its volume and every section inside its file;
// the DXE volume order names each FFS volume at most once; and a volume
// the platform's strict parser accepts is listed with the same files.
// The image facts of every PE32, PIC and TE section are read (a fact block
// or a reason, never both), the listing rendered with every file and with
// GUID names read from the input's bytes as .dec and .inf text.
#include <set>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/GuidNames.h"
#include "Host/Pe/ImageFacts.h"

namespace pelorin::fuzz {

namespace {

using host::FlashFile;
using host::FlashImage;
using host::FlashSection;
using host::FlashVolume;
namespace fv = host::fv;

constexpr host::FlashReadLimits kLimits = {4u << 20, 16u << 20, 24};

bool Inside(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

void CheckSections(const FlashImage &image, const std::vector<FlashSection> &sections, std::span<const uint8_t> within);

void CheckVolume(const FlashImage &image, const FlashVolume &v) {
  for (const FlashFile &f : v.files) {
    FUZZ_CHECK(Inside(f.data, v.bytes), "a file's data outside its volume");
    FUZZ_CHECK(f.size >= f.headerSize, "a file smaller than its header");
    FUZZ_CHECK(f.state == host::FlashFileState::kListed, "an unlisted file among the listed");
    CheckSections(image, f.sections, f.data);
  }
  for (const FlashFile &f : v.unlisted) {
    FUZZ_CHECK(f.state != host::FlashFileState::kListed, "a listed file among the unlisted");
    FUZZ_CHECK(f.data.empty() || Inside(f.data, v.bytes), "an unlisted file's data outside its volume");
    CheckSections(image, f.sections, f.data);
  }
}

// The decoded buffer of the image that holds `data`.
std::span<const uint8_t> BufferHolding(const FlashImage &image, std::span<const uint8_t> data) {
  for (const auto &b : image.buffers) {
    if (Inside(data, *b)) return *b;
  }
  return {};
}

void CheckSections(const FlashImage &image, const std::vector<FlashSection> &sections,
                   std::span<const uint8_t> within) {
  for (const FlashSection &s : sections) {
    FUZZ_CHECK(Inside(s.data, within), "a section's data outside its container");
    FUZZ_CHECK(!(s.image && !s.imageProblem.empty()), "image facts and a reason they cannot be read");
    FUZZ_CHECK(s.opened.value_or(true) || s.sections.empty(), "sections under a section that was not opened");
    // Opened in place, the children lie in this section's data; decoded,
    // in one of the image's buffers of the decoded size.
    std::span<const uint8_t> children = s.data;
    if (s.decodedSize && !s.sections.empty()) {
      children = BufferHolding(image, s.sections.front().data);
      FUZZ_CHECK(children.size() == *s.decodedSize, "decoded sections outside a buffer of the decoded size");
    }
    CheckSections(image, s.sections, children);
    for (const FlashVolume &v : s.volumes) {
      FUZZ_CHECK(Inside(v.bytes, s.data), "a nested volume outside its section");
      CheckVolume(image, v);
    }
  }
}

std::vector<uint8_t> WrapInSection(bool brotli, std::span<const uint8_t> payload) {
  const EFI_GUID &definition = brotli ? fv::kBrotliCustomDecompressGuid : fv::kLzmaCustomDecompressGuid;
  std::vector<uint8_t> data(reinterpret_cast<const uint8_t *>(&definition),
                            reinterpret_cast<const uint8_t *>(&definition) + sizeof definition);
  data.insert(data.end(), {24, 0, 1, 0});  // DataOffset 24, processing required
  data.insert(data.end(), payload.begin(), payload.end());
  host::FvSectionSpec section;
  section.type = fv::kSectionGuidDefined;
  section.data = std::move(data);
  host::FvFileSpec file;
  file.name = definition;
  file.type = fv::kFileTypeFirmwareVolumeImage;
  file.sections.push_back(std::move(section));
  host::FvSpec spec;
  spec.files.push_back(std::move(file));
  return host::BuildFv(spec);
}

}  // namespace

int FuzzFlashImage(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.U8();
  std::vector<uint8_t> bytes;
  if ((mode & 1) != 0) {
    const bool brotli = in.Bool();
    bytes = WrapInSection(brotli, in.Rest());
  } else {
    auto rest = in.Rest();
    bytes.assign(rest.begin(), rest.end());
  }

  FlashImage image = host::ReadFlashImage(bytes, kLimits);
  host::pe::AddImageFacts(image);
  FUZZ_CHECK(image.decodedBytes <= kLimits.totalOutput, "decoded more than the total limit");
  size_t end = 0;
  for (const FlashVolume &v : image.volumes) {
    FUZZ_CHECK(v.offset >= end, "top-level volumes overlap or are out of order");
    FUZZ_CHECK(Inside(v.bytes, bytes), "a top-level volume outside the image");
    FUZZ_CHECK(v.bytes.data() == bytes.data() + v.offset, "a volume's bytes not at its offset");
    end = v.offset + v.bytes.size();
    CheckVolume(image, v);
  }

  const auto order = host::DxeVolumeOrder(image);
  std::set<const FlashVolume *> seen;
  for (const FlashVolume *v : order) {
    FUZZ_CHECK(v->ffs, "an FV2 instance for a volume without FFS");
    FUZZ_CHECK(seen.insert(v).second, "a volume twice in the DXE order");
    // Where the strict parser takes a volume (without an extended header,
    // whose pad file only the reader steps over), both list the same
    // files (the reader also lists pad files).
    std::vector<uint8_t> copy(v->bytes.begin(), v->bytes.end());
    auto strict = host::ParseFv(copy);
    if (strict && !v->fvName && v->problems.empty()) {
      std::vector<size_t> fromStrict, fromReader;
      for (const auto &f : strict->files) fromStrict.push_back(f.offset);
      for (const auto &f : v->files) {
        if (f.type != fv::kFileTypePad) fromReader.push_back(f.offset - v->offset);
      }
      FUZZ_CHECK(fromStrict == fromReader, "the strict parser and the reader list different files");
    }
  }

  (void)host::FlashImageFaults(image);
  (void)host::FlashImageText(image);
  (void)host::FlashImageJson(image).dump();
  host::GuidNames names;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  host::ReadDecGuidNames(text, names);
  host::ReadInfGuidNames(text, names);
  host::AddBuiltInGuidNames(names);
  const host::FlashListing listing{.names = &names, .all = true};
  (void)host::FlashImageText(image, listing);
  (void)host::FlashImageJson(image, listing).dump();
  return 0;
}

}  // namespace pelorin::fuzz
