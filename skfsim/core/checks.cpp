// Field checks of a parsed device state. The checksum only shows that a
// file was written whole; the sizes and ranges that the library relies on
// (key lengths above all) are made sure of here, once, at load.
#include <skf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "der.h"
#include "model.h"
#include "store.h"

namespace skfsim {

namespace {

[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw FormatError(where + ": " + what);
}

// The message is built before the call even when ok is true, so its arguments must be valid to
// evaluate in both cases.
void Need(bool ok, const std::string& where, const std::string& what) {
  if (!ok) Bad(where, what);
}

std::string Size(std::size_t got, std::size_t want) {
  return "of " + std::to_string(got) + " bytes, not " + std::to_string(want);
}

std::string Hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The blob image of a public key, once its size is right.
template <class Blob>
Blob ImageOf(const Bytes& pub, const std::string& where, const char* what) {
  Blob b;
  // The exact size must be settled before the copy below, which reads sizeof b bytes. Copying into
  // a local also avoids relying on the alignment of the vector's bytes.
  Need(pub.size() == sizeof b, where, std::string(what) + " " + Size(pub.size(), sizeof b));
  std::memcpy(&b, pub.data(), sizeof b);
  return b;
}

void CheckSm2(const KeyPairRec& k, const std::string& where) {
  Need(k.priv.size() == 32, where, "SM2 private key " + Size(k.priv.size(), 32));
  // AllZero reads 32 bytes unconditionally, so the size check above has to stay first.
  Need(!AllZero(k.priv.data(), 32), where, "SM2 private key is zero");
  auto b = ImageOf<ECCPUBLICKEYBLOB>(k.pub, where, "SM2 public key blob");
  Need(b.BitLen == 256, where, "SM2 public key of " + std::to_string(b.BitLen) + " bits, not 256");
  // 32-byte coordinates, right-aligned in their 64-byte fields.
  constexpr std::size_t kLead = sizeof b.XCoordinate - 32;
  Need(AllZero(b.XCoordinate, kLead) && AllZero(b.YCoordinate, kLead), where,
       "SM2 public key coordinate longer than 32 bytes");
}

// a * b == n for big-endian magnitudes without leading zeros, by schoolbook
// multiplication (the parts are at most 256 bytes; this runs at load).
bool ProductIs(const der::Span& a, const der::Span& b, const der::Span& n) {
  // A product of a.n and b.n bytes fits in a.n + b.n bytes, which keeps every index below within
  // acc.
  std::vector<std::uint32_t> acc(a.n + b.n, 0);  // little-endian bytes
  for (std::size_t i = 0; i < a.n; ++i) {
    std::uint32_t carry = 0;
    const std::uint32_t ai = a.p[a.n - 1 - i];
    for (std::size_t j = 0; j < b.n; ++j) {
      // The largest value is 255 + 255 * 255 + 255 = 65535, so t cannot overflow and the carry
      // always fits in one byte.
      std::uint32_t t = acc[i + j] + ai * b.p[b.n - 1 - j] + carry;
      acc[i + j] = t & 0xFF;
      carry = t >> 8;
    }
    // Carries the rest of this row upwards until it is absorbed; the bound on the product ends the
    // loop before acc does.
    for (std::size_t k = i + b.n; carry; ++k) {
      std::uint32_t t = acc[k] + carry;
      acc[k] = t & 0xFF;
      carry = t >> 8;
    }
  }
  // The unused high bytes are dropped so that lengths can be compared. For 0x10 * 0x11, acc is 10
  // 01, len is 2, and it matches n stored as 01 10 when read from the other end. For 3 * 5, acc is
  // 0F 00 and len becomes 1.
  std::size_t len = acc.size();
  while (len > 0 && acc[len - 1] == 0) --len;
  if (len != n.n) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (acc[i] != n.p[n.n - 1 - i]) return false;
  return true;
}

bool Equal(const der::Span& a, const std::uint8_t* p, std::size_t n) {
  return a.n == n && std::memcmp(a.p, p, n) == 0;
}

// The public blob is checked first, because the length, modulus and exponent taken from it are
// what the private key is then measured against.
void CheckRsa(const KeyPairRec& k, const std::string& where) {
  auto b = ImageOf<RSAPUBLICKEYBLOB>(k.pub, where, "RSA public key blob");
  Need(b.AlgID == SGD_RSA, where, "RSA public key blob with AlgID " + Hex(b.AlgID));
  // These limits come before the lengths are derived: lead is an unsigned subtraction, and the
  // division by 8 is exact only for whole bytes.
  Need(b.BitLen >= kMinRsaBits && b.BitLen <= kMaxRsaBits && b.BitLen % 8 == 0, where,
       "RSA key of " + std::to_string(b.BitLen) + " bits");
  // The modulus is right-aligned in its field. With BitLen 1024, len is 128 and n points at the
  // last 128 bytes.
  const std::size_t len = b.BitLen / 8, lead = sizeof b.Modulus - len;
  const std::uint8_t* n = b.Modulus + lead;
  // A set top bit in the first byte proves that the modulus has exactly BitLen bits, and so that n
  // has no leading zero bytes, as Equal and ProductIs need.
  Need(AllZero(b.Modulus, lead) && (n[0] & 0x80), where,
       "RSA modulus is not " + std::to_string(b.BitLen) + " bits long");
  const std::uint8_t* e = b.PublicExponent;
  // Leading zeros are skipped to match the form UnsignedInteger returns: 00 01 00 01 leaves e at
  // 01 00 01 with elen 3. An all-zero field ends with elen 0, which the next check refuses before
  // it indexes e.
  std::size_t elen = sizeof b.PublicExponent;
  while (elen > 0 && *e == 0) ++e, --elen;
  Need(elen > 0 && (e[elen - 1] & 1), where, "RSA public exponent is not odd");

  // The private key: PKCS#1 RSAPrivateKey, two primes, agreeing with the
  // public blob.
  der::Reader outer(k.priv.data(), k.priv.size());
  // The spans point into k.priv and copy nothing, so they are good only while that buffer is
  // unchanged.
  auto seq = outer.Next(der::kSequence);
  Need(seq && outer.Consumed() == k.priv.size(), where, "RSA private key is not one DER sequence");
  der::Reader r(seq->p, seq->n);
  auto version = r.UnsignedInteger();
  // UnsignedInteger keeps one byte for zero, so version 0 appears as a single 00. The zero test on
  // the parts below relies on the same form.
  Need(version && version->n == 1 && version->p[0] == 0, where, "RSA private key of another version");
  der::Span part[8];
  static const char* const kNames[8] = {"modulus", "public exponent", "private exponent", "prime 1",
                                        "prime 2", "exponent 1", "exponent 2", "coefficient"};
  for (int i = 0; i < 8; ++i) {
    auto v = r.UnsignedInteger();
    Need(v.has_value(), where, std::string("RSA private key without its ") + kNames[i]);
    Need(!(v->n == 1 && v->p[0] == 0), where, std::string("RSA private key's ") + kNames[i] + " is zero");
    // The modulus sets the bound; nothing in the key is longer.
    Need(v->n <= len, where, std::string("RSA private key's ") + kNames[i] + " is longer than the modulus");
    part[i] = *v;
  }
  // Ending exactly at the end of the sequence rules out further elements, such as the list of
  // additional primes.
  Need(r.Consumed() == seq->n, where, "RSA private key with more than two primes or trailing data");
  Need(Equal(part[0], n, len), where, "RSA private key's modulus differs from its public key");
  Need(Equal(part[1], e, elen), where, "RSA private key's public exponent differs from its public key");
  Need(ProductIs(part[3], part[4], part[0]), where, "RSA private key's primes do not make its modulus");
}

void CheckPair(const KeyPairRec& k, const std::string& where) {
  switch (k.alg) {
    case KeyAlg::None:
      Need(k.priv.empty() && k.pub.empty(), where, "key material without an algorithm");
      return;
    case KeyAlg::Rsa: return CheckRsa(k, where);
    case KeyAlg::Sm2: return CheckSm2(k, where);
  }
}

void CheckPin(const PinRec& p, const std::string& where) {
  Need(p.maxRetry >= 1 && p.maxRetry <= 255, where,
       "PIN retry count " + std::to_string(p.maxRetry) + " outside 1-255");
  Need(p.remaining <= p.maxRetry, where, "more PIN tries left than allowed");
}

void CheckAttrs(const ObjAttrs& a, const std::string& where) {
  // Listed names carry the identifier's length in one byte.
  Need(a.id.size() <= 255, where, "identifier longer than 255 bytes");
}

// Names of one list: present, within their limit, each once.
template <class T>
void CheckNames(const std::vector<T>& v, std::size_t max, const std::string& where, const char* what) {
  std::set<std::string> seen;
  for (const auto& e : v) {
    // The limit is inclusive and counts bytes, not characters.
    Need(!e.name.empty() && e.name.size() <= max, where, std::string(what) + " name of " +
                                                             std::to_string(e.name.size()) + " bytes");
    Need(seen.insert(e.name).second, where, std::string(what) + " '" + e.name + "' twice");
  }
}

// Tracks object numbers across a whole device. A valid number lies from 1 to next - 1, so with
// next 5 the numbers 1 to 4 pass, once each, and the counter itself is never already in use.
class UidSet {
 public:
  UidSet(std::uint64_t next, const std::string& where) : next_(next), where_(where) {}
  void Add(std::uint64_t uid) {
    Need(uid != 0 && uid < next_, where_, "object number " + std::to_string(uid) + " out of range");
    Need(seen_.insert(uid).second, where_, "object number " + std::to_string(uid) + " twice");
  }

 private:
  std::uint64_t next_;
  std::string where_;
  std::set<std::uint64_t> seen_;
};

void CheckContainer(const ContainerRec& c, const std::string& where) {
  // This must precede the lookup below, where the type is used as an index into kAlgOf.
  Need(c.type <= SKF_CONTAINER_ECC, where, "container type " + std::to_string(c.type));
  CheckPair(c.sign, where + " signature pair");
  CheckPair(c.enc, where + " encryption pair");
  // A container holds keys of its type only.
  static const KeyAlg kAlgOf[] = {KeyAlg::None, KeyAlg::Rsa, KeyAlg::Sm2};
  // Pairs that are not present are skipped, so a container may lack either pair or both. For
  // present ones, type 1 calls for Rsa and type 2 for Sm2.
  for (const KeyPairRec* k : {&c.sign, &c.enc})
    Need(!k->Present() || k->alg == kAlgOf[c.type], where, "key of another algorithm than the container's type");
  Need(c.signCert.size() <= kMaxCertLen && c.encCert.size() <= kMaxCertLen, where, "certificate too long");
  CheckAttrs(c.attrs, where);
  Need(c.attrs.n1 < kMaxContainers, where, "container number " + std::to_string(c.attrs.n1));
}

// Takes uids by reference, because applications, files and containers draw on one set of numbers
// and a clash between two applications must be found too.
void CheckApp(const AppRec& a, const std::string& where, UidSet& uids) {
  uids.Add(a.uid);
  CheckPin(a.admin, where + " administrator PIN");
  CheckPin(a.user, where + " user PIN");
  CheckNames(a.files, kMaxFileName, where, "file");
  CheckNames(a.containers, kMaxContainerName, where, "container");
  for (const auto& f : a.files) {
    uids.Add(f.uid);
    CheckAttrs(f.attrs, where + " file '" + f.name + "'");
  }
  // Container numbers, unlike object numbers, need to be unique only within their application, so
  // this set starts empty for each one.
  std::set<std::uint8_t> numbers;
  for (const auto& c : a.containers) {
    uids.Add(c.uid);
    std::string cw = where + " container '" + c.name + "'";
    CheckContainer(c, cw);
    Need(numbers.insert(c.attrs.n1).second, cw, "container number used twice");
  }
}

}  // namespace

// Throws FormatError at the first rule broken and changes nothing in the record. The where text
// grows on the way down, so a message names the device, application and container or file
// concerned.
void CheckDevice(const DeviceRec& d) {
  const std::string where = "device '" + d.name + "'";
  Need(ValidDeviceName(d.name), where, "invalid device name");
  // The sizes of the DEVINFO fields they are reported in.
  Need(d.label.size() <= kMaxLabel, where, "label longer than 31 bytes");
  Need(d.serial.size() <= 32, where, "serial number longer than 32 bytes");
  Need(d.manufacturer.size() <= 63 && d.issuer.size() <= 63, where, "manufacturer or issuer longer than 63 bytes");
  // Device authentication runs a 16-byte-key block cipher in ECB.
  Need(d.devAuthAlg == SGD_SM1_ECB || d.devAuthAlg == SGD_SSF33_ECB || d.devAuthAlg == SGD_SMS4_ECB, where,
       "device authentication algorithm " + Hex(d.devAuthAlg));
  Need(d.authKey.size() == 16, where, "device authentication key " + Size(d.authKey.size(), 16));
  Need(d.totalSpace <= kMaxTotalSpace, where, "space of " + std::to_string(d.totalSpace) + " bytes");
  Need(d.UsedSpace() <= d.totalSpace, where, "holds more than its space");
  CheckNames(d.apps, kMaxAppName, where, "application");
  // Created outside the loop so that it remembers the numbers of the applications already checked.
  UidSet uids(d.nextUid, where);
  for (const auto& a : d.apps) CheckApp(a, where + " application '" + a.name + "'", uids);
}

}  // namespace skfsim
