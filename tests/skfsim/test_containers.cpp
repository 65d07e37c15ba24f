// Containers: lifecycle, types, certificates, public-key export.
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// Each test starts with the user logged in, which creating and deleting containers requires. The
// last test gives the login up again to show the refusals.
class ContainerTest : public SimTest {
 protected:
  void SetUp() override {
    // The base comes first, since the session is opened on the device it prepares.
    SimTest::SetUp();
    OpenUserSession();
  }
};

TEST_F(ContainerTest, CreateOpenEnumDelete) {
  HCONTAINER c = NewContainer("one");
  HCONTAINER dup = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("one"), &dup), static_cast<ULONG>(SAR_FILE_ALREADY_EXIST));
  NewContainer("two");
  EXPECT_EQ(ListContainers(app_), (std::vector<std::string>{"one", "two"}));
  // 9 is no type the test expects, so the 0 checked below must have been written by the call. 0
  // means a container without keys.
  ULONG type = 9;
  ASSERT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  HCONTAINER o = nullptr;
  EXPECT_EQ(SKF_OpenContainer(app_, const_cast<char*>("three"), &o), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
  ASSERT_EQ(SKF_OpenContainer(app_, const_cast<char*>("one"), &o), SAR_OK);
  // The deletion goes by name while o is still open on the container. The handle must die with it
  // instead of reaching a container that is gone.
  ASSERT_EQ(SKF_DeleteContainer(app_, const_cast<char*>("one")), SAR_OK);
  EXPECT_EQ(SKF_GetContainerType(o, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ListContainers(app_), (std::vector<std::string>{"two"}));
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>(std::string(65, 'c').c_str()), &dup),
            static_cast<ULONG>(SAR_NAMELENERR));
}

TEST_F(ContainerTest, ContainerCountIsLimited) {
  // append, not "c" + std::string: GCC 12 -O3 reports a false -Wrestrict there.
  for (int i = 0; i < 10; ++i) NewContainer(std::string("c").append(std::to_string(i)).c_str());
  HCONTAINER c = nullptr;
  // Ten containers fit, so the eleventh is the first to be refused.
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("extra"), &c),
            static_cast<ULONG>(SAR_REACH_MAX_CONTAINER_COUNT));
}

TEST_F(ContainerTest, CertificatesBySignFlagWithSizeQuery) {
  HCONTAINER c = NewContainer();
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), static_cast<ULONG>(SAR_CERTNOTFOUNTERR));
  BYTE cert[300];
  // The cast wraps at 256, so the bytes run 0 to 255 and then 0 to 43. A copy cut short or shifted
  // would show in the comparison.
  for (int i = 0; i < 300; ++i) cert[i] = static_cast<BYTE>(i);
  ASSERT_EQ(SKF_ImportCertificate(c, TRUE, cert, sizeof cert), SAR_OK);
  // The signing and encryption certificates have separate places: importing one must not make the
  // other appear.
  EXPECT_EQ(SKF_ExportCertificate(c, FALSE, nullptr, &len), static_cast<ULONG>(SAR_CERTNOTFOUNTERR));
  ASSERT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 300u);
  std::vector<BYTE> out(len);
  // One byte short of the 300 needed, to test the limit exactly.
  len = 299;
  EXPECT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  len = 300;
  ASSERT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, std::vector<BYTE>(cert, cert + 300));
  EXPECT_EQ(SKF_ImportCertificate(c, FALSE, cert, 0), static_cast<ULONG>(SAR_INDATALENERR));
}

TEST_F(ContainerTest, PublicKeysOfAbsentPairsAreNotExported) {
  HCONTAINER c = NewContainer();
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(c, TRUE, nullptr, &len), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(SKF_ExportPublicKey(c, TRUE, nullptr, &len), SAR_OK);
  // With a null buffer the call only reports the size, here that of the whole key structure.
  EXPECT_EQ(len, sizeof(ECCPUBLICKEYBLOB));
  // Never the signature key when the encryption key is asked for.
  EXPECT_EQ(SKF_ExportPublicKey(c, FALSE, nullptr, &len), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
  // 2 is the type of a container with an SM2 pair.
  EXPECT_EQ(type, 2u);
  // A container holds one algorithm.
  RSAPUBLICKEYBLOB rsa{};
  EXPECT_EQ(SKF_GenRSAKeyPair(c, 1024, &rsa), static_cast<ULONG>(SAR_KEYINFOTYPEERR));
}

TEST_F(ContainerTest, KeyWorkNeedsTheUserLoggedIn) {
  HCONTAINER c = NewContainer();
  // This ends the login but leaves the handles valid, so the calls below fail for want of a login
  // and not for a bad handle.
  ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
  ECCPUBLICKEYBLOB pub{};
  EXPECT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_DeleteContainer(app_, const_cast<char*>("c1")), SAR_USER_NOT_LOGGED_IN);
  // Listing works without a login, and shows that the refused deletion removed nothing.
  EXPECT_EQ(ListContainers(app_), (std::vector<std::string>{"c1"}));
}

}  // namespace
}  // namespace skfsim::test
