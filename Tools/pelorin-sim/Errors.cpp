// What a command throws, told to the user: "pelorin-sim: <message>" on
// standard error and, under --json, {"error": {"message", "file",
// "pointer"}} on standard output too, so a script reads one stream.
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "Host/Base/Files.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {

namespace {

// The file and the place in it that a message starts with: "<file>: /a/0:
// ...", "<file>:3:7: ..." or "<file>: ..." for a file the command read.
nlohmann::json ErrorObject(const std::string &message, const std::optional<std::string> &knownFile) {
  nlohmann::json error{{"message", message}, {"file", nullptr}, {"pointer", nullptr}};
  static const std::regex kPointer(R"(^(.+?): (/[^:]*): )");
  static const std::regex kFile(R"(^([^ :]+): )");
  static const std::regex kLineColumn(R"(^(.+?):(\d+):(\d+): (?:(/[^:]*): )?)");
  std::smatch m;
  if (std::regex_search(message, m, kLineColumn)) {
    error["file"] = m[1].str();
    error["line"] = std::stoul(m[2].str());
    error["column"] = std::stoul(m[3].str());
    if (m[4].matched) error["pointer"] = m[4].str();
  } else if (std::regex_search(message, m, kPointer)) {
    error["file"] = m[1].str();
    error["pointer"] = m[2].str();
  } else if (std::regex_search(message, m, kFile)) {
    // "<file>: <problem>": a first word with no space that names a file.
    std::error_code ignored;
    const std::string word = m[1].str();
    if (word.find('/') != std::string::npos || std::filesystem::exists(word, ignored)) error["file"] = word;
  }
  if (knownFile) error["file"] = *knownFile;
  return error;
}

}  // namespace

void PrintError(const std::string &message, bool json, const std::optional<std::string> &file) {
  std::cerr << "pelorin-sim: " << message << "\n";
  if (json) {
    std::cout << nlohmann::json{{"error", ErrorObject(message, file)}}.dump(2) << "\n";
    std::cout.flush();
  }
}

int ReportCurrentError(bool json) {
  try {
    throw;
  } catch (const host::FileError &e) {
    PrintError(e.what(), json, e.Path().string());
    return kExitBadInput;
  } catch (const host::ScenarioError &e) {
    PrintError(e.what(), json);
    return kExitBadInput;
  } catch (const host::InputError &e) {
    PrintError(e.what(), json);
    return kExitBadInput;
  } catch (const host::QemuRefusal &e) {
    PrintError(e.what(), json);
    return kExitBadInput;
  } catch (const std::bad_alloc &) {
    PrintError("out of memory: the input needs more memory than this machine gives", json);
    return kExitFailure;
  } catch (const std::exception &e) {
    PrintError(e.what(), json);
    return kExitFailure;
  } catch (...) {
    PrintError("unexpected failure", json);
    return kExitFailure;
  }
}

}  // namespace pelorin::sim
