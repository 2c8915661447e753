/** @file
  EFI_HASH_PROTOCOL of the flash-map test platform: SHA-256 only, over
  EDK II's BaseCryptLib (OpenSSL).

  GetHashSize: 32 for SHA-256, EFI_UNSUPPORTED for any other algorithm.
  Hash: the caller's output buffer (Hash->Sha256Hash) receives the digest
  of the message; Extend TRUE is EFI_UNSUPPORTED (no running hash is kept
  between calls); a NULL algorithm, output or output buffer, or a NULL
  message of non-zero size, is EFI_INVALID_PARAMETER.

  Installed only in a boot of the test platform; reports one line:
  HASHDXE <status>.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/Hash.h>
#include <Protocol/BoardId.h>
#include <Library/BaseLib.h>
#include <Library/BaseCryptLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatformDxe.h"
}

extern "C" {

EFI_STATUS
EFIAPI
TestHashGetHashSize (
  IN  CONST EFI_HASH_PROTOCOL  *This,
  IN  CONST EFI_GUID           *HashAlgorithm,
  OUT UINTN                    *HashSize
  )
{
  if ((HashAlgorithm == NULL) || (HashSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!CompareGuid (HashAlgorithm, &gEfiHashAlgorithmSha256Guid)) {
    return EFI_UNSUPPORTED;
  }

  *HashSize = SHA256_DIGEST_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
TestHashHash (
  IN CONST EFI_HASH_PROTOCOL  *This,
  IN CONST EFI_GUID           *HashAlgorithm,
  IN BOOLEAN                  Extend,
  IN CONST UINT8              *Message,
  IN UINT64                   MessageSize,
  IN OUT EFI_HASH_OUTPUT      *Hash
  )
{
  if ((HashAlgorithm == NULL) || (Hash == NULL) || ((Message == NULL) && (MessageSize != 0))) {
    return EFI_INVALID_PARAMETER;
  }

  if (!CompareGuid (HashAlgorithm, &gEfiHashAlgorithmSha256Guid) || Extend) {
    return EFI_UNSUPPORTED;
  }

  if ((Hash->Sha256Hash == NULL) || (MessageSize > MAX_UINTN)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!Sha256HashAll (Message, (UINTN)MessageSize, (UINT8 *)Hash->Sha256Hash)) {
    return EFI_DEVICE_ERROR;
  }

  return EFI_SUCCESS;
}

EFI_HASH_PROTOCOL  mTestHash = {
  TestHashGetHashSize,
  TestHashHash
};

EFI_STATUS
EFIAPI
HashDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (!TestPlatformEnabled ()) {
    return EFI_UNSUPPORTED;
  }

  return TestPlatformInstall ("HASHDXE", &gEfiHashProtocolGuid, &mTestHash);
}

}
