/*
 * Builds keys along two routes. By hand, big-endian number bytes pass through der_integer and
 * rsa_numbers into spki, and pem_of turns the result into text, so a test can encode a modulus and
 * exponent that belong to no real key. TestKey instead has OpenSSL generate and encode a pair, and
 * the bytes from its modulus() can be fed into the first route. The strings carry binary data,
 * zero bytes included, so their size counts and not a terminator.
 */
#pragma once
// RSA and other key pairs made at test time with OpenSSL, their public
// halves as PEM and DER, signatures, and hand-built DER for the keys a
// generator would not make.

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_test {

// Big-endian without leading zeros; the number zero gives an empty string, which der_integer turns
// back into a single zero byte.
inline std::string bn_bytes(const BIGNUM* n) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// One DER element: the tag, the shortest length form, the content.
inline std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string digits;
    // Peels off the lowest byte and puts it in front, which leaves big-endian order without
    // leading zeros. 300 is 0x012c, so the digits are 01 2c.
    for (std::size_t left = n; left > 0; left >>= 8) digits.insert(digits.begin(), static_cast<char>(left & 0xff));
    // The high bit marks the long form and the low bits count the digits that follow: a length of
    // 300 is written 82 01 2c.
    out += static_cast<char>(0x80 | digits.size());
    out += digits;
  }
  out += content;
  return out;
}

// A positive INTEGER's DER content for big-endian bytes.
inline std::string der_integer(std::string bytes) {
  // DER integers are signed, so a first byte of 0x80 or above would read as negative without a
  // zero before it: 80 becomes 02 02 00 80. Leading zeros already in `bytes` are kept.
  if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return tlv(0x02, bytes);
}

// The length is given because the bytes end in a zero, which construction from a bare C string
// would drop.
inline const std::string RSA_ALGORITHM("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);

// A SubjectPublicKeyInfo of rsaEncryption around the RSAPublicKey `numbers`.
inline std::string spki(std::string_view numbers) {
  // A BIT STRING's content starts with the number of unused bits in its last byte, here none;
  // hence the zero byte before the numbers.
  return tlv(0x30, RSA_ALGORITHM + tlv(0x03, std::string(1, '\0') + std::string(numbers)));
}

inline std::string rsa_numbers(const std::string& modulus, const std::string& exponent) {
  return tlv(0x30, der_integer(modulus) + der_integer(exponent));
}

inline std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun: 32 bytes give 44. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// A PEM block of the label around the DER bytes, in lines of 64.
inline std::string pem_of(std::string_view der, std::string_view label = "PUBLIC KEY") {
  const std::string b64 = base64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // substr stops at the end of the text, so the last line may be shorter; a length that is a
  // multiple of 64 leaves no blank line.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// Copies share one EVP_PKEY, freed with the last of them.
class TestKey {
 public:
  explicit TestKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {
    // The factories below pass on whatever OpenSSL returned, so a failed generation surfaces here
    // as an exception.
    if (!key) throw std::runtime_error("no key made");
  }
  static TestKey rsa(unsigned bits = 2048) { return TestKey(EVP_RSA_gen(bits)); }
  static TestKey elliptic() { return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
  static TestKey rsa_pss() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // A failed step leaves `key` null, which the constructor turns into the exception.
    if (EVP_PKEY_keygen_init(context.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) == 1)
      EVP_PKEY_generate(context.get(), &key);
    return TestKey(key);
  }

  std::string der() const {
    // Starting from null makes i2d_PUBKEY allocate the buffer itself, so it has to be released
    // with OPENSSL_free.
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
  }
  std::string pem() const { return pem_of(der()); }

  std::string number(const char* name) const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &n);
    std::string out = bn_bytes(n);
    BN_free(n);
    return out;
  }
  std::string modulus() const { return number(OSSL_PKEY_PARAM_RSA_N); }

  // RSASSA-PKCS1-v1_5 with SHA-256, by OpenSSL.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t length = 0;
    // With no output buffer this only reports the largest size a signature may have; the second
    // call signs and sets the true length, to which the string is then cut.
    EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    std::string out(length, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    out.resize(length);
    return out;
  }

  // The private operation on a block built by hand, padded to the key's size.
  std::string raw_sign(std::string_view block) const {
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()), nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* context = BN_CTX_new();
    // s = m^d mod n, with no padding or hashing added. A block whose number is not below n is
    // reduced, so the public operation would not give it back.
    BN_mod_exp(s, m, d, n, context);
    std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    // The result can be shorter than the modulus; zeros are put in front to fill it, to 256 bytes
    // for a 2048-bit key.
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_CTX_free(context);
    BN_free(s);
    BN_free(m);
    BN_free(d);
    BN_free(n);
    return out;
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The catalogue's signed envelope of `payload` under `key`.
inline std::string envelope(std::string_view payload, const TestKey& key) {
  // The signature covers the raw payload, not its base64 text. Base64 has no quotes or
  // backslashes, so the JSON needs no escaping.
  return "{\"format\": 1, \"payload\": \"" + base64(payload) + "\", \"signature\": \"" +
         base64(key.sign(payload)) + "\"}";
}

}  // namespace ks_test
