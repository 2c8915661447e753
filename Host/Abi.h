// Binary layouts of the PI/UEFI interfaces the emulated platform produces,
// in the platform's own namespace so that host code never depends on the
// kit's protocol headers (which module code uses). Every layout is checked
// against the offsets of the public specifications.
#pragma once

#include <Uefi.h>

namespace pelorin::host::abi {

// --- PI HOBs (PI specification volume 3, "HOB Code Definitions") ---------
inline constexpr UINT16 kHobTypeHandoff = 0x0001;
inline constexpr UINT16 kHobTypeMemoryAllocation = 0x0002;
inline constexpr UINT16 kHobTypeResourceDescriptor = 0x0003;
inline constexpr UINT16 kHobTypeGuidExtension = 0x0004;
inline constexpr UINT16 kHobTypeFv = 0x0005;
// A walker skips the contents of such a HOB but still steps over it by its HobLength, so the
// length must stay valid.
inline constexpr UINT16 kHobTypeUnused = 0xFFFE;
inline constexpr UINT16 kHobTypeEndOfHobList = 0xFFFF;
inline constexpr UINT32 kHobHandoffTableVersion = 0x0009;

// Each HOB starts with this header, and HobLength counts the header as well as what follows it.
// The next HOB lies at the current address plus HobLength, so a wrong length derails the walk
// through the rest of the list.
struct HobGenericHeader {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(HobGenericHeader) == 8);

// The handoff HOB comes first in the list. Two UINT32 fields after the 8-byte header put BootMode
// at 12 and the first address at 16, so the five UINT64 addresses need no padding and end at 56.
struct HobHandoffInfoTable {
  HobGenericHeader Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
static_assert(sizeof(HobHandoffInfoTable) == 56);
static_assert(OFFSET_OF(HobHandoffInfoTable, BootMode) == 12);
static_assert(OFFSET_OF(HobHandoffInfoTable, EfiEndOfHobList) == 48);

// The payload starts directly behind this structure, at offset 24. HOB lengths are multiples of 8,
// so 5 bytes of payload make 29, rounded up to a HobLength of 32, and a reader that subtracts 24
// sees 8 bytes, not 5.
struct HobGuidType {
  HobGenericHeader Header;
  EFI_GUID Name;
};
static_assert(sizeof(HobGuidType) == 24);

// --- EFI_STATUS_CODE_DATA and the status code runtime protocol -----------
struct StatusCodeData {
  // The extended data starts HeaderSize bytes into the record, and Size counts only that data.
  // With HeaderSize 20 and Size 12 the whole record takes 32 bytes.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(StatusCodeData) == 20);

using ReportStatusCodeFn = EFI_STATUS(EFIAPI *)(UINT32 Type, UINT32 Value, UINT32 Instance,
                                                const EFI_GUID *CallerId, const StatusCodeData *Data);
// The function takes no This pointer, so an implementation has to find its state by other means.
struct StatusCodeProtocol {
  ReportStatusCodeFn ReportStatusCode;
};
static_assert(sizeof(StatusCodeProtocol) == 8);

// --- PI PCD protocol (PI specification volume 3, "PCD Protocol") --------
using PcdCallbackFn = VOID(EFIAPI *)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);
// Module code calls through fixed slots of this table, so the order of the members is the
// interface. Many neighbours differ only in their value type, and swapping two of them changes
// neither the size nor the asserted offsets; keep the order by hand. Each slot is 8 bytes, which
// puts Get8, the second member, at offset 8.
struct PcdProtocol {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(const EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfValue is a pointer, unlike the sizes elsewhere in this table, because the callee can
  // also hand a size back through it.
  EFI_STATUS(EFIAPI *SetPtr)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *Guid, UINTN CallBackToken, PcdCallbackFn CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *Guid, UINTN CallBackToken, PcdCallbackFn CallBackFunction);
  // TokenNumber is both input and output: the caller passes the current token and receives the one
  // after it.
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **Guid);
};
static_assert(sizeof(PcdProtocol) == 18 * 8);
// Eight pointers, SetSku through GetSize, precede Set8. Five more, Set8 through SetPtr, bring
// SetBool to slot 13.
static_assert(OFFSET_OF(PcdProtocol, Set8) == 8 * 8);
static_assert(OFFSET_OF(PcdProtocol, SetBool) == 13 * 8);

// --- ACPI table protocol (UEFI specification, "ACPI Table Protocol") ----
struct AcpiTableProtocol {
  EFI_STATUS(EFIAPI *InstallAcpiTable)(AcpiTableProtocol *This, VOID *AcpiTableBuffer, UINTN AcpiTableBufferSize, UINTN *TableKey);
  EFI_STATUS(EFIAPI *UninstallAcpiTable)(AcpiTableProtocol *This, UINTN TableKey);
};
static_assert(sizeof(AcpiTableProtocol) == 16);

// Every field already falls on its natural boundary, so packing moves none of them. It removes the
// tail padding: the UINT64 would otherwise align the structure to 8 and round its size from 36 to
// 40, and a table body placed after the header would start 4 bytes late.
struct AcpiDescriptionHeader {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  // Chosen so that all Length bytes of the table, this one included, add up to 0 modulo 256. A
  // change to any byte of the table requires a new checksum.
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
} __attribute__((packed));
static_assert(sizeof(AcpiDescriptionHeader) == 36);
static_assert(OFFSET_OF(AcpiDescriptionHeader, OemTableId) == 16);

// --- Hash protocol (UEFI specification, "EFI Hash Protocol") ------------
union HashOutput {
  UINT8 *Md5Hash;
  UINT8 *Sha1Hash;
  UINT8 *Sha224Hash;
  UINT8 *Sha256Hash;
  UINT8 *Sha384Hash;
  UINT8 *Sha512Hash;
};
// The union is one pointer under six names, not room for a digest. The algorithm GUID given to
// Hash tells how many bytes lie behind it.
static_assert(sizeof(HashOutput) == 8);

struct HashProtocol {
  EFI_STATUS(EFIAPI *GetHashSize)(const HashProtocol *This, const EFI_GUID *HashAlgorithm, UINTN *HashSize);
  EFI_STATUS(EFIAPI *Hash)(const HashProtocol *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                           const UINT8 *Message, UINT64 MessageSize, HashOutput *Hash);
};
static_assert(sizeof(HashProtocol) == 16);

// --- SMM (PI specification volume 4) -------------------------------------
struct SmmSystemTable2;
using SmmNotifyFn = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

struct SmmBase2Protocol {
  EFI_STATUS(EFIAPI *InSmm)(const SmmBase2Protocol *This, BOOLEAN *InSmram);
  // The system table comes back through Smst, which is why SmmSystemTable2 is declared ahead of
  // its definition.
  EFI_STATUS(EFIAPI *GetSmstLocation)(const SmmBase2Protocol *This, SmmSystemTable2 **Smst);
};
static_assert(sizeof(SmmBase2Protocol) == 16);

using SmmCpuIoFn = EFI_STATUS(EFIAPI *)(const VOID *This, UINTN Width, UINT64 Address, UINTN Count, VOID *Buffer);
// One read and write pair of 16 bytes, embedded by value in the system table and not pointed to.
struct SmmIoAccess2 {
  SmmCpuIoFn Read;
  SmmCpuIoFn Write;
};

// After the 24-byte table header come the vendor pointer at 24 and the 4-byte revision at 32, then
// 4 bytes of padding up to 40. From there on everything is 8 bytes wide or a pair of such
// pointers, so one inserted or removed member shifts all later ones by 8 or more.
struct SmmSystemTable2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI *SmmInstallConfigurationTable)(const SmmSystemTable2 *SystemTable, const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
  // The two pairs take 48 to 63 and 64 to 79, which leads to SmmAllocatePool at 80.
  SmmIoAccess2 SmmIoMem;
  SmmIoAccess2 SmmIoIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_STATUS(EFIAPI *SmmStartupThisAp)(VOID *Procedure, UINTN CpuNumber, VOID *ProcArguments);
  // This and the next four fields are data that modules read directly, without a call, so they
  // must hold current values before module code runs. CpuSaveStateSize and CpuSaveState are arrays
  // with one entry per CPU, indexed by CPU number.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Counts the entries behind SmmConfigurationTable; the two must change together, or a reader
  // runs past the array or misses entries.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)(const EFI_GUID *Protocol, SmmNotifyFn Function, VOID **Registration);
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_STATUS(EFIAPI *SmiManage)(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
  EFI_STATUS(EFIAPI *SmiHandlerRegister)(VOID *Handler, const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
  EFI_STATUS(EFIAPI *SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
static_assert(OFFSET_OF(SmmSystemTable2, SmmFirmwareVendor) == 24);
static_assert(OFFSET_OF(SmmSystemTable2, SmmInstallConfigurationTable) == 40);
static_assert(OFFSET_OF(SmmSystemTable2, SmmIoMem) == 48);
static_assert(OFFSET_OF(SmmSystemTable2, SmmAllocatePool) == 80);
static_assert(OFFSET_OF(SmmSystemTable2, SmmFreePool) == 88);
static_assert(OFFSET_OF(SmmSystemTable2, CurrentlyExecutingCpu) == 120);
static_assert(OFFSET_OF(SmmSystemTable2, SmmConfigurationTable) == 160);
static_assert(OFFSET_OF(SmmSystemTable2, SmmInstallProtocolInterface) == 168);
static_assert(OFFSET_OF(SmmSystemTable2, SmmRegisterProtocolNotify) == 192);
static_assert(OFFSET_OF(SmmSystemTable2, SmmLocateProtocol) == 208);
static_assert(sizeof(SmmSystemTable2) == 240);

// SIGNATURE_32 puts the first letter in the lowest byte, giving 0x54534D53. The type is UINT64
// because the Signature field of EFI_TABLE_HEADER is, and its upper half stays zero.
inline constexpr UINT64 kSmstSignature = SIGNATURE_32('S', 'M', 'S', 'T');

// The members reuse the function types of the UEFI runtime services, so they take no This pointer.
struct SmmVariableProtocol {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
static_assert(sizeof(SmmVariableProtocol) == 32);

// --- Loaded image protocol (UEFI specification) --------------------------
inline constexpr UINT32 kLoadedImageProtocolRevision = 0x1000;
// Revision and LoadOptionsSize are each followed by 4 bytes of padding, because a pointer comes
// next. The two memory types are 4-byte enums that share the slot at 80, which leaves Unload at
// 88.
struct LoadedImageProtocol {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counted in bytes, not in CHAR16 units.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(OFFSET_OF(LoadedImageProtocol, ImageBase) == 64);
static_assert(OFFSET_OF(LoadedImageProtocol, ImageCodeType) == 80);
static_assert(OFFSET_OF(LoadedImageProtocol, Unload) == 88);
static_assert(sizeof(LoadedImageProtocol) == 96);

// --- Maker protocols (Include/Protocol/BoardId.h, QuenServices.h) --------
struct BoardIdProtocol {
  UINT64 Revision;
  VOID *Reserved;
  UINTN(EFIAPI *GetBoardId)(VOID);
};
// Revision and Reserved fill the first 16 bytes; dropping the reserved pointer would move the call
// to offset 8.
static_assert(OFFSET_OF(BoardIdProtocol, GetBoardId) == 16);

// The reserved pointers only hold their places: without them RegisterRuntimePointer would sit at
// offset 0 instead of 16.
struct QuenServicesProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  EFI_STATUS(EFIAPI *RegisterRuntimePointer)(VOID *Pointer);
  EFI_STATUS(EFIAPI *RemoveRuntimePointer)(VOID *Pointer);
};
static_assert(OFFSET_OF(QuenServicesProtocol, RegisterRuntimePointer) == 16);
static_assert(OFFSET_OF(QuenServicesProtocol, RemoveRuntimePointer) == 24);

// --- Hooks of the kit's host library instances ---------------------------
// The module image exports `KIT_HOST_HOOKS *gKitHostHooks`; the platform
// points it at its own table before it calls into the image.
struct KitHostHooks {
  UINT32 Revision;  // KIT_HOST_HOOKS_REVISION
  BOOLEAN(EFIAPI *ReadPhysical)(UINT64 Address, VOID *Buffer, UINTN Size);
};
// The 4-byte Revision is followed by 4 bytes of padding, since the pointer needs 8-byte alignment.
static_assert(OFFSET_OF(KitHostHooks, ReadPhysical) == 8);
inline constexpr UINT32 kKitHostHooksRevision = 0x00010000;  // KIT_HOST_HOOKS_REVISION

}  // namespace pelorin::host::abi
