// CESafeDev: cryptography on the device: random numbers, digests,
// private-key operations and symmetric ciphers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "common/Wipe.h"
#include "device/Containers.h"
#include "log/Log.h"

// Serves the token's crypto requests by calling the device's SKF interface and turning its error
// codes into PKCS#11 ones. Digests and symmetric ciphers run in steps: an init call hands out an
// SKF handle, later calls feed it, and a release call closes it. Private-key calls keep no such
// state: each opens the key's container, finds out whether it holds RSA or SM2, checks lengths,
// runs one device operation and copies the checked result out. Because SKF lengths are 32 bits
// wide, caller lengths are split, clamped or refused before they are narrowed.
CK_RV CESafeDev::GenRandom(DevHandle hDev, CK_BYTE_PTR pBuf, CK_ULONG ulLen)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    // In pieces a device takes in one command.
    constexpr CK_ULONG kPiece = 1024;
    // A request for 2500 bytes goes out as 1024, 1024 and 452. A zero length makes no device call
    // and succeeds. If a later piece fails, the earlier ones are already in pBuf, so the buffer
    // counts only on CKR_OK.
    for (CK_ULONG done = 0; done < ulLen;) {
        ULONG n = static_cast<ULONG>(ulLen - done < kPiece ? ulLen - done : kPiece);
        ULONG rv = SKF(_api, SKF_GenRandom, dev.hDev, pBuf + done, n);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ------>SKF_GenRandom Err Code : 0x%08x (%s:%d)", "CESafeDev::GenRandom", rv,
                    P11_SRC);
            return SkfRv(rv);
        }
        done += n;
    }
    return CKR_OK;
}

// The arguments are ignored, so a null or empty seed is accepted too.
CK_RV CESafeDev::SeedRandom(DevHandle, CK_BYTE_PTR, CK_ULONG)
{
    // The device's generator seeds itself; an application's seed adds nothing.
    return CKR_OK;
}

namespace {

// SKF's digest algorithms; the device hash knows no MD5.
bool HashAlgorithm(CK_MECHANISM_TYPE type, ULONG& alg)
{
    // alg is written only when the answer is true.
    switch (type) {
    case CKM_SHA_1: alg = SGD_SHA1; return true;
    case CKM_SHA256: alg = SGD_SHA256; return true;
    case CKM_SM3: alg = SGD_SM3; return true;
    default: return false;
    }
}

}  // namespace

// hHash is set only on success. The caller then owns the handle and must give it back through
// HashRelease, since neither an update nor a final step closes it.
CK_RV CESafeDev::HashInit(DevHandle hDev, CK_MECHANISM_TYPE type, HashHandle& hHash)
{
    static const char* fn = "CESafeDev::HashInit";
    ULONG alg = 0;
    if (!HashAlgorithm(type, alg)) {
        P11_LOG(LOG_ERROR, "[%s] ---->mechanism 0x%08lx has no device hash (%s:%d)", fn, type, P11_SRC);
        return CKR_MECHANISM_INVALID;
    }
    auto& dev = *static_cast<DevRecord*>(hDev);
    // The plain hash: no public key, no ID, so SM3 without the SM2 Z value.
    SkfKey h(_api);
    ULONG rv = SKF(_api, SKF_DigestInit, dev.hDev, alg, nullptr, nullptr, 0, h.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestInit. Error Code : 0x%08x (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    // Taken out of h last, so that the error return above leaves the handle with h and not with
    // the caller.
    hHash = h.release();
    return CKR_OK;
}

CK_RV CESafeDev::HashUpdate(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen)
{
    // SKF lengths are 32 bits.
    for (CK_ULONG done = 0; done < ulLen;) {
        // With 0x18000000 bytes the first pass sends 0x10000000 and the second 0x08000000. The
        // choice is made in CK_ULONG, before the cast, so no high bits are lost where that type
        // has 64 bits.
        ULONG n = static_cast<ULONG>(ulLen - done < 0x10000000ul ? ulLen - done : 0x10000000ul);
        ULONG rv = SKF(_api, SKF_DigestUpdate, hHash, pData + done, n);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestUpdate. Error Code : 0x%08x (%s:%d)", "CESafeDev::HashUpdate",
                    rv, P11_SRC);
            return SkfRv(rv);
        }
        done += n;
    }
    return CKR_OK;
}

// *pulLen holds the room in pOut on entry and the digest's length on success; on an error it keeps
// its old value. The handle stays open either way.
CK_RV CESafeDev::HashFinal(HashHandle hHash, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen)
{
    // Clamped rather than just cast: where CK_ULONG has 64 bits, a room of 0x100000000 would
    // otherwise become 0 and the device would see no space at all.
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*pulLen, 0xFFFFFFFFu));
    ULONG rv = SKF(_api, SKF_DigestFinal, hHash, pOut, &len);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_DigestFinal. Error Code : 0x%08x (%s:%d)", "CESafeDev::HashFinal", rv,
                P11_SRC);
        return SkfRv(rv);
    }
    *pulLen = len;
    return CKR_OK;
}

// Digests the data in one device command when it fits, on a handle from HashInit. Exactly
// 0x10000000 bytes still take this way; one byte more goes to the base class. As with HashFinal,
// the handle is left open.
CK_RV CESafeDev::HashAll(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen, CK_BYTE_PTR pOut,
                         CK_ULONG_PTR pulLen)
{
    // SKF lengths are 32 bits: longer data goes in parts.
    if (ulLen > 0x10000000ul)
        return CDevLib::HashAll(hHash, pData, ulLen, pOut, pulLen);
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*pulLen, 0xFFFFFFFFu));
    ULONG rv = SKF(_api, SKF_Digest, hHash, pData, static_cast<ULONG>(ulLen), pOut, &len);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_Digest. Error Code : 0x%08x (%s:%d)", "CESafeDev::HashAll", rv, P11_SRC);
        return SkfRv(rv);
    }
    *pulLen = len;
    return CKR_OK;
}

void CESafeDev::HashRelease(HashHandle hHash)
{
    // A null handle is let through, so a caller may release without knowing whether HashInit
    // succeeded.
    if (hHash)
        SKF(_api, SKF_CloseHandle, hHash);
}

namespace {

// An SM2 signature is r and s side by side, 32 bytes each, made over a 32-byte value.
constexpr CK_ULONG kSm2Value = 32, kSm2Sig = 64;
// The sum is 1 + 32 + 32 + 32, so an SM2 cipher text of 129 bytes carries 32 bytes of data.
constexpr CK_ULONG kSm2Overhead = 97;  // 0x04, x1, y1 and C3 around C2
// The most one SKF call takes or gives.
constexpr CK_ULONG kMaxSkfLen = 0x10000000ul;

// The index itself tells which of a container's two pairs is meant; signing refuses the encryption
// pair and decryption picks the device's key usage by it.
bool IsEncIndex(uint32_t index)
{
    return objindex::Pair(index) == objindex::kEncPair;
}

// The key type a caller may name instead of the device's container type.
constexpr CK_KEY_TYPE kAskDevice = CK_UNAVAILABLE_INFORMATION;

// The key pair of a private-key index: its container opened, its type read
// (or taken from keyType when the caller knows it).
CK_RV OpenKey(CTokenStore& store, DevRecord& dev, const DevObjRef& obj, CK_KEY_TYPE keyType, cont::OpenedCont& oc,
              ULONG& type, const char* fn)
{
    // Needed only for the log line at the end; the container is found through obj.
    const uint32_t index = obj.index;
    CK_RV rv = CKR_OK;
    // oc belongs to the caller, so the container handle in it is still there for the operation
    // that follows this function.
    if (cont::OpenByNumber(store, dev, obj, oc, rv, fn) != cont::Found::Yes) {
        P11_LOG(LOG_ERROR, "[%s] ---->AsymKeyInit. Error Code : [%#lx] (%s:%d)", fn, rv, P11_SRC);
        // The key this program knew is no longer there.
        return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
    }
    // A known type spares the device a query. Any other value, kAskDevice included, falls through
    // to SKF_GetContainerType.
    if (keyType == CKK_RSA || keyType == CKK_SM2) {
        type = keyType == CKK_RSA ? SKF_CONTAINER_RSA : SKF_CONTAINER_ECC;
        return CKR_OK;
    }
    if (ULONG r = SKF(store.Api(), SKF_GetContainerType, oc.h.get(), &type); r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_GetContainerType. Error Code : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    // The callers test for ECC and treat everything else as RSA, so a container of any other type
    // has to stop here.
    if (type != SKF_CONTAINER_RSA && type != SKF_CONTAINER_ECC) {
        P11_LOG(LOG_ERROR, "[%s] ---->Container Type is %d. Error Code : 0x%08x (%s:%d)", fn, static_cast<int>(type),
                -1, P11_SRC);
        return DEV_ERR_SELF;
    }
    P11_LOG(LOG_DEBUG, "[%s] %s %s (%s:%d)", fn, oc.rec.name, IsEncIndex(index) ? "enc" : "sign", P11_SRC);
    return CKR_OK;
}

// The modulus length of a pair's RSA key, from its exported public key.
CK_RV RsaBytes(const CSkfApi& api, HCONTAINER h, bool sign, CK_ULONG& k, const char* fn)
{
    // Reads the public half only to learn its size; sign picks the signature pair or the
    // encryption pair of the container.
    RSAPUBLICKEYBLOB pub{};
    ULONG len = sizeof pub;
    if (ULONG r = SKF(api, SKF_ExportPublicKey, h, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&pub), &len);
        r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_ExportPublicKey Error. Code : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    // BitLen is used only if the device filled the whole blob and reports an accepted key size; k
    // is left alone otherwise.
    if (len != sizeof pub || !cont::RsaBitsOk(pub.BitLen)) {
        P11_LOG(LOG_ERROR, "[%s] rsa blob of %u bytes, BitLen %u (%s:%d)", fn, len, pub.BitLen, P11_SRC);
        return DEV_ERR_SELF;
    }
    // From bits to bytes: a 2048-bit key gives k = 256.
    k = pub.BitLen / 8;
    return CKR_OK;
}

// The length a caller asked for or the bytes it has room for: a null
// buffer gets the length, too little room CKR_BUFFER_TOO_SMALL with it.
CK_RV Deliver(const uint8_t* data, CK_ULONG n, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    // Saved first because the next line replaces it with the needed length. With room 100 and n
    // 256, the caller gets 256 and CKR_BUFFER_TOO_SMALL, and pOut is not touched.
    const CK_ULONG room = *pulOutLen;
    *pulOutLen = n;
    if (!pOut)
        return CKR_OK;
    if (room < n)
        return CKR_BUFFER_TOO_SMALL;
    if (n)
        memcpy(pOut, data, n);
    return CKR_OK;
}

// What a device reports as written must fit where it wrote.
bool FitsField(const uint8_t* field, size_t size, size_t used)
{
    // Checks that the unused leading bytes are zero, for a number stored at the right end of its
    // field. For a 64-byte field with 32 used, these are the first 32 bytes. used must not exceed
    // size.
    return std::all_of(field, field + size - used, [](uint8_t b) { return b == 0; });
}

}  // namespace

CK_RV CESafeDev::PriKeySign(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData, CK_ULONG ulLen, CK_BYTE_PTR pSig,
                            CK_ULONG_PTR pulSigLen)
{
    // kAskDevice is neither CKK_RSA nor CKK_SM2, so the container's type is read from the device
    // and an RSA modulus from its public key.
    return PriKeySignAs(kAskDevice, hDev, obj, pData, ulLen, pSig, pulSigLen);
}

// Signs with the signature pair of obj's container. A keyType of CKK_RSA or CKK_SM2 is taken as
// given and saves device queries; the caller must be sure of it. A null pSig asks for the
// signature's length, which comes back in *pulSigLen with CKR_OK.
CK_RV CESafeDev::PriKeySignAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData,
                              CK_ULONG ulLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen)
{
    const uint32_t index = obj.index;
    static const char* fn = "CESafeDev::PriKeySign";
    P11_IN(fn);
    // Null data is refused only if a length comes with it; whether an empty input can be signed is
    // left to the key type's own checks.
    if (!pulSigLen || (!pData && ulLen)) {
        P11_LOG(LOG_ERROR, "[%s] ---->null argument (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    P11_LOG(LOG_DEBUG, "[%s] ulDlen[%d], *pulSlen[%d] (%s:%d)", fn, static_cast<int>(ulLen),
            static_cast<int>(*pulSigLen), P11_SRC);
    // SKF signs with a container's signature pair only: an encryption key
    // would give a signature of another key.
    if (IsEncIndex(index)) {
        P11_LOG(LOG_ERROR, "[%s] ---->an enc pair does not sign (%s:%d)", fn, P11_SRC);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    auto& dev = *static_cast<DevRecord*>(hDev);
    // Declared here so that the container handle lasts until the signature is made.
    cont::OpenedCont oc(_store, dev);
    ULONG type = 0;
    CK_RV rv = OpenKey(_store, dev, obj, keyType, oc, type, fn);
    if (rv != CKR_OK)
        return rv;
    if (type == SKF_CONTAINER_ECC) {
        // The device signs the value as it stands, so the caller must have made the digest
        // already. This test comes before the length query: a wrong input fails even with a null
        // pSig.
        if (ulLen != kSm2Value) {
            P11_LOG(LOG_ERROR, "[%s] ---->sm2 value of %lu bytes (%s:%d)", fn, ulLen, P11_SRC);
            return CKR_DATA_LEN_RANGE;
        }
        // Answered before the device is asked to sign, as the length is the same for every SM2
        // key.
        if (!pSig || *pulSigLen < kSm2Sig) {
            *pulSigLen = kSm2Sig;
            return pSig ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        }
        ECCSIGNATUREBLOB sig{};
        if (ULONG r = SKF(_api, SKF_ECCSignData, oc.h.get(), pData, static_cast<ULONG>(ulLen), &sig); r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKF_ECCSignData. Error Code : 0x%08x (%s:%d)", fn, r, P11_SRC);
            return SkfRv(r);
        }
        // Only the low 32 bytes of r and s are copied below. A nonzero byte above them would be
        // cut off silently and leave a wrong signature.
        if (!FitsField(sig.r, sizeof sig.r, 32) || !FitsField(sig.s, sizeof sig.s, 32)) {
            P11_LOG(LOG_ERROR, "[%s] ---->signature wider than 256 bits (%s:%d)", fn, P11_SRC);
            return DEV_ERR_SELF;
        }
        // The blob's numbers sit at the right end of wider fields, so for a 64-byte field the copy
        // starts at byte 32.
        memcpy(pSig, sig.r + sizeof sig.r - 32, 32);
        memcpy(pSig + 32, sig.s + sizeof sig.s - 32, 32);
        *pulSigLen = kSm2Sig;
        P11_RETURN(fn);
        return CKR_OK;
    }
    // A caller that knows the key has sized its buffer by the modulus and
    // checked the input: the signature's own length is checked below.
    CK_ULONG k = 0;
    // k stays 0 when the caller named CKK_RSA and gave a buffer, and the checks after signing rely
    // on that. A null pSig needs the modulus in any case, since its size is the answer.
    if (keyType != CKK_RSA || !pSig) {
        rv = RsaBytes(_api, oc.h.get(), true, k, fn);
        if (rv != CKR_OK)
            return rv;
        // PKCS#1 v1.5 type 1 leaves at most k - 11 bytes for the data.
        if (ulLen == 0 || ulLen > k - 11) {
            // With a 2048-bit key k is 256, so 1 to 245 bytes are accepted.
            P11_LOG(LOG_ERROR, "[%s] ---->rsa input of %lu bytes, modulus %lu (%s:%d)", fn, ulLen, k, P11_SRC);
            return CKR_DATA_LEN_RANGE;
        }
        if (!pSig || *pulSigLen < k) {
            *pulSigLen = k;
            return pSig ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        }
    }
    // Holds a signature of up to a 4096-bit key. The device writes here and not into pSig, so a
    // result of the wrong length never reaches the caller.
    std::array<uint8_t, 512> sig{};
    ULONG len = static_cast<ULONG>(sig.size());
    if (ULONG r = SKF(_api, SKF_RSASignData, oc.h.get(), pData, static_cast<ULONG>(ulLen), sig.data(), &len);
        r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_RSASignData. Error Code : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    // A known k must be matched exactly. With k at 0 the length must at least belong to an
    // accepted key size: 256 bytes are tested as 2048 bits. The bound on len comes first so that
    // the product cannot overflow.
    if (k ? len != k : (len > sig.size() || !cont::RsaBitsOk(static_cast<uint32_t>(len * 8)))) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_RSASignData gave %u bytes, modulus %lu (%s:%d)", fn, len, k, P11_SRC);
        return DEV_ERR_SELF;
    }
    // For a caller that named CKK_RSA this is the first look at its room. If that is too small,
    // the device has already signed, and the repeated call signs again.
    rv = Deliver(sig.data(), len, pSig, pulSigLen);
    if (rv == CKR_OK)
        P11_RETURN(fn);
    return rv;
}

CK_RV CESafeDev::PriKeyDec(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                           CK_ULONG_PTR pulOutLen)
{
    // As in PriKeySign, the device is asked for the key's type.
    return PriKeyDecAs(kAskDevice, hDev, obj, pIn, ulInLen, pOut, pulOutLen);
}

// Decrypts with either pair of obj's container, unlike signing, which has only one. keyType works
// as in PriKeySignAs. A null pOut gets a length: for SM2 it is worked out from the input, for RSA
// the device has to decrypt first.
CK_RV CESafeDev::PriKeyDecAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn,
                             CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    const uint32_t index = obj.index;
    static const char* fn = "CESafeDev::PriKeyDec";
    P11_IN(fn);
    if (!pulOutLen || (!pIn && ulInLen)) {
        P11_LOG(LOG_ERROR, "[%s] ---->null argument (%s:%d)", fn, P11_SRC);
        return CKR_ARGUMENTS_BAD;
    }
    const bool enc = IsEncIndex(index);
    // The container handle covers both pairs, so the decrypt calls need the usage to pick the one
    // that the index names.
    const ULONG usage = enc ? SKF_KEYUSAGE_ENCRYPT : SKF_KEYUSAGE_SIGN;
    P11_LOG(LOG_DEBUG, "[%s] %s (%s:%d)", fn, enc ? "enc" : "sign", P11_SRC);
    auto& dev = *static_cast<DevRecord*>(hDev);
    cont::OpenedCont oc(_store, dev);
    ULONG type = 0;
    CK_RV rv = OpenKey(_store, dev, obj, keyType, oc, type, fn);
    if (rv != CKR_OK)
        return rv;
    // The device decrypts into this buffer first; pOut is written only after the reported length
    // has been checked.
    zd::SecureBytes plain;
    ULONG len = 0;
    if (type == SKF_CONTAINER_ECC) {
        // The first test guards the subtraction in the second, which would wrap round for an input
        // under 97 bytes. Exactly 97 bytes pass, with an empty C2.
        if (ulInLen < kSm2Overhead || ulInLen - kSm2Overhead > kMaxSkfLen) {
            P11_LOG(LOG_ERROR, "[%s] ---->input length too short: %lu (%s:%d)", fn, ulInLen, P11_SRC);
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // Only the uncompressed point form is taken: the offsets below count on both x1 and y1
        // being present.
        if (pIn[0] != 0x04) {
            P11_LOG(LOG_ERROR, "[%s] ---->sm2 cipher first byte not 0x04 (%s:%d)", fn, P11_SRC);
            return DEV_ERR_SELF;
        }
        const CK_ULONG c2 = ulInLen - kSm2Overhead;
        // The plain text is as long as C2: sized without the device.
        if (!pOut || *pulOutLen < c2) {
            *pulOutLen = c2;
            // Both answers are given before any decryption, so asking for the length costs no
            // private-key operation.
            return pOut ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        }
        // 0x04 x1 y1 C2 C3 into the blob: each coordinate at the right end
        // of its 64-byte field.
        zd::SecureBytes blob(offsetof(ECCCIPHERBLOB, Cipher) + std::max<CK_ULONG>(c2, 1), 0);
        // The blob is a fixed head with the cipher bytes running on behind it, hence the size from
        // offsetof plus c2. It is zero-filled, which gives the coordinates their leading zeros.
        auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
        memcpy(b->XCoordinate + 32, pIn + 1, 32);
        memcpy(b->YCoordinate + 32, pIn + 33, 32);
        // C3 comes last in the input but has its own field in the blob. For 129 bytes of input, C2
        // is at 65 to 96 and C3 at 97 to 128.
        memcpy(b->HASH, pIn + 65 + c2, 32);
        b->CipherLen = static_cast<ULONG>(c2);
        memcpy(b->Cipher, pIn + 65, c2);
        // At least one byte, so that the device gets a real buffer even for an empty C2; len still
        // carries the true size.
        plain.assign(std::max<CK_ULONG>(c2, 1), 0);
        len = static_cast<ULONG>(c2);
        if (ULONG r = SKF(_api, SKFEX_ECCDecrypt, oc.h.get(), usage, b, plain.data(), &len); r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKFEX_ECCDecrypt %s Error. Code : 0x%08x (%s:%d)", fn, enc ? "enc" : "sign",
                    r, P11_SRC);
            return SkfRv(r);
        }
        // len is about to be used as a copy length from plain, so a report beyond C2's size must
        // not get through.
        if (len > c2) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKFEX_ECCDecrypt gave %u bytes of %lu (%s:%d)", fn, len, c2, P11_SRC);
            return DEV_ERR_SELF;
        }
    } else {
        // A caller that knows the key gives a cipher text of its modulus's size.
        CK_ULONG k = ulInLen;
        // The public key is exported unless the caller named CKK_RSA and the input has an accepted
        // modulus size. The limit of 512 is tested first, which keeps the product and the cast to
        // 32 bits exact. The pair is !enc because RsaBytes asks for the signature pair.
        if (keyType != CKK_RSA || ulInLen > 512 || !cont::RsaBitsOk(static_cast<uint32_t>(ulInLen * 8))) {
            rv = RsaBytes(_api, oc.h.get(), !enc, k, fn);
            if (rv != CKR_OK)
                return rv;
        }
        // Can differ only if RsaBytes has set k; otherwise k is still the input's own length.
        if (ulInLen != k) {
            P11_LOG(LOG_ERROR, "[%s] ---->rsa cipher of %lu bytes, modulus %lu (%s:%d)", fn, ulInLen, k, P11_SRC);
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // Into a buffer of the modulus's size: the exact length is known
        // only after the padding is gone.
        plain.assign(k, 0);
        len = static_cast<ULONG>(k);
        if (ULONG r = SKF(_api, SKFEX_RSADecrypt, oc.h.get(), pIn, static_cast<ULONG>(ulInLen), plain.data(), &len,
                          usage);
            r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKFEX_RSADecrypt %s Error. Code : 0x%08x (%s:%d)", fn, enc ? "enc" : "sign",
                    r, P11_SRC);
            return SkfRv(r);
        }
        // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves 245 at most. A
        // longer result cannot be an unpadded plain text.
        if (len > k - 11) {
            P11_LOG(LOG_ERROR, "[%s] ---->SKFEX_RSADecrypt gave %u bytes, modulus %lu (%s:%d)", fn, len, k, P11_SRC);
            return DEV_ERR_SELF;
        }
    }
    // Here an RSA caller learns the exact length. If its buffer is null or too small, the next
    // call decrypts again.
    rv = Deliver(plain.data(), len, pOut, pulOutLen);
    if (rv == CKR_OK)
        P11_RETURN(fn);
    return rv;
}

// The key objects run every public-key operation in software; these two
// have no caller and say so rather than do half the work.
CK_RV CESafeDev::PubKeyEnc(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    P11_LOG(LOG_ERROR, "[%s] ---->public-key encryption runs in software (%s:%d)", "CESafeDev::PubKeyEnc", P11_SRC);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CESafeDev::PubKeyVerify(DevHandle, uint32_t, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    P11_LOG(LOG_ERROR, "[%s] ---->verification runs in software (%s:%d)", "CESafeDev::PubKeyVerify", P11_SRC);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

namespace {

// One line of choice for SymInit: the SKF identifier, which already includes the mode, and the
// sizes the key and IV are checked against.
struct SymAlg {
    ULONG alg;
    CK_ULONG keyLen;
    // Also the length of a CBC IV.
    CK_ULONG blockLen;
};

// The SKF identifier of a key type, value length and mode (1 ECB, 2 CBC);
// only AES chooses by the value's length.
bool SymAlgorithm(CK_KEY_TYPE type, CK_ULONG valueLen, CK_ULONG mode, SymAlg& out)
{
    // Every type but AES has a single row, so its first match is final; AES has one row for each
    // key length.
    static const struct {
        CK_KEY_TYPE type;
        ULONG ecb, cbc;
        CK_ULONG keyLen, blockLen;
    } table[] = {
        {CKK_DES, SGD_VENDOR_DES_ECB, SGD_VENDOR_DES_CBC, 8, 8},
        {CKK_DES2, SGD_VENDOR_DES2_ECB, SGD_VENDOR_DES2_CBC, 16, 8},
        {CKK_DES3, SGD_VENDOR_DES3_ECB, SGD_VENDOR_DES3_CBC, 24, 8},
        {CKK_SSF33, SGD_SSF33_ECB, SGD_SSF33_CBC, 16, 16},
        {CKK_AES, SGD_VENDOR_AES128_ECB, SGD_VENDOR_AES128_CBC, 16, 16},
        {CKK_AES, SGD_VENDOR_AES192_ECB, SGD_VENDOR_AES192_CBC, 24, 16},
        {CKK_AES, SGD_VENDOR_AES256_ECB, SGD_VENDOR_AES256_CBC, 32, 16},
    };
    if (mode != 1 && mode != 2)
        return false;
    for (const auto& t : table)
        if (t.type == type && (type != CKK_AES || t.keyLen == valueLen)) {
            // AES with 24 bytes in mode 2 gives SGD_VENDOR_AES192_CBC, 24 and 16. A DES key of 16
            // bytes still finds its row with keyLen 8, and it is SymInit that refuses the length.
            out = {mode == 2 ? t.cbc : t.ecb, t.keyLen, t.blockLen};
            return true;
        }
    return false;
}

}  // namespace

// Common start of all ciphers with a key given by value: checks everything, loads the key into the
// device and starts the operation on the key's handle. hCipher is set only on success and must
// then go through SymStep to its end or be given to SymKeyRelease.
CK_RV CESafeDev::SymInit(bool encrypt, DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                         const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ivLen,
                         CipherHandle& hCipher)
{
    const char* fn = encrypt ? "CESafeDev::SymKeyEncInit" : "CESafeDev::SymKeyDecInit";
    P11_IN(fn);
    SymAlg a{};
    // An AES key of 20 bytes fails here as CKR_MECHANISM_INVALID, since no row has that length;
    // for the other types a wrong length gets CKR_KEY_SIZE_RANGE below.
    if (!SymAlgorithm(keyType, ulKeyLen, mode, a)) {
        P11_LOG(LOG_ERROR, "[%s] ---->key type 0x%08lx, %lu bytes, mode %lu (%s:%d)", fn, keyType, ulKeyLen, mode,
                P11_SRC);
        return CKR_MECHANISM_INVALID;
    }
    if (!pKey || ulKeyLen != a.keyLen) {
        P11_LOG(LOG_ERROR, "[%s] ---->key value of %lu bytes, type takes %lu (%s:%d)", fn, ulKeyLen, a.keyLen, P11_SRC);
        return CKR_KEY_SIZE_RANGE;
    }
    // ECB has no IV, and none is read.
    BLOCKCIPHERPARAM param{};
    if (mode == 2) {
        // kAnyIV comes from the overloads without an IV length. Nothing can be checked then, and
        // the caller must make sure that pIV holds a whole block.
        if (!pIV || (ivLen != kAnyIV && ivLen != a.blockLen)) {
            P11_LOG(LOG_ERROR, "[%s] ---->cbc iv of %ld bytes, block %lu (%s:%d)", fn,
                    pIV ? static_cast<long>(ivLen) : 0L, a.blockLen, P11_SRC);
            return CKR_MECHANISM_PARAM_INVALID;
        }
        memcpy(param.IV, pIV, a.blockLen);
        param.IVLen = static_cast<ULONG>(a.blockLen);
    }
    // Only the value 0x80 turns on the device's own padding; with anything else the caller must
    // supply whole blocks.
    param.PaddingType = padding == 0x80 ? 1 : 0;
    P11_LOG(LOG_DEBUG, "[%s] alg=0x%08x Keylen=%d ivlen=%d PaddingType=%d (%s:%d)", fn, a.alg,
            static_cast<int>(a.keyLen), static_cast<int>(param.IVLen), static_cast<int>(param.PaddingType), P11_SRC);
    auto& dev = *static_cast<DevRecord*>(hDev);
    // The longest key in the table has 32 bytes, so the copy fits. A new row with a key above 64
    // bytes would need a larger array.
    zd::Wiped<std::array<uint8_t, 64>> key;
    memcpy(key.v.data(), pKey, a.keyLen);
    SkfKey h(_api);
    if (ULONG r = SKF(_api, SKF_SetSymmKey, dev.hDev, key.v.data(), a.alg, h.out()); r != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_SetSymmKey Error. Code : 0x%08x (%s:%d)", fn, r, P11_SRC);
        return SkfRv(r);
    }
    // The key handle doubles as the cipher's state, so this same handle is what the update and
    // final calls receive.
    ULONG r = encrypt ? SKF(_api, SKF_EncryptInit, h.get(), param) : SKF(_api, SKF_DecryptInit, h.get(), param);
    if (r != SAR_OK) {
        P11_LOG(LOG_ERROR, encrypt ? "[%s] ---->SKF_EncryptInit Error. Code : 0x%08x (%s:%d)"
                                   : "[%s] ---->SKF_DecryptInit Error. Code : 0x%08x (%s:%d)",
                fn, r, P11_SRC);
        return SkfRv(r);
    }
    // Released only now, after both device calls have succeeded.
    hCipher = h.release();
    P11_RETURN(fn);
    return CKR_OK;
}

// Runs one update or final call for either direction. The handle stays open after a good update,
// after CKR_BUFFER_TOO_SMALL and after a final call with a null pOut, which only asks for the
// length. Any other failure, and a final call that delivers its output, closes it, and the caller
// must not use or release it again.
CK_RV CESafeDev::SymStep(bool encrypt, bool final, CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                         CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    static const char* const names[2][2] = {{"SKF_DecryptUpdate", "SKF_DecryptFinal"},
                                            {"SKF_EncryptUpdate", "SKF_EncryptFinal"}};
    // The bools serve as indices: encrypt = true and final = false pick SKF_EncryptUpdate.
    const char* name = names[encrypt][final];
    CK_RV rv = CKR_OK;
    ULONG len = 0;
    // A null pIn is fine for a final call or an empty update. These argument errors set rv rather
    // than return, so that they too end the operation below.
    if (!hCipher || !pulOutLen || (!final && !pIn && ulInLen)) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (ulInLen > kMaxSkfLen) {
        rv = CKR_DATA_LEN_RANGE;
    } else {
        // Clamped for the same reason as in HashFinal; the device replaces it with the length
        // written or needed.
        len = static_cast<ULONG>(std::min<CK_ULONG>(*pulOutLen, 0xFFFFFFFFu));
        const ULONG n = static_cast<ULONG>(ulInLen);
        ULONG r = final ? (encrypt ? SKF(_api, SKF_EncryptFinal, hCipher, pOut, &len)
                                   : SKF(_api, SKF_DecryptFinal, hCipher, pOut, &len))
                        : (encrypt ? SKF(_api, SKF_EncryptUpdate, hCipher, pIn, n, pOut, &len)
                                   : SKF(_api, SKF_DecryptUpdate, hCipher, pIn, n, pOut, &len));
        // Must be tested before the general error check, which would close the handle and lose the
        // operation.
        if (r == SAR_BUFFER_TOO_SMALL) {
            // The operation goes on: the caller asks again with more room.
            *pulOutLen = len;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (r != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->%s Error. Code : 0x%08x (%s:%d)", "CESafeDev::SymStep", name, r, P11_SRC);
            rv = SkfRv(r);
        } else if (pOut && len > *pulOutLen) {
            P11_LOG(LOG_ERROR, "[%s] ---->%s wrote %u bytes into %lu (%s:%d)", "CESafeDev::SymStep", name, len,
                    *pulOutLen, P11_SRC);
            rv = DEV_ERR_SELF;
        }
    }
    // A null hCipher comes this way as well; SymKeyRelease ignores it.
    if (rv != CKR_OK) {
        // A failure ends the operation.
        SymKeyRelease(hCipher);
        return rv;
    }
    *pulOutLen = len;
    if (final && pOut)
        SymKeyRelease(hCipher);
    return CKR_OK;
}

CK_RV CESafeDev::SymKeyEncInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                               const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CipherHandle& hCipher)
{
    // Without an IV length from the caller, kAnyIV switches off the length check.
    return SymInit(true, hDev, keyType, mode, padding, pKey, ulKeyLen, pIV, kAnyIV, hCipher);
}

CK_RV CESafeDev::SymKeyEncInitIV(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                 const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ulIVLen,
                                 CipherHandle& hCipher)
{
    // Here a CBC IV must be exactly one block long: 8 bytes for the DES types, 16 for SSF33 and
    // AES.
    return SymInit(true, hDev, keyType, mode, padding, pKey, ulKeyLen, pIV, ulIVLen, hCipher);
}

// Keys held on the device by handle do not exist in this device layer.
CK_RV CESafeDev::SymKeyEncInit(DevHandle, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG, void*, const CK_BYTE*,
                               CipherHandle&)
{
    const bool known = keyType == CKK_DES || keyType == CKK_DES2 || keyType == CKK_DES3 || keyType == CKK_AES;
    // Fails in every case and leaves the handle argument alone; only the code differs. AES in mode
    // 1 gives CKR_FUNCTION_FAILED, while SSF33 or a mode of 3 gives CKR_MECHANISM_INVALID.
    return known && (mode == 1 || mode == 2) ? CKR_FUNCTION_FAILED : CKR_MECHANISM_INVALID;
}

CK_RV CESafeDev::SymKeyEncUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                 CK_ULONG_PTR pulOutLen)
{
    return SymStep(true, false, hCipher, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CESafeDev::SymKeyEncFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    // A final call has no input of its own; it brings out what the device still holds.
    return SymStep(true, true, hCipher, nullptr, 0, pOut, pulOutLen);
}

CK_RV CESafeDev::SymKeyDecInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                               const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CipherHandle& hCipher)
{
    return SymInit(false, hDev, keyType, mode, padding, pKey, ulKeyLen, pIV, kAnyIV, hCipher);
}

CK_RV CESafeDev::SymKeyDecInitIV(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                                 const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ulIVLen,
                                 CipherHandle& hCipher)
{
    return SymInit(false, hDev, keyType, mode, padding, pKey, ulKeyLen, pIV, ulIVLen, hCipher);
}

CK_RV CESafeDev::SymKeyDecInit(DevHandle, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void*, const CK_BYTE*, CipherHandle&)
{
    // Unlike the encrypting overload, this one gives the same code whatever the key type and mode.
    return CKR_FUNCTION_FAILED;
}

CK_RV CESafeDev::SymKeyDecUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                 CK_ULONG_PTR pulOutLen)
{
    return SymStep(false, false, hCipher, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CESafeDev::SymKeyDecFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return SymStep(false, true, hCipher, nullptr, 0, pOut, pulOutLen);
}

// For an operation given up before its end. After SymStep has closed the handle, calling this with
// the old value would close it twice.
void CESafeDev::SymKeyRelease(CipherHandle hCipher)
{
    if (hCipher)
        SKF(_api, SKF_CloseHandle, hCipher);
}
