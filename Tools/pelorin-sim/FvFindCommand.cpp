// pelorin-sim fv find: where GUIDs, file types and byte patterns sit in
// the tree of a volume or whole flash image, each match with its path (the
// names `fv extract` writes, Host/Formats/FlashImagePaths.h), the place
// in the tree and its offset.
//
// A GUID matches a file's name, a volume's FvName and a GUID-defined
// section's definition; --type matches files. --hex and --text match the
// bytes of every section body, decoded ones included, and of what holds
// bytes of its own: files that hold no sections (RAW, PAD, ...) and
// volumes without an FFS file system (the variable store). Each byte is
// searched once, in the innermost body that holds it: an encapsulation
// that was opened is searched through the sections inside it.
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Hex.h"
#include "Host/Base/Names.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FlashImagePaths.h"
#include "Host/Formats/FvFormat.h"
#include "Tools/pelorin-sim/Command.h"
#include "Tools/pelorin-sim/FvArguments.h"
#include "Tools/pelorin-sim/GuidNamesOption.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

struct Pattern {
  std::vector<std::uint8_t> bytes;
  const char *encoding;  // "hex", "ASCII", "UCS-2"
};

// One query of the command line, as given.
struct Query {
  std::string shown;  // "D6A2CB7F-...", "--type DXE_CORE", "--text Shell"
  std::optional<EFI_GUID> guid;
  std::optional<std::uint8_t> type;
  std::vector<Pattern> patterns;
};

struct FindArgs {
  std::string image;
  std::vector<std::string> guids, types, hex, text;
  bool json = false;
  // --names: the trees whose .dec and .inf files name GUIDs the image does
  // not (files without a USER_INTERFACE section, GUID-defined sections).
  std::vector<std::string> nameDirs;
};

std::vector<Query> Queries(const FindArgs &args) {
  std::vector<Query> out;
  for (const auto &g : args.guids) out.push_back({g, GuidArgument("fv find:", g), std::nullopt, {}});
  for (const auto &t : args.types) {
    out.push_back({"--type " + t, std::nullopt, FileTypeArgument("fv find: --type", t), {}});
  }
  for (const auto &h : args.hex) {
    const auto bytes = ParseHexBytes(h);
    if (!bytes || bytes->empty()) {
      Refuse("fv find: --hex \"" + h + "\" is not a whole number of bytes in hexadecimal (such as 4D5A or \"4D 5A\")");
    }
    out.push_back({"--hex " + h, std::nullopt, std::nullopt, {{*bytes, "hex"}}});
  }
  for (const auto &t : args.text) {
    const auto ucs2 = Utf8ToUcs2(t);
    if (t.empty() || !ucs2) Refuse("fv find: --text \"" + t + "\" is empty or not UTF-8 text within UCS-2");
    Query q{"--text " + t, std::nullopt, std::nullopt, {{std::vector<std::uint8_t>(t.begin(), t.end()), "ASCII"}}};
    std::vector<std::uint8_t> wide;
    for (char16_t c : *ucs2) {
      wide.push_back(static_cast<std::uint8_t>(c & 0xFF));
      wide.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    q.patterns.push_back({std::move(wide), "UCS-2"});
    out.push_back(std::move(q));
  }
  if (out.empty()) Refuse("fv find: give at least one GUID, --type, --hex or --text");
  return out;
}

// The walk, with the path of each node and the address space its offsets
// are in; prints each match as it is found.
class Finder {
 public:
  Finder(const std::vector<Query> &queries, const GuidNamer &names, bool json)
      : queries_(queries), names_(names), json_(json) {}

  void Image(const FlashImage &image) {
    if (json_) std::cout << "{\"matches\": [";
    for (std::size_t i = 0; i < image.volumes.size(); ++i) Volume(image.volumes[i], i);
    if (json_) std::cout << (matches_ == 0 ? "]}\n" : "\n]}\n");
  }

  std::size_t matches_ = 0;

 private:
  struct Step {
    std::string name;
    nlohmann::json place;
  };

  // Enters a node for the life of the object.
  class Enter {
   public:
    Enter(Finder &f, std::string name, nlohmann::json place) : f_(f) {
      f_.path_.push_back({std::move(name), std::move(place)});
    }
    ~Enter() { f_.path_.pop_back(); }
    Enter(const Enter &) = delete;
    Enter &operator=(const Enter &) = delete;

   private:
    Finder &f_;
  };

  std::string PathText(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += (i == 0 ? "" : "/") + path_[i].name;
    return out;
  }

  // `what` as a phrase for the text line, `facts` for the JSON object.
  void Report(const Query &q, const std::string &kind, const std::string &what, std::size_t offset,
              nlohmann::json facts, const std::string &suffix = "") {
    const std::string path = PathText(path_.size()) + suffix;
    const std::string space = spaces_.empty() ? std::string() : PathText(spaces_.back());
    if (json_) {
      nlohmann::json location = nlohmann::json::array();
      for (const auto &step : path_) location.push_back(step.place);
      facts["query"] = q.shown;
      facts["kind"] = kind;
      facts["path"] = path;
      facts["offset"] = offset;
      facts["offsetIn"] = space.empty() ? nlohmann::json(nullptr) : nlohmann::json(space);
      facts["location"] = std::move(location);
      std::cout << (matches_ == 0 ? "\n  " : ",\n  ") << facts.dump();
    } else {
      std::cout << q.shown << ": " << what << " " << path << ", offset " << Hex(offset)
                << (space.empty() ? " in the image" : " in the decoded data of " + space) << "\n";
    }
    ++matches_;
  }

  void Guid(const EFI_GUID &guid, const std::string &kind, const std::string &what, std::size_t offset,
            const nlohmann::json &facts) {
    for (const auto &q : queries_) {
      if (q.guid && GuidEqual(*q.guid, guid)) Report(q, kind, what, offset, facts);
    }
  }

  void Bytes(std::span<const std::uint8_t> body, std::size_t bodyAt, const std::string &suffix) {
    for (const auto &q : queries_) {
      for (const auto &p : q.patterns) {
        const std::boyer_moore_horspool_searcher searcher(p.bytes.begin(), p.bytes.end());
        for (auto at = body.begin();;) {
          at = std::search(at, body.end(), searcher);
          if (at == body.end()) break;
          const auto in = static_cast<std::size_t>(at - body.begin());
          Report(q, "bytes", std::string(p.encoding) + " at " + Hex(in) + " of", bodyAt + in,
                 {{"encoding", p.encoding}, {"bodyOffset", in}, {"length", p.bytes.size()}}, suffix);
          ++at;
        }
      }
    }
  }

  void Volume(const FlashVolume &v, std::size_t index) {
    nlohmann::json place{{"volume", index}, {"offset", v.offset}};
    if (v.fvName) place["fvName"] = GuidToString(*v.fvName);
    const Enter enter(*this, VolumeEntryName(v, index), place);
    if (v.fvName) Guid(*v.fvName, "volume", "volume", v.offset, {});
    if (!v.ffs) Bytes(v.bytes, v.offset, "/volume.fv");
    const std::vector<std::string> names = FileEntryNames(v, names_);
    for (std::size_t i = 0; i < v.files.size(); ++i) File(v.files[i], names[i]);
  }

  void File(const FlashFile &f, const std::string &name) {
    const std::optional<std::string> known = FileKnownName(f, names_);
    nlohmann::json place{{"file", GuidToString(f.guid)},
                         {"type", FileTypeName(f.type)},
                         {"name", known ? nlohmann::json(*known) : nlohmann::json(nullptr)},
                         {"offset", f.offset}};
    const Enter enter(*this, name, place);
    const std::string what = "file " + FileTypeName(f.type) + (known ? " \"" + *known + "\"" : std::string());
    Guid(f.guid, "file", what, f.offset, {});
    for (const auto &q : queries_) {
      if (q.type && *q.type == f.type) Report(q, "file", what, f.offset, {});
    }
    if (!FileTypeHoldsSections(f.type)) Bytes(f.data, f.offset + f.headerSize, "/body.bin");
    Sections(f.sections);
  }

  void Sections(const std::vector<FlashSection> &sections) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const FlashSection &s = sections[i];
      nlohmann::json place{{"section", i}, {"type", SectionTypeName(s.type)}, {"offset", s.offset}};
      if (s.guidDefinition) place["guidDefinition"] = GuidToString(*s.guidDefinition);
      const Enter enter(*this, SectionEntryName(s, i, names_), place);
      if (s.guidDefinition) Guid(*s.guidDefinition, "section", "GUID-defined section", s.offset, {});
      const bool opened = !s.sections.empty() || !s.volumes.empty();
      if (!opened) {
        const bool container = SectionIsContainer(s);
        Bytes(s.data, s.offset + s.headerSize, container ? "/body.bin" : "");
      }
      if (s.decodedSize) spaces_.push_back(path_.size());
      Sections(s.sections);
      for (std::size_t k = 0; k < s.volumes.size(); ++k) Volume(s.volumes[k], k);
      if (s.decodedSize) spaces_.pop_back();
    }
  }

  const std::vector<Query> &queries_;
  const GuidNamer &names_;
  bool json_;
  std::vector<Step> path_;
  std::vector<std::size_t> spaces_;  // depths of the decoded sections the walk is in
};

int FvFind(const FindArgs &args) {
  const std::vector<Query> queries = Queries(args);
  const GuidNames guidNames = LoadGuidNames(args.nameDirs);
  const GuidNamer names = [&guidNames](const EFI_GUID &guid) { return guidNames.Name(guid); };
  const auto image = LoadVolumeImage(args.image);
  Finder finder(queries, names, args.json);
  finder.Image(image->tree);
  FinishStandardOutput();
  if (finder.matches_ == 0) {
    std::cerr << "pelorin-sim: fv find: nothing in " << args.image << " matches\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

void AddFvFindCommand(CLI::App &fv, Commands &commands) {
  auto args = std::make_shared<FindArgs>();
  CLI::App *find = fv.add_subcommand(
      "find",
      "Find GUIDs (files, volumes, GUID-defined sections), file types and bytes (in every section body, decoded ones "
      "included) in a volume or whole flash image (exit 0: a match; 1: none; 2: bad input)");
  find->add_option("image", args->image, "Volume or flash image")->required();
  find->add_option("guid", args->guids, "GUID of a file, a volume (FvName) or a GUID-defined section");
  find->add_option("--type", args->types, "File type, e.g. DXE_CORE or 0x05 (repeatable)")->allow_extra_args(false);
  find->add_option("--hex", args->hex, "Bytes in hexadecimal, e.g. 4D5A or \"4D 5A\" (repeatable)")
      ->allow_extra_args(false);
  find->add_option("--text", args->text, "Text, matched as ASCII (UTF-8) and as UCS-2 (repeatable)")
      ->allow_extra_args(false);
  find->add_flag("--json", args->json, "Print the matches as JSON");
  AddGuidNamesOption(*find, args->nameDirs);
  commands.push_back({find, [args] { return FvFind(*args); }});
}

}  // namespace pelorin::sim
