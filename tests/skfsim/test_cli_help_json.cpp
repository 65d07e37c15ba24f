// skfsim-ctl as people and scripts use it: the help of each command, usage
// errors, aligned text and the --json output of list and show.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TempDir.h"

#include "json.h"
#include "sim_fixture.h"

namespace skfsim::test {
namespace {

using CliHelpTest = SimTest;

// Both help tests run over this list, and the general help must have exactly one row per entry
// plus one for help. A command added to the tool without a line here makes that row count fail.
const char* const kCommandNames[] = {"create", "list", "show", "insert", "remove", "delete", "kind", "ssf33"};

// The lines of text, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A newline at the very end adds no extra entry, while a blank line inside the text stays as an
  // empty string: "a\n\nb\n" gives "a", "" and "b". The tests below rely on those empty entries to
  // find where a block ends.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(CliHelpTest, EveryCommandsHelpSaysWhatItDoesWithAnExample) {
  for (const char* name : kCommandNames) {
    // The three spellings must give the same kind of answer, so each command is run three times.
    const std::string forms[] = {std::string(name) + " --help", std::string(name) + " -h",
                                 std::string("help ") + name};
    for (const auto& args : forms) {
      auto r = RunCtl(args);
      EXPECT_EQ(r.status, 0) << args;
      EXPECT_EQ(r.err, "") << args;
      // rfind with position 0 can only match at the start, so a result of 0 means the output
      // begins with this text. The blank after the name keeps a longer word from passing as the
      // command.
      EXPECT_EQ(r.out.rfind(std::string("usage: skfsim-ctl [--root DIR] ") + name + " ", 0), 0u) << args << r.out;
      EXPECT_NE(r.out.find(std::string("example:\n  skfsim-ctl ") + name + " "), std::string::npos) << args << r.out;
      // A sentence of what it does between the usage line and the example.
      auto lines = Lines(r.out);
      // This has to stop the test when it fails, since the next checks index lines[1] and
      // lines[2].
      ASSERT_GE(lines.size(), 5u) << args;
      EXPECT_EQ(lines[1], "") << args;
      EXPECT_GT(lines[2].size(), 20u) << args;
    }
  }
  // The general help names each command and shows an example too.
  auto r = RunCtl("--help");
  EXPECT_EQ(r.status, 0);
  // The newline and two blanks tie the name to the start of an indented row, so a mention
  // elsewhere in the help does not count.
  for (const char* name : kCommandNames) EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  EXPECT_NE(r.out.find("example:\n  skfsim-ctl "), std::string::npos) << r.out;
}

TEST_F(CliHelpTest, GeneralHelpAlignsTheCommandList) {
  auto lines = Lines(RunCtl("help").out);
  auto start = std::find(lines.begin(), lines.end(), "commands:");
  ASSERT_NE(start, lines.end());
  std::size_t column = 0, rows = 0;
  // The list ends at the first blank line or at the end of the output; rows counts the lines
  // passed on the way.
  for (auto it = start + 1; it != lines.end() && !it->empty(); ++it, ++rows) {
    // "  FORM<two spaces or more>SUMMARY": the summary starts in one column.
    std::size_t gap = it->find("  ", 2);
    // The search starts at 2 to skip the indent, and wants two blanks because a form may hold
    // single ones. For a row "  list [--json]    TEXT" the gap is found at 15 and the summary at
    // 19.
    ASSERT_NE(gap, std::string::npos) << *it;
    std::size_t summary = it->find_first_not_of(' ', gap);
    // Zero stands for "not set yet". It cannot be a real column, as the gap is never found before
    // position 2. The first row sets the column and the later ones are held to it.
    if (column == 0) column = summary;
    EXPECT_EQ(summary, column) << *it;
  }
  EXPECT_EQ(rows, std::size(kCommandNames) + 1) << "every command and help";
}

// A usage error writes nothing to standard output, so a script that reads it never takes the usage
// text for data.
TEST_F(CliHelpTest, UnknownCommandsAndFlagsPrintTheUsageAndExitTwo) {
  struct Case {
    const char* args;
    const char* text;
    const char* usage;  // the usage shown: the command's, or the general one
  } const cases[] = {
      {"help frob", "unknown command 'frob'", "usage: skfsim-ctl [--root DIR] COMMAND"},
      {"help list show", "help takes one command", "usage: skfsim-ctl [--root DIR] COMMAND"},
      {"--json list", "unknown option '--json'", "usage: skfsim-ctl [--root DIR] COMMAND"},
      {"list --jsn", "unknown option '--jsn' for list", "usage: skfsim-ctl [--root DIR] list [--json]"},
      {"show SIM-A -j", "unknown option '-j' for show", "usage: skfsim-ctl [--root DIR] show NAME"},
      {"insert SIM-A --json", "unknown option '--json' for insert", "usage: skfsim-ctl [--root DIR] insert NAME"},
      {"create NEW --json", "unknown option '--json'", "usage: skfsim-ctl [--root DIR] create NAME"},
      {"show --json", "too few arguments: show NAME [--json]", "usage: skfsim-ctl [--root DIR] show NAME"},
      {"kind SIM-A zz", "bad kind word 'zz'", "usage: skfsim-ctl [--root DIR] kind NAME"},
      {"ssf33 SIM-A maybe", "ssf33 NAME on|off", "usage: skfsim-ctl [--root DIR] ssf33 NAME"},
  };
  for (const auto& c : cases) {
    auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    // The message must come first and be followed at once by an empty line, so each text in the
    // table is the whole message, not a part of it. That is why "create NEW --json" is listed
    // without the "for create" ending that its insert neighbour would suggest.
    EXPECT_EQ(r.err.rfind(std::string("skfsim-ctl: ") + c.text + "\n\n", 0), 0u) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << c.args << ": " << r.err;
  }
  // The refused kind and ssf33 commands named this device, so its stored state is read back to
  // show that neither changed it.
  auto dev = LoadState(DeviceDir(root_, kDev));
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->kind[0], 0x11u);
  EXPECT_FALSE(dev->ssf33StandIn);
}

// Parses the text with Python's JSON reader where Python is installed (on
// Linux: the Windows build runs under Wine, which has no Python).
void ExpectValidJson(const std::string& text) {
#ifdef _WIN32
  static_cast<void>(text);
#else
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) return;
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/out.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Python opens it.
  ASSERT_TRUE(std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size())));
  // A parse error makes Python exit with a nonzero status, which arrives here as rc. The encoding
  // is named so that the result does not depend on the locale.
  int rc = std::system(("python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " +
                        ShellQuote(path)).c_str());
  EXPECT_EQ(rc, 0) << text;
#endif
}

TEST_F(CliHelpTest, ListAsJson) {
  // The label mixes valid UTF-8, a quote, a backslash, a control byte and a stray 0xff, so one
  // device covers the escaping from the stored state through to the output.
  MakeDevice("GONE", [](DeviceRec& d) {
    d.present = false;
    d.doviAnswers = false;
    d.label = "测试 \"quoted\" \\ \x01\xff";
    d.serial = "S-2";
  });
  auto r = RunCtl("list --json");
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole line is compared, so the order of members and devices counts too: GONE comes before
  // SIM-A although it was made later. Here kind is a single number (17 is 0x11) or null, and
  // applications is a count.
  EXPECT_EQ(r.out, "{\"root\":" + tool::JsonString(root_) +
                       ",\"devices\":["
                       "{\"name\":\"GONE\",\"state\":\"absent\",\"kind\":null,"
                       "\"label\":\"测试 \\\"quoted\\\" \\\\ \\u0001\\u00ff\",\"serial\":\"S-2\",\"applications\":0},"
                       "{\"name\":\"SIM-A\",\"state\":\"present\",\"kind\":17,\"label\":\"SIM-A\",\"serial\":\"" +
                       LoadState(DeviceDir(root_, kDev))->serial + "\",\"applications\":0}]}\n");
  ExpectValidJson(r.out);
  // No devices: an empty list.
  ASSERT_EQ(DeleteDevice(root_, "GONE"), "");
  ASSERT_EQ(DeleteDevice(root_, kDev), "");
  r = RunCtl("list --json");
  EXPECT_EQ(r.out, "{\"root\":" + tool::JsonString(root_) + ",\"devices\":[]}\n");
}

TEST_F(CliHelpTest, ShowAsJsonHoldsWhatTheTableShows) {
  OpenUserSession();
  ASSERT_EQ(SKF_CreateFile(app_, const_cast<char*>("notes"), 40, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
            SAR_OK);
  HCONTAINER c = NewContainer("c1");
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
  SKF_CloseContainer(c);
  NewContainer("c2");
  // The session is over before the tool runs, and app_ is cleared so that the closed handle is not
  // used again.
  SKF_CloseApplication(app_);
  app_ = nullptr;

  // The serial, algorithm, space figures and container numbers are taken from the stored state, so
  // the expected text does not fix them.
  auto dev = LoadState(DeviceDir(root_, kDev));
  ASSERT_TRUE(dev.has_value());
  // Unlike list, show gives all three kind words and writes applications as an array of objects.
  // The rights stay numbers here, 255 and 16, where the table below says anyone and user.
  const std::string expected =
      "{\"name\":\"SIM-A\",\"state\":\"present\",\"kind\":[17,0,0],\"label\":\"SIM-A\",\"serial\":\"" + dev->serial +
      "\",\"authAlgorithm\":" + std::to_string(dev->devAuthAlg) +
      ",\"ssf33StandIn\":false,\"spaceUsed\":" + std::to_string(dev->UsedSpace()) +
      ",\"spaceTotal\":" + std::to_string(dev->totalSpace) +
      ",\"applications\":[{\"name\":\"ZEMO-Application\","
      "\"adminPin\":{\"remaining\":10,\"maxRetry\":10,\"locked\":false,\"default\":true},"
      "\"userPin\":{\"remaining\":10,\"maxRetry\":10,\"locked\":false,\"default\":true},"
      "\"createRights\":255,"
      "\"files\":[{\"name\":\"notes\",\"size\":40,\"readRights\":255,\"writeRights\":16,\"idHex\":\"\","
      "\"private\":false,\"modifiable\":true}],"
      "\"containers\":["
      "{\"name\":\"c1\",\"number\":" + std::to_string(dev->apps[0].containers[0].attrs.n1) +
      ",\"type\":\"ECC\",\"signPair\":\"SM2\",\"encPair\":null,\"signCert\":false,\"encCert\":false,"
      "\"label\":\"c1\",\"idHex\":\"\"},"
      "{\"name\":\"c2\",\"number\":" + std::to_string(dev->apps[0].containers[1].attrs.n1) +
      ",\"type\":\"empty\",\"signPair\":null,\"encPair\":null,\"signCert\":false,\"encCert\":false,"
      "\"label\":\"c2\",\"idHex\":\"\"}]}]}\n";
  // The option stands before the name here, while the usage shows it after; both orders have to
  // work.
  auto r = RunCtl("show --json SIM-A");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  ExpectValidJson(r.out);
  // The table of the same device, its columns aligned.
  r = RunCtl("show SIM-A");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest cell plus two blanks, so the 16 letters of
  // ZEMO-Application put the next column at 18. An empty ID at the end of a row leaves no trailing
  // blanks.
  const char* const sections[] = {
      "containers:\n"
      "APPLICATION       CONTAINER  NUMBER  TYPE   SIGN  ENC  CERTS  LABEL  ID\n"
      "----------------  ---------  ------  -----  ----  ---  -----  -----  --\n"
      "ZEMO-Application  c1         0       ECC    SM2   -    -      c1\n"
      "ZEMO-Application  c2         1       empty  -     -    -      c2\n",
      "files:\n"
      "APPLICATION       FILE   SIZE  READ    WRITE  ID  PRIVATE  MODIFIABLE\n"
      "----------------  -----  ----  ------  -----  --  -------  ----------\n"
      "ZEMO-Application  notes  40    anyone  user       0        1\n",
  };
  for (const char* section : sections) EXPECT_NE(r.out.find(section), std::string::npos) << section << r.out;
}

struct JsonCase {
  const char* in;
  const char* out;
};

TEST(CliJsonTest, StringsEscapeWhatJsonForbidsAndKeepUtf8) {
  const JsonCase cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"\xe6\xb5\x8b\xc3\xa9", "\"\xe6\xb5\x8b\xc3\xa9\""},  // UTF-8 as it is
      {"\xff\xe6\xb5", "\"\\u00ff\\u00e6\\u00b5\""},        // not UTF-8, a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(tool::JsonString(c.in), c.out) << c.in;
}

TEST(CliJsonTest, BuilderPutsCommasBetweenMembersOnly) {
  tool::Json j;
  // An empty array must still count as a member, so that a comma comes before "b", while the value
  // right after a key gets none.
  j.BeginObject().Key("a").BeginArray().EndArray().Key("b").BeginArray().Num(1).Null().Bool(true);
  j.BeginObject().EndObject().EndArray().Key("c").Str("x").EndObject();
  EXPECT_EQ(j.Text(), "{\"a\":[],\"b\":[1,null,true,{}],\"c\":\"x\"}");
}

}  // namespace
}  // namespace skfsim::test
