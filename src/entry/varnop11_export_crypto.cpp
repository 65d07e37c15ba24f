// The exported C_* functions of cryptography, keys and random numbers.
// Plain text and fresh random bytes are never dumped: their buffers show
// only the header line with label and length.
#include "entry/AgentTrace.h"

using agent::Ptr;

// The macro opens a function body with three statements, so it stands once, directly in the body,
// and not under an unbraced if. It declares fn, which FINISH, SESSION_LINE and the trace calls
// below use by name, and logScope, whose destructor runs when the function returns, after the
// closing trace line.
#define FN(name) static const char* fn = #name; LogLevelScope logScope; agent::In(fn, AG_SRC)
// The macro ends the function on a failed call, so whatever follows it runs only when rv is
// CKR_OK. This is what lets the code below read output lengths and handles that a failed call may
// have left unset. The argument is evaluated twice, so it has to be a plain variable and not a
// call.
#define FINISH(rv) if ((rv) != CKR_OK) return agent::Fail(fn, rv, AG_SRC)
// It needs a parameter named exactly hSession and the fn from FN in scope. AG_SRC fills the last
// two places of the format, the %s and %d of the source position.
#define SESSION_LINE() AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) (%s:%d)", fn, hSession, AG_SRC)

namespace {
// As inSecret this picks agent::DumpHeader instead of agent::Dump for an input buffer, and as
// outSecret it goes on to agent::Output. The data given to C_Encrypt and the data coming out of
// C_Decrypt both carry it.
constexpr bool kSecret = true;
// Ciphertext, digests, signatures and wrapped keys carry this mark. C_EncryptUpdate shows both in
// one call: pPart goes in as kSecret, while pEncryptedPart comes out as kPublic.
constexpr bool kPublic = false;
// The dual-function updates produce nothing: their output buffers hold the
// caller's old bytes, which stay out of the trace.
constexpr bool kNothingMade = true;
}  // namespace

// Init functions that trace the mechanism as a pointer.
#define ZD_INIT_PTR(name)                                                                       \
    CK_RV name(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                           \
        FN(name);                                                                               \
        AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) pMechanism(%#lx) hKey(%#lx) (%s:%d)", fn,       \
                  hSession, Ptr(pMechanism), hKey, AG_SRC);                                     \
        CK_RV rv = AG_CALL(name, hSession, pMechanism, hKey);                                   \
        FINISH(rv);                                                                             \
        return agent::Ok(fn, AG_SRC);                                                           \
    }
// For these two functions the trace holds only the address of the mechanism. Neither its type nor
// its parameter is read here, so the structure is first looked at by the call itself.
ZD_INIT_PTR(C_EncryptInit)
ZD_INIT_PTR(C_DecryptInit)
#undef ZD_INIT_PTR

// Init functions that trace the mechanism by name, and its parameter.
#define ZD_INIT_NAMED(name)                                                                     \
    CK_RV name(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                           \
        FN(name);                                                                               \
        AGENT_LOG(LOG_INFO,                                                                     \
                  "[%s] hSession(%#lx) hKey(%#lx) pMechanism(%#lx) pMechanism.mechanism(%s) "   \
                  "(%s:%d)",                                                                    \
                  fn, hSession, hKey, Ptr(pMechanism), agent::Mechanism(pMechanism).c_str(),    \
                  AG_SRC);                                                                      \
        agent::MechanismParameter(fn, pMechanism, AG_SRC);                                      \
        CK_RV rv = AG_CALL(name, hSession, pMechanism, hKey);                                   \
        FINISH(rv);                                                                             \
        return agent::Ok(fn, AG_SRC);                                                           \
    }
ZD_INIT_NAMED(C_SignRecoverInit)
ZD_INIT_NAMED(C_VerifyInit)
ZD_INIT_NAMED(C_VerifyRecoverInit)
#undef ZD_INIT_NAMED

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // This function is written out because its argument line leaves out the pMechanism address
    // that ZD_INIT_NAMED prints. The order of work is the same as there.
    FN(C_SignInit);
    // agent::Mechanism returns a temporary string, so c_str() is good only within this statement
    // and must not be kept in a variable for later use.
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s) (%s:%d)", fn,
              hSession, hKey, agent::Mechanism(pMechanism).c_str(), AG_SRC);
    // The parameter is traced ahead of the call, so it is also on record when the mechanism is
    // refused and FINISH leaves the function.
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    CK_RV rv = AG_CALL(C_SignInit, hSession, pMechanism, hKey);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// Digesting takes no key, so the three-argument shape of ZD_INIT_PTR does not fit. As with
// C_EncryptInit, the mechanism appears as an address only.
CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    FN(C_DigestInit);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) pMechanism(%#lx) (%s:%d)", fn, hSession, Ptr(pMechanism),
              AG_SRC);
    CK_RV rv = AG_CALL(C_DigestInit, hSession, pMechanism);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// One input buffer and one output behind a length pointer.
#define ZD_IN_OUT(name, inLabel, pIn, ulIn, inSecret, lenLabel, outLabel, pOut, pulOut, outSecret) \
    {                                                                                             \
        FN(name);                                                                                 \
        SESSION_LINE();                                                                           \
        if (inSecret)                                                                             \
            agent::DumpHeader(fn, inLabel, pIn, ulIn, AG_SRC);                                    \
        else                                                                                      \
            agent::Dump(fn, inLabel, pIn, ulIn, AG_SRC);                                          \
        CK_RV rv = AG_CALL(name, hSession, pIn, ulIn, pOut, pulOut);                              \
        FINISH(rv);                                                                               \
        agent::Output(fn, lenLabel, outLabel, pOut, pulOut, outSecret, AG_SRC);                   \
        return agent::Ok(fn, AG_SRC);                                                             \
    }

// The macro supplies the whole body in braces, which is why no semicolon follows. By the PKCS #11
// convention a caller may pass a NULL pEncryptedData to ask for the length; that call also ends in
// CKR_OK, so agent::Output is reached with a NULL buffer and a valid length pointer. A
// CKR_BUFFER_TOO_SMALL answer leaves at FINISH instead, and the needed length is then not traced
// by agent::Output.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
    ZD_IN_OUT(C_Encrypt, "pData", pData, ulDataLen, kSecret, "pulEncryptedDataLen", "pEncryptedData",
              pEncryptedData, pulEncryptedDataLen, kPublic)

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
    ZD_IN_OUT(C_EncryptUpdate, "pPart", pPart, ulPartLen, kSecret, "pulEncryptedPartLen",
              "pEncryptedPart", pEncryptedPart, pulEncryptedPartLen, kPublic)

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
    ZD_IN_OUT(C_Digest, "pData", pData, ulDataLen, kPublic, "pulDigestLen", "pDigest", pDigest,
              pulDigestLen, kPublic)

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
    ZD_IN_OUT(C_Sign, "pData", pData, ulDataLen, kPublic, "pulSignatureLen", "pSignature", pSignature,
              pulSignatureLen, kPublic)

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
    ZD_IN_OUT(C_SignRecover, "pData", pData, ulDataLen, kPublic, "pulSignatureLen", "pSignature",
              pSignature, pulSignatureLen, kPublic)

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
    ZD_IN_OUT(C_VerifyRecover, "pSignature", pSignature, ulSignatureLen, kPublic, "pulDataLen", "pData",
              pData, pulDataLen, kPublic)

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
    ZD_IN_OUT(C_DecryptUpdate, "pEncryptedPart", pEncryptedPart, ulEncryptedPartLen, kPublic,
              "pulPartLen", "pPart", pPart, pulPartLen, kSecret)

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
    ZD_IN_OUT(C_DigestEncryptUpdate, "pPart", pPart, ulPartLen, kSecret, "pulEncryptedPartLen",
              "pEncryptedPart", pEncryptedPart, pulEncryptedPartLen, kNothingMade)

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
    ZD_IN_OUT(C_SignEncryptUpdate, "pPart", pPart, ulPartLen, kSecret, "pulEncryptedPartLen",
              "pEncryptedPart", pEncryptedPart, pulEncryptedPartLen, kNothingMade)

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
    ZD_IN_OUT(C_DecryptDigestUpdate, "pEncryptedPart", pEncryptedPart, ulEncryptedPartLen, kPublic,
              "pulPartLen", "pPart", pPart, pulPartLen, kSecret)

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
    ZD_IN_OUT(C_DecryptVerifyUpdate, "pEncryptedPart", pEncryptedPart, ulEncryptedPartLen, kPublic,
              "pulPartLen", "pPart", pPart, pulPartLen, kSecret)
#undef ZD_IN_OUT

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // This one stays outside ZD_IN_OUT because its argument line also shows the two output
    // pointers. With a NULL pData the line reads pData(0), which tells a length query from a real
    // decryption.
    FN(C_Decrypt);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) pData(%#lx) pulDataLen(%#lx) (%s:%d)", fn, hSession,
              Ptr(pData), Ptr(pulDataLen), AG_SRC);
    // The input is ciphertext and is dumped in full, before the call, so a failed decryption still
    // leaves its input in the trace.
    agent::Dump(fn, "pEncryptedData", pEncryptedData, ulEncryptedDataLen, AG_SRC);
    CK_RV rv = AG_CALL(C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    FINISH(rv);
    // The decrypted bytes are marked kSecret. On success pulDataLen holds the length of the
    // result, which is why this step has to follow FINISH.
    agent::Output(fn, "pulDataLen", "pData", pData, pulDataLen, kSecret, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

// Final steps: no input, one output behind a length pointer.
#define ZD_FINAL(name, lenLabel, outLabel, outSecret)                                \
    CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) \
    {                                                                                \
        FN(name);                                                                    \
        SESSION_LINE();                                                              \
        CK_RV rv = AG_CALL(name, hSession, pOut, pulOutLen);                         \
        FINISH(rv);                                                                  \
        agent::Output(fn, lenLabel, outLabel, pOut, pulOutLen, outSecret, AG_SRC);   \
        return agent::Ok(fn, AG_SRC);                                                \
    }
// Of the four final steps only C_DecryptFinal gives back plain text, so it alone passes kSecret.
// The generated functions call their parameters pOut and pulOutLen, and the labels put the
// individual names back into the trace.
ZD_FINAL(C_EncryptFinal, "pulLastEncryptedPartLen", "pLastEncryptedPart", kPublic)
ZD_FINAL(C_DecryptFinal, "pulLastPartLen", "pLastPart", kSecret)
ZD_FINAL(C_DigestFinal, "pulDigestLen", "pDigest", kPublic)
ZD_FINAL(C_SignFinal, "pulSignatureLen", "pSignature", kPublic)
#undef ZD_FINAL

// Updates with one input buffer and no output.
#define ZD_UPDATE(name)                                                           \
    CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) \
    {                                                                             \
        FN(name);                                                                 \
        SESSION_LINE();                                                           \
        agent::Dump(fn, "pPart", pPart, ulPartLen, AG_SRC);                       \
        CK_RV rv = AG_CALL(name, hSession, pPart, ulPartLen);                     \
        FINISH(rv);                                                               \
        return agent::Ok(fn, AG_SRC);                                             \
    }
ZD_UPDATE(C_DigestUpdate)
ZD_UPDATE(C_SignUpdate)
ZD_UPDATE(C_VerifyUpdate)
#undef ZD_UPDATE

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    // Only the handle of the key is known at this level, so the trace shows which key was digested
    // and not its value.
    FN(C_DigestKey);
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) hKey(%#lx) (%s:%d)", fn, hSession, hKey, AG_SRC);
    CK_RV rv = AG_CALL(C_DigestKey, hSession, hKey);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// The signature is an input here and its length is passed by value, so there is no output to
// trace. A signature that does not match comes back as an error code and takes the same path
// through FINISH as other failures.
CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    FN(C_Verify);
    SESSION_LINE();
    // Both buffers are traced before the call, so a rejected signature can be compared with its
    // data afterwards.
    agent::Dump(fn, "pData", pData, ulDataLen, AG_SRC);
    agent::Dump(fn, "pSignature", pSignature, ulSignatureLen, AG_SRC);
    CK_RV rv = AG_CALL(C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// The data has already gone in through C_VerifyUpdate, so the signature is the only buffer left to
// trace.
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    FN(C_VerifyFinal);
    SESSION_LINE();
    agent::Dump(fn, "pSignature", pSignature, ulSignatureLen, AG_SRC);
    CK_RV rv = AG_CALL(C_VerifyFinal, hSession, pSignature, ulSignatureLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// keyPart has to be a string literal, as it is joined with its neighbours at compile time. The
// variable arguments stand directly before Ptr(pMechanism), so a list that is not empty must end
// in a comma. MECH_LINE("hBaseKey(%#lx) ", hBaseKey, ) thus gives the arguments fn, hSession,
// hBaseKey, Ptr(pMechanism) and so on. Each conversion added to keyPart needs one argument of
// matching type in the same order.
#define MECH_LINE(keyPart, ...)                                                                 \
    AGENT_LOG(LOG_INFO, "[%s] hSession(%#lx) " keyPart "pMechanism(%#lx) pMechanism.mechanism(%s) " \
                        "(%s:%d)",                                                              \
              fn, hSession, __VA_ARGS__ Ptr(pMechanism), agent::Mechanism(pMechanism).c_str(),  \
              AG_SRC)

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    FN(C_GenerateKey);
    // There is no key handle to show, so keyPart is empty and the comma passes an empty variable
    // part: Ptr(pMechanism) then follows hSession directly.
    MECH_LINE("", );
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    // The template is traced before the call, so the attributes are on record even when they are
    // the reason for a failure.
    agent::Template(fn, "pTemplate", pTemplate, ulCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
    FINISH(rv);
    // The call writes the new handle through phKey, so it may be read only after FINISH has let a
    // CKR_OK through.
    agent::Handle(fn, "phKey", phKey, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Two templates go in and two handles come out; the labels keep the public and the private
    // half apart in the trace, and their order is the same on both sides of the call.
    FN(C_GenerateKeyPair);
    MECH_LINE("", );
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    agent::Template(fn, "pPublicKeyTemplate", pPublicKeyTemplate, ulPublicKeyAttributeCount, true,
                    AG_SRC);
    agent::Template(fn, "pPrivateKeyTemplate", pPrivateKeyTemplate, ulPrivateKeyAttributeCount, true,
                    AG_SRC);
    CK_RV rv = AG_CALL(C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate,
                       ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                       phPublicKey, phPrivateKey);
    FINISH(rv);
    // Both handles come from one call and are read only when the pair was made as a whole.
    agent::Handle(fn, "phPublicKey", phPublicKey, AG_SRC);
    agent::Handle(fn, "phPrivateKey", phPrivateKey, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    FN(C_WrapKey);
    // The two handles stand in the order of the two conversions in the text. Both are plain
    // numbers of the same type, so the compiler would not notice a swap, and the trace would name
    // the wrong key as the wrapping one.
    MECH_LINE("hWrappingKey(%#lx) hKey(%#lx) ", hWrappingKey, hKey, );
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    CK_RV rv = AG_CALL(C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                       pulWrappedKeyLen);
    FINISH(rv);
    // The wrapped key is encrypted and goes out as kPublic. A NULL pWrappedKey asks only for the
    // length and arrives here as well, since that call succeeds.
    agent::Output(fn, "pulWrappedKeyLen", "pWrappedKey", pWrappedKey, pulWrappedKeyLen, kPublic, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    FN(C_UnwrapKey);
    // Only the unwrapping key has a handle yet; that of the unwrapped key is traced at the end,
    // once the call has made it.
    MECH_LINE("hUnwrappingKey(%#lx) ", hUnwrappingKey, );
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    agent::Template(fn, "pTemplate", pTemplate, ulAttributeCount, true, AG_SRC);
    // The bytes are still encrypted under the unwrapping key, so they are dumped in full, and
    // before the call, which keeps them on record if unwrapping fails.
    agent::Dump(fn, "pWrappedKey", pWrappedKey, ulWrappedKeyLen, AG_SRC);
    CK_RV rv = AG_CALL(C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                       pTemplate, ulAttributeCount, phKey);
    FINISH(rv);
    agent::Handle(fn, "phKey", phKey, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    FN(C_DeriveKey);
    // The base key is traced by its handle alone. The result is an object too, so no buffer with
    // key bytes passes through this function.
    MECH_LINE("hBaseKey(%#lx) ", hBaseKey, );
    agent::MechanismParameter(fn, pMechanism, AG_SRC);
    agent::Template(fn, "pTemplate", pTemplate, ulAttributeCount, true, AG_SRC);
    CK_RV rv = AG_CALL(C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    FINISH(rv);
    // The handle exists only after a successful derivation, hence the place behind FINISH.
    agent::Handle(fn, "phKey", phKey, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}
#undef MECH_LINE

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    FN(C_SeedRandom);
    SESSION_LINE();
    // The seed feeds the random generator, so its content stays out of the trace just like the
    // random bytes themselves; the header still shows how much was given.
    agent::DumpHeader(fn, "pSeed", pSeed, ulSeedLen, AG_SRC);
    CK_RV rv = AG_CALL(C_SeedRandom, hSession, pSeed, ulSeedLen);
    FINISH(rv);
    return agent::Ok(fn, AG_SRC);
}

// Nothing about the buffer is traced before the call, as it then holds only old bytes of the
// caller.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    FN(C_GenerateRandom);
    SESSION_LINE();
    CK_RV rv = AG_CALL(C_GenerateRandom, hSession, pRandomData, ulRandomLen);
    FINISH(rv);
    // The length is passed by value and the call has no way to report a shorter result, so the
    // requested ulRandomLen is also the length shown here.
    agent::DumpHeader(fn, "RandomData", pRandomData, ulRandomLen, AG_SRC);
    return agent::Ok(fn, AG_SRC);
}
