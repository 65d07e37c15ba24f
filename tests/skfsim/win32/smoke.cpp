// The simulated key as a Windows DLL: loaded with LoadLibraryA, every
// function found by its plain name, a device connected and authenticated,
// a PIN verified, SM2 and RSA pairs generated, signatures made and checked
// (also a changed one refused). Runs under Wine in the cross build.
#include <skf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader.h"
#include "store.h"

namespace {

// Failed checks so far. Check adds to it, and main turns any count above zero into exit status 1.
int failures = 0;

// Prints one result line and goes on after a failure, so one run can report several faults. The
// code is printed only when rv is nonzero: a call that returned SAR_OK but gave a wrong value
// fails without one.
void Check(bool ok, const char* what, ULONG rv = 0) {
  std::printf("%s %s", ok ? "ok  " : "FAIL", what);
  if (!ok && rv) std::printf(" (0x%08lx)", static_cast<unsigned long>(rv));
  std::printf("\n");
  if (!ok) ++failures;
}

// Set by main before the first use of SKF, since Fn looks up every name in it.
void* lib = nullptr;

// The first argument serves only to deduce F, the pointer type declared in skf.h; the address
// returned comes from the DLL. A missing export ends the program at once with status 1.
template <class F>
F Fn(F, const char* name) {
  void* p = smoke::Symbol(lib, name);
  if (!p) {
    std::printf("FAIL no export %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(p);
}

#define SKF(name) Fn(&name, #name)

}  // namespace

int main(int argc, char** argv) {
  const std::string dll = argc > 1 ? argv[1] : smoke::ExeDir() + "\\ZEMO_DOVI_GMAPI.dll";
  const std::string root = smoke::NewTempDir();
  if (root.empty()) return std::printf("FAIL no temporary folder\n"), 1;
  // The DLL reads the root through the same C runtime.
  _putenv_s("SKFSIM_ROOT", root.c_str());
  // The result is an error text, empty on success. The device has to exist under root before
  // SKF_ConnectDev can find it by name.
  const std::string made = skfsim::CreateDevice(root, skfsim::NewDevice("SIM-WIN"));
  Check(made.empty(), ("device created under " + root + " " + made).c_str());

  lib = smoke::OpenLibrary(dll);
  if (!lib) return std::printf("FAIL LoadLibraryA %s\n", dll.c_str()), 1;

  // All names are resolved before the first call, so a missing export shows up before the device
  // is used.
  auto connect = SKF(SKF_ConnectDev);
  auto disconnect = SKF(SKF_DisConnectDev);
  auto devInfo = SKF(SKF_GetDevInfo);
  auto random = SKF(SKF_GenRandom);
  auto setKey = SKF(SKF_SetSymmKey);
  auto encInit = SKF(SKF_EncryptInit);
  auto encrypt = SKF(SKF_Encrypt);
  auto closeHandle = SKF(SKF_CloseHandle);
  auto devAuth = SKF(SKF_DevAuth);
  auto createApp = SKF(SKF_CreateApplication);
  auto closeApp = SKF(SKF_CloseApplication);
  auto verifyPin = SKF(SKF_VerifyPIN);
  auto createCont = SKF(SKF_CreateContainer);
  auto closeCont = SKF(SKF_CloseContainer);
  auto genEcc = SKF(SKF_GenECCKeyPair);
  auto eccSign = SKF(SKF_ECCSignData);
  auto eccVerify = SKF(SKF_ECCVerify);
  auto genRsa = SKF(SKF_GenRSAKeyPair);
  auto rsaSign = SKF(SKF_RSASignData);
  auto rsaVerify = SKF(SKF_RSAVerify);

  char name[] = "SIM-WIN";
  DEVHANDLE dev = nullptr;
  ULONG rv = connect(name, &dev);
  Check(rv == SAR_OK, "SKF_ConnectDev", rv);
  if (rv != SAR_OK) return 1;

  DEVINFO info{};
  rv = devInfo(dev, &info);
  Check(rv == SAR_OK && std::string(info.Label) == "SIM-WIN", "SKF_GetDevInfo", rv);
  // Only the first 8 bytes become random; the other 8 stay zero, and all 16 are encrypted as one
  // block.
  BYTE block[16] = {};
  rv = random(dev, block, 8);
  HANDLE key = nullptr;
  // From here each step runs only if the one before succeeded, so rv keeps the first error for the
  // single Check below. The key takes the algorithm that the device reported in info.
  if (rv == SAR_OK) rv = setKey(dev, reinterpret_cast<BYTE*>(const_cast<char*>(skfsim::kDefaultAuthKey)),
                                info.DevAuthAlgId, &key);
  BLOCKCIPHERPARAM param{};
  BYTE answer[16];
  ULONG answerLen = sizeof answer;
  if (rv == SAR_OK) rv = encInit(key, param);
  if (rv == SAR_OK) rv = encrypt(key, block, 16, answer, &answerLen);
  // Released whether or not the encryption worked; a null key means there is none to close.
  if (key) closeHandle(key);
  if (rv == SAR_OK) rv = devAuth(dev, answer, answerLen);
  Check(rv == SAR_OK, "device authentication", rv);

  char appName[] = "SMOKE", admin[] = "12345678", user[] = "907153";
  HAPPLICATION app = nullptr;
  rv = createApp(dev, appName, admin, 10, user, 10, SECURE_ANYONE_ACCOUNT, &app);
  Check(rv == SAR_OK, "SKF_CreateApplication", rv);
  ULONG retry = 0;
  char wrong[] = "000000";
  // The application was created with 10 tries for the user PIN, so one wrong PIN must leave 10 - 1
  // = 9.
  rv = verifyPin(app, USER_TYPE, wrong, &retry);
  Check(rv == SAR_PIN_INCORRECT && retry == 9, "a wrong PIN costs one try", rv);
  rv = verifyPin(app, USER_TYPE, user, &retry);
  Check(rv == SAR_OK, "SKF_VerifyPIN", rv);

  char sm2Name[] = "sm2", rsaName[] = "rsa";
  HCONTAINER sm2 = nullptr, rsa = nullptr;
  rv = createCont(app, sm2Name, &sm2);
  Check(rv == SAR_OK, "SKF_CreateContainer sm2", rv);
  ECCPUBLICKEYBLOB epub{};
  rv = genEcc(sm2, SGD_SM2_1, &epub);
  Check(rv == SAR_OK && epub.BitLen == 256, "SKF_GenECCKeyPair", rv);
  BYTE digest[32];
  // Fixed bytes 0, 7, 14 up to 31 * 7 = 217, which all fit in a BYTE.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i * 7);
  ECCSIGNATUREBLOB esig{};
  rv = eccSign(sm2, digest, 32, &esig);
  Check(rv == SAR_OK, "SKF_ECCSignData", rv);
  rv = eccVerify(dev, &epub, digest, 32, &esig);
  Check(rv == SAR_OK, "SKF_ECCVerify", rv);
  // Turns byte 0 from 0 into 1. The digest stays changed, and the RSA part below both signs and
  // verifies this new value.
  digest[0] ^= 1;
  rv = eccVerify(dev, &epub, digest, 32, &esig);
  Check(rv == SAR_HASHNOTEQUALERR, "SKF_ECCVerify refuses a changed digest", rv);

  rv = createCont(app, rsaName, &rsa);
  Check(rv == SAR_OK, "SKF_CreateContainer rsa", rv);
  RSAPUBLICKEYBLOB rpub{};
  rv = genRsa(rsa, 2048, &rpub);
  Check(rv == SAR_OK && rpub.BitLen == 2048, "SKF_GenRSAKeyPair 2048", rv);
  // A 2048-bit modulus gives a signature of 2048 / 8 = 256 bytes.
  BYTE sig[256];
  ULONG sigLen = sizeof sig;
  rv = rsaSign(rsa, digest, 32, sig, &sigLen);
  Check(rv == SAR_OK && sigLen == 256, "SKF_RSASignData", rv);
  rv = rsaVerify(dev, &rpub, digest, 32, sig, sigLen);
  Check(rv == SAR_OK, "SKF_RSAVerify", rv);
  sig[10] ^= 1;
  rv = rsaVerify(dev, &rpub, digest, 32, sig, sigLen);
  Check(rv == SAR_HASHNOTEQUALERR, "SKF_RSAVerify refuses a changed signature", rv);

  // Handles are closed from the inside out, and the DLL goes last because the function pointers
  // are invalid once it is unloaded.
  closeCont(rsa);
  closeCont(sm2);
  closeApp(app);
  disconnect(dev);
  smoke::CloseLibrary(lib);

  // What the DLL wrote reads back here: keys in both containers.
  auto state = skfsim::LoadState(skfsim::DeviceDir(root, "SIM-WIN"));
  // The test of state comes first, and the size of apps before apps[0], so a failed load is
  // reported instead of dereferenced.
  Check(state && state->apps.size() == 1 && state->apps[0].containers.size() == 2, "stored state reads back");
  Check(skfsim::DeleteDevice(root, "SIM-WIN").empty(), "device deleted");
  skfsim::RemoveDir(root);
  std::printf("%s\n", failures ? "FAILED" : "PASSED");
  return failures ? 1 : 0;
}
