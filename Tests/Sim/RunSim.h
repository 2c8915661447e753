// Runs the pelorin-sim built with the tests (PELORIN_SIM) with `arguments`
// through the shell and returns its exit status (-1 when it did not exit);
// `output` receives its standard output, and its standard error too unless
// withStderr is false. RunSimWithTemp gives the tool `temp` as its TMPDIR
// (where the firmware runners make their work directories).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace pelorin::test {

inline int RunSimCommand(const std::string &command, std::string *output) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunSim(const std::string &arguments, std::string *output, bool withStderr = true) {
  return RunSimCommand(std::string(PELORIN_SIM) + " " + arguments + (withStderr ? " 2>&1" : " 2>/dev/null"), output);
}

inline int RunSimWithTemp(const std::filesystem::path &temp, const std::string &arguments, std::string *output) {
  return RunSimCommand("TMPDIR='" + temp.string() + "' " + PELORIN_SIM + " " + arguments + " 2>&1", output);
}

// The work directory a firmware run with --keep named in its output, or an
// empty path.
inline std::filesystem::path KeptWorkDir(const std::string &output) {
  const std::string kept = "the work directory is kept: ";
  const auto at = output.find(kept);
  if (at == std::string::npos) return {};
  return output.substr(at + kept.size(), output.find('\n', at) - at - kept.size());
}

}  // namespace pelorin::test
