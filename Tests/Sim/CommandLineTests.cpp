// The pelorin-sim command line as a gate: exit status 0 only when what was
// asked holds, 2 for bad input, 1 for any other failure, and the reason in
// words.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Host/Base/TempDir.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

using pelorin::test::RunSim;

// Binary mode keeps newlines as given, which matters for the line and column numbers expected
// later. The stream is a temporary, so the file is closed when the statement ends.
void WriteText(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A debug record of Pelorin as the harness writes it: level 0x40, no
// arguments, the format "Hi\n".
std::string RecLine() {
  // Twelve zero argument slots of 16 hex digits follow the level; 48690A00 is "Hi", a newline and
  // the terminator. The line ends with its own newline, so it counts as one line of a capture.
  return "REC 3 3050000 0 1F4FD693-73FA-4374-9080-82C49A04618C 9A4E9246-D553-11D5-87E2-00062945C3B9 40000000" +
         std::string(12 * 16, '0') + "48690A00\n";
}

// Files the cases use, in a directory of their own.
class CommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>("pelorin-cli");
    dir_ = temp_->Path();
    fs::create_directories(dir_ / "adir");
    std::vector<std::uint8_t> noise(100);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 151 + 7);
    WriteBinaryFile(dir_ / "random.bin", noise);

    FlashMapSpec spec;
    FlashRegionSpec region;
    region.type = {0xD9DDACA2, 0x0816, 0x48F3, {0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A}};
    region.offset = 0x10;
    region.size = 16;
    region.contents = {1, 2, 3};
    spec.regions = {region};
    FlashMapImage image = BuildFlashMap(spec);
    WriteBinaryFile(dir_ / "map.bin", image.map);
    WriteBinaryFile(dir_ / "flash.bin", image.flash);
    std::vector<std::uint8_t> changed = image.flash;
    changed[0x11] ^= 1;
    WriteBinaryFile(dir_ / "changed-flash.bin", changed);
    std::vector<std::uint8_t> cut(image.map.begin(), image.map.end() - 10);
    WriteBinaryFile(dir_ / "truncated.bin", cut);
    spec.entrySize = 52;
    WriteBinaryFile(dir_ / "map52.bin", BuildFlashMap(spec).map);

    // Volumes: one that holds, and ones with a fault each.
    FvSpec volume;
    FvFileSpec file;
    file.name = {0xE778FF4C, 0x980B, 0x4BC5, {0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35}};
    FvSectionSpec raw;
    raw.data = {1, 2, 3, 4};
    file.sections = {raw};
    volume.files = {file};
    WriteBinaryFile(dir_ / "good.fv", BuildFv(volume));
    volume.files[0].badDataChecksum = true;
    WriteBinaryFile(dir_ / "data-checksum.fv", BuildFv(volume));
    volume.files[0].badDataChecksum = false;
    volume.files[0].sections[0].sizeOverride = 0x40;
    WriteBinaryFile(dir_ / "section-past-file.fv", BuildFv(volume));
    volume.files[0].sections[0].sizeOverride.reset();
    // A first file in a state the DXE core's walk steps over, or calls the
    // volume corrupted for, before the good file.
    const auto withFirst = [&](const char *name, std::uint8_t state, std::vector<std::uint8_t> raw) {
      FvSpec v = volume;
      FvFileSpec first;
      first.name = {0x0BAD0BAD, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 7}};
      first.type = 0x01;  // RAW
      first.state = state;
      first.data = std::move(raw);
      v.files.insert(v.files.begin(), first);
      WriteBinaryFile(dir_ / name, BuildFv(v));
      WriteText(dir_ / (std::string(name) + ".json"),
                std::string(R"({"firmwareVolumes": [{"image": ")") + name + R"("}]})");
    };
    withFirst("state47.fv", 0x47, {});
    withFirst("invalid-then-junk.fv", 0x27, std::vector<std::uint8_t>(24, 0x47));
    withFirst("header-valid-only.fv", 0x03, {1, 2});
    withFirst("deleted.fv", 0x17, {1, 2});
    withFirst("header-invalid.fv", 0x27, {});
    // GUID names: two trees that name the good file differently.
    fs::create_directories(dir_ / "names/Pkg/Tables");
    fs::create_directories(dir_ / "names2");
    WriteText(dir_ / "names/Pkg/Tables/Tables.inf",
              "[Defines]\n  BASE_NAME = GoodTables\n  FILE_GUID = E778FF4C-980B-4BC5-B278-22590221F735\n");
    WriteText(dir_ / "names2/Other.dec",
              "[Guids]\n  gGoodGuid = { 0xE778FF4C, 0x980B, 0x4BC5, { 0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35 "
              "}}\n");
    WriteText(dir_ / "data-checksum.fv.json", R"({"firmwareVolumes": [{"image": "data-checksum.fv"}]})");
    volume.badHeaderChecksum = true;
    WriteBinaryFile(dir_ / "header-checksum.fv", BuildFv(volume));

    const std::string rec = RecLine();
    WriteText(dir_ / "good.txt", "HARNESS BEGIN 1\n" + rec + "ENTRY 0\nHARNESS END\n");
    WriteText(dir_ / "cut.txt", "HARNESS BEGIN 1\n" + rec);
    WriteText(dir_ / "malformed.txt", "HARNESS BEGIN 1\nREC 3 3050000 0 NULL\n" + rec + "ENTRY zz\nHARNESS END\n");

    WriteText(dir_ / "bad-map.json", R"({"regions": [{"type": "nope"}]})");
    WriteText(dir_ / "bad-fv.json", R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "type": "FREE"}]})");
    WriteText(dir_ / "fv.json", R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [
                                     {"type": "RAW", "hex": "01 02"}, {"type": "USER_INTERFACE", "hex": "41 00 00 00"}]}]})");
    WriteText(dir_ / "broken.json", "{\n  \"variables\": [,]\n}\n");
    // Volumes that cannot be laid out: the key at fault is named.
    WriteText(dir_ / "length-5000.json", R"({"blockSize": 4096, "length": 5000})");
    WriteText(dir_ / "length-short.json", R"({"blockSize": 100, "length": 200, "files": [
                                              {"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "hex": "00"},
                                              {"guid": "E778FF4C-980B-4BC5-B278-22590221F736", "file": "random.bin"}]})");

    WriteText(dir_ / "two.txt",
              "HARNESS BEGIN 1\n" + rec + "ENTRY 0\nHARNESS END\nHARNESS BEGIN 1\n" + rec + "ENTRY 0\nHARNESS END\n");
    WriteText(dir_ / "empty.bin", "");

    // Inputs that are no regular file, or past their bound (sparse: no
    // byte is written).
    mkfifo((dir_ / "fifo").c_str(), 0600);
    for (const auto &[name, size] : {std::pair<const char *, std::uintmax_t>{"big.json", (16u << 20) + 1},
                                     {"big.fv", (256u << 20) + 1},
                                     {"big.txt", (64u << 20) + 1},
                                     {"big-map.bin", (16u << 20) + 1}}) {
      std::ofstream(dir_ / name).close();
      fs::resize_file(dir_ / name, size);
    }

    // Keys given twice.
    WriteText(dir_ / "twice.json",
              "{\n  \"default\": true,\n  \"expect\": {\"entryStatus\": \"EFI_SUCCESS\",\n"
              "             \"entryStatus\": \"EFI_NOT_FOUND\"}\n}\n");
    WriteText(
        dir_ / "twice-nested.json",
        R"({"default": true, "variables": [{"name": "A", "name": "B", "guid": "E778FF4C-980B-4BC5-B278-22590221F735"}]})");
    WriteText(dir_ / "twice-fv.json", R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "type": "RAW",
                                         "type": "FREEFORM"}]})");
    WriteText(dir_ / "twice-map.json", R"({"regions": [], "regions": []})");
    WriteText(dir_ / "escaped.json", R"({"default": true, "a\"b": 1, "a\"b": 2})");
    // The same keys in sibling objects are no duplicates.
    WriteText(dir_ / "not-twice.json", R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [
                                         {"type": "RAW", "hex": "01"}, {"type": "RAW", "hex": "02"}]}]})");
  }
  static void TearDownTestSuite() { temp_.reset(); }
  static std::string At(const char *name) { return (dir_ / name).string(); }
  static inline std::unique_ptr<TempDir> temp_;
  static inline fs::path dir_;
};

// One run of the tool: its arguments, the exit status, and a text that its output must contain.
struct Case {
  const char *arguments;  // "@" stands for the cases' directory
  int status;
  const char *message;  // part of what the tool prints
};

// Replaces each "@" with the directory. It is applied to the expected message as well as to the
// arguments, so a row can demand a full path, as in "wrote @/ok.fv".
std::string Expand(const char *text, const fs::path &dir) {
  std::string out;
  for (const char *p = text; *p != 0; ++p) {
    if (*p == '@') {
      out += dir.string();
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

TEST_F(CommandLine, BadInputAndFailedChecksGiveTheirStatusAndReason) {
  const Case cases[] = {
      // The command line itself.
      {"", 2, "pelorin-sim: a command is required: one of run, fv, flashmap, decode"},
      {"frobnicate", 2, "pelorin-sim: unknown command \"frobnicate\"; the commands are: run, fv, flashmap, decode"},
      {"fv frobnicate", 2,
       "pelorin-sim: unknown command \"frobnicate\"; the fv commands are: build, list, extract, find"},
      {"flashmap", 2, "pelorin-sim: a command of flashmap is required: one of build, dump"},
      {"run --nope --default", 2, "pelorin-sim: run: The following argument was not expected: --nope"},
      {"fv list", 2, "pelorin-sim: fv list: image is required"},
      {"run --nope --default", 2, "--nope"},
      {"run --timeout soon --default", 2, "--timeout"},
      {"run --firmware bochs --default", 2, "--firmware"},
      {"fv build @/fv.json", 2, "--out is required"},
      {"run", 2, "give a scenario file or --default"},
      {"run --default --variant Nope", 2, "unknown variant \"Nope\"; the variants are: Pelorin, "},
      {"run --default --keep", 2, "--keep applies to real firmware only (--firmware qemu or edk2)"},
      {"run --default --capture @/c.txt", 2, "--capture applies to real firmware only"},
      {"run --default --image @/random.bin", 2, "--image applies to real firmware only"},
      {"run --firmware edk2 --default --image @/random.bin", 2, "--image does not apply to --firmware edk2"},
      {"run --firmware edk2 --default --ovmf-code @/random.bin", 2, "--ovmf-code does not apply to --firmware edk2"},
      {"run --firmware edk2 --default --ovmf-vars @/random.bin", 2, "--ovmf-vars does not apply to --firmware edk2"},
      {"run --firmware edk2 --default --dispatcher", 2, "--dispatcher does not apply to --firmware edk2"},
      {"run --firmware edk2 @/broken.json", 2, "broken.json:2:17: not valid JSON"},
      // Files that are not there or not files.
      {"run @/no-such.json", 2, "no-such.json: cannot read the scenario file: no such file"},
      {"run @/adir", 2, "adir: cannot read the scenario file: is a directory"},
      {"run @/broken.json", 2, "broken.json:2:17: not valid JSON"},
      {"run --firmware qemu @/broken.json", 2, "broken.json:2:17: not valid JSON"},
      {"run --firmware qemu --default --image @/no-such.efi", 2, "cannot read the driver image: no such file"},
      {"run --firmware qemu --default --ovmf-code @/adir", 2, "cannot read the OVMF code file: is a directory"},
      {"fv list @/adir", 2, "adir: cannot read the firmware volume: is a directory"},
      {"fv list @/no-such.fv", 2, "cannot read the firmware volume: no such file"},
      {"fv list @/random.bin", 2, "random.bin: not a firmware volume or flash image: no \"_FVH\" signature"},
      {"fv list @/header-checksum.fv", 2,
       "header-checksum.fv: not a firmware volume or flash image: no \"_FVH\" signature with a valid volume header at "
       "any 8-byte offset; offset 0x0: \"_FVH\" without a valid volume header (header checksum is wrong)"},
      {"fv build --out @/x.fv @/no-such.json", 2, "cannot read the volume description: no such file"},
      {"fv build --out @/x.fv @/bad-fv.json", 2, "bad-fv.json: /files/0/type: unknown file type"},
      {"fv build --out @/x.fv @/length-5000.json", 2,
       "length-5000.json: /length: volume length 5000 is not a multiple of the block size 4096"},
      {"fv build --out @/x.fv @/length-short.json", 2,
       "length-short.json: /length: the files need 228 bytes, more than the volume length 200"},
      {"flashmap build --out @/x.bin @/bad-map.json", 2, "bad-map.json: /regions/0/type:"},
      {"flashmap dump @/no-such.bin", 2, "cannot read the flash map: no such file"},
      {"flashmap dump @/map.bin --flash @/no-such.bin", 2, "cannot read the flash contents: no such file"},
      {"flashmap dump @/map.bin --flash-base 0x10", 2, "--flash-base needs --flash"},
      {"flashmap dump @/map.bin --flash @/flash.bin --flash-base 0xZZ", 2, "--flash-base: expected a number"},
      {"decode @/no-such.txt", 2, "cannot read the capture: no such file"},
      // Devices, FIFOs and directories are refused before a byte is read
      // (a read of /dev/zero or a FIFO would never end).
      {"fv list /dev/zero", 2, "/dev/zero: cannot read the firmware volume: is a character device, not a regular file"},
      {"run /dev/zero", 2, "/dev/zero: cannot read the scenario file: is a character device"},
      {"run --firmware qemu /dev/zero", 2, "/dev/zero: cannot read the scenario file: is a character device"},
      {"run --firmware edk2 /dev/zero", 2, "/dev/zero: cannot read the scenario file: is a character device"},
      {"flashmap dump /dev/zero", 2, "/dev/zero: cannot read the flash map: is a character device"},
      {"flashmap dump @/map.bin --flash /dev/zero", 2, "/dev/zero: cannot read the flash contents: is a character"},
      {"decode /dev/zero", 2, "/dev/zero: cannot read the capture: is a character device"},
      {"fv build --out @/x.fv /dev/zero", 2, "/dev/zero: cannot read the volume description: is a character device"},
      {"flashmap build --out @/x.bin /dev/zero", 2, "/dev/zero: cannot read the flash map description: is a char"},
      {"fv list @/fifo", 2, "fifo: cannot read the firmware volume: is a FIFO (named pipe), not a regular file"},
      {"run @/fifo", 2, "fifo: cannot read the scenario file: is a FIFO (named pipe)"},
      {"flashmap dump @/fifo", 2, "fifo: cannot read the flash map: is a FIFO (named pipe)"},
      {"decode @/fifo", 2, "fifo: cannot read the capture: is a FIFO (named pipe)"},
      {"decode @/adir", 2, "adir: cannot read the capture: is a directory"},
      {"flashmap dump @/adir", 2, "adir: cannot read the flash map: is a directory"},
      // Past the bound of their kind.
      {"run @/big.json", 2,
       "big.json: cannot read the scenario file: 16.0 MiB (16777217 bytes), past the bound of 16 MiB"},
      {"fv build --out @/x.fv @/big.json", 2, "past the bound of 16 MiB for the volume description"},
      {"fv list @/big.fv", 2,
       "big.fv: cannot read the firmware volume: 256.0 MiB (268435457 bytes), past the bound of 256 MiB"},
      {"decode @/big.txt", 2, "big.txt: cannot read the capture: 64.0 MiB (67108865 bytes), past the bound of 64 MiB"},
      {"decode - < @/big.txt", 2,
       "standard input: cannot read the capture: more than 64 MiB, past the bound of 64 MiB"},
      {"flashmap dump @/big-map.bin", 2, "past the bound of 16 MiB for the flash map"},
      {"flashmap dump @/map.bin --flash @/big.fv", 2, "past the bound of 256 MiB for the flash contents"},
      // A key given twice, anywhere: both places named.
      {"run @/twice.json", 2,
       "twice.json:4:14: /expect/entryStatus: the key \"entryStatus\" is given twice in one object (first at line 3, "
       "column 14, again here at line 4, column 14)"},
      {"run --firmware qemu @/twice.json", 2, "twice.json:4:14: /expect/entryStatus: the key \"entryStatus\" is given"},
      {"run --firmware edk2 @/twice.json", 2, "twice.json:4:14: /expect/entryStatus: the key \"entryStatus\" is given"},
      {"run @/twice-nested.json", 2, "twice-nested.json:1:47: /variables/0/name: the key \"name\" is given twice"},
      {"run @/escaped.json", 2, "escaped.json:1:30: /a\"b: the key \"a\"b\" is given twice"},
      {"fv build --out @/x.fv @/twice-fv.json", 2,
       "twice-fv.json:2:42: /files/0/type: the key \"type\" is given twice"},
      {"flashmap build --out @/x.bin @/twice-map.json", 2, "twice-map.json:1:17: /regions: the key \"regions\""},
      {"fv build --out @/x.fv @/not-twice.json", 0, "wrote @/x.fv"},
      // A run that failed, with or without "expect": the image cannot be
      // loaded (emulated; --firmware qemu in QemuOptionsTests).
      {"run --default --variant @/random.bin", 1, "cannot load module image '@/random.bin'"},
      {"run --json --default --variant @/random.bin", 1, "\"message\": \"cannot load module image"},
      // Options out of their range, contradicting or naming nothing.
      {"run --timeout 0 --default", 2, "run: --timeout 0 would stop every run at once; give 1 or more seconds"},
      {"run --timeout 0 --firmware qemu --default", 2, "--timeout 0 would stop every run at once"},
      {"run --default @/fv.json", 2, "run: give a scenario file or --default, not both"},
      {"run --firmware qemu --qemu /nonexistent --default", 2, "run: --qemu /nonexistent: no such file"},
      {"run --firmware edk2 --qemu /nonexistent --default", 2, "run: --qemu /nonexistent: no such file"},
      {"run --firmware qemu --qemu @/random.bin --default", 2, "random.bin: not an executable file"},
      {"run --firmware qemu --qemu no-such-qemu-here --default", 2,
       "--qemu no-such-qemu-here: no such program on PATH"},
      {"flashmap dump @/map.bin --flash @/empty.bin", 2, "empty.bin: the flash contents are empty (0 bytes)"},
      {"decode @/two.txt", 2, "two.txt: line 5: a second capture begins (another \"HARNESS BEGIN\")"},
      {"decode - < @/two.txt", 2, "standard input: line 5: a second capture begins"},
      // Checks that do not hold.
      {"flashmap dump @/random.bin", 2, "random.bin: the signature is not \"ZFDM\""},
      {"flashmap dump @/random.bin", 2, "the header checksum is invalid"},
      {"flashmap dump @/truncated.bin", 2, "truncated.bin: Size 112 runs past the 102 bytes given (a truncated map)"},
      {"flashmap dump @/map52.bin", 2, "map52.bin: EntrySize 52 is under the 84 bytes an entry needs"},
      {"flashmap dump @/map.bin --flash @/changed-flash.bin", 1, "map.bin: entry 1: the digest does not match"},
      {"fv list @/data-checksum.fv", 1,
       "data-checksum.fv: offset 0x48: file E778FF4C-980B-4BC5-B278-22590221F735: data checksum is wrong"},
      {"fv list --json @/data-checksum.fv", 1, "\"checksumOk\": false"},
      {"fv list @/data-checksum.fv", 1,
       "data-checksum.fv: offset 0x59: file data checksum is not 0xAA (the volume at 0x0 is corrupted: the DXE core "
       "installs no FV2 for it)"},
      // The DXE core's walk: an undefined state, bytes after a header that
      // is not valid that are no header, a header whose data never became
      // valid: the volume is corrupted, the file after it not read.
      {"fv list @/state47.fv", 1,
       "state47.fv: offset 0x5F: file header in state undefined (0x47), which is neither a valid header nor one to "
       "step over (the volume at 0x0 is corrupted"},
      {"fv list @/state47.fv", 1, "CORRUPTED, the DXE core installs no FV2 for it: offset 0x5F"},
      {"fv list @/state47.fv", 1,
       "offset 0x48: the walk stops here: the 4024 bytes to the end of the volume are not read"},
      {"fv list --json @/state47.fv", 1, "\"corrupted\": \"offset 0x5F: file header in state undefined (0x47)"},
      {"fv list @/invalid-then-junk.fv", 1,
       "offset 0x48: file header in state HEADER_INVALID (0x27): 24 bytes stepped over"},
      {"fv list @/invalid-then-junk.fv", 1, "offset 0x77: file header in state undefined (0xB8)"},
      {"fv list @/header-valid-only.fv", 1,
       "offset 0x5F: file header is valid but its data is not (state HEADER_VALID (0x03))"},
      {"run @/state47.fv.json", 2, "offset 0x5F: volume corrupted: file header in state undefined (0x47)"},
      {"run @/invalid-then-junk.fv.json", 2, "offset 0x77: volume corrupted: file header in state undefined (0xB8)"},
      {"run @/header-valid-only.fv.json", 2, "offset 0x5F: volume corrupted: file header is valid but its data is not"},
      {"run @/data-checksum.fv.json", 2, "offset 0x59: volume corrupted: file data checksum is not 0xAA"},
      {"fv list @/section-past-file.fv", 1, "section-past-file.fv: offset 0x60: section of 64 bytes does not fit"},
      {"flashmap dump @/map.bin --flash @/flash.bin --flash-base 0", 1,
       "entry 1: the region 0xFF000010+0x10 lies outside"},
      {"decode @/random.bin", 2, "random.bin: not a harness capture (no \"HARNESS BEGIN\" line)"},
      {"decode @/malformed.txt", 2, "malformed.txt: line 2: REC: expected 7 fields, found 5"},
      {"decode @/malformed.txt", 2, "malformed.txt: line 4: ENTRY: expected one hex status"},
      {"decode @/cut.txt", 1, "cut.txt: the capture is cut off before its end marker"},
      // What holds.
      {"flashmap dump @/map.bin --flash @/flash.bin", 0, "(matches the flash)"},
      {"flashmap dump @/map.bin", 0, "Checksum    valid"},
      {"decode @/good.txt", 0, "[INFO ] Hi\n"},
      {"fv list @/good.fv", 0, "E778FF4C-980B-4BC5-B278-22590221F735  FREEFORM  32 bytes at 0x48"},
      // What the DXE core steps over is shown.
      {"fv list @/deleted.fv", 0, "skipped: offset 0x48: deleted file 0BAD0BAD-0001-0002-0001-020304050607 (26 bytes)"},
      {"fv list @/deleted.fv", 0, "E778FF4C-980B-4BC5-B278-22590221F735  FREEFORM  32 bytes at 0x68"},
      {"fv list @/header-invalid.fv", 0,
       "skipped: offset 0x48: file header in state HEADER_INVALID (0x27): 24 bytes stepped over"},
      {"fv list --json @/header-invalid.fv", 0, "\"skipped\": ["},
      // --all shows them too, marked.
      {"fv list --all @/deleted.fv", 0,
       "0BAD0BAD-0001-0002-0001-020304050607  RAW  26 bytes at 0x48  DELETED (state DELETED (0x17)), not in the DXE "
       "core's file list"},
      {"fv list --all @/deleted.fv", 0, "E778FF4C-980B-4BC5-B278-22590221F735  FREEFORM  32 bytes at 0x68"},
      {"fv list --all --json @/header-invalid.fv", 0, "\"state\": \"header-invalid\""},
      // GUID names from the trees given.
      {"fv list --names @/names @/good.fv", 0, "E778FF4C-980B-4BC5-B278-22590221F735 (GoodTables)  FREEFORM  32 bytes"},
      {"fv list --names @/names --names @/names2 @/good.fv", 0,
       "E778FF4C-980B-4BC5-B278-22590221F735 (GoodTables / gGoodGuid)  FREEFORM"},
      {"fv list --json --names @/names2 @/good.fv", 0, "\"guidName\": \"gGoodGuid\""},
      {"fv list --names @/adir @/good.fv", 0, "adir: no .dec or .inf file found; no GUID names from it"},
      {"fv list --names @/no-such-dir @/good.fv", 2, "no-such-dir: cannot read the GUID names: no such directory"},
      {"fv list --names @/random.bin @/good.fv", 2, "random.bin: cannot read the GUID names: not a directory"},
      {"fv build --out @/ok.fv @/fv.json", 0, "wrote @/ok.fv: FFS2 volume of 4096 bytes, 1 file"},
      {"flashmap build --out @/m.bin --flash @/f.bin @/bad-map.json", 2, "/regions/0/type"},
      {"--version", 0, "pelorin-sim 1.0"},
      {"--help", 0, "Exit status: 0 success; 2 bad input"},
      {"run --help", 0, "Exit status: 0 success; 2 bad input"},
  };
  for (const auto &c : cases) {
    const std::string arguments = Expand(c.arguments, dir_);
    SCOPED_TRACE("pelorin-sim " + arguments);
    std::string out;
    EXPECT_EQ(RunSim(arguments, &out), c.status) << out;
    EXPECT_NE(out.find(Expand(c.message, dir_)), std::string::npos) << out;
  }
}

// What the DXE core does not list is shown only with --all.
TEST_F(CommandLine, FilesTheDxeCoreDoesNotListOnlyWithAll) {
  for (const char *arguments : {"fv list @/deleted.fv", "fv list --json @/deleted.fv", "fv list @/header-invalid.fv"}) {
    SCOPED_TRACE(arguments);
    std::string out;
    EXPECT_EQ(RunSim(Expand(arguments, dir_), &out), 0) << out;
    EXPECT_EQ(out.find("not in the DXE core's file list"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"state\""), std::string::npos) << out;
    EXPECT_EQ(out.find("0BAD0BAD-0001-0002-0001-020304050607  RAW"), std::string::npos) << out;
  }
}

// Checks the sentence printed for each file written. The region starts at offset 16 and has two
// bytes, so the flash file needs 16 + 2 = 18 bytes, and the map has one entry.
TEST_F(CommandLine, BuildSaysWhatItWrote) {
  std::string out;
  WriteText(dir_ / "map.json",
            R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "offset": 16, "hex": "0011"}]})");
  ASSERT_EQ(
      RunSim("flashmap build --out " + At("built.bin") + " --flash " + At("built-flash.bin") + " " + At("map.json"),
             &out),
      0)
      << out;
  EXPECT_NE(out.find("wrote " + At("built.bin") + ": flash device map of 112 bytes, 1 entry"), std::string::npos)
      << out;
  EXPECT_NE(out.find("wrote " + At("built-flash.bin") + ": 18 bytes of flash at 0xFF000000"), std::string::npos) << out;
}

// Standard output that cannot be written (a full disk) fails the command:
// exit 1 and the reason on standard error, whatever the command wrote.
TEST_F(CommandLine, FailedWriteToStandardOutputExitsWithOne) {
  const char *commands[] = {"run --default",
                            "run --default --json",
                            "fv list @/good.fv",
                            "flashmap dump @/map.bin",
                            "decode @/good.txt",
                            "fv build --out @/y.fv @/fv.json",
                            "--help"};
  for (const char *command : commands) {
    const std::string arguments = Expand(command, dir_);
    SCOPED_TRACE("pelorin-sim " + arguments);
    // Standard error to the pipe, standard output to /dev/full.
    FILE *pipe = popen((std::string(PELORIN_SIM) + " " + arguments + " 2>&1 >/dev/full").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) err.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), std::string(command) == "--help" ? 0 : 1) << err;
    if (std::string(command) != "--help") {
      EXPECT_NE(err.find("pelorin-sim: cannot write standard output: no space left on device"), std::string::npos)
          << err;
    }
  }
}

// Under --json, a refusal is also a JSON object on standard output.
TEST_F(CommandLine, JsonErrorsAreObjectsOnStandardOutput) {
  struct Case {
    const char *arguments;
    const char *message;  // part of error.message
    const char *file;     // error.file ("" for none)
    const char *pointer;  // error.pointer ("" for none)
  };
  const Case cases[] = {
      {"run --json @/no-such.json", "cannot read the scenario file: no such file", "@/no-such.json", ""},
      {"run --json @/twice.json", "is given twice", "@/twice.json", "/expect/entryStatus"},
      {"run --json @/broken.json", "not valid JSON", "@/broken.json", ""},
      {"run --json --default --variant Nope", "unknown variant", "", ""},
      {"run --json --nope", "--nope", "", ""},
      {"fv list --json /dev/zero", "is a character device", "/dev/zero", ""},
      {"fv list --json @/random.bin", "not a firmware volume", "@/random.bin", ""},
      {"fv list --json --names @/no-such-dir @/good.fv", "cannot read the GUID names: no such directory", "", ""},
      {"flashmap dump --json @/fifo", "is a FIFO", "@/fifo", ""},
      {"decode --json @/adir", "is a directory", "@/adir", ""},
  };
  for (const auto &c : cases) {
    const std::string arguments = Expand(c.arguments, dir_);
    SCOPED_TRACE("pelorin-sim " + arguments);
    std::string out;
    EXPECT_EQ(RunSim(arguments, &out, false), 2) << out;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(out)) << out;
    ASSERT_TRUE(j.contains("error")) << out;
    EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message), std::string::npos) << out;
    if (*c.file != 0) {
      EXPECT_EQ(j["error"]["file"], Expand(c.file, dir_)) << out;
    }
    if (*c.pointer != 0) {
      EXPECT_EQ(j["error"]["pointer"], c.pointer) << out;
    } else {
      EXPECT_TRUE(j["error"]["pointer"].is_null()) << out;
    }
  }
}

// The runs that are parsed pass false as RunSim's third argument. Whatever lands in out must be
// JSON alone, because parse throws on anything else around it.
TEST_F(CommandLine, JsonOutputsParse) {
  std::string out;
  // Status 1 comes with a complete JSON document. The wrong digest is listed under mismatches,
  // while problems stays empty because the map itself is well formed.
  ASSERT_EQ(RunSim("flashmap dump --json " + At("map.bin") + " --flash " + At("changed-flash.bin"), &out, false), 1);
  nlohmann::json map = nlohmann::json::parse(out);
  EXPECT_EQ(map["signature"], "ZFDM");
  EXPECT_TRUE(map["checksumValid"].get<bool>());
  EXPECT_EQ(map["entryCount"], 1);
  ASSERT_EQ(map["entries"].size(), 1u);
  EXPECT_EQ(map["entries"][0]["digest"], "does not match");
  EXPECT_EQ(map["entries"][0]["regionOffset"], "0x10");
  EXPECT_TRUE(map["problems"].empty());
  EXPECT_EQ(map["mismatches"].size(), 1u);

  // The same string is used for every run, so it is emptied first to keep earlier output out of
  // the next parse.
  out.clear();
  ASSERT_EQ(RunSim("fv build --out " + At("listed.fv") + " " + At("fv.json"), &out), 0) << out;
  out.clear();
  // Builds a volume from fv.json and lists it again, so the writer and the reader must agree on
  // the file, its name and its two sections.
  ASSERT_EQ(RunSim("fv list --json " + At("listed.fv"), &out, false), 0) << out;
  nlohmann::json fv = nlohmann::json::parse(out);
  ASSERT_EQ(fv["volumes"].size(), 1u);
  ASSERT_EQ(fv["volumes"][0]["files"].size(), 1u);
  EXPECT_EQ(fv["volumes"][0]["files"][0]["name"], "A");
  EXPECT_EQ(fv["volumes"][0]["files"][0]["sections"].size(), 2u);
}

}  // namespace
}  // namespace pelorin::host
