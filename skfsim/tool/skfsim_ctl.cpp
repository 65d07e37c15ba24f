// skfsim-ctl: creates, lists, inserts, removes and deletes simulated smart
// keys, sets their kind and shows what they hold.
#include <algorithm>
#include <array>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "store.h"
#include "json.h"
#include "table.h"

using namespace skfsim;
using skfsim::tool::Json;
using skfsim::tool::Table;

namespace {

// Declared ahead because the two types refer to each other: Call points to its Command, and
// Command::run takes a Call.
struct Command;
using Args = std::vector<std::string>;

// One run of a command: the storage root, its positional arguments and the
// flags it was given.
struct Call {
  const Command* cmd = nullptr;
  std::string root;
  Args args;
  bool json = false;
};

// One row of the command table, which drives parsing, help and dispatch alike. main checks the
// argument count against minArgs and maxArgs before it calls run, so a handler may index args up
// to minArgs without a test of its own. With options set, only the leading NAME is counted and the
// handler must parse and refuse the rest itself.
struct Command {
  const char* name;
  const char* form;     // the arguments, as the usage shows them
  const char* summary;  // the line in the command list
  const char* details;  // what COMMAND --help adds
  const char* example;
  std::size_t minArgs, maxArgs;  // positional arguments
  int (*run)(const Call& call);
  bool options;       // takes options of its own (create)
  bool json = false;  // takes --json
};

const Command* FindCommand(const std::string& name);
// The usage text needs the table before it can be defined, since the table names the handlers and
// the handlers print usage. The array has no known size up here, so its length is declared as a
// separate constant.
extern const Command kCommands[];
extern const std::size_t kCommandCount;

// main itself deals with --root alone and leaves the other places to RootDir, so this text has to
// be kept in step with that function.
const char* kRootText =
    "The root is --root, else $SKFSIM_ROOT, else $XDG_DATA_HOME/zemo-dovi-skfsim,\n"
    "else ~/.local/share/zemo-dovi-skfsim (the account's home when HOME is unset).\n"
    "It must belong to you and be writable by nobody else.\n";
const char* kExitText = "Exit status: 0 done, 1 failed, 2 usage error.\n";

std::string Pad(const std::string& s, std::size_t width) {
  // The test comes before the subtraction because the sizes are unsigned and would wrap; a string
  // longer than width is returned unchanged.
  return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

std::string UsageText() {
  std::size_t width = 0;
  // The column is as wide as the longest name, space and form. The kind row sets it at present
  // with 4 + 1 + 26 = 31 characters, so a shorter row such as \"help [COMMAND]\" gets 17 spaces.
  for (std::size_t i = 0; i < kCommandCount; ++i)
    width = std::max(width, std::string(kCommands[i].name).size() + 1 + std::string(kCommands[i].form).size());
  std::string s =
      "usage: skfsim-ctl [--root DIR] COMMAND [ARGS]\n"
      "\n"
      "Creates, lists, shows, inserts, removes and deletes the simulated smart keys\n"
      "of the simulated SKF library.\n"
      "\n"
      "commands:\n";
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const Command& c = kCommands[i];
    s += "  " + Pad(std::string(c.name) + " " + c.form, width) + "  " + c.summary + "\n";
  }
  // help is handled in main and has no row in kCommands, so its line is added by hand.
  s += "  " + Pad("help [COMMAND]", width) + "  this text, or what a command does\n";
  s += "\nskfsim-ctl COMMAND --help tells more of a command.\n\n";
  s += kRootText;
  s += "\nexample:\n  skfsim-ctl create my-key --label \"My Key\" --serial 0001\n  skfsim-ctl list\n\n";
  return s + kExitText;
}

std::string CommandText(const Command& c) {
  return std::string("usage: skfsim-ctl [--root DIR] ") + c.name + " " + c.form + "\n\n" + c.details +
         "\nexample:\n  " + c.example + "\n\n" + kExitText;
}

// Usage errors: the reason and the usage (of the command when there is
// one) on standard error, status 2.
int Usage(const std::string& why, const Command* c = nullptr) {
  std::cerr << "skfsim-ctl: " << why << "\n\n" << (c ? CommandText(*c) : UsageText());
  return 2;
}

// Help that was asked for goes to standard output with status 0, unlike Usage, which prints the
// same text as an error.
int Help(const Command* c = nullptr) {
  std::cout << (c ? CommandText(*c) : UsageText());
  return 0;
}

// Turns the store's convention into an exit status: an empty err means success, any other text is
// the reason and gives status 1. An empty ok prints nothing.
int Done(const std::string& err, const std::string& ok) {
  if (!err.empty()) {
    std::cerr << "skfsim-ctl: " << err << "\n";
    return 1;
  }
  if (!ok.empty()) std::cout << ok << "\n";
  return 0;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }
// A lone \"-\" counts as an argument, while \"-1\" counts as an option, so a negative number does
// not get through as a positional argument.
bool IsOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// Reads a whole string as a 32-bit word and leaves out alone on failure. Base 0 lets the prefix
// choose: \"0x11\" gives 17, \"17\" gives 17 and \"010\" gives 8. The empty string is refused
// first because strtoul would report it as a complete 0; \"12x\" fails because end stops at the x.
bool ParseWord(const std::string& s, std::uint32_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

std::string KindText(const DeviceRec& d) {
  return d.doviAnswers ? tool::Hex32(d.kind[0]) : "none";
}

// Names the usual right values, 0x11 being the admin and user bits together; any other value is
// shown in hex rather than hidden.
std::string Rights(std::uint32_t r) {
  switch (r) {
    case 0x00: return "never";
    case 0x01: return "admin";
    case 0x10: return "user";
    case 0x11: return "user|admin";
    case 0xFF: return "anyone";
  }
  return tool::Hex32(r);
}

// Retries left of the most, then the marks: 0 left of 10 on an unchanged default PIN reads \"0/10
// locked default\". Locked is not stored but follows from remaining being 0, as in PinJson.
std::string PinText(const PinRec& p) {
  std::string s = std::to_string(p.remaining) + "/" + std::to_string(p.maxRetry);
  if (p.remaining == 0) s += " locked";
  if (p.isDefault) s += " default";
  return s;
}

std::string PairText(const KeyPairRec& k) {
  switch (k.alg) {
    case KeyAlg::Rsa: return "RSA";
    case KeyAlg::Sm2: return "SM2";
    case KeyAlg::None: break;
  }
  return "-";
}

// Fills a record in memory from the raw arguments, where args[0] is the NAME that main has checked
// for. CreateDevice comes last, so a usage error returns before it is called.
int Create(const Call& call) {
  const Args& args = call.args;
  DeviceRec dev = NewDevice(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--absent") {
      dev.present = false;
      continue;
    }
    if (a == "--ssf33-standin") {
      dev.ssf33StandIn = true;
      continue;
    }
    static const char* const kValued[] = {"--label", "--serial", "--auth-key", "--kind"};
    // Tested before a value is looked for, so that an unknown word at the end is reported as
    // unknown and not as lacking a value.
    if (std::none_of(std::begin(kValued), std::end(kValued), [&](const char* o) { return a == o; }))
      return Usage(IsOption(a) ? "unknown option '" + a + "'" : "unexpected argument '" + a + "'", call.cmd);
    if (i + 1 >= args.size()) return Usage(a + " needs a value", call.cmd);
    // The next argument is the value whatever it looks like: \"--label --absent\" sets the label
    // to \"--absent\". Advancing i here keeps the loop from reading it again as an option.
    const std::string& v = args[++i];
    if (a == "--label") {
      // Bytes are counted, not characters, so a label in UTF-8 may hold fewer than 31 letters. The
      // number is written out here and in the help of create; both must follow a change of
      // kMaxLabel.
      if (v.size() > kMaxLabel) return Usage("a label has at most 31 bytes", call.cmd);
      dev.label = v;
    } else if (a == "--serial") {
      if (v.size() > 32) return Usage("a serial number has at most 32 bytes", call.cmd);
      dev.serial = v;
    } else if (a == "--auth-key") {
      if (v.size() != 16) return Usage("the device authentication key is 16 characters", call.cmd);
      dev.authKey.assign(v.begin(), v.end());
    } else if (v == "none") {
      dev.doviAnswers = false;
    } else if (!ParseWord(v, dev.kind[0])) {
      return Usage("bad kind '" + v + "'", call.cmd);
    }
  }
  return Done(CreateDevice(call.root, dev), "created " + dev.name + (dev.present ? "" : " (absent)"));
}

const char* State(bool present) { return present ? "present" : "absent"; }

// Fills the table and the JSON in the same pass and picks one at the end, so a new column has to
// be added to both.
int List(const Call& call) {
  Table t({"NAME", "STATE", "KIND", "LABEL", "SERIAL", "APPS"});
  Json j;
  j.BeginObject().Key("root").Str(call.root).Key("devices").BeginArray();
  for (const auto& name : ListDeviceNames(call.root)) {
    std::string err;
    auto dev = LoadState(DeviceDir(call.root, name), &err);
    j.BeginObject().Key("name").Str(name);
    // A device that cannot be loaded still gets its row, with the reason in the last column, and
    // the listing goes on; the exit status stays 0.
    if (!dev) {
      t.Row({name, "damaged", "", "", "", err});
      j.Key("state").Str("damaged").Key("error").Str(err).EndObject();
      continue;
    }
    t.Row({name, State(dev->present), KindText(*dev), dev->label, dev->serial, std::to_string(dev->apps.size())});
    j.Key("state").Str(State(dev->present)).Key("kind");
    if (dev->doviAnswers)
      j.Num(dev->kind[0]);
    else
      j.Null();
    j.Key("label").Str(dev->label).Key("serial").Str(dev->serial).Key("applications").Num(dev->apps.size());
    j.EndObject();
  }
  j.EndArray().EndObject();
  if (call.json)
    std::cout << j.Text() << "\n";
  else if (t.Empty())
    std::cout << "no devices under " << call.root << "\n";
  else
    t.Print(std::cout);
  return 0;
}

void PinJson(Json& j, const char* key, const PinRec& p) {
  j.Key(key).BeginObject().Key("remaining").Num(p.remaining).Key("maxRetry").Num(p.maxRetry);
  j.Key("locked").Bool(p.remaining == 0).Key("default").Bool(p.isDefault).EndObject();
}

// An absent pair is null here, where the text form prints \"-\", so that scripts need not know a
// marker string.
void PairJson(Json& j, const char* key, const KeyPairRec& k) {
  j.Key(key);
  if (k.Present())
    j.Str(PairText(k));
  else
    j.Null();
}

const char* ContainerType(const ContainerRec& c) { return c.type == 1 ? "RSA" : c.type == 2 ? "ECC" : "empty"; }

// Writes the whole device as one object, with applications holding their files and containers.
// Values stay raw for scripts: rights are numbers, not the names that Rights gives, and kind is an
// array of all three words, while List gives just the first as a number.
std::string ShowJson(const DeviceRec& dev) {
  Json j;
  j.BeginObject().Key("name").Str(dev.name).Key("state").Str(State(dev.present)).Key("kind");
  if (dev.doviAnswers) {
    j.BeginArray();
    for (auto w : dev.kind) j.Num(w);
    j.EndArray();
  } else {
    j.Null();
  }
  j.Key("label").Str(dev.label).Key("serial").Str(dev.serial).Key("authAlgorithm").Num(dev.devAuthAlg);
  j.Key("ssf33StandIn").Bool(dev.ssf33StandIn).Key("spaceUsed").Num(dev.UsedSpace());
  j.Key("spaceTotal").Num(dev.totalSpace).Key("applications").BeginArray();
  for (const auto& a : dev.apps) {
    j.BeginObject().Key("name").Str(a.name);
    PinJson(j, "adminPin", a.admin);
    PinJson(j, "userPin", a.user);
    j.Key("createRights").Num(a.createRights).Key("files").BeginArray();
    for (const auto& f : a.files) {
      j.BeginObject().Key("name").Str(f.name).Key("size").Num(f.data.size());
      j.Key("readRights").Num(f.readRights).Key("writeRights").Num(f.writeRights);
      // The meaning of attrs.n1 depends on the owner: a private flag for a file here, the number
      // of a container further down.
      j.Key("idHex").Str(tool::HexBytes(f.attrs.id)).Key("private").Bool(f.attrs.n1 != 0);
      j.Key("modifiable").Bool(f.attrs.n2 != 0).EndObject();
    }
    j.EndArray().Key("containers").BeginArray();
    for (const auto& c : a.containers) {
      j.BeginObject().Key("name").Str(c.name).Key("number").Num(c.attrs.n1).Key("type").Str(ContainerType(c));
      PairJson(j, "signPair", c.sign);
      PairJson(j, "encPair", c.enc);
      j.Key("signCert").Bool(!c.signCert.empty()).Key("encCert").Bool(!c.encCert.empty());
      j.Key("label").Str(c.attrs.label).Key("idHex").Str(tool::HexBytes(c.attrs.id)).EndObject();
    }
    j.EndArray().EndObject();
  }
  j.EndArray().EndObject();
  return j.Text();
}

// Prints the settings, then three flat tables. Files and containers of all applications share one
// table each, so every row starts with the application's name.
void ShowText(const DeviceRec& dev) {
  Table info({"FIELD", "VALUE"});
  info.Row({"name", dev.name});
  info.Row({"state", State(dev.present)});
  info.Row({"kind", dev.doviAnswers ? tool::Hex32(dev.kind[0]) + " " + tool::Hex32(dev.kind[1]) + " " +
                                          tool::Hex32(dev.kind[2])
                                    : "does not answer SKF_GetDOviInfo"});
  info.Row({"label", dev.label});
  info.Row({"serial", dev.serial});
  info.Row({"auth algorithm", tool::Hex32(dev.devAuthAlg)});
  info.Row({"ssf33 stand-in", dev.ssf33StandIn ? "on (SM4, a test aid, not SSF33)" : "off"});
  info.Row({"space used", std::to_string(dev.UsedSpace()) + " of " + std::to_string(dev.totalSpace)});
  info.Print(std::cout);

  Table apps({"APPLICATION", "ADMIN PIN", "USER PIN", "CREATE RIGHTS", "FILES", "CONTAINERS"});
  Table files({"APPLICATION", "FILE", "SIZE", "READ", "WRITE", "ID", "PRIVATE", "MODIFIABLE"});
  Table conts({"APPLICATION", "CONTAINER", "NUMBER", "TYPE", "SIGN", "ENC", "CERTS", "LABEL", "ID"});
  for (const auto& a : dev.apps) {
    apps.Row({a.name, PinText(a.admin), PinText(a.user), Rights(a.createRights), std::to_string(a.files.size()),
              std::to_string(a.containers.size())});
    for (const auto& f : a.files)
      files.Row({a.name, f.name, std::to_string(f.data.size()), Rights(f.readRights), Rights(f.writeRights),
                 tool::Printable(f.attrs.id), std::to_string(f.attrs.n1), std::to_string(f.attrs.n2)});
    for (const auto& c : a.containers) {
      // The space after \"sign\" is a separator: both certificates give \"sign enc\", and with the
      // signature certificate alone the loop below cuts \"sign \" to \"sign\".
      std::string certs = std::string(c.signCert.empty() ? "" : "sign ") + (c.encCert.empty() ? "" : "enc");
      while (!certs.empty() && certs.back() == ' ') certs.pop_back();
      conts.Row({a.name, c.name, std::to_string(c.attrs.n1), ContainerType(c), PairText(c.sign), PairText(c.enc),
                 certs.empty() ? "-" : certs, c.attrs.label, tool::Printable(c.attrs.id)});
    }
  }
  // The sections hold pointers, so the tables must be complete and still alive when the loop
  // prints them in this order.
  const std::pair<const char*, const Table*> sections[] = {
      {"applications", &apps}, {"files", &files}, {"containers", &conts}};
  for (const auto& [title, t] : sections) {
    std::cout << "\n" << title << ":";
    if (t->Empty()) {
      std::cout << " none\n";
      continue;
    }
    std::cout << "\n";
    t->Print(std::cout);
  }
}

int Show(const Call& call) {
  const std::string& name = call.args[0];
  // The name is checked before it becomes part of a path.
  if (!ValidDeviceName(name)) return Done("invalid device name '" + name + "'", "");
  std::string dir = DeviceDir(call.root, name), err;
  // Looked at before loading, so that a name without a device gets its own message instead of a
  // load error.
  if (!StampOf(dir + "/" + kStateFile)) return Done(NoDevice(name), "");
  auto dev = LoadState(dir, &err);
  if (!dev) return Done(err, "");
  if (call.json)
    std::cout << ShowJson(*dev) << "\n";
  else
    ShowText(*dev);
  return 0;
}

// Common path of the commands that change an existing device. f edits the record and returns an
// empty string, or a reason not to change it; ok is printed when UpdateDevice reports no error.
int Update(const Call& call, const std::string& ok, const std::function<std::string(DeviceRec&)>& f) {
  return Done(UpdateDevice(call.root, call.args[0], f), ok);
}

int Delete(const Call& call) { return Done(DeleteDevice(call.root, call.args[0]), "deleted " + call.args[0]); }

int SetPresence(const Call& call, bool in) {
  return Update(call, (in ? "inserted " : "removed ") + call.args[0], [in](DeviceRec& d) {
    // Refusing a repeated command also protects the counter below: with presenceGen at 4 a removal
    // makes it 5, a second removal is turned away here, and the insertion leaves it at 5.
    if (d.present == in) return std::string(in ? "already inserted" : "already removed");
    d.present = in;
    // Handles opened before a removal stay dead after the next insertion.
    if (!in) ++d.presenceGen;
    return std::string();
  });
}

int Insert(const Call& call) { return SetPresence(call, true); }
int Remove(const Call& call) { return SetPresence(call, false); }

int Kind(const Call& call) {
  const Args& args = call.args;
  const std::string& name = args[0];
  // Only the answer is switched off; the stored words stay as they are. Setting words again
  // switches it back on.
  if (args[1] == "none") {
    if (args.size() != 2) return Usage("kind NAME none takes nothing more", call.cmd);
    return Update(call, name + " does not answer SKF_GetDOviInfo", [](DeviceRec& d) {
      d.doviAnswers = false;
      return std::string();
    });
  }
  // Missing words stay 0, so \"kind my-key 0x11 5\" gives {17, 5, 0}. The row's limit of 4
  // arguments keeps i - 1 within the three words; the two must change together.
  std::array<std::uint32_t, 3> words{0, 0, 0};
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!ParseWord(args[i], words[i - 1])) return Usage("bad kind word '" + args[i] + "'", call.cmd);
  // Reached once every word has parsed, so a bad one changes nothing. The lambda takes its own
  // copy of the words.
  return Update(call, name + " kind " + tool::Hex32(words[0]), [words](DeviceRec& d) {
    d.doviAnswers = true;
    d.kind = words;
    return std::string();
  });
}

int Ssf33(const Call& call) {
  const std::string& v = call.args[1];
  // Exactly these two spellings are taken; anything else, \"ON\" included, is a usage error.
  if (v != "on" && v != "off") return Usage("ssf33 NAME on|off", call.cmd);
  bool on = v == "on";
  return Update(call, call.args[0] + " ssf33 stand-in " + v, [on](DeviceRec& d) {
    d.ssf33StandIn = on;
    return std::string();
  });
}

// The order of the rows is the order in the usage text. After the example come minArgs, maxArgs,
// the handler, options and json; a row that leaves out json does not take --json. FindCommand
// hands out pointers into this array.
const Command kCommands[] = {
    {"create", "NAME [OPTIONS]", "create a device, inserted unless --absent",
     "Creates the device NAME under the root, inserted unless --absent: an empty\n"
     "key with the device authentication key, and no application yet.\n"
     "\n"
     "options:\n"
     "  --label TEXT       the device label (at most 31 bytes)\n"
     "  --serial TEXT      the serial number (at most 32 bytes), unique under the root\n"
     "  --kind K|none      the first device-kind word of SKF_GetDOviInfo (default 0x11),\n"
     "                     or none for a device that does not answer it\n"
     "  --auth-key KEY     the device authentication key (16 characters)\n"
     "  --absent           created pulled out; insert puts it in\n"
     "  --ssf33-standin    SM4 answers under the SSF33 identifiers (a test aid)\n",
     "skfsim-ctl create my-key --label \"My Key\" --serial 0001 --kind 1",
     1, 1, Create, true},
    {"list", "[--json]", "list the devices",
     "Lists the devices under the root: name, state, kind, label, serial number and\n"
     "number of applications. --json prints them as one JSON object\n"
     "{\"root\", \"devices\": [{\"name\", \"state\", \"kind\", \"label\", \"serial\", \"applications\"}]}\n"
     "(a damaged device has \"state\": \"damaged\" and an \"error\").\n",
     "skfsim-ctl list --json", 0, 0, List, false, true},
    {"show", "NAME [--json]", "a device, its applications, files and containers",
     "Shows the device NAME: its settings, then its applications with their PINs\n"
     "(retries left of the most), files and containers. --json prints the same as\n"
     "one JSON object.\n",
     "skfsim-ctl show my-key", 1, 1, Show, false, true},
    {"insert", "NAME", "put the device in",
     "Puts the device NAME in, as plugging in a key. Handles opened before it was\n"
     "removed stay dead.\n",
     "skfsim-ctl insert my-key", 1, 1, Insert, false},
    {"remove", "NAME", "pull the device out (open handles die)",
     "Pulls the device NAME out, as unplugging a key: every handle a process holds\n"
     "on it fails from then on, and the device keeps what it holds.\n",
     "skfsim-ctl remove my-key", 1, 1, Remove, false},
    {"delete", "NAME", "delete the device and all it holds",
     "Deletes the device NAME with its applications, files, containers and keys.\n"
     "It cannot be undone.\n",
     "skfsim-ctl delete my-key", 1, 1, Delete, false},
    {"kind", "NAME K [K2 K3] | NAME none", "the device-kind words of SKF_GetDOviInfo",
     "Sets the three device-kind words that SKF_GetDOviInfo answers (missing ones\n"
     "are 0; decimal or 0x hex), or with none makes the device not answer it.\n",
     "skfsim-ctl kind my-key 0x11", 2, 4, Kind, false},
    {"ssf33", "NAME on|off", "SM4 stand-in under the SSF33 identifiers",
     "Turns the SSF33 stand-in on or off: with it on the device answers the SSF33\n"
     "algorithm identifiers with SM4, a test aid and not SSF33.\n",
     "skfsim-ctl ssf33 my-key on", 2, 2, Ssf33, false},
};
const std::size_t kCommandCount = std::size(kCommands);

// Matches the full name, with no abbreviations, and returns nullptr for an unknown one, which
// callers must test.
const Command* FindCommand(const std::string& name) {
  for (const auto& k : kCommands)
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace

// Takes the options before the command, finds the command, sorts its arguments, checks their
// number and then the root, and runs the handler. Mistakes in the arguments end in status 2, a
// problem with the root in 1.
int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  std::string root;
  std::size_t i = 0;
  // Stops at the first word that is not an option, so --root has to stand before the command;
  // after it, --root is refused as unknown. When it is given twice, the last one counts.
  for (; i < args.size() && IsOption(args[i]); ++i) {
    if (IsHelp(args[i])) return Help();
    if (args[i] != "--root") return Usage("unknown option '" + args[i] + "'");
    if (++i >= args.size() || args[i].empty()) return Usage("--root needs a folder");
    root = args[i];
  }
  if (i >= args.size()) return Usage("no command given");
  const std::string cmd = args[i];
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (cmd == "help" || IsHelp(cmd)) {
    if (rest.empty() || IsHelp(rest[0])) return Help();
    const Command* about = FindCommand(rest[0]);
    if (!about) return Usage("unknown command '" + rest[0] + "'");
    if (rest.size() > 1) return Usage("help takes one command");
    return Help(about);
  }
  const Command* c = FindCommand(cmd);
  if (!c) return Usage("unknown command '" + cmd + "'");
  // Help wins wherever it stands, even beside wrong arguments or as the value of an option, as in
  // \"create k --label -h\". It comes before the root is looked at and so works without a usable
  // one.
  if (std::any_of(rest.begin(), rest.end(), IsHelp)) return Help(c);
  Call call{c, root, {}, false};
  std::size_t positional = 0;
  if (c->options) {
    // The NAME comes first; Create reads what follows it.
    positional = rest.empty() || IsOption(rest[0]) ? 0 : 1;
    // Passed on whole, options included; a second positional word is not counted here but refused
    // by Create.
    call.args = rest;
  } else {
    for (const auto& a : rest) {
      // Taken out of the arguments wherever it stands, so it does not count towards their number.
      if (c->json && a == "--json")
        call.json = true;
      else if (IsOption(a))
        return Usage("unknown option '" + a + "' for " + cmd, c);
      else
        call.args.push_back(a);
    }
    positional = call.args.size();
  }
  // The handlers rely on this check when they read args[0] and args[1].
  if (positional < c->minArgs || positional > c->maxArgs)
    return Usage(std::string(positional < c->minArgs ? "too few" : "too many") + " arguments: " + c->name + " " +
                     c->form,
                 c);
  // Left until the command line has passed the checks above, so help and those usage errors do not
  // depend on the storage root.
  if (call.root.empty()) call.root = RootDir();
  if (std::string e = RootProblem(call.root); !e.empty()) return Done(e, "");
  return c->run(call);
}
