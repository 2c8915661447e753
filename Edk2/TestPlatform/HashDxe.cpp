/** @file
  EFI_HASH_PROTOCOL of the flash-map test platform: SHA-256 only, computed
  here (FIPS 180-4) so that the platform needs no crypto library: OpenSSL
  would be most of the platform's build. The host checks every digest the
  driver produces against its own (Python's hashlib), and the driver checks
  itself against the FIPS 180-4 "abc" vector before it installs anything.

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
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatformDxe.h"
}

extern "C" {

#define TEST_SHA256_DIGEST_SIZE  32

STATIC CONST UINT32  mSha256K[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
};

STATIC
UINT32
Sha256Rotr (
  IN UINT32  Value,
  IN UINTN   Count
  )
{
  return (Value >> Count) | (Value << (32 - Count));
}

/**
  One 64-byte block into the running state.
**/
STATIC
VOID
Sha256Block (
  IN OUT UINT32       *State,
  IN     CONST UINT8  *Block
  )
{
  UINT32  W[64];
  UINT32  V[8];
  UINT32  T1;
  UINT32  T2;
  UINTN   Index;

  for (Index = 0; Index < 16; Index++) {
    W[Index] = ((UINT32)Block[4 * Index] << 24) | ((UINT32)Block[4 * Index + 1] << 16) |
               ((UINT32)Block[4 * Index + 2] << 8) | (UINT32)Block[4 * Index + 3];
  }

  for (Index = 16; Index < 64; Index++) {
    W[Index] = (Sha256Rotr (W[Index - 2], 17) ^ Sha256Rotr (W[Index - 2], 19) ^ (W[Index - 2] >> 10)) +
               W[Index - 7] +
               (Sha256Rotr (W[Index - 15], 7) ^ Sha256Rotr (W[Index - 15], 18) ^ (W[Index - 15] >> 3)) +
               W[Index - 16];
  }

  for (Index = 0; Index < 8; Index++) {
    V[Index] = State[Index];
  }

  for (Index = 0; Index < 64; Index++) {
    T1 = V[7] + (Sha256Rotr (V[4], 6) ^ Sha256Rotr (V[4], 11) ^ Sha256Rotr (V[4], 25)) +
         ((V[4] & V[5]) ^ (~V[4] & V[6])) + mSha256K[Index] + W[Index];
    T2 = (Sha256Rotr (V[0], 2) ^ Sha256Rotr (V[0], 13) ^ Sha256Rotr (V[0], 22)) +
         ((V[0] & V[1]) ^ (V[0] & V[2]) ^ (V[1] & V[2]));
    V[7] = V[6];
    V[6] = V[5];
    V[5] = V[4];
    V[4] = V[3] + T1;
    V[3] = V[2];
    V[2] = V[1];
    V[1] = V[0];
    V[0] = T1 + T2;
  }

  for (Index = 0; Index < 8; Index++) {
    State[Index] += V[Index];
  }
}

/**
  SHA-256 of Size bytes at Data into Digest (32 bytes).
**/
STATIC
VOID
Sha256All (
  IN  CONST UINT8  *Data,
  IN  UINTN        Size,
  OUT UINT8        *Digest
  )
{
  UINT32  State[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
  };
  UINT8   Tail[128];
  UINTN   Full;
  UINTN   Rest;
  UINTN   TailSize;
  UINT64  Bits;
  UINTN   Index;

  Full = Size - Size % 64;
  for (Index = 0; Index < Full; Index += 64) {
    Sha256Block (State, Data + Index);
  }

  //
  // The last partial block, the 0x80 byte, zeros and the length in bits
  // (big-endian): one block, or two when fewer than 9 bytes are left.
  //
  Rest = Size - Full;
  ZeroMem (Tail, sizeof (Tail));
  CopyMem (Tail, Data + Full, Rest);
  Tail[Rest] = 0x80;
  TailSize   = (Rest < 56) ? 64 : 128;
  Bits       = (UINT64)Size * 8;
  for (Index = 0; Index < 8; Index++) {
    Tail[TailSize - 1 - Index] = (UINT8)(Bits >> (8 * Index));
  }

  for (Index = 0; Index < TailSize; Index += 64) {
    Sha256Block (State, Tail + Index);
  }

  for (Index = 0; Index < 8; Index++) {
    Digest[4 * Index]     = (UINT8)(State[Index] >> 24);
    Digest[4 * Index + 1] = (UINT8)(State[Index] >> 16);
    Digest[4 * Index + 2] = (UINT8)(State[Index] >> 8);
    Digest[4 * Index + 3] = (UINT8)State[Index];
  }
}

/**
  The FIPS 180-4 example: SHA-256 of "abc".
**/
STATIC
BOOLEAN
Sha256SelfTest (
  VOID
  )
{
  STATIC CONST UINT8  Expected[TEST_SHA256_DIGEST_SIZE] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad
  };
  UINT8               Digest[TEST_SHA256_DIGEST_SIZE];

  Sha256All ((CONST UINT8 *)"abc", 3, Digest);
  return CompareMem (Digest, Expected, sizeof (Digest)) == 0;
}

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

  *HashSize = TEST_SHA256_DIGEST_SIZE;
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

  Sha256All (Message, (UINTN)MessageSize, (UINT8 *)Hash->Sha256Hash);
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

  if (!Sha256SelfTest ()) {
    TestPlatformPrint ("%a %lx", "HASHDXE", (UINT64)EFI_DEVICE_ERROR);
    return EFI_DEVICE_ERROR;
  }

  return TestPlatformInstall ("HASHDXE", &gEfiHashProtocolGuid, &mTestHash);
}

}
