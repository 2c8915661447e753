/*
 * Builds small PE32, PE32+ and TE images in memory, with one section that holds a debug directory
 * and its data. BuildImage works in two passes: it first lays out all offsets, then sizes the
 * zeroed buffer once and fills in entries, section header and main headers at those offsets. The
 * offsets stay in the returned SyntheticImage, so tests can find a path or damage a chosen field.
 * The buffer ends with the last data byte, without padding, and the size fields in the headers
 * agree with that.
 */
#include "Tests/Image/SyntheticImage.h"

#include <Base.h>
#include <IndustryStandard/PeImage.h>

namespace pelorin::test {
namespace {

// Gives the bytes before the path: 16 for NB10, 20 for MTOC, 24 for RSDS. An unknown signature
// gets the RSDS size, so such an entry is still well formed apart from its signature.
size_t CodeViewHeaderSize(uint32_t signature) {
  switch (signature) {
    case kSigNb10:
      return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
    case kSigMtoc:
      return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY);
    default:
      return sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
  }
}

}  // namespace

// The offset vectors run parallel to entries. An empty list is allowed: the section and the debug
// directory then have size 0 and start at the end of the buffer.
SyntheticImage BuildImage(ImageForm form, const std::vector<DebugSpec> &entries) {
  SyntheticImage img;
  img.form = form;
  const bool te = form == ImageForm::Te;
  const bool pe32 = form == ImageForm::Pe32;

  // Where the debug directory goes (buffer offset), and what follows it.
  size_t headersEnd;
  if (te) {
    img.sectionTableOffset = sizeof(EFI_TE_IMAGE_HEADER);
    headersEnd = img.sectionTableOffset + sizeof(EFI_IMAGE_SECTION_HEADER);
  } else {
    img.ntOffset = form == ImageForm::Pe32PlusNoDos ? 0 : 0x80;
    img.optionalOffset = img.ntOffset + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
    size_t optionalSize = pe32 ? sizeof(EFI_IMAGE_OPTIONAL_HEADER32) : sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    img.sectionTableOffset = img.optionalOffset + optionalSize;
    headersEnd = img.sectionTableOffset + sizeof(EFI_IMAGE_SECTION_HEADER);
  }
  // Rounds up to a multiple of 64. For PE32+ the headers end at 0x1B0, so the section starts at
  // 0x1C0; for TE they end at 0x50, which gives 0x80.
  const size_t sectionStart = (headersEnd + 0x3F) & ~size_t{0x3F};
  img.debugDirOffset = sectionStart;
  size_t cursor = sectionStart + 28 * entries.size();
  for (const auto &entry : entries) {
    // Aligns the start of each entry's data to 4 bytes, so data ending at 0x201 is followed by
    // data at 0x204. Nothing is rounded after the last entry, which keeps the image end exact.
    cursor = (cursor + 3) & ~size_t{3};
    img.dataOffsets.push_back(cursor);
    if (entry.type == 2) {
      img.pathOffsets.push_back(cursor + CodeViewHeaderSize(entry.signature));
      cursor += CodeViewHeaderSize(entry.signature) + entry.path.size() + 1;
    } else {
      // A placeholder that keeps the indexes of pathOffsets in step with entries.
      img.pathOffsets.push_back(0);
      cursor += 16;  // some non-CodeView payload
    }
  }
  const size_t end = cursor;
  // The zero fill also supplies the NUL after each path, which is copied below without one.
  img.bytes.assign(end, 0);

  // RVA of a buffer offset.
  const uint32_t strippedSize = 0x1A8;
  // A TE header replaces the first StrippedSize bytes of the original headers, so RVAs run ahead
  // of buffer offsets by 0x1A8 - 40 = 0x180: offset 0x80 has RVA 0x200. In the PE forms the buffer
  // is the mapped image, and offset and RVA are equal.
  img.rvaAdjust = te ? strippedSize - sizeof(EFI_TE_IMAGE_HEADER) : 0;
  auto rva = [&](size_t offset) { return static_cast<uint32_t>(offset + img.rvaAdjust); };

  // Debug directory and data.
  for (size_t i = 0; i < entries.size(); ++i) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY e{};
    e.Type = entries[i].type;
    // Must match the amount the layout loop added to cursor, or SizeOfData would no longer end
    // where the buffer does.
    size_t dataSize = entries[i].type == 2 ? CodeViewHeaderSize(entries[i].signature) + entries[i].path.size() + 1 : 16;
    e.SizeOfData = static_cast<uint32_t>(dataSize);
    e.RVA = rva(img.dataOffsets[i]);
    e.FileOffset = static_cast<uint32_t>(img.dataOffsets[i]);
    std::memcpy(img.bytes.data() + img.EntryOffset(i), &e, sizeof(e));
    if (entries[i].type == 2) {
      img.Put<uint32_t>(img.dataOffsets[i], entries[i].signature);
      std::memcpy(img.bytes.data() + img.pathOffsets[i], entries[i].path.data(), entries[i].path.size());
    } else {
      std::memset(img.bytes.data() + img.dataOffsets[i], 0x33, 16);
    }
  }

  // The one section, holding the debug directory and data.
  EFI_IMAGE_SECTION_HEADER section{};
  std::memcpy(section.Name, ".rdata\0\0", 8);
  // The section ends at the last buffer byte. For TE this is the extent of the image, as its
  // header has no SizeOfImage.
  section.Misc.VirtualSize = static_cast<uint32_t>(end - sectionStart);
  section.VirtualAddress = rva(sectionStart);
  section.SizeOfRawData = section.Misc.VirtualSize;
  section.PointerToRawData = static_cast<uint32_t>(sectionStart);
  section.Characteristics = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ;
  std::memcpy(img.bytes.data() + img.sectionTableOffset, &section, sizeof(section));

  const uint32_t debugRva = rva(img.debugDirOffset);
  const uint32_t debugSize = static_cast<uint32_t>(28 * entries.size());

  if (te) {
    EFI_TE_IMAGE_HEADER h{};
    h.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    h.Machine = IMAGE_FILE_MACHINE_X64;
    h.NumberOfSections = 1;
    h.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
    h.StrippedSize = strippedSize;
    h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress = debugRva;
    h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].Size = debugSize;
    std::memcpy(img.bytes.data(), &h, sizeof(h));
    img.debugDirectoryEntryOffset =
        OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG;
    return img;
  }

  // An ntOffset of 0 means there is no DOS header: the PE signature itself starts the buffer.
  if (img.ntOffset != 0) {
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = static_cast<uint32_t>(img.ntOffset);
    std::memcpy(img.bytes.data(), &dos, sizeof(dos));
  }
  img.Put<uint32_t>(img.ntOffset, EFI_IMAGE_NT_SIGNATURE);
  EFI_IMAGE_FILE_HEADER fh{};
  fh.Machine = pe32 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_X64;
  fh.NumberOfSections = 1;
  // Has to equal the optionalSize used in the layout, because a reader finds the section table by
  // adding this to the start of the optional header.
  fh.SizeOfOptionalHeader =
      static_cast<uint16_t>(pe32 ? sizeof(EFI_IMAGE_OPTIONAL_HEADER32) : sizeof(EFI_IMAGE_OPTIONAL_HEADER64));
  fh.Characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE;
  std::memcpy(img.bytes.data() + img.ntOffset + 4, &fh, sizeof(fh));
  if (pe32) {
    EFI_IMAGE_OPTIONAL_HEADER32 o{};
    o.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    o.SectionAlignment = 0x20;
    o.FileAlignment = 0x20;
    // Left unrounded although SectionAlignment is 0x20, so that one byte past the image is also
    // one byte past the buffer.
    o.SizeOfImage = static_cast<uint32_t>(end);
    o.SizeOfHeaders = static_cast<uint32_t>(sectionStart);
    o.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
    o.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
    o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = {debugRva, debugSize};
    std::memcpy(img.bytes.data() + img.optionalOffset, &o, sizeof(o));
    img.debugDirectoryEntryOffset = img.optionalOffset + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                                    8 * EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
  } else {
    EFI_IMAGE_OPTIONAL_HEADER64 o{};
    o.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    o.SectionAlignment = 0x20;
    o.FileAlignment = 0x20;
    o.SizeOfImage = static_cast<uint32_t>(end);
    o.SizeOfHeaders = static_cast<uint32_t>(sectionStart);
    o.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
    o.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
    o.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = {debugRva, debugSize};
    std::memcpy(img.bytes.data() + img.optionalOffset, &o, sizeof(o));
    // Each data directory takes 8 bytes. With DataDirectory at 112 and index 6, the entry is 160
    // bytes into the optional header, at 0x138 in the buffer.
    img.debugDirectoryEntryOffset = img.optionalOffset + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                                    8 * EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
  }
  return img;
}

}  // namespace pelorin::test
