// The module through its PKCS#11 function list, on a simulated key of its
// own, against the same key's SKF functions called directly, SoftHSM2 and
// OpenSSL. Everything it writes (devices, logs, images, SoftHSM2 tokens)
// lives in one temporary folder, which also stands in for the home folders.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "TempDir.h"
#include "bench_util.h"
#include "ossl.h"
#include "p11_harness.h"
#include "skf.h"

using namespace bench;

namespace {

// Each side of a figure gets kRounds turns of kSeconds, so comparing two sides takes about 5 * 2 *
// 0.2 = 2 seconds. Raising either one lengthens nearly every section.
constexpr int kRounds = 5;
constexpr double kSeconds = 0.2;
// Both tokens are set up with these PINs. DirectKey later verifies kUserPin on the module's own
// device, so the module and the direct side must keep using the same value.
const std::string kSoPin = "12345678";
const std::string kUserPin = "24681357";

// ---- the report -----------------------------------------------------------

bool g_ok = true;

void Header(const char* title)
{
    std::printf("\n%s\n", title);
}

// A per-call cost of ours beside the direct one; the target is the most the
// difference may be, in microseconds (<= 0: printed only).
void Overhead(const char* name, double oursRate, const char* otherName, double otherRate, double target)
{
    // A rate becomes microseconds per call: 500000 op/s gives 1e6 / 500000 = 2.000 us. An
    // otherRate of 0 means there is no counterpart; its cost then counts as 0 and the difference
    // is the module's whole call.
    const double ours = 1e6 / oursRate, other = otherRate > 0 ? 1e6 / otherRate : 0.0;
    const double diff = ours - other;
    std::printf("  %-34s module %9.3f us  %-10s %9.3f us  diff %+8.3f us", name, ours, otherName, other, diff);
    // With a target of 0.5, costs of 2.0 us and 1.6 us differ by 0.4 and print OK, while 2.0
    // against 1.4 prints BELOW and makes the whole run fail through g_ok.
    if (target > 0) {
        std::printf("  (target <= %.2f) %s", target, diff <= target ? "OK" : "BELOW");
        if (diff > target)
            g_ok = false;
    }
    std::printf("\n");
}

// Our rate over another's; the target is the least the ratio may be (<= 0:
// printed only).
void Ratio(const char* name, double ours, const char* otherName, double other, double target)
{
    // Above 1 the module is the faster side: 30000 op/s against 20000 gives 1.500. This is the
    // reverse sense of Overhead, where a smaller figure is better.
    const double ratio = ours / other;
    std::printf("  %-34s module %9.0f op/s %-10s %9.0f op/s ratio %6.3f", name, ours, otherName, other, ratio);
    if (target > 0) {
        std::printf("  (target >= %.3f) %s", target, ratio >= target ? "OK" : "BELOW");
        if (ratio < target)
            g_ok = false;
    }
    std::printf("\n");
}

// A figure that could not be measured counts as a missed target, so an absent comparison library
// cannot pass for a good result.
void Missed(const char* name, const std::string& why)
{
    std::printf("  %-34s BELOW: %s\n", name, why.c_str());
    g_ok = false;
}

// ---- the benchmark's own folders -----------------------------------------

// The folders of one run, and the environment that points everything there.
class Sandbox {
public:
    // Run builds this before it loads any library, so the variables and files are in place when
    // the module and SoftHSM2 read them. The member _dir is constructed before this body runs,
    // which is what lets Path work here.
    Sandbox()
    {
        // create_directory makes one level only, so a parent has to stand before its children in
        // this list.
        for (const char* sub : {"home", "home/state", "home/data", "home/config", "skfsim", "logs", "images",
                                "softhsm", "softhsm/tokens"})
            std::filesystem::create_directory(Path(sub));
        // The mode given at creation depends on the umask; chmod sets it exactly, leaving access
        // to the owner alone.
        for (const char* sub : {"home", "skfsim", "logs", "softhsm"})
            chmod(Path(sub).c_str(), 0700);
        // setenv copies its strings, so passing a pointer into a temporary from Path is fine here;
        // putenv would keep the pointer.
        setenv("HOME", Path("home").c_str(), 1);
        setenv("XDG_STATE_HOME", Path("home/state").c_str(), 1);
        setenv("XDG_DATA_HOME", Path("home/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", Path("home/config").c_str(), 1);
        setenv("SKFSIM_ROOT", Path("skfsim").c_str(), 1);
        // The level override is a file of ours, absent unless a figure sets it.
        setenv("ZEMO_DOVI_P11_LEVEL_OVERRIDE", Path("level-override").c_str(), 1);
        std::ofstream cfg(Path("config.ini"));
        // Path returns a std::string, which streams without quotes; a std::filesystem::path would
        // be written with quotes around it and change the values in the file.
        cfg << "[exe_config]\nloglevel=0\nlogdir=" << Path("logs") << "\nimagedir=" << Path("images") << "\n";
        // Closing flushes the text to disk before anything is told to read it.
        cfg.close();
        setenv("ZEMO_DOVI_P11_CONF", Path("config.ini").c_str(), 1);
        std::ofstream hsm(Path("softhsm/softhsm2.conf"));
        hsm << "directories.tokendir = " << Path("softhsm/tokens") << "\nobjectstore.backend = file\n"
            << "log.level = ERROR\nslots.removable = false\n";
        hsm.close();
        setenv("SOFTHSM2_CONF", Path("softhsm/softhsm2.conf").c_str(), 1);
    }
    std::string Path(const std::string& sub) const { return _dir.path() + "/" + sub; }

    // The root is put in single quotes for the shell, but args goes in as it is, so one string can
    // carry a command with several options. The tool's standard output is dropped and its errors
    // stay visible.
    void Ctl(const std::string& args) const
    {
        const std::string cmd = std::string(ZD_SKFSIM_CTL) + " --root '" + Path("skfsim") + "' " + args + " >/dev/null";
        const int rc = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code: an exit with 1 arrives as 256 on
        // Linux. A tool ended by a signal, or a shell that could not be started, also ends up in
        // the throw.
        if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0)
            throw std::runtime_error("skfsim-ctl " + args + " failed");
    }

    // A level that replaces the configured one; negative leaves it. The
    // module looks the file up at most once a second: wait that out.
    void OverrideLevel(std::int32_t level) const
    {
        const std::string path = Path("level-override");
        {
            // The level is written as four raw bytes in the machine's own byte order, not as text.
            // The inner block closes the stream, so the bytes are on file before the mode is set
            // and the wait begins.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(&level), sizeof level);
        }
        chmod(path.c_str(), 0600);
        // The wait is 200 ms longer than the one-second lookup interval, so the calls timed after
        // it run at the new level. A shorter wait could mix two levels in one figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }

    // Sums the sizes of the entries directly in the log folder. PerCall compares two readings to
    // see whether the level override really produced records.
    std::uintmax_t LogBytes() const
    {
        std::uintmax_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(Path("logs")))
            n += e.file_size();
        return n;
    }

private:
    testsupport::TempDir _dir;
};

// ---- the simulated key called directly ------------------------------------

// The SKF functions used, from the same library the module loads.
struct Skf {
// One list drives both the members and their binding, so a new function needs only an entry here.
// For SKF_Digest it yields a member SKF_Digest of the function's pointer type and a dlsym of the
// name "SKF_Digest".
#define ZD_SKF_FUNCTIONS(X)                                                                                          \
    X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_EnumApplication) X(SKF_OpenApplication) X(SKF_CloseApplication)     \
    X(SKF_VerifyPIN) X(SKF_EnumContainer) X(SKF_OpenContainer) X(SKF_CloseContainer) X(SKF_GetContainerType)       \
    X(SKF_GenRandom) X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate) X(SKF_DigestFinal) X(SKF_CloseHandle)      \
    X(SKF_RSASignData) X(SKF_ECCSignData) X(SKF_LockDev) X(SKF_UnlockDev)
// The leading :: is needed because the member has the same name as the global function whose type
// it takes.
#define ZD_SKF_MEMBER(name) decltype(&::name) name = nullptr;
    ZD_SKF_FUNCTIONS(ZD_SKF_MEMBER)
#undef ZD_SKF_MEMBER

    explicit Skf(const char* path)
    {
        // Never unmapped: the simulator keeps its OpenSSL library context in
        // a static that nothing frees, which an unload would leak.
        _handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!_handle)
            throw std::runtime_error(std::string("dlopen ") + path + ": " + dlerror());
// A symbol that is not found stops construction, so whoever holds a finished Skf can call every
// member without testing it for null.
#define ZD_SKF_BIND(name)                                                                                            \
    name = reinterpret_cast<decltype(name)>(dlsym(_handle, #name));                                                  \
    if (!name)                                                                                                       \
        throw std::runtime_error("no " #name);
        ZD_SKF_FUNCTIONS(ZD_SKF_BIND)
#undef ZD_SKF_BIND
    }
    ~Skf() { dlclose(_handle); }
    // A copy would hold the same handle and close it a second time.
    Skf(const Skf&) = delete;
    Skf& operator=(const Skf&) = delete;

private:
    void* _handle = nullptr;
};

// Turns an SKF failure into an exception carrying the step and the code as eight hex digits, such
// as "0x0000000a". Ten characters and the closing zero fit the 16-byte buffer.
void SkfCheck(ULONG rv, const char* what)
{
    if (rv != SAR_OK) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", rv);
        throw std::runtime_error(std::string(what) + " failed: " + code);
    }
}

// The device, its first application with the user PIN verified, and the
// containers of each key type, opened once.
class DirectKey {
public:
    // Only a reference to skf is kept, so it must outlive this object; the destructor still calls
    // through it.
    DirectKey(const Skf& skf, const std::string& device, const std::string& userPin) : _skf(skf)
    {
        // The SKF call takes a pointer to writable characters, so it gets a copy of its own; the
        // PIN below is copied for the same reason.
        std::string name = device;
        SkfCheck(skf.SKF_ConnectDev(name.data(), &_dev), "SKF_ConnectDev");
        char list[512] = {};
        ULONG len = sizeof list;
        SkfCheck(skf.SKF_EnumApplication(_dev, list, &len), "SKF_EnumApplication");
        // The list holds zero-terminated names one after another, so passing its start as a string
        // selects the first application.
        SkfCheck(skf.SKF_OpenApplication(_dev, list, &_app), "SKF_OpenApplication");
        std::string pin = userPin;
        ULONG retry = 0;
        SkfCheck(skf.SKF_VerifyPIN(_app, USER_TYPE, pin.data(), &retry), "SKF_VerifyPIN");
        char names[1024] = {};
        len = sizeof names;
        SkfCheck(skf.SKF_EnumContainer(_app, names, &len), "SKF_EnumContainer");
        // Steps over each name and its zero until it meets an empty one. For "A", "BC" and the
        // closing zero, n moves by 2, then by 3, and stops. An empty list skips the loop and fails
        // the check below.
        for (char* n = names; *n; n += std::strlen(n) + 1) {
            HCONTAINER h = nullptr;
            SkfCheck(skf.SKF_OpenContainer(_app, n, &h), "SKF_OpenContainer");
            ULONG type = 0;
            SkfCheck(skf.SKF_GetContainerType(h, &type), "SKF_GetContainerType");
            // The first container of each type is kept for the signing figures. Later ones of the
            // same type, and those of other types, are closed at once so that no handle is left
            // behind.
            if (type == 1 && !_rsa)
                _rsa = h;
            else if (type == 2 && !_sm2)
                _sm2 = h;
            else
                skf.SKF_CloseContainer(h);
        }
        // Run generates both key pairs through the module before it constructs this object,
        // because both containers have to exist by now.
        if (!_rsa || !_sm2)
            throw std::runtime_error("the device lacks an RSA or an SM2 container");
    }
    // Handles are given back in the reverse order of opening: containers first, then the
    // application they belong to, then the device.
    ~DirectKey()
    {
        _skf.SKF_CloseContainer(_rsa);
        _skf.SKF_CloseContainer(_sm2);
        _skf.SKF_CloseApplication(_app);
        _skf.SKF_DisConnectDev(_dev);
    }
    DirectKey(const DirectKey&) = delete;
    DirectKey& operator=(const DirectKey&) = delete;

    // The device lock every change of the token is made under.
    void LockUnlock() const
    {
        SkfCheck(_skf.SKF_LockDev(_dev, 5000), "SKF_LockDev");
        SkfCheck(_skf.SKF_UnlockDev(_dev), "SKF_UnlockDev");
    }
    void Random32() const
    {
        BYTE buf[32];
        SkfCheck(_skf.SKF_GenRandom(_dev, buf, sizeof buf), "SKF_GenRandom");
    }
    // A whole digest in one go, with a new handle each time. The result code is kept until the
    // handle is closed, so a failing digest throws without leaving the handle open.
    void Digest(ULONG alg, const Bytes& data) const
    {
        HANDLE h = nullptr;
        SkfCheck(_skf.SKF_DigestInit(_dev, alg, nullptr, nullptr, 0, &h), "SKF_DigestInit");
        BYTE out[64];
        ULONG len = sizeof out;
        ULONG rv = _skf.SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out, &len);
        _skf.SKF_CloseHandle(h);
        SkfCheck(rv, "SKF_Digest");
    }
    // The same digest in the steps of a multi-part one.
    void DigestSteps(ULONG alg, const Bytes& data) const
    {
        HANDLE h = nullptr;
        SkfCheck(_skf.SKF_DigestInit(_dev, alg, nullptr, nullptr, 0, &h), "SKF_DigestInit");
        BYTE out[64];
        ULONG len = sizeof out;
        ULONG rv = _skf.SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()));
        // The final step runs only after a good update, so rv holds the first failure when it is
        // checked below.
        if (rv == SAR_OK)
            rv = _skf.SKF_DigestFinal(h, out, &len);
        _skf.SKF_CloseHandle(h);
        SkfCheck(rv, "SKF_DigestUpdate/SKF_DigestFinal");
    }
    void RsaSign(const Bytes& data) const
    {
        // 512 bytes hold a signature of up to 4096 bits; the RSA-2048 key used here fills 256 of
        // them.
        BYTE sig[512];
        ULONG len = sizeof sig;
        SkfCheck(_skf.SKF_RSASignData(_rsa, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), sig, &len),
                 "SKF_RSASignData");
    }
    void Sm2Sign(const Bytes& e) const
    {
        ECCSIGNATUREBLOB sig{};
        SkfCheck(_skf.SKF_ECCSignData(_sm2, const_cast<BYTE*>(e.data()), static_cast<ULONG>(e.size()), &sig),
                 "SKF_ECCSignData");
    }

private:
    const Skf& _skf;
    DEVHANDLE _dev = nullptr;
    HAPPLICATION _app = nullptr;
    HCONTAINER _rsa = nullptr, _sm2 = nullptr;
};

// ---- OpenSSL's raw SM2 verification ------------------------------------

using zdtest::Pkey;
using zdtest::PkeyCtx;

// Builds an OpenSSL key from the two coordinates as an uncompressed point: the byte 0x04, then x,
// then y, which makes 65 bytes for 32-byte coordinates.
Pkey Sm2Public(const Bytes& x, const Bytes& y)
{
    Bytes pt = {0x04};
    pt.insert(pt.end(), x.begin(), x.end());
    pt.insert(pt.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // The builder keeps a pointer to these bytes and does not copy them until
    // OSSL_PARAM_BLD_to_param, so pt must stay alive and unchanged up to there.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // key stays null when the import fails, so this one test covers the steps above. It comes
    // after the frees, so the parameters are released on the failing path too.
    if (!key)
        throw std::runtime_error("OpenSSL does not take the SM2 public key");
    return Pkey(key);
}

// r || s as the DER SEQUENCE OpenSSL verifies.
Bytes DerSignature(const Bytes& rs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // rs must hold 64 bytes, r first. set0 hands both numbers over to sig, so freeing sig frees
    // them and they must not be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer and the caller frees it. The length varies: a
    // number whose top bit is set gets a leading zero byte, so two such 32-byte numbers give 2 + 2
    // * (2 + 33) = 72 bytes.
    const int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0)
        throw std::runtime_error("i2d_ECDSA_SIG");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// ---- figures --------------------------------------------------------------

Bytes Pattern(size_t n, int seed)
{
    // Fixed bytes, the same in every run, with the seed telling the inputs apart. Seed 7 starts 7,
    // 38, 69; at i = 9 the sum 286 wraps to 30.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

// A SHA-256 DigestInfo over some 32-byte hash: what CKM_RSA_PKCS signs.
Bytes DigestInfo()
{
    // These 19 bytes and the 32 appended below make 51. The hash part is only a pattern, which is
    // enough because CKM_RSA_PKCS pads and signs its input without hashing it.
    Bytes d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes h = Pattern(32, 7);
    d.insert(d.end(), h.begin(), h.end());
    return d;
}

// Both halves are token objects, so the pair is stored on the device, where DirectKey can open its
// container. The shared CKA_ID ties the two halves together.
KeyPair GenerateSm2(const Peer& p)
{
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id[] = {0x02};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_MECHANISM mech{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    KeyPair k;
    // The counts 3 and 4 must match the templates above. The templates point at locals, which need
    // to live only for this call.
    Check(p.f->C_GenerateKeyPair(p.s, &mech, pubT, 3, priT, 4, &k.pub, &k.pri), p.name + " SM2 generation");
    return k;
}

// Sign-and-verify pairs (or verifications only) per second of `threads`
// threads, each in its own session (sessions[0..threads-1]).
double ThreadRate(const Peer& p, const std::vector<CK_SESSION_HANDLE>& sessions, size_t threads, CK_MECHANISM_TYPE mech,
                  const KeyPair& k, const Bytes& data, bool sign, double seconds)
{
    // Made once before any thread starts and used by the runs that only verify. It is made in the
    // signing runs too, outside the timed stretch.
    const Bytes fixed = Sign(p, sessions[0], mech, k.pri, data);
    std::atomic<bool> go{false};
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::string error;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // The threads wait here until all are created, so the time spent creating them stays
            // out of the rate and they start together.
            while (!go.load())
                std::this_thread::yield();
            long n = 0;
            const auto until = Clock::now() + std::chrono::duration<double>(seconds);
            try {
                // Each thread does at least one operation, and the last may run past the deadline.
                // That is why the rate divides by the measured time and not by seconds.
                do {
                    Verify(p, sessions[t], mech, k.pub, data, sign ? Sign(p, sessions[t], mech, k.pri, data) : fixed);
                    ++n;
                } while (Clock::now() < until);
            } catch (const std::exception& e) {
                // An exception leaving a thread would end the process. Only the first failing
                // thread gets false from exchange and writes error, so the string has one writer
                // and is read after the joins.
                if (!failed.exchange(true))
                    error = e.what();
            }
            // Each thread counts locally and adds once at the end, which keeps the threads from
            // contending for the shared counter during the measurement.
            total += n;
        });
    // Taken before go is set, so the elapsed time covers all the work. Four threads with 300
    // operations each in 0.3 seconds give 1200 / 0.3 = 4000 per second.
    const auto start = Clock::now();
    go = true;
    for (auto& th : pool)
        th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed)
        throw std::runtime_error(error);
    return static_cast<double>(total.load()) / elapsed;
}

// What each section needs of the module: its session, the two key pairs made on its token, and the
// digest mechanism Run picked.
struct ModuleSide {
    Peer peer;
    KeyPair rsa, sm2;
    CK_MECHANISM_TYPE digest = 0;
};

void PerCall(const Sandbox& box, const ModuleSide& m, const DirectKey& direct)
{
    Header("(a) per-call cost, log level 0: module through PKCS#11 vs the simulated key's SKF call");
    const Peer& p = m.peer;
    // An empty second side for calls that have no SKF counterpart. Its rate is not used; Overhead
    // gets 0 in its place.
    const auto none = [] {};
    auto r = BestRates({[&] {
                            CK_SESSION_INFO info;
                            Check(p.f->C_GetSessionInfo(p.s, &info), p.name.c_str(), "C_GetSessionInfo");
                        },
                        none},
                       kRounds, kSeconds);
    Overhead("C_GetSessionInfo", r[0], "direct", 0, 0.5);
    // This rate and random0 are kept as the level 0 baselines for the logged figures at the end of
    // this section.
    const double sessionInfo0 = r[0];
    r = BestRates({[&] { GenerateRandom32(p); }, [&] { direct.Random32(); }}, kRounds, kSeconds);
    Overhead("C_GenerateRandom 32 bytes", r[0], "SKF", r[1], 0.5);
    const double random0 = r[0];
    const Bytes data = Pattern(64, 3);
    // The direct side must hash with the algorithm the module uses, or the difference would
    // compare two algorithms and not two ways of calling one.
    const ULONG alg = m.digest == CKM_SHA256 ? SGD_SHA256 : SGD_SM3;
    const std::string digestName = std::string("C_Digest 64 bytes, ") + (m.digest == CKM_SHA256 ? "SHA-256" : "SM3");
    r = BestRates({[&] {
                       // C_Digest ends the operation, so each round trip needs its own
                       // C_DigestInit. The direct side likewise opens a new handle for each
                       // digest.
                       CK_MECHANISM mech{m.digest, nullptr, 0};
                       Check(p.f->C_DigestInit(p.s, &mech), p.name.c_str(), "C_DigestInit");
                       CK_BYTE out[64];
                       CK_ULONG len = sizeof out;
                       Check(p.f->C_Digest(p.s, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len),
                             p.name.c_str(), "C_Digest");
                   },
                   [&] { direct.Digest(alg, data); }, [&] { direct.DigestSteps(alg, data); }},
                  kRounds, kSeconds);
    Overhead(digestName.c_str(), r[0], "SKF", r[1], 0.5);
    // Where the difference goes: the same figure against SKF_DigestInit,
    // SKF_DigestUpdate, SKF_DigestFinal, the device commands the module sends.
    Overhead("  vs SKF Init+Update+Final (info)", r[0], "SKF steps", r[2], 0);
    r = BestRates({[&] { GetInfo(p); }, none}, kRounds, kSeconds);
    Overhead("C_GetInfo", r[0], "direct", 0, 0.5);

    // The same calls with everything logged, for information.
    box.OverrideLevel(5);
    // Read after the override has taken hold and before the timed calls, so growth beyond it comes
    // from those calls.
    const std::uintmax_t before = box.LogBytes();
    r = BestRates({[&] {
                       CK_SESSION_INFO info;
                       Check(p.f->C_GetSessionInfo(p.s, &info), p.name.c_str(), "C_GetSessionInfo");
                   },
                   [&] { GenerateRandom32(p); }},
                  kRounds, kSeconds / 2);
    const bool logged = box.LogBytes() > before;
    // Puts the configured level back before returning; the later sections would otherwise be timed
    // with logging on.
    box.OverrideLevel(-1);
    std::printf("  log level 5 (%s):\n", logged ? "records written to the temporary log folder"
                                                  : "NO RECORDS WRITTEN - the override was not honoured");
    // The other side here is the module itself at level 0, so the difference is what logging adds
    // to a call.
    Overhead("C_GetSessionInfo, level 5", r[0], "level 0", sessionInfo0, 0);
    Overhead("C_GenerateRandom 32, level 5", r[1], "level 0", random0, 0);
}

void VerifyFigures(const ModuleSide& m, const std::optional<Peer>& hsm, const KeyPair& hsmRsa,
                   const std::string& hsmMissing)
{
    Header("(b) verification: module vs SoftHSM2 (same harness) and OpenSSL's raw SM2");
    const Peer& p = m.peer;
    const Bytes di = DigestInfo();
    const Bytes sig = Sign(p, p.s, CKM_RSA_PKCS, m.rsa.pri, di);
    Verify(p, p.s, CKM_RSA_PKCS, m.rsa.pub, di, sig);
    if (hsm) {
        // The two tokens hold different RSA keys, so each library signs the same input with its
        // own key and verifies its own signature.
        const Bytes hsmSig = Sign(*hsm, hsm->s, CKM_RSA_PKCS, hsmRsa.pri, di);
        Verify(*hsm, hsm->s, CKM_RSA_PKCS, hsmRsa.pub, di, hsmSig);
        auto r = BestRates({[&] { Verify(p, p.s, CKM_RSA_PKCS, m.rsa.pub, di, sig); },
                            [&] { Verify(*hsm, hsm->s, CKM_RSA_PKCS, hsmRsa.pub, di, hsmSig); }},
                           kRounds, kSeconds);
        Ratio("RSA-2048 verify (RSA-PKCS)", r[0], "SoftHSM2", r[1], 1.5);
        r = BestRates({[&] { GetInfo(p); }, [&] { GetInfo(*hsm); }}, kRounds, kSeconds);
        Overhead("C_GetInfo (reference)", r[0], "SoftHSM2", r[1], 0);
        r = BestRates({[&] { GenerateRandom32(p); }, [&] { GenerateRandom32(*hsm); }}, kRounds, kSeconds);
        Overhead("C_GenerateRandom 32 (reference)", r[0], "SoftHSM2", r[1], 0);
    } else {
        // Only the RSA comparison depends on SoftHSM2; the SM2 figures below still run without it.
        Missed("RSA-2048 verify (RSA-PKCS)", hsmMissing);
    }

    const Bytes e = Pattern(32, 11);
    const Bytes rs = Sign(p, p.s, CKM_SM2_SIGN_VERIFY, m.sm2.pri, e);
    Verify(p, p.s, CKM_SM2_SIGN_VERIFY, m.sm2.pub, e, rs);
    Pkey key = Sm2Public(Attribute(p, m.sm2.pub, CKA_SM2_X), Attribute(p, m.sm2.pub, CKA_SM2_Y));
    const Bytes der = DerSignature(rs);
    // One context is initialised once and reused for each verification, so the OpenSSL rate leaves
    // out key import and setup.
    PkeyCtx vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_verify_init(vctx.get());
    // Only 1 means a valid signature; 0 is a mismatch and a negative value an error. Checking
    // first shows that both sides verify the same signature over the same value, since the result
    // is ignored in the timed loop.
    if (EVP_PKEY_verify(vctx.get(), der.data(), der.size(), e.data(), e.size()) != 1)
        throw std::runtime_error("OpenSSL rejects the module's SM2 signature");
    auto r = BestRates({[&] { Verify(p, p.s, CKM_SM2_SIGN_VERIFY, m.sm2.pub, e, rs); },
                        [&] { EVP_PKEY_verify(vctx.get(), der.data(), der.size(), e.data(), e.size()); }},
                       kRounds, kSeconds);
    Ratio("SM2 verify (32-byte value)", r[0], "OpenSSL", r[1], 3.5);
}

void SignFigures(const ModuleSide& m, const DirectKey& direct)
{
    Header("(c) signing: module vs the simulated key's own SKF signing");
    const Peer& p = m.peer;
    const Bytes di = DigestInfo();
    auto r = BestRates({[&] { Sign(p, p.s, CKM_RSA_PKCS, m.rsa.pri, di); }, [&] { direct.RsaSign(di); }}, kRounds,
                       kSeconds);
    // A ratio of 0.9 lets a module signature take about 1 / 0.9 = 1.11 times as long as the direct
    // one.
    Ratio("RSA-2048 sign (RSA-PKCS)", r[0], "SKF", r[1], 0.9);
    const Bytes e = Pattern(32, 13);
    r = BestRates({[&] { Sign(p, p.s, CKM_SM2_SIGN_VERIFY, m.sm2.pri, e); }, [&] { direct.Sm2Sign(e); }}, kRounds,
                  kSeconds);
    Ratio("SM2 sign (32-byte value)", r[0], "SKF", r[1], 0.9);
}

void ChangeFigures(const ModuleSide& m, const DirectKey& direct)
{
    Header("(e) changes of token objects, each one transaction under the device lock, vs that lock alone");
    const Peer& p = m.peer;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "bench-data";
    Bytes value = Pattern(64, 19);
    // The label's length is sizeof label - 1 = 10, which leaves out the closing zero, since
    // PKCS#11 strings carry none.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, label, sizeof label - 1},
                        {CKA_VALUE, value.data(), value.size()}};
    // Creating and destroying in one operation leaves the token as it was, so the object count
    // does not grow while the rounds run. The figure holds two transactions against a single lock
    // and unlock.
    const auto createDestroy = [&] {
        CK_OBJECT_HANDLE h = 0;
        Check(p.f->C_CreateObject(p.s, t, 4, &h), p.name.c_str(), "C_CreateObject");
        Check(p.f->C_DestroyObject(p.s, h), p.name.c_str(), "C_DestroyObject");
    };
    const auto lock = [&] { direct.LockUnlock(); };
    auto r = BestRates({createDestroy, lock}, kRounds, kSeconds);
    Overhead("data object create + destroy", r[0], "lock", r[1], 0);
    CK_OBJECT_HANDLE h = 0;
    Check(p.f->C_CreateObject(p.s, t, 4, &h), p.name.c_str(), "C_CreateObject");
    int n = 0;
    const auto relabel = [&] {
        // The label alternates between bench-0 and bench-1, so each call stores a value that
        // differs from the one before.
        std::string l = "bench-" + std::to_string(n++ % 2);
        CK_ATTRIBUTE a{CKA_LABEL, l.data(), l.size()};
        Check(p.f->C_SetAttributeValue(p.s, h, &a, 1), p.name.c_str(), "C_SetAttributeValue");
    };
    r = BestRates({relabel, lock}, kRounds, kSeconds);
    Overhead("data object CKA_LABEL", r[0], "lock", r[1], 0);
    Check(p.f->C_DestroyObject(p.s, h), p.name.c_str(), "C_DestroyObject");
}

void ThreadFigures(const ModuleSide& m)
{
    Header("(d) sign + verify, 4 threads in sessions of their own vs 1 thread");
    const Peer& p = m.peer;
    std::vector<CK_SESSION_HANDLE> sessions(4);
    // PKCS#11 shares the login state among an application's sessions with a token, so these
    // sessions need no login of their own.
    for (auto& s : sessions)
        Check(p.f->C_OpenSession(p.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    struct Case {
        const char* name;
        CK_MECHANISM_TYPE mech;
        const KeyPair& key;
        Bytes data;
        bool sign;
        double target;
    };
    // Verification alone, for information: software work that shows how far
    // calls of different sessions run side by side.
    const Case cases[] = {
        {"SM2 sign+verify, 4 threads / 1", CKM_SM2_SIGN_VERIFY, m.sm2, Pattern(32, 17), true, 1.0},
        {"RSA-2048 sign+verify, 4 thr / 1", CKM_RSA_PKCS, m.rsa, DigestInfo(), true, 1.0},
        {"RSA-2048 verify only, 4 thr / 1", CKM_RSA_PKCS, m.rsa, DigestInfo(), false, 0},
    };
    for (const auto& c : cases) {
        // Both sides run the same work for 0.3 seconds a turn, about 3 seconds a case over five
        // rounds. The single thread uses sessions[0] while the other sessions stay open and idle.
        auto r = BestOfRounds({[&] { return ThreadRate(p, sessions, 4, c.mech, c.key, c.data, c.sign, 0.3); },
                               [&] { return ThreadRate(p, sessions, 1, c.mech, c.key, c.data, c.sign, 0.3); }},
                              kRounds);
        // A target of 1.0 asks only that four threads together get at least as much done as one;
        // it does not ask for a speedup.
        Ratio(c.name, r[0], "1 thread", r[1], c.target);
    }
    for (auto s : sessions)
        p.f->C_CloseSession(s);
}

// The sections named on the command line (a to e), all without any.
bool Wanted(const std::vector<std::string>& only, const char* section)
{
    // Arguments "a d" run the per-call and the thread sections only. The order of the arguments
    // has no effect, because Run tests the sections in a fixed order.
    return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
}

void Run(const std::vector<std::string>& only)
{
    // Declared first, so it is destroyed last: the libraries and handles below are gone before the
    // folder they use is released.
    Sandbox box;
    // The device has to exist before the module's token is set up on it, and DirectKey later
    // connects to it by this same name.
    box.Ctl("create bench-key --label Bench --serial BENCH0001");
    P11Lib module(ZD_MODULE_PATH);
    ModuleSide m;
    m.peer = ReadyToken("module", module.f(), kSoPin, kUserPin);
    m.rsa = GenerateRsa2048(m.peer, true);
    m.sm2 = GenerateSm2(m.peer);
    m.digest = HasMechanism(m.peer, CKM_SHA256) ? CKM_SHA256 : CKM_SM3;

    // SoftHSM2 from the Debian package, or the library ZD_BENCH_SOFTHSM names.
    const char* env = std::getenv("ZD_BENCH_SOFTHSM");
    // A variable that is set but empty counts as unset and falls back to the built-in path.
    const std::string hsmPath = env && *env ? env : ZD_SOFTHSM_PATH;
    std::optional<P11Lib> softhsm;
    std::optional<Peer> hsm;
    KeyPair hsmRsa;
    std::string hsmMissing;
    if (!std::filesystem::exists(hsmPath)) {
        hsmMissing = "SoftHSM2 is missing (" + hsmPath + "): install the Debian package softhsm2";
    } else {
        try {
            softhsm.emplace(hsmPath);
            hsm = ReadyToken("SoftHSM2", softhsm->f(), kSoPin, kUserPin);
            hsmRsa = GenerateRsa2048(*hsm, false);
        } catch (const std::exception& e) {
            // The peer works through the library's function list, so it is dropped before the
            // library. The run goes on with hsm empty, and VerifyFigures reports the reason as a
            // missed figure.
            hsm.reset();
            softhsm.reset();
            hsmMissing = std::string("SoftHSM2 is not usable: ") + e.what();
        }
    }
    if (!hsmMissing.empty())
        std::printf("%s; its comparison fails\n", hsmMissing.c_str());

    Skf skf(ZD_SKF_PATH);
    {
        // This block ends the direct connection before the thread figures run. That is why section
        // e, which needs the device lock, comes before d.
        DirectKey direct(skf, "bench-key", kUserPin);
        std::printf("module through PKCS#11, best of %d alternating rounds; OpenSSL %s\n", kRounds,
                    OpenSSL_version(OPENSSL_VERSION));
        if (Wanted(only, "a"))
            PerCall(box, m, direct);
        if (Wanted(only, "b"))
            VerifyFigures(m, hsm, hsmRsa, hsmMissing);
        if (Wanted(only, "c"))
            SignFigures(m, direct);
        if (Wanted(only, "e"))
            ChangeFigures(m, direct);
    }
    if (Wanted(only, "d"))
        ThreadFigures(m);
    // The sessions are closed while the function lists are still loaded; the libraries go only
    // when Run returns.
    if (hsm)
        hsm->f->C_CloseAllSessions(hsm->slot);
    m.peer.f->C_CloseAllSessions(m.peer.slot);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        // Without arguments the range is empty, which Wanted takes as a request for all sections.
        Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        // Catching here also makes sure the stack is unwound, so the destructors in Run do their
        // work after a failure. An exception and a missed target both exit with 1; the printed
        // text tells them apart.
        std::printf("module benchmark failed: %s\n", e.what());
        return 1;
    }
    std::printf("\n%s\n", g_ok ? "all module targets met" : "SOME MODULE TARGETS MISSED");
    return g_ok ? 0 : 1;
}
