/** @file
  Hash protocol and the hash
  algorithm identifiers.
**/

#ifndef KIT_PROTOCOL_HASH_H_
#define KIT_PROTOCOL_HASH_H_

#include <Uefi.h>

#define EFI_HASH_PROTOCOL_GUID \
  { 0xC5184932, 0xDBA5, 0x46DB, { 0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35 } }

#define EFI_HASH_ALGORITHM_SHA256_GUID \
  { 0x51AA59DE, 0xFDF2, 0x4EA3, { 0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9 } }

typedef struct _EFI_HASH_PROTOCOL  EFI_HASH_PROTOCOL;

typedef UINT8  EFI_MD5_HASH[16];
typedef UINT8  EFI_SHA1_HASH[20];
typedef UINT8  EFI_SHA224_HASH[28];
typedef UINT8  EFI_SHA256_HASH[32];
typedef UINT8  EFI_SHA384_HASH[48];
typedef UINT8  EFI_SHA512_HASH[64];

///
/// Where the digest goes: a pointer to a buffer of the algorithm's size.
///
typedef union {
  EFI_MD5_HASH       *Md5Hash;
  EFI_SHA1_HASH      *Sha1Hash;
  EFI_SHA224_HASH    *Sha224Hash;
  EFI_SHA256_HASH    *Sha256Hash;
  EFI_SHA384_HASH    *Sha384Hash;
  EFI_SHA512_HASH    *Sha512Hash;
} EFI_HASH_OUTPUT;

STATIC_ASSERT (sizeof (EFI_HASH_OUTPUT) == 8, "EFI_HASH_OUTPUT is one pointer");

typedef
EFI_STATUS
(EFIAPI *EFI_HASH_GET_HASH_SIZE)(
  IN CONST EFI_HASH_PROTOCOL  *This,
  IN CONST EFI_GUID           *HashAlgorithm,
  OUT UINTN                   *HashSize
  );

/**
  Hashes MessageSize bytes of Message into *Hash. With Extend TRUE the
  digest continues from the one already in *Hash.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_HASH_HASH)(
  IN CONST EFI_HASH_PROTOCOL  *This,
  IN CONST EFI_GUID           *HashAlgorithm,
  IN BOOLEAN                  Extend,
  IN CONST UINT8              *Message,
  IN UINT64                   MessageSize,
  IN OUT EFI_HASH_OUTPUT      *Hash
  );

struct _EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE    GetHashSize;
  EFI_HASH_HASH             Hash;
};

STATIC_ASSERT (sizeof (EFI_HASH_PROTOCOL) == 16, "EFI_HASH_PROTOCOL has 2 members");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiHashProtocolGuid;
extern EFI_GUID  gEfiHashAlgorithmSha256Guid;

#ifdef __cplusplus
}
#endif

#endif
