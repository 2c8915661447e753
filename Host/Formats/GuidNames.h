// Names of GUIDs, as firmware engineers know them from their own trees: the
// C names a package declaration file (.dec) gives in its [Guids],
// [Protocols] and [Ppis] sections (`gName = { 0x..., 0x..., 0x..., { 0x...,
// ... } }`), and the BASE_NAME a module's .inf gives its FILE_GUID in its
// [Defines] section; plus a built-in table of the GUIDs the PI
// standard itself defines for volumes, files and sections.
//
// One GUID may have several names (two trees, or a tree and the built-in
// table, naming it differently): all are kept, in the order they were
// first seen, and shown together ("gA / gB").
//
// A line that is not a well-formed entry is skipped; only a directory that
// cannot be read is an error.

#pragma once

#include <Uefi.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Host/Base/Guid.h"

namespace pelorin::host {

class GuidNames {
 public:
  // Adds `name` for `guid` unless the GUID already has that name.
  void Add(const EFI_GUID &guid, std::string_view name);
  // Every name of `guid`, first seen first; empty when it has none.
  const std::vector<std::string> &NamesOf(const EFI_GUID &guid) const;
  // The names joined with " / ", or "" when it has none.
  std::string Name(const EFI_GUID &guid) const;
  std::size_t Size() const { return names_.size(); }

 private:
  std::unordered_map<EFI_GUID, std::vector<std::string>, GuidHash, GuidEq> names_;
};

// What a tree gave.
struct GuidNamesRead {
  std::size_t decFiles = 0;
  std::size_t infFiles = 0;
  std::size_t entries = 0;  // names read (before merging)
};

// The GUIDs of volumes, files and sections the PI standard defines:
// the FFS2 and FFS3 file systems (and FFS1), the PEI and DXE a priori
// files, the volume top file, the CRC32 and signed GUID-defined sections.
void AddBuiltInGuidNames(GuidNames &names);

// The entries of one .dec text ([Guids], [Protocols], [Ppis], with any
// architecture suffix) and one .inf text (FILE_GUID and BASE_NAME of
// [Defines]); malformed lines are skipped. Each returns the names added.
std::size_t ReadDecGuidNames(std::string_view text, GuidNames &names);
std::size_t ReadInfGuidNames(std::string_view text, GuidNames &names);

// Every .dec and .inf file under `dir` (recursively, links to directories
// followed, each directory once; read in path order). A directory that is missing or cannot be
// read throws InputError ("DIR: cannot read the GUID names: ..."); a file
// in it that cannot be read is skipped.
GuidNamesRead ReadGuidNamesTree(const std::filesystem::path &dir, GuidNames &names);

}  // namespace pelorin::host
