// A hostile SKF library for fuzz_hostile_skf: each call answers a result
// code, lengths and bytes taken from the input the target hands over with
// FuzzHostile_SetInput. It writes no more than the room it is given, but
// claims any length; handles are addresses of one static byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ModuleFuzz.h"
#include "skf.h"

namespace {

// Until FuzzHostile_SetInput runs there is no input and the reader gives zeros: Rv then answers
// SAR_OK and Len 0.
fuzz::Reader g_in(nullptr, 0);
// The functions ignore the handles they are given, so one address serves devices, applications and
// containers alike.
unsigned char g_handle;

uint8_t U8()
{
    return g_in.U8();
}

// Rv picks by position, so a change of order or number alters what a saved input replays.
const ULONG kCodes[] = {SAR_FAIL,           SAR_NOTSUPPORTYETERR, SAR_INVALIDPARAMERR, SAR_BUFFER_TOO_SMALL,
                        SAR_DEVICE_REMOVED, SAR_PIN_INCORRECT,    SAR_PIN_LOCKED,      SAR_FILE_NOT_EXIST,
                        SAR_INDATALENERR,   SAR_USER_NOT_LOGGED_IN, SAR_INVALIDHANDLEERR, SAR_MEMORYERR};

// Mostly success, so the scripts get deep; else a code, now and then any.
ULONG Rv()
{
    uint8_t b = U8();
    // 192 of the 256 byte values mean success. Of the rest, 0xff takes four more bytes as the
    // code, and the others pick from the table: 0xc1 is 193, 193 % 12 is 1, so
    // SAR_NOTSUPPORTYETERR.
    if (b < 0xc0)
        return SAR_OK;
    if (b == 0xff)
        return g_in.U32();
    return kCodes[b % (sizeof kCodes / sizeof kCodes[0])];
}

// A length to claim: small, one past the room, the room, or anything.
ULONG Len(ULONG room)
{
    uint8_t b = U8();
    // Bytes up to 0xfb stand for themselves. With a room of 16, 0xfc claims 16 and 0xfd claims 17.
    switch (b) {
    case 0xfc: return room;
    case 0xfd: return room + 1;
    case 0xfe: return 0xffffffffu;
    case 0xff: return g_in.U32();
    default: return b;
    }
}

// Bytes of the input into at most room bytes of out; how many.
ULONG Fill(void* out, ULONG room)
{
    // The claim is cut to the room, and the reader cuts it again to the input left: room 16 and
    // byte 0xfe give at most 16 bytes.
    std::string bytes = g_in.Bytes(std::min<ULONG>(room, Len(room)));
    if (out && !bytes.empty())
        memcpy(out, bytes.data(), bytes.size());
    return static_cast<ULONG>(bytes.size());
}

// The name-list and blob shape: a size query, then the list.
ULONG Sized(void* buf, ULONG* size)
{
    // Drawn before the arguments are looked at, and it does not decide what is written: an error
    // can come with data, a success with a senseless length.
    ULONG rv = Rv();
    if (!size)
        return SAR_INVALIDPARAMERR;
    if (!buf) {
        *size = Len(1024);
        return rv;
    }
    // *size is still the caller's room here. The low bit of the next byte then chooses between a
    // free claim and the count really copied.
    ULONG n = Fill(buf, *size);
    *size = (U8() & 1) ? Len(*size) : n;
    return rv;
}

ULONG Handle(void** h)
{
    ULONG rv = Rv();
    // One byte value in 256 gives a null handle, whatever the code says, success included.
    if (h)
        *h = (U8() == 0xff) ? nullptr : &g_handle;
    return rv;
}

}  // namespace

// C linkage keeps the names unmangled and the visibility exports them, so dlsym can find them.
#define ZD_HOSTILE extern "C" __attribute__((visibility("default")))

ZD_HOSTILE void FuzzHostile_SetInput(const uint8_t* data, size_t size)
{
    // Keeps the pointer and copies nothing, so data must stay valid while SKF calls draw on it;
    // what was left of the former input is dropped.
    g_in = fuzz::Reader(data, size);
}

ZD_HOSTILE ULONG DEVAPI SKF_EnumDev(BOOL, LPSTR list, ULONG* size) { return Sized(list, size); }
ZD_HOSTILE ULONG DEVAPI SKF_ConnectDev(LPSTR, DEVHANDLE* h) { return Handle(h); }
ZD_HOSTILE ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_GetDevState(LPSTR, ULONG* state)
{
    ULONG rv = Rv();
    if (state)
        *state = Len(1);
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE, DEVINFO* info)
{
    ULONG rv = Rv();
    if (info) {
        // Fill may write only a part; the rest is then zero and not what the caller had there.
        memset(info, 0, sizeof *info);
        Fill(info, sizeof *info);  // any field, unterminated texts included
    }
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_LockDev(DEVHANDLE, ULONG) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_UnlockDev(DEVHANDLE) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_DevAuth(DEVHANDLE, BYTE*, ULONG) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_GenRandom(DEVHANDLE, BYTE* out, ULONG len)
{
    ULONG rv = Rv();
    // A fixed pattern, so a long request uses up no input.
    if (out)
        memset(out, 0x3c, len);
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION, ULONG, ULONG* max, ULONG* remain, BOOL* isDefault)
{
    ULONG rv = Rv();
    // A null pointer takes no input, so what later calls draw depends on which pointers the caller
    // passes.
    if (max)
        *max = Len(10);
    if (remain)
        *remain = Len(10);
    if (isDefault)
        *isDefault = U8() & 1;
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION, ULONG, LPSTR, ULONG* retry)
{
    ULONG rv = Rv();
    if (retry)
        *retry = Len(10);
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_EnumApplication(DEVHANDLE, LPSTR list, ULONG* size) { return Sized(list, size); }
ZD_HOSTILE ULONG DEVAPI SKF_OpenApplication(DEVHANDLE, LPSTR, HAPPLICATION* h) { return Handle(h); }
ZD_HOSTILE ULONG DEVAPI SKF_CloseApplication(HAPPLICATION) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_P11UseObjIDOn(HAPPLICATION) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_EnumFiles(HAPPLICATION, LPSTR list, ULONG* size) { return Sized(list, size); }
ZD_HOSTILE ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION, LPSTR, FILEATTRIBUTE* info)
{
    ULONG rv = Rv();
    if (info) {
        memset(info, 0, sizeof *info);
        Fill(info, sizeof *info);
    }
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_ReadFile(HAPPLICATION, LPSTR, ULONG, ULONG size, BYTE* out, ULONG* outLen)
{
    ULONG rv = Rv();
    if (!outLen)
        return SAR_INVALIDPARAMERR;
    // Without a buffer the room is 0: Fill copies nothing but still draws a length from the input.
    ULONG room = out ? std::min(size, *outLen) : 0;
    ULONG n = Fill(out, room);
    *outLen = (U8() & 1) ? Len(room) : n;
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_WriteFile(HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_CreateFile(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_DeleteFile(HAPPLICATION, LPSTR) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_EnumContainer(HAPPLICATION, LPSTR list, ULONG* size) { return Sized(list, size); }
ZD_HOSTILE ULONG DEVAPI SKF_OpenContainer(HAPPLICATION, LPSTR, HCONTAINER* h) { return Handle(h); }
ZD_HOSTILE ULONG DEVAPI SKF_CloseContainer(HCONTAINER) { return Rv(); }
ZD_HOSTILE ULONG DEVAPI SKF_GetContainerType(HCONTAINER, ULONG* type)
{
    ULONG rv = Rv();
    if (type)
        *type = Len(2);
    return rv;
}
ZD_HOSTILE ULONG DEVAPI SKF_ExportCertificate(HCONTAINER, BOOL, BYTE* cert, ULONG* len) { return Sized(cert, len); }
ZD_HOSTILE ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER, BOOL, BYTE* blob, ULONG* len) { return Sized(blob, len); }
// The data to sign is not looked at, so the signature bears no relation to it.
ZD_HOSTILE ULONG DEVAPI SKF_RSASignData(HCONTAINER, BYTE*, ULONG, BYTE* sig, ULONG* len) { return Sized(sig, len); }
ZD_HOSTILE ULONG DEVAPI SKF_ECCSignData(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB sig)
{
    ULONG rv = Rv();
    if (sig) {
        memset(sig, 0, sizeof *sig);
        Fill(sig, sizeof *sig);
    }
    return rv;
}
