// One entry of a module's log as a status-code listener reconstructs it:
// a debug message, an assertion, or a record that could not be decoded.
#pragma once

#include <cstdint>
#include <string>

namespace pelorin::host {

// One decoded debug message or assertion, in the order reported.
struct LogEntry {
  enum class Kind { Debug, Assert, Undecodable };
  Kind kind = Kind::Debug;
  uint32_t level = 0;       // Debug
  std::string text;         // Debug: the rendered message; Undecodable: the reason
  std::string file;         // Assert
  uint32_t line = 0;        // Assert
  std::string description;  // Assert
};

}  // namespace pelorin::host
