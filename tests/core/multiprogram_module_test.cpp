// Several programs on one simulated key, each a process with the module
// loaded by itself: random work on objects of their own for a bounded time,
// then a fresh program finds exactly what each says it holds; handles that
// outlived their objects (another program destroyed and replaced them)
// answer as invalid and change nothing; a program killed while it holds the
// SKF device lock leaves a key the others can use. The programs are forked
// children, so POSIX only (CMakeLists.txt leaves the test out on Windows).
#include <fcntl.h>
#include <sys/file.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CryptoModule.h"
#include "ScopedModule.h"
#include "Sm2Check.h"
#include "skf.h"

namespace {

using namespace keytest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testsupport::ChildLink;
using testsupport::ChildProcess;

// How long each program of a random run works: ZD_MULTIPROGRAM_SECONDS,
// else a few seconds (fewer under sanitizers, whose steps cost several
// times as much).
milliseconds RunTime()
{
    if (const char* s = std::getenv("ZD_MULTIPROGRAM_SECONDS"))
        return milliseconds(static_cast<long>(std::strtod(s, nullptr) * 1000));
#ifdef ZD_SANITIZED
    return seconds(2);
#else
    return seconds(5);
#endif
}

// ZD_MULTIPROGRAM_SEED replays the random choices of a run.
uint64_t RunSeed()
{
    if (const char* s = std::getenv("ZD_MULTIPROGRAM_SEED"))
        return std::strtoull(s, nullptr, 0);
    return (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
}

// Longest wait for one step of another program: a key pair on a loaded
// machine under a sanitizer, with two others waiting for the device.
constexpr milliseconds kStepWait = seconds(60);

// The token's tables: data object files and containers.
constexpr size_t kDataRoom = 8;
constexpr size_t kPrograms = 3;
// Each program holds at most this many data objects and one key pair: the
// data objects of three fill the table now and then (9 > 8), the pairs never
// do (3 < 4).
constexpr size_t kDataPerProgram = 3;

// Hex digits, "-" for nothing (a word of its own in a line).
std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s = b.empty() ? "-" : "";
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes Unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Sha256(const Bytes& b)
{
    Bytes md(32);
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md.data(), &n, EVP_sha256(), nullptr);
    return Hex(md);
}

std::string Rv(CK_RV rv)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// An attribute's bytes; nullopt when it cannot be read (rv tells why).
std::optional<Bytes> Attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type,
                          CK_RV* rv = nullptr)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = f->C_GetAttributeValue(s, h, &a, 1);
    Bytes v;
    if (r == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        v.resize(a.ulValueLen);
        a.pValue = v.data();
        r = f->C_GetAttributeValue(s, h, &a, 1);
        v.resize(std::min<CK_ULONG>(a.ulValueLen, v.size()));
    } else if (r == CKR_OK) {
        r = CKR_ATTRIBUTE_SENSITIVE;
    }
    if (rv)
        *rv = r;
    if (r != CKR_OK)
        return std::nullopt;
    return v;
}

CK_ULONG Ulong(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    auto v = Attr(f, s, h, type);
    CK_ULONG u = ~0ul;
    if (v && v->size() == sizeof u)
        memcpy(&u, v->data(), sizeof u);
    return u;
}

// Every object the template matches; nullopt when the search fails.
std::optional<std::vector<CK_OBJECT_HANDLE>> Find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t,
                                                  CK_ULONG n)
{
    if (f->C_FindObjectsInit(s, t, n) != CKR_OK)
        return std::nullopt;
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_HANDLE h[32];
    CK_ULONG got = 0;
    CK_RV rv;
    while ((rv = f->C_FindObjects(s, h, 32, &got)) == CKR_OK && got > 0)
        out.insert(out.end(), h, h + got);
    if (f->C_FindObjectsFinal(s) != CKR_OK || rv != CKR_OK)
        return std::nullopt;
    return out;
}

std::optional<std::vector<CK_OBJECT_HANDLE>> FindLabel(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                       CK_OBJECT_CLASS cls, const std::string& label)
{
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return Find(f, s, t, 2);
}

// A key pair's public value: RSA modulus and exponent, SM2 x and y.
struct PublicKey {
    Bytes a, b;
    bool operator==(const PublicKey& o) const { return a == o.a && b == o.b; }
    bool operator!=(const PublicKey& o) const { return !(*this == o); }
    std::string Text() const { return Hex(a) + " " + Hex(b); }
};

PublicKey PublicValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, bool sm2)
{
    auto a = Attr(f, s, pub, sm2 ? CKA_SM2_X : CKA_MODULUS);
    auto b = Attr(f, s, pub, sm2 ? CKA_SM2_Y : CKA_PUBLIC_EXPONENT);
    if (!a || !b)
        return {};
    return {*a, *b};
}

// OpenSSL's check of a signature of the token: SHA256-RSA-PKCS, or SM2 over
// SM3 with the default ID.
bool OsslVerify(bool sm2, const PublicKey& pub, const Bytes& data, const Bytes& sig)
{
    if (pub.a.empty() || pub.b.empty())
        return false;
    zdtest::Pkey key = sm2 ? Sm2Public(pub.a, pub.b) : RsaPublic(pub.a, pub.b);
    if (!key)
        return false;
    if (sm2)
        return OsslSm2Verify(key.get(), kDefaultId, data, sig);
    std::unique_ptr<EVP_MD_CTX, zdtest::MdCtxFree> md(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

CK_MECHANISM SignMechanism(bool sm2)
{
    return {sm2 ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS, nullptr, 0};
}

// A signature of data by the token's private key; rv the first failure.
Bytes TokenSign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pri, bool sm2, const Bytes& data,
                CK_RV& rv)
{
    CK_MECHANISM mech = SignMechanism(sm2);
    rv = f->C_SignInit(s, &mech, pri);
    if (rv != CKR_OK)
        return {};
    Bytes sig(512);
    CK_ULONG len = sig.size();
    rv = f->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return sig;
}

// One program's module with a read/write session on slot 1 and the user
// logged in.
struct Program {
    testsupport::ScopedModule m;
    CK_FUNCTION_LIST* f = m.list();
    CK_SESSION_HANDLE s = 0;
    const char* failed = "";  // the call that failed last

    CK_RV Start()
    {
        CK_RV rv = Call("C_Initialize", f->C_Initialize(nullptr));
        return rv == CKR_OK ? Open() : rv;
    }
    CK_RV Open()
    {
        const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        CK_RV rv = Call("C_OpenSession", f->C_OpenSession(1, flags, nullptr, nullptr, &s));
        if (rv != CKR_OK)
            return rv;
        rv = f->C_Login(s, CKU_USER, P(kUser), kUser.size());
        return Call("C_Login", rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv);
    }
    // A new session: the objects listed anew.
    CK_RV Reopen()
    {
        CK_RV rv = Call("C_CloseSession", f->C_CloseSession(s));
        return rv == CKR_OK ? Open() : rv;
    }

private:
    CK_RV Call(const char* name, CK_RV rv)
    {
        if (rv != CKR_OK)
            failed = name;
        return rv;
    }
};

// The settings every program of a test reads (inherited by the children):
// a configuration with logs and local images in this test's folder, and the
// simulated keys there.
class Programs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream cfg(config);
        cfg << "[exe_config]\nlogdir=" << dir.path() << "/logs\nimagedir=" << dir.path() << "/images\n";
        cfg.close();
        testsupport::SetEnv("ZEMO_DOVI_P11_CONF", config);
        testsupport::SetEnv("SKFSIM_ROOT", root);
    }
    void TearDown() override { testsupport::UnsetEnv("ZEMO_DOVI_P11_CONF"); }

    // A key of this kind with an initialised token; the module is unloaded
    // again, so that no child inherits it.
    void MakeKey(const std::string& kind)
    {
        ASSERT_EQ(testsupport::RunSkfsimCtl(root, "create key1 --kind " + kind), 0);
        testsupport::ScopedModule m;
        ASSERT_EQ(m->C_Initialize(nullptr), CKR_OK);
        std::string label = "Programs" + std::string(24, ' ');
        ASSERT_EQ(m->C_InitToken(1, P(kSo), kSo.size(), P(label)), CKR_OK);
    }

    testsupport::TempDir dir;
    std::string config = dir.path() + "/config.ini", root = dir.path() + "/skfsim";
};

// ---------------------------------------------------------------------------
// Random work of three programs, each on objects of its own.

struct HeldData {
    std::string label, app;
    bool priv = false;
    Bytes value;
    CK_OBJECT_HANDLE h = 0;
    bool unsure = false;  // a step on it failed: it may be either way
};

struct HeldPair {
    bool sm2 = false;
    std::string label;
    Bytes id;
    PublicKey pub;
    CK_OBJECT_HANDLE pubH = 0, priH = 0;
    bool unsure = false;
};

// What a program holds, one line an object, in the form its file keeps.
std::string HoldingLine(const HeldData& d)
{
    return "data " + d.label + " " + d.app + " " + (d.priv ? "1" : "0") + " " + std::to_string(d.value.size()) +
           " " + Sha256(d.value) + (d.unsure ? " unsure" : " sure");
}
std::string HoldingLine(const HeldPair& p)
{
    return std::string("pair ") + (p.sm2 ? "sm2" : "rsa") + " " + p.label + " " + Hex(p.id) + " " + p.pub.Text() +
           (p.unsure ? " unsure" : " sure");
}

// One program of a random run: p<N> names its objects, and its files in the
// run's folder say what it did (journal) and what it holds now (holdings).
class Worker {
public:
    Worker(int n, uint64_t seed, const std::string& folder)
        : _n(n), _rng(seed), _journal(folder + "/p" + std::to_string(n) + ".journal"),
          _holdings(folder + "/p" + std::to_string(n) + ".holdings")
    {
    }

    // 0 when every answer was one allowed; the journal names the others.
    int Run(ChildLink& link, milliseconds runTime)
    {
        CK_RV rv = _p.Start();
        if (rv != CKR_OK) {
            Fault(std::string("start: ") + _p.failed, rv);
            return 1;
        }
        Save();
        // All three start their timed work together.
        link.Send("ready");
        if (link.Receive(kStepWait) != std::optional<std::string>("go"))
            return 2;
        const auto end = Clock::now() + runTime;
        while (Clock::now() < end && _faults == 0) {
            ++_step;
            Step();
            Save();
        }
        _journal << "end steps=" << _step << " full=" << _full << " signatures=" << _signatures
                 << " reopened=" << _reopened << std::endl;
        return _faults ? 1 : 0;
    }

private:
    void Step()
    {
        const unsigned what = _rng() % 24;
        if (what < 4)
            CreateData();
        else if (what < 8)
            ChangeData(false);
        else if (what < 10)
            ChangeData(true);
        else if (what < 12)
            RelabelData();
        else if (what < 14)
            DestroyData();
        else if (what < 16)
            _pair ? SignPair() : MakePair();
        else if (what < 18)
            _pair ? RenamePair(_rng() % 2 == 0) : MakePair();
        else if (what < 20)
            _pair ? DestroyPair() : MakePair();
        else if (what < 21)
            Reopen();
        else
            _pair ? SignPair() : CreateData();
    }

    std::string Name(char kind) { return "p" + std::to_string(_n) + kind + std::to_string(++_names); }

    size_t RandomLength()
    {
        switch (_rng() % 4) {
        case 0: return 1 + _rng() % 16;
        case 1: return 17 + _rng() % 240;
        case 2: return 250 + _rng() % 12;  // around a length byte
        default: return 257 + _rng() % 1300;
        }
    }
    Bytes RandomBytes(size_t n)
    {
        Bytes b(n);
        for (auto& c : b)
            c = static_cast<uint8_t>(_rng());
        return b;
    }

    void Log(const std::string& what, CK_RV rv) { _journal << _step << " " << what << " " << Rv(rv) << std::endl; }
    void Fault(const std::string& what, CK_RV rv = CKR_OK)
    {
        ++_faults;
        _journal << "FAULT step " << _step << ": " << what << (rv != CKR_OK ? " answered " + Rv(rv) : "")
                 << std::endl;
    }
    // Every answer is CKR_OK but one: CKR_DEVICE_MEMORY, the token has no
    // room, for a new data object or a value of another length (which needs
    // a second file for a while), and only when the table can be full. Each
    // other program holds at most kDataPerProgram of the kDataRoom places
    // (a place it takes within one change is its own again when the change
    // ends under the device lock), so this one holds the rest itself. No
    // other answer has a cause here: nobody logs out, closes another's
    // sessions or pulls the key, and no change keeps the device lock near
    // the 5 s another waits for it; CKR_GENERAL_ERROR, SKF codes and
    // 0xFFFFFFFF are faults wherever they come.
    bool MayBeFull() const { return _data.size() + (kPrograms - 1) * kDataPerProgram >= kDataRoom; }

    // The object's stored attributes read back as this program holds them.
    void CheckData(const HeldData& d, const std::string& when)
    {
        CK_RV rv = CKR_OK;
        auto value = Attr(_p.f, _p.s, d.h, CKA_VALUE, &rv);
        auto label = Attr(_p.f, _p.s, d.h, CKA_LABEL);
        auto priv = Attr(_p.f, _p.s, d.h, CKA_PRIVATE);
        auto app = Attr(_p.f, _p.s, d.h, CKA_APPLICATION);
        if (!value || *value != d.value)
            Fault(when + ": " + d.label + " reads another value", rv);
        if (!label || S(*label) != d.label)
            Fault(when + ": " + d.label + " reads label " + (label ? S(*label) : "(none)"));
        if (!priv || priv->size() != 1 || ((*priv)[0] != 0) != d.priv)
            Fault(when + ": " + d.label + " reads another CKA_PRIVATE");
        if (!app || S(*app) != d.app)
            Fault(when + ": " + d.label + " reads application " + (app ? S(*app) : "(none)"));
    }
    void CheckPair(const HeldPair& p, const std::string& when)
    {
        for (CK_OBJECT_HANDLE h : {p.pubH, p.priH}) {
            auto label = Attr(_p.f, _p.s, h, CKA_LABEL);
            auto id = Attr(_p.f, _p.s, h, CKA_ID);
            if (!label || S(*label) != p.label)
                Fault(when + ": key " + p.label + " reads label " + (label ? S(*label) : "(none)"));
            if (!id || *id != p.id)
                Fault(when + ": key " + p.label + " reads ID " + (id ? S(*id) : "(none)") + ", not " + S(p.id));
        }
        if (PublicValue(_p.f, _p.s, p.pubH, p.sm2) != p.pub)
            Fault(when + ": key " + p.label + " reads another public value");
    }

    void CreateData()
    {
        if (_data.size() >= kDataPerProgram)
            return DestroyData();
        HeldData d;
        d.label = Name('d');
        d.app = "p" + std::to_string(_n);
        d.priv = _rng() % 2;
        d.value = RandomBytes(RandomLength());
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL priv = d.priv ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, d.label.data(), d.label.size()},
                            {CKA_APPLICATION, d.app.data(), d.app.size()},
                            {CKA_VALUE, d.value.data(), d.value.size()}};
        CK_RV rv = _p.f->C_CreateObject(_p.s, t, 6, &d.h);
        Log("create " + d.label + " of " + std::to_string(d.value.size()), rv);
        if (rv == CKR_DEVICE_MEMORY && MayBeFull()) {
            ++_full;
            return;
        }
        if (rv != CKR_OK) {
            Fault("C_CreateObject of " + d.label + " with " + std::to_string(_data.size()) + " held", rv);
            d.unsure = true;
            d.h = 0;
        }
        _data.push_back(d);
        if (rv == CKR_OK)
            CheckData(d, "made");
    }

    // A new value of the same or another length, with a new label too when asked.
    void ChangeData(bool relabel)
    {
        if (_data.empty())
            return CreateData();
        HeldData& d = _data[_rng() % _data.size()];
        const bool sameLength = _rng() % 2;
        Bytes value = RandomBytes(sameLength ? d.value.size() : RandomLength());
        std::string label = relabel ? Name('d') : d.label;
        std::vector<CK_ATTRIBUTE> t = {{CKA_VALUE, value.data(), value.size()}};
        if (relabel)
            t.push_back({CKA_LABEL, label.data(), label.size()});
        CK_RV rv = _p.f->C_SetAttributeValue(_p.s, d.h, t.data(), t.size());
        Log("value of " + d.label + " to " + std::to_string(value.size()) + (relabel ? " as " + label : ""), rv);
        // A value of another length needs a file of its own for a while.
        if (rv == CKR_DEVICE_MEMORY && value.size() != d.value.size() && MayBeFull()) {
            ++_full;
            CheckData(d, "refused for a full table");
            return;
        }
        if (rv != CKR_OK) {
            Fault("C_SetAttributeValue of the value of " + d.label, rv);
            d.unsure = true;
            return;
        }
        d.value = value;
        d.label = label;
        CheckData(d, "value written");
    }

    void RelabelData()
    {
        if (_data.empty())
            return CreateData();
        HeldData& d = _data[_rng() % _data.size()];
        std::string label = Name('d');
        CK_ATTRIBUTE t{CKA_LABEL, label.data(), label.size()};
        CK_RV rv = _p.f->C_SetAttributeValue(_p.s, d.h, &t, 1);
        Log("label of " + d.label + " to " + label, rv);
        if (rv != CKR_OK) {
            Fault("C_SetAttributeValue of the label of " + d.label, rv);
            d.unsure = true;
            return;
        }
        d.label = label;
        CheckData(d, "relabelled");
    }

    void DestroyData()
    {
        if (_data.empty())
            return CreateData();
        size_t i = _rng() % _data.size();
        CK_RV rv = _p.f->C_DestroyObject(_p.s, _data[i].h);
        Log("destroy " + _data[i].label, rv);
        if (rv != CKR_OK) {
            Fault("C_DestroyObject of " + _data[i].label, rv);
            _data[i].unsure = true;
            return;
        }
        _data.erase(_data.begin() + static_cast<long>(i));
    }

    void MakePair()
    {
        HeldPair p;
        p.sm2 = _rng() % 2;
        p.label = Name('k');
        std::string id = Name('i');
        CK_MECHANISM mech{p.sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &kTrue, 1},
                                          {CKA_VERIFY, &kTrue, 1},
                                          {CKA_LABEL, p.label.data(), p.label.size()},
                                          {CKA_ID, id.data(), id.size()}};
        if (!p.sm2)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_LABEL, p.label.data(), p.label.size()},
                               {CKA_ID, id.data(), id.size()}};
        CK_RV rv = _p.f->C_GenerateKeyPair(_p.s, &mech, pubT.data(), pubT.size(), priT, 5, &p.pubH, &p.priH);
        Log(std::string("generate ") + (p.sm2 ? "SM2 " : "RSA ") + p.label, rv);
        if (rv != CKR_OK) {
            Fault("C_GenerateKeyPair of " + p.label, rv);
            p.unsure = true;
            _pair = p;
            return;
        }
        // A signature pair's ID reads back with its container's mark.
        p.id = B(id + "#1");
        p.pub = PublicValue(_p.f, _p.s, p.pubH, p.sm2);
        _pair = p;
        CheckPair(p, "made");
    }

    // A new label, or a new ID, on both halves.
    void RenamePair(bool label)
    {
        HeldPair& p = *_pair;
        std::string name = label ? Name('k') : Name('i') + "#1";
        for (CK_OBJECT_HANDLE h : {p.priH, p.pubH}) {
            CK_ATTRIBUTE t{label ? CKA_LABEL : CKA_ID, name.data(), name.size()};
            CK_RV rv = _p.f->C_SetAttributeValue(_p.s, h, &t, 1);
            Log(std::string(label ? "label" : "ID") + " of " + p.label + " to " + name, rv);
            if (rv != CKR_OK) {
                Fault(std::string("C_SetAttributeValue of the ") + (label ? "label" : "ID") + " of " + p.label,
                      rv);
                p.unsure = true;
                return;
            }
        }
        if (label)
            p.label = name;
        else
            p.id = B(name);
        CheckPair(p, label ? "relabelled" : "ID changed");
    }

    void SignPair()
    {
        HeldPair& p = *_pair;
        Bytes data = RandomBytes(1 + _rng() % 200);
        CK_RV rv = CKR_OK;
        Bytes sig = TokenSign(_p.f, _p.s, p.priH, p.sm2, data, rv);
        Log("sign with " + p.label, rv);
        if (rv != CKR_OK)
            return Fault("signature of " + p.label, rv);
        ++_signatures;
        if (!OsslVerify(p.sm2, p.pub, data, sig))
            Fault("a signature of " + p.label + " does not verify with its public key");
    }

    void DestroyPair()
    {
        HeldPair& p = *_pair;
        CK_RV rv = _p.f->C_DestroyObject(_p.s, p.priH);
        Log("destroy " + p.label, rv);
        if (rv != CKR_OK) {
            p.unsure = true;
            return Fault("C_DestroyObject of the private key of " + p.label, rv);
        }
        // The public half goes with its container.
        rv = _p.f->C_DestroyObject(_p.s, p.pubH);
        if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) {
            p.unsure = true;
            return Fault("C_DestroyObject of the public key of " + p.label, rv);
        }
        _pair.reset();
    }

    // A new session lists the token again: each object held is there once,
    // as held.
    void Reopen()
    {
        CK_RV rv = _p.Reopen();
        Log("reopen", rv);
        if (rv != CKR_OK)
            return Fault(std::string("a new session: ") + _p.failed, rv);
        ++_reopened;
        auto one = [&](CK_OBJECT_CLASS cls, const std::string& label) -> CK_OBJECT_HANDLE {
            auto found = FindLabel(_p.f, _p.s, cls, label);
            if (!found || found->size() != 1) {
                Fault("a new session lists " + std::to_string(found ? found->size() : 0) + " objects " + label);
                return 0;
            }
            return (*found)[0];
        };
        for (HeldData& d : _data) {
            if (d.unsure)
                continue;
            d.h = one(CKO_DATA, d.label);
            if (d.h)
                CheckData(d, "listed again");
        }
        if (_pair && !_pair->unsure) {
            _pair->pubH = one(CKO_PUBLIC_KEY, _pair->label);
            _pair->priH = one(CKO_PRIVATE_KEY, _pair->label);
            if (_pair->pubH && _pair->priH)
                CheckPair(*_pair, "listed again");
        }
    }

    // The holdings file is replaced whole: it always says one whole state.
    void Save()
    {
        std::string tmp = _holdings + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const HeldData& d : _data)
                out << HoldingLine(d) << "\n";
            if (_pair)
                out << HoldingLine(*_pair) << "\n";
        }
        std::rename(tmp.c_str(), _holdings.c_str());
    }

    const int _n;
    std::mt19937_64 _rng;
    std::ofstream _journal;
    const std::string _holdings;
    Program _p;
    std::vector<HeldData> _data;
    std::optional<HeldPair> _pair;
    int _step = 0, _names = 0, _faults = 0, _full = 0, _signatures = 0, _reopened = 0;
};

struct Listed {
    CK_OBJECT_CLASS cls;
    CK_OBJECT_HANDLE h;
};

class RandomRun : public Programs, public ::testing::WithParamInterface<const char*> {
protected:
    // A fresh program lists everything and finds what each says it holds:
    // each object once, whole, nothing else.
    void CheckHoldings(const std::vector<std::string>& lines)
    {
        Program p;
        ASSERT_EQ(p.Start(), CKR_OK) << p.failed;
        auto all = Find(p.f, p.s, nullptr, 0);
        ASSERT_TRUE(all);
        std::multimap<std::string, Listed> listed;
        for (CK_OBJECT_HANDLE h : *all) {
            auto label = Attr(p.f, p.s, h, CKA_LABEL);
            CK_OBJECT_CLASS cls = Ulong(p.f, p.s, h, CKA_CLASS);
            listed.insert({label ? S(*label) : "", {cls, h}});
        }
        std::set<std::string> held;
        auto only = [&](CK_OBJECT_CLASS cls, const std::string& label, bool unsure) -> CK_OBJECT_HANDLE {
            std::vector<CK_OBJECT_HANDLE> of;
            auto [from, to] = listed.equal_range(label);
            for (auto it = from; it != to; ++it)
                if (it->second.cls == cls)
                    of.push_back(it->second.h);
            if (unsure && of.size() <= 1)
                return 0;
            EXPECT_EQ(of.size(), 1u) << "class " << cls << " " << label << " listed that often";
            return of.size() == 1 ? of[0] : 0;
        };
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            auto w = Words(line);
            const bool data = w.size() == 7 && w[0] == "data";
            ASSERT_TRUE(data || (w.size() == 7 && w[0] == "pair"));
            const bool unsure = w.back() == "unsure";
            // data <label> <app> <private> <length> <sha256> <sure>
            // pair <rsa|sm2> <label> <id> <public a> <public b> <sure>
            held.insert(data ? w[1] : w[2]);
            if (data) {
                CK_OBJECT_HANDLE h = only(CKO_DATA, w[1], unsure);
                if (!h)
                    continue;
                auto value = Attr(p.f, p.s, h, CKA_VALUE);
                ASSERT_TRUE(value);
                EXPECT_EQ(std::to_string(value->size()), w[4]);
                EXPECT_EQ(Sha256(*value), w[5]) << "another value";
                EXPECT_EQ(Attr(p.f, p.s, h, CKA_APPLICATION), B(w[2]));
                EXPECT_EQ(Attr(p.f, p.s, h, CKA_PRIVATE), Bytes{static_cast<uint8_t>(w[3] == "1")});
            } else {
                const bool sm2 = w[1] == "sm2";
                CK_OBJECT_HANDLE pub = only(CKO_PUBLIC_KEY, w[2], unsure), pri = only(CKO_PRIVATE_KEY, w[2], unsure);
                if (!pub || !pri)
                    continue;
                for (CK_OBJECT_HANDLE h : {pub, pri}) {
                    EXPECT_EQ(Ulong(p.f, p.s, h, CKA_KEY_TYPE), sm2 ? CKK_SM2 : CKK_RSA);
                    auto id = Attr(p.f, p.s, h, CKA_ID);
                    EXPECT_EQ(id ? Hex(*id) : "(none)", w[3]) << "another ID";
                }
                const PublicKey key{Unhex(w[4]), Unhex(w[5])};
                EXPECT_EQ(PublicValue(p.f, p.s, pub, sm2).Text(), key.Text()) << "another public key";
                EXPECT_EQ(Attr(p.f, p.s, pri, CKA_PRIVATE), Bytes{1});
                // The private half is the one the program used.
                Bytes data = B("signed after the run by " + w[2]);
                CK_RV rv = CKR_OK;
                Bytes sig = TokenSign(p.f, p.s, pri, sm2, data, rv);
                EXPECT_EQ(rv, CKR_OK);
                EXPECT_TRUE(OsslVerify(sm2, key, data, sig)) << "the private key is another";
            }
        }
        for (const auto& [label, l] : listed)
            EXPECT_TRUE(held.count(label)) << "listed but held by none: class " << l.cls << " " << label;
    }
};

TEST_P(RandomRun, EachProgramFindsWhatItHolds)
{
    const std::string kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeKey(kind));
    const uint64_t seed = RunSeed();
    const milliseconds runTime = RunTime();
    std::cout << "seed " << seed << " (replay with ZD_MULTIPROGRAM_SEED=" << seed << "), " << runTime.count()
              << " ms a program" << std::endl;
    SCOPED_TRACE("kind " + kind + ", ZD_MULTIPROGRAM_SEED=" + std::to_string(seed));
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (size_t n = 0; n < kPrograms; ++n) {
        const std::string folder = dir.path();
        children.push_back(std::make_unique<ChildProcess>([=](ChildLink& link) {
            Worker w(static_cast<int>(n), seed + n * 0x9E3779B97F4A7C15ull, folder);
            return w.Run(link, runTime);
        }));
        ASSERT_TRUE(children.back()->Started());
    }
    // A program that did not start says why in its journal, read below.
    for (size_t n = 0; n < kPrograms; ++n)
        EXPECT_EQ(children[n]->Receive(kStepWait), std::optional<std::string>("ready")) << "program " << n;
    for (auto& c : children)
        c->Send("go");
    std::vector<std::string> holdings;
    for (size_t n = 0; n < kPrograms; ++n) {
        const int status = children[n]->Wait(runTime + kStepWait);
        const std::string name = dir.path() + "/p" + std::to_string(n);
        std::ifstream journal(name + ".journal");
        std::vector<std::string> last;
        for (std::string line; std::getline(journal, line);) {
            if (line.rfind("FAULT", 0) == 0)
                ADD_FAILURE() << "program " << n << ": " << line;
            else if (line.rfind("end ", 0) == 0)
                std::cout << "program " << n << ": " << line << std::endl;
            last.push_back(line);
            if (last.size() > 12)
                last.erase(last.begin());
        }
        std::string tail;
        for (const std::string& line : last)
            tail += "\n  " + line;
        EXPECT_EQ(status, 0) << "program " << n << ", its journal's end:" << tail;
        std::ifstream held(name + ".holdings");
        for (std::string line; std::getline(held, line);)
            holdings.push_back(line);
    }
    ASSERT_NO_FATAL_FAILURE(CheckHoldings(holdings));
}

std::string KindName(const ::testing::TestParamInfo<const char*>& i)
{
    return std::string("kind_") + (i.param[0] == '0' ? "11" : i.param);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomRun, ::testing::Values("0x11", "1", "7", "none"), KindName);

// ---------------------------------------------------------------------------
// Handles that outlived their objects: another program destroyed them and
// made new ones, which may sit in the same places of the token's tables.

constexpr size_t kStaleValueLength = 48;

Bytes Filled(size_t n, uint8_t b) { return Bytes(n, b); }

CK_RV DestroyPairByPrivate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub)
{
    CK_RV rv = f->C_DestroyObject(s, pri);
    if (rv != CKR_OK)
        return rv;
    // The public half goes with its container.
    rv = f->C_DestroyObject(s, pub);
    return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_OK : rv;
}

// One program of the stale-handle cases, taking commands:
//   make <tag> <rsa|sm2>  data object D<tag> and key pair K<tag>, their
//                         handles kept; answers "ok <public a> <public b>"
//   hold <tag>            a new session lists the token; keeps the handles
//                         of D<tag> and K<tag>
//   drop <tag>            destroys them, by the handles kept or listed anew
//   stale <tag> <rsa|sm2> <changes|read>
//                         the calls on the kept handles, answering
//                         "<call>:<result>:<bytes out or ->" for each
// The module is started by the first command, so that its first listing
// comes after what the other program did before.
class StaleActor {
public:
    int Run(ChildLink& link)
    {
        for (;;) {
            auto line = link.Receive(kStepWait);
            if (!line || *line == "exit")
                return line ? 0 : 2;
            auto w = Words(*line);
            if (w.size() < 2) {
                link.Send("fail bad command " + *line);
                continue;
            }
            if (!_started) {
                CK_RV rv = _p.Start();
                if (rv != CKR_OK) {
                    link.Send(std::string("fail ") + _p.failed + " " + Rv(rv));
                    continue;
                }
                _started = true;
            }
            if (w[0] == "make" && w.size() == 3)
                link.Send(Make(w[1], w[2] == "sm2"));
            else if (w[0] == "hold")
                link.Send(Hold(w[1]));
            else if (w[0] == "drop")
                link.Send(Drop(w[1]));
            else if (w[0] == "stale" && w.size() == 4)
                link.Send(Stale(w[1], w[2] == "sm2", w[3] == "read"));
            else
                link.Send("fail bad command " + *line);
        }
    }

private:
    struct Kept {
        CK_OBJECT_HANDLE data = 0, pub = 0, pri = 0;
    };

    std::string Make(const std::string& tag, bool sm2)
    {
        std::string label = "D" + tag, app = "stale";
        Bytes value = Filled(kStaleValueLength, static_cast<uint8_t>(tag[0]));
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        Kept k;
        if (CK_RV rv = _p.f->C_CreateObject(_p.s, t, 5, &k.data); rv != CKR_OK)
            return "fail C_CreateObject " + Rv(rv);
        std::string key = "K" + tag, id = "I" + tag;
        CK_MECHANISM mech{sm2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        std::vector<CK_ATTRIBUTE> pubT = {{CKA_TOKEN, &kTrue, 1},
                                          {CKA_VERIFY, &kTrue, 1},
                                          {CKA_LABEL, key.data(), key.size()},
                                          {CKA_ID, id.data(), id.size()}};
        if (!sm2)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                               {CKA_PRIVATE, &kTrue, 1},
                               {CKA_SIGN, &kTrue, 1},
                               {CKA_LABEL, key.data(), key.size()},
                               {CKA_ID, id.data(), id.size()}};
        if (CK_RV rv = _p.f->C_GenerateKeyPair(_p.s, &mech, pubT.data(), pubT.size(), priT, 5, &k.pub, &k.pri);
            rv != CKR_OK)
            return "fail C_GenerateKeyPair " + Rv(rv);
        _kept[tag] = k;
        return "ok " + PublicValue(_p.f, _p.s, k.pub, sm2).Text();
    }

    std::string Hold(const std::string& tag)
    {
        if (CK_RV rv = _p.Reopen(); rv != CKR_OK)
            return std::string("fail ") + _p.failed + " " + Rv(rv);
        auto data = FindLabel(_p.f, _p.s, CKO_DATA, "D" + tag);
        auto pub = FindLabel(_p.f, _p.s, CKO_PUBLIC_KEY, "K" + tag);
        auto pri = FindLabel(_p.f, _p.s, CKO_PRIVATE_KEY, "K" + tag);
        if (!data || !pub || !pri || data->size() != 1 || pub->size() != 1 || pri->size() != 1)
            return "fail D" + tag + " and K" + tag + " not listed once each";
        _kept[tag] = {(*data)[0], (*pub)[0], (*pri)[0]};
        return "ok";
    }

    std::string Drop(const std::string& tag)
    {
        if (!_kept.count(tag)) {
            std::string held = Hold(tag);
            if (held != "ok")
                return held;
        }
        // The handles stay kept: they are the stale ones now.
        const Kept k = _kept[tag];
        if (CK_RV rv = _p.f->C_DestroyObject(_p.s, k.data); rv != CKR_OK)
            return "fail C_DestroyObject of the data object " + Rv(rv);
        if (CK_RV rv = DestroyPairByPrivate(_p.f, _p.s, k.pri, k.pub); rv != CKR_OK)
            return "fail C_DestroyObject of the key pair " + Rv(rv);
        return "ok";
    }

    std::string Stale(const std::string& tag, bool sm2, bool read)
    {
        if (!_kept.count(tag))
            return "fail nothing kept of " + tag;
        const Kept k = _kept[tag];
        std::string out;
        auto note = [&](const char* call, CK_RV rv, const std::string& more = "-") {
            out += std::string(call) + ":" + Rv(rv) + ":" + more + " ";
        };
        if (read) {
            CK_RV rv = CKR_OK;
            auto got = Attr(_p.f, _p.s, k.data, CKA_VALUE, &rv);
            note("get-data", rv, got ? Hex(*got) : "-");
            return out;
        }
        Bytes value = Filled(kStaleValueLength, 'X');
        std::string label = "hijack";
        CK_ATTRIBUTE both[] = {{CKA_VALUE, value.data(), value.size()}, {CKA_LABEL, label.data(), label.size()}};
        note("set-data", _p.f->C_SetAttributeValue(_p.s, k.data, both, 2));
        CK_MECHANISM mech = SignMechanism(sm2);
        CK_RV init = _p.f->C_SignInit(_p.s, &mech, k.pri);
        note("sign-init", init);
        Bytes sig(512);
        CK_ULONG len = sig.size();
        const Bytes data = B("signed with a stale handle");
        CK_RV sign = init == CKR_OK
                         ? _p.f->C_Sign(_p.s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len)
                         : init;
        sig.resize(sign == CKR_OK ? len : 0);
        note("sign", sign, Hex(sig));
        CK_ATTRIBUTE relabel{CKA_LABEL, label.data(), label.size()};
        note("set-key", _p.f->C_SetAttributeValue(_p.s, k.pri, &relabel, 1));
        note("destroy-key", _p.f->C_DestroyObject(_p.s, k.pri));
        note("destroy-data", _p.f->C_DestroyObject(_p.s, k.data));
        return out;
    }

    Program _p;
    bool _started = false;
    std::map<std::string, Kept> _kept;
};

// The program with the stale handles is the holder, the other one replaces
// the objects; when replacedByHolder, the holder does so itself, which the
// module sees happen.
struct StaleCase {
    const char* kind;
    bool madeByHolder;
    bool replacedByHolder;
    bool sm2;
};

std::string StaleCaseName(const StaleCase& c)
{
    return std::string("kind_") + (c.kind[0] == '0' ? "11" : c.kind) +
           (c.madeByHolder ? "_madeByHolder" : "_madeByOther") +
           (c.replacedByHolder ? "_replacedByHolder_" : "_replacedByOther_") + (c.sm2 ? "sm2" : "rsa");
}

void PrintTo(const StaleCase& c, std::ostream* os) { *os << StaleCaseName(c); }

std::vector<StaleCase> StaleCases(bool replacedByHolder)
{
    std::vector<StaleCase> all;
    for (const char* kind : {"7", "0x11"})
        for (bool sm2 : {false, true})
            for (bool madeByHolder : {true, false})
                if (madeByHolder || !replacedByHolder)
                    all.push_back({kind, madeByHolder, replacedByHolder, sm2});
    return all;
}

class StaleHandles : public Programs, public ::testing::WithParamInterface<StaleCase> {
protected:
    // The holder keeps handles of the old objects, which are destroyed and
    // replaced; then it makes the calls (changes or read) on its old
    // handles: their results by call, {result, bytes out}.
    std::map<std::string, std::pair<std::string, std::string>> Replace(const std::string& calls)
    {
        const StaleCase c = GetParam();
        std::map<std::string, std::pair<std::string, std::string>> results;
        EXPECT_NO_FATAL_FAILURE(MakeKey(c.kind));
        const std::string type = c.sm2 ? "sm2" : "rsa";
        ChildProcess a([](ChildLink& link) { return StaleActor().Run(link); });
        ChildProcess b([](ChildLink& link) { return StaleActor().Run(link); });
        EXPECT_TRUE(a.Started() && b.Started());
        auto ask = [](ChildProcess& who, const std::string& line) {
            auto answer = who.Ask(line, kStepWait);
            EXPECT_TRUE(answer && answer->rfind("fail", 0) != 0) << line << ": " << answer.value_or("(no answer)");
            return Words(answer.value_or(""));
        };
        if (c.madeByHolder) {
            ask(a, "make old " + type);
        } else {
            ask(b, "make old " + type);
            ask(a, "hold old");
        }
        ChildProcess& replacer = c.replacedByHolder ? a : b;
        ask(replacer, "drop old");
        auto made = ask(replacer, "make new " + type);
        if (HasFailure() || made.size() != 3) {
            ADD_FAILURE() << "no new objects";
            return results;
        }
        _kb = {Unhex(made[1]), Unhex(made[2])};
        for (const std::string& word : ask(a, "stale old " + type + " " + calls)) {
            const size_t one = word.find(':'), two = word.rfind(':');
            if (one != std::string::npos && two > one)
                results[word.substr(0, one)] = {word.substr(one + 1, two - one - 1), word.substr(two + 1)};
        }
        a.Send("exit");
        b.Send("exit");
        EXPECT_EQ(a.Wait(kStepWait), 0);
        EXPECT_EQ(b.Wait(kStepWait), 0);
        return results;
    }

    // A fresh program finds the new objects as they were made, and nothing else.
    void ExpectOnlyTheNewObjects()
    {
        const bool sm2 = GetParam().sm2;
        Program p;
        ASSERT_EQ(p.Start(), CKR_OK) << p.failed;
        auto all = Find(p.f, p.s, nullptr, 0);
        ASSERT_TRUE(all);
        std::multiset<std::string> listed;
        for (CK_OBJECT_HANDLE h : *all) {
            auto label = Attr(p.f, p.s, h, CKA_LABEL);
            listed.insert(std::to_string(Ulong(p.f, p.s, h, CKA_CLASS)) + " " + (label ? S(*label) : "(none)"));
        }
        const std::multiset<std::string> expected = {std::to_string(CKO_DATA) + " Dnew",
                                                     std::to_string(CKO_PUBLIC_KEY) + " Knew",
                                                     std::to_string(CKO_PRIVATE_KEY) + " Knew"};
        EXPECT_EQ(listed, expected);
        auto data = FindLabel(p.f, p.s, CKO_DATA, "Dnew");
        auto pub = FindLabel(p.f, p.s, CKO_PUBLIC_KEY, "Knew");
        auto pri = FindLabel(p.f, p.s, CKO_PRIVATE_KEY, "Knew");
        ASSERT_TRUE(data && pub && pri);
        ASSERT_EQ(data->size(), 1u);
        EXPECT_EQ(Attr(p.f, p.s, (*data)[0], CKA_VALUE), Filled(kStaleValueLength, 'n'));
        EXPECT_EQ(Attr(p.f, p.s, (*data)[0], CKA_APPLICATION), B("stale"));
        ASSERT_EQ(pub->size(), 1u);
        ASSERT_EQ(pri->size(), 1u);
        EXPECT_EQ(PublicValue(p.f, p.s, (*pub)[0], sm2), _kb);
        for (CK_OBJECT_HANDLE h : {(*pub)[0], (*pri)[0]})
            EXPECT_EQ(Attr(p.f, p.s, h, CKA_ID), B("Inew#1"));
        CK_RV signRv = CKR_OK;
        const Bytes msg = B("signed after the stale calls");
        Bytes sig = TokenSign(p.f, p.s, (*pri)[0], sm2, msg, signRv);
        EXPECT_EQ(signRv, CKR_OK);
        EXPECT_TRUE(OsslVerify(sm2, _kb, msg, sig)) << "the new private key is another";
    }

    PublicKey _kb;  // the new pair's public key
};

const std::string kInvalid = Rv(CKR_OBJECT_HANDLE_INVALID), kKeyInvalid = Rv(CKR_KEY_HANDLE_INVALID);

// Changes through handles of objects that were destroyed and replaced
// answer that the handle is invalid, and change nothing of the new objects.
TEST_P(StaleHandles, ChangesAnswerInvalid)
{
    auto results = Replace("changes");
    ASSERT_FALSE(HasFailure());
    auto rv = [&](const char* call) { return results.count(call) ? results[call].first : "(none)"; };
    EXPECT_EQ(rv("set-data"), kInvalid) << "C_SetAttributeValue of the value and label";
    // The key may be found gone at C_SignInit or only at C_Sign.
    EXPECT_TRUE(rv("sign-init") == kInvalid || rv("sign-init") == kKeyInvalid ||
                (rv("sign-init") == Rv(CKR_OK) && rv("sign") == kKeyInvalid))
        << "C_SignInit " << rv("sign-init") << ", C_Sign " << rv("sign");
    const std::string sig = results.count("sign") ? results["sign"].second : "-";
    EXPECT_FALSE(sig != "-" && OsslVerify(GetParam().sm2, _kb, B("signed with a stale handle"), Unhex(sig)))
        << "the stale handle signed with the new key";
    EXPECT_EQ(rv("set-key"), kInvalid) << "C_SetAttributeValue of the key's label";
    EXPECT_EQ(rv("destroy-key"), kInvalid) << "C_DestroyObject of the key";
    EXPECT_EQ(rv("destroy-data"), kInvalid) << "C_DestroyObject of the data object";
    ExpectOnlyTheNewObjects();
}

// Reading the value through such a handle never gives the new object's.
// The holder's own destruction ends the handle; values are read when an
// object is listed and kept, so a handle whose object another program
// replaced may still read the old object's own value (a device round trip
// per read would be the price of more).
class StaleRead : public StaleHandles {};
TEST_P(StaleRead, NeverGivesTheNewObjectsValue)
{
    auto results = Replace("read");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(results.count("get-data"));
    const auto& got = results["get-data"];
    if (GetParam().replacedByHolder || got.first == kInvalid) {
        EXPECT_EQ(got.first, kInvalid) << "C_GetAttributeValue of the value";
        EXPECT_EQ(got.second, "-") << "a value came out";
    } else {
        EXPECT_EQ(got.second, Hex(Filled(kStaleValueLength, 'o'))) << "not the old object's own value: " << got.first;
    }
    ExpectOnlyTheNewObjects();
}

std::string StaleParamName(const ::testing::TestParamInfo<StaleCase>& i) { return StaleCaseName(i.param); }

INSTANTIATE_TEST_SUITE_P(ByHolder, StaleHandles, ::testing::ValuesIn(StaleCases(true)), StaleParamName);
INSTANTIATE_TEST_SUITE_P(ByOther, StaleHandles, ::testing::ValuesIn(StaleCases(false)), StaleParamName);
INSTANTIATE_TEST_SUITE_P(ByHolder, StaleRead, ::testing::ValuesIn(StaleCases(true)), StaleParamName);
INSTANTIATE_TEST_SUITE_P(ByOther, StaleRead, ::testing::ValuesIn(StaleCases(false)), StaleParamName);

// ---------------------------------------------------------------------------
// A program killed while it holds the SKF device lock.

// Whether a program holds the simulated key's device lock: SKF_LockDev
// keeps an exclusive flock on the device's devlock file (every other device
// call takes it shared), so a shared one that cannot be had now says so.
class DevLockProbe {
public:
    explicit DevLockProbe(std::string path) : _path(std::move(path)) {}
    ~DevLockProbe()
    {
        if (_fd >= 0)
            close(_fd);
    }
    DevLockProbe(const DevLockProbe&) = delete;
    DevLockProbe& operator=(const DevLockProbe&) = delete;
    bool Held()
    {
        if (_fd < 0)
            _fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0)
            return false;
        if (flock(_fd, LOCK_SH | LOCK_NB) == 0) {
            flock(_fd, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK;
    }

private:
    std::string _path;
    int _fd = -1;
};

enum class Holder { SkfLockDev, GenerateKeyPair, ImportPrivateKey };

const char* HolderName(Holder h)
{
    switch (h) {
    case Holder::SkfLockDev: return "SKF_LockDev";
    case Holder::GenerateKeyPair: return "C_GenerateKeyPair";
    case Holder::ImportPrivateKey: return "C_CreateObject_of_a_key_pair";
    }
    return "?";
}

// Module calls that are to take the device lock, tried this often before
// the holder says it never saw the lock held.
constexpr int kHolderTries = 20;

// The holder: takes the device lock (directly, or in the middle of module
// calls that take it) and, at a moment it sees the lock held, says "held"
// and stops itself, for the test to check the lock and kill it.
int RunHolder(ChildLink& link, Holder how, const std::string& devlock)
{
    if (how == Holder::SkfLockDev) {
        DEVHANDLE dev = nullptr;
        if (SKF_ConnectDev(const_cast<char*>("key1"), &dev) != SAR_OK || SKF_LockDev(dev, 5000) != SAR_OK)
            return 3;
        for (;;) {
            link.Send("held");
            kill(getpid(), SIGSTOP);
        }
    }
    Program p;
    if (p.Start() != CKR_OK)
        return 4;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        DevLockProbe probe(devlock);
        while (!stop) {
            if (probe.Held()) {
                link.Send("held");
                kill(getpid(), SIGSTOP);
            }
            // A pause between looks keeps the watcher from taking a core.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    CK_RV failed = CKR_OK;
    for (int i = 0; i < kHolderTries && failed == CKR_OK; ++i) {
        std::string label = "held-" + std::to_string(i);
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        if (how == Holder::GenerateKeyPair) {
            CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = 1024;
            CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1},
                                   {CKA_LABEL, label.data(), label.size()},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits}};
            CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1},
                                   {CKA_PRIVATE, &kTrue, 1},
                                   {CKA_SIGN, &kTrue, 1},
                                   {CKA_LABEL, label.data(), label.size()}};
            failed = p.f->C_GenerateKeyPair(p.s, &mech, pubT, 3, priT, 4, &pub, &pri);
        } else {
            // The pair goes in with its second half: the public one first.
            zdtest::Sm2Key k = zdtest::NewSm2Key();
            CK_OBJECT_CLASS pubCls = CKO_PUBLIC_KEY, cls = CKO_PRIVATE_KEY;
            CK_KEY_TYPE type = CKK_SM2;
            CK_ATTRIBUTE pt[] = {{CKA_CLASS, &pubCls, sizeof pubCls},
                                 {CKA_KEY_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &kTrue, 1},
                                 {CKA_VERIFY, &kTrue, 1},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_SM2_X, k.pub.x, 32},
                                 {CKA_SM2_Y, k.pub.y, 32}};
            failed = p.f->C_CreateObject(p.s, pt, 7, &pub);
            if (failed != CKR_OK)
                break;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &kTrue, 1},
                                {CKA_PRIVATE, &kTrue, 1},
                                {CKA_SIGN, &kTrue, 1},
                                {CKA_LABEL, label.data(), label.size()},
                                {CKA_SM2_X, k.pub.x, 32},
                                {CKA_SM2_Y, k.pub.y, 32},
                                {CKA_SM2_D, k.d.data(), k.d.size()}};
            failed = p.f->C_CreateObject(p.s, t, 9, &pri);
        }
        if (failed == CKR_OK)
            failed = p.f->C_DestroyObject(p.s, pri);
    }
    stop = true;
    watcher.join();
    link.Send(failed == CKR_OK ? "never" : "failed " + Rv(failed));
    return 5;
}

// A new session's listing: "ok", then "label:whole" (or ":other") for each
// data object, whose value names its label, and "key:whole" (or ":half")
// for each public key, which is whole when its public value is there.
std::string ListAfresh(Program& p)
{
    CK_RV rv = p.Reopen();
    if (rv != CKR_OK)
        return std::string("fail ") + p.failed + " " + Rv(rv);
    auto all = Find(p.f, p.s, nullptr, 0);
    if (!all)
        return "fail listing";
    std::string out = "ok";
    for (CK_OBJECT_HANDLE h : *all) {
        const std::string label = S(Attr(p.f, p.s, h, CKA_LABEL).value_or(Bytes()));
        const CK_OBJECT_CLASS cls = Ulong(p.f, p.s, h, CKA_CLASS);
        if (cls == CKO_DATA) {
            const bool whole = Attr(p.f, p.s, h, CKA_VALUE) == B("value of " + label);
            out += " " + label + (whole ? ":whole" : ":other");
        } else if (cls == CKO_PUBLIC_KEY) {
            auto n = Attr(p.f, p.s, h, CKA_MODULUS);
            auto x = Attr(p.f, p.s, h, CKA_SM2_X);
            const bool whole = (n && n->size() == 128) || (x && x->size() == 32);
            out += whole ? " key:whole" : " key:half";
        }
    }
    return out;
}

CK_RV CreateNamedData(Program& p, const std::string& label)
{
    Bytes value = B("value of " + label);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    return p.f->C_CreateObject(p.s, t, 4, &h);
}

// The other program: "start" (module, session, login), "create <label>" (a
// token data object; says "calling" first), "list" (ListAfresh).
int RunOther(ChildLink& link)
{
    Program p;
    for (;;) {
        auto line = link.Receive(kStepWait);
        if (!line || *line == "exit")
            return line ? 0 : 2;
        auto w = Words(*line);
        if (w.size() == 1 && w[0] == "start") {
            CK_RV rv = p.Start();
            link.Send(rv == CKR_OK ? "0x0" : std::string(p.failed) + " " + Rv(rv));
        } else if (w.size() == 2 && w[0] == "create") {
            link.Send("calling");
            link.Send(Rv(CreateNamedData(p, w[1])));
        } else if (w.size() == 1 && w[0] == "list") {
            link.Send(ListAfresh(p));
        } else {
            link.Send("fail bad command " + *line);
        }
    }
}

struct KillCase {
    Holder holder;
    bool otherWaiting;  // the other program is running and calls while the lock is held
};

std::string KillCaseName(const KillCase& c)
{
    return std::string(HolderName(c.holder)) + (c.otherWaiting ? "_otherWaiting" : "_otherAfter");
}

void PrintTo(const KillCase& c, std::ostream* os) { *os << KillCaseName(c); }

class KilledLockHolder : public Programs, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledLockHolder, LeavesTheKeyToTheOthers)
{
    const KillCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeKey("0x11"));
    {
        // Something on the token before, which must come through.
        Program p;
        ASSERT_EQ(p.Start(), CKR_OK) << p.failed;
        ASSERT_EQ(CreateNamedData(p, "before"), CKR_OK);
    }
    const std::string devlock = root + "/key1/devlock";
    std::optional<ChildProcess> other;
    if (c.otherWaiting) {
        other.emplace(RunOther);
        ASSERT_EQ(other->Ask("start", kStepWait), std::optional<std::string>("0x0"));
    }
    ChildProcess holder([&](ChildLink& link) { return RunHolder(link, c.holder, devlock); });
    ASSERT_TRUE(holder.Started());
    // Stopped where it said it held the lock; killed once the lock is seen
    // held while it stands still.
    DevLockProbe probe(devlock);
    bool killed = false;
    for (const auto end = Clock::now() + kStepWait; !killed;) {
        ASSERT_LT(Clock::now(), end) << "the lock was never seen held while " << HolderName(c.holder) << " stood still";
        auto said = holder.Receive(kStepWait);
        ASSERT_EQ(said, std::optional<std::string>("held")) << HolderName(c.holder) << " never held the device lock";
        ASSERT_TRUE(holder.WaitStopped());
        if (probe.Held()) {
            if (c.otherWaiting) {
                ASSERT_TRUE(other->Send("create after"));
                ASSERT_EQ(other->Receive(kStepWait), std::optional<std::string>("calling"));
            }
            holder.Kill();
            killed = true;
        } else {
            holder.Continue();
        }
    }
    if (!c.otherWaiting) {
        other.emplace(RunOther);
        ASSERT_EQ(other->Ask("start", kStepWait), std::optional<std::string>("0x0"));
        ASSERT_TRUE(other->Send("create after"));
        ASSERT_EQ(other->Receive(kStepWait), std::optional<std::string>("calling"));
    }
    EXPECT_EQ(other->Receive(kStepWait), std::optional<std::string>("0x0")) << "C_CreateObject of a data object";
    // The token opens and lists in the other program and in a fresh one.
    auto check = [](const std::string& listed) {
        auto w = Words(listed);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], "ok") << listed;
        std::multiset<std::string> items(w.begin() + 1, w.end());
        EXPECT_EQ(items.count("before:whole"), 1u) << listed;
        EXPECT_EQ(items.count("after:whole"), 1u) << listed;
        EXPECT_EQ(items.count("key:half"), 0u) << listed;
    };
    check(other->Ask("list", kStepWait).value_or(""));
    other->Send("exit");
    EXPECT_EQ(other->Wait(kStepWait), 0);
    Program fresh;
    ASSERT_EQ(fresh.Start(), CKR_OK) << fresh.failed;
    check(ListAfresh(fresh));
}

std::string KillParamName(const ::testing::TestParamInfo<KillCase>& i) { return KillCaseName(i.param); }

INSTANTIATE_TEST_SUITE_P(Held, KilledLockHolder,
                         ::testing::Values(KillCase{Holder::SkfLockDev, false}, KillCase{Holder::SkfLockDev, true},
                                           KillCase{Holder::GenerateKeyPair, false},
                                           KillCase{Holder::GenerateKeyPair, true},
                                           KillCase{Holder::ImportPrivateKey, false},
                                           KillCase{Holder::ImportPrivateKey, true}),
                         KillParamName);

}  // namespace
