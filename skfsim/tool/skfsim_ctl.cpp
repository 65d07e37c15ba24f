// skfsim-ctl: creates, lists, inserts, removes and deletes simulated smart
// keys, sets their kind and shows what they hold.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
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
    "\n"
    "The root is --root, else $SKFSIM_ROOT, else $XDG_DATA_HOME/zemo-dovi-skfsim,\n"
    "else ~/.local/share/zemo-dovi-skfsim.\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "skfsim-ctl: " << why << "\n\n";
  std::cerr << kUsage;
  return 2;
}

int Done(const std::string& err, const std::string& ok) {
  if (!err.empty()) {
    std::cerr << "skfsim-ctl: " << err << "\n";
    return 1;
  }
  if (!ok.empty()) std::cout << ok << "\n";
  return 0;
}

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

int Create(const std::string& root, std::vector<std::string> args) {
  if (args.empty()) return Usage("create needs a NAME");
  DeviceRec dev = NewDevice(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--absent") {
      dev.present = false;
    } else if (a == "--ssf33-standin") {
      dev.ssf33StandIn = true;
    } else if (a == "--label" && hasValue) {
      dev.label = args[++i];
      if (dev.label.size() > kMaxLabel) return Usage("a label has at most 31 characters");
    } else if (a == "--serial" && hasValue) {
      dev.serial = args[++i];
      if (dev.serial.size() > 32) return Usage("a serial number has at most 32 characters");
    } else if (a == "--auth-key" && hasValue) {
      std::string k = args[++i];
      if (k.size() != 16) return Usage("the device authentication key is 16 characters");
      dev.authKey.assign(k.begin(), k.end());
    } else if (a == "--kind" && hasValue) {
      std::string k = args[++i];
      if (k == "none") dev.doviAnswers = false;
      else if (!ParseWord(k, dev.kind[0])) return Usage("bad kind '" + k + "'");
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }
  return Done(CreateDevice(root, dev), "created " + dev.name + (dev.present ? "" : " (absent)"));
}

int List(const std::string& root) {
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

int Show(const std::string& root, const std::string& name) {
  std::string err;
  auto dev = ValidDeviceName(name) ? LoadState(DeviceDir(root, name), &err) : std::nullopt;
  if (!dev) return Done(err.empty() ? "no device '" + name + "'" : err, "");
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (root.empty()) root = RootDir();
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return Usage("");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "create") return Create(root, args);
  if (cmd == "list") return args.empty() ? List(root) : Usage("list takes no arguments");
  static const char* kNamed[] = {"show", "delete", "insert", "remove", "kind", "ssf33"};
  if (std::none_of(std::begin(kNamed), std::end(kNamed), [&](const char* c) { return cmd == c; }))
    return Usage("unknown command '" + cmd + "'");
  if (args.empty()) return Usage(cmd + " needs a NAME");
  const std::string name = args[0];
  if (cmd == "show") return Show(root, name);
  if (cmd == "delete") return Done(DeleteDevice(root, name), "deleted " + name);
  if (cmd == "insert" || cmd == "remove") {
    bool in = cmd == "insert";
    return Update(root, name, (in ? "inserted " : "removed ") + name, [in](DeviceRec& d) {
      if (d.present == in) return std::string(in ? "already inserted" : "already removed");
      d.present = in;
      // Handles opened before a removal stay dead after the next insertion.
      if (!in) ++d.presenceGen;
      return std::string();
    });
  }
  if (cmd == "kind") {
    if (args.size() < 2 || args.size() > 4) return Usage("kind NAME K [K2 K3] | NAME none");
    if (args[1] == "none")
      return Update(root, name, name + " does not answer SKF_GetDOviInfo", [](DeviceRec& d) {
        d.doviAnswers = false;
        return std::string();
      });
    std::array<std::uint32_t, 3> words{0, 0, 0};
    for (std::size_t i = 1; i < args.size(); ++i)
      if (!ParseWord(args[i], words[i - 1])) return Usage("bad kind word '" + args[i] + "'");
    return Update(root, name, name + " kind " + tool::Hex32(words[0]), [words](DeviceRec& d) {
      d.doviAnswers = true;
      d.kind = words;
      return std::string();
    });
  }
  if (cmd == "ssf33") {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return Usage("ssf33 NAME on|off");
    bool on = args[1] == "on";
    return Update(root, name, name + " ssf33 stand-in " + args[1], [on](DeviceRec& d) {
      d.ssf33StandIn = on;
      return std::string();
    });
  }
  return Usage("unknown command '" + cmd + "'");
}
