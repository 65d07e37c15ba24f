// Block ciphers of session keys: the algorithm table (standard and vendor
// identifiers), streaming encryption and decryption with the padding of
// BLOCKCIPHERPARAM, and the CBC-MAC.
#pragma once

#include "crypto.h"
#include "error.h"

namespace skfsim {

struct CipherSpec {
  ULONG alg;            // identifier as given to SKF_SetSymmKey
  crypto::BlockAlg cipher;
  std::size_t keyLen;
  std::size_t blockLen;
  bool cbc;  // the identifier names CBC mode
};

// The algo of an identifier, or throws SAR_NOTSUPPORTYETERR (unknown
// identifier, SM1, SSF33 without the stand-in, CFB/OFB).
const CipherSpec& LookupCipher(ULONG alg, bool ssf33StandIn);

// One streaming operation (encrypt, decrypt or MAC) of a key.
class CipherStream {
 public:
  enum class Kind { Encrypt, Decrypt, Mac };

  CipherStream(const CipherSpec& algo, const SecureBytes& key, Kind kind,
               const BLOCKCIPHERPARAM& param);
  CipherStream(const CipherStream& o);
  CipherStream& operator=(const CipherStream&) = delete;

  // Runs the next step on this state: complete blocks of in (Update), or
  // in followed by the end of the data (Final). The MAC gives output only
  // at the end.
  SecureBytes Step(const std::uint8_t* in, std::size_t n, bool final);

 private:
  SecureBytes Crypt(const std::uint8_t* in, std::size_t n);

  const CipherSpec& spec_;
  Kind kind_;
  bool padding_;
  crypto::BlockCipher cipher_;
  SecureBytes pending_;
  SecureBytes lastBlock_;  // MAC
};

// Fills *pulLen / out as the SKF length convention says: nullptr out asks
// for the size; a short buffer gets SAR_BUFFER_TOO_SMALL. Returns true when
// the data were copied out.
bool PutOut(const std::uint8_t* data, std::size_t n, BYTE* out, ULONG* pulLen);

// One-shot ECB without padding (device authentication, key envelopes).
SecureBytes EcbCrypt(const CipherSpec& algo, const SecureBytes& key, bool encrypt,
                     const std::uint8_t* in, std::size_t n);

}  // namespace skfsim
