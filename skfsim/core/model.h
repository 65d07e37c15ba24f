// The stored state of one simulated device: device attributes,
// applications with their PINs, files and containers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace skfsim {

inline constexpr std::uint32_t kFormatVersion = 1;

// Limits a small smart key would have.
inline constexpr std::size_t kMaxAppName = 32;
inline constexpr std::size_t kMaxFileName = 32;
inline constexpr std::size_t kMaxContainerName = 64;
inline constexpr std::size_t kMaxApps = 8;
inline constexpr std::size_t kMaxFiles = 32;
inline constexpr std::size_t kMaxContainers = 10;  // kind-1 numbers are one digit
inline constexpr std::size_t kMaxCertLen = 8192;
inline constexpr std::size_t kMinPinLen = 6;
inline constexpr std::size_t kMaxPinLen = 16;
inline constexpr std::size_t kMaxLabel = 31;
inline constexpr std::uint32_t kMaxEccInput = 8192;        // one SM2 encryption
inline constexpr std::uint32_t kMaxBufferInput = 1u << 20;  // one cipher/hash call
inline constexpr unsigned kMinRsaBits = 1024;
inline constexpr unsigned kMaxRsaBits = 2048;
// The largest space a stored device may claim; with it the state file stays
// well below what the store reads.
inline constexpr std::uint32_t kMaxTotalSpace = 2u << 20;

struct PinRec {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 32> hash{};
  std::uint32_t maxRetry = 0;
  std::uint32_t remaining = 0;
  bool isDefault = true;  // never changed since the application was created
};

// Attributes carried by names on a kind-1 device (object-ID mode).
struct ObjAttrs {
  std::string label;
  std::string id;
  std::uint8_t n1 = 0;  // containers: the device's number; files: IsPrivate
  std::uint8_t n2 = 0;  // files: IsModifyable
};

struct FileRec {
  std::uint64_t uid = 0;
  std::string name;
  std::uint32_t readRights = 0;
  std::uint32_t writeRights = 0;
  SecureBytes data;  // fixed size, given at creation
  ObjAttrs attrs;
};

enum class KeyAlg : std::uint8_t { None = 0, Rsa = 1, Sm2 = 2 };

struct KeyPairRec {
  KeyAlg alg = KeyAlg::None;
  SecureBytes priv;  // RSA: DER RSAPrivateKey; SM2: the 32-byte scalar
  Bytes pub;         // RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB image
  bool Present() const { return alg != KeyAlg::None; }
};

struct ContainerRec {
  std::uint64_t uid = 0;
  std::string name;
  ObjAttrs attrs;
  std::uint32_t type = 0;  // 0 empty, 1 RSA, 2 ECC
  KeyPairRec sign;
  KeyPairRec enc;
  Bytes signCert;
  Bytes encCert;
};

struct AppRec {
  std::uint64_t uid = 0;
  std::string name;
  PinRec admin;
  PinRec user;
  std::uint32_t createRights = 0;
  std::vector<FileRec> files;
  std::vector<ContainerRec> containers;
};

struct DeviceRec {
  std::string name;
  std::uint64_t instanceId = 0;  // random, tells a re-created device apart
  std::string label;
  std::string serial;
  std::string manufacturer = "ZEMO DOVI";
  std::string issuer = "ZEMO DOVI simulated smart key";
  std::uint8_t hwMajor = 1, hwMinor = 0, fwMajor = 1, fwMinor = 0;
  std::uint32_t devAuthAlg = 0x00000401;  // SM4 ECB
  SecureBytes authKey;
  bool present = true;
  std::uint32_t presenceGen = 1;  // bumped by every removal: old handles die
  bool doviAnswers = true;
  std::array<std::uint32_t, 3> kind{0x11, 0, 0};
  bool ssf33StandIn = false;
  std::uint32_t totalSpace = 1u << 20;
  std::uint64_t nextUid = 1;
  std::vector<AppRec> apps;

  std::uint64_t NewUid() { return nextUid++; }
  std::uint32_t UsedSpace() const;
  AppRec* FindApp(std::uint64_t uid);
  AppRec* FindApp(const std::string& appName);
};

FileRec* FindFile(AppRec& app, std::uint64_t uid);
ContainerRec* FindContainer(AppRec& app, std::uint64_t uid);

// Stored form: magic, version, fields, SHA-256 of all before it.
SecureBytes Serialize(const DeviceRec& dev);
// Throws FormatError on a damaged or unknown image, and on one whose
// fields a device could not hold (CheckDevice).
DeviceRec Parse(const std::uint8_t* p, std::size_t n);

// Throws FormatError naming the first field of the wrong size or out of
// range: key material of the wrong length for its algorithm, an RSA key
// whose parts disagree with its bit length or its public blob, PIN counters,
// names, the device key. A checksum only shows that nothing changed by
// accident; what the code later relies on is checked here.
void CheckDevice(const DeviceRec& dev);

}  // namespace skfsim
