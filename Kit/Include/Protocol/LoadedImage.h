/** @file
  Loaded image protocol.
**/

#ifndef KIT_PROTOCOL_LOADED_IMAGE_H_
#define KIT_PROTOCOL_LOADED_IMAGE_H_

#include <Uefi.h>

// Defines the record that describes a loaded image: where it came from, the options it was given,
// and where it sits in memory. An image usually obtains it by opening this protocol on its own
// image handle.
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION  0x1000
#define EFI_LOADED_IMAGE_INFORMATION_REVISION  EFI_LOADED_IMAGE_PROTOCOL_REVISION

typedef struct {
  UINT32                      Revision;
  // Four bytes of padding precede this handle, since Revision is only 32 bits wide.
  EFI_HANDLE                  ParentHandle;
  EFI_SYSTEM_TABLE            *SystemTable;

  //
  // Source of the image.
  //
  EFI_HANDLE                  DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL    *FilePath;
  VOID                        *Reserved;

  //
  // Load options.
  //
  UINT32                      LoadOptionsSize;
  // Untyped data whose length is LoadOptionsSize in bytes, not characters, so do not rely on a
  // terminating NUL.
  VOID                        *LoadOptions;

  //
  // Where the image was loaded.
  //
  VOID                        *ImageBase;
  UINT64                      ImageSize;
  EFI_MEMORY_TYPE             ImageCodeType;
  EFI_MEMORY_TYPE             ImageDataType;
  // Optional: it stays NULL unless the image supplies a routine to run when it is unloaded.
  EFI_IMAGE_UNLOAD            Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16, "SystemTable at 16");
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "LoadOptionsSize at 48");
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "ImageBase at 64");
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80, "ImageCodeType at 80");
STATIC_ASSERT (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "Unload at 88");
STATIC_ASSERT (sizeof (EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL is 96 bytes");

typedef EFI_LOADED_IMAGE_PROTOCOL  EFI_LOADED_IMAGE;

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiLoadedImageProtocolGuid;

#ifdef __cplusplus
}
#endif

#endif
