/** @file
  SMM system table,
  with every member in its standard order.
**/

#ifndef KIT_PI_SMM_CIS_H_
#define KIT_PI_SMM_CIS_H_

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>

// Describes the table through which SMM drivers reach their services, along with the function
// types its members use. The table starts with a common header and groups I/O, memory, processor,
// configuration table, protocol and SMI services. A driver registers an SMI handler and keeps the
// returned dispatch handle, which it needs to unregister; the manage service passes its context
// and communication buffer on to handlers. Callers reach each member by its offset, so member
// order and size are a binary contract, which the assertions at the end enforce for 64-bit builds.
typedef struct _EFI_SMM_SYSTEM_TABLE2     EFI_SMM_SYSTEM_TABLE2;
typedef struct _EFI_SMM_CPU_IO2_PROTOCOL  EFI_SMM_CPU_IO2_PROTOCOL;

//
// CPU I/O services of the SMST (the SMM CPU I/O 2 protocol).
//
typedef enum {
  // Each value is the base-2 logarithm of the access size in bytes: 1 << 0 is 1 byte and 1 << 3 is
  // 8 bytes.
  SMM_IO_UINT8  = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

// Count is in units of Width, not bytes, so Buffer must hold Count << Width bytes: 3 accesses of
// SMM_IO_UINT16 need 6.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CPU_IO2)(IN CONST EFI_SMM_CPU_IO2_PROTOCOL *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);

// Both directions share one function type, which is why Buffer is IN OUT: Read fills it and Write
// takes data from it.
typedef struct {
  EFI_SMM_CPU_IO2    Read;
  EFI_SMM_CPU_IO2    Write;
} EFI_SMM_IO_ACCESS2;

// Completes the type declared above. The table embeds this structure by value, so another member
// here would shift the services after SmmIo.
struct _EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2    Mem;
  EFI_SMM_IO_ACCESS2    Io;
};

STATIC_ASSERT (sizeof (EFI_SMM_CPU_IO2_PROTOCOL) == 32, "EFI_SMM_CPU_IO2_PROTOCOL is 4 pointers");

//
// Service types of the SMST.
//
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(IN CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, IN CONST EFI_GUID *Guid, IN VOID *Table, IN UINTN TableSize);

// Returns nothing, so a procedure has to hand results back through Buffer.
typedef VOID (EFIAPI *EFI_AP_PROCEDURE)(IN OUT VOID *Buffer);

// ProcArguments reaches Procedure as its Buffer argument. CpuNumber selects one processor, so
// running on several takes one call for each.
typedef EFI_STATUS (EFIAPI *EFI_SMM_STARTUP_THIS_AP)(IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuNumber, IN OUT VOID *ProcArguments OPTIONAL);

/**
  Function called when a protocol interface is installed in the SMM
  protocol database.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_NOTIFY_FN)(
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  );

// Function receives the new interface and its handle directly, so it need not look them up.
// Registration receives a value that identifies this request.
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration);

// CommBufferSize is a pointer so that a handler can change the size the caller sees, for example
// after writing a reply into CommBuffer.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(IN CONST EFI_GUID *HandlerType, IN CONST VOID *Context OPTIONAL, IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);

// Takes the same last three arguments as EFI_SMM_INTERRUPT_MANAGE, but gets its own dispatch
// handle where the manager takes a handler type.
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL, IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);

// A NULL HandlerType registers a root handler, which is not tied to one GUID. Keep DispatchHandle,
// as unregistering takes nothing else.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler, IN CONST EFI_GUID *HandlerType OPTIONAL, OUT EFI_HANDLE *DispatchHandle);

typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(IN EFI_HANDLE DispatchHandle);

// SIGNATURE_32 puts the first character in the lowest byte, so a little-endian memory dump reads
// SMST in order.
#define SMM_SMST_SIGNATURE  SIGNATURE_32 ('S', 'M', 'S', 'T')

///
/// SMM system table. Pool and page services take the boot services'
/// argument lists; protocol services those of the boot services, except
/// that protocol notification calls a function instead of signalling an
/// event.
///
struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER                        Hdr;
  CHAR16                                  *SmmFirmwareVendor;
  // Only 4 bytes wide: it ends at 36, and 4 bytes of padding follow so that the next pointer sits
  // at 40.
  UINT32                                  SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2    SmmInstallConfigurationTable;

  //
  // I/O services.
  //
  EFI_SMM_CPU_IO2_PROTOCOL                SmmIo;

  //
  // Memory services.
  //
  EFI_ALLOCATE_POOL                       SmmAllocatePool;
  EFI_FREE_POOL                           SmmFreePool;
  EFI_ALLOCATE_PAGES                      SmmAllocatePages;
  EFI_FREE_PAGES                          SmmFreePages;

  //
  // MP service.
  //
  EFI_SMM_STARTUP_THIS_AP                 SmmStartupThisAp;

  //
  // CPU information.
  //
  UINTN                                   CurrentlyExecutingCpu;
  // Bounds the processor index into CpuSaveStateSize and CpuSaveState.
  UINTN                                   NumberOfCpus;
  // Array indexed by processor number; entry N is the size in bytes of the area that
  // CpuSaveState[N] points to.
  UINTN                                   *CpuSaveStateSize;
  VOID                                    **CpuSaveState;

  //
  // Configuration tables.
  //
  UINTN                                   NumberOfTableEntries;
  // Points to an array of NumberOfTableEntries entries, so read both members together.
  EFI_CONFIGURATION_TABLE                 *SmmConfigurationTable;

  //
  // Protocol services.
  //
  EFI_INSTALL_PROTOCOL_INTERFACE          SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE        SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                     SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY        SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE                       SmmLocateHandle;
  EFI_LOCATE_PROTOCOL                     SmmLocateProtocol;

  //
  // SMI management.
  //
  EFI_SMM_INTERRUPT_MANAGE                SmiManage;
  EFI_SMM_INTERRUPT_REGISTER              SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER            SmiHandlerUnRegister;
};

STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24, "SmmFirmwareVendor at 24");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32, "SmmFirmwareRevision at 32");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40, "SmmInstallConfigurationTable at 40");
// The structure is embedded, not pointed to: 48 + 32 = 80, which is where SmmAllocatePool must
// start.
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SmmIo at 48");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool at 80");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool at 88");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96, "SmmAllocatePages at 96");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104, "SmmFreePages at 104");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112, "SmmStartupThisAp at 112");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120, "CurrentlyExecutingCpu at 120");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128, "NumberOfCpus at 128");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136, "CpuSaveStateSize at 136");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144, "CpuSaveState at 144");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152, "NumberOfTableEntries at 152");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160, "SmmConfigurationTable at 160");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168, "SmmInstallProtocolInterface at 168");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176, "SmmUninstallProtocolInterface at 176");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184, "SmmHandleProtocol at 184");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SmmRegisterProtocolNotify at 192");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200, "SmmLocateHandle at 200");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SmmLocateProtocol at 208");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216, "SmiManage at 216");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224, "SmiHandlerRegister at 224");
STATIC_ASSERT (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232, "SmiHandlerUnRegister at 232");
// The last pointer starts at 232 and ends the table at 240. A member added at the end would pass
// the offset checks and fail only here.
STATIC_ASSERT (sizeof (EFI_SMM_SYSTEM_TABLE2) == 240, "EFI_SMM_SYSTEM_TABLE2 is 240 bytes");

#endif
