/*
 * Turns a device record into the byte image kept on disk and back, and finds records inside it.
 * Out and In offer the same calls, and one Fields template per record type names the members once
 * for both directions. Serialize puts magic and version in front and a SHA-256 behind; Parse
 * checks these before it reads the device's fields, then lets CheckDevice judge the values. The
 * order of calls in Fields is the file format, so moving, adding or dropping one changes how
 * stored images are read.
 */
#include "model.h"

#include "crypto.h"

#include <algorithm>
#include <cstring>

namespace skfsim {

namespace {

constexpr char kMagic[8] = {'S', 'K', 'F', 'S', 'I', 'M', 'D', '1'};
constexpr std::size_t kMaxBlob = 16u << 20;

// One description of the field order serves both directions: Out writes
// the fields, In reads them back into the same members.
struct Out {
  ByteWriter w;
  void U8(std::uint8_t& v) { w.U8(v); }
  void U32(std::uint32_t& v) { w.U32(v); }
  void U64(std::uint64_t& v) { w.U64(v); }
  void Bool(bool& v) { w.U8(v ? 1 : 0); }
  // The limit goes unused when writing, here and in List, so a record has to be checked before it
  // is serialized.
  template <class C>
  void Blob(C& c, std::size_t) { w.Blob(c); }
  template <std::size_t N>
  void Arr(std::array<std::uint8_t, N>& a) { w.Raw(a.data(), N); }
  template <class T, class F>
  void List(std::vector<T>& v, std::size_t, F f) {
    w.U32(static_cast<std::uint32_t>(v.size()));
    for (auto& e : v) f(*this, e);
  }
};

struct In {
  ByteReader r;
  void U8(std::uint8_t& v) { v = r.U8(); }
  void U32(std::uint32_t& v) { v = r.U32(); }
  void U64(std::uint64_t& v) { v = r.U64(); }
  void Bool(bool& v) {
    std::uint8_t b = r.U8();
    // Only the two values Out writes are taken: a 2 is damage, not true.
    if (b > 1) throw FormatError("bad flag");
    v = b == 1;
  }
  template <class C>
  void Blob(C& c, std::size_t max) { c = r.Blob<C>(max); }
  template <std::size_t N>
  void Arr(std::array<std::uint8_t, N>& a) { r.Raw(a.data(), N); }
  template <class T, class F>
  void List(std::vector<T>& v, std::size_t max, F f) {
    std::uint32_t n = r.U32();
    // Checked before the vector is sized, so a damaged count of 4000000000 fails here instead of
    // asking for the memory.
    if (n > max) throw FormatError("too many entries");
    v.assign(n, T{});
    for (auto& e : v) f(*this, e);
  }
};

template <class IO>
void Fields(IO& io, PinRec& p) {
  io.Arr(p.salt);
  io.Arr(p.hash);
  io.U32(p.maxRetry);
  io.U32(p.remaining);
  io.Bool(p.isDefault);
}

template <class IO>
void Fields(IO& io, ObjAttrs& a) {
  io.Blob(a.label, 256);
  io.Blob(a.id, 256);
  io.U8(a.n1);
  io.U8(a.n2);
}

template <class IO>
void Fields(IO& io, KeyPairRec& k) {
  // The enum travels as one byte through a local: a 3 read from the file throws before it can
  // become a KeyAlg, while writing passes the value through unchanged.
  std::uint8_t alg = static_cast<std::uint8_t>(k.alg);
  io.U8(alg);
  if (alg > 2) throw FormatError("bad key algorithm");
  k.alg = static_cast<KeyAlg>(alg);
  io.Blob(k.priv, 8192);
  io.Blob(k.pub, 1024);
}

template <class IO>
void Fields(IO& io, FileRec& f) {
  io.U64(f.uid);
  io.Blob(f.name, kMaxFileName);
  io.U32(f.readRights);
  io.U32(f.writeRights);
  io.Blob(f.data, kMaxBlob);
  Fields(io, f.attrs);
}

template <class IO>
void Fields(IO& io, ContainerRec& c) {
  io.U64(c.uid);
  io.Blob(c.name, kMaxContainerName);
  Fields(io, c.attrs);
  io.U32(c.type);
  Fields(io, c.sign);
  Fields(io, c.enc);
  io.Blob(c.signCert, kMaxCertLen);
  io.Blob(c.encCert, kMaxCertLen);
}

template <class IO>
void Fields(IO& io, AppRec& a) {
  io.U64(a.uid);
  io.Blob(a.name, kMaxAppName);
  Fields(io, a.admin);
  Fields(io, a.user);
  io.U32(a.createRights);
  io.List(a.files, kMaxFiles, [](IO& i, FileRec& f) { Fields(i, f); });
  io.List(a.containers, kMaxContainers, [](IO& i, ContainerRec& c) { Fields(i, c); });
}

template <class IO>
void Fields(IO& io, DeviceRec& d) {
  io.Blob(d.name, 256);
  io.U64(d.instanceId);
  io.Blob(d.label, 64);
  io.Blob(d.serial, 64);
  io.Blob(d.manufacturer, 64);
  io.Blob(d.issuer, 64);
  io.U8(d.hwMajor);
  io.U8(d.hwMinor);
  io.U8(d.fwMajor);
  io.U8(d.fwMinor);
  io.U32(d.devAuthAlg);
  io.Blob(d.authKey, 64);
  io.Bool(d.present);
  io.U32(d.presenceGen);
  io.Bool(d.doviAnswers);
  for (auto& k : d.kind) io.U32(k);
  io.Bool(d.ssf33StandIn);
  io.U32(d.totalSpace);
  io.U64(d.nextUid);
  io.List(d.apps, kMaxApps, [](IO& i, AppRec& a) { Fields(i, a); });
}

}  // namespace

// Counts file contents and certificates only; keys and names cost nothing. The 64-bit sum is
// capped, so a total above 4294967295 does not wrap to a small one.
std::uint32_t DeviceRec::UsedSpace() const {
  std::uint64_t used = 0;
  for (const auto& a : apps) {
    for (const auto& f : a.files) used += f.data.size();
    for (const auto& c : a.containers) used += c.signCert.size() + c.encCert.size();
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(used, 0xFFFFFFFFu));
}

// The pointer goes into the apps vector: adding or removing an application can leave it dangling.
// No match gives null.
AppRec* DeviceRec::FindApp(std::uint64_t uid) {
  for (auto& a : apps)
    if (a.uid == uid) return &a;
  return nullptr;
}

AppRec* DeviceRec::FindApp(const std::string& appName) {
  for (auto& a : apps)
    if (a.name == appName) return &a;
  return nullptr;
}

FileRec* FindFile(AppRec& app, std::uint64_t uid) {
  for (auto& f : app.files)
    if (f.uid == uid) return &f;
  return nullptr;
}

ContainerRec* FindContainer(AppRec& app, std::uint64_t uid) {
  for (auto& c : app.containers)
    if (c.uid == uid) return &c;
  return nullptr;
}

SecureBytes Serialize(const DeviceRec& dev) {
  Out out;
  out.w.Raw(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic);
  std::uint32_t version = kFormatVersion;
  out.U32(version);
  // Out only reads the members it is given.
  Fields(out, const_cast<DeviceRec&>(dev));
  // Taken before it is appended, so the digest covers everything but itself, the same n - 32 bytes
  // Parse hashes.
  auto md = crypto::Sha256(out.w.Data().data(), out.w.Data().size());
  out.w.Raw(md.data(), md.size());
  return std::move(out.w.Data());
}

DeviceRec Parse(const std::uint8_t* p, std::size_t n) {
  // 8 bytes of magic, 4 of version and 32 of digest make 44, enough to keep the subtractions below
  // from wrapping.
  if (n < sizeof kMagic + 4 + 32) throw FormatError("state file too short");
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) throw FormatError("not a device state file");
  auto md = crypto::Sha256(p, n - 32);
  if (!crypto::Equal(md.data(), p + n - 32, 32)) throw FormatError("checksum mismatch");
  In in{ByteReader(p + sizeof kMagic, n - sizeof kMagic - 32)};
  std::uint32_t version = 0;
  in.U32(version);
  if (version != kFormatVersion) throw FormatError("unsupported format version");
  DeviceRec dev;
  Fields(in, dev);
  if (!in.r.AtEnd()) throw FormatError("trailing bytes");
  CheckDevice(dev);
  return dev;
}

}  // namespace skfsim
