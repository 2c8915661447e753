// Boots OVMF under QEMU with the harness and turns the capture into a
// report.
#include "Host/Runners/QemuRunner.h"

#include "Host/Runners/QemuBoot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <optional>
#include <thread>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/CaptureWindow.h"
#include "Host/Formats/LeBytes.h"
#include "Host/Formats/StatusCodeDecoder.h"

namespace pelorin::host {
namespace {

using LogT = decltype(Report::log)::value_type;
using StatusCodeT = decltype(Report::statusCodes)::value_type;
using PcdT = decltype(Report::pcds)::value_type;
using ProtocolT = decltype(Report::protocols)::value_type;

// "CpuDeadLoop" as the harness writes it inside a debug record's hex.
constexpr const char *kDeadLoopNoticeHex = "437075446561644C6F6F70";
// The first line of the exception dump of EDK II's CpuExceptionHandlerLib
// (on COM1 in OVMF; either console is watched), after which an unhandled exception stops the processor: a
// page fault of a memory guard in stop mode, for one.
constexpr const char *kCpuExceptionDump = "!!!! X64 Exception Type - ";
constexpr std::chrono::seconds kCpuExceptionGrace{1};

// Splits on any run of whitespace, so a blank line gives no fields and an empty field cannot be
// expressed. That is why the capture writes "-" for no bytes and "NULL" for no GUID.
std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string field;
  while (in >> field) {
    out.push_back(field);
  }
  return out;
}

// Sixteen digits are 64 bits, so the length limit keeps strtoull from overflowing. The whole text
// must be used up: "1F" gives 31, while "1G" fails. `value` may have been changed even when the
// result is false.
bool ParseHexNumber(const std::string &text, uint64_t &value) {
  if (text.empty() || text.size() > 16) {
    return false;
  }
  char *end = nullptr;
  value = std::strtoull(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0';
}

// "-" means no bytes and succeeds; an odd number of digits fails. "0AFF" gives 0x0A, 0xFF. On a
// bad pair the bytes read before it stay in `bytes`, so callers must test the result first.
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> &bytes) {
  bytes.clear();
  if (text == "-") {
    return true;
  }
  if (text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t b = 0;
    if (!ParseHexNumber(text.substr(i, 2), b)) {
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// Reverses PlanPcdType. "8" has no test of its own: it and every unknown code come out as UINT64.
std::string PcdTypeName(const std::string &planType) {
  if (planType == "B") return "BOOLEAN";
  if (planType == "1") return "UINT8";
  if (planType == "2") return "UINT16";
  if (planType == "4") return "UINT32";
  return "UINT64";
}

// One captured status code with the memory its pointer arguments named.
struct CapturedRecord {
  StatusCodeT code;
  EFI_GUID dataType{};
  // True only when the record named a valid data type GUID. Records without one are still
  // reported, but are not handed to the decoder.
  bool hasData = false;
  // Start address and contents of each captured block, added by the MEM lines that follow the
  // record's REC line.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> memory;
};

// Serves reads that start inside a captured block. The harness captures
// strings up to and including their terminator; the decoder reads strings
// in chunks, so bytes past a block's end read as zero.
MemoryReader CapturedMemory(const CapturedRecord &record) {
  // The reader keeps a reference to the record, so it must not outlive it; ParseQemuCapture uses
  // it for a single decoder call. With 6 bytes captured at 0x1000, a read of 16 bytes at 0x1002
  // gets 4 captured bytes and 12 zeros. A read that starts outside every block fails.
  return [&record](uint64_t address, void *buffer, size_t size) {
    for (const auto &[start, bytes] : record.memory) {
      if (address >= start && address < start + bytes.size()) {
        const size_t offset = static_cast<size_t>(address - start);
        const size_t have = std::min(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, have);
        std::memset(static_cast<uint8_t *>(buffer) + have, 0, size - have);
        return true;
      }
    }
    return false;
  };
}

}  // namespace

Report ParseQemuCapture(const std::string &capture, const std::string &variant, const std::string &platform,
                        CaptureCheck *check) {
  Report report;
  report.platform = platform;
  const std::string says = platform + ": ";
  report.variant = variant;

  std::vector<CapturedRecord> records;
  std::map<uint64_t, uint64_t> handleNumbers;
  std::istringstream in(capture);
  std::string line;
  bool ended = false;
  bool began = false;
  std::size_t lineNumber = 0;
  std::vector<std::string> malformed;
  // A harness line between BEGIN and END that lacks its form.
  const auto bad = [&](const std::string &tag, const std::string &why) {
    if (began && !ended) malformed.push_back("line " + std::to_string(lineNumber) + ": " + tag + ": " + why);
  };
  const auto fieldCount = [](std::size_t n) { return "expected " + std::to_string(n) + " fields"; };
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = Fields(line);
    if (f.empty()) {
      continue;
    }
    const std::string &tag = f[0];
    uint64_t a = 0, b = 0, c = 0;
    if (tag == "HARNESS") {
      if (f.size() >= 2 && f[1] == "BEGIN") {
        began = true;
      } else if (f.size() >= 2 && f[1] == "END") {
        ended = ended || began;
      } else {
        bad(tag, "expected BEGIN or END");
      }
    } else if (tag == "REC") {
      if (f.size() != 7) {
        bad(tag, fieldCount(7) + ", found " + std::to_string(f.size()));
        continue;
      }
      if (!ParseHexNumber(f[1], a) || !ParseHexNumber(f[2], b) || !ParseHexNumber(f[3], c)) {
        bad(tag, "type, value and instance must be hex numbers");
        continue;
      }
      CapturedRecord r;
      r.code.type = static_cast<uint32_t>(a);
      r.code.value = static_cast<uint32_t>(b);
      r.code.instance = static_cast<uint32_t>(c);
      r.code.callerId = f[4] == "NULL" ? "" : f[4];
      if (f[5] != "NULL") {
        auto guid = ParseGuid(f[5]);
        r.hasData = guid.has_value();
        if (guid) {
          r.dataType = *guid;
          r.code.dataType = GuidToString(*guid);
        } else {
          bad(tag, "the data type is neither NULL nor a GUID");
        }
      }
      if (!ParseHexBytes(f[6], r.code.data)) {
        bad(tag, "the data is not hex bytes");
        report.notes.push_back(says + "a status code record arrived garbled");
        continue;
      }
      records.push_back(std::move(r));
    } else if (tag == "MEM") {
      std::vector<uint8_t> bytes;
      if (f.size() != 3) {
        bad(tag, fieldCount(3) + ", found " + std::to_string(f.size()));
      } else if (records.empty()) {
        bad(tag, "memory before any REC line");
      } else if (!ParseHexNumber(f[1], a) || !ParseHexBytes(f[2], bytes)) {
        bad(tag, "expected a hex address and hex bytes");
      } else {
        records.back().memory.emplace_back(a, std::move(bytes));
      }
    } else if (tag == "ENTRY") {
      if (f.size() == 2 && ParseHexNumber(f[1], a)) {
        report.entryStatusValue = a;
      } else {
        bad(tag, "expected one hex status");
      }
    } else if (tag == "UNLOADED") {
      if (f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
        report.unloaded = f[1] == "1";
      } else {
        bad(tag, "expected 0 or 1");
      }
    } else if (tag == "DEADLOOP") {
      report.deadLoop = true;
      report.notes.push_back(says +
                             "the driver did not return within the harness's bound (dead loop); the "
                             "harness ended the machine");
    } else if (tag == "IMAGE") {
      if (f.size() == 3 && ParseHexNumber(f[1], a) && ParseHexNumber(f[2], b)) {
        char text[96];
        std::snprintf(text, sizeof text, "driver image at 0x%llX, 0x%llX bytes", static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        report.notes.push_back(says + text);
      } else {
        bad(tag, "expected a hex base and size");
      }
    } else if (tag == "PROTO") {
      if (f.size() != 5 || !ParseHexNumber(f[2], a)) {
        bad(tag, "expected a GUID, a hex handle and two flags");
        continue;
      }
      ProtocolT p;
      p.guid = f[1];
      p.name = KnownProtocolName(p.guid);
      auto it = handleNumbers.emplace(a, handleNumbers.size() + 1).first;
      p.handle = it->second;
      p.interfaceNull = f[3] == "1";
      p.onImageHandle = f[4] == "1";
      report.protocols.push_back(std::move(p));
    } else if (tag == "PCD") {
      if (f.size() != 5 || !ParseHexNumber(f[2], a) || !ParseHexNumber(f[4], b)) {
        bad(tag, "expected a token space, a hex token, a type and a hex value");
        continue;
      }
      PcdT p;
      p.tokenSpace = f[1];
      p.token = static_cast<uint32_t>(a);
      p.type = PcdTypeName(f[3]);
      p.value = b;
      p.name = KnownPcdName(p.tokenSpace, p.token);
      report.pcds.push_back(std::move(p));
    } else if (tag == "ACPI") {
      std::vector<uint8_t> bytes;
      if (f.size() != 2 || !ParseHexBytes(f[1], bytes) || bytes.size() < 36) {
        bad(tag, "expected the hex bytes of a table of 36 bytes or more");
        report.notes.push_back(says + "an ACPI table arrived garbled");
        continue;
      }
      report.acpiTables.push_back(AcpiTableEntry(bytes));
    } else if (tag == "STEP") {
      if (f.size() != 4 || !ParseHexNumber(f[3], a)) {
        bad(tag, "expected a command, its argument and a hex status");
      } else if (a != 0) {
        report.notes.push_back(says + "harness step " + f[1] + " " + f[2] + " gave " + StatusName(a));
        // The steps without which the module never runs.
        if ((f[1] == "LOADIMAGE" || f[1] == "DISPATCH" || f[1] == "PLAN") && report.runFailure.empty()) {
          report.runFailure = (f[1] == "LOADIMAGE" ? "the firmware could not load the image " + f[2]
                               : f[1] == "PLAN"    ? std::string("the harness could not read its plan")
                                                   : std::string("the DXE dispatcher failed")) +
                              " (" + StatusName(a) + ")";
        }
      }
    } else if (tag == "ERROR") {
      report.notes.push_back(says + "harness: " + line.substr(std::min<std::size_t>(line.size(), 6)));
    }
  }
  if (check != nullptr) {
    check->began = began;
    check->ended = ended;
    check->records = records.size();
    check->malformed = std::move(malformed);
  }

  for (const auto &r : records) {
    if (r.hasData) {
      auto entry = DecodeStatusCode(r.code.type, r.code.value, r.dataType, r.code.data, CapturedMemory(r));
      if (entry) {
        report.log.push_back(std::move(*entry));
      }
    }
    report.statusCodes.push_back(r.code);
  }

  if (!began) {
    report.notes.push_back(says + "the harness did not start");
    if (report.runFailure.empty()) report.runFailure = "the harness did not start";
  } else if (!ended && !report.deadLoop) {
    report.notes.push_back(says + "the harness did not finish (the machine was ended from the host)");
    if (report.runFailure.empty() && !report.entryStatusValue) {
      report.runFailure = "the harness did not finish (the machine was ended from the host)";
    }
  }
  report.accountingObservable = false;
  report.callsObservable = false;
  return report;
}

std::vector<uint8_t> ReadBinary(const std::filesystem::path &path, const char *what) {
  try {
    return ReadWholeBinaryFile(path, what);
  } catch (const FileError &e) {
    throw QemuError(std::string("cannot read ") + what + " " + path.string() + ": " + e.Reason());
  }
}

void WriteBinary(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  // Drive file names such as EFI/BOOT/BOOTX64.EFI contain directories that do not exist yet in a
  // fresh work directory.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw QemuError("cannot write " + path.string());
  }
}

std::string ReadText(const std::filesystem::path &path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  return ReadWholeFile(path, "the boot's output", kMaxCaptureBytes);
}

// Follows execvp's rule: a name with a slash is taken as a path, and only a bare name is looked up
// in PATH.
bool OnPath(const std::string &program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0;
  }
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir.append("/") + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// The capture window's lines as they stand (Host/Formats/CaptureWindow.h),
// with "CAPTURE OVERFLOW" after them when lines were lost. Only the header,
// the bytes written and one line buffer's worth after them are read (the
// boot loop reads it every 20 ms).
std::string CaptureWindowLines(const std::filesystem::path &window) {
  std::ifstream in(window, std::ios::binary);
  std::vector<uint8_t> bytes(kCaptureWindowDataOffset);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return {};
  const uint64_t used = Get64(bytes, 8);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(used + 4096, kCaptureWindowSize - bytes.size()));
  bytes.resize(bytes.size() + want);
  in.read(reinterpret_cast<char *>(bytes.data() + kCaptureWindowDataOffset), static_cast<std::streamsize>(want));
  bytes.resize(kCaptureWindowDataOffset + static_cast<size_t>(in.gcount()));
  const CaptureWindowText text = ReadCaptureWindow(bytes);
  return text.lines + (text.overflow ? "\nCAPTURE OVERFLOW\n" : "");
}

std::vector<std::string> CaptureWindowArguments(const std::filesystem::path &window) {
  char address[32];
  std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(kCaptureWindowAddress));
  const std::string size = std::to_string(kCaptureWindowSize >> 10) + "K";
  char fwCfg[96];
  std::snprintf(fwCfg, sizeof fwCfg, "name=opt/pelorin/capture-window,string=%llX %zX",
                static_cast<unsigned long long>(kCaptureWindowAddress), kCaptureWindowSize);
  // QEMU's default 128 MiB of RAM, and one slot of device memory for the
  // window.
  return {"-m",      "128M,slots=1,maxmem=" + std::to_string(128 + (kCaptureWindowSize >> 20)) + "M",
          "-object", "memory-backend-file,id=pelorin-capture,size=" + size + ",share=on,mem-path=" + window.string(),
          "-device", std::string("pc-dimm,id=pelorin-capture-dimm,memdev=pelorin-capture,addr=") + address,
          "-fw_cfg", fwCfg};
}

}  // namespace

void BootMachine(const QemuMachine &machine, QemuBoot &boot) {
  const std::filesystem::path capture = machine.work / "debugcon.txt";
  const std::filesystem::path serial = machine.work / "serial.txt";
  const std::filesystem::path output = machine.work / "qemu.txt";
  const std::filesystem::path window = machine.work / "capture-window.bin";
  std::filesystem::create_directories(machine.work);
  std::filesystem::remove(capture);
  std::filesystem::remove(serial);
  std::filesystem::remove(window);

  const std::string timeoutText = std::to_string(machine.timeoutSeconds);
  std::vector<std::string> args = {"timeout",
                                   "--kill-after=5",
                                   timeoutText,
                                   machine.qemu,
                                   "-machine",
                                   "q35,accel=tcg",
                                   "-display",
                                   "none",
                                   "-monitor",
                                   "none",
                                   "-no-reboot",
                                   "-net",
                                   "none",
                                   "-drive",
                                   "if=pflash,format=raw,readonly=on,file=" + machine.code.string(),
                                   "-drive",
                                   "if=pflash,format=raw,file=" + machine.vars.string(),
                                   "-drive",
                                   "format=raw,file=fat:rw:" + machine.drive.string(),
                                   "-debugcon",
                                   "file:" + capture.string(),
                                   "-global",
                                   "isa-debugcon.iobase=0x402",
                                   "-serial",
                                   "file:" + serial.string()};
  if (machine.captureWindow) {
    WriteBinary(window, std::vector<uint8_t>(kCaptureWindowSize, 0));
    const std::vector<std::string> windowArgs = CaptureWindowArguments(window);
    args.insert(args.end(), windowArgs.begin(), windowArgs.end());
  }
  args.insert(args.end(), machine.extraArgs.begin(), machine.extraArgs.end());
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    throw QemuError("cannot start QEMU: fork failed");
  }
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) {
      dup2(in, 0);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> noticeAt;
  std::optional<Clock::time_point> endAt;
  std::optional<Clock::time_point> exceptionAt;
  int status = 0;
  bool killed = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    const auto now = Clock::now();
    const std::string text = ReadText(capture);
    if (!noticeAt &&
        (text.find(kDeadLoopNoticeHex) != std::string::npos ||
         (machine.captureWindow && CaptureWindowLines(window).find(kDeadLoopNoticeHex) != std::string::npos))) {
      noticeAt = now;
    }
    if (!endAt && text.find("HARNESS END") != std::string::npos) {
      endAt = now;
    }
    if (!exceptionAt && (text.find(kCpuExceptionDump) != std::string::npos ||
                         ReadText(serial).find(kCpuExceptionDump) != std::string::npos)) {
      exceptionAt = now;
    }
    const bool stopped = exceptionAt && now - *exceptionAt > kCpuExceptionGrace;
    const bool overall = now - start > std::chrono::seconds(machine.timeoutSeconds);
    const bool spinning = noticeAt && !endAt && now - *noticeAt > std::chrono::seconds(machine.deadLoopGraceSeconds);
    const bool stuckAfterEnd = endAt && now - *endAt > std::chrono::seconds(10);
    if (!killed && (overall || spinning || stuckAfterEnd || stopped)) {
      boot.timedOut = overall || stuckAfterEnd;
      boot.killedAfterDeadLoop = spinning;
      boot.cpuException = stopped;
      kill(pid, SIGTERM);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  boot.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  boot.capture = ReadText(capture);
  if (machine.captureWindow) {
    boot.capture += CaptureWindowLines(window);
  }
  boot.serial = ReadText(serial);

  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && boot.capture.empty()) {
    throw QemuError("cannot run " + machine.qemu + " (through timeout): " + ReadText(output));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 124) {
    boot.timedOut = true;
  }
  if (boot.capture.find("HARNESS BEGIN") == std::string::npos && !boot.cpuException) {
    throw QemuError("the harness never started in QEMU (boot took " + std::to_string(boot.elapsed.count()) +
                    " ms); QEMU said:\n" + ReadText(output).substr(0, 2000) + "\nserial output:\n" +
                    boot.serial.substr(0, 4000));
  }
}

// Gathers everything that is missing, so one message names it all. The harness and the driver
// image are not tested here; reading them later raises its own error.
bool QemuAvailable(const QemuOptions &options, std::string *why) {
  std::string missing;
  if (!OnPath(options.qemu)) missing += " " + options.qemu;
  if (!OnPath("timeout")) missing += " timeout";
  if (!std::filesystem::exists(options.ovmfCode)) missing += " " + options.ovmfCode.string();
  if (!std::filesystem::exists(options.ovmfVars)) missing += " " + options.ovmfVars.string();
  if (why != nullptr) {
    *why = missing.empty() ? "" : "missing:" + missing + " (install qemu-system-x86 and ovmf)";
  }
  return missing.empty();
}

// An image given in the options wins and is returned without a test, so ReadBinary reports it if
// it is missing. Otherwise directories are searched in order and the first hit counts: variant V
// in directory out is looked for as out/V/Pelorin.efi, then out/V.efi.
std::filesystem::path FindDriverImage(const std::string &variant, const QemuOptions &options) {
  if (!options.image.empty()) {
    return options.image;
  }
  std::string tried;
  for (const auto &dir : options.imageDirs) {
    for (const auto &candidate : {dir / variant / "Pelorin.efi", dir / (variant + ".efi")}) {
      if (std::filesystem::exists(candidate)) {
        return candidate;
      }
      tried += " " + candidate.string();
    }
  }
  throw QemuError("no firmware image of variant \"" + variant + "\" (looked for" + tried + ")");
}

Report RunScenarioInQemu(const nlohmann::json &json, const QemuOptions &options, QemuBoot *bootOut) {
  const Scenario scenario = CheckScenarioForFirmware(json, options.baseDir);

  std::string why;
  if (!QemuAvailable(options, &why)) {
    throw QemuError("cannot run in QEMU: " + why);
  }
  const std::vector<uint8_t> image = ReadBinary(FindDriverImage(scenario.variant, options), "driver image");
  const std::vector<uint8_t> harness = ReadBinary(options.harness, "harness");
  const QemuDrive drive = BuildQemuDrive(scenario, image, harness, options);

  // A directory of this run's own unless the caller gave one; removed on
  // every way out unless it is to be kept.
  std::optional<TempDir> ownWork;
  std::filesystem::path work = options.workDir;
  if (work.empty()) {
    work = ownWork.emplace("pelorin-qemu").Path();
    if (options.keepWorkDir) ownWork->Keep();
  } else {
    std::filesystem::remove_all(work / "drive");
    std::filesystem::create_directories(work);
  }
  for (const auto &[name, bytes] : drive.files) {
    WriteBinary(work / "drive" / name, bytes);
  }

  QemuMachine machine;
  machine.qemu = options.qemu;
  machine.code = options.ovmfCode;
  machine.vars = work / "OVMF_VARS.fd";
  machine.drive = work / "drive";
  machine.work = work;
  machine.timeoutSeconds = options.timeoutSeconds;
  machine.deadLoopGraceSeconds = options.deadLoopGraceSeconds;
  QemuBoot boot;
  std::filesystem::copy_file(options.ovmfVars, machine.vars, std::filesystem::copy_options::overwrite_existing);
  BootMachine(machine, boot);

  Report report = ParseQemuCapture(boot.capture, scenario.variant);
  if (boot.killedAfterDeadLoop) {
    report.deadLoop = true;
    report.runFailure.clear();  // the harness was ended by the host after the dead loop: not a failure of its own
    report.notes.push_back("qemu: the host ended the machine " + std::to_string(options.deadLoopGraceSeconds) +
                           " s after the dead-loop notice");
  } else if (boot.timedOut) {
    report.notes.push_back("qemu: the boot hit its bound of " + std::to_string(options.timeoutSeconds) + " s");
  }
  if (options.load == QemuLoad::Dispatcher) {
    report.entryObservable = false;
    report.notes.push_back("qemu: the DXE dispatcher loaded the driver; its entry status is not observable");
  }
  report.notes.insert(report.notes.end(), drive.notes.begin(), drive.notes.end());
  report.problems = CheckExpectations(scenario.expect, report);
  if (options.progress != nullptr) {
    *options.progress << "qemu: " << (options.label.empty() ? scenario.variant : options.label) << ": boot "
                      << boot.elapsed.count() << " ms"
                      << (report.entryStatusValue ? ", entry " + StatusName(*report.entryStatusValue) : "")
                      << (report.deadLoop ? ", dead loop" : "") << (boot.timedOut ? ", TIMED OUT" : "") << "\n";
    options.progress->flush();
  }

  if (options.keepWorkDir || !options.workDir.empty()) {
    boot.workDir = work;
  }
  if (bootOut != nullptr) {
    *bootOut = std::move(boot);
  }
  return report;
}

}  // namespace pelorin::host
