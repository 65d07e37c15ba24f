// Fault injection and the command-line tool.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "Env.h"
#include "sim_fixture.h"
#include "table.h"

namespace skfsim::test {
namespace {

using FaultTest = SimTest;

// The third argument of SKFEX_SimSetFault says how many calls fail. Each fault is run past its end
// here, so that one which fires too seldom or too often is noticed.
TEST_F(FaultTest, FaultFiresOnceNTimesOrAlways) {
  dev_ = Connect();
  BYTE r[8];
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_GENRANDERR, 1), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), static_cast<ULONG>(SAR_GENRANDERR));
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  // Count 2: two calls answer SAR_FAIL, the third passes. The code set here differs from the one
  // above, so an answer left over from the first fault would not match.
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_FAIL, 2), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  // This fault does not wear out by being hit: the three calls below get the same error, and the
  // function works again only after the fault is cleared.
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GetDevInfo", SAR_DEVICE_REMOVED, SKFSIM_FAULT_ALWAYS), SAR_OK);
  DEVINFO info{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_DEVICE_REMOVED);
  // A count of 0 clears the fault. Without this the next SKF_GetDevInfo would still answer
  // SAR_DEVICE_REMOVED.
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GetDevInfo", 0, 0), SAR_OK);
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_EQ(SKFEX_SimSetFault(nullptr, SAR_FAIL, 1), SAR_INVALIDPARAMERR);
}

TEST_F(FaultTest, FaultAfterSkippedCallsTellsWhenItFiredAndMayPullTheDevice) {
  dev_ = Connect();
  BYTE r[8];
  // -2 is none of the values expected below, so a query that returned SAR_OK without writing its
  // result would be noticed.
  LONG left = -2;
  // The arguments after the code are count, calls to skip, and flags. With count 1 and skip 2,
  // calls one and two pass, call three fails and call four passes.
  ASSERT_EQ(SKFEX_SimSetFaultAt("SKF_GenRandom", SAR_FAIL, 1, 2, 0), SAR_OK);
  // The skipped calls do not lower this number: it is 1 while the fault still waits and 0 once it
  // has fired.
  ASSERT_EQ(SKFEX_SimFaultsLeft("SKF_GenRandom", &left), SAR_OK);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  ASSERT_EQ(SKFEX_SimFaultsLeft("SKF_GenRandom", &left), SAR_OK);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  // The pull: the call that fires fails, so do the later ones on the old
  // handle, also once the device is back.
  ASSERT_EQ(SKFEX_SimSetFaultAt("SKF_GenRandom", SAR_DEVICE_REMOVED, 1, 1, SKFSIM_FAULT_PULL), SAR_OK);
  // Skip 1 lets this call through, which shows that the device is pulled when the fault fires and
  // not when it is set.
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  DEVINFO info{};
  // The fault was set for SKF_GenRandom alone, so this failure comes from the pulled device and
  // not from the fault itself.
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  ULONG state = 0;
  // The state is asked by device name, not by handle, so the query itself succeeds and reports the
  // device as absent.
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>(kDev), &state), SAR_OK);
  EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
  // A negative number of calls to skip is refused, and so is the flag value 8 in the next line.
  EXPECT_EQ(SKFEX_SimSetFaultAt("SKF_GenRandom", SAR_FAIL, 1, -1, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKFEX_SimSetFaultAt("SKF_GenRandom", SAR_FAIL, 1, 0, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKFEX_SimFaultsLeft(nullptr, &left), SAR_INVALIDPARAMERR);
}

// Every call counts, those a fault answered among them.
TEST_F(FaultTest, CallsAreCountedPerFunction) {
  dev_ = Connect();
  BYTE r[8];
  // Counts are compared as differences from a first reading, so the test does not rely on the
  // counters starting at 0.
  ULONG before = 0, after = 0, other = 0;
  ASSERT_EQ(SKFEX_SimCallCount("SKF_GenRandom", &before), SAR_OK);
  ASSERT_EQ(SKFEX_SimCallCount("SKF_GetDevInfo", &other), SAR_OK);
  ASSERT_EQ(SKFEX_SimSetFault("SKF_GenRandom", SAR_FAIL, 1), SAR_OK);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(dev_, r, 8), SAR_OK);
  // A call refused for its null handle is counted too. Together with the faulted call and the good
  // one that makes the 3 expected below.
  EXPECT_EQ(SKF_GenRandom(nullptr, r, 8), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
  ASSERT_EQ(SKFEX_SimCallCount("SKF_GenRandom", &after), SAR_OK);
  EXPECT_EQ(after - before, 3u);
  ASSERT_EQ(SKFEX_SimCallCount("SKF_GetDevInfo", &after), SAR_OK);
  // Calls of SKF_GenRandom leave the counter of SKF_GetDevInfo where it was.
  EXPECT_EQ(after, other);
  EXPECT_EQ(SKFEX_SimCallCount(nullptr, &after), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKFEX_SimCallCount("SKF_GenRandom", nullptr), SAR_INVALIDPARAMERR);
}

// A fault for reads lets the size queries of a name list through and
// counts only the reads: the read of a list that grew after its size was
// asked, for each list.
TEST_F(FaultTest, FaultForReadsHitsTheReadOfANameListNotItsSize) {
  OpenUserSession();
  // One container and one file are made, so that each of the four lists holds exactly one name, as
  // the SplitList check below expects. Only the name is needed, so the container's handle is
  // closed at once.
  SKF_CloseContainer(NewContainer("c1"));
  ASSERT_EQ(SKF_CreateFile(app_, const_cast<char*>("f1"), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  using List = std::function<ULONG(LPSTR, ULONG*)>;
  const std::pair<const char*, List> lists[] = {
      {"SKF_EnumDev", [](LPSTR b, ULONG* n) { return SKF_EnumDev(TRUE, b, n); }},
      {"SKF_EnumApplication", [this](LPSTR b, ULONG* n) { return SKF_EnumApplication(dev_, b, n); }},
      {"SKF_EnumFiles", [this](LPSTR b, ULONG* n) { return SKF_EnumFiles(app_, b, n); }},
      {"SKF_EnumContainer", [this](LPSTR b, ULONG* n) { return SKF_EnumContainer(app_, b, n); }},
  };
  for (const auto& [fn, list] : lists) {
    SCOPED_TRACE(fn);
    // The second read fails; size queries in between are not counted.
    ASSERT_EQ(SKFEX_SimSetFaultAt(fn, SAR_BUFFER_TOO_SMALL, 1, 1, SKFSIM_FAULT_READ), SAR_OK);
    // With count 1 and skip 1, read 1 passes and leaves 1 fault, read 2 fails and leaves 0, read 3
    // passes and still leaves 0.
    for (int read = 1; read <= 3; ++read) {
      ULONG size = 0;
      // A null buffer makes this a size query. Were it counted, the query of round 1 would use up
      // the skipped call and the first read would fail in place of the second.
      ASSERT_EQ(list(nullptr, &size), SAR_OK);
      ASSERT_GT(size, 2u);
      // The filler shows any byte written by the failing read, which has to leave the buffer
      // untouched.
      std::vector<char> buf(size, 'x');
      // The length goes in and out through the same pointer, so a copy is passed and size stays at
      // hand for comparison.
      ULONG got = size;
      LONG left = -2;
      if (read == 2) {
        EXPECT_EQ(list(buf.data(), &got), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
        EXPECT_EQ(got, size) << "left as given";
        EXPECT_EQ(buf, std::vector<char>(size, 'x')) << "nothing written";
        ASSERT_EQ(SKFEX_SimFaultsLeft(fn, &left), SAR_OK);
        EXPECT_EQ(left, 0);
      } else {
        EXPECT_EQ(list(buf.data(), &got), SAR_OK);
        EXPECT_EQ(SplitList(buf).size(), 1u);
        ASSERT_EQ(SKFEX_SimFaultsLeft(fn, &left), SAR_OK);
        EXPECT_EQ(left, read == 1 ? 1 : 0);
      }
    }
  }
  EXPECT_EQ(SKFEX_SimSetFaultAt("SKF_EnumDev", SAR_FAIL, 1, 0, SKFSIM_FAULT_PULL | SKFSIM_FAULT_READ | 4),
            SAR_INVALIDPARAMERR);
}

// The variable has to be set before the first SKF call of the process. If another test had made
// one earlier in the same process, the setting would come too late and no fault would fire.
TEST_F(FaultTest, EnvironmentSettingIsReadAtTheFirstCall) {
  // This process has made no SKF call yet apart from the fixture's set-up,
  // which makes none.
  testsupport::SetEnv("SKFSIM_FAULTS", "SKF_ConnectDev=0x0A000023:2@1;SKF_EnumDev=0x0A000001:always");
  // An entry reads function=code:count@skip, and a semicolon parts the entries. For
  // SKF_ConnectDev, 2@1 skips one call and fails two: pass, fail, fail, pass.
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), SAR_OK) << "the first call passes";
  SKF_DisConnectDev(h);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &h), SAR_OK);
  SKF_DisConnectDev(h);
  ULONG size = 0;
  // The second entry has no skip part, so its fault answers from the first call on, here even a
  // size query.
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
  // The variable is removed again so that processes started later do not inherit it.
  testsupport::UnsetEnv("SKFSIM_FAULTS");
}

using CliTest = SimTest;

// Goes both ways between tool and library: a device made by the tool is used through SKF calls,
// and an application made through SKF calls then shows up in the tool's output.
TEST_F(CliTest, CreatedDeviceIsUsableAndListed) {
  // Starts at -1 so that a status which was never filled in cannot pass for success.
  int st = -1;
  std::string out = Ctl("create CLI-1 --label Lab --serial S123 --kind 1", &st);
  ASSERT_EQ(st, 0) << out;
  DEVHANDLE h = Connect("CLI-1");
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_STREQ(info.Label, "Lab");
  EXPECT_STREQ(info.SerialNumber, "S123");
  EXPECT_EQ(Authenticate(h), SAR_OK);
  SKF_CloseApplication(CreateApp(h));
  SKF_DisConnectDev(h);

  out = Ctl("list", &st);
  EXPECT_EQ(st, 0);
  // Each column is as wide as its widest cell plus two blanks: NAME is padded to 7 because CLI-1
  // takes 5.
  EXPECT_NE(out.find("NAME   STATE    KIND  LABEL  SERIAL"), std::string::npos) << out;
  EXPECT_NE(out.find("CLI-1  present  0x1   Lab    S123"), std::string::npos) << out;
  out = Ctl("show CLI-1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find(kApp), std::string::npos) << out;
}

TEST_F(CliTest, RemoveInsertKindAndDelete) {
  int st = -1;
  DEVHANDLE h = Connect();
  Ctl(std::string("remove ") + kDev, &st);
  ASSERT_EQ(st, 0);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
  // Status 1 means a well-formed command that could not be carried out; status 2, as for the
  // unknown command below, means wrong usage.
  Ctl(std::string("remove ") + kDev, &st);
  EXPECT_EQ(st, 1) << "already removed";
  Ctl(std::string("insert ") + kDev, &st);
  ASSERT_EQ(st, 0);
  Ctl(std::string("kind ") + kDev + " none", &st);
  ASSERT_EQ(st, 0);
  // A new handle is opened after the insert, since the device was removed under the old one.
  DEVHANDLE again = Connect();
  BYTE rec[SKF_DOVI_INFO_LEN];
  EXPECT_EQ(SKF_GetDOviInfo(again, rec), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
  SKF_DisConnectDev(again);
  Ctl(std::string("delete ") + kDev, &st);
  ASSERT_EQ(st, 0);
  DEVHANDLE gone = nullptr;
  // Connecting to a deleted device gives the same code as using a removed one.
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kDev), &gone), static_cast<ULONG>(SAR_DEVICE_REMOVED));
  std::string out = Ctl("frobnicate", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("unknown command"), std::string::npos);
  SKF_DisConnectDev(h);
}

enum class Stream { Out, Err };

// One command line with the exit status and output expected of it.
struct CliCase {
  const char* args;
  int status;
  Stream stream;      // where the text goes; the other stream stays empty
  const char* text;   // a part of that stream's text
};

TEST_F(CliTest, HelpUsageErrorsAndExtraArguments) {
  // Help wins over the rest of the line wherever it stands: "delete SIM-A --help" prints the
  // usage, exits with 0 and deletes nothing.
  const CliCase cases[] = {
      {"--help", 0, Stream::Out, "usage: skfsim-ctl"},
      {"-h", 0, Stream::Out, "usage: skfsim-ctl"},
      {"help", 0, Stream::Out, "usage: skfsim-ctl"},
      {"show --help", 0, Stream::Out, "usage: skfsim-ctl"},
      {"create --help", 0, Stream::Out, "usage: skfsim-ctl"},
      {"delete SIM-A --help", 0, Stream::Out, "usage: skfsim-ctl"},
      {"", 2, Stream::Err, "usage: skfsim-ctl"},
      {"frobnicate", 2, Stream::Err, "unknown command 'frobnicate'"},
      {"--frob list", 2, Stream::Err, "unknown option '--frob'"},
      {"list --long", 2, Stream::Err, "unknown option '--long'"},
      {"create NEW --colour red", 2, Stream::Err, "unknown option '--colour'"},
      {"create NEW --label", 2, Stream::Err, "--label needs a value"},
      {"create NEW extra", 2, Stream::Err, "unexpected argument 'extra'"},
      {"create", 2, Stream::Err, "too few arguments"},
      {"list extra", 2, Stream::Err, "too many arguments"},
      {"delete SIM-A SIM-B", 2, Stream::Err, "too many arguments"},
      {"show SIM-A extra", 2, Stream::Err, "too many arguments"},
      {"insert SIM-A extra", 2, Stream::Err, "too many arguments"},
      {"ssf33 SIM-A on off", 2, Stream::Err, "too many arguments"},
      {"kind SIM-A 1 2 3 4", 2, Stream::Err, "too many arguments"},
      {"kind SIM-A none 1", 2, Stream::Err, "takes nothing more"},
  };
  for (const auto& c : cases) {
    auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    const std::string& text = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.args << ": " << text;
    // Besides its own message, a usage error prints the usage text, also on the error stream.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: skfsim-ctl"), std::string::npos) << c.args;
    }
    EXPECT_EQ(other, "") << c.args;
  }
  // None of the refused commands did anything.
  EXPECT_EQ(ListDeviceNames(root_), (std::vector<std::string>{kDev}));
  // Reads the stored state directly. A command that saved its first values before counting the
  // rest would show here, as ssf33 switched on or as a first kind value other than 0x11.
  auto dev = LoadState(DeviceDir(root_, kDev));
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE(dev->present);
  EXPECT_FALSE(dev->ssf33StandIn);
  EXPECT_EQ(dev->kind[0], 0x11u);
}

TEST_F(CliTest, EveryCommandSaysNoDeviceTheSameWay) {
  const char* const commands[] = {"show GHOST", "delete GHOST", "insert GHOST", "remove GHOST",
                                  "kind GHOST 1", "kind GHOST none", "ssf33 GHOST on"};
  for (const char* c : commands) {
    auto r = RunCtl(c);
    EXPECT_EQ(r.status, 1) << c;
    // The whole error stream is compared, not a part of it, so any extra line or different wording
    // fails.
    EXPECT_EQ(r.err, "skfsim-ctl: no device 'GHOST'\n") << c;
    EXPECT_EQ(r.out, "") << c;
  }
  // A folder without a state file is no device either.
  std::filesystem::create_directory(root_ + "/GHOST");
  auto r = RunCtl("show GHOST");
  EXPECT_EQ(r.err, "skfsim-ctl: no device 'GHOST'\n");
}

TEST_F(CliTest, CreateRefusesAnEmptyOrTakenSerial) {
  ASSERT_EQ(RunCtl("create ONE --serial DUP-1").status, 0);
  // ShellQuote passes the empty serial as an argument of its own. Left unquoted, it would vanish
  // from the command line and the tool would complain of a missing value instead.
  struct Case {
    std::string args;
    const char* text;
  } const cases[] = {
      {"create TWO --serial " + ShellQuote(""), "serial number may not be empty"},
      {"create TWO --serial DUP-1", "serial number 'DUP-1' is taken: device 'ONE' has it"},
  };
  for (const auto& c : cases) {
    auto r = RunCtl(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args << ": " << r.err;
  }
  // TWO must not appear: a refused create leaves no device behind.
  EXPECT_EQ(ListDeviceNames(root_), (std::vector<std::string>{"ONE", kDev}));
  // The store refuses the same for its other callers.
  DeviceRec d = NewDevice("THREE");
  d.serial = "DUP-1";
  // CreateDevice returns the error text, and an empty string means success.
  EXPECT_NE(CreateDevice(root_, d), "");
  d.serial.clear();
  EXPECT_NE(CreateDevice(root_, d), "");
  EXPECT_EQ(ListDeviceNames(root_).size(), 2u);
}

TEST_F(CliTest, ListAlignsColumnsOfWideAndAccentedLabels) {
  // The fixture's device is deleted first so that the table holds just the three rows below and
  // can be compared as a whole.
  ASSERT_EQ(DeleteDevice(root_, kDev), "");
  const char* const creates[] = {"create U1 --label 测试钥匙 --serial S-1", "create U2 --label abc --serial S-2",
                                 "create U3 --label é --serial S-3"};
  for (const char* c : creates) ASSERT_EQ(RunCtl(c).status, 0) << c;
  auto r = RunCtl("list");
  ASSERT_EQ(r.status, 0) << r.err;
  // Padding follows columns on screen, not bytes. The four ideographs take two columns each, which
  // makes LABEL 8 wide; abc then gets 5 blanks of padding and é gets 7, though é is two bytes
  // long, before the two blanks between columns.
  EXPECT_EQ(r.out,
            "NAME  STATE    KIND  LABEL     SERIAL  APPS\n"
            "----  -------  ----  --------  ------  ----\n"
            "U1    present  0x11  测试钥匙  S-1     0\n"
            "U2    present  0x11  abc       S-2     0\n"
            "U3    present  0x11  é         S-3     0\n");
}

// A UTF-8 string, written as bytes where it is not ASCII, and the terminal columns it should take.
struct WidthCase {
  const char* text;
  std::size_t width;
};

// Bytes that form no whole character count one each: the cut sequence e6 b5 gives 2 because it has
// two bytes, not because it is wide. A combining mark adds 0, so e with its accent stays at 1.
TEST(CliTableTest, DisplayWidthCountsCharactersAndWideOnesTwice) {
  const WidthCase cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},             // e acute
      {"e\xcc\x81", 1},            // e and a combining acute
      {"\xe6\xb5\x8b\xe8\xaf\x95", 4},  // two CJK ideographs
      {"\xef\xbc\xa1", 2},        // fullwidth A
      {"\xef\xbd\xb6", 1},        // halfwidth katakana
      {"\xea\xb0\x80", 2},        // a Hangul syllable
      {"\xf0\x9f\x98\x80", 2},    // an emoji
      {"\xff", 1},                 // not UTF-8: one per byte
      {"\xe6\xb5", 2},             // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(tool::DisplayWidth(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace skfsim::test
