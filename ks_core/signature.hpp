#pragma once
// Whether a byte string is the RSASSA-PKCS1-v1_5 / SHA-256 signature of a
// message under one RSA public key, and the reader of such a key from PEM.
// Verification builds the one block a genuine signature decodes to and
// compares it whole: nothing is parsed out of the decoded block, so the
// forgeries that live in such parsing have no code to act on.

#include <cstddef>
#include <string>
#include <string_view>

namespace ks_core::signature {

// The shortest modulus, in bits, a key may have.
inline constexpr std::size_t MIN_KEY_BITS = 2048;

// An RSA public key; the numbers are held as big-endian bytes without
// leading zeros.
class RsaPublicKey {
 public:
  // std::invalid_argument for a modulus under MIN_KEY_BITS bits, then for an
  // exponent below 3 or even.
  RsaPublicKey(std::string modulus, std::string exponent);

  const std::string& modulus() const { return modulus_; }
  const std::string& exponent() const { return exponent_; }
  // The modulus in bytes, the length of every signature the key makes.
  std::size_t size() const { return size_; }
  bool operator==(const RsaPublicKey& other) const {
    return modulus_ == other.modulus_ && exponent_ == other.exponent_;
  }

 private:
  std::string modulus_;
  std::string exponent_;
  std::size_t size_ = 0;
};

// The RSA key of a PEM block labelled PUBLIC KEY (a SubjectPublicKeyInfo);
// std::invalid_argument for anything else, another kind of key included.
RsaPublicKey load_public_key(std::string_view pem);

// True when `signature` is the key's signature of `message`; every mismatch
// is false, never an error.
bool verify(const RsaPublicKey& key, std::string_view signature, std::string_view message);

}  // namespace ks_core::signature
