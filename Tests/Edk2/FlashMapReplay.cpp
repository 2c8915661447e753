// The flash-map queries of the EDK II test platform's probe driver, replayed
// on the emulated platform from the same map description and flash image.
//
//   edk2-flashmap-replay --description MAP.json --flash FLASH.bin
//                        --board-id N --queries FMQ.txt
//
// Two images of the module are loaded on a platform with the hash and
// board-id services and the map in its HOB: the first publishes the map,
// the second adopts it (as Pelorin and the probe do in firmware). Every FMQ
// line of the firmware's capture is asked again of the second image and
// answered in the probe's own line format (numbers in hexadecimal), after
// one line "REPLAY <protocol instances> <second image's map == first's>".
// The flash is placed at the map's FlashBase when the host can map that
// address, else elsewhere with FlashBase moved there: the caller compares
// addresses as offsets from the flash base.

#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Hex.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Tests/FlashMap/FlashMapSupport.h"

namespace pelorin::test {
namespace {

using host::HexDigits;

std::vector<std::uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot read");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Flash memory at `base` if the host can map it there, else anywhere.
class FlashMemory {
 public:
  FlashMemory(std::uint64_t base, std::size_t size) : size_(size) {
    void *at = mmap(reinterpret_cast<void *>(base), size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED && reinterpret_cast<std::uint64_t>(at) != base) {
      munmap(at, size);
      at = MAP_FAILED;
    }
    if (at == MAP_FAILED) at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("no memory for the flash image");
    data_ = static_cast<std::uint8_t *>(at);
  }
  ~FlashMemory() { munmap(data_, size_); }
  FlashMemory(const FlashMemory &) = delete;
  FlashMemory &operator=(const FlashMemory &) = delete;
  std::uint8_t *Data() const { return data_; }

 private:
  std::uint8_t *data_ = nullptr;
  std::size_t size_;
};

EFI_GUID GuidArg(const std::string &text) {
  auto guid = host::ParseGuid(text);
  if (!guid) throw std::runtime_error("not a GUID: " + text);
  return *guid;
}

std::uint64_t HexArg(const std::string &text) {
  return std::stoull(text, nullptr, 16);
}

// One FMQ line asked of `lib`; the answer in the probe's format, or "" for
// a line that is no query.
std::string Replay(Platform &p, FlashLib &lib, const std::string &line) {
  std::istringstream in(line);
  std::string tag, kind, a, b;
  in >> tag >> kind >> a >> b;
  if (tag != "FMQ") return "";
  std::ostringstream out;
  out << "FMQ " << kind;
  if (kind == "BOARD") {
    p.SetBoardId(HexArg(a));
    out << ' ' << HexDigits(HexArg(a));
  } else if (kind == "BASE") {
    out << ' ' << HexDigits(lib.FlashBase());
  } else if (kind == "COUNT") {
    UINT8 count = 0;
    EFI_STATUS status = lib.EntryCount(&count);
    out << ' ' << HexDigits(status) << ' ' << HexDigits(count);
  } else if (kind == "ENTRY" || kind == "REGION" || kind == "ADDRESS" || kind == "SIZE") {
    const EFI_GUID type = GuidArg(a);
    const auto instance = static_cast<UINT8>(HexArg(b));
    out << ' ' << host::GuidToString(type) << ' ' << HexDigits(instance);
    if (kind == "ENTRY") {
      FLASH_MAP_REGION_ID id{};
      UINT64 offset = 0, size = 0;
      UINT32 attributes = 0;
      EFI_STATUS status = lib.Entry(type, instance, &id, &offset, &size, &attributes);
      std::string idHex;
      for (std::size_t i = 0; i < sizeof id; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", reinterpret_cast<const std::uint8_t *>(&id)[i]);
        idHex += pair;
      }
      out << ' ' << HexDigits(status) << ' ' << idHex << ' ' << HexDigits(offset) << ' ' << HexDigits(size) << ' '
          << HexDigits(attributes);
    } else if (kind == "REGION") {
      UINT64 address = 0, size = 0;
      EFI_STATUS status = lib.Region(type, instance, &address, &size);
      out << ' ' << HexDigits(status) << ' ' << HexDigits(address) << ' ' << HexDigits(size);
    } else if (kind == "ADDRESS") {
      out << ' ' << HexDigits(lib.RegionAddress(type, instance));
    } else {
      out << ' ' << HexDigits(lib.RegionSize(type, instance));
    }
  } else if (kind == "BYID" || kind == "ADDRESSBYID") {
    const auto id = static_cast<UINT16>(HexArg(a));
    const auto instance = static_cast<UINT8>(HexArg(b));
    out << ' ' << HexDigits(id) << ' ' << HexDigits(instance);
    if (kind == "BYID") {
      UINT64 address = 0, size = 0;
      EFI_STATUS status = lib.RegionById(id, instance, &address, &size);
      out << ' ' << HexDigits(status) << ' ' << HexDigits(address) << ' ' << HexDigits(size);
    } else {
      out << ' ' << HexDigits(reinterpret_cast<std::uintptr_t>(lib.RegionAddressById(id, instance)));
    }
  } else {
    throw std::runtime_error("unknown query: " + line);
  }
  return out.str();
}

int Main(int argc, char **argv) {
  std::string description, flashPath, queries;
  std::uint64_t boardId = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--description") {
      description = argv[i + 1];
    } else if (option == "--flash") {
      flashPath = argv[i + 1];
    } else if (option == "--queries") {
      queries = argv[i + 1];
    } else if (option == "--board-id") {
      boardId = std::stoull(argv[i + 1], nullptr, 0);
    } else {
      throw std::runtime_error("unknown option " + option);
    }
  }
  if (description.empty() || flashPath.empty() || queries.empty()) {
    std::cerr
        << "usage: edk2-flashmap-replay --description MAP.json --flash FLASH.bin --board-id N --queries FMQ.txt\n";
    return 2;
  }

  const std::filesystem::path descriptionPath(description);
  std::ifstream descriptionIn(descriptionPath);
  FlashMapSpec spec =
      host::ParseFlashMapDescription(nlohmann::json::parse(descriptionIn), "", descriptionPath.parent_path());
  const std::vector<std::uint8_t> flash = ReadFile(flashPath);
  FlashMemory memory(spec.flashBase, flash.size());
  std::copy(flash.begin(), flash.end(), memory.Data());
  spec.flashBase = reinterpret_cast<std::uintptr_t>(memory.Data());

  Platform p;
  p.MapRegion(memory.Data(), flash.size());
  p.InstallHashProtocol();
  p.InstallBoardId(boardId);
  p.Hobs().AddGuidHob(kFlashMapHobGuid, host::BuildFlashMap(spec).map);

  FlashLib publisher(p, p.LoadImage("Pelorin"));
  publisher.ConstructServices();
  FlashLib adopter(p, p.LoadImage("Pelorin"));
  adopter.ConstructServices();
  if (publisher.Constructor() != EFI_SUCCESS || adopter.Constructor() != EFI_SUCCESS) {
    throw std::runtime_error("a flash map library constructor failed");
  }
  std::cout << "REPLAY " << ProtocolCount(p, kFlashMapProtocolGuid) << ' '
            << (adopter.Map() == publisher.Map() ? "ADOPTED" : "OWN-COPY") << '\n';

  std::ifstream in(queries);
  for (std::string line; std::getline(in, line);) {
    std::string answer = Replay(p, adopter, line);
    if (!answer.empty()) std::cout << answer << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace pelorin::test

int main(int argc, char **argv) {
  try {
    return pelorin::test::Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "edk2-flashmap-replay: " << e.what() << '\n';
    return 1;
  }
}
