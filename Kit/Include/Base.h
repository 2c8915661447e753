/** @file
  Root include of the kit: processor binding, base types, status codes
  of the return-status space, variadic argument lists and small helpers.

  The layouts and values are those of the UEFI common data types
  (section "Common UEFI Data Types") for the x64 processor binding.
  Everything here is usable from freestanding module code and from the
  hosted C++20 emulated platform alike.
**/

#ifndef KIT_BASE_H_
#define KIT_BASE_H_

//
// Processor binding: x64 only.
//
#if !defined (__x86_64__) && !defined (_M_X64)
#error "The kit supports x64 only."
#endif

typedef unsigned long long  UINT64;
typedef long long           INT64;
typedef unsigned int        UINT32;
typedef int                 INT32;
typedef unsigned short      UINT16;
typedef short               INT16;
typedef unsigned char       UINT8;
typedef signed char         INT8;
typedef unsigned char       BOOLEAN;
typedef char                CHAR8;
typedef unsigned short      CHAR16;   // UCS-2 code unit, as in firmware builds
typedef UINT64              UINTN;
typedef INT64               INTN;

#define VOID  void

#define IN
#define OUT
#define OPTIONAL
#define CONST   const
#define STATIC  static

#define TRUE   ((BOOLEAN)(1==1))
#define FALSE  ((BOOLEAN)(0==1))

#ifndef NULL
#ifdef __cplusplus
#define NULL  nullptr
#else
#define NULL  ((VOID *) 0)
#endif
#endif

#define MAX_BIT      0x8000000000000000ULL
#define MAX_2_BITS   0xC000000000000000ULL
#define MAX_ADDRESS  0xFFFFFFFFFFFFFFFFULL
#define MAX_UINTN    ((UINTN)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INTN     ((INTN)0x7FFFFFFFFFFFFFFFULL)
#define MAX_UINT8    ((UINT8)0xFF)
#define MAX_UINT16   ((UINT16)0xFFFF)
#define MAX_UINT32   ((UINT32)0xFFFFFFFF)
#define MAX_UINT64   ((UINT64)0xFFFFFFFFFFFFFFFFULL)

//
// Calling convention of every UEFI interface: the Microsoft x64
// convention, in firmware builds and in host builds alike.
//
#if defined (__GNUC__) || defined (__clang__)
#define EFIAPI  __attribute__((ms_abi))
#else
#define EFIAPI
#endif

#define GLOBAL_REMOVE_IF_UNREFERENCED

#ifdef __cplusplus
#define STATIC_ASSERT  static_assert
#else
#define STATIC_ASSERT  _Static_assert
#endif

STATIC_ASSERT (sizeof (UINT8) == 1, "UINT8 is 1 byte");
STATIC_ASSERT (sizeof (UINT16) == 2, "UINT16 is 2 bytes");
STATIC_ASSERT (sizeof (UINT32) == 4, "UINT32 is 4 bytes");
STATIC_ASSERT (sizeof (UINT64) == 8, "UINT64 is 8 bytes");
STATIC_ASSERT (sizeof (UINTN) == sizeof (VOID *), "UINTN is pointer sized");
STATIC_ASSERT (sizeof (CHAR16) == 2, "CHAR16 is 2 bytes");
STATIC_ASSERT (sizeof (BOOLEAN) == 1, "BOOLEAN is 1 byte");

///
/// 128-bit buffer holding a GUID, in the UEFI byte order.
///
typedef struct {
  UINT32    Data1;
  UINT16    Data2;
  UINT16    Data3;
  UINT8     Data4[8];
} GUID;

STATIC_ASSERT (sizeof (GUID) == 16, "GUID is 16 bytes");

typedef UINT64  PHYSICAL_ADDRESS;

//
// Variadic argument lists. EFIAPI functions take their variadic
// arguments in the Microsoft x64 convention; the matching list type
// is the ms_abi one of the compiler.
//
#if defined (__GNUC__) || defined (__clang__)
typedef __builtin_ms_va_list  VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_ms_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)         ((TYPE)(__builtin_va_arg (Marker, TYPE)))
#define VA_END(Marker)               __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)         __builtin_ms_va_copy (Dest, Start)
#endif

///
/// A packed argument list: each argument widened to one 8-byte slot.
///
typedef UINTN  *BASE_LIST;

/// The slots an argument of TYPE takes (a count of UINTN, the unit of a
/// BASE_LIST).
#define _BASE_INT_SIZE_OF(TYPE)  ((sizeof (TYPE) + sizeof (UINTN) - 1) / sizeof (UINTN))
#define BASE_ARG(Marker, TYPE)   (*(TYPE *) ((Marker += _BASE_INT_SIZE_OF (TYPE)) - _BASE_INT_SIZE_OF (TYPE)))

#define OFFSET_OF(TYPE, Field)  ((UINTN) __builtin_offsetof (TYPE, Field))
#define ARRAY_SIZE(Array)       (sizeof (Array) / sizeof ((Array)[0]))

#define BASE_CR(Record, TYPE, Field)  ((TYPE *) ((CHAR8 *) (Record) - OFFSET_OF (TYPE, Field)))

#define ALIGN_VALUE(Value, Alignment)  ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1U)))
#define ALIGN_POINTER(Pointer, Alignment)  ((VOID *) (ALIGN_VALUE ((UINTN)(Pointer), (Alignment))))

#define MAX(a, b)  (((a) > (b)) ? (a) : (b))
#define MIN(a, b)  (((a) < (b)) ? (a) : (b))

#define SIGNATURE_16(A, B)                    ((A) | (B << 8))
#define SIGNATURE_32(A, B, C, D)              (SIGNATURE_16 (A, B) | (SIGNATURE_16 (C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H)  (SIGNATURE_32 (A, B, C, D) | ((UINT64) (SIGNATURE_32 (E, F, G, H)) << 32))

#define BIT0   0x00000001
#define BIT1   0x00000002
#define BIT2   0x00000004
#define BIT3   0x00000008
#define BIT4   0x00000010
#define BIT5   0x00000020
#define BIT6   0x00000040
#define BIT7   0x00000080
#define BIT15  0x00008000
#define BIT31  0x80000000

#define SIZE_1KB    0x00000400
#define SIZE_4KB    0x00001000
#define SIZE_64KB   0x00010000
#define SIZE_1MB    0x00100000
#define SIZE_2MB    0x00200000

//
// Return status of the base libraries; shares its values with EFI_STATUS.
//
typedef UINTN  RETURN_STATUS;

#define ENCODE_ERROR(StatusCode)    ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode)  ((RETURN_STATUS)(StatusCode))
#define RETURN_ERROR(StatusCode)    (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS               (RETURN_STATUS)(0)
#define RETURN_LOAD_ERROR            ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER     ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED           ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define RETURN_NOT_READY             ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR          ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED       ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL           ENCODE_ERROR (11)
#define RETURN_NO_MEDIA              ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED         ENCODE_ERROR (13)
#define RETURN_NOT_FOUND             ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED         ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE           ENCODE_ERROR (16)
#define RETURN_NO_MAPPING            ENCODE_ERROR (17)
#define RETURN_TIMEOUT               ENCODE_ERROR (18)
#define RETURN_NOT_STARTED           ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED       ENCODE_ERROR (20)
#define RETURN_ABORTED               ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR            ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR            ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR        ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION  ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION    ENCODE_ERROR (26)
#define RETURN_CRC_ERROR             ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA          ENCODE_ERROR (28)
#define RETURN_END_OF_FILE           ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE      ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA      ENCODE_ERROR (33)
#define RETURN_HTTP_ERROR            ENCODE_ERROR (35)

#define RETURN_WARN_UNKNOWN_GLYPH     ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE    ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE     ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL  ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA        ENCODE_WARNING (5)
#define RETURN_WARN_FILE_SYSTEM       ENCODE_WARNING (6)

//
// Return address of the current function, for diagnostics.
//
#define RETURN_ADDRESS(L)  ((VOID *) __builtin_return_address (L))

#endif
