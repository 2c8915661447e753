// The --names option shared by the fv subcommands (GuidNamesOption.h).
#include "Tools/pelorin-sim/GuidNamesOption.h"

#include <iostream>

namespace pelorin::sim {

void AddGuidNamesOption(CLI::App &subcommand, std::vector<std::string> &dirs) {
  subcommand
      .add_option("--names", dirs,
                  "Name GUIDs from every .dec ([Guids], [Protocols], [Ppis]) and .inf (FILE_GUID, BASE_NAME) under "
                  "this directory, such as an EDK II workspace (repeatable)")
      ->type_name("DIR")
      ->allow_extra_args(false);
}

host::GuidNames LoadGuidNames(const std::vector<std::string> &dirs) {
  host::GuidNames names;
  for (const auto &dir : dirs) {
    const host::GuidNamesRead read = host::ReadGuidNamesTree(dir, names);
    if (read.decFiles + read.infFiles == 0) {
      std::cerr << "pelorin-sim: " << dir << ": no .dec or .inf file found; no GUID names from it\n";
    }
  }
  host::AddBuiltInGuidNames(names);
  return names;
}

}  // namespace pelorin::sim
