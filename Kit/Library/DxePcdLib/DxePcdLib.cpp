/** @file
  DynamicEx PCD access over the PI PCD protocol, located on first use.

  Without the protocol a read gives 0 (FALSE) and a write returns the
  status of the failed lookup; the lookup failure is asserted.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/PiPcd.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

// Forwards reads and writes of tokens, keyed by GUID and token number, to the platform's PCD
// protocol. The accessors get the interface from GetPiPcdProtocol, which searches until one lookup
// succeeds and from then on serves the pointer kept in mPiPcd. A getter without a protocol drops
// the lookup status, so its caller cannot tell that result from a stored zero, while a setter
// passes the status back. gBS must be valid until the pointer has been cached.
EFI_PCD_PROTOCOL  *mPiPcd = nullptr;

/**
  The PI PCD protocol, or NULL with *Status holding the lookup failure.
**/
static
EFI_PCD_PROTOCOL *
GetPiPcdProtocol (
  OUT EFI_STATUS  *Status
  )
{
  EFI_PCD_PROTOCOL  *Protocol;

  *Status = EFI_SUCCESS;
  if (mPiPcd == nullptr) {
    // Preset to null so that the check below can detect a lookup that reports success without
    // delivering a pointer.
    Protocol = nullptr;
    *Status  = gBS->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, (VOID **)&Protocol);
    // Where this assert is disabled or does not halt, execution continues and the error travels
    // back through *Status.
    ASSERT_EFI_ERROR (*Status);
    // Success with a null pointer becomes EFI_NOT_FOUND. This keeps the rule the setters rely on:
    // whenever null is returned, *Status holds an error.
    if (!EFI_ERROR (*Status) && (Protocol == nullptr)) {
      *Status = EFI_NOT_FOUND;
    }

    if (!EFI_ERROR (*Status)) {
      // Stored only on success; after a failure mPiPcd stays null and the next access repeats the
      // lookup.
      mPiPcd = Protocol;
    }
  }

  return mPiPcd;
}

UINT8
EFIAPI
LibPcdGetEx8 (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  // The null pointer alone signals failure here; Status is filled in but not consulted.
  return (Pcd == nullptr) ? (UINT8)0 : Pcd->Get8 (Guid, TokenNumber);
}

UINT16
EFIAPI
LibPcdGetEx16 (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? (UINT16)0 : Pcd->Get16 (Guid, TokenNumber);
}

UINT32
EFIAPI
LibPcdGetEx32 (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? (UINT32)0 : Pcd->Get32 (Guid, TokenNumber);
}

UINT64
EFIAPI
LibPcdGetEx64 (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? (UINT64)0 : Pcd->Get64 (Guid, TokenNumber);
}

BOOLEAN
EFIAPI
LibPcdGetExBool (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  // FALSE can mean either a stored FALSE or an absent protocol.
  return (Pcd == nullptr) ? FALSE : Pcd->GetBool (Guid, TokenNumber);
}

RETURN_STATUS
EFIAPI
LibPcdSetEx8S (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber,
  IN UINT8       Value
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  // Status is returned only when Pcd is null, and is then an error. Otherwise the caller gets the
  // result of Set8 itself, so a successful lookup does not hide a failed write.
  return (Pcd == nullptr) ? Status : Pcd->Set8 (Guid, TokenNumber, Value);
}

RETURN_STATUS
EFIAPI
LibPcdSetEx16S (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber,
  IN UINT16      Value
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? Status : Pcd->Set16 (Guid, TokenNumber, Value);
}

RETURN_STATUS
EFIAPI
LibPcdSetEx32S (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber,
  IN UINT32      Value
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? Status : Pcd->Set32 (Guid, TokenNumber, Value);
}

RETURN_STATUS
EFIAPI
LibPcdSetEx64S (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber,
  IN UINT64      Value
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  return (Pcd == nullptr) ? Status : Pcd->Set64 (Guid, TokenNumber, Value);
}

RETURN_STATUS
EFIAPI
LibPcdSetExBoolS (
  IN CONST GUID  *Guid,
  IN UINTN       TokenNumber,
  IN BOOLEAN     Value
  )
{
  EFI_STATUS        Status;
  EFI_PCD_PROTOCOL  *Pcd;

  ASSERT (Guid != ((void *) 0));
  Pcd = GetPiPcdProtocol (&Status);
  // As in the other setters, the protocol's own status is returned once the lookup has succeeded.
  return (Pcd == nullptr) ? Status : Pcd->SetBool (Guid, TokenNumber, Value);
}

}  // extern "C"
