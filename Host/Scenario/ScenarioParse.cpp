// Reading and checking scenario files.
#include <set>

#include "Host/Base/Files.h"
#include "Host/Formats/EfiVarFile.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace {

using nlohmann::json;

// A cursor into the scenario: the JSON value and its place.
struct Node {
  const json &value;
  std::string where;

  Node Child(const std::string &key) const { return Node{value.at(key), where + "/" + key}; }
  Node Item(size_t index) const { return Node{value.at(index), where + "/" + std::to_string(index)}; }
  bool Has(const std::string &key) const { return value.is_object() && value.contains(key); }

  [[noreturn]] void Fail(const std::string &what) const { throw ScenarioError(where.empty() ? "/" : where, what); }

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
        Node{item.value(), where + "/" + item.key()}.Fail("unknown key \"" + item.key() + "\" (known: " + list + ")");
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

  // A number: a JSON number (non-negative integer) or a string "0x..." or
  // decimal digits.
  uint64_t Number(uint64_t max = UINT64_MAX) const {
    uint64_t result = 0;
    if (value.is_number_unsigned()) {
      result = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
      if (value.get<int64_t>() < 0) {
        Fail("expected a non-negative number");
      }
      result = static_cast<uint64_t>(value.get<int64_t>());
    } else if (value.is_string()) {
      const std::string text = value.get<std::string>();
      size_t used = 0;
      try {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
          result = std::stoull(text.substr(2), &used, 16);
          used += 2;
        } else {
          result = std::stoull(text, &used, 10);
        }
      } catch (const std::exception &) {
        Fail("expected a number such as 42 or \"0x2A\", found \"" + text + "\"");
      }
      if (used != text.size() || text.empty() || text[0] == '-' || text[0] == '+') {
        Fail("expected a number such as 42 or \"0x2A\", found \"" + text + "\"");
      }
    } else {
      Fail("expected a number, found " + std::string(value.type_name()));
    }
    if (result > max) {
      Fail("number out of range (at most " + std::to_string(max) + ")");
    }
    return result;
  }

  std::string Guid() const {
    std::string text = String();
    if (!ParseGuid(text)) {
      Fail("expected a GUID in registry form (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), found \"" + text + "\"");
    }
    return text;
  }
};

std::vector<uint8_t> ParseHex(const Node &node) {
  const std::string text = node.String();
  std::vector<uint8_t> bytes;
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
  if (high >= 0) {
    node.Fail("odd number of hexadecimal digits");
  }
  return bytes;
}

std::vector<uint8_t> ReadFile(const Node &node, const std::filesystem::path &baseDir) {
  std::filesystem::path path = node.String();
  if (path.is_relative()) {
    path = baseDir / path;
  }
  try {
    return ReadWholeBinaryFile(path);
  } catch (const FileError &e) {
    node.Fail("cannot read file \"" + path.string() + "\": " + e.Reason());
  }
}

// Data given as "hex", "file", or "size" with "fill" and "patch".
std::vector<uint8_t> ParseData(const Node &node, const std::filesystem::path &baseDir) {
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
      Node entry{item.value(), patch.where + "/" + item.key()};
      Node key{json(item.key()), patch.where + "/" + item.key()};
      const uint64_t offset = key.Number();
      if (offset >= size) {
        entry.Fail("offset " + item.key() + " lies beyond the data (size " + std::to_string(size) + ")");
      }
      data[offset] = static_cast<uint8_t>(entry.Number(0xFF));
    }
  } else if (node.Has("fill") == false && node.Has("patch") == false) {
    // zero-filled data of the given size
  }
  return data;
}

const char *kPcdTypes[] = {"BOOLEAN", "UINT8", "UINT16", "UINT32", "UINT64"};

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
  return UINT64_MAX;
}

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
  return node.Number(15);
}

}  // namespace

Scenario ParseScenario(const nlohmann::json &root, const std::filesystem::path &baseDir) {
  Scenario s;
  s.source = root;
  Node top{root, ""};
  top.ExpectObject({"description", "variant", "default", "variables", "pcds", "hobs", "firmwareVolumes", "protocols",
                    "image", "biosDataArea", "faults", "after"});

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
    Node vars = top.Child("variables");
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
    if (vars.Has("store")) {
      Node store = vars.Child("store");
      store.ExpectArray();
      for (size_t i = 0; i < store.value.size(); i++) {
        Node v = store.Item(i);
        v.ExpectObject({"name", "guid", "attributes", "hex", "file", "size", "fill", "patch", "efivarfs"});
        ScenarioVariable variable;
        variable.attributes = 0x7;
        if (v.Has("efivarfs")) {
          // A file in the Linux efivarfs form: attributes, then the data;
          // name and GUID from the file name unless given.
          if (v.Has("hex") || v.Has("file") || v.Has("size")) {
            v.Fail("give the data either as \"efivarfs\" or as \"hex\", \"file\" or \"size\"");
          }
          Node file = v.Child("efivarfs");
          std::filesystem::path path = file.String();
          if (path.is_relative()) {
            path = baseDir / path;
          }
          EfiVarFile parsed;
          try {
            parsed = LoadEfiVarFile(path);
          } catch (const std::exception &e) {
            file.Fail(e.what());
          }
          variable.name = parsed.name;
          if (parsed.guid) {
            variable.guid = GuidToString(*parsed.guid);
          }
          variable.attributes = parsed.attributes;
          variable.data = std::move(parsed.data);
        } else {
          variable.data = ParseData(v, baseDir);
        }
        if (v.Has("name")) {
          variable.name = v.Child("name").String();
        }
        if (v.Has("guid")) {
          variable.guid = v.Child("guid").Guid();
        }
        if (variable.name.empty() || variable.guid.empty()) {
          v.Fail("a variable needs \"name\" and \"guid\" (or an efivarfs file named Name-GUID)");
        }
        if (v.Has("attributes")) {
          variable.attributes = static_cast<uint32_t>(v.Child("attributes").Number(0xFFFFFFFF));
        }
        s.variables.push_back(std::move(variable));
      }
    }
  }

  if (top.Has("pcds")) {
    Node pcds = top.Child("pcds");
    pcds.ExpectArray();
    s.pcdsGiven = true;
    for (size_t i = 0; i < pcds.value.size(); i++) {
      Node p = pcds.Item(i);
      p.ExpectObject({"name", "tokenSpace", "token", "type", "value"});
      if (!p.Has("tokenSpace") || !p.Has("token") || !p.Has("type")) {
        p.Fail("a PCD needs \"tokenSpace\", \"token\" and \"type\"");
      }
      ScenarioPcd pcd;
      pcd.tokenSpace = p.Child("tokenSpace").Guid();
      pcd.token = static_cast<uint32_t>(p.Child("token").Number(0xFFFFFFFF));
      pcd.type = p.Child("type").String();
      if (std::find(std::begin(kPcdTypes), std::end(kPcdTypes), pcd.type) == std::end(kPcdTypes)) {
        p.Child("type").Fail("expected one of BOOLEAN, UINT8, UINT16, UINT32, UINT64");
      }
      if (p.Has("value")) {
        Node value = p.Child("value");
        pcd.value = value.value.is_boolean() ? (value.Bool() ? 1 : 0) : value.Number(PcdMax(pcd.type));
      }
      s.pcds.push_back(pcd);
    }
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
          hob.hobLength = static_cast<uint16_t>(h.Child("hobLength").Number(0xFFFF));
        }
        s.guidHobs.push_back(std::move(hob));
      }
    }
    if (hobs.Has("flashMap")) {
      Node map = hobs.Child("flashMap");
      if (!map.value.is_object()) {
        map.Fail("expected a flash map description (an object)");
      }
      s.flashMap = map.value;
    }
  }

  if (top.Has("firmwareVolumes")) {
    Node volumes = top.Child("firmwareVolumes");
    volumes.ExpectArray();
    s.volumesGiven = true;
    for (size_t i = 0; i < volumes.value.size(); i++) {
      Node v = volumes.Item(i);
      v.ExpectObject({"image", "files", "flashImage", "fvHobs"});
      ScenarioVolume volume;
      if (int{v.Has("image")} + int{v.Has("files")} + int{v.Has("flashImage")} != 1) {
        v.Fail("a firmware volume is either an \"image\" file, a \"flashImage\" file or a list of \"files\"");
      }
      if (v.Has("flashImage")) {
        volume.fromFlashImage = true;
        volume.image = ReadFile(v.Child("flashImage"), baseDir);
        if (v.Has("fvHobs")) {
          Node hobs = v.Child("fvHobs");
          hobs.ExpectArray();
          for (size_t h = 0; h < hobs.value.size(); h++) volume.fvHobs.push_back(hobs.Item(h).Guid());
        }
      } else if (v.Has("fvHobs")) {
        v.Child("fvHobs").Fail("\"fvHobs\" names volumes of a \"flashImage\"");
      } else if (v.Has("image")) {
        volume.fromImage = true;
        volume.image = ReadFile(v.Child("image"), baseDir);
      } else {
        Node files = v.Child("files");
        files.ExpectArray();
        for (size_t f = 0; f < files.value.size(); f++) {
          Node fileNode = files.Item(f);
          fileNode.ExpectObject({"guid", "type", "sections"});
          if (!fileNode.Has("guid")) {
            fileNode.Fail("a file needs \"guid\"");
          }
          ScenarioFile file;
          file.guid = fileNode.Child("guid").Guid();
          file.type = 0x02;  // FREEFORM
          if (fileNode.Has("type")) {
            auto type = ParseFileType(fileNode.Child("type").String());
            if (!type) {
              fileNode.Child("type").Fail("unknown file type (expected a PI name such as FREEFORM, RAW, DRIVER)");
            }
            file.type = *type;
          }
          if (fileNode.Has("sections")) {
            Node sections = fileNode.Child("sections");
            sections.ExpectArray();
            for (size_t k = 0; k < sections.value.size(); k++) {
              Node sec = sections.Item(k);
              sec.ExpectObject({"type", "hex", "file", "size", "fill", "patch"});
              ScenarioSection section;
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
          volume.files.push_back(std::move(file));
        }
      }
      s.volumes.push_back(std::move(volume));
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
    Node faults = top.Child("faults");
    faults.ExpectArray();
    for (size_t i = 0; i < faults.value.size(); i++) {
      Node f = faults.Item(i);
      f.ExpectObject({"service", "nth", "status", "guid"});
      if (!f.Has("service") || !f.Has("status")) {
        f.Fail("a fault needs \"service\" and \"status\"");
      }
      ScenarioFault fault;
      fault.service = f.Child("service").String();
      if (fault.service.find('.') == std::string::npos) {
        f.Child("service").Fail("expected a service name such as \"BS.AllocatePool\" or \"RT.GetVariable\"");
      }
      fault.nth = f.Has("nth") ? static_cast<unsigned>(f.Child("nth").Number(0xFFFFFFFF)) : 1;
      fault.status = StatusFromNode(f.Child("status"));
      if (f.Has("guid")) {
        fault.guid = f.Child("guid").Guid();
      }
      s.faults.push_back(std::move(fault));
    }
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
  return s;
}

Scenario LoadScenarioFile(const std::filesystem::path &path) {
  std::string text;
  try {
    text = ReadWholeFile(path, "the scenario file");
  } catch (const FileError &e) {
    throw ScenarioError(path.string(), "cannot read the scenario file: " + e.Reason());
  }
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error &e) {
    throw ScenarioError(path.string() + ":" + JsonErrorPosition(text, e.byte), "not valid JSON");
  }
  try {
    return ParseScenario(root, path.parent_path());
  } catch (const ScenarioError &e) {
    throw ScenarioError(path.string() + ": " + e.Where(),
                        std::string(e.what()).substr(e.Where().empty() ? 0 : e.Where().size() + 2));
  }
}

}  // namespace pelorin::host
