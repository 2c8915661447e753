#include "Host/Pe/ImageFacts.h"

#include <string>
#include <vector>

#include "Host/Pe/PeFile.h"
#include "Host/Pe/TeFile.h"

namespace pelorin::host::pe {

namespace {

constexpr std::uint8_t kSectionPe32 = 0x10;
constexpr std::uint8_t kSectionPic = 0x11;
constexpr std::uint8_t kSectionTe = 0x12;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;

void AddToVolumes(std::vector<FlashVolume> &volumes);

// A reason as text any listing can carry: the readers quote section names,
// which are the image's own bytes; what is not printable ASCII becomes '?'.
std::string Printable(std::string text) {
  for (char &c : text) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text;
}

void AddToSections(std::vector<FlashSection> &sections) {
  for (FlashSection &s : sections) {
    if (s.type == kSectionPe32 || s.type == kSectionPic || s.type == kSectionTe) {
      try {
        s.image = ReadImageFacts(s.type, s.data);
        s.imageProblem.clear();
      } catch (const PeError &e) {
        s.image.reset();
        s.imageProblem = Printable(e.what());
      }
    }
    AddToSections(s.sections);
    AddToVolumes(s.volumes);
  }
}

void AddToVolumes(std::vector<FlashVolume> &volumes) {
  for (FlashVolume &v : volumes) {
    for (FlashFile &f : v.files) AddToSections(f.sections);
    for (FlashFile &f : v.unlisted) AddToSections(f.sections);
  }
}

}  // namespace

SectionImageFacts ReadImageFacts(std::uint8_t sectionType, std::span<const std::uint8_t> data) {
  SectionImageFacts facts;
  if (sectionType == kSectionTe) {
    const TeFile te = TeFile::Parse(data);
    facts.format = "TE";
    facts.te = true;
    facts.machine = te.machine;
    facts.subsystem = te.subsystem;
    facts.entryPoint = te.entryPoint;
    facts.imageSize = te.ImageEnd();
    return facts;
  }
  const PeFile image = PeFile::Parse(std::vector<std::uint8_t>(data.begin(), data.end()));
  facts.format = image.magic == kPe32PlusMagic ? "PE32+" : "PE32";
  facts.machine = image.machine;
  facts.subsystem = image.subsystem;
  facts.entryPoint = image.entryPoint;
  facts.imageSize = image.sizeOfImage;
  facts.sectionAlignment = image.sectionAlignment;
  return facts;
}

void AddImageFacts(FlashImage &image) {
  AddToVolumes(image.volumes);
}

}  // namespace pelorin::host::pe
