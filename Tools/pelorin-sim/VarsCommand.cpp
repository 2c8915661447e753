// pelorin-sim vars list, vars set and vars delete: the variables of a
// flash image's NV store, read and written offline as the variable driver
// keeps them (Host/Formats/VarStore.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Hex.h"
#include "Host/Base/Names.h"
#include "Host/Formats/VarStore.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

struct VarsArgs {
  std::string image;
  bool json = false;
  bool all = false;
  std::string name;
  std::string guid;
  std::string attributes = "nv,bs,rt";
  std::string hex;
  std::string file;
  std::string out;
};

VarStore LoadStore(const std::string &path) {
  try {
    return ParseVarStore(ReadWholeBinaryFile(path, "the variable store image"));
  } catch (const VarStoreError &e) {
    Refuse(path + ": " + e.what());
  }
}

std::string FormatName(const VarStore &store) {
  return store.format == VarStoreFormat::Authenticated ? "authenticated" : "plain";
}

std::string ShownName(const StoredVariable &v) {
  return Ucs2ToUtf8(v.name) + (v.nameTerminated ? "" : " (name not terminated)");
}

nlohmann::json VariableJson(const VarStore &store, const StoredVariable &v) {
  nlohmann::json j{{"offset", v.offset},
                   {"name", Ucs2ToUtf8(v.name)},
                   {"guid", GuidToString(v.guid)},
                   {"state", VariableStateName(v.state)},
                   {"stateValue", v.state},
                   {"live", v.Live()},
                   {"attributes", VariableAttributeNames(v.attributes)},
                   {"attributesValue", v.attributes},
                   {"dataSize", v.data.size()},
                   {"data", HexBytes(v.data)}};
  if (!v.nameTerminated) j["nameTerminated"] = false;
  if (store.format == VarStoreFormat::Authenticated) {
    j["monotonicCount"] = v.monotonicCount;
    j["timeStamp"] = HexBytes(v.timeStamp);
    j["pubKeyIndex"] = v.pubKeyIndex;
  }
  return j;
}

std::string WorkingBlockText(const VarStore &store) {
  if (!store.workingBlockOffset) return "no working block after the store";
  std::string text =
      "working block at " + Hex(*store.workingBlockOffset) +
      (store.workingBlockFormatted ? " (formatted)" : " (not formatted: the platform formats it at boot)");
  if (store.pendingWriteAt) {
    text += ", a write pending at " + Hex(*store.pendingWriteAt) + " (the platform completes it at its next boot)";
  }
  return text;
}

int List(const VarsArgs &args) {
  const VarStore store = LoadStore(args.image);
  std::size_t hidden = 0;
  if (args.json) {
    nlohmann::json variables = nlohmann::json::array();
    for (const StoredVariable &v : store.variables) {
      if (v.Live() || args.all) {
        variables.push_back(VariableJson(store, v));
      } else {
        ++hidden;
      }
    }
    nlohmann::json j{{"image", args.image},
                     {"volume", {{"offset", store.volumeOffset}, {"length", store.volumeLength}}},
                     {"store",
                      {{"offset", store.storeOffset},
                       {"size", store.storeSize},
                       {"format", FormatName(store)},
                       {"freeOffset", store.freeOffset},
                       {"free", store.FreeBytes()}}},
                     {"workingBlock",
                      store.workingBlockOffset
                          ? nlohmann::json{{"offset", *store.workingBlockOffset},
                                           {"formatted", store.workingBlockFormatted},
                                           {"pendingWrite", store.pendingWriteAt ? nlohmann::json(*store.pendingWriteAt)
                                                                                 : nlohmann::json(nullptr)}}
                          : nlohmann::json(nullptr)},
                     {"variables", variables},
                     {"notShown", hidden}};
    std::cout << j.dump(2) << "\n";
    return kExitSuccess;
  }
  std::ostringstream out;
  out << args.image << ": NV store volume at " << Hex(store.volumeOffset) << " (" << Hex(store.volumeLength)
      << " bytes); " << FormatName(store) << " variable store at " << Hex(store.storeOffset) << ", "
      << Hex(store.storeSize) << " bytes, " << store.FreeBytes() << " free; " << WorkingBlockText(store) << "\n";
  char line[160];
  std::snprintf(line, sizeof line, "  %-10s  %-21s  %-12s  %-36s  %6s  %s\n", "Offset", "State", "Attributes", "GUID",
                "Size", "Name");
  out << line;
  std::size_t shown = 0;
  for (const StoredVariable &v : store.variables) {
    if (!v.Live() && !args.all) {
      ++hidden;
      continue;
    }
    ++shown;
    std::snprintf(line, sizeof line, "  %-10s  %-21s  %-12s  %-36s  %6zu  ", Hex(v.offset, 8).c_str(),
                  VariableStateName(v.state).c_str(), VariableAttributeNames(v.attributes).c_str(),
                  GuidToString(v.guid).c_str(), v.data.size());
    out << line << ShownName(v) << "\n";
  }
  out << "  " << shown << (shown == 1 ? " variable" : " variables");
  if (hidden != 0) out << "; " << hidden << " deleted or incomplete not shown (--all shows them)";
  out << "\n";
  std::cout << out.str();
  return kExitSuccess;
}

// The name and GUID a change names, checked before the store is read.
std::pair<std::u16string, EFI_GUID> Target(const VarsArgs &args, const char *command) {
  const std::optional<std::u16string> name = Utf8ToUcs2(args.name);
  if (!name || name->empty()) {
    Refuse(std::string("vars ") + command + ": --name \"" + args.name +
           "\" is not a variable name (non-empty UTF-8, characters up to U+FFFF)");
  }
  const std::optional<EFI_GUID> guid = ParseGuid(args.guid);
  if (!guid) {
    Refuse(std::string("vars ") + command + ": --guid \"" + args.guid +
           "\" is not a GUID (registry form, such as 5D8A3D77-98C5-4548-B168-E516F936C310)");
  }
  return {*name, *guid};
}

// The new image replaces the old one only once it is whole on disk: a
// temporary file beside the target, synced, then renamed over it.
void WriteImage(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  const std::filesystem::path target(path);
  std::string pattern = (target.has_parent_path() ? target.parent_path() / "" : std::filesystem::path()).string() +
                        "." + target.filename().string() + ".XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    throw std::runtime_error(path + ": cannot write the variable store image: " + FileErrorReason(errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const int error = done == bytes.size() ? (fsync(fd) == 0 ? 0 : errno) : errno;
  close(fd);
  if (error != 0 || done != bytes.size() || std::rename(pattern.c_str(), path.c_str()) != 0) {
    const int why = error != 0 ? error : errno;
    std::remove(pattern.c_str());
    throw std::runtime_error(path + ": cannot write the variable store image: " + FileErrorReason(why));
  }
}

std::vector<std::uint8_t> DataOf(const VarsArgs &args) {
  if (args.hex.empty() == args.file.empty()) Refuse("vars set: give the data with --hex or --file (one of them)");
  if (!args.file.empty()) return ReadWholeBinaryFile(args.file, "the variable data");
  auto data = ParseHexBytes(args.hex);
  if (!data) Refuse("vars set: --hex \"" + args.hex + "\" is not a whole number of bytes in hexadecimal");
  return *data;
}

std::string Described(const std::u16string &name, const EFI_GUID &guid) {
  return "\"" + Ucs2ToUtf8(name) + "\" " + GuidToString(guid);
}

int Set(const VarsArgs &args) {
  const auto [name, guid] = Target(args, "set");
  std::uint32_t attributes = 0;
  try {
    attributes = ParseVariableAttributes(args.attributes);
  } catch (const VarStoreError &e) {
    Refuse(std::string("vars set: --attributes: ") + e.what());
  }
  const std::vector<std::uint8_t> data = DataOf(args);
  VarStore store = LoadStore(args.image);
  SetOutcome outcome;
  try {
    outcome = SetStoredVariable(store, name, guid, attributes, data);
  } catch (const VarStoreError &e) {
    Refuse(args.image + ": " + e.what());
  }
  const std::string out = args.out.empty() ? args.image : args.out;
  if (outcome != SetOutcome::Unchanged || !args.out.empty()) WriteImage(out, store.image);
  const char *what = outcome == SetOutcome::Added      ? "added"
                     : outcome == SetOutcome::Replaced ? "replaced"
                                                       : "unchanged (the same attributes and data are stored)";
  std::cout << out << ": " << Described(name, guid) << " " << VariableAttributeNames(attributes) << ", " << data.size()
            << " bytes: " << what << "; " << store.FreeBytes() << " bytes free\n";
  return kExitSuccess;
}

int Delete(const VarsArgs &args) {
  const auto [name, guid] = Target(args, "delete");
  VarStore store = LoadStore(args.image);
  if (!DeleteStoredVariable(store, name, guid)) {
    std::cerr << "pelorin-sim: " << args.image << ": no variable " << Described(name, guid) << "\n";
    return kExitFailure;
  }
  const std::string out = args.out.empty() ? args.image : args.out;
  WriteImage(out, store.image);
  std::cout << out << ": " << Described(name, guid) << " deleted\n";
  return kExitSuccess;
}

}  // namespace

void AddVarsCommands(CLI::App &app, Commands &commands) {
  CLI::App *varsCmd = app.add_subcommand(
      "vars", "List, set or delete the variables of a flash image's NV store (OVMF_VARS.fd and the like), offline");
  varsCmd->require_subcommand(1);
  auto args = std::make_shared<VarsArgs>();

  CLI::App *list = varsCmd->add_subcommand(
      "list", "List the variables the firmware would read (exit 2: no NV store in the image, or a malformed one)");
  list->add_option("image", args->image, "Flash image holding an NV store volume")->required();
  list->add_flag("--json", args->json, "Print the store and its variables (with their data) as JSON");
  list->add_flag("--all", args->all, "Also list deleted and incomplete variables");

  const auto target = [&args](CLI::App *command) {
    command->add_option("image", args->image, "Flash image holding an NV store volume")->required();
    command->add_option("--name", args->name, "Variable name")->required();
    command->add_option("--guid", args->guid, "Vendor GUID of the variable")->required();
    command->add_option("--out", args->out, "Write the changed image here and leave the input as it is");
  };
  CLI::App *set = varsCmd->add_subcommand(
      "set",
      "Add a variable, or replace one of the same name and GUID as the variable driver does (exit 2: a store "
      "without room, a name or attributes it cannot hold, a malformed store)");
  target(set);
  set->add_option("--attributes", args->attributes, "Attributes: nv, bs and rt, comma-separated (default nv,bs,rt)");
  set->add_option("--hex", args->hex, "The data, in hexadecimal (\"0134120201\")");
  set->add_option("--file", args->file, "The data: the bytes of this file");

  CLI::App *del = varsCmd->add_subcommand(
      "delete", "Mark a variable deleted, as the variable driver does (exit 1: there is no such variable)");
  target(del);

  commands.push_back({list, [args] { return List(*args); }});
  commands.push_back({set, [args] { return Set(*args); }});
  commands.push_back({del, [args] { return Delete(*args); }});
}

}  // namespace pelorin::sim
