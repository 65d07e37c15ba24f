// The device library over the SKF interface of GM/T 0016.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/AttrImage.h"
#include "device/ChangeStamp.h"
#include "device/Devlib.h"
#include "device/SkfApi.h"
#include "device/SkfHandles.h"
#include "device/TokenStore.h"
#include "platform/Platform.h"

// A buffer for a PIN that is wiped when it changes or goes.
class PinCache {
public:
    PinCache() = default;
    ~PinCache() { Clear(); }
    PinCache(const PinCache&) = delete;
    PinCache& operator=(const PinCache&) = delete;
    void Set(const char* pin);
    void Clear();
    const char* c_str() const { return _pin.data(); }

private:
    std::array<char, 64> _pin{};
};

// Key halves of an import waiting for the rest of their pair: an SM2 pair
// goes to the token when both halves are here, an RSA pair with its private
// half. They belong to one container, pair and key type; a half for another
// one discards them. Wiped whenever they go.
struct StagedKeys {
    StagedKeys() = default;
    ~StagedKeys() { Clear(); }
    StagedKeys(const StagedKeys&) = delete;
    StagedKeys& operator=(const StagedKeys&) = delete;
    void Clear();
    bool Empty() const { return pubLen == 0 && priLen == 0; }

    ContAttr cont{};  // the import container's record
    CK_KEY_TYPE keyType = 0;
    bool isEnc = false;
    std::array<uint8_t, 516> pub{};
    uint32_t pubLen = 0;
    std::array<uint8_t, 4096> pri{};
    uint32_t priLen = 0;
};

// One opened device.
struct DevRecord {
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCont = nullptr;
    uint32_t contType = 0;
    uint32_t soLoggedIn = 0;
    uint32_t userLoggedIn = 0;
    std::array<uint32_t, 3> kind{};
    uint32_t objIdFlag = 0;   // kind 1: image in memory, names carry identifiers
    std::unique_ptr<AttrImage> memImage;
    uint32_t devFileFlag = 0; // image in the SKF file P11_Attr_V1
    std::unique_ptr<AttrImage> fileImage;
    std::string attrApp;      // application holding P11_Attr_V1
    std::string appName;      // the token's application
    std::string serial;       // names the local image of this device
    std::shared_ptr<const void> localClaim;  // this device's hold on its local image
    uint8_t freshFiles = 0;   // bit i: file i made here, its first value not yet written
    // Why the stored image cannot be used (a header of another layout), or
    // CKR_OK: such a token opens for C_InitToken and its information only.
    CK_RV imageFault = CKR_OK;
    uint32_t lockDepth = 0;   // nested transactions holding the SKF device lock
    // SKF names of the containers and files this program made, by entry.
    std::array<std::string, kContCount> madeConts;
    std::array<std::string, kFileCount> madeFiles;
    StagedKeys staged;        // halves of a key-pair import
    PinCache userPin;
    PinCache soPin;
    // The change stamp as this program knew it: init when the device
    // opened, each PIN's count when its login began or this program changed it.
    ChangeStamp seen;
};

class CESafeDev : public CDevLib {
public:
    CESafeDev();
    ~CESafeDev() override;

    CK_RV InitDevEnv() override;
    CK_RV FinalDevEnv() override;
    CK_RV EnumDevSlot(std::vector<std::unique_ptr<CSlotTokenObj>>& slots, size_t room) override;
    CK_ULONG IsSelfDev(const char* devName) override;
    CK_ULONG CheckDevState(char* name) override;
    CK_RV GetSlotInfo(const char* devName, CK_SLOT_INFO_PTR pInfo) override;
    CK_RV GetDevType(DevHandle hDev) override;
    CK_RV OpenDev(const char* devName, DevHandle& hDev) override;
    CK_RV TokenUsable(DevHandle hDev) override;
    CK_RV CloseDev(DevHandle hDev) override;
    void ForgetAfterFork(DevHandle hDev) override;
    CK_RV GetTokenInfo(DevHandle hDev, CK_TOKEN_INFO_PTR pInfo) override;
    CK_RV GetMechList(DevHandle hDev, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) override;
    CK_RV GetMechInfo(DevHandle hDev, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) override;

    CK_RV InitTokenDev(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                       CK_UTF8CHAR_PTR pLabel) override;
    CK_RV SetUserPIN(DevHandle hDev, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
    CK_RV ModifyPIN(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                    CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) override;
    CK_RV Login(DevHandle hDev, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
    CK_RV Logout(DevHandle hDev, CK_USER_TYPE userType) override;
    CK_ULONG DevLoginState(DevHandle hDev) override;
    CK_ULONG KnownLoginState(DevHandle hDev) override;
    CK_RV SetTokenLabel(DevHandle hDev, const CK_UTF8CHAR* pLabel) override;

    CK_RV SeedRandom(DevHandle hDev, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) override;
    CK_RV GenRandom(DevHandle hDev, CK_BYTE_PTR pBuf, CK_ULONG ulLen) override;
    CK_RV HashInit(DevHandle hDev, CK_MECHANISM_TYPE type, HashHandle& hHash) override;
    CK_RV HashUpdate(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen) override;
    CK_RV HashFinal(HashHandle hHash, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen) override;
    CK_RV HashAll(HashHandle hHash, CK_BYTE_PTR pData, CK_ULONG ulLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulLen) override;
    void HashRelease(HashHandle hHash) override;

    CK_RV BeginChange(DevHandle hDev) override;
    void EndChange(DevHandle hDev) override;
    std::string MadeName(DevHandle hDev, uint32_t index) override;
    CK_RV EnumDevObj(DevHandle hDev, CK_BBOOL isPrivate, DevObjInfo* pObjs, CK_ULONG_PTR pulCount) override;
    CK_RV ModifyDevObj(DevHandle hDev, const DevObjRef& obj, const char* label, const CK_BYTE* pID,
                       CK_ULONG ulIDLen) override;
    CK_RV GenKeyPair(DevHandle hDev, CK_KEY_TYPE keyType, CK_BBOOL isEnc, CK_ULONG bits, const char* label,
                     const CK_BYTE* pID, CK_ULONG ulIDLen, uint32_t& pubIndex, uint32_t& priIndex) override;
    CK_RV GetPubKey(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pFirst, CK_ULONG_PTR pulFirst,
                    CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecond) override;
    CK_RV ImportPriKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                       CK_ULONG ulIDLen, const void* record, uint32_t& index) override;
    CK_RV ImportPubKey(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                       CK_ULONG ulIDLen, const void* record, uint32_t& index) override;
    CK_RV DeletePriKey(DevHandle hDev, const DevObjRef& obj) override;
    CK_RV ReadCert(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pOut, CK_ULONG_PTR pulLen) override;
    CK_RV WriteCert(DevHandle hDev, const char* label, const CK_BYTE* pID, CK_ULONG ulIDLen,
                    const CK_BYTE* pCert, CK_ULONG ulCertLen, uint32_t& index) override;
    CK_RV DeleteCert(DevHandle hDev, const DevObjRef& obj) override;

    CK_RV PriKeySign(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData, CK_ULONG ulLen, CK_BYTE_PTR pSig,
                     CK_ULONG_PTR pulSigLen) override;
    CK_RV PriKeyDec(DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                    CK_ULONG_PTR pulOutLen) override;
    CK_RV PriKeySignAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pData, CK_ULONG ulLen,
                       CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) override;
    CK_RV PriKeyDecAs(CK_KEY_TYPE keyType, DevHandle hDev, const DevObjRef& obj, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                      CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) override;
    CK_RV PubKeyEnc(DevHandle hDev, uint32_t index, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                    CK_ULONG_PTR pulOutLen) override;
    CK_RV PubKeyVerify(DevHandle hDev, uint32_t index, CK_BYTE_PTR pFirst, CK_ULONG ulFirst,
                       CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecond) override;
    CK_RV SymKeyEncInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV,
                        CipherHandle& hCipher) override;
    CK_RV SymKeyEncInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        void* hDevKey, const CK_BYTE* pIV, CipherHandle& hCipher) override;
    CK_RV SymKeyEncUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulOutLen) override;
    CK_RV SymKeyEncFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) override;
    CK_RV SymKeyDecInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV,
                        CipherHandle& hCipher) override;
    CK_RV SymKeyDecInit(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        void* hDevKey, const CK_BYTE* pIV, CipherHandle& hCipher) override;
    CK_RV SymKeyDecUpdate(CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                          CK_ULONG_PTR pulOutLen) override;
    CK_RV SymKeyDecFinal(CipherHandle hCipher, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) override;
    void SymKeyRelease(CipherHandle hCipher) override;
    CK_RV SymKeyEncInitIV(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding, const CK_BYTE* pKey,
                          CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ulIVLen, CipherHandle& hCipher) override;
    CK_RV SymKeyDecInitIV(DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding, const CK_BYTE* pKey,
                          CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ulIVLen, CipherHandle& hCipher) override;

    CK_RV GetDataValAndMsg(DevHandle hDev, UKDataObj obj, CK_BYTE_PTR pValue, CK_ULONG_PTR pulValueLen,
                           CK_BYTE_PTR pSecond, CK_ULONG_PTR pulSecondLen) override;
    CK_RV CreateDataObject(DevHandle hDev, const char* label, const CK_BYTE* pID, uint8_t idLen,
                           CK_BBOOL isPrivate, CK_BBOOL isModifiable, CK_ULONG valueLen, uint32_t& index,
                           UKDataObj& obj) override;
    CK_RV WriteDataObject(DevHandle hDev, const DevObjRef& ref, const CK_ATTRIBUTE& attr, UKDataObj obj) override;
    CK_RV DeleteDataObject(DevHandle hDev, const DevObjRef& ref, UKDataObj obj) override;

private:
    // The SKF device list: names out, the SKF code back.
    ULONG dev_EnumDev(std::vector<std::string>& names);
    CK_RV ReEumToken();
    CK_FLAGS PinStateFlags(const DevRecord& dev);
    // refused: SKF_DevAuth itself failed, the device holding another key.
    ULONG dev_AuthDev(DEVHANDLE hDev, const std::string& key, bool& refused);
    // Key-pair import into the container of cont: the halves given together
    // with those staged for the same container, pair and key type; the
    // device is locked around it (5000 ms).
    CK_RV dev_ImportKeyPair(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc,
                            const uint8_t* pub, uint32_t pubLen, const uint8_t* pri, uint32_t priLen);
    CK_RV dev_ImportKeyPair_NoDevLock(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc,
                                      const uint8_t* pub, uint32_t pubLen, const uint8_t* pri, uint32_t priLen);
    CK_RV ImportPair(DevRecord& dev, const ContAttr& cont, CK_KEY_TYPE keyType, bool isEnc, const uint8_t* pub,
                     uint32_t pubLen, const uint8_t* pri, uint32_t priLen);
    // The key-value cipher inits; ivLen kAnyIV trusts pIV to hold a block.
    static constexpr CK_ULONG kAnyIV = ~CK_ULONG(0);
    CK_RV SymInit(bool encrypt, DevHandle hDev, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                  const CK_BYTE* pKey, CK_ULONG ulKeyLen, const CK_BYTE* pIV, CK_ULONG ivLen, CipherHandle& hCipher);
    CK_RV SymStep(bool encrypt, bool final, CipherHandle hCipher, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                  CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
    CK_RV ImportKeyHalf(DevHandle hDev, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* pID,
                        CK_ULONG ulIDLen, const void* record, bool isPrivate, uint32_t& index);

    CSkfApi _api;
    // The token's application and attribute image, over _api.
    CTokenStore _store{_api};
    bool _loaded = false;
    uint32_t _Slotsize = 0;
    uint32_t _CheckIndex = 0;
    std::array<std::string, 4> _devPathList;
    std::array<uint8_t, 4> _devPathFlag{};
};

// The token's application opened for one operation (OpenApp, which
// re-verifies the cached logins), closed when the scope ends. A cached PIN
// that failed has ended its login: the operation answers that the user is
// not logged in (the PIN functions keep the PIN's own code).
class OpenedApp {
public:
    OpenedApp(CTokenStore& store, DevRecord& dev) : _store(store), _dev(dev), _rv(LoggedOut(store.OpenApp(dev))) {}
    ~OpenedApp()
    {
        if (_rv == CKR_OK)
            _store.CloseApp(_dev);
    }
    OpenedApp(const OpenedApp&) = delete;
    OpenedApp& operator=(const OpenedApp&) = delete;
    // CKR_OK, or OpenApp's result (already a PKCS#11 or mapped SKF code).
    CK_RV Result() const { return _rv; }
    HAPPLICATION get() const { return _dev.hApp; }

private:
    static CK_RV LoggedOut(CK_RV rv)
    {
        return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED ? CKR_USER_NOT_LOGGED_IN : rv;
    }
    CTokenStore& _store;
    DevRecord& _dev;
    CK_RV _rv;
};

// The settings of the device layer, read from config.ini.
struct DevSettings {
    std::string authKey;      // device authentication key
    std::string defaultUserPin;
    std::string appName;      // application of a new token
    std::string skfLib;       // another SKF library to load, or empty
    std::string imageDir;     // where local attribute images live
};
const DevSettings& GetDevSettings();

// A file of the image folder held for a read, change and write: the folder
// made private first, then the file's lock taken, so that another program
// or thread never loses what this one wrote, nor this one its. Held() is
// false, and the reason logged as fn's, when either cannot be had.
class ImageFileLock {
public:
    ImageFileLock(const std::string& path, const char* fn);
    bool Held() const { return _lock && _lock->Held(); }

private:
    std::optional<plat::FileLock> _lock;
};
