// Reading and checking scenario files.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Formats/EfiVarFile.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace {

using nlohmann::json;

// A cursor into the scenario: the JSON value and its place.
struct Node {
  // Held by reference, so the JSON tree must outlive each Node made from it. ParseScenario keeps
  // its root alive for the whole walk.
  const json &value;
  // The path from the root of the scenario, such as "/pcds/0/token". It is empty for the root
  // itself and grows by one step with each Child or Item.
  std::string where;

  // at() throws the JSON library's own exception for a missing key, which carries no scenario
  // place. Callers therefore ask Has first, or check that the key is required.
  Node Child(const std::string &key) const { return Node{value.at(key), Member(where, key)}; }
  Node Item(size_t index) const { return Node{value.at(index), Element(where, index)}; }
  // A key whose value is null still counts as present; ParseExpect relies on this for
  // "entryStatus".
  bool Has(const std::string &key) const { return value.is_object() && value.contains(key); }

  // Being noreturn lets callers use a value straight after a failed check, and lets ParseHex leave
  // its digit unset on the failing branch.
  [[noreturn]] void Fail(const std::string &what) const { throw ScenarioError(where.empty() ? "/" : where, what); }

  // Refuses unknown keys but does not ask for required ones, so each caller tests those with Has.
  // A misspelt optional key is thus an error instead of being silently ignored.
  void ExpectObject(std::initializer_list<const char *> allowed) const {
    if (!value.is_object()) {
      Fail("expected an object, found " + std::string(value.type_name()));
    }
    std::set<std::string> keys(allowed.begin(), allowed.end());
    for (const auto &item : value.items()) {
      if (keys.count(item.key()) == 0) {
        std::string list;
        for (const auto &k : keys) {
          list += (list.empty() ? "" : ", ") + k;
        }
        // The place is that of the unknown member, not of the object around it. The list of known
        // keys comes out in alphabetical order because the set sorts it.
        Node{item.value(), Member(where, item.key())}.Fail("unknown key \"" + item.key() + "\" (known: " + list + ")");
      }
    }
  }

  void ExpectArray() const {
    if (!value.is_array()) {
      Fail("expected an array, found " + std::string(value.type_name()));
    }
  }

  std::string String() const {
    if (!value.is_string()) {
      Fail("expected a string, found " + std::string(value.type_name()));
    }
    return value.get<std::string>();
  }

  bool Bool() const {
    if (!value.is_boolean()) {
      Fail("expected true or false, found " + std::string(value.type_name()));
    }
    return value.get<bool>();
  }

  // A number: a JSON number (a non-negative whole number) or a string
  // "0x..." or decimal digits; at most `max`.
  uint64_t Number(uint64_t max = UINT64_MAX) const {
    try {
      // The place is passed as empty because Fail supplies this node's own.
      return NumberAt(value, "", max);
    } catch (const DescriptionError &e) {
      Fail(e.what());
    }
  }

  // Returns the text as it was written, not in canonical form. Since it has been parsed once here,
  // callers may dereference ParseGuid of the result without a test; to compare two GUIDs they go
  // through CanonicalGuid.
  std::string Guid() const {
    std::string text = String();
    if (!ParseGuid(text)) {
      Fail("expected a GUID in registry form (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), found \"" + text + "\"");
    }
    return text;
  }
};

// Turns digit pairs into bytes and skips separators wherever they stand, even inside a pair: "1A:f
// 0" gives 1*16+10 = 0x1A and 15*16+0 = 0xF0. Empty text gives no bytes, and a "0x" prefix is
// refused at the 'x'.
std::vector<uint8_t> ParseHex(const Node &node) {
  const std::string text = node.String();
  std::vector<uint8_t> bytes;
  // The first digit of a pair, waiting for its second. The mark for "none waiting" is -1 because 0
  // is a valid digit.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t' || c == '-') {
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      node.Fail(std::string("expected hexadecimal digits, found '") + c + "'");
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit still waiting at the end has no partner. Failing here keeps a lost character from
  // shortening the data unnoticed.
  if (high >= 0) {
    node.Fail("odd number of hexadecimal digits");
  }
  return bytes;
}

// Relative paths count from baseDir, not from the working directory, so a scenario finds its files
// wherever the program is started. Absolute paths are used as they are.
std::filesystem::path ScenarioPath(const Node &node, const std::filesystem::path &baseDir) {
  std::filesystem::path path = node.String();
  return path.is_relative() ? baseDir / path : path;
}

std::vector<uint8_t> ReadFile(const Node &node, const std::filesystem::path &baseDir) {
  const std::filesystem::path path = ScenarioPath(node, baseDir);
  try {
    return ReadWholeBinaryFile(path);
  } catch (const FileError &e) {
    // Turns the file error into a ScenarioError at the place that named the file, and quotes the
    // resolved path, so a wrong base directory shows in the message.
    node.Fail("cannot read file \"" + path.string() + "\": " + e.Reason());
  }
}

// Data given as "hex", "file", or "size" with "fill" and "patch".
std::vector<uint8_t> ParseData(const Node &node, const std::filesystem::path &baseDir) {
  // Counting the forms catches both mistakes with one test: none given makes 0, and "hex" beside
  // "size" makes 2.
  int forms = (node.Has("hex") ? 1 : 0) + (node.Has("file") ? 1 : 0) + (node.Has("size") ? 1 : 0);
  if (forms != 1) {
    node.Fail("give the data as exactly one of \"hex\", \"file\" or \"size\"");
  }
  if (node.Has("hex")) {
    return ParseHex(node.Child("hex"));
  }
  if (node.Has("file")) {
    return ReadFile(node.Child("file"), baseDir);
  }
  // The limit of 16 MiB (16777216 bytes) is applied before the buffer is allocated, so a mistyped
  // size cannot ask for huge amounts of memory. Size 0 is allowed and gives empty data.
  const uint64_t size = node.Child("size").Number(16 * 1024 * 1024);
  uint8_t fill = 0;
  if (node.Has("fill")) {
    fill = static_cast<uint8_t>(node.Child("fill").Number(0xFF));
  }
  std::vector<uint8_t> data(size, fill);
  if (node.Has("patch")) {
    Node patch = node.Child("patch");
    if (!patch.value.is_object()) {
      patch.Fail("expected an object of offset: byte");
    }
    for (const auto &item : patch.value.items()) {
      Node entry{item.value(), Member(patch.where, item.key())};
      // JSON keys are always strings, so the key is wrapped as a JSON string to go through Number,
      // which reads "0x10" and "16" alike as offset 16. The braces matter: they keep the temporary
      // JSON value alive as long as this Node, which only holds a reference to it.
      Node key{json(item.key()), Member(patch.where, item.key())};
      const uint64_t offset = key.Number();
      // Must come before the write below. With size 16 the offsets 0 to 15 pass and 16 is refused;
      // with size 0 every offset is refused.
      if (offset >= size) {
        entry.Fail("offset " + item.key() + " lies beyond the data (size " + std::to_string(size) + ")");
      }
      // Two spellings of one offset are different keys, so "0x10" and "16" may both appear. The
      // one later in the object's iteration order then wins.
      data[offset] = static_cast<uint8_t>(entry.Number(0xFF));
    }
  }
  return data;
}

// PcdMax has to know each type listed here, as a name it does not test for gets the full 64-bit
// range. The message in ParsePcds spells out the same list.
const char *kPcdTypes[] = {"BOOLEAN", "UINT8", "UINT16", "UINT32", "UINT64"};

void CheckExpectedPcdRanges(const Scenario &s);

// The largest number a PCD of this type may be given. BOOLEAN has the range of a byte, so a number
// such as 2 is accepted for it.
uint64_t PcdMax(const std::string &type) {
  if (type == "BOOLEAN" || type == "UINT8") {
    return 0xFF;
  }
  if (type == "UINT16") {
    return 0xFFFF;
  }
  if (type == "UINT32") {
    return 0xFFFFFFFF;
  }
  // Reached for UINT64, as ParsePcds has refused names outside kPcdTypes before it asks.
  return UINT64_MAX;
}

// Takes a status by name or by number. Only text that begins with "EFI_" is looked up as a name;
// other text falls through to Number, so "0x8000000000000003" works as a string too.
uint64_t StatusFromNode(const Node &node) {
  if (node.value.is_string()) {
    const std::string text = node.value.get<std::string>();
    if (text.rfind("EFI_", 0) == 0) {
      auto status = StatusFromName(text);
      if (!status) {
        node.Fail("unknown status name \"" + text + "\"");
      }
      return *status;
    }
  }
  return node.Number();
}

// The position in the table is the result, so the entries must stay in the order of the UEFI
// EFI_MEMORY_TYPE enumeration: "EfiBootServicesCode" is at index 3 and gives 3. Unlike a status, a
// number written as a string is not accepted here, since text that matches no name fails.
uint64_t MemoryTypeFromNode(const Node &node) {
  static const char *kTypes[] = {"EfiReservedMemoryType", "EfiLoaderCode",       "EfiLoaderData",
                                 "EfiBootServicesCode",   "EfiBootServicesData", "EfiRuntimeServicesCode",
                                 "EfiRuntimeServicesData"};
  if (node.value.is_string()) {
    const std::string text = node.value.get<std::string>();
    for (uint64_t i = 0; i < std::size(kTypes); i++) {
      if (text == kTypes[i]) {
        return i;
      }
    }
    node.Fail("expected a code memory type such as \"EfiBootServicesCode\" or \"EfiRuntimeServicesCode\"");
  }
  // Only values that are not strings get here. The range is wider than the table, so types without
  // an entry above can still be given by number.
  return node.Number(15);
}

// The natural length of a GUID HOB (header, GUID, data, 8-byte aligned)
// must fit its 16-bit HobLength.
constexpr size_t kGuidHobHeader = 8 + 16;
// 0xFFF8 is the largest multiple of 8 that fits 16 bits, which leaves 65528 - 24 = 65504 bytes of
// data. One byte more makes 65529, which rounds up to 65536 and no longer fits.
constexpr size_t kMaxGuidHobData = 0xFFF8 - kGuidHobHeader;

// Brings different spellings of one GUID to the same text, so that it can serve as a map key. The
// text must already have passed ParseGuid, because the result is dereferenced without a test.
std::string CanonicalGuid(const std::string &text) {
  return GuidToString(*ParseGuid(text));
}

// The known names of the table `service` names ("RT.GetVariabel": every
// RT.* name), or every name when the table is unknown too.
std::string ServiceList(const std::string &service) {
  // Keeps the part up to and including the dot: "RT.GetVariabel" gives "RT.". Without a dot, find
  // returns npos, npos + 1 wraps to 0, and the table is empty, which leads to the full list.
  const std::string table = service.substr(0, service.find('.') + 1);
  const auto names = KnownServiceNames();
  const bool known = !table.empty() && std::any_of(names.begin(), names.end(), [&table](std::string_view name) {
    return name.substr(0, table.size()) == table;
  });
  std::string list;
  for (std::string_view name : names) {
    if (!known || name.substr(0, table.size()) == table) {
      list += (list.empty() ? "" : ", ") + std::string(name);
    }
  }
  return list;
}

// Each variable is gathered in layers: the defaults, then the data source, then the explicit keys,
// which win. The checks run last, on the finished result, before it is appended to the scenario.
void ParseVariables(const Node &vars, const std::filesystem::path &baseDir, Scenario &s) {
  vars.ExpectObject({"services", "store"});
  if (vars.Has("services")) {
    const std::string services = vars.Child("services").String();
    if (services == "ready") {
      s.variablesReady = true;
    } else if (services == "not-available-yet") {
      s.variablesReady = false;
    } else {
      vars.Child("services").Fail("expected \"ready\" or \"not-available-yet\"");
    }
  }
  if (!vars.Has("store")) {
    return;
  }
  Node store = vars.Child("store");
  store.ExpectArray();
  // Keyed by name and GUID together, because the same name under two GUIDs is two different
  // variables in UEFI.
  std::map<std::pair<std::string, std::string>, std::string> seen;  // (name, GUID) -> place
  for (size_t i = 0; i < store.value.size(); i++) {
    Node v = store.Item(i);
    v.ExpectObject({"name", "guid", "attributes", "hex", "file", "size", "fill", "patch", "efivarfs"});
    ScenarioVariable variable;
    // Non-volatile, boot-service and runtime access, used when neither "attributes" nor an
    // efivarfs file says otherwise.
    variable.attributes = 0x7;
    // The place to blame for bad attributes. It follows whichever source set them last, so the
    // message points at the efivarfs file when the value came from there.
    std::string attributesWhere = v.where + "/attributes";
    if (v.Has("efivarfs")) {
      // A file in the Linux efivarfs form: attributes, then the data;
      // name and GUID from the file name unless given.
      if (v.Has("hex") || v.Has("file") || v.Has("size")) {
        v.Fail("give the data either as \"efivarfs\" or as \"hex\", \"file\" or \"size\"");
      }
      Node file = v.Child("efivarfs");
      EfiVarFile parsed;
      try {
        parsed = LoadEfiVarFile(ScenarioPath(file, baseDir));
      } catch (const std::exception &e) {
        file.Fail(e.what());
      }
      variable.name = parsed.name;
      // The file name need not hold a GUID. The variable's GUID then stays empty, and the check
      // for empty fields below demands an explicit one.
      if (parsed.guid) {
        variable.guid = GuidToString(*parsed.guid);
      }
      variable.attributes = parsed.attributes;
      variable.data = std::move(parsed.data);
      attributesWhere = file.where;
    } else {
      variable.data = ParseData(v, baseDir);
    }
    // Must follow the efivarfs branch, since an explicit name or GUID overrides the one taken from
    // the file name.
    if (v.Has("name")) {
      variable.name = v.Child("name").String();
    }
    if (v.Has("guid")) {
      variable.guid = v.Child("guid").Guid();
    }
    // Tests the gathered values and not the keys, so an explicit empty "name" is refused as well.
    if (variable.name.empty() || variable.guid.empty()) {
      v.Fail("a variable needs \"name\" and \"guid\" (or an efivarfs file named Name-GUID)");
    }
    if (v.Has("attributes")) {
      variable.attributes = static_cast<uint32_t>(v.Child("attributes").Number(0xFFFFFFFF));
      attributesWhere = v.where + "/attributes";
    }
    // Firmware keeps no such variable (SetVariable refuses it), so neither
    // platform may start with one.
    if ((variable.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", variable.attributes);
      Node{v.value, attributesWhere}.Fail(std::string("attributes ") + text +
                                          " lack boot-service access (0x2): no firmware keeps such a variable");
    }
    // The GUID goes in as canonical text, so a repeat is found even when it is spelt differently.
    // This has to happen before the variable is moved into the scenario below, which empties its
    // strings.
    auto [it, inserted] = seen.emplace(std::make_pair(variable.name, CanonicalGuid(variable.guid)), v.where);
    if (!inserted) {
      v.Fail("variable \"" + variable.name + "\" of " + variable.guid + " is given twice (first at " + it->second +
             ")");
    }
    s.variables.push_back(std::move(variable));
  }
}

void ParsePcds(const Node &pcds, Scenario &s) {
  pcds.ExpectArray();
  std::map<std::pair<std::string, uint32_t>, std::string> seen;  // (space, token) -> place
  for (size_t i = 0; i < pcds.value.size(); i++) {
    Node p = pcds.Item(i);
    p.ExpectObject({"name", "tokenSpace", "token", "type", "value", "absent"});
    ScenarioPcd pcd;
    pcd.absent = p.Has("absent") && p.Child("absent").Bool();
    if (pcd.absent) {
      if (!p.Has("tokenSpace") || !p.Has("token")) {
        p.Fail("an absent PCD needs \"tokenSpace\" and \"token\"");
      }
      for (const char *key : {"type", "value"}) {
        if (p.Has(key)) {
          p.Child(key).Fail("an absent PCD has no type or value");
        }
      }
    } else if (!p.Has("tokenSpace") || !p.Has("token") || !p.Has("type")) {
      p.Fail("a PCD needs \"tokenSpace\", \"token\" and \"type\"");
    }
    pcd.tokenSpace = p.Child("tokenSpace").Guid();
    pcd.token = static_cast<uint32_t>(p.Child("token").Number(0xFFFFFFFF));
    if (pcd.absent) {
      pcd.type = "BOOLEAN";
    } else {
      pcd.type = p.Child("type").String();
    }
    if (std::find(std::begin(kPcdTypes), std::end(kPcdTypes), pcd.type) == std::end(kPcdTypes)) {
      p.Child("type").Fail("expected one of BOOLEAN, UINT8, UINT16, UINT32, UINT64");
    }
    if (p.Has("value")) {
      Node value = p.Child("value");
      pcd.value = value.value.is_boolean() ? (value.Bool() ? 1 : 0) : value.Number(PcdMax(pcd.type));
    }
    auto [it, inserted] = seen.emplace(std::make_pair(CanonicalGuid(pcd.tokenSpace), pcd.token), p.where);
    if (!inserted) {
      char token[16];
      std::snprintf(token, sizeof token, "0x%08X", pcd.token);
      p.Child("token").Fail(std::string("token ") + token + " of " + pcd.tokenSpace + " is given twice (first at " +
                            it->second + ")");
    }
    s.pcds.push_back(pcd);
  }
}

// A description is laid out now, so that its faults are found before the
// run; a binary map is handed over as it is.
Scenario::FlashMap ParseFlashMap(const Node &map, const std::filesystem::path &baseDir) {
  if (!map.value.is_object()) {
    map.Fail("expected a flash map description or {\"binary\": \"map.bin\", \"flash\": \"flash.bin\"}");
  }
  Scenario::FlashMap out;
  // The bytes whose size is checked at the end, whichever form the map was given in.
  std::vector<uint8_t> hobData;
  if (map.Has("binary")) {
    map.ExpectObject({"binary", "flash"});
    out.map = ReadFile(map.Child("binary"), baseDir);
    if (map.Has("flash")) {
      out.flash = ReadFile(map.Child("flash"), baseDir);
    }
    hobData = out.map;
  } else {
    if (map.Has("flash")) {
      map.Child("flash").Fail("\"flash\" goes with a binary map (\"binary\"); a description lays out its own flash");
    }
    try {
      out.spec = ParseFlashMapDescription(map.value, map.where, baseDir);
      // The layout is built only to bring out its errors and to learn the size of the map. The
      // result keeps the description in out.spec, and the built bytes are dropped.
      hobData = BuildFlashMap(*out.spec).map;
    } catch (const DescriptionError &e) {
      // The writer's places are inside the description.
      const std::string text = e.what();
      // The writer's message is expected as "place: problem", where the place starts with '/'.
      // Splitting it lets the place go into the ScenarioError as a place rather than as part of
      // the text.
      const size_t colon = text.find(": ");
      // A place that does not start with this map's own is relative to the description and gets
      // the map's place in front: with the map at "/hobs/flashMap", "/areas/0: bad" becomes
      // "/hobs/flashMap/areas/0" with the problem "bad".
      if (colon != std::string::npos && text[0] == '/' && text.rfind(map.where, 0) != 0) {
        throw ScenarioError(map.where + text.substr(0, colon), text.substr(colon + 2));
      }
      // This place already starts with the map's own, so putting it in front again would double
      // it.
      if (colon != std::string::npos && text[0] == '/') {
        throw ScenarioError(text.substr(0, colon), text.substr(colon + 2));
      }
      // A message without a place is kept whole and reported against the map itself.
      map.Fail(text);
    }
  }
  // Applies to both forms, because either map ends up in a GUID HOB, whose length field has 16
  // bits.
  if (hobData.size() > kMaxGuidHobData) {
    map.Fail("a map of " + std::to_string(hobData.size()) + " bytes does not fit the flash-map HOB (at most " +
             std::to_string(kMaxGuidHobData) + " bytes)");
  }
  return out;
}

// A volume of a flash image in a message: by FvName, which stays the same
// whether the volume sits in flash or in decoded data.
std::string VolumePlace(const FlashVolume &v) {
  if (v.fvName) return "volume " + GuidToString(*v.fvName);
  // A volume without an FvName is told apart by its offset. The text needs at most 19 characters,
  // 16 hexadecimal digits and the terminator, 36 in all.
  char text[48];
  std::snprintf(text, sizeof text, "volume at offset 0x%zX", v.offset);
  return text;
}

// A volume named in "fvHobs": it must be an FFS volume of the image.
EFI_GUID FvHobVolume(const Node &name, const FlashImage &tree, const std::string &ofImage) {
  const std::string text = name.Guid();
  // Guid has already refused text that does not parse, so the result can be dereferenced directly.
  const EFI_GUID fvName = *ParseGuid(text);
  const FlashVolume *volume = FindVolumeByName(tree, fvName);
  if (volume == nullptr) {
    name.Fail("no volume" + ofImage + " is named " + text);
  }
  // Kept apart from the "not found" case so that the message says whether the name is wrong or the
  // volume is of the wrong kind.
  if (!volume->ffs) {
    name.Fail("volume " + text + ofImage + " has no FFS file system");
  }
  return fvName;
}

// A whole flash image: the volumes the DXE core would make FV2 instances
// for, in its order, each parsed now as the platform will read it.
void ParseFlashImage(const Node &v, const std::filesystem::path &baseDir, std::vector<ScenarioVolume> &out) {
  // May append several volumes for one entry of "firmwareVolumes".
  Node file = v.Child("flashImage");
  const std::string path = ScenarioPath(file, baseDir).string();
  const std::string ofImage = " of the flash image \"" + path + "\"";
  const std::vector<uint8_t> flash = ReadFile(file, baseDir);
  const FlashImage tree = ReadFlashImage(flash);
  // Keeps the order in which the scenario names the volumes, and stays empty without "fvHobs".
  // DxeVolumeOrder turns it into the final list.
  std::vector<EFI_GUID> hobs;
  if (v.Has("fvHobs")) {
    Node names = v.Child("fvHobs");
    names.ExpectArray();
    for (size_t h = 0; h < names.value.size(); h++) {
      hobs.push_back(FvHobVolume(names.Item(h), tree, ofImage));
    }
  }
  const std::vector<const FlashVolume *> volumes = DxeVolumeOrder(tree, hobs);
  // An image without a usable volume is refused here, since it would otherwise add nothing to the
  // scenario and go unnoticed.
  if (volumes.empty()) {
    file.Fail("the flash image \"" + path + "\" holds no FFS firmware volume");
  }
  for (const FlashVolume *volume : volumes) {
    ScenarioVolume parsed;
    // All volumes of the image come from one place in the scenario, so the volume's name or offset
    // is added to tell them apart in later messages.
    parsed.where = file.where + " (" + VolumePlace(*volume) + ")";
    // Copied because the flash bytes and the tree are local to this function, while the volume
    // lives on in the scenario.
    parsed.image.assign(volume->bytes.begin(), volume->bytes.end());
    FvParseError error;
    // Only success or failure matters here: the scenario keeps the raw image, not the parsed form.
    if (!ParseFv(parsed.image, &error)) {
      file.Fail(VolumePlace(*volume) + ofImage +
                " is not a firmware volume the platform can read: " + error.ToString());
    }
    out.push_back(std::move(parsed));
  }
}

// Builds (for a list of files) and parses a volume image now, so that a
// volume the platform cannot read is refused before the run. A flash
// image gives the volumes of it that the DXE core would install.
void ParseVolume(const Node &v, const std::filesystem::path &baseDir, std::vector<ScenarioVolume> &out) {
  v.ExpectObject({"image", "files", "flashImage", "fvHobs"});
  // As in ParseData, the sum is 1 only when exactly one form is given.
  if (int{v.Has("image")} + int{v.Has("files")} + int{v.Has("flashImage")} != 1) {
    v.Fail("a firmware volume is either an \"image\" file, a \"flashImage\" file or a list of \"files\"");
  }
  if (v.Has("flashImage")) {
    ParseFlashImage(v, baseDir, out);
    return;
  }
  // A flash image has returned by now, so "fvHobs" here stands beside "image" or "files", where
  // there is nothing to choose from.
  if (v.Has("fvHobs")) {
    v.Child("fvHobs").Fail("\"fvHobs\" names volumes of a \"flashImage\"");
  }
  ScenarioVolume volume;
  volume.where = v.where;
  if (v.Has("image")) {
    Node image = v.Child("image");
    volume.image = ReadFile(image, baseDir);
    FvParseError error;
    if (!ParseFv(volume.image, &error)) {
      image.Fail("\"" + ScenarioPath(image, baseDir).string() +
                 "\" is not a firmware volume the platform can read: " + error.ToString());
    }
    out.push_back(std::move(volume));
    return;
  }
  // From here on the volume is described file by file: the description is gathered first, then
  // built, then parsed like an image read from disk.
  FvSpec spec;
  Node files = v.Child("files");
  files.ExpectArray();
  for (size_t f = 0; f < files.value.size(); f++) {
    Node fileNode = files.Item(f);
    fileNode.ExpectObject({"guid", "type", "sections"});
    if (!fileNode.Has("guid")) {
      fileNode.Fail("a file needs \"guid\"");
    }
    FvFileSpec file;
    file.name = *ParseGuid(fileNode.Child("guid").Guid());
    file.type = 0x02;  // FREEFORM
    if (fileNode.Has("type")) {
      auto type = ParseFileType(fileNode.Child("type").String());
      if (!type) {
        fileNode.Child("type").Fail("unknown file type (expected a PI name such as FREEFORM, RAW, DRIVER)");
      }
      file.type = *type;
    }
    // "sections" may be missing, which leaves the file without any. The order of the list is kept.
    if (fileNode.Has("sections")) {
      Node sections = fileNode.Child("sections");
      sections.ExpectArray();
      for (size_t k = 0; k < sections.value.size(); k++) {
        Node sec = sections.Item(k);
        sec.ExpectObject({"type", "hex", "file", "size", "fill", "patch"});
        FvSectionSpec section;
        section.type = 0x19;  // RAW
        if (sec.Has("type")) {
          auto type = ParseSectionType(sec.Child("type").String());
          if (!type) {
            sec.Child("type").Fail("unknown section type (expected a PI name such as RAW, PE32, DXE_DEPEX)");
          }
          section.type = *type;
        }
        section.data = ParseData(sec, baseDir);
        file.sections.push_back(std::move(section));
      }
    }
    spec.files.push_back(std::move(file));
  }
  try {
    // The builder sees the description as a whole, so its errors are reported against the whole
    // "files" list and not against a single file.
    volume.image = BuildFv(spec);
  } catch (const std::exception &e) {
    files.Fail(std::string("cannot build the volume: ") + e.what());
  }
  FvParseError error;
  // A volume built here must pass the same test as one read from a file, so no form of input
  // reaches the run without having been parsed.
  if (!ParseFv(volume.image, &error)) {
    files.Fail("the volume built from these files is not one the platform can read: " + error.ToString());
  }
  out.push_back(std::move(volume));
}

void ParseFaults(const Node &faults, Scenario &s) {
  faults.ExpectArray();
  for (size_t i = 0; i < faults.value.size(); i++) {
    Node f = faults.Item(i);
    f.ExpectObject({"service", "nth", "status", "guid"});
    if (!f.Has("service") || !f.Has("status")) {
      f.Fail("a fault needs \"service\" and \"status\"");
    }
    ScenarioFault fault;
    fault.service = f.Child("service").String();
    // Checked against the known names now, because a misspelt service would otherwise leave a
    // fault that matches no call. The message lists the names of the same table.
    if (!IsKnownServiceName(fault.service)) {
      f.Child("service").Fail("unknown service \"" + fault.service + "\" (known: " + ServiceList(fault.service) + ")");
    }
    // Without "nth" the fault is for the first call.
    fault.nth = f.Has("nth") ? static_cast<unsigned>(f.Child("nth").Number(0xFFFFFFFF)) : 1;
    fault.status = StatusFromNode(f.Child("status"));
    if (f.Has("guid")) {
      fault.guid = f.Child("guid").Guid();
    }
    // No check for repeats: several faults may name the same service, for example with different
    // "nth" values, and they keep their order.
    s.faults.push_back(std::move(fault));
  }
}

std::vector<std::string> Texts(const Node &list) {
  list.ExpectArray();
  std::vector<std::string> out;
  for (size_t i = 0; i < list.value.size(); i++) {
    out.push_back(list.Item(i).String());
  }
  return out;
}

// Keys that are not given leave their fields as ScenarioExpect initialises them. Most entries also
// record their place, so that a later message can point back at them.
ScenarioExpect ParseExpect(const Node &e) {
  e.ExpectObject(
      {"entryStatus", "unloaded", "deadLoop", "pcds", "protocols", "acpiTables", "logContains", "logExcludes"});
  ScenarioExpect x;
  if (e.Has("entryStatus")) {
    Node status = e.Child("entryStatus");
    // A null is handled before StatusFromNode, which takes only names and numbers. It is stored as
    // an empty optional, so the key can state that there is no status.
    x.entryStatus =
        status.value.is_null() ? std::optional<uint64_t>() : std::optional<uint64_t>(StatusFromNode(status));
  }
  if (e.Has("unloaded")) x.unloaded = e.Child("unloaded").Bool();
  if (e.Has("deadLoop")) x.deadLoop = e.Child("deadLoop").Bool();
  if (e.Has("pcds")) {
    Node list = e.Child("pcds");
    list.ExpectArray();
    // Creates the list before any entry is read, so "pcds": [] gives an empty list and not an
    // unset one. "protocols" and "acpiTables" do the same.
    x.pcds.emplace();
    for (size_t i = 0; i < list.value.size(); i++) {
      Node p = list.Item(i);
      p.ExpectObject({"name", "tokenSpace", "token", "value"});
      ScenarioExpect::Pcd pcd;
      pcd.where = p.where;
      // The two sides are equal when both ways of naming are used or neither is, and both are
      // errors. A lone "token" passes this test and is caught below for its missing "tokenSpace".
      if (p.Has("name") == (p.Has("tokenSpace") || p.Has("token"))) {
        p.Fail("name a PCD either by \"name\" or by \"tokenSpace\" and \"token\"");
      }
      if (p.Has("name")) {
        pcd.name = p.Child("name").String();
        if (!KnownPcdToken(pcd.name)) {
          p.Child("name").Fail("unknown PCD name \"" + pcd.name + "\" (known: " + KnownPcdNameList() + ")");
        }
      } else {
        if (!p.Has("tokenSpace") || !p.Has("token")) {
          p.Fail("a PCD needs \"tokenSpace\" and \"token\"");
        }
        // Stored in canonical form, whereas ParsePcds keeps the text as written. Code that
        // compares the two has to bring the other side to the same form.
        pcd.tokenSpace = CanonicalGuid(p.Child("tokenSpace").Guid());
        pcd.token = static_cast<uint32_t>(p.Child("token").Number(0xFFFFFFFF));
      }
      if (!p.Has("value")) {
        p.Fail("an expected PCD needs \"value\"");
      }
      Node value = p.Child("value");
      // An expectation has no "type", so the number is not narrowed to a PCD type and may use all
      // 64 bits.
      pcd.value = value.value.is_boolean() ? (value.Bool() ? 1 : 0) : value.Number();
      x.pcds->push_back(std::move(pcd));
    }
  }
  if (e.Has("protocols")) {
    Node list = e.Child("protocols");
    list.ExpectArray();
    x.protocols.emplace();
    for (size_t i = 0; i < list.value.size(); i++) {
      Node p = list.Item(i);
      ScenarioExpect::Protocol protocol;
      protocol.where = p.where;
      // A name or GUID alone, or an object with either and the flags.
      if (!p.value.is_string()) {
        p.ExpectObject({"name", "guid", "interfaceNull", "onImageHandle"});
        // Equal answers mean both keys or neither. After this test exactly one is present, which
        // the choice of key for `id` depends on.
        if (p.Has("name") == p.Has("guid")) {
          p.Fail("name a protocol by \"name\" or by \"guid\"");
        }
        if (p.Has("interfaceNull")) protocol.interfaceNull = p.Child("interfaceNull").Bool();
        if (p.Has("onImageHandle")) protocol.onImageHandle = p.Child("onImageHandle").Bool();
      }
      const Node id = p.value.is_string() ? p : p.Child(p.Has("name") ? "name" : "guid");
      const std::string text = id.String();
      // The text is tried as a GUID first and as a known name second, whichever key or short form
      // it came from. Both ways end in GUID text, so the rest of the program need not know the
      // protocol names.
      if (auto guid = ParseGuid(text)) {
        protocol.guid = GuidToString(*guid);
      } else {
        protocol.guid = KnownProtocolGuid(text);
        if (protocol.guid.empty()) {
          id.Fail("expected a protocol GUID or a known name (" + KnownProtocolNameList() + "), found \"" + text + "\"");
        }
      }
      x.protocols->push_back(std::move(protocol));
    }
  }
  if (e.Has("acpiTables")) {
    Node list = e.Child("acpiTables");
    list.ExpectArray();
    x.acpiTables.emplace();
    for (size_t i = 0; i < list.value.size(); i++) {
      Node t = list.Item(i);
      t.ExpectObject({"oemTableId", "length", "signature"});
      if (!t.Has("oemTableId")) {
        t.Fail("an expected ACPI table needs \"oemTableId\"");
      }
      ScenarioExpect::AcpiTable table;
      table.where = t.where;
      table.oemTableId = t.Child("oemTableId").String();
      // The OEM table ID field of an ACPI table header is 8 bytes wide. Shorter text is accepted
      // as it is, without padding.
      if (table.oemTableId.size() > 8) {
        t.Child("oemTableId").Fail("an OEM table ID has at most 8 characters");
      }
      if (t.Has("length")) table.length = static_cast<uint32_t>(t.Child("length").Number(0xFFFFFFFF));
      if (t.Has("signature")) {
        table.signature = t.Child("signature").String();
        // Signatures fill their field exactly, so shorter ones must be written with their spaces.
        if (table.signature->size() != 4) {
          t.Child("signature").Fail("an ACPI signature has 4 characters");
        }
      }
      x.acpiTables->push_back(std::move(table));
    }
  }
  if (e.Has("logContains")) x.logContains = Texts(e.Child("logContains"));
  if (e.Has("logExcludes")) x.logExcludes = Texts(e.Child("logExcludes"));
  return x;
}

}  // namespace

Scenario ParseScenario(const nlohmann::json &root, const std::filesystem::path &baseDir) {
  if (JsonDepth(root) > kMaxJsonDepth) {
    throw ScenarioError("/", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels of arrays and objects");
  }
  Scenario s;
  Node top{root, ""};
  top.ExpectObject({"description", "variant", "default", "variables", "pcds", "hobs", "firmwareVolumes", "protocols",
                    "image", "biosDataArea", "faults", "after", "expect"});

  if (top.Has("description")) {
    top.Child("description").String();
  }
  if (top.Has("variant")) {
    s.variant = top.Child("variant").String();
    if (s.variant.empty() || s.variant.find('/') != std::string::npos) {
      top.Child("variant").Fail("expected the name of a module image such as \"Pelorin\" or \"Pelorin-Mask17\"");
    }
  }
  if (top.Has("default")) {
    s.defaultPlatform = top.Child("default").Bool();
  }
  if (top.Has("variables")) {
    ParseVariables(top.Child("variables"), baseDir, s);
  }
  if (top.Has("pcds")) {
    ParsePcds(top.Child("pcds"), s);
  }

  if (top.Has("hobs")) {
    Node hobs = top.Child("hobs");
    hobs.ExpectObject({"bootMode", "guid", "flashMap"});
    if (hobs.Has("bootMode")) {
      s.bootMode = static_cast<uint32_t>(hobs.Child("bootMode").Number(0xFFFFFFFF));
    }
    if (hobs.Has("guid")) {
      Node list = hobs.Child("guid");
      list.ExpectArray();
      for (size_t i = 0; i < list.value.size(); i++) {
        Node h = list.Item(i);
        h.ExpectObject({"guid", "hex", "file", "size", "fill", "patch", "hobLength"});
        if (!h.Has("guid")) {
          h.Fail("a GUID HOB needs \"guid\"");
        }
        ScenarioGuidHob hob;
        hob.guid = h.Child("guid").Guid();
        hob.data = ParseData(h, baseDir);
        if (h.Has("hobLength")) {
          // Any length a header can carry: shorter than the data cuts it.
          Node length = h.Child("hobLength");
          const uint64_t value = length.Number(0xFFFF);
          if (value < 8) {
            length.Fail("out of range: " + std::to_string(value) +
                        " is not in 8 to 65535 (0xFFFF): a HOB holds at "
                        "least its 8-byte header");
          }
          hob.hobLength = static_cast<uint16_t>(value);
        } else if (hob.data.size() > kMaxGuidHobData) {
          h.Fail(std::to_string(hob.data.size()) + " bytes of data do not fit a GUID HOB (at most " +
                 std::to_string(kMaxGuidHobData) + ")");
        }
        s.guidHobs.push_back(std::move(hob));
      }
    }
    if (hobs.Has("flashMap")) {
      s.flashMap = ParseFlashMap(hobs.Child("flashMap"), baseDir);
    }
  }

  if (top.Has("firmwareVolumes")) {
    Node volumes = top.Child("firmwareVolumes");
    volumes.ExpectArray();
    s.volumesGiven = true;
    for (size_t i = 0; i < volumes.value.size(); i++) {
      ParseVolume(volumes.Item(i), baseDir, s.volumes);
    }
  }

  if (top.Has("protocols")) {
    Node p = top.Child("protocols");
    p.ExpectObject(
        {"pcd", "acpiTable", "statusCode", "hash", "hobList", "smmBase2", "smmVariable", "boardId", "quenServices"});
    if (p.Has("pcd")) s.pcdProtocol = p.Child("pcd").Bool();
    if (p.Has("acpiTable")) s.acpiTableProtocol = p.Child("acpiTable").Bool();
    if (p.Has("statusCode")) s.statusCodeProtocol = p.Child("statusCode").Bool();
    if (p.Has("hash")) s.hashProtocol = p.Child("hash").Bool();
    if (p.Has("hobList")) s.hobList = p.Child("hobList").Bool();
    if (p.Has("smmBase2")) {
      Node smm = p.Child("smmBase2");
      smm.ExpectObject({"inSmm"});
      s.smmBase2InSmm = smm.Has("inSmm") ? smm.Child("inSmm").Bool() : false;
    }
    if (p.Has("smmVariable")) s.smmVariable = p.Child("smmVariable").Bool();
    if (p.Has("boardId")) s.boardId = p.Child("boardId").Number(0xFFFF);
    if (p.Has("quenServices")) s.quenServices = p.Child("quenServices").Bool();
  }

  if (top.Has("image")) {
    Node image = top.Child("image");
    image.ExpectObject({"codeType"});
    if (image.Has("codeType")) {
      s.codeType = MemoryTypeFromNode(image.Child("codeType"));
    }
  }

  if (top.Has("biosDataArea")) {
    Node bda = top.Child("biosDataArea");
    bda.ExpectObject({"serialPort", "ebdaSegment", "suppress"});
    if (bda.Has("serialPort")) s.serialPortBase = static_cast<uint16_t>(bda.Child("serialPort").Number(0xFFFF));
    if (bda.Has("ebdaSegment")) s.ebdaSegment = static_cast<uint16_t>(bda.Child("ebdaSegment").Number(0xFFFF));
    if (bda.Has("suppress")) s.suppressFlag = static_cast<uint8_t>(bda.Child("suppress").Number(0xFF));
  }

  if (top.Has("faults")) {
    ParseFaults(top.Child("faults"), s);
  }

  if (top.Has("after")) {
    Node after = top.Child("after");
    after.ExpectArray();
    static const std::set<std::string> kActions = {"ExitBootServices", "InstallQuenServices", "InstallSmmVariable",
                                                   "InstallBoardId", "Unload"};
    for (size_t i = 0; i < after.value.size(); i++) {
      Node a = after.Item(i);
      ScenarioAction action;
      if (a.value.is_string()) {
        action.action = a.String();
      } else {
        a.ExpectObject({"action", "value"});
        if (!a.Has("action")) {
          a.Fail("an action needs \"action\"");
        }
        action.action = a.Child("action").String();
        if (a.Has("value")) {
          action.value = a.Child("value").Number();
        }
      }
      if (kActions.count(action.action) == 0) {
        a.Fail("unknown action \"" + action.action +
               "\" (known: ExitBootServices, InstallQuenServices, InstallSmmVariable, InstallBoardId, Unload)");
      }
      s.after.push_back(std::move(action));
    }
  }

  if (top.Has("expect")) {
    s.expect = ParseExpect(top.Child("expect"));
    CheckExpectedPcdRanges(s);
  }
  return s;
}

namespace {

// The type of a PCD the run defines: the scenario's own "pcds", else the
// default platform's APEI PCDs; empty when neither defines it.
std::string DefinedPcdType(const Scenario &s, const std::string &space, uint32_t token) {
  for (const auto &pcd : s.pcds) {
    if (CanonicalGuid(pcd.tokenSpace) == space && pcd.token == token) return pcd.type;
  }
  if (space != GuidToString(defaults::kApeiPcdTokenSpace)) return {};
  const std::pair<UINTN, const char *> apei[] = {{defaults::kTokenApeiEnable, "BOOLEAN"},
                                                 {defaults::kTokenApeiErrorInjectType, "UINT16"},
                                                 {defaults::kTokenApeiDefrag, "UINT8"},
                                                 {defaults::kTokenApeiAcpiVersion, "UINT8"},
                                                 {defaults::kTokenApeiUefiVersion, "UINT16"}};
  for (const auto &[known, type] : apei) {
    if (known == token) return type;
  }
  return {};
}

// An expected PCD value its type cannot hold could never be met.
void CheckExpectedPcdRanges(const Scenario &s) {
  if (!s.expect.pcds) return;
  for (const auto &want : *s.expect.pcds) {
    std::string space = want.tokenSpace;
    uint32_t token = want.token;
    if (!want.name.empty()) std::tie(space, token) = *KnownPcdToken(want.name);
    const std::string type = DefinedPcdType(s, CanonicalGuid(space), token);
    const uint64_t max = PcdMax(type);  // a BOOLEAN is a byte: 2 reads back as 2
    if (!type.empty() && want.value > max) {
      throw ScenarioError(want.where + "/value", "out of range for a " + type + " PCD: expected " + NumberRange(max) +
                                                     ", found " + std::to_string(want.value));
    }
  }
}

}  // namespace

// Puts the file in front of the place: "/pcds/0" becomes "a.json: /pcds/0".
ScenarioError InScenarioFile(const std::filesystem::path &path, const ScenarioError &error) {
  const std::string what = error.what();
  return ScenarioError(path.string() + ": " + error.Where(),
                       what.substr(error.Where().empty() ? 0 : error.Where().size() + 2));
}

nlohmann::json ReadScenarioJson(const std::filesystem::path &path) {
  std::string text;
  try {
    text = ReadWholeFile(path, "the scenario file", kMaxJsonBytes);
  } catch (const FileError &e) {
    throw ScenarioError(path.string(), "cannot read the scenario file: " + e.Reason());
  }
  try {
    return ParseJsonText(text, path.string());
  } catch (const JsonTextError &e) {
    throw ScenarioError(e.Where(), e.Problem());
  }
}

Scenario LoadScenarioFile(const std::filesystem::path &path) {
  // Stays outside the try block because errors from reading already name the file, and
  // InScenarioFile would add it a second time.
  const nlohmann::json root = ReadScenarioJson(path);
  try {
    // The scenario's own directory is the base for the files it names: in "tests/a.json", the
    // entry "b.bin" means "tests/b.bin".
    return ParseScenario(root, path.parent_path());
  } catch (const ScenarioError &e) {
    throw InScenarioFile(path, e);
  }
}

}  // namespace pelorin::host
