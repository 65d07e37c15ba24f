// Kind-1 devices: names carrying label and identifier (object-ID mode).
#include <cstring>

#include "sim_fixture.h"

namespace skfsim::test {
namespace {

// Builds "label\0<len><id>\0OneApp\0" followed by tail.
std::vector<char> NameBlock(const std::string& label, const std::string& id, const std::string& tail) {
  // The block holds zero bytes, so it is built with push_back and returned with its length. "Key
  // A" and "k1" give "Key A", 0, 2, "k1", 0, "OneApp", 0 and then the tail.
  std::string s = label;
  s.push_back('\0');
  // An empty identifier has no length byte either, so two zero bytes follow the label.
  if (!id.empty()) {
    s.push_back(static_cast<char>(id.size()));
    s += id;
  }
  s.push_back('\0');
  s += "OneApp";
  s.push_back('\0');
  s += tail;
  return std::vector<char>(s.begin(), s.end());
}

// Made by count, since a literal of zero bytes would give an empty string.
const std::string kTen(10, '\0');

class ObjIdTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The first kind value of 1 allows the object-ID mode; the last test shows the refusal on the
    // fixture's usual device.
    MakeDevice("SIM-K1", [](DeviceRec& d) { d.kind = {1, 0, 0}; });
    dev_ = Connect("SIM-K1");
    ASSERT_EQ(Authenticate(dev_), SAR_OK);
    app_ = CreateApp(dev_);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_OK);
  }
  std::vector<std::string> Listed(bool containers) {
    // Switched on before each listing, so a test need not know whether the mode is still on.
    EXPECT_EQ(SKF_P11UseObjIDOn(app_), SAR_OK);
    return containers ? ListContainers(app_) : ListFiles(app_);
  }
};

TEST_F(ObjIdTest, ContainerNamesCarryIdentifierAndNumber) {
  auto name = NameBlock("Key A", "k1", kTen);
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &c), SAR_OK);
  auto plain = NameBlock("Key B", "", kTen);
  ASSERT_EQ(SKF_CreateContainer(app_, plain.data(), &c), SAR_OK);
  // Without the mode, plain names; with it, the at-sign form.
  EXPECT_EQ(ListContainers(app_), (std::vector<std::string>{"Key A", "Key B"}));
  // The parts are label, length byte with identifier, application, number and mark. Numbers follow
  // the order of creation, and the empty identifier of "Key B" shows as two at signs in a row.
  EXPECT_EQ(Listed(true), (std::vector<std::string>{"Key A@\x02k1@OneApp@0@0", "Key B@@OneApp@1@0"}));

  HCONTAINER o = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, name.data(), &o), SAR_OK);
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(o, SGD_SM2_1, &pub), SAR_OK);

  // Rename by number: new label and identifier, number 0, mark 9.
  auto rename = NameBlock("Renamed", "k9", std::string("0\0" "9\0", 4));
  HCONTAINER r = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, rename.data(), &r), SAR_OK);
  // The list shows the new label and identifier under the old number 0; the mark 9 does not
  // appear.
  EXPECT_EQ(Listed(true)[0], "Renamed@\x02k9@OneApp@0@0");
  // The old first string with the new identifier still finds it.
  auto oldName = NameBlock("Key A", "k9", kTen);
  ASSERT_EQ(SKF_OpenContainer(app_, oldName.data(), &r), SAR_OK);
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(r, &type), SAR_OK);
  // Type 2 is a container with an ECC pair, so this handle leads to the container that got its SM2
  // key under the first name.
  EXPECT_EQ(type, 2u);
}

TEST_F(ObjIdTest, FileNamesCarryFlagsAndRenameByWrite) {
  // The tail is split into two literals because \0 followed by the digit 0 would be read as one
  // octal escape. The length 4 keeps the zero bytes.
  auto create = NameBlock("cfg", "id7", std::string("1\0" "0\0", 4));
  ASSERT_EQ(SKF_CreateFile(app_, create.data(), 4, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(Listed(false), (std::vector<std::string>{"cfg@\x03id7@OneApp@1@0"}));

  auto readName = NameBlock("cfg", "id7", "");
  BYTE data[4] = {1, 2, 3, 4};
  auto write = NameBlock("cfg", "id7", std::string("0\0" "1\0", 4));
  // Besides storing the data, the write takes over the flags in its name: the listing goes from
  // @1@0 to @0@1.
  ASSERT_EQ(SKF_WriteFile(app_, write.data(), 0, data, 4), SAR_OK);
  EXPECT_EQ(Listed(false)[0], "cfg@\x03id7@OneApp@0@1");

  // A rename write: old block, then the new block; its data are not content.
  auto oldBlock = NameBlock("cfg", "id7", "");
  auto newBlock = NameBlock("conf", "x", "");
  std::vector<char> renameName = oldBlock;
  renameName.insert(renameName.end(), newBlock.begin(), newBlock.end());
  // Far more than the file's 4 bytes, so as content it could not fit. The write succeeds because
  // the double name makes it a rename.
  std::vector<BYTE> image(2491, 0xAB);
  ASSERT_EQ(SKF_WriteFile(app_, renameName.data(), 0, image.data(), 2491), SAR_OK);
  EXPECT_EQ(Listed(false)[0], "conf@\x01x@OneApp@0@1");
  BYTE out[4] = {};
  ULONG len = 4;
  auto renamed = NameBlock("conf", "x", "");
  ASSERT_EQ(SKF_ReadFile(app_, renamed.data(), 0, 4, out, &len), SAR_OK);
  // The content is still 1, 2, 3, 4 and not 0xAB.
  EXPECT_EQ(std::memcmp(out, data, 4), 0);

  // Deletion by the listed name with its at signs turned into zero bytes.
  std::string listed = Listed(false)[0];
  std::vector<char> del(listed.begin(), listed.end());
  // The last flag needs a zero byte after it too; with the at signs replaced, the name has the
  // layout that NameBlock builds.
  del.push_back('\0');
  for (char& ch : del)
    if (ch == '@') ch = '\0';
  ASSERT_EQ(SKF_P11UseObjIDOn(app_), SAR_OK);
  ASSERT_EQ(SKF_DeleteFile(app_, del.data()), SAR_OK);
  EXPECT_TRUE(ListFiles(app_).empty());
}

TEST_F(ObjIdTest, ModeIsRefusedOnOtherKinds) {
  DEVHANDLE other = Connect(kDev);
  ASSERT_EQ(Authenticate(other), SAR_OK);
  // The application is set up fully first, so that the kind of the device is the reason for the
  // refusal.
  HAPPLICATION app = CreateApp(other);
  EXPECT_EQ(SKF_P11UseObjIDOn(app), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  SKF_DisConnectDev(other);
}

}  // namespace
}  // namespace skfsim::test
