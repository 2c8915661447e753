// The facts of the images in a flash image's tree: for each PE32 and PIC
// section (a PE32+ or PE32 image, read with PeFile) and each TE section (a
// TE image, TeFile), the machine, subsystem, entry point, image size and
// section alignment, or why the image's headers cannot be read.
#pragma once

#include <cstdint>
#include <span>

#include "Host/Formats/FlashImage.h"

namespace pelorin::host::pe {

// The facts of a section's image (its data after the section header);
// throws PeError when it is not one of its type, or inconsistent.
SectionImageFacts ReadImageFacts(std::uint8_t sectionType, std::span<const std::uint8_t> data);

// Fills FlashSection::image (or imageProblem) for every PE32, PIC and TE
// section of the tree, nested and decoded ones and those of the files the
// DXE core does not list included.
void AddImageFacts(FlashImage &image);

}  // namespace pelorin::host::pe
