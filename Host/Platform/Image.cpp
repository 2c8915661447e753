// Module images of the host build: a private copy of the shared object per
// load (memfd + dlopen), so every load starts with fresh globals.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Host/Base/Layout.h"
#include "Host/Platform/Internal.h"

namespace pelorin::host {

namespace {

// Gives each load of a module its own mapped copy and keeps it known to the emulated firmware
// until it is unloaded. LoadImage builds an Image, whose Load copies, maps and measures the file,
// connects the host hooks and installs a loaded-image protocol; Start may then call the entry
// point. PhdrSearch carries the mapped range and the readable segments out of the dynamic loader's
// callback. UnloadImage withdraws the protocol and closes the mapping, but the Image object stays
// in the list, so a lookup by handle still finds it.
struct PhdrSearch {
  uintptr_t loadBias;
  std::vector<std::pair<uintptr_t, uintptr_t>> *segments;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  bool found = false;
};

// dl_iterate_phdr calls this per loaded object until it returns nonzero. The load bias picks out
// the wanted one: 0 means go on, 1 ends the walk.
int CollectSegments(struct dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<PhdrSearch *>(data);
  if (info->dlpi_addr != search->loadBias) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) {
      continue;
    }
    // p_memsz also takes in zero-filled globals, which p_filesz leaves out. A bias of 0x7000, a
    // p_vaddr of 0x1000 and a p_memsz of 0x500 give the half-open range 0x8000 to 0x8500.
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    uintptr_t end = begin + ph.p_memsz;
    search->low = std::min(search->low, begin);
    search->high = std::max(search->high, end);
    if ((ph.p_flags & PF_R) != 0) {
      search->segments->emplace_back(begin, end);
    }
  }
  search->found = true;
  return 1;
}

using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace

Image::Image(Platform &platform, std::string name, std::string path)
    : platform_(platform), name_(std::move(name)), path_(std::move(path)) {}

Image::~Image() {
  Close();
}

void Image::Load() {
  int file = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file < 0 || fstat(file, &info) != 0) {
    if (file >= 0) {
      close(file);
    }
    throw std::runtime_error("cannot open module image '" + path_ + "'");
  }
  memfd_ = memfd_create(name_.c_str(), MFD_CLOEXEC);
  if (memfd_ < 0) {
    close(file);
    throw std::runtime_error("memfd_create failed for '" + path_ + "'");
  }
  // Kernel-side copy of the image into the private file.
  off_t offset = 0;
  while (offset < info.st_size) {
    // sendfile may copy less than asked and advances offset itself, hence the loop. A result of 0
    // means the file ended before st_size and would otherwise repeat forever. On failure memfd_ is
    // left to Close, which the destructor calls.
    ssize_t n = sendfile(memfd_, file, &offset, static_cast<size_t>(info.st_size - offset));
    if (n <= 0) {
      close(file);
      throw std::runtime_error("cannot copy module image '" + path_ + "'");
    }
  }
  close(file);
  // The descriptor stays open while the image is loaded, so that no two
  // live copies share a name in the dynamic loader's list.
  std::string fdPath = "/proc/self/fd/" + std::to_string(memfd_);
  dl_ = dlopen(fdPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl_ == nullptr) {
    const char *error = dlerror();
    close(memfd_);
    memfd_ = -1;
    throw std::runtime_error("cannot load module image '" + path_ + "': " + (error != nullptr ? error : "?"));
  }
  struct link_map *map = nullptr;
  if (dlinfo(dl_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw std::runtime_error("cannot inspect module image '" + path_ + "'");
  }
  PhdrSearch search{static_cast<uintptr_t>(map->l_addr), &segments_};
  dl_iterate_phdr(CollectSegments, &search);
  if (search.found && search.high > search.low) {
    base_ = search.low;
    size_ = search.high - search.low;
  } else {
    base_ = static_cast<uintptr_t>(map->l_addr);
  }

  // Point the kit's host hooks of this copy at the platform, and note its
  // CpuDeadLoop, whose entry they report.
  if (auto **hooks = static_cast<KIT_HOST_HOOKS **>(dlsym(dl_, "gKitHostHooks"))) {
    *hooks = platform_.HostHooks();
  }
  // Null if the module does not export it; OnFunctionEntered then skips this image.
  deadLoop_ = dlsym(dl_, "CpuDeadLoop");

  loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loadedImage_.ParentHandle = nullptr;
  loadedImage_.SystemTable = platform_.SystemTable();
  loadedImage_.ImageBase = reinterpret_cast<VOID *>(base_);
  loadedImage_.ImageSize = size_;
  loadedImage_.ImageCodeType = EfiBootServicesCode;
  loadedImage_.ImageDataType = EfiBootServicesData;
  loadedImage_.Unload = nullptr;
  // The protocol keeps the address of loadedImage_, so the Image must not move while it is
  // installed. SetCodeType and SetDataType work by editing that same structure.
  EFI_STATUS status = platform_.Protocols().Install(&handle_, &guids::kLoadedImageProtocol, &loadedImage_, true);
  if (EFI_ERROR(status)) {
    throw std::runtime_error("cannot create the image handle of '" + name_ + "'");
  }
}

// A second call does nothing, since each resource is reset as it is released. base_ and size_ keep
// their values.
void Image::Close() {
  if (dl_ != nullptr) {
    dlclose(dl_);
    dl_ = nullptr;
  }
  if (memfd_ >= 0) {
    close(memfd_);
    memfd_ = -1;
  }
  segments_.clear();
  deadLoop_ = nullptr;
}

void *Image::RawSymbol(const char *name) const {
  if (dl_ == nullptr) {
    return nullptr;
  }
  return dlsym(dl_, name);
}

void *Image::RequireSymbol(const char *name) const {
  if (dl_ == nullptr) {
    throw std::runtime_error("image '" + name_ + "' is unloaded; no symbol '" + name + "'");
  }
  void *address = dlsym(dl_, name);
  if (address == nullptr) {
    throw std::runtime_error("image '" + name_ + "' has no symbol '" + name + "'");
  }
  return address;
}

bool Image::Contains(uintptr_t address) const {
  for (const auto &[begin, end] : segments_) {
    if (address >= begin && address < end) {
      return true;
    }
  }
  return false;
}

// Load sets both memory types to the boot services ones, so a change has to come after it.
void Image::SetCodeType(EFI_MEMORY_TYPE type) {
  loadedImage_.ImageCodeType = type;
}

void Image::SetDataType(EFI_MEMORY_TYPE type) {
  loadedImage_.ImageDataType = type;
}

EFI_STATUS Image::Start() {
  if (unloaded_) {
    throw std::logic_error("image '" + name_ + "' is unloaded");
  }
  if (entryStatus_.has_value()) {
    throw std::logic_error("image '" + name_ + "' was started already");
  }
  auto entry = Symbol<EntryPoint>("_ModuleEntryPoint");
  EFI_STATUS status;
  {
    Platform::ImageScope scope(platform_, handle_);
    status = entry(handle_, platform_.SystemTable());
  }
  // Set only when the entry point has returned; from then on another Start throws.
  entryStatus_ = status;
  if (EFI_ERROR(status) && !keepOnError_) {
    platform_.UnloadImage(*this);
  }
  return status;
}

// --- Platform side -----------------------------------------------------------------------

std::string Platform::ModuleDirectory() {
  return host::ModuleDirectory().path.string();
}

std::vector<std::string> Platform::ModuleVariants() {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload turns a missing directory into an empty list instead of an exception.
  // Directory order is unspecified, hence the sort.
  for (const auto &entry : std::filesystem::directory_iterator(ModuleDirectory(), error)) {
    if (entry.path().extension() == ".so") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Platform::ModulePath(const std::string &variant) const {
  // A name with a slash is taken as a path: ./a.so stays as it is, while a becomes a.so in the
  // module directory.
  if (variant.find('/') != std::string::npos) {
    return variant;
  }
  return ModuleDirectory() + "/" + variant + ".so";
}

Image &Platform::LoadImage(const std::string &variant) {
  std::unique_ptr<Image> image(new Image(*this, variant, ModulePath(variant)));
  // Loaded before it joins the list, so a throwing Load leaves images_ unchanged.
  image->Load();
  images_.push_back(std::move(image));
  return *images_.back();
}

void Platform::UnloadImage(Image &image) {
  if (image.unloaded_) {
    return;
  }
  // Withdrawn before the mapping goes, so that no lookup yields an ImageBase that is no longer
  // mapped.
  protocols_.Uninstall(image.handle_, &guids::kLoadedImageProtocol, &image.loadedImage_);
  image.Close();
  image.unloaded_ = true;
}

Image *Platform::ImageOfHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return nullptr;
  }
  for (const auto &image : images_) {
    if (image->Handle() == handle) {
      return image.get();
    }
  }
  return nullptr;
}

Image *Platform::ImageContaining(uintptr_t address) const {
  for (const auto &image : images_) {
    if (!image->Unloaded() && image->Contains(address)) {
      return image.get();
    }
  }
  return nullptr;
}

}  // namespace pelorin::host
