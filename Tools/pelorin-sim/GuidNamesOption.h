// The --names option of the fv subcommands: GUID names from the user's own
// trees (.dec and .inf files, Host/Formats/GuidNames.h) and the built-in
// table of the PI standard's GUIDs.
//
// A subcommand adds the option with AddGuidNamesOption, keeping the
// directories in a vector of its own arguments, and builds the table in
// its action with LoadGuidNames (which throws InputError, exit 2, for a
// directory it cannot read):
//
//   auto dirs = std::make_shared<std::vector<std::string>>();
//   AddGuidNamesOption(*subcommand, *dirs);
//   ... [dirs] { const host::GuidNames names = LoadGuidNames(*dirs); ... }
//
// then names.Name(guid) ("" when unknown, "gA / gB" when trees disagree),
// or FlashListing{.names = &names} for FlashImageText and FlashImageJson.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "Host/Formats/GuidNames.h"

namespace pelorin::sim {

void AddGuidNamesOption(CLI::App &subcommand, std::vector<std::string> &dirs);

// The trees' names (in the order the directories were given), then the
// built-in table's.
host::GuidNames LoadGuidNames(const std::vector<std::string> &dirs);

}  // namespace pelorin::sim
