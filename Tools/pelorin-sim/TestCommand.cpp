// pelorin-sim test: every scenario found under the paths given, each run
// by this tool's own `run --json` in a process of its own (the emulated
// run supervises its module in a child there, as for one run), up to -j at
// a time; one line per scenario as it ends, a count, and a JUnit report.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Host/Runners/Edk2Runner.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TestArgs {
  std::vector<std::string> paths;
  std::string junit;
  std::string firmware = "emulated";
  unsigned jobs = 1;
  std::optional<unsigned> timeout;
};

enum class Outcome { Passed, Failed, Refused };

struct Case {
  fs::path file;
  std::string refusal;  // set when the file was refused before any run (it does not parse)
  Outcome outcome = Outcome::Failed;
  std::vector<std::string> problems;  // unmet expectations and other faults of the run, or the error
  std::string output;                 // what the run printed (its JSON report)
  std::string errors;                 // what it wrote to standard error
  double seconds = 0;
};

// A *.json file found in a directory is a scenario when it is a JSON
// object with an "expect" key: what a scenario checks is what a test is.
// Other JSON (volume and flash-map descriptions, build files) is passed
// over; a file that is not JSON at all is refused, as it may be a
// scenario. A file named on the command line is always a scenario.
void Collect(const fs::path &path, std::vector<Case> &cases, size_t &passedOver) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    Refuse("test: " + path.string() + ": no such file or directory");
  }
  if (fs::is_regular_file(status)) {
    Case c;
    c.file = path;
    cases.push_back(std::move(c));
    return;
  }
  if (!fs::is_directory(status)) {
    Refuse("test: " + path.string() + ": not a file or a directory");
  }
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (it->is_directory(kind) && name.starts_with(".")) {
      it.disable_recursion_pending();  // .git and the like
    } else if (it->is_regular_file(kind) && it->path().extension() == ".json") {
      files.push_back(it->path());
    }
  }
  if (error) {
    Refuse("test: cannot read the directory " + path.string() + ": " + error.message());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path &file : files) {
    Case c;
    c.file = file;
    try {
      const nlohmann::json json = host::ReadScenarioJson(file);
      if (!json.is_object() || !json.contains("expect")) {
        passedOver++;
        continue;
      }
    } catch (const host::ScenarioError &e) {
      c.refusal = e.what();
    }
    cases.push_back(std::move(c));
  }
}

// The first line of a text, without its "pelorin-sim: " prefix.
std::string FirstLine(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "pelorin-sim: ";
  if (line.starts_with(prefix)) line.erase(0, prefix.size());
  return line;
}

// What one run said: exit status 0 passed, 2 refused (bad input), other
// failed; the problems from its JSON report, or its error.
void Judge(Case &c, int status) {
  std::optional<nlohmann::json> report;
  try {
    report = nlohmann::json::parse(c.output);
  } catch (const nlohmann::json::exception &) {
  }
  if (report && report->is_object() && report->contains("problems")) {
    c.problems = (*report)["problems"].get<std::vector<std::string>>();
  } else if (report && report->is_object() && report->contains("error")) {
    const nlohmann::json &e = (*report)["error"];
    const nlohmann::json message = e.is_object() && e.contains("message") ? e["message"] : e;
    c.problems.push_back(message.is_string() ? message.get<std::string>() : message.dump());
  }
  if (c.problems.empty() && status != 0) {
    const std::string error = FirstLine(c.errors);
    c.problems.push_back(!error.empty() ? error
                         : status < 0   ? "the run did not end normally"
                                        : "the run exited with status " + std::to_string(status));
  }
  c.outcome = status == kExitSuccess ? Outcome::Passed : status == kExitBadInput ? Outcome::Refused : Outcome::Failed;
}

// One `pelorin-sim run --json` in flight.
struct Job {
  Case *c = nullptr;
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  Clock::time_point start;
};

std::vector<std::string> RunArguments(const TestArgs &args, const Case &c) {
  std::vector<std::string> argv = {"pelorin-sim", "run", "--json", "--firmware", args.firmware};
  if (args.timeout) {
    argv.push_back("--timeout");
    argv.push_back(std::to_string(*args.timeout));
  }
  argv.push_back("--");
  argv.push_back(c.file.string());
  return argv;
}

Job Start(const fs::path &self, const TestArgs &args, Case &c) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create a pipe for a run");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::vector<std::string> arguments = RunArguments(args, c);
  std::vector<char *> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Job job;
  job.c = &c;
  job.start = Clock::now();
  const int failed = posix_spawn(&job.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + self.string() + ": " + std::strerror(failed));
  }
  job.out = out[0];
  job.err = err[0];
  return job;
}

// Reads what is there on one of the job's pipes; false at its end.
bool Drain(int &fd, std::string &into) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  close(fd);
  fd = -1;
  return false;
}

void PrintLine(const Case &c) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " (%.2f s)", c.seconds);
  if (c.outcome == Outcome::Passed) {
    std::cout << "passed   " << c.file.string() << seconds << std::endl;
    return;
  }
  std::cout << (c.outcome == Outcome::Refused ? "refused  " : "FAILED   ") << c.file.string() << seconds << ": "
            << (c.problems.empty() ? std::string("(no reason given)") : c.problems.front());
  if (c.problems.size() > 1) std::cout << " (and " << c.problems.size() - 1 << " more)";
  std::cout << std::endl;
}

// Runs the cases, up to `jobs` at a time, printing each as it ends.
void RunAll(const TestArgs &args, std::vector<Case> &cases) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<Job> running;
  size_t next = 0;
  while (next < cases.size() || !running.empty()) {
    while (running.size() < args.jobs && next < cases.size()) {
      Case &c = cases[next++];
      if (!c.refusal.empty()) {
        c.outcome = Outcome::Refused;
        c.problems = {c.refusal};
        PrintLine(c);
        continue;
      }
      running.push_back(Start(self, args, c));
    }
    if (running.empty()) continue;
    std::vector<pollfd> fds;
    for (const Job &job : running) {
      if (job.out >= 0) fds.push_back({job.out, POLLIN, 0});
      if (job.err >= 0) fds.push_back({job.err, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait for the runs");
    }
    for (const pollfd &p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      for (Job &job : running) {
        if (job.out == p.fd) Drain(job.out, job.c->output);
        if (job.err == p.fd) Drain(job.err, job.c->errors);
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      if (it->out >= 0 || it->err >= 0) {
        ++it;
        continue;
      }
      int status = 0;
      waitpid(it->pid, &status, 0);
      it->c->seconds = std::chrono::duration<double>(Clock::now() - it->start).count();
      Judge(*it->c, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      PrintLine(*it->c);
      it = running.erase(it);
    }
  }
}

// Text for XML (in an attribute's quotes when `attribute`): the markup
// characters escaped; control characters XML 1.0 cannot hold and bytes
// that are not UTF-8 become U+FFFD.
std::string Xml(const std::string &text, bool attribute = true) {
  std::string out;
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = length != 0 && i + length <= n && !(length == 2 && b < 0xC2);
    for (size_t k = 1; valid && k < length; k++) valid = (s[i + k] & 0xC0) == 0x80;
    if (!valid) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
    } else if (b == '&') {
      out += "&amp;";
    } else if (b == '<') {
      out += "&lt;";
    } else if (b == '>') {
      out += "&gt;";
    } else if (b == '"' && attribute) {
      out += "&quot;";
    } else if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      out += "\xEF\xBF\xBD";
    } else {
      out += static_cast<char>(b);
    }
    i += length;
  }
  return out;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// The JUnit report: one testsuite, one testcase per scenario (classname
// the scenario's directory as given, with dots for slashes, name its file name without .json);
// a failed run has a <failure> whose message is its first problem and
// whose text lists them all, a refused one an <error>; either carries the
// run's report and standard error.
std::string JUnit(const std::vector<Case> &cases, double seconds) {
  size_t failures = 0, errors = 0;
  for (const Case &c : cases) {
    failures += c.outcome == Outcome::Failed;
    errors += c.outcome == Outcome::Refused;
  }
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) + "\" time=\"" + Seconds(seconds) + "\"";
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<testsuites name=\"pelorin-sim test\"" << counts << ">\n";
  x << "  <testsuite name=\"pelorin-sim test\"" << counts << " skipped=\"0\">\n";
  for (const Case &c : cases) {
    std::string classname = c.file.parent_path().relative_path().generic_string();
    std::replace(classname.begin(), classname.end(), '/', '.');
    x << "    <testcase name=\"" << Xml(c.file.stem().string()) << "\" classname=\"" << Xml(classname) << "\" file=\""
      << Xml(c.file.generic_string()) << "\" time=\"" << Seconds(c.seconds) << "\"";
    if (c.outcome == Outcome::Passed) {
      x << "/>\n";
      continue;
    }
    const char *element = c.outcome == Outcome::Refused ? "error" : "failure";
    std::string all;
    for (const std::string &p : c.problems) all += p + "\n";
    x << ">\n      <" << element << " message=\"" << Xml(c.problems.empty() ? "" : c.problems.front()) << "\" type=\""
      << (c.outcome == Outcome::Refused ? "bad input" : "failed") << "\">" << Xml(all, false) << "</" << element
      << ">\n";
    if (!c.output.empty()) x << "      <system-out>" << Xml(c.output, false) << "</system-out>\n";
    if (!c.errors.empty()) x << "      <system-err>" << Xml(c.errors, false) << "</system-err>\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

int Test(const TestArgs &args) {
  if (args.jobs == 0) Refuse("test: -j takes a number of runs at a time of 1 or more");
  if (args.timeout && *args.timeout == 0) Refuse("test: --timeout takes a number of seconds of 1 or more");
  std::vector<Case> cases;
  size_t passedOver = 0;
  for (const std::string &path : args.paths.empty() ? std::vector<std::string>{"."} : args.paths) {
    Collect(path, cases, passedOver);
  }
  if (cases.empty()) {
    Refuse("test: no scenario found (a scenario is a *.json file holding a JSON object with an \"expect\" key; " +
           std::to_string(passedOver) + " other JSON file(s) passed over)");
  }

  // Real firmware that is not here fails every run alike: said once,
  // before any runs (not bad input: the machine lacks it).
  std::string why;
  if (args.firmware == "qemu" && !host::QemuAvailable(host::QemuOptions{}, &why)) {
    std::cerr << "pelorin-sim: test: cannot boot real firmware here: " << why << "; no scenario was run\n";
    return kExitFailure;
  }
  if (args.firmware == "edk2" && !host::Edk2Available(host::Edk2Options{}, &why)) {
    std::cerr << "pelorin-sim: test: cannot boot the EDK II platform here: " << why << "; no scenario was run\n";
    return kExitFailure;
  }

  // The report's file is opened before anything runs: a place it cannot
  // go is bad input.
  std::ofstream junit;
  if (!args.junit.empty()) {
    junit.open(args.junit, std::ios::binary | std::ios::trunc);
    if (!junit) Refuse("test: cannot write the JUnit report " + args.junit + ": " + std::strerror(errno));
  }
  const auto start = Clock::now();
  RunAll(args, cases);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  size_t passed = 0, refused = 0;
  for (const Case &c : cases) {
    passed += c.outcome == Outcome::Passed;
    refused += c.outcome == Outcome::Refused;
  }
  std::cout << passed << " passed, " << cases.size() - passed << " failed";
  if (refused != 0) std::cout << " (" << refused << " refused as bad input)";
  std::cout << " in " << Seconds(seconds) << " s" << std::endl;
  if (junit.is_open()) {
    junit << JUnit(cases, seconds);
    junit.close();
    if (!junit) {
      std::cerr << "pelorin-sim: test: cannot write the JUnit report " << args.junit << "\n";
      return kExitFailure;
    }
  }
  return refused != 0 ? kExitBadInput : passed == cases.size() ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddTestCommand(CLI::App &app, Commands &commands) {
  auto args = std::make_shared<TestArgs>();
  CLI::App *cmd = app.add_subcommand(
      "test", "Run every scenario found (directories searched for *.json files with an \"expect\" key) and report");
  cmd->add_option("paths", args->paths, "Scenario files and directories (default: the current directory)");
  cmd->add_option("--junit", args->junit, "Write a JUnit XML report to this file");
  cmd->add_option("--firmware", args->firmware, "Where to run each scenario: emulated (default), qemu or edk2")
      ->check(CLI::IsMember({"emulated", "qemu", "edk2"}));
  cmd->add_option("-j,--jobs", args->jobs, "Run this many scenarios at a time (default 1)");
  cmd->add_option("--timeout", args->timeout, "Passed to each run (run --help)");
  cmd->footer(
      "Exit status: 0 when every scenario passed; 1 when any failed (an expectation that does not hold, a run that "
      "failed) or when the firmware asked for is not here (QEMU, OVMF or the EDK II platform: said once, nothing "
      "runs); 2 on bad input (the command line, a path that is not there, no scenario found, a scenario file "
      "refused).");
  commands.push_back({cmd, [args] { return Test(*args); }});
}

}  // namespace pelorin::sim
