// skfsim-ctl: creates, lists, inserts, removes and deletes simulated smart
// keys, sets their kind and shows what they hold.
#include <algorithm>
#include <array>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "store.h"
#include "table.h"

using namespace skfsim;
using skfsim::tool::Table;

namespace {

const char* kUsage =
    "usage: skfsim-ctl [--root DIR] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  create NAME [--label TEXT] [--serial TEXT] [--kind K|none] [--auth-key 16CHARS]\n"
    "              [--absent] [--ssf33-standin]   create a device (inserted unless --absent)\n"
    "  list                                     list devices\n"
    "  show NAME                                device, applications, files, containers\n"
    "  insert NAME                              put the device in\n"
    "  remove NAME                              pull the device out (open handles die)\n"
    "  delete NAME                              delete the device and all it holds\n"
    "  kind NAME K [K2 K3] | NAME none          device-kind words of SKF_GetDOviInfo,\n"
    "                                           or a device that does not answer it\n"
    "  ssf33 NAME on|off                        SM4 stand-in under the SSF33 identifiers\n"
    "  help, --help, COMMAND --help             this text\n"
    "\n"
    "The root is --root, else $SKFSIM_ROOT, else $XDG_DATA_HOME/zemo-dovi-skfsim,\n"
    "else ~/.local/share/zemo-dovi-skfsim (the account's home when HOME is unset).\n"
    "It must belong to you and be writable by nobody else.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Usage errors: the reason and the usage on standard error, status 2.
int Usage(const std::string& why) {
  std::cerr << "skfsim-ctl: " << why << "\n\n" << kUsage;
  return 2;
}

int Help() {
  std::cout << kUsage;
  return 0;
}

int Done(const std::string& err, const std::string& ok) {
  if (!err.empty()) {
    std::cerr << "skfsim-ctl: " << err << "\n";
    return 1;
  }
  if (!ok.empty()) std::cout << ok << "\n";
  return 0;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }
bool IsOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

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

using Args = std::vector<std::string>;

int Create(const std::string& root, const Args& args) {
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
    if (std::none_of(std::begin(kValued), std::end(kValued), [&](const char* o) { return a == o; }))
      return Usage(IsOption(a) ? "unknown option '" + a + "'" : "unexpected argument '" + a + "'");
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--label") {
      if (v.size() > kMaxLabel) return Usage("a label has at most 31 bytes");
      dev.label = v;
    } else if (a == "--serial") {
      if (v.size() > 32) return Usage("a serial number has at most 32 bytes");
      dev.serial = v;
    } else if (a == "--auth-key") {
      if (v.size() != 16) return Usage("the device authentication key is 16 characters");
      dev.authKey.assign(v.begin(), v.end());
    } else if (v == "none") {
      dev.doviAnswers = false;
    } else if (!ParseWord(v, dev.kind[0])) {
      return Usage("bad kind '" + v + "'");
    }
  }
  return Done(CreateDevice(root, dev), "created " + dev.name + (dev.present ? "" : " (absent)"));
}

int List(const std::string& root, const Args&) {
  Table t({"NAME", "STATE", "KIND", "LABEL", "SERIAL", "APPS"});
  for (const auto& name : ListDeviceNames(root)) {
    std::string err;
    auto dev = LoadState(DeviceDir(root, name), &err);
    if (!dev) {
      t.Row({name, "damaged", "", "", "", err});
      continue;
    }
    t.Row({name, dev->present ? "present" : "absent", KindText(*dev), dev->label, dev->serial,
           std::to_string(dev->apps.size())});
  }
  if (t.Empty()) {
    std::cout << "no devices under " << root << "\n";
    return 0;
  }
  t.Print(std::cout);
  return 0;
}

int Show(const std::string& root, const Args& args) {
  const std::string& name = args[0];
  if (!ValidDeviceName(name)) return Done("invalid device name '" + name + "'", "");
  std::string dir = DeviceDir(root, name), err;
  if (!StampOf(dir + "/" + kStateFile)) return Done(NoDevice(name), "");
  auto dev = LoadState(dir, &err);
  if (!dev) return Done(err, "");
  Table info({"FIELD", "VALUE"});
  info.Row({"name", dev->name});
  info.Row({"state", dev->present ? "present" : "absent"});
  info.Row({"kind", dev->doviAnswers ? tool::Hex32(dev->kind[0]) + " " + tool::Hex32(dev->kind[1]) +
                                           " " + tool::Hex32(dev->kind[2])
                                     : "does not answer SKF_GetDOviInfo"});
  info.Row({"label", dev->label});
  info.Row({"serial", dev->serial});
  info.Row({"auth algorithm", tool::Hex32(dev->devAuthAlg)});
  info.Row({"ssf33 stand-in", dev->ssf33StandIn ? "on (SM4, a test aid, not SSF33)" : "off"});
  info.Row({"space used", std::to_string(dev->UsedSpace()) + " of " + std::to_string(dev->totalSpace)});
  info.Print(std::cout);

  Table apps({"APPLICATION", "ADMIN PIN", "USER PIN", "CREATE RIGHTS", "FILES", "CONTAINERS"});
  Table files({"APPLICATION", "FILE", "SIZE", "READ", "WRITE", "ID", "PRIVATE", "MODIFIABLE"});
  Table conts({"APPLICATION", "CONTAINER", "NUMBER", "TYPE", "SIGN", "ENC", "CERTS", "LABEL", "ID"});
  for (const auto& a : dev->apps) {
    apps.Row({a.name, PinText(a.admin), PinText(a.user), Rights(a.createRights),
              std::to_string(a.files.size()), std::to_string(a.containers.size())});
    for (const auto& f : a.files)
      files.Row({a.name, f.name, std::to_string(f.data.size()), Rights(f.readRights),
                 Rights(f.writeRights), tool::Printable(f.attrs.id), std::to_string(f.attrs.n1),
                 std::to_string(f.attrs.n2)});
    for (const auto& c : a.containers) {
      std::string certs = std::string(c.signCert.empty() ? "" : "sign ") + (c.encCert.empty() ? "" : "enc");
      const char* type = c.type == 1 ? "RSA" : c.type == 2 ? "ECC" : "empty";
      conts.Row({a.name, c.name, std::to_string(c.attrs.n1), type, PairText(c.sign), PairText(c.enc),
                 certs.empty() ? "-" : certs, c.attrs.label, tool::Printable(c.attrs.id)});
    }
  }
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
  return 0;
}

int Update(const std::string& root, const std::string& name, const std::string& ok,
           const std::function<std::string(DeviceRec&)>& f) {
  return Done(UpdateDevice(root, name, f), ok);
}

int Delete(const std::string& root, const Args& args) {
  return Done(DeleteDevice(root, args[0]), "deleted " + args[0]);
}

int SetPresence(const std::string& root, const std::string& name, bool in) {
  return Update(root, name, (in ? "inserted " : "removed ") + name, [in](DeviceRec& d) {
    if (d.present == in) return std::string(in ? "already inserted" : "already removed");
    d.present = in;
    // Handles opened before a removal stay dead after the next insertion.
    if (!in) ++d.presenceGen;
    return std::string();
  });
}

int Insert(const std::string& root, const Args& args) { return SetPresence(root, args[0], true); }
int Remove(const std::string& root, const Args& args) { return SetPresence(root, args[0], false); }

int Kind(const std::string& root, const Args& args) {
  const std::string& name = args[0];
  if (args[1] == "none") {
    if (args.size() != 2) return Usage("kind NAME none takes nothing more");
    return Update(root, name, name + " does not answer SKF_GetDOviInfo", [](DeviceRec& d) {
      d.doviAnswers = false;
      return std::string();
    });
  }
  std::array<std::uint32_t, 3> words{0, 0, 0};
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!ParseWord(args[i], words[i - 1])) return Usage("bad kind word '" + args[i] + "'");
  return Update(root, name, name + " kind " + tool::Hex32(words[0]), [words](DeviceRec& d) {
    d.doviAnswers = true;
    d.kind = words;
    return std::string();
  });
}

int Ssf33(const std::string& root, const Args& args) {
  if (args[1] != "on" && args[1] != "off") return Usage("ssf33 NAME on|off");
  bool on = args[1] == "on";
  return Update(root, args[0], args[0] + " ssf33 stand-in " + args[1], [on](DeviceRec& d) {
    d.ssf33StandIn = on;
    return std::string();
  });
}

struct Command {
  const char* name;
  const char* form;  // shown when the arguments do not fit
  std::size_t minArgs, maxArgs;  // positional arguments
  int (*run)(const std::string& root, const Args& args);
  bool options;  // takes options of its own (create)
};

const Command kCommands[] = {
    {"create", "create NAME [OPTIONS]", 1, 1, Create, true},
    {"list", "list", 0, 0, List, false},
    {"show", "show NAME", 1, 1, Show, false},
    {"insert", "insert NAME", 1, 1, Insert, false},
    {"remove", "remove NAME", 1, 1, Remove, false},
    {"delete", "delete NAME", 1, 1, Delete, false},
    {"kind", "kind NAME K [K2 K3] | kind NAME none", 2, 4, Kind, false},
    {"ssf33", "ssf33 NAME on|off", 2, 2, Ssf33, false},
};

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  std::string root;
  std::size_t i = 0;
  for (; i < args.size() && IsOption(args[i]); ++i) {
    if (IsHelp(args[i])) return Help();
    if (args[i] != "--root") return Usage("unknown option '" + args[i] + "'");
    if (++i >= args.size() || args[i].empty()) return Usage("--root needs a folder");
    root = args[i];
  }
  if (i >= args.size()) return Usage("no command given");
  const std::string cmd = args[i];
  if (cmd == "help" || IsHelp(cmd)) return Help();
  const Command* c = nullptr;
  for (const auto& k : kCommands)
    if (cmd == k.name) c = &k;
  if (!c) return Usage("unknown command '" + cmd + "'");
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (std::any_of(rest.begin(), rest.end(), IsHelp)) return Help();
  std::size_t positional = rest.size();
  if (c->options) {
    // The NAME comes first; Create reads what follows it.
    positional = rest.empty() || IsOption(rest[0]) ? 0 : 1;
  } else {
    for (const auto& a : rest)
      if (IsOption(a)) return Usage("unknown option '" + a + "' for " + cmd);
  }
  if (positional < c->minArgs || positional > c->maxArgs)
    return Usage(std::string(positional < c->minArgs ? "too few" : "too many") + " arguments: " + c->form);
  if (root.empty()) root = RootDir();
  if (std::string e = RootProblem(root); !e.empty()) return Done(e, "");
  return c->run(root, rest);
}
