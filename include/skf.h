/*
 * skf.h - SKF smart-key interface (GM/T 0016-2012) with the vendor additions
 * this project relies on. Plain C declarations, shared by the simulated
 * smart key and the module's device layer.
 *
 * All structures use 1-byte packing; ULONG is exactly 32 bits everywhere.
 */
#ifndef ZD_SKF_H
#define ZD_SKF_H

#include <stdint.h>

/* The types below are this header's own on every platform, with the widths
   of the Windows ones (a 32-bit ULONG, BOOL and DWORD), so that the same
   format strings and structures serve everywhere. Not for use in a file
   that includes windows.h, whose ULONG is another type of the same width. */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- calling convention ------------------------------------------------ */
#if defined(_WIN32) && !defined(_WIN64)
#define DEVAPI __stdcall
#else
#define DEVAPI
#endif

/* ---- basic types ------------------------------------------------------- */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint32_t FLAGS;

typedef uint8_t BYTE;
typedef char CHAR;
/* C long is 64 bits wide on most 64-bit Unix systems, so the fixed-width type keeps this at four
   bytes there too. */
typedef int32_t LONG;
/* Must stay at four bytes, because the packed structures and every length pointer below depend on
   it. With a native 8-byte unsigned long, each field after the first ULONG of a blob would move,
   and a device library writing through a ULONG pointer would fill only half of the variable. */
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
/* Four bytes wide, unlike the C++ bool. Through a BOOL pointer a callee writes all four bytes, so
   the target must really be a BOOL. */
typedef int32_t BOOL;
typedef char *LPSTR;
typedef void *HANDLE;

/* The handle types are all aliases of void *, so the compiler accepts an application handle where
   a container handle is expected. Callers have to keep them apart themselves. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded because other system headers commonly define TRUE and FALSE as well; whichever
   definition comes first is kept. */
#define TRUE 0x00000001
#endif
#ifndef FALSE
#define FALSE 0x00000000
#endif

/* These two values go into the ulPINType argument of the PIN functions. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* ---- sizes -------------------------------------------------------------- */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* The ECC limits are in bits, while the RSA limits above are in bytes. The structures divide by 8,
   so 512 bits become a 64-byte array. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32
/* FILEATTRIBUTE spells its name length as a literal 32, so changing this constant alone does not
   resize that structure. */
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64

/* ---- block cipher identifiers (bits 0-7 mode, 8-31 algorithm) ---------- */
#define SGD_SM1_ECB 0x00000101
/* Example of the layout: 0x00000102 has mode bits 0x02 (CBC) and 0x00000102 >> 8 = 1 as the
   algorithm. Each mode is a single bit in the low byte: 0x01 ECB, 0x02 CBC, 0x04 CFB, 0x08 OFB,
   0x10 MAC. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
/* SM4 and SMS4 are two names for one cipher. The aliases have equal values, so a switch cannot
   list both names as separate cases. */
#define SGD_SM4_ECB SGD_SMS4_ECB
#define SGD_SM4_CBC SGD_SMS4_CBC
#define SGD_SM4_CFB SGD_SMS4_CFB
#define SGD_SM4_OFB SGD_SMS4_OFB
#define SGD_SM4_MAC SGD_SMS4_MAC

/* Vendor block cipher identifiers (not in GM/T 0016). 0x801/0x802 collide
   with ZUC in GM/T 0006; passed to SKF_SetSymmKey they mean DES. */
#define SGD_VENDOR_DES_ECB 0x00000801
/* The vendor values keep the same split, so the mode can still be taken from the low byte:
   0x00000802 & 0xFF = 2 is CBC, and the rest, 8, is DES. */
#define SGD_VENDOR_DES_CBC 0x00000802
#define SGD_VENDOR_DES2_ECB 0x00001001
#define SGD_VENDOR_DES2_CBC 0x00001002
#define SGD_VENDOR_DES3_ECB 0x00002001
#define SGD_VENDOR_DES3_CBC 0x00002002
#define SGD_VENDOR_AES128_ECB 0x00004001
#define SGD_VENDOR_AES128_CBC 0x00004002
#define SGD_VENDOR_AES192_ECB 0x00008001
#define SGD_VENDOR_AES192_CBC 0x00008002
/* Differs from SGD_RSA (0x00010000) only in the mode byte. Compare the full identifier, since
   masking off the low byte makes AES-256 and RSA look the same. */
#define SGD_VENDOR_AES256_ECB 0x00010001
#define SGD_VENDOR_AES256_CBC 0x00010002

/* ---- asymmetric identifiers -------------------------------------------- */
#define SGD_RSA 0x00010000
/* GM/T 0006 numbering (the one the device layer passes) */
#define SGD_SM2 0x00020100
/* The same number means different things in the two tables: 0x00020200 is SGD_SM2_1 here but
   SGD_SM2_2_2012 below. A bare value can only be interpreted once it is known which numbering its
   source uses. */
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800
/* GM/T 0016-2012 table numbering of the same three */
#define SGD_SM2_1_2012 0x00020100
#define SGD_SM2_2_2012 0x00020200
#define SGD_SM2_3_2012 0x00020400

/* ---- hash identifiers --------------------------------------------------- */
#define SGD_SM3 0x00000001
/* The hash identifiers are separate bits (1, 2, 4), so several can be combined in one mask without
   overlapping. */
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- access rights ------------------------------------------------------ */
#define SECURE_NEVER_ACCOUNT 0x00000000
/* The rights are bit values that can be combined: administrator or user is 0x01 | 0x10 = 0x11.
   SECURE_ANYONE_ACCOUNT (0xFF) contains both bits, so test for it by equality, not with a
   single-bit mask. */
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* ---- device states and events ------------------------------------------ */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

#define SKF_DEV_EVENT_INSERTED 1
#define SKF_DEV_EVENT_REMOVED 2

/* ---- container types ---------------------------------------------------- */
#define SKF_CONTAINER_EMPTY 0
#define SKF_CONTAINER_RSA 1
#define SKF_CONTAINER_ECC 2

/* ---- padding ------------------------------------------------------------ */
#define SKF_NO_PADDING 0
/* PKCS#5 style padding always adds at least one byte. With a 16-byte block, 20 bytes of input grow
   to 32, and 16 bytes also grow to 32, so output buffers need room for one extra block. */
#define SKF_PKCS5_PADDING 1

/* The largest ULONG, meant for the ulTimeOut argument of SKF_LockDev. The u suffix keeps the
   constant unsigned. */
#define SKF_LOCK_WAIT_FOREVER 0xFFFFFFFFu

/* ---- vendor constants --------------------------------------------------- */
/* SKF_GetDOviInfo fills a record of this size; the three device-kind words
   are little-endian at offsets 6, 10 and 14. */
#define SKF_DOVI_INFO_LEN 102
/* Offset 6 is not a multiple of four, so the word should be assembled from single bytes rather
   than read through a ULONG pointer. Bytes 11 00 00 00 (hex) give 0x00000011, which is
   SKF_DOVI_KIND_DEVFILE. */
#define SKF_DOVI_KIND_OFFSET 6
#define SKF_DOVI_KIND_OBJID 0x00000001
#define SKF_DOVI_KIND_DEVFILE 0x00000011
/* key usage of SKFEX_RSADecrypt / SKFEX_ECCDecrypt */
#define SKF_KEYUSAGE_ENCRYPT 1
#define SKF_KEYUSAGE_SIGN 2

/* ---- error codes -------------------------------------------------------- */
#define SAR_OK 0x00000000
/* Every failure code has 0x0A in its top byte and success is zero, so callers can test against
   SAR_OK and keep the exact code for reporting. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- structures (1-byte packing) ---------------------------------------- */
#pragma pack(push, 1)

typedef struct Struct_Version {
    /* Two single bytes with no padding, so a VERSION takes exactly two bytes inside DEVINFO. */
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    /* The text fields have a fixed width. A value that fills the whole array leaves no room for a
       terminating zero, so limit reads to the array size. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 268 bytes whatever the key size. BitLen tells how much of Modulus is significant: 1024 bits use
   128 of the 256 bytes, 2048 bits use all of them. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 1164 bytes holding a complete private key in host memory, so code that fills one should wipe it
   after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* Each prime is half as long as the modulus: a 2048-bit key has two 1024-bit primes of 128
       bytes. The same bound holds for the three values after them. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    /* Values for the Chinese remainder method: the private exponent reduced modulo Prime1 - 1,
       then modulo Prime2 - 1, and last the inverse of Prime2 modulo Prime1. Swapping the primes
       without recomputing these gives wrong results. */
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 132 bytes. The coordinates have room for 512 bits, so a 256-bit SM2 key uses only 32 of the 64
   bytes in each array. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher is CipherLen bytes long; the caller allocates 164 + CipherLen. */
typedef struct Struct_ECCCIPHERBLOB {
    /* The four fixed fields take 64 + 64 + 32 + 4 = 164 bytes, which is where Cipher starts and
       where the 164 in the note above comes from. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    /* 32 bytes, the length of an SM3 digest, which SM2 decryption uses to check the recovered
       plaintext. */
    BYTE HASH[32];
    ULONG CipherLen;
    /* Placeholder for a variable tail, so sizeof gives 165 and covers just one byte of it. A
       16-byte session key needs 164 + 16 = 180 bytes; copying the structure by assignment would
       cut the tail off. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Fixed at 128 bytes, which is why the ECC signing functions take no signature length. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 44 bytes. SKF_EncryptInit and SKF_DecryptInit take it by value while SKF_MacInit takes a
   pointer, so its size and packing also affect how arguments are passed. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* Number of bytes of IV in use, at most MAX_IV_LEN. A 16-byte block cipher in CBC mode needs
       16; ECB uses no IV. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* ECCCipherBlob has to remain the last member because its tail extends past the end of the
   structure. It starts at offset 208, so a wrapped 16-byte key needs 208 + 164 + 16 = 388 bytes,
   while sizeof gives only 373. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* ---- device management -------------------------------------------------- */
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* The wait blocks its caller, so the cancel has to come from another thread. */
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
/* pulSize carries the buffer size in and the list size out. The list is a run of zero-terminated
   names closed by an extra zero, so walk it name by name instead of treating it as one string. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
/* Takes the device name rather than a handle, so the state can be asked for without connecting
   first. */
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                          ULONG *pulDataLen);

/* ---- access control ----------------------------------------------------- */
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG *pulRetryCount);
/* pbDefaultPin points to a four-byte BOOL; handing over the address of a one-byte bool would let
   the callee overwrite its neighbours. */
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG *pulRetryCount);
/* There is no PIN type argument: the administrator PIN authorises the call and the user PIN is the
   one replaced. */
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG *pulRetryCount);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- applications ------------------------------------------------------- */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION *phApplication);
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- files -------------------------------------------------------------- */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                             FILEATTRIBUTE *pFileInfo);
/* ulSize is the amount requested and pulOutLen the amount delivered, so pbOutData must hold ulSize
   bytes and only the delivered part should be used. */
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                          ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE *pbData, ULONG ulSize);

/* ---- containers --------------------------------------------------------- */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER *phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER *phContainer);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                   ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                   ULONG *pulCertLen);

/* ---- cryptographic services --------------------------------------------- */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
/* Returns the private key itself to the caller, unlike SKF_GenRSAKeyPair, which works on a
   container and hands out only the public blob. */
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE *pbEncryptedData,
                                  ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                             BYTE *pbSignature, ULONG *pulSignLen);
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData,
                           ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen);
/* Produces two results: the session key encrypted under pPubKey, to send to the peer, and a handle
   for using the same key locally. The handle is released with SKF_CloseHandle. */
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen,
                                     HANDLE *phSessionKey);
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                       BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                       ULONG *pulOutputLen);
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                       BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                       ULONG *pulOutputLen);
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* No buffer length is passed, so the callee cannot detect a short pData. Allocate it for the
   wrapped key: 180 bytes for a 16-byte session key. */
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                                     HANDLE *phSessionKey);
/* SM2 ciphertext is as long as its plaintext, so pCipherText needs 164 + ulPlainTextLen bytes: 264
   for 100 bytes of input. The function has no argument for checking that size. */
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                               BYTE *pbPlainText, ULONG ulPlainTextLen,
                               PECCCIPHERBLOB pCipherText);
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                               PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                               ULONG *pulPlainTextLen);
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* First step of the key agreement, run by the initiating side. Its temporary public key and ID go
   to the peer, and the agreement handle must be kept until SKF_GenerateKeyWithECC. */
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                              ULONG ulIDLen, HANDLE *phAgreementHandle);
/* The responder's single step: it takes the initiator's permanent and temporary public keys,
   returns its own temporary key to send back, and already yields the session key handle. */
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
/* Last step on the initiating side. It combines the handle from SKF_GenerateAgreementDataWithECC
   with the responder's keys and ID, so both sides end with the same session key. */
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                    ULONG ulIDLen, HANDLE *phKeyHandle);
/* The blob is untyped because its layout depends on the container: 268 bytes of RSAPUBLICKEYBLOB
   or 132 of ECCPUBLICKEYBLOB. SKF_GetContainerType tells which one to expect. */
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                 ULONG *pulBlobLen);
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE *phKey);
/* There is no key length argument, so the length follows from ulAlgID, and pbKey must supply that
   many bytes: 16 for SM4, 32 for AES-256. */
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                         ULONG *pulEncryptedLen);
/* For data in pieces: SKF_EncryptInit, then any number of updates, then SKF_EncryptFinal. An
   update may return fewer bytes than it was given while a partial block is held back, so advance
   the output by the returned length. */
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                               ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                         ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE *pbData, ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
/* pPubKey and pucID matter for SM3 used with SM2 signatures, where a value derived from the
   signer's ID and public key is hashed before the message. A plain digest needs neither. */
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                            BYTE *pucID, ULONG ulIDLen, HANDLE *phHash);
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                        ULONG *pulHashLen);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
/* Gives back a separate MAC handle; the following MAC calls take that one, not hKey, and it needs
   its own SKF_CloseHandle. */
ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                     ULONG *pulMacLen);
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* ---- vendor functions --------------------------------------------------- */
/* Private-key decryption with the chosen pair (SKF_KEYUSAGE_*); the device
   removes the PKCS#1 v1.5 padding. */
ULONG DEVAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                              ULONG *pulOutLen, ULONG ulKeyUsage);
/* The key usage comes second here but last in SKFEX_RSADecrypt, so a call cannot be adapted from
   one to the other by changing only the name. */
ULONG DEVAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeyUsage, PECCCIPHERBLOB pCipherText,
                              BYTE *pbPlainText, ULONG *pulPlainTextLen);
/* The next SKF_ImportRSAKeyPair / SKF_ImportECCKeyPair on this container
   stores the pair as the signature pair. */
ULONG DEVAPI SKF_ImportSignKeyPairOn(HCONTAINER hContainer);
/* Object names of this application carry label and identifier (kind-1
   devices only). */
ULONG DEVAPI SKF_P11UseObjIDOn(HAPPLICATION hApplication);
/* Fills SKF_DOVI_INFO_LEN bytes. */
ULONG DEVAPI SKF_GetDOviInfo(DEVHANDLE hDev, BYTE *pbInfo);
/* SM2 key pair generated outside any container; the device keeps nothing. */
ULONG DEVAPI SKF_GenExtECCKey(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pPriBlob,
                              ECCPUBLICKEYBLOB *pPubBlob);
/* Decryption with the container's encryption pair. */
ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                            ULONG *pulPlainTextLen);
/* Has no usage argument, so the caller cannot choose the pair here as it can with
   SKFEX_RSADecrypt. */
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                            ULONG *pulOutLen);
/* Parameter lists of these three are not published; the shapes below are
   this project's and no caller uses them. */
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyUsage, BYTE *pbIn, ULONG ulInLen,
                               BYTE *pbOut, ULONG *pulOutLen);
ULONG DEVAPI SKF_ECCSignRawData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_RSASignRawData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                BYTE *pbSignature, ULONG *pulSignLen);

#ifdef __cplusplus
}
#endif

#endif /* ZD_SKF_H */
