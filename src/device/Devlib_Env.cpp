// CESafeDev: the SKF library, devices and their slots, token information.
#include <cstring>

#include "device/ESafeDev.h"
#include "core/SlotTokenObj.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "common/ModuleSettings.h"
#include "common/Wipe.h"

namespace {

// EnumDevSlot caps _Slotsize with this, and the loops over _devPathList and _devPathFlag run to
// _Slotsize, so both arrays need at least this many elements.
constexpr size_t kSlotPositions = 4;
// CheckDevState writes a name into the caller's buffer with a limit of 256 bytes. A name of 250
// characters and its terminator take 251, so an accepted name is not cut short; a cut one would no
// longer match its entry in _devPathList.
constexpr size_t kMaxSlotName = 250;
constexpr const char* kManufacturer = "VARNO KEYWORKS LTD.";

// PKCS#11 text fields are filled with blanks and carry no terminator. The blanks go in first and
// the text over them: "Varno" in a 16-byte field leaves 11 trailing blanks. Text longer than the
// field is cut at the field's size.
void Pad(CK_UTF8CHAR* field, size_t size, const char* text, size_t len)
{
    memset(field, ' ', size);
    memcpy(field, text, len < size ? len : size);
}

// The length comes from strlen, so text must be zero-terminated; text that may lack a terminator
// needs the overload with a length.
void Pad(CK_UTF8CHAR* field, size_t size, const char* text)
{
    Pad(field, size, text, strlen(text));
}

// A list of zero-terminated names ended by an extra zero byte.
std::vector<std::string> SplitNameList(const std::vector<char>& buf)
{
    // A name runs to its zero byte and the next one starts just past it. For the bytes A 0 B C 0
    // 0, i goes 0, 2, 5: that yields "A" and "BC", and the zero at 5 ends the list. A zero in
    // front therefore means an empty list, and a last name without a terminator stops at the end
    // of the buffer.
    std::vector<std::string> names;
    size_t i = 0;
    while (i < buf.size() && buf[i] != '\0') {
        size_t end = i;
        while (end < buf.size() && buf[end] != '\0')
            ++end;
        names.emplace_back(&buf[i], end - i);
        i = end + 1;
    }
    return names;
}

// The sizes are bits in the RSA and SM2 rows, bytes in the block cipher rows and 0 for the
// digests, which take no key. GetMechInfo hands them out as they stand.
struct MechRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max, flags;
};
constexpr CK_ULONG kRsaAll = 0x67B00, kCipher = 0x60300;
// The order of the rows matters: GetMechList reports the first kListedMechs of them, while
// GetMechInfo searches the whole table.
const MechRow kMechTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kRsaAll},
    // Raw RSA runs only where the public key serves; ISO 9796 and the MD5
    // signatures (the device hash has no MD5) are not offered.
    {CKM_RSA_X_509, 1024, 2048, CKF_ENCRYPT | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
    {CKM_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_SM2_CRYPT, 256, 256, kCipher},
    {CKM_SM2_SIGN_VERIFY, 256, 256, CKF_SIGN | CKF_VERIFY},
    {CKM_SM2_SM3_CRYPT, 256, 256, kCipher},
    {CKM_SM2_SM3_SIGN_VERIFY, 256, 256, CKF_SIGN | CKF_VERIFY},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES_ECB, 8, 8, kCipher},
    {CKM_DES_CBC, 8, 8, kCipher},
    {CKM_DES_CBC_PAD, 8, 8, kCipher},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_DES3_ECB, 16, 24, kCipher},
    {CKM_DES3_CBC, 16, 24, kCipher},
    {CKM_DES3_CBC_PAD, 16, 24, kCipher},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SM3, 0, 0, CKF_DIGEST},
    // Answered although the list leaves them out.
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_SSF33_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_AES_ECB, 16, 32, kCipher},
    {CKM_AES_CBC, 16, 32, kCipher},
    {CKM_AES_CBC_PAD, 16, 32, kCipher},
    {CKM_SSF33_ECB, 16, 16, kCipher},
    {CKM_SSF33_CBC, 16, 16, kCipher},
    {CKM_SSF33_CBC_PAD, 16, 16, kCipher},
    {CKM_SSF33_ECB_PAD, 16, 16, kCipher},
};
// Counts the rows from CKM_RSA_PKCS_KEY_PAIR_GEN through CKM_SM3. A row added among them must
// raise this number, or CKM_SM3 drops off the end of the list; raised alone, it would announce
// CKM_AES_KEY_GEN.
constexpr size_t kListedMechs = 22;

}  // namespace

// Clearing first leaves no tail of a longer earlier PIN behind a shorter new one. snprintf keeps
// the text and its terminator inside the buffer, cutting a PIN that does not fit; pin must not be
// null.
void PinCache::Set(const char* pin)
{
    Clear();
    snprintf(_pin.data(), _pin.size(), "%s", pin);
}

void PinCache::Clear()
{
    zd::SecureWipe(_pin.data(), _pin.size());
}

const DevSettings& GetDevSettings()
{
    static const DevSettings s = [] {
        DevSettings d;
        const std::string cfg = g_configPath;
        d.authKey = plat::IniReadString(cfg, "exe_config", "devauthkey", "8642097531864209");
        d.defaultUserPin = plat::IniReadString(cfg, "exe_config", "defaultuserpin", "907153");
        d.appName = plat::IniReadString(cfg, "exe_config", "appname", "ZEMO-Application");
        // Relative to the configuration's folder, never to whatever folder
        // the application runs in.
        d.skfLib = plat::ResolvePath(plat::DirName(cfg), plat::IniReadString(cfg, "exe_config", "skflib", ""));
        d.imageDir = plat::IniReadString(cfg, "exe_config", "imagedir", "");
        if (d.imageDir.empty())
            d.imageDir = plat::JoinPath(plat::UserDataDir(), "vrsoft");
        return d;
    }();
    return s;
}

CESafeDev::CESafeDev() = default;

CESafeDev::~CESafeDev()
{
    FinalDevEnv();
}

CK_RV CESafeDev::InitDevEnv()
{
    static const char* fn = "CESafeDev::InitDevEnv";
    P11_IN(fn);
    if (_loaded) {
        P11_RETURN(fn);
        return CKR_OK;
    }
    const std::string& configured = GetDevSettings().skfLib;
    const char* path = configured.empty() ? g_dllPath : configured.c_str();
    std::string refusal;
    if (!_api.Load(path, refusal)) {
        if (!refusal.empty())
            P11_LOG(LOG_ERROR, "[%s] ---->SKF library %s refused: %s; no slots (%s:%d)", fn, path,
                    refusal.c_str(), P11_SRC);
        else
            P11_LOG(LOG_ERROR, "[%s] ---->CI_LoadLibrary(%s)[%#x] (%s:%d)", fn, path, 126u, P11_SRC);
        return CKR_GENERAL_ERROR;
    }
    _loaded = true;
    P11_RETURN(fn);
    return CKR_OK;
}

// The destructor calls this too, so it may run after an explicit call. CloseDev reaches the device
// through _api, so open records have to be closed before the library goes. With _loaded false,
// EnumDevSlot gives no slots and IsSelfDev answers 0.
CK_RV CESafeDev::FinalDevEnv()
{
    _api.Unload();
    _loaded = false;
    return CKR_OK;
}

// The SKF name lists share one shape: the size first, then the list. Another
// program may add a name in between (the read is then too small): the size
// is asked again, a few times.
template <typename ListFn>
static ULONG EnumNames(const char* fn, const char* what, ListFn list, std::vector<std::string>& names)
{
    names.clear();
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        ULONG size = 0;
        ULONG rv = list(nullptr, &size);
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->%s. Error Code : 0x%08x (%s:%d)", fn, what, rv, P11_SRC);
            return rv;
        }
        if (size == 0)
            return SAR_OK;
        // The size comes from the device: bounded before anything is allocated.
        constexpr ULONG kMaxList = 64 * 1024;
        if (size > kMaxList) {
            P11_LOG(LOG_ERROR, "[%s] ---->%s list of %u bytes refused (%s:%d)", fn, what, size, P11_SRC);
            return SAR_INDATALENERR;
        }
        std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
        ULONG got = size;
        rv = list(buf.data(), &got);
        if (rv == SAR_BUFFER_TOO_SMALL && attempt < kTries) {
            P11_LOG(LOG_WARN, "[%s] ---->%s grew past %u bytes, try %d (%s:%d)", fn, what, size, attempt, P11_SRC);
            continue;
        }
        if (rv != SAR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ---->%s. Error Code : 0x%08x (%s:%d)", fn, what, rv, P11_SRC);
            return rv;
        }
        buf.resize(got < size ? got : size);
        buf.push_back('\0');
        names = SplitNameList(buf);
        return SAR_OK;
    }
}

ULONG CESafeDev::dev_EnumDev(std::vector<std::string>& names)
{
    // TRUE asks for the devices that are present, not for those the library supports. ReEumToken
    // depends on this: a name missing from the answer means that the key is gone.
    return EnumNames(
        "dev_EnumDev", "SKF_EnumDev",
        [&](char* b, ULONG* n) { return SKF(_api, SKF_EnumDev, TRUE, b, n); }, names);
}

ULONG CTokenStore::dev_EnumApp(DEVHANDLE hDev, std::vector<std::string>& names)
{
    return EnumNames(
        "dev_EnumApp", "SKF_EnumApplication",
        [&](char* b, ULONG* n) { return SKF(_api, SKF_EnumApplication, hDev, b, n); }, names);
}

ULONG CTokenStore::dev_EnumFile(HAPPLICATION hApp, std::vector<std::string>& names)
{
    return EnumNames(
        "dev_EnumFile", "SKF_EnumFiles",
        [&](char* b, ULONG* n) { return SKF(_api, SKF_EnumFiles, hApp, b, n); }, names);
}

ULONG CTokenStore::dev_EnumCont(HAPPLICATION hApp, std::vector<std::string>& names)
{
    return EnumNames(
        "dev_EnumCont", "SKF_EnumContainer",
        [&](char* b, ULONG* n) { return SKF(_api, SKF_EnumContainer, hApp, b, n); }, names);
}

// Builds the slots afresh, first as absent ones with an empty name, then with the devices found.
// An absent slot can get a device later through CheckDevState. If the enumeration fails, the
// absent slots are still in the list although an error is returned.
CK_RV CESafeDev::EnumDevSlot(std::vector<std::unique_ptr<CSlotTokenObj>>& slots, size_t room)
{
    static const char* fn = "CESafeDev::EnumDevSlot";
    slots.clear();
    if (!_loaded)
        return CKR_OK;
    size_t n = room < kSlotPositions ? room : kSlotPositions;
    // With room for 2 slots only 2 positions are used, whatever is plugged in; with no room
    // _Slotsize is 0 and CheckDevState answers absent at once.
    _Slotsize = static_cast<uint32_t>(n);
    // Zero makes the next CheckDevState enumerate the devices again.
    _CheckIndex = 0;
    for (size_t i = 0; i < n; ++i)
        slots.push_back(std::make_unique<CSlotTokenObj>(this, "", CKS_T_ABSENT));
    std::vector<std::string> names;
    ULONG rv = dev_EnumDev(names);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->dev_EnumToken[%#x] (%s:%d)", fn, rv, P11_SRC);
        return CKR_GENERAL_ERROR;
    }
    // A position's flag is 0 when it is free, 1 when ReEumToken put a device there that no slot
    // has taken yet, and 2 when a slot has it.
    _devPathFlag.fill(0);
    for (auto& p : _devPathList)
        p.clear();
    // More devices than positions: the first ones listed get the slots.
    for (size_t i = 0, pos = 0; i < names.size() && pos < n; ++i) {
        _devPathList[pos] = names[i];
        // Set to 2 at once because the slot gets its name right here. With 1, CheckDevState would
        // offer the same device to an empty slot as well.
        _devPathFlag[pos] = 2;
        if (names[i].size() <= kMaxSlotName)
            slots[pos] = std::make_unique<CSlotTokenObj>(this, names[i].c_str(), CKS_T_EXIST);
        else
            P11_LOG(LOG_ERROR, "[%s] device name too long for a slot (%zu) (%s:%d)", fn,
                    names[i].size(), P11_SRC);
        // A device with an overlong name still uses up its position, though its slot stays absent.
        ++pos;
    }
    return CKR_OK;
}

// Brings the positions in line with the devices present, in two passes. Departed devices go first,
// so that their places can be filled in the same run: with A and B held and B and C listed, A is
// cleared, C takes position 0 and B keeps position 1. A failed enumeration leaves the positions as
// they were.
CK_RV CESafeDev::ReEumToken()
{
    static const char* fn = "ReEumToken";
    std::vector<std::string> names;
    ULONG rv = dev_EnumDev(names);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->dev_EnumToken[%#x] (%s:%d)", fn, rv, P11_SRC);
        return CKR_GENERAL_ERROR;
    }
    // Marks the listed names that a position already holds; the second pass places the others.
    std::vector<bool> taken(names.size(), false);
    for (size_t i = 0; i < _Slotsize; ++i) {
        if (_devPathFlag[i] == 0)
            continue;
        size_t j = 0;
        while (j < names.size() && names[j] != _devPathList[i])
            ++j;
        if (j == names.size()) {
            P11_LOG(LOG_DEBUG, "[%s] _devPathFlag[%d]:%d %s absent (%s:%d)", fn, static_cast<int>(i),
                    _devPathFlag[i], _devPathList[i].c_str(), P11_SRC);
            _devPathFlag[i] = 0;
            _devPathList[i].clear();
        } else {
            taken[j] = true;
        }
    }
    for (size_t j = 0; j < names.size(); ++j) {
        if (taken[j])
            continue;
        // The first free position is taken. If there is none, the device is passed over and gets
        // another chance at the next enumeration.
        for (size_t i = 0; i < _Slotsize; ++i) {
            if (_devPathFlag[i] == 0) {
                _devPathList[i] = names[j];
                _devPathFlag[i] = 1;
                P11_LOG(LOG_DEBUG, "[%s] _devPathFlag[%d]:%d %s new insert (%s:%d)", fn,
                        static_cast<int>(i), 1, names[j].c_str(), P11_SRC);
                break;
            }
        }
    }
    return CKR_OK;
}

// Tells a slot whether its device is there. The argument goes both ways: a slot with a name asks
// about that device, and one with an empty name may receive a new device's name, so the buffer
// must hold 256 bytes.
CK_ULONG CESafeDev::CheckDevState(char* name)
{
    static const char* fn = "CESafeDev::CheckDevState";
    if (_Slotsize == 0)
        return CKS_T_ABSENT;
    // Enumerating is costly, so it happens once per round of _Slotsize calls: with 4 slots, at
    // calls 1, 5 and 9. When it fails the index stays 0 and the next call tries again.
    if (_CheckIndex == 0) {
        CK_RV rv = ReEumToken();
        if (rv != CKR_OK) {
            P11_LOG(LOG_ERROR, "[%s] ReEumToken (%s:%d)", fn, P11_SRC);
            return rv;
        }
    }
    _CheckIndex = (_CheckIndex + 1) % _Slotsize;
    if (name[0] == '\0') {
        for (size_t i = 0; i < _Slotsize; ++i) {
            // A flag of 2 means that another slot has the device. An overlong name is passed over
            // here as it is in EnumDevSlot.
            if (_devPathFlag[i] != 1 || _devPathList[i].size() > kMaxSlotName)
                continue;
            snprintf(name, 256, "%s", _devPathList[i].c_str());
            // Taken from now on, so the next empty slot that asks cannot get the same device.
            _devPathFlag[i] = 2;
            P11_LOG(LOG_DEBUG, "[%s] return CKS_T_EXIST %s new insert (%s:%d)", fn, name, P11_SRC);
            return CKS_T_EXIST;
        }
        P11_LOG(LOG_DEBUG, "[%s] return CKS_T_ABSENT no new insert (%s:%d)", fn, P11_SRC);
        return CKS_T_ABSENT;
    }
    // The whole name is compared, and the position is free to differ from the slot's own number.
    for (size_t i = 0; i < _Slotsize; ++i) {
        if (_devPathFlag[i] != 0 && _devPathList[i] == name) {
            P11_LOG(LOG_DEBUG, "[%s] return CKS_T_EXIST %s (%s:%d)", fn, name, P11_SRC);
            return CKS_T_EXIST;
        }
    }
    P11_LOG(LOG_DEBUG, "[%s] return CKS_T_ABSENT %s (%s:%d)", fn, name, P11_SRC);
    return CKS_T_ABSENT;
}

CK_ULONG CESafeDev::IsSelfDev(const char* devName)
{
    static const char* fn = "CESafeDev::IsSelfDev";
    if (!_loaded) {
        P11_LOG(LOG_ERROR, "[%s] ----->_FuncList == NULL (%s:%d)", fn, P11_SRC);
        return 0;
    }
    DEVHANDLE h = nullptr;
    // The connection is a trial: it is given back at once, and also when the call reports an error
    // but still filled in a handle.
    ULONG rv = SKF(_api, SKF_ConnectDev, const_cast<char*>(devName), &h);
    if (h)
        SKF(_api, SKF_DisConnectDev, h);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_ConnectDev %s [%#x] (%s:%d)", fn, devName, rv, P11_SRC);
        return 0;
    }
    return 1;
}

// Presence is judged by the name alone, with no call to the device; a null or empty name means an
// empty slot.
CK_RV CESafeDev::GetSlotInfo(const char* devName, CK_SLOT_INFO_PTR pInfo)
{
    Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, "Varno Virtual Reader");
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    // A reader of USB keys: a hardware slot whose key comes and goes (tools,
    // NSS among them, handle an empty slot only when it says so).
    pInfo->flags = CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | ((devName && devName[0]) ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV CESafeDev::GetDevType(DevHandle hDev)
{
    auto* dev = static_cast<DevRecord*>(hDev);
    DEVINFO info{};
    ULONG rv = SKF(_api, SKF_GetDevInfo, dev->hDev, &info);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_GetDevInfo Err Code : 0x%08x (%s:%d)", "CESafeDev::GetDevType",
                rv, P11_SRC);
        return SkfRv(rv);
    }
    return 1;
}

// The handles are set to null without an SKF close, which would act on the parent's session. A
// later CloseDev then finds nothing to disconnect and just frees the record, which stays allocated
// until that call.
void CESafeDev::ForgetAfterFork(DevHandle hDev)
{
    if (!hDev)
        return;
    auto& dev = *static_cast<DevRecord*>(hDev);
    dev.userPin.Clear();
    dev.soPin.Clear();
    dev.userLoggedIn = dev.soLoggedIn = 0;
    dev.staged.Clear();
    // The child may open the device afresh and claim its local image.
    dev.localClaim.reset();
    // Never used again here: the parent's SKF session is the parent's.
    dev.hApp = nullptr;
    dev.hCont = nullptr;
    dev.hDev = nullptr;
}

CK_RV CESafeDev::OpenDev(const char* devName, DevHandle& hDev)
{
    static const char* fn = "CESafeDev::OpenDev";
    P11_IN(fn);
    auto dev = std::make_unique<DevRecord>();
    ULONG rv = SKF(_api, SKF_ConnectDev, const_cast<char*>(devName), &dev->hDev);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_ConnectDev[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    // Disconnects on every failure below.
    struct Guard {
        CESafeDev* self;
        std::unique_ptr<DevRecord>& dev;
        ~Guard()
        {
            if (dev && dev->hDev)
                SKF(self->_api, SKF_DisConnectDev, dev->hDev);
        }
    } guard{this, dev};

    uint8_t dovi[SKF_DOVI_INFO_LEN] = {};
    rv = SKF(_api, SKF_GetDOviInfo, dev->hDev, dovi);
    if (rv == SAR_OK) {
        for (size_t i = 0; i < 3; ++i) {
            const uint8_t* w = dovi + 6 + 4 * i;
            dev->kind[i] = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
        }
        dev->objIdFlag = dev->kind[0] == SKF_DOVI_KIND_OBJID;
        dev->devFileFlag = dev->kind[0] == SKF_DOVI_KIND_DEVFILE;
    } else {
        P11_LOG(LOG_WARN, "[%s] ----->SKF_GetDOviInfo[%#x] (%s:%d)", fn, rv, P11_SRC);
        dev->devFileFlag = 1;
    }
    // The serial names a local image; no serial, or another device's, no image.
    if (CK_RV lrv = _store.ClaimLocalImage(*dev); lrv != CKR_OK)
        return lrv;
    // What other programs change from now on shows against this.
    ReadChangeStamp(dev->serial, dev->seen);

    std::vector<std::string> apps;
    rv = _store.dev_EnumApp(dev->hDev, apps);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->dev_EnumApp[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    if (apps.empty()) {
        // A blank device opens so that C_InitToken can create its token;
        // everything that needs the application fails until then.
        P11_LOG(LOG_WARN, "[%s] application not exist (%s:%d)", fn, P11_SRC);
        hDev = dev.release();
        P11_RETURN(fn);
        return CKR_OK;
    }
    if (apps[0].size() >= 32) {
        P11_LOG(LOG_ERROR, "[%s] application name too long (%s:%d)", fn, P11_SRC);
        return DEV_ERR_SELF;
    }
    // The token's application must open; it is opened again for each operation.
    SkfApp probe(_api);
    rv = SKF(_api, SKF_OpenApplication, dev->hDev, const_cast<char*>(apps[0].c_str()), probe.out());
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->SKF_OpenApplication[%#x] (%s:%d)", fn, rv, P11_SRC);
        return SkfRv(rv);
    }
    probe.reset();
    dev->appName = apps[0];

    CK_RV crv = _store.CheckVersion(*dev);
    if (crv != CKR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ----->CheckVersion[%#lx] (%s:%d)", fn, crv, P11_SRC);
        if (dev->imageFault == CKR_OK)
            return crv;
        // No session until the token is initialised again, which any image
        // allows: a token that no PKCS#11 call could ever mend is lost.
        P11_LOG(LOG_WARN, "[%s] attribute image unusable: the token opens for C_InitToken only (%s:%d)", fn,
                P11_SRC);
    }
    P11_LOG(LOG_DEBUG, "[%s] %s (%s:%d)", fn, dev->appName.c_str(), P11_SRC);
    hDev = dev.release();
    P11_RETURN(fn);
    return CKR_OK;
}

CK_RV CESafeDev::TokenUsable(DevHandle hDev)
{
    auto& dev = *static_cast<DevRecord*>(hDev);
    if (dev.imageFault == CKR_OK)
        return CKR_OK;
    // Another program may have initialised the token since: read it again.
    dev.imageFault = CKR_OK;
    CK_RV rv = _store.CheckVersion(dev);
    if (rv != CKR_OK && dev.imageFault == CKR_OK)
        dev.imageFault = rv;
    // PKCS#11 has a word for a token whose contents it cannot read.
    return rv == DEV_ERR_SELF ? CKR_TOKEN_NOT_RECOGNIZED : rv;
}

CK_RV CESafeDev::CloseDev(DevHandle hDev)
{
    std::unique_ptr<DevRecord> dev(static_cast<DevRecord*>(hDev));
    if (!dev)
        return CKR_OK;
    dev->staged.Clear();  // halves of an import that never completed
    if (dev->lockDepth && dev->hDev)
        SKF(_api, SKF_UnlockDev, dev->hDev);
    if (dev->hApp)
        SKF(_api, SKF_CloseApplication, dev->hApp);
    if (dev->hDev)
        SKF(_api, SKF_DisConnectDev, dev->hDev);
    // The record goes here; its cached PINs are wiped with it.
    return CKR_OK;
}

// The retry state of both PINs as token flags. Asked on an application
// handle of its own: verifying nothing, it changes no login.
CK_FLAGS CESafeDev::PinStateFlags(const DevRecord& dev)
{
    SkfApp app(_api);
    if (SKF(_api, SKF_OpenApplication, dev.hDev, const_cast<char*>(dev.appName.c_str()), app.out()) != SAR_OK)
        return 0;
    struct {
        ULONG type;
        CK_FLAGS low, final, locked;
    } const pins[] = {
        {USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
        {ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED},
    };
    CK_FLAGS flags = 0;
    for (const auto& pin : pins) {
        ULONG max = 0, remain = 0;
        BOOL isDefault = 0;
        // If one PIN cannot be queried it gets no flags, and the other is still reported.
        if (SKF(_api, SKF_GetPINInfo, app.get(), pin.type, &max, &remain, &isDefault) != SAR_OK)
            continue;
        // With a maximum of 10 tries, 10 left sets nothing, 3 left sets the low flag, 1 left sets
        // low and final try, and 0 left sets locked alone.
        if (remain == 0)
            flags |= pin.locked;
        else if (remain < max)
            flags |= pin.low | (remain == 1 ? pin.final : 0);
    }
    return flags;
}

CK_RV CESafeDev::GetTokenInfo(DevHandle hDev, CK_TOKEN_INFO_PTR pInfo)
{
    auto* dev = static_cast<DevRecord*>(hDev);
    DEVINFO info{};
    ULONG rv = SKF(_api, SKF_GetDevInfo, dev->hDev, &info);
    if (rv != SAR_OK) {
        P11_LOG(LOG_ERROR, "[%s] ---->SKF_GetDevInfo. Error Code : 0x%08x (%s:%d)", "CESafeDev::GetTokenInfo",
                rv, P11_SRC);
        return SkfRv(rv);
    }
    std::string label = FieldText(info.Label, sizeof info.Label);
    // At most 31 characters are copied, so the last byte of the 32-byte label is a blank.
    Pad(pInfo->label, sizeof pInfo->label, label.c_str(), label.size() < 31 ? label.size() : 31);
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    Pad(pInfo->model, sizeof pInfo->model, "Varno");
    std::string serial = FieldText(info.SerialNumber, sizeof info.SerialNumber);
    // The field holds 16 characters. The end of a longer serial is kept, since that is where
    // serials tend to differ: one of 20 characters loses its first 4.
    if (serial.size() > 16)
        serial = serial.substr(serial.size() - 16);
    Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, serial.c_str());
    pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    // Without an application there is no PIN to ask about, so a blank device shows neither PIN
    // state nor initialization.
    if (!dev->appName.empty())
        pInfo->flags |= CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | PinStateFlags(*dev);
    pInfo->ulMaxSessionCount = pInfo->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulSessionCount = pInfo->ulRwSessionCount = 0;
    pInfo->ulMaxPinLen = 16;
    pInfo->ulMinPinLen = 6;
    pInfo->ulTotalPublicMemory = pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {info.HWVersion.major, info.HWVersion.minor};
    pInfo->firmwareVersion = {info.FirmwareVersion.major, info.FirmwareVersion.minor};
    memset(pInfo->utcTime, 0, sizeof pInfo->utcTime);
    return CKR_OK;
}

CK_RV CESafeDev::GetMechList(DevHandle, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount)
{
    // A short buffer gets no entries and *pulCount keeps the caller's value. pList must point to
    // real storage, as it is not tested here.
    if (*pulCount < kListedMechs)
        return CKR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < kListedMechs; ++i)
        pList[i] = kMechTable[i].type;
    *pulCount = kListedMechs;
    return CKR_OK;
}

CK_RV CESafeDev::GetMechInfo(DevHandle, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    // Searches past the listed rows too, so CKM_AES_ECB gets an answer although GetMechList does
    // not name it.
    for (const MechRow& r : kMechTable) {
        if (r.type == type) {
            pInfo->ulMinKeySize = r.min;
            pInfo->ulMaxKeySize = r.max;
            pInfo->flags = r.flags;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}
