/*
 * PKCS#11 v2.20 (Cryptoki) declarations of the ZEMO DOVI token library,
 * with the vendor-defined values it uses and the 69th function
 * C_ModifyTokenLabel. Plain C so that C callers can use it too.
 */
#ifndef ZEMO_DOVI_CRYPTOKI_H
#define ZEMO_DOVI_CRYPTOKI_H

#include <stdint.h>

/* ---- ABI: the one place that differs per platform ---------------------- */
#if defined(_WIN32)
/* 32-bit Windows: 32-bit CK_ULONG, structures packed to one byte, cdecl. */
#define CK_CALL_SPEC __cdecl
/* The DLL's exports are exactly the names of its .def file. */
#define CK_EXPORT_SPEC
/* unsigned long is 32 bits on Windows, as the standard's headers have it. */
typedef unsigned long CK_ULONG;
/* Stays 32 bits wide on Windows whatever the pointer size, so code must not assume that a CK_LONG
   or CK_ULONG can hold a pointer there. */
typedef long CK_LONG;
#pragma pack(push, 1)
#else
/* Unix: the platform's own layout, as pkcs11-tool, NSS and Java expect. */
#define CK_CALL_SPEC
/* Marks the prototypes made at the end of this header as visible even when the library is built
   with hidden default visibility. Without it, such a build would leave a caller's dlsym with no C_
   entry points to find. */
#define CK_EXPORT_SPEC __attribute__((visibility("default")))
/* As wide as a pointer on the usual Unix targets: 4 bytes in a 32-bit build and 8 bytes in a
   64-bit one. Structure sizes and the length of numeric attribute values follow it, so take
   sizeof(CK_ULONG) and never write 4 by hand. */
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
#endif

#ifndef NULL_PTR
/* A plain integer 0, which C and C++ both accept where a pointer is expected. In a variadic call
   it would travel as an int, so cast it there. The guard above keeps a definition the including
   program already made. */
#define NULL_PTR 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types ------------------------------------------------------- */
typedef unsigned char CK_BYTE;
/* The character types are unsigned bytes, so a C string literal needs a cast before it can be
   passed as a PIN or a label. Lengths are passed separately, or the field has a fixed size;
   nothing relies on a closing NUL. */
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
/* One byte, unlike the numeric attribute types. A flag such as CKA_TOKEN is passed with ulValueLen
   1, while CKA_CLASS needs sizeof(CK_ULONG), which is 8 on 64-bit Unix. */
typedef CK_BYTE CK_BBOOL;
typedef CK_ULONG CK_FLAGS;
typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef void *CK_VOID_PTR;
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

/* This is an int constant. To put it in a template, store it in a CK_BBOOL first: the address and
   sizeof of an int would give the attribute a length of 4 and not 1. */
#define CK_FALSE 0
#define CK_TRUE 1
/* The cast comes before the complement so that the bits of a whole CK_ULONG are set: 0xFFFFFFFF at
   32 bits, sixteen F digits at 64. Copying it into a narrower type loses the match. Test for it
   before using ulValueLen as a length, or a failed attribute looks like a huge one. */
#define CK_UNAVAILABLE_INFORMATION (~(CK_ULONG)0)
/* Zero in a session limit means no practical limit, not that no session may be opened. Check for
   it before comparing a count with the limit. */
#define CK_EFFECTIVELY_INFINITE 0UL
/* Zero never names a session or an object, so it serves as the initial value of a handle variable
   and as the mark for no handle. */
#define CK_INVALID_HANDLE 0UL

/* Unsigned, so a failure is never negative. Compare with CKR_OK; a test such as rv < 0 can never
   be true. */
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
/* Slot IDs, session handles, object handles, classes and mechanism types are all the same CK_ULONG
   to the compiler. Swapping a slot ID and a session handle in a call compiles without a warning,
   so argument order has to be checked by eye. */
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS *CK_OBJECT_CLASS_PTR;
typedef CK_ULONG CK_HW_FEATURE_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;

/* ---- structures -------------------------------------------------------- */
typedef struct CK_VERSION {
    /* The two bytes are separate numbers, and minor counts hundredths: version 2.20 is major 2,
       minor 20. Compare major first, then minor. */
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION *CK_VERSION_PTR;

typedef struct CK_INFO {
    /* The size depends on packing. On Windows the fields are adjacent: 2 + 32 + 4 + 32 + 2 = 72
       bytes. On 64-bit Unix, flags is aligned from offset 34 to 40 and the end is padded, which
       gives 88 bytes. Both sides of a call must therefore be built with the same layout. */
    CK_VERSION cryptokiVersion;
    /* Text fields of this kind are padded with blanks to their full width and carry no closing
       NUL. Read exactly 32 bytes and trim the blanks; strlen or %s would run on into flags. */
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO *CK_INFO_PTR;

typedef struct CK_SLOT_INFO {
    /* The two text fields fill 96 bytes, a multiple of 8, so flags needs no padding in front of it
       on 64-bit Unix. The two versions after it end at 108 and the structure is padded to 112;
       packed on Windows it is 104 bytes. */
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

typedef struct CK_TOKEN_INFO {
    /* The label has 32 bytes, padded with blanks and not NUL-terminated. C_InitToken and
       C_ModifyTokenLabel take pLabel without a length, so a caller must supply a buffer of this
       full width, not a short C string. */
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    /* The session counts and the memory sizes below can hold CK_UNAVAILABLE_INFORMATION when the
       token does not tell. The two maxima can also be CK_EFFECTIVELY_INFINITE. Rule out both
       special values before doing arithmetic. */
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    /* The maximum comes before the minimum. An initialiser written by position in the more usual
       min, max order would swap the two PIN limits without a compiler error. */
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    /* Sixteen digit characters without a NUL, with meaning only when CKF_CLOCK_ON_TOKEN is set in
       flags. With the packed layout the structure ends here at 96 + 11 * 4 + 4 + 16 = 160 bytes;
       on 64-bit Unix it is 208 with the tail padding. */
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    /* Holds one of the CKS_ values, which are numbers to compare with ==. The flags field next to
       it holds bits, CKF_RW_SESSION and CKF_SERIAL_SESSION, to test with &. */
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    /* Points to memory of the caller, so that memory has to outlive the call. NULL in
       C_GetAttributeValue asks only for the length: the caller then allocates that many bytes and
       calls again, as CheckReadBack does in fuzz_templates.cpp. */
    CK_VOID_PTR pValue;
    /* In bytes, not elements. For C_GetAttributeValue it works both ways: it goes in as the room
       at pValue and comes back as the length of the value, so it must be set again before the same
       entry is used for another read. */
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

typedef struct CK_DATE {
    /* Eight digit characters without separators or a NUL: 9 March 2024 is "2024", "03", "09".
       There are only byte arrays here, so the structure is 8 bytes on both layouts. */
    CK_CHAR year[4];
    CK_CHAR month[2];
    CK_CHAR day[2];
} CK_DATE;

typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    /* A mechanism without a parameter has NULL here and 0 in the length, as the key pair
       mechanisms in fuzz_templates.cpp are passed. For a CBC mechanism this points to the initial
       vector, one cipher block long: 8 bytes for DES, 16 for AES. */
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

typedef struct CK_MECHANISM_INFO {
    /* The unit depends on the mechanism: RSA sizes are in bits, while AES sizes are in bytes. The
       two limits cannot be compared across mechanisms without knowing which unit applies. */
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

/* The calling convention stands inside the parentheses because it belongs to the function pointed
   to. A callback built with another convention than __cdecl on 32-bit Windows would leave the
   stack unbalanced after the call. */
typedef CK_RV(CK_CALL_SPEC *CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                       CK_VOID_PTR pApplication);
/* Takes a pointer to a pointer because the callback hands the new mutex back through it. The other
   three callbacks receive that mutex by value. */
typedef CK_RV(CK_CALL_SPEC *CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV(CK_CALL_SPEC *CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL_SPEC *CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL_SPEC *CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

typedef struct CK_C_INITIALIZE_ARGS {
    /* The four callbacks are given together or all left NULL; a partial set is an argument error
       in Cryptoki. With all four NULL, CKF_OS_LOCKING_OK in flags lets the library use the locks
       of the operating system. */
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    /* Must be NULL. C_Initialize takes this structure as a plain CK_VOID_PTR, so the compiler does
       not notice if the wrong structure is passed, and leftover bytes in this field would be seen
       by the library. */
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

/* ---- flags ------------------------------------------------------------- */
#define CKF_TOKEN_PRESENT 0x00000001UL
/* The CKF_ names form separate groups that reuse the same bits. The value 2 is
   CKF_REMOVABLE_DEVICE in a slot, CKF_WRITE_PROTECTED in a token, CKF_RW_SESSION in a session and
   CKF_OS_LOCKING_OK at initialisation. Pick the name by the structure or call the flags belong to. */
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL

#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
/* The four user PIN bits and the four security officer bits below have the same order, four places
   apart: 0x00010000 << 4 is 0x00100000, the matching CKF_SO_PIN_COUNT_LOW. */
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL

#define CKF_RW_SESSION 0x00000002UL
/* Cryptoki requires this bit in every C_OpenSession call, since parallel sessions are a dropped
   feature with their own error, CKR_SESSION_PARALLEL_NOT_SUPPORTED. A read-write session is thus
   opened with 2 | 4 = 6, and a read-only one with 4. */
#define CKF_SERIAL_SESSION 0x00000004UL

#define CKF_HW 0x00000001UL
/* From here the bits tell which operations a mechanism can be used for, and they combine: one that
   signs and verifies has 0x0800 | 0x2000 = 0x2800. Test each bit by itself, since comparing the
   whole word fails as soon as CKF_HW is also set. */
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_SIGN_RECOVER 0x00001000UL
#define CKF_VERIFY 0x00002000UL
#define CKF_VERIFY_RECOVER 0x00004000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_WRAP 0x00020000UL
#define CKF_UNWRAP 0x00040000UL
#define CKF_DERIVE 0x00080000UL
/* The elliptic curve bits have the same values as security officer PIN bits of a token: this one
   equals CKF_SO_PIN_COUNT_LOW. They apply only to CK_MECHANISM_INFO. */
#define CKF_EC_F_P 0x00100000UL
#define CKF_EC_F_2M 0x00200000UL
#define CKF_EC_ECPARAMETERS 0x00400000UL
#define CKF_EC_NAMEDCURVE 0x00800000UL
#define CKF_EC_UNCOMPRESS 0x01000000UL
#define CKF_EC_COMPRESS 0x02000000UL
#define CKF_EXTENSION 0x80000000UL

#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
#define CKF_OS_LOCKING_OK 0x00000002UL
/* Belongs to C_WaitForSlotEvent, not to C_Initialize, although it has the same value as
   CKF_LIBRARY_CANT_CREATE_OS_THREADS. With it the wait returns at once, with CKR_NO_EVENT if
   nothing has happened. */
#define CKF_DONT_BLOCK 0x00000001UL
/* Not a flag of a structure but a bit inside an attribute type. It marks a type whose value is an
   array, as in CKA_WRAP_TEMPLATE. */
#define CKF_ARRAY_ATTRIBUTE 0x40000000UL

/* ---- users, states, notifications --------------------------------------- */
#define CKU_SO 0UL
#define CKU_USER 1UL
/* Used to log in again for one operation with a key that has CKA_ALWAYS_AUTHENTICATE set, after
   the operation was initialised. It does not replace the normal CKU_USER login. */
#define CKU_CONTEXT_SPECIFIC 2UL

/* The states are plain numbers, not bits, and have no order worth testing with < or >. There is no
   read-only state for the security officer, because that login needs all sessions to be
   read-write; CKR_SESSION_READ_ONLY_EXISTS reports the conflict. */
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL

#define CKN_SURRENDER 0UL

/* ---- object classes, hardware features, key and certificate types ------- */
#define CKO_DATA 0x00000000UL
/* Class 0, CKO_DATA, is a real class, so a zeroed variable cannot stand for an unknown one. The
   checks in fuzz_templates.cpp start from ~CK_OBJECT_CLASS(0) for that reason. */
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
#define CKO_MECHANISM 0x00000007UL
#define CKO_VENDOR_DEFINED 0x80000000UL

#define CKH_MONOTONIC_COUNTER 0x00000001UL
#define CKH_CLOCK 0x00000002UL
#define CKH_USER_INTERFACE 0x00000003UL
#define CKH_VENDOR_DEFINED 0x80000000UL

/* Zero is a valid key type. A key type variable that was cleared and never filled in reads as RSA,
   so test the result of the call and not the value. */
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_EC 0x00000003UL
#define CKK_X9_42_DH 0x00000004UL
#define CKK_KEA 0x00000005UL
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_RC2 0x00000011UL
#define CKK_RC4 0x00000012UL
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_CAST 0x00000016UL
#define CKK_CAST3 0x00000017UL
#define CKK_CAST128 0x00000018UL
#define CKK_RC5 0x00000019UL
#define CKK_IDEA 0x0000001AUL
#define CKK_SKIPJACK 0x0000001BUL
#define CKK_BATON 0x0000001CUL
#define CKK_JUNIPER 0x0000001DUL
#define CKK_CDMF 0x0000001EUL
#define CKK_AES 0x0000001FUL
#define CKK_BLOWFISH 0x00000020UL
#define CKK_TWOFISH 0x00000021UL
#define CKK_VENDOR_DEFINED 0x80000000UL

#define CKC_X_509 0x00000000UL
#define CKC_X_509_ATTR_CERT 0x00000001UL
#define CKC_WTLS 0x00000002UL
#define CKC_VENDOR_DEFINED 0x80000000UL

/* ---- attribute types --------------------------------------------------- */
#define CKA_CLASS 0x00000000UL
/* Tells a token object, which outlasts the session, from a session object, which goes when its
   session closes. The value is a single CK_BBOOL byte. */
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
/* What the bytes are depends on the class: the encoded certificate for CKO_CERTIFICATE, the key
   itself for CKO_SECRET_KEY. Look at CKA_CLASS before interpreting them. */
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_AC_ISSUER 0x00000083UL
#define CKA_OWNER 0x00000084UL
#define CKA_ATTR_TYPES 0x00000085UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_CERTIFICATE_CATEGORY 0x00000087UL
#define CKA_JAVA_MIDP_SECURITY_DOMAIN 0x00000088UL
#define CKA_URL 0x00000089UL
#define CKA_HASH_OF_SUBJECT_PUBLIC_KEY 0x0000008AUL
#define CKA_HASH_OF_ISSUER_PUBLIC_KEY 0x0000008BUL
#define CKA_CHECK_VALUE 0x00000090UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
/* By convention a public key, its private key and its certificate share the same CKA_ID, and
   applications pair them up by it. Changing it on one of the objects alone breaks that link. */
#define CKA_ID 0x00000102UL
/* When this is true, or CKA_EXTRACTABLE is false, the secret parts of a key cannot be read:
   C_GetAttributeValue answers CKR_ATTRIBUTE_SENSITIVE and sets the length to
   CK_UNAVAILABLE_INFORMATION. */
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
/* RSA numbers are passed as byte strings with the most significant byte first, whatever the byte
   order of the machine. CKA_MODULUS_BITS is different: a CK_ULONG in native order. A value of 2048
   there means a modulus of 256 bytes. */
#define CKA_MODULUS 0x00000120UL
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_PRIME_BITS 0x00000133UL
#define CKA_SUB_PRIME_BITS 0x00000134UL
#define CKA_VALUE_BITS 0x00000160UL
/* Counts bytes, as a CK_ULONG, whereas CKA_VALUE_BITS counts bits: a 128-bit AES key is requested
   with 16. */
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
/* This and CKA_ALWAYS_SENSITIVE record the past of a key, not its present setting. The token works
   them out, so they are not something a template may choose. */
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
#define CKA_EC_PARAMS 0x00000180UL
/* The point is wrapped in a DER OCTET STRING. An uncompressed point on a 256-bit curve has 1 + 32
   + 32 = 65 bytes, and with the tag and length in front (04 41) the attribute value has 67. */
#define CKA_EC_POINT 0x00000181UL
#define CKA_SECONDARY_AUTH 0x00000200UL
#define CKA_AUTH_PIN_FLAGS 0x00000201UL
#define CKA_ALWAYS_AUTHENTICATE 0x00000202UL
#define CKA_WRAP_WITH_TRUSTED 0x00000210UL
/* Gives 0x40000211. The parentheses matter: == binds tighter than |, so without them type ==
   CKA_WRAP_TEMPLATE would compare with the flag alone and then OR in 0x211, which is true for any
   type. */
#define CKA_WRAP_TEMPLATE (CKF_ARRAY_ATTRIBUTE | 0x00000211UL)
#define CKA_UNWRAP_TEMPLATE (CKF_ARRAY_ATTRIBUTE | 0x00000212UL)
#define CKA_OTP_FORMAT 0x00000220UL
#define CKA_OTP_LENGTH 0x00000221UL
#define CKA_OTP_TIME_INTERVAL 0x00000222UL
#define CKA_OTP_USER_FRIENDLY_MODE 0x00000223UL
#define CKA_OTP_CHALLENGE_REQUIREMENT 0x00000224UL
#define CKA_OTP_TIME_REQUIREMENT 0x00000225UL
#define CKA_OTP_COUNTER_REQUIREMENT 0x00000226UL
#define CKA_OTP_PIN_REQUIREMENT 0x00000227UL
#define CKA_OTP_USER_IDENTIFIER 0x0000022AUL
#define CKA_OTP_SERVICE_IDENTIFIER 0x0000022BUL
#define CKA_OTP_SERVICE_LOGO 0x0000022CUL
#define CKA_OTP_SERVICE_LOGO_TYPE 0x0000022DUL
#define CKA_OTP_COUNTER 0x0000022EUL
#define CKA_OTP_TIME 0x0000022FUL
#define CKA_HW_FEATURE_TYPE 0x00000300UL
#define CKA_RESET_ON_INIT 0x00000301UL
#define CKA_HAS_RESET 0x00000302UL
#define CKA_PIXEL_X 0x00000400UL
#define CKA_PIXEL_Y 0x00000401UL
#define CKA_RESOLUTION 0x00000402UL
#define CKA_CHAR_ROWS 0x00000403UL
#define CKA_CHAR_COLUMNS 0x00000404UL
#define CKA_COLOR 0x00000405UL
#define CKA_BITS_PER_PIXEL 0x00000406UL
#define CKA_CHAR_SETS 0x00000480UL
#define CKA_ENCODING_METHODS 0x00000481UL
#define CKA_MIME_TYPES 0x00000482UL
#define CKA_MECHANISM_TYPE 0x00000500UL
#define CKA_REQUIRED_CMS_ATTRIBUTES 0x00000501UL
#define CKA_DEFAULT_CMS_ATTRIBUTES 0x00000502UL
#define CKA_SUPPORTED_CMS_ATTRIBUTES 0x00000503UL
/* The array bit is set here too, giving 0x40000600, but the elements are CK_MECHANISM_TYPE values
   and not CK_ATTRIBUTE entries. The element count is ulValueLen / sizeof(CK_MECHANISM_TYPE). */
#define CKA_ALLOWED_MECHANISMS (CKF_ARRAY_ATTRIBUTE | 0x00000600UL)
#define CKA_VENDOR_DEFINED 0x80000000UL

/* ---- mechanism types --------------------------------------------------- */
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
/* Pads and signs the bytes it is given without hashing them, so the caller supplies the encoded
   digest. The combined forms such as CKM_SHA256_RSA_PKCS take the message and hash it themselves;
   giving them a digest would hash twice. */
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_RSA_9796 0x00000002UL
#define CKM_RSA_X_509 0x00000003UL
#define CKM_MD2_RSA_PKCS 0x00000004UL
#define CKM_MD5_RSA_PKCS 0x00000005UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_RIPEMD128_RSA_PKCS 0x00000007UL
#define CKM_RIPEMD160_RSA_PKCS 0x00000008UL
#define CKM_RSA_PKCS_OAEP 0x00000009UL
#define CKM_RSA_X9_31_KEY_PAIR_GEN 0x0000000AUL
#define CKM_RSA_X9_31 0x0000000BUL
#define CKM_SHA1_RSA_X9_31 0x0000000CUL
#define CKM_RSA_PKCS_PSS 0x0000000DUL
#define CKM_SHA1_RSA_PKCS_PSS 0x0000000EUL
#define CKM_DSA_KEY_PAIR_GEN 0x00000010UL
#define CKM_DSA 0x00000011UL
#define CKM_DSA_SHA1 0x00000012UL
#define CKM_DH_PKCS_KEY_PAIR_GEN 0x00000020UL
#define CKM_DH_PKCS_DERIVE 0x00000021UL
#define CKM_X9_42_DH_KEY_PAIR_GEN 0x00000030UL
#define CKM_X9_42_DH_DERIVE 0x00000031UL
#define CKM_X9_42_DH_HYBRID_DERIVE 0x00000032UL
#define CKM_X9_42_MQV_DERIVE 0x00000033UL
#define CKM_SHA256_RSA_PKCS 0x00000040UL
#define CKM_SHA384_RSA_PKCS 0x00000041UL
#define CKM_SHA512_RSA_PKCS 0x00000042UL
#define CKM_SHA256_RSA_PKCS_PSS 0x00000043UL
#define CKM_SHA384_RSA_PKCS_PSS 0x00000044UL
#define CKM_SHA512_RSA_PKCS_PSS 0x00000045UL
/* The SHA-224 forms have higher numbers than the SHA-512 ones, so the digest size cannot be
   derived from the order of these values. Use an explicit table or switch. */
#define CKM_SHA224_RSA_PKCS 0x00000046UL
#define CKM_SHA224_RSA_PKCS_PSS 0x00000047UL
#define CKM_RC2_KEY_GEN 0x00000100UL
#define CKM_RC2_ECB 0x00000101UL
#define CKM_RC2_CBC 0x00000102UL
#define CKM_RC2_MAC 0x00000103UL
#define CKM_RC2_MAC_GENERAL 0x00000104UL
#define CKM_RC2_CBC_PAD 0x00000105UL
#define CKM_RC4_KEY_GEN 0x00000110UL
#define CKM_RC4 0x00000111UL
#define CKM_DES_KEY_GEN 0x00000120UL
#define CKM_DES_ECB 0x00000121UL
#define CKM_DES_CBC 0x00000122UL
#define CKM_DES_MAC 0x00000123UL
#define CKM_DES_MAC_GENERAL 0x00000124UL
/* The _PAD forms always add 1 to 8 bytes of padding to reach a full DES block, so 13 bytes become
   16 and 16 bytes become 24. Plain CKM_DES_CBC accepts only whole blocks and keeps the length. */
#define CKM_DES_CBC_PAD 0x00000125UL
#define CKM_DES2_KEY_GEN 0x00000130UL
/* Makes a single secret key, so it belongs with C_GenerateKey. The key pair step of
   fuzz_templates.cpp also picks it at times, to pass C_GenerateKeyPair a mechanism of the wrong
   kind. */
#define CKM_DES3_KEY_GEN 0x00000131UL
#define CKM_DES3_ECB 0x00000132UL
#define CKM_DES3_CBC 0x00000133UL
#define CKM_DES3_MAC 0x00000134UL
#define CKM_DES3_MAC_GENERAL 0x00000135UL
#define CKM_DES3_CBC_PAD 0x00000136UL
#define CKM_CDMF_KEY_GEN 0x00000140UL
#define CKM_CDMF_ECB 0x00000141UL
#define CKM_CDMF_CBC 0x00000142UL
#define CKM_CDMF_MAC 0x00000143UL
#define CKM_CDMF_MAC_GENERAL 0x00000144UL
#define CKM_CDMF_CBC_PAD 0x00000145UL
#define CKM_DES_OFB64 0x00000150UL
#define CKM_DES_OFB8 0x00000151UL
#define CKM_DES_CFB64 0x00000152UL
#define CKM_DES_CFB8 0x00000153UL
#define CKM_MD2 0x00000200UL
#define CKM_MD2_HMAC 0x00000201UL
#define CKM_MD2_HMAC_GENERAL 0x00000202UL
#define CKM_MD5 0x00000210UL
#define CKM_MD5_HMAC 0x00000211UL
#define CKM_MD5_HMAC_GENERAL 0x00000212UL
#define CKM_SHA_1 0x00000220UL
#define CKM_SHA_1_HMAC 0x00000221UL
/* The _GENERAL forms take the wanted output length as a CK_ULONG parameter, while the plain forms
   need no parameter and give the full 20 bytes of SHA-1. */
#define CKM_SHA_1_HMAC_GENERAL 0x00000222UL
#define CKM_RIPEMD128 0x00000230UL
#define CKM_RIPEMD128_HMAC 0x00000231UL
#define CKM_RIPEMD128_HMAC_GENERAL 0x00000232UL
#define CKM_RIPEMD160 0x00000240UL
#define CKM_RIPEMD160_HMAC 0x00000241UL
#define CKM_RIPEMD160_HMAC_GENERAL 0x00000242UL
#define CKM_SHA256 0x00000250UL
#define CKM_SHA256_HMAC 0x00000251UL
#define CKM_SHA256_HMAC_GENERAL 0x00000252UL
#define CKM_SHA224 0x00000255UL
#define CKM_SHA224_HMAC 0x00000256UL
#define CKM_SHA224_HMAC_GENERAL 0x00000257UL
#define CKM_SHA384 0x00000260UL
#define CKM_SHA384_HMAC 0x00000261UL
#define CKM_SHA384_HMAC_GENERAL 0x00000262UL
#define CKM_SHA512 0x00000270UL
#define CKM_SHA512_HMAC 0x00000271UL
#define CKM_SHA512_HMAC_GENERAL 0x00000272UL
#define CKM_SECURID_KEY_GEN 0x00000280UL
#define CKM_SECURID 0x00000282UL
#define CKM_HOTP_KEY_GEN 0x00000290UL
#define CKM_HOTP 0x00000291UL
#define CKM_ACTI 0x000002A0UL
#define CKM_ACTI_KEY_GEN 0x000002A1UL
#define CKM_CAST_KEY_GEN 0x00000300UL
#define CKM_CAST_ECB 0x00000301UL
#define CKM_CAST_CBC 0x00000302UL
#define CKM_CAST_MAC 0x00000303UL
#define CKM_CAST_MAC_GENERAL 0x00000304UL
#define CKM_CAST_CBC_PAD 0x00000305UL
#define CKM_CAST3_KEY_GEN 0x00000310UL
#define CKM_CAST3_ECB 0x00000311UL
#define CKM_CAST3_CBC 0x00000312UL
#define CKM_CAST3_MAC 0x00000313UL
#define CKM_CAST3_MAC_GENERAL 0x00000314UL
#define CKM_CAST3_CBC_PAD 0x00000315UL
#define CKM_CAST5_KEY_GEN 0x00000320UL
#define CKM_CAST5_ECB 0x00000321UL
#define CKM_CAST5_CBC 0x00000322UL
#define CKM_CAST5_MAC 0x00000323UL
#define CKM_CAST5_MAC_GENERAL 0x00000324UL
#define CKM_CAST5_CBC_PAD 0x00000325UL
#define CKM_RC5_KEY_GEN 0x00000330UL
#define CKM_RC5_ECB 0x00000331UL
#define CKM_RC5_CBC 0x00000332UL
#define CKM_RC5_MAC 0x00000333UL
#define CKM_RC5_MAC_GENERAL 0x00000334UL
#define CKM_RC5_CBC_PAD 0x00000335UL
#define CKM_IDEA_KEY_GEN 0x00000340UL
#define CKM_IDEA_ECB 0x00000341UL
#define CKM_IDEA_CBC 0x00000342UL
#define CKM_IDEA_MAC 0x00000343UL
#define CKM_IDEA_MAC_GENERAL 0x00000344UL
#define CKM_IDEA_CBC_PAD 0x00000345UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x00000350UL
#define CKM_CONCATENATE_BASE_AND_KEY 0x00000360UL
#define CKM_CONCATENATE_BASE_AND_DATA 0x00000362UL
#define CKM_CONCATENATE_DATA_AND_BASE 0x00000363UL
#define CKM_XOR_BASE_AND_DATA 0x00000364UL
#define CKM_EXTRACT_KEY_FROM_KEY 0x00000365UL
#define CKM_SSL3_PRE_MASTER_KEY_GEN 0x00000370UL
#define CKM_SSL3_MASTER_KEY_DERIVE 0x00000371UL
#define CKM_SSL3_KEY_AND_MAC_DERIVE 0x00000372UL
#define CKM_SSL3_MASTER_KEY_DERIVE_DH 0x00000373UL
#define CKM_TLS_PRE_MASTER_KEY_GEN 0x00000374UL
#define CKM_TLS_MASTER_KEY_DERIVE 0x00000375UL
#define CKM_TLS_KEY_AND_MAC_DERIVE 0x00000376UL
#define CKM_TLS_MASTER_KEY_DERIVE_DH 0x00000377UL
#define CKM_TLS_PRF 0x00000378UL
#define CKM_SSL3_MD5_MAC 0x00000380UL
#define CKM_SSL3_SHA1_MAC 0x00000381UL
#define CKM_MD5_KEY_DERIVATION 0x00000390UL
#define CKM_MD2_KEY_DERIVATION 0x00000391UL
#define CKM_SHA1_KEY_DERIVATION 0x00000392UL
#define CKM_SHA256_KEY_DERIVATION 0x00000393UL
#define CKM_SHA384_KEY_DERIVATION 0x00000394UL
#define CKM_SHA512_KEY_DERIVATION 0x00000395UL
#define CKM_SHA224_KEY_DERIVATION 0x00000396UL
#define CKM_PBE_MD2_DES_CBC 0x000003A0UL
#define CKM_PBE_MD5_DES_CBC 0x000003A1UL
#define CKM_PBE_MD5_CAST_CBC 0x000003A2UL
#define CKM_PBE_MD5_CAST3_CBC 0x000003A3UL
#define CKM_PBE_MD5_CAST5_CBC 0x000003A4UL
#define CKM_PBE_SHA1_CAST5_CBC 0x000003A5UL
#define CKM_PBE_SHA1_RC4_128 0x000003A6UL
#define CKM_PBE_SHA1_RC4_40 0x000003A7UL
#define CKM_PBE_SHA1_DES3_EDE_CBC 0x000003A8UL
#define CKM_PBE_SHA1_DES2_EDE_CBC 0x000003A9UL
#define CKM_PBE_SHA1_RC2_128_CBC 0x000003AAUL
#define CKM_PBE_SHA1_RC2_40_CBC 0x000003ABUL
#define CKM_PKCS5_PBKD2 0x000003B0UL
#define CKM_PBA_SHA1_WITH_SHA1_HMAC 0x000003C0UL
#define CKM_WTLS_PRE_MASTER_KEY_GEN 0x000003D0UL
#define CKM_WTLS_MASTER_KEY_DERIVE 0x000003D1UL
#define CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC 0x000003D2UL
#define CKM_WTLS_PRF 0x000003D3UL
#define CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE 0x000003D4UL
#define CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE 0x000003D5UL
#define CKM_KEY_WRAP_LYNKS 0x00000400UL
#define CKM_KEY_WRAP_SET_OAEP 0x00000401UL
#define CKM_CMS_SIG 0x00000500UL
#define CKM_KIP_DERIVE 0x00000510UL
#define CKM_KIP_WRAP 0x00000511UL
#define CKM_KIP_MAC 0x00000512UL
#define CKM_CAMELLIA_KEY_GEN 0x00000550UL
#define CKM_CAMELLIA_ECB 0x00000551UL
#define CKM_CAMELLIA_CBC 0x00000552UL
#define CKM_CAMELLIA_MAC 0x00000553UL
#define CKM_CAMELLIA_MAC_GENERAL 0x00000554UL
#define CKM_CAMELLIA_CBC_PAD 0x00000555UL
#define CKM_CAMELLIA_ECB_ENCRYPT_DATA 0x00000556UL
#define CKM_CAMELLIA_CBC_ENCRYPT_DATA 0x00000557UL
#define CKM_CAMELLIA_CTR 0x00000558UL
#define CKM_ARIA_KEY_GEN 0x00000560UL
#define CKM_ARIA_ECB 0x00000561UL
#define CKM_ARIA_CBC 0x00000562UL
#define CKM_ARIA_MAC 0x00000563UL
#define CKM_ARIA_MAC_GENERAL 0x00000564UL
#define CKM_ARIA_CBC_PAD 0x00000565UL
#define CKM_ARIA_ECB_ENCRYPT_DATA 0x00000566UL
#define CKM_ARIA_CBC_ENCRYPT_DATA 0x00000567UL
#define CKM_SKIPJACK_KEY_GEN 0x00001000UL
#define CKM_SKIPJACK_ECB64 0x00001001UL
#define CKM_SKIPJACK_CBC64 0x00001002UL
#define CKM_SKIPJACK_OFB64 0x00001003UL
#define CKM_SKIPJACK_CFB64 0x00001004UL
#define CKM_SKIPJACK_CFB32 0x00001005UL
#define CKM_SKIPJACK_CFB16 0x00001006UL
#define CKM_SKIPJACK_CFB8 0x00001007UL
#define CKM_SKIPJACK_WRAP 0x00001008UL
#define CKM_SKIPJACK_PRIVATE_WRAP 0x00001009UL
#define CKM_SKIPJACK_RELAYX 0x0000100AUL
#define CKM_KEA_KEY_PAIR_GEN 0x00001010UL
#define CKM_KEA_KEY_DERIVE 0x00001011UL
#define CKM_FORTEZZA_TIMESTAMP 0x00001020UL
#define CKM_BATON_KEY_GEN 0x00001030UL
#define CKM_BATON_ECB128 0x00001031UL
#define CKM_BATON_ECB96 0x00001032UL
#define CKM_BATON_CBC128 0x00001033UL
#define CKM_BATON_COUNTER 0x00001034UL
#define CKM_BATON_SHUFFLE 0x00001035UL
#define CKM_BATON_WRAP 0x00001036UL
#define CKM_EC_KEY_PAIR_GEN 0x00001040UL
/* Signs a digest the caller has already computed; CKM_ECDSA_SHA1 hashes the message first. The
   signature is r followed by s, each padded to the same length, not the DER form that X.509 uses. */
#define CKM_ECDSA 0x00001041UL
#define CKM_ECDSA_SHA1 0x00001042UL
#define CKM_ECDH1_DERIVE 0x00001050UL
#define CKM_ECDH1_COFACTOR_DERIVE 0x00001051UL
#define CKM_ECMQV_DERIVE 0x00001052UL
#define CKM_JUNIPER_KEY_GEN 0x00001060UL
#define CKM_JUNIPER_ECB128 0x00001061UL
#define CKM_JUNIPER_CBC128 0x00001062UL
#define CKM_JUNIPER_COUNTER 0x00001063UL
#define CKM_JUNIPER_SHUFFLE 0x00001064UL
#define CKM_JUNIPER_WRAP 0x00001065UL
#define CKM_FASTHASH 0x00001070UL
#define CKM_AES_KEY_GEN 0x00001080UL
#define CKM_AES_ECB 0x00001081UL
#define CKM_AES_CBC 0x00001082UL
#define CKM_AES_MAC 0x00001083UL
#define CKM_AES_MAC_GENERAL 0x00001084UL
#define CKM_AES_CBC_PAD 0x00001085UL
/* Needs a parameter structure with the counter width and the first counter block. This header
   declares none, so a caller has to supply the definition itself. */
#define CKM_AES_CTR 0x00001086UL
#define CKM_BLOWFISH_KEY_GEN 0x00001090UL
#define CKM_BLOWFISH_CBC 0x00001091UL
#define CKM_TWOFISH_KEY_GEN 0x00001092UL
#define CKM_TWOFISH_CBC 0x00001093UL
/* Despite the name, the _ENCRYPT_DATA mechanisms belong to C_DeriveKey: the encrypted data becomes
   the value of a new key and is not returned to the caller. */
#define CKM_DES_ECB_ENCRYPT_DATA 0x00001100UL
#define CKM_DES_CBC_ENCRYPT_DATA 0x00001101UL
#define CKM_DES3_ECB_ENCRYPT_DATA 0x00001102UL
#define CKM_DES3_CBC_ENCRYPT_DATA 0x00001103UL
#define CKM_AES_ECB_ENCRYPT_DATA 0x00001104UL
#define CKM_AES_CBC_ENCRYPT_DATA 0x00001105UL
#define CKM_DSA_PARAMETER_GEN 0x00002000UL
#define CKM_DH_PKCS_PARAMETER_GEN 0x00002001UL
#define CKM_X9_42_DH_PARAMETER_GEN 0x00002002UL
#define CKM_VENDOR_DEFINED 0x80000000UL

/* ---- result codes ------------------------------------------------------ */
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
/* A general refusal. The cleanup in fuzz_templates.cpp relies on this exact value: a key whose
   destruction answers it is tried again in a later pass, after other objects have gone. */
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
/* C_GetAttributeValue can answer this, CKR_ATTRIBUTE_TYPE_INVALID or CKR_BUFFER_TOO_SMALL and
   still have filled the other entries of the template. Look at the ulValueLen of each entry to see
   which ones are usable. */
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
/* One session runs one operation of a kind at a time, so a second C_FindObjectsInit before
   C_FindObjectsFinal gets this. Leaving the Final call out on an error path blocks later searches
   in that session. */
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
/* The signature has the right length but does not match. A wrong length has its own code,
   CKR_SIGNATURE_LEN_RANGE, so code that looks for a failed verification must handle both. */
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
/* The needed length is written back and the operation stays active, so the caller can repeat the
   call with a larger buffer. Do not call the Init function again in between. */
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
/* Another part of the same process may have initialised the library. A caller that gets this can
   go on using it but should not call C_Finalize, which would end it for the other user as well. */
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
#define CKR_NEW_PIN_MODE 0x000001B0UL
#define CKR_NEXT_OTP 0x000001B1UL
#define CKR_FUNCTION_REJECTED 0x00000200UL
#define CKR_VENDOR_DEFINED 0x80000000UL

/* ---- vendor-defined values of this library ------------------------------ */
#define CKM_SM2_CRYPT 0x00010001UL
/* The SM2, SM3 and SM4 values lie below CKM_VENDOR_DEFINED, unlike the SSF33 ones. A test for the
   top bit therefore does not find all vendor mechanisms of this library. */
#define CKM_SM2_SIGN_VERIFY 0x00010002UL
#define CKM_SM2_SM3_CRYPT 0x00010003UL
#define CKM_SM2_SM3_SIGN_VERIFY 0x00010004UL
#define CKM_SM3 0x00010005UL
#define CKM_SM4 0x00010006UL
#define CKM_SM4_ECB 0x00010007UL
#define CKM_SM4_CBC 0x00010008UL
#define CKM_SM2_KEY_PAIR_GEN 0x00010009UL
/* Vendor values with the top bit set: CKM_VENDOR_DEFINED plus a small number. They need an
   unsigned type of at least 32 bits, since a signed 32-bit variable would turn them negative. */
#define CKM_SSF33_KEY_GEN 0x80000001UL
#define CKM_SSF33_ECB 0x80000002UL
#define CKM_SSF33_CBC 0x80000003UL
#define CKM_SSF33_CBC_PAD 0x80000004UL
#define CKM_SSF33_ECB_PAD 0x80000005UL
/* The same number as CKM_SM2_CRYPT and CKK_SM2. That is no clash, because attribute types,
   mechanisms and key types are separate number spaces, but a mix-up between them will not show in
   a log that prints bare numbers. */
#define CKA_SM2_CURVE_NAME 0x00010001UL
#define CKA_SM2_X 0x00010002UL
#define CKA_SM2_Y 0x00010003UL
#define CKA_SM2_D 0x00010004UL
#define CKA_SM2_BITS_LENGTH 0x00010005UL
#define CKA_OBJECT_INDEX 0x80000101UL
/* This value is below CKK_VENDOR_DEFINED while CKK_SSF33 is above it, so key type checks have to
   name the SM2 value explicitly. */
#define CKK_SM2 0x00010001UL
#define CKK_SSF33 0x80000001UL

/* ---- the function list --------------------------------------------------
 * CK_PKCS11_FUNCTIONS(X) names the 69 functions in list order with their
 * parameter lists, so that prototypes, the list and the tables agree.     */
#define CK_PKCS11_FUNCTIONS(X)                                                                  \
    X(C_Initialize, (CK_VOID_PTR pInitArgs))                                                    \
    X(C_Finalize, (CK_VOID_PTR pReserved))                                                      \
    X(C_GetInfo, (CK_INFO_PTR pInfo))                                                           \
    X(C_GetFunctionList, (struct CK_FUNCTION_LIST * *ppFunctionList))                          \
    X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)) \
    X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))                               \
    X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))                             \
    X(C_GetMechanismList,                                                                       \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))         \
    X(C_GetMechanismInfo,                                                                       \
      (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))                 \
    X(C_InitToken,                                                                              \
      (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))     \
    X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))         \
    X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,        \
                 CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))                                   \
    X(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,              \
                      CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession))                       \
    X(C_CloseSession, (CK_SESSION_HANDLE hSession))                                             \
    X(C_CloseAllSessions, (CK_SLOT_ID slotID))                                                  \
    X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))                \
    X(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,            \
                            CK_ULONG_PTR pulOperationStateLen))                                 \
    X(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,            \
                            CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,      \
                            CK_OBJECT_HANDLE hAuthenticationKey))                               \
    X(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,        \
                CK_ULONG ulPinLen))                                                             \
    X(C_Logout, (CK_SESSION_HANDLE hSession))                                                   \
    X(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,                  \
                       CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject))                        \
    X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                      \
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                              \
                     CK_OBJECT_HANDLE_PTR phNewObject))                                         \
    X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))                  \
    X(C_GetObjectSize,                                                                          \
      (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))             \
    X(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,               \
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                      \
    X(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,               \
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                      \
    X(C_FindObjectsInit,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))               \
    X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,                \
                      CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount))                  \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                                         \
    X(C_EncryptInit,                                                                            \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,            \
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))                \
    X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,      \
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))          \
    X(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,              \
                       CK_ULONG_PTR pulLastEncryptedPartLen))                                   \
    X(C_DecryptInit,                                                                            \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,                       \
                  CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))     \
    X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                 \
                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                         \
                        CK_ULONG_PTR pulPartLen))                                               \
    X(C_DecryptFinal,                                                                           \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))         \
    X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))                  \
    X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,             \
                 CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))                               \
    X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))      \
    X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))                         \
    X(C_DigestFinal,                                                                            \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))             \
    X(C_SignInit,                                                                               \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,               \
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                           \
    X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))        \
    X(C_SignFinal,                                                                              \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))       \
    X(C_SignRecoverInit,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,        \
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                    \
    X(C_VerifyInit,                                                                             \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,             \
                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))                              \
    X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))      \
    X(C_VerifyFinal,                                                                            \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))            \
    X(C_VerifyRecoverInit,                                                                      \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,                     \
                        CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))   \
    X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,                    \
                              CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,                   \
                              CK_ULONG_PTR pulEncryptedPartLen))                                \
    X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,           \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                   \
                              CK_ULONG_PTR pulPartLen))                                         \
    X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,  \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))      \
    X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,           \
                              CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                   \
                              CK_ULONG_PTR pulPartLen))                                         \
    X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                  \
                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)) \
    X(C_GenerateKeyPair,                                                                        \
      (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                 \
       CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                 \
       CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,               \
       CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))                    \
    X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                      \
                  CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,                         \
                  CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))                      \
    X(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                    \
                    CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,                   \
                    CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                       \
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                     \
    X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                    \
                    CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,                      \
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                     \
    X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))        \
    X(C_GenerateRandom,                                                                         \
      (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen))              \
    X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                                        \
    X(C_CancelFunction, (CK_SESSION_HANDLE hSession))                                           \
    X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))        \
    X(C_ModifyTokenLabel, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel))

/* Declared before the list is expanded because C_GetFunctionList has this structure in its
   parameters. In C, a tag first seen inside a parameter list is local to that prototype, and the
   pointer types would then not match the real structure. */
struct CK_FUNCTION_LIST;

/* args already carries its own parentheses, so the entry for C_Finalize becomes typedef
   CK_RV(CK_CALL_SPEC *CK_C_Finalize)(CK_VOID_PTR pReserved). The ## adds the CK_ prefix that keeps
   the pointer type apart from the function name. */
#define CK_DECLARE_FUNCTION_TYPE(name, args) typedef CK_RV(CK_CALL_SPEC *CK_##name) args;
/* No semicolon follows because the macro ends each typedef with its own. These types must exist
   before the structure below, whose members are declared with them. */
CK_PKCS11_FUNCTIONS(CK_DECLARE_FUNCTION_TYPE)
#undef CK_DECLARE_FUNCTION_TYPE

#define CK_DECLARE_LIST_ENTRY(name, args) CK_##name name;
typedef struct CK_FUNCTION_LIST {
    /* Comes first so that a caller can read it before relying on the entries behind it. Its 2
       bytes set where they begin: at offset 2 when packed on Windows, at 8 on 64-bit Unix. */
    CK_VERSION version;
    /* Member order is part of the binary interface, since callers reach a function by its offset.
       On 64-bit Unix, entry n counted from 0 is at 8 + 8 * n, so C_GetInfo, entry 2, is at 24. A
       function inserted in the middle would make existing callers call the wrong one;
       C_ModifyTokenLabel therefore stands after the standard 68. */
    CK_PKCS11_FUNCTIONS(CK_DECLARE_LIST_ENTRY)
} CK_FUNCTION_LIST;
#undef CK_DECLARE_LIST_ENTRY
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
/* The type C_GetFunctionList writes through: the caller passes the address of its own
   CK_FUNCTION_LIST pointer and gets the library's table in it. The table is not the caller's to
   free. */
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

/* Turns the same entries into ordinary prototypes, with the export mark in front and the calling
   convention before the name. An implementation whose parameters differ from the list then fails
   to compile, because C linkage rules out an overload. */
#define CK_DECLARE_PROTOTYPE(name, args) CK_EXPORT_SPEC CK_RV CK_CALL_SPEC name args;
/* Expanded inside the extern "C" block, so the names stay unmangled for dlsym and the .def file. A
   function added to the list gets its type, table entry and prototype by itself, but
   CK_FUNCTION_COUNT below is a separate number and has to be raised by hand. */
CK_PKCS11_FUNCTIONS(CK_DECLARE_PROTOTYPE)
#undef CK_DECLARE_PROTOTYPE

#define CK_FUNCTION_COUNT 69

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#pragma pack(pop)
#endif

#endif /* ZEMO_DOVI_CRYPTOKI_H */
