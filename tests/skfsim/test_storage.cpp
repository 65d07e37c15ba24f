// The storage root and the state file: where the root is, which roots are
// refused, and state files that pass their checksum but hold fields a
// device could not have.
// Owners, modes, symbolic links and fork are POSIX matters: those tests are
// left out of the Windows build (mingw's std::filesystem makes no symbolic
// links and Wine's mklink none either, so a reparse point root is not tested
// there).
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Env.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// One set of places the root may come from, in falling order of precedence, and the path that must
// result; an empty root means that none could be used.
struct RootCase {
  RootSources src;
  const char* root;
};

// An explicit root is taken as it is, XDG_DATA_HOME gets the folder name added, and a home gets
// .local/share before it. An empty or relative value in the last three places is passed over: with
// "relative" for XDG_DATA_HOME and "/h" for home the root is below /h. If nothing absolute remains
// the answer is empty, not a folder of last resort.
TEST(StorageRootTest, ChosenFromTheEnvironmentNeverFromTmp) {
  const std::string share = "/.local/share/zemo-dovi-skfsim";
  const RootCase cases[] = {
      {{"/r", "/x", "/h", "/a"}, "/r"},
      {{"", "/x", "/h", "/a"}, "/x/zemo-dovi-skfsim"},
      {{"", "relative", "/h", "/a"}, "/h/.local/share/zemo-dovi-skfsim"},
      {{"", "", "/h", "/a"}, "/h/.local/share/zemo-dovi-skfsim"},
      {{"", "", "", "/a"}, "/a/.local/share/zemo-dovi-skfsim"},
      {{"", "", "relative", "/a"}, "/a/.local/share/zemo-dovi-skfsim"},
      {{"", "", "", ""}, ""},
      {{"", "", "", "relative"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseRoot(c.src), c.root) << c.src.root << "|" << c.src.xdgDataHome << "|" << c.src.home
                                         << "|" << c.src.accountHome;
}

#ifndef _WIN32
TEST(StorageRootTest, WithoutHomeTheAccountsHomeIsUsed) {
  // In a child, so that this process keeps its environment. Only the name is
  // computed: nothing is created.
  std::string want;
  // If the account has no absolute home, want stays empty and the child has to compute an empty
  // root as well.
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    want = std::string(pw->pw_dir) + "/.local/share/zemo-dovi-skfsim";
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv(kRootEnv);
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    std::string got = RootDir();
    // The exit status carries the result, as a failed expectation in the child would not reach the
    // parent's test run. _exit leaves without the exit handlers and stream buffers inherited from
    // the parent. The rfind from position 0 is a prefix test.
    _exit(got == want && got.rfind("/tmp", 0) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected " << want;
}
#endif  // _WIN32

// The tests either point to an unsuitable root with UseRoot or spoil the present one, then call
// ExpectRootRefused, which tries the library, the command line tool and the store in turn.
class RootRefusalTest : public SimTest {
 protected:
  // Another root for this process and the tool, of this test's folder.
  void UseRoot(const std::string& root) {
    // Both have to change together: the direct store calls of the tests take root_, while the
    // library and the tool find the root through the environment.
    root_ = root;
    testsupport::SetEnv(kRootEnv, root_);
  }

  // Neither the library nor the tool nor the store uses the root; the
  // tool says why.
  void ExpectRootRefused(const std::string& what, const char* message) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(FALSE, nullptr, &size), SAR_OK) << what;
    // A list of names ends with an additional NUL, so the empty list is two NULs, not size 0.
    EXPECT_EQ(size, 2u) << what << ": an empty list";
    DEVHANDLE h = nullptr;
    // To a caller of the library a refused root looks like one without devices: the listing and
    // the state query succeed, and only connecting fails. The reason is given by the tool alone.
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_DEVICE_REMOVED)) << what;
    ULONG state = 0;
    ASSERT_EQ(SKF_GetDevState(const_cast<char*>(kDev), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE)) << what;

    // Reading commands are tried as well as writing ones, since a listing from a refused root
    // would be just as wrong as a change in it.
    for (const char* args : {"list", "show SIM-A", "create NEW", "remove SIM-A", "delete SIM-A"}) {
      auto r = RunCtl(args);
      EXPECT_EQ(r.status, 1) << what << ": " << args;
      EXPECT_NE(r.err.find(message), std::string::npos) << what << ": " << args << ": " << r.err;
    }
    EXPECT_NE(CreateDevice(root_, NewDevice("NEW")), "") << what;
  }
};

TEST_F(RootRefusalTest, RootThatIsAFileIsNotUsed) {
  const std::string file = tmp_.path() + "/file";
  const std::string text = "not a folder\n";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the root is used.
  std::ofstream(file, std::ios::binary) << text;
  UseRoot(file);
  ExpectRootRefused("a file", "is not a directory");
  EXPECT_EQ(testsupport::ReadFile(file), text) << "nothing is written there";
}

#ifndef _WIN32
// What a folder holds: names, sizes and modification times.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> Snapshot(
    const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  // Only what lies below dir is listed, not dir itself. Folders count as size 0, and the
  // modification time shows a file rewritten at the same size.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

// One way to make a good root unacceptable; message is the part of the tool's error text that
// names the reason.
struct RefusedRoot {
  const char* what;
  std::function<bool(const std::string&)> apply;  // false: not possible here
  const char* message;
};

TEST_F(RootRefusalTest, RootOfAnotherUserOrWritableByOthersIsNotUsed) {
  // 0777 opens the folder to group and others, 0770 to the group only and 0702 to others only, so
  // a check that looks at just one of the two classes fails a case.
  const RefusedRoot cases[] = {
      {"mode 0777", [](const std::string& r) { return chmod(r.c_str(), 0777) == 0; }, "writable by group or others"},
      {"mode 0770", [](const std::string& r) { return chmod(r.c_str(), 0770) == 0; }, "writable by group or others"},
      {"mode 0702", [](const std::string& r) { return chmod(r.c_str(), 0702) == 0; }, "writable by group or others"},
      // Only the superuser can give a folder away.
      {"another owner", [](const std::string& r) { return geteuid() == 0 && chown(r.c_str(), 65534, 65534) == 0; },
       "not to this user"},
  };
  for (const auto& c : cases) {
    // Undoes the former case, so that each root has a single fault and the message can be tied to
    // it.
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
    ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
    if (!c.apply(root_)) continue;
    // Taken after the fault is applied, so a difference can only come from the refused calls.
    auto before = Snapshot(root_);
    ExpectRootRefused(c.what, c.message);
    EXPECT_EQ(Snapshot(root_), before) << c.what << ": nothing is written there";
  }
  // With mode and owner put back the same device must connect again: the refusals came from the
  // permissions and did no damage.
  ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
  DEVHANDLE h = Connect();
  SKF_DisConnectDev(h);
}

TEST_F(RootRefusalTest, SymbolicLinkAsRootIsNotUsed) {
  const std::string link = tmp_.path() + "/link";
  // The link leads to the fixture's own root, which is acceptable by itself, so the link is the
  // only reason to refuse. It has to be made before UseRoot, which overwrites root_.
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  UseRoot(link);
  ExpectRootRefused("a symbolic link", "is a symbolic link");
}
#endif  // _WIN32

// State files with a good checksum and a bad field.
class StateFieldTest : public SimTest {
 protected:
  // Builds a device with an SM2 pair, an RSA pair and a file, so that each entry of kFieldCases
  // finds the record it spoils. The device is closed before its state is loaded into base_, the
  // sound record from which the tests make their altered copies.
  void SetUp() override {
    SimTest::SetUp();
    OpenUserSession();
    ECCPUBLICKEYBLOB ecc{};
    ASSERT_EQ(SKF_GenECCKeyPair(NewContainer("sm2"), SGD_SM2_1, &ecc), SAR_OK);
    RSAPUBLICKEYBLOB rsa{};
    ASSERT_EQ(SKF_GenRSAKeyPair(NewContainer("rsa"), 1024, &rsa), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app_, const_cast<char*>("f"), 16, 0xFF, 0xFF), SAR_OK);
    SKF_DisConnectDev(dev_);  // closes app_ too
    // The null handles make OpenAsUser connect and open the application anew.
    dev_ = nullptr;
    app_ = nullptr;
    dir_ = DeviceDir(root_, kDev);
    auto dev = LoadState(dir_);
    ASSERT_TRUE(dev.has_value());
    base_ = *dev;
  }

  // A container of the stored device, opened with the user logged in.
  HCONTAINER OpenAsUser(const char* name) {
    // Device and application are opened on the first call and shared by later ones, so a test can
    // hold handles to two containers at once. Failures are recorded but do not stop the test:
    // callers check HasFailure before they use the handle.
    if (!dev_) dev_ = Connect();
    if (!app_) {
      EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kApp), &app_), SAR_OK);
    }
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_OpenContainer(app_, const_cast<char*>(name), &c), SAR_OK);
    return c;
  }

  // Writes the record as it stands, with its checksum.
  void Store(const DeviceRec& d) const {
    // A failed write ends only this function, as ASSERT_TRUE returns from the function it stands
    // in; the test is marked as failed but the caller goes on.
    SecureBytes img = Serialize(d);
    ASSERT_TRUE(WriteAtomic(dir_ + "/" + kStateFile, img.data(), img.size()));
  }

  // The device's own folder below the root, which holds the state file.
  std::string dir_;
  // The sound state as loaded in SetUp; tests copy it and leave it unchanged.
  DeviceRec base_;
};

// Edits a stored key blob image in place.
template <class Blob, class F>
void EditBlob(Bytes& image, F f) {
  // The blob is edited in a local copy because the byte image need not be aligned for it. An image
  // of another size fails the assertion and stays as it was.
  Blob b;
  ASSERT_EQ(image.size(), sizeof b);
  std::memcpy(&b, image.data(), sizeof b);
  f(b);
  std::memcpy(image.data(), &b, sizeof b);
}

// Shortens a field to n bytes (erase: GCC 12 -O3 misreads resize here).
template <class C>
void Cut(C& field, std::size_t n) {
  // n must not exceed the present size, or the range to erase would be invalid.
  field.erase(field.begin() + static_cast<std::ptrdiff_t>(n), field.end());
}

// spoil damages one record, and message has to appear both in the loader's error and in that of
// the tool. Lambdas without captures convert to the plain function pointer.
struct FieldCase {
  const char* what;
  void (*spoil)(DeviceRec&);
  const char* message;  // part of the error text
};

// Returns a reference into d, so edits reach the record that is stored afterwards. A missing name
// throws, since the case would otherwise spoil nothing.
ContainerRec& ContOf(DeviceRec& d, const char* name) {
  for (auto& c : d.apps.at(0).containers)
    if (c.name == name) return c;
  throw std::runtime_error("no container");
}

// The pairs made in SetUp are signing pairs, hence sign and not enc.
KeyPairRec& Sm2(DeviceRec& d) { return ContOf(d, "sm2").sign; }
KeyPairRec& Rsa(DeviceRec& d) { return ContOf(d, "rsa").sign; }

// Each entry breaks one rule of a stored device. Numbers are right-aligned in their blob fields: a
// nonzero XCoordinate[0] makes a coordinate longer than 32 bytes, and a 1024-bit modulus declared
// as 2048 bits lacks its top bit. The RSA public blob has 4 + 4 + 256 + 4 = 268 bytes, so one byte
// less gives 267. The 16-byte file of SetUp does not fit into a total space of 8.
const FieldCase kFieldCases[] = {
    {"SM2 private key of 1 byte", [](DeviceRec& d) { Cut(Sm2(d).priv, 1); }, "SM2 private key of 1 bytes, not 32"},
    {"SM2 private key of 33 bytes", [](DeviceRec& d) { Sm2(d).priv.push_back(1); }, "SM2 private key of 33 bytes"},
    {"SM2 private key zero", [](DeviceRec& d) { std::fill(Sm2(d).priv.begin(), Sm2(d).priv.end(), 0); },
     "SM2 private key is zero"},
    {"SM2 public blob short", [](DeviceRec& d) { Cut(Sm2(d).pub, 100); }, "SM2 public key blob of 100 bytes"},
    {"SM2 public key of 512 bits",
     [](DeviceRec& d) { EditBlob<ECCPUBLICKEYBLOB>(Sm2(d).pub, [](ECCPUBLICKEYBLOB& b) { b.BitLen = 512; }); },
     "SM2 public key of 512 bits"},
    {"SM2 coordinate of 64 bytes",
     [](DeviceRec& d) { EditBlob<ECCPUBLICKEYBLOB>(Sm2(d).pub, [](ECCPUBLICKEYBLOB& b) { b.XCoordinate[0] = 1; }); },
     "coordinate longer than 32 bytes"},
    {"RSA blob saying 512 bits",
     [](DeviceRec& d) { EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.BitLen = 512; }); },
     "RSA key of 512 bits"},
    {"RSA blob saying 2048 bits",
     [](DeviceRec& d) { EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.BitLen = 2048; }); },
     "RSA modulus is not 2048 bits long"},
    {"RSA blob of another modulus",
     [](DeviceRec& d) {
       // Changing bit 1 of the last byte leaves the modulus odd and 1024 bits long, so only the
       // comparison with the private key can notice it.
       EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.Modulus[255] ^= 2; });
     },
     "modulus differs from its public key"},
    {"RSA blob with an even exponent",
     [](DeviceRec& d) {
       // The exponent is big-endian, so byte 3 is the lowest one; clearing its last bit would turn
       // 65537 into 65536.
       EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.PublicExponent[3] &= 0xFE; });
     },
     "public exponent is not odd"},
    {"RSA blob of another algorithm",
     [](DeviceRec& d) { EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.AlgID = SGD_SM2_1; }); },
     "AlgID"},
    {"RSA public blob short", [](DeviceRec& d) { Rsa(d).pub.pop_back(); }, "RSA public key blob of 267 bytes"},
    {"RSA private key cut short", [](DeviceRec& d) { Rsa(d).priv.pop_back(); }, "not one DER sequence"},
    {"RSA private key with the version only", [](DeviceRec& d) { Rsa(d).priv = {0x30, 0x03, 0x02, 0x01, 0x00}; },
     "without its modulus"},
    {"key material without algorithm",
     [](DeviceRec& d) { ContOf(d, "sm2").enc.priv.assign(32, 7); },
     "key material without an algorithm"},
    {"SM2 key in an RSA container", [](DeviceRec& d) { ContOf(d, "rsa").enc = Sm2(d); },
     "another algorithm than the container's type"},
    {"container type 3", [](DeviceRec& d) { ContOf(d, "rsa").type = 3; }, "container type 3"},
    {"PIN of no tries", [](DeviceRec& d) { d.apps[0].user.maxRetry = 0; }, "PIN retry count 0"},
    {"more tries than allowed", [](DeviceRec& d) { d.apps[0].admin.remaining = 11; }, "more PIN tries left"},
    {"device key of 8 bytes", [](DeviceRec& d) { Cut(d.authKey, 8); }, "device authentication key of 8 bytes"},
    {"device key algorithm AES", [](DeviceRec& d) { d.devAuthAlg = 0x4001; }, "device authentication algorithm"},
    {"label of 40 bytes", [](DeviceRec& d) { d.label.assign(40, 'L'); }, "label longer than 31 bytes"},
    {"files beyond the space", [](DeviceRec& d) { d.totalSpace = 8; }, "holds more than its space"},
    {"container name twice", [](DeviceRec& d) { ContOf(d, "rsa").name = "sm2"; }, "container 'sm2' twice"},
    {"object number twice", [](DeviceRec& d) { ContOf(d, "rsa").uid = ContOf(d, "sm2").uid; }, "twice"},
    {"identifier of 256 bytes", [](DeviceRec& d) { d.apps[0].files[0].attrs.id.assign(256, 'i'); },
     "identifier longer than 255 bytes"},
};

TEST_F(StateFieldTest, FieldsOfTheWrongSizeRefuseTheState) {
  // A control run: the unchanged record goes through Store and still connects, so the refusals
  // below come from the edits and not from the way the file is written.
  Store(base_);
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), SAR_OK) << "the untouched state is sound";
  SKF_DisConnectDev(h);
  for (const auto& c : kFieldCases) {
    // A fresh copy for each case keeps the faults from adding up, which would let an earlier one
    // hide the message looked for.
    DeviceRec d = base_;
    c.spoil(d);
    Store(d);
    std::string err;
    EXPECT_FALSE(LoadState(dir_, &err).has_value()) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    // The device is there but its state is unusable, hence a file error and not SAR_DEVICE_REMOVED
    // as with a refused root.
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_FILEERR)) << c.what;
    auto r = RunCtl("show SIM-A");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST_F(StateFieldTest, WrongFieldsRefusedWhileAHandleIsOpen) {
  // Key work through handles opened before the state went bad: the
  // library reads the state again and refuses it instead of using it.
  HCONTAINER sm2 = OpenAsUser("sm2"), rsa = OpenAsUser("rsa");
  // Stops here if a handle could not be opened, so that the errors expected below cannot come from
  // a null handle.
  ASSERT_FALSE(HasFailure());

  DeviceRec d = base_;
  Cut(Sm2(d).priv, 1);
  EditBlob<RSAPUBLICKEYBLOB>(Rsa(d).pub, [](RSAPUBLICKEYBLOB& b) { b.BitLen = 512; });
  // The file is replaced after both containers were opened and the PIN was verified, so neither
  // the open handles nor the login may stand in for a new check of the state.
  Store(d);
  BYTE e[32] = {1};
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ECCSignData(sm2, e, 32, &sig), static_cast<ULONG>(SAR_FILEERR));
  std::vector<BYTE> out(512, 0xA5);
  // 512 / 8 = 64, while the real 1024-bit key makes 128 bytes. Code that trusted the spoiled blob
  // would accept this length and then write past it; the 0xA5 filling makes any such write
  // visible.
  ULONG len = 64;  // what a blob of 512 bits would need
  EXPECT_EQ(SKF_RSASignData(rsa, e, 20, out.data(), &len), static_cast<ULONG>(SAR_FILEERR));
  EXPECT_EQ(out, std::vector<BYTE>(512, 0xA5)) << "nothing written";
}

TEST_F(StateFieldTest, RsaSignatureLengthIsTheKeysOwn) {
  HCONTAINER c = OpenAsUser("rsa");
  ASSERT_FALSE(HasFailure());
  BYTE data[20] = {7};
  ULONG len = 0;
  ASSERT_EQ(SKF_RSASignData(c, data, sizeof data, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 128u);
  std::vector<BYTE> out(300, 0xA5);
  // One byte short of 1024 / 8 = 128. The call fails but still reports the length needed.
  len = 127;
  EXPECT_EQ(SKF_RSASignData(c, data, sizeof data, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  // A capacity of 300 must come back as 128, and the 172 bytes behind the signature must keep
  // their filling.
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_RSASignData(c, data, sizeof data, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(std::vector<BYTE>(out.begin() + 128, out.end()), std::vector<BYTE>(172, 0xA5));
  RSAPUBLICKEYBLOB pub{};
  ULONG publen = sizeof pub;
  ASSERT_EQ(SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&pub), &publen), SAR_OK);
  EXPECT_EQ(SKF_RSAVerify(dev_, &pub, data, sizeof data, out.data(), len), SAR_OK);
}

TEST_F(StateFieldTest, OversizeStateFileIsRefusedUnread) {
  // Larger than any device could make it; sparse, so nothing is stored.
  std::filesystem::resize_file(dir_ + "/" + kStateFile, 0);
  // Cutting the file to 0 first drops the old contents, so the new length is all hole. One byte
  // above the limit is the smallest size to refuse, and the message must speak of the size, not of
  // a bad checksum.
  std::filesystem::resize_file(dir_ + "/" + kStateFile, kMaxStateFile + 1);
  std::string err;
  EXPECT_FALSE(LoadState(dir_, &err).has_value());
  EXPECT_NE(err.find("larger than"), std::string::npos) << err;
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_FILEERR));
  auto r = RunCtl("show SIM-A");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("larger than"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace skfsim::test
