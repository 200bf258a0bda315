/*
 * Reads an RSA public key out of PEM text and checks signatures under it. The reader strips the
 * armour, decodes the base64 and walks the DER from the outside in, each step handing a view of
 * the same buffer to the next, until the two numbers are copied into the key. The key's
 * constructor then applies the limits on modulus and exponent, and verification relies on them
 * when it sizes its block. An unusable key is an exception, while a signature that does not fit is
 * just false.
 */
#include "ks_core/signature.hpp"

#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <stdexcept>

#include "ks_core/base64.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::signature {
namespace {

constexpr std::string_view PEM_HEADER = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view PEM_FOOTER = "-----END PUBLIC KEY-----";
constexpr unsigned char SEQUENCE = 0x30;
constexpr unsigned char INTEGER = 0x02;
constexpr unsigned char BIT_STRING = 0x03;
// The length is given because the bytes hold a zero, at which a view made from the bare literal
// would stop.
constexpr std::string_view RSA_ALGORITHM("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);
constexpr std::string_view SHA256_DIGEST_INFO(
    "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn from_bytes(std::string_view bytes) {
  Bn n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!n) throw std::bad_alloc();
  return n;
}

std::string decimal(std::string_view bytes) {
  const Bn n = from_bytes(bytes);
  char* text = BN_bn2dec(n.get());
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string without_leading_zeros(std::string bytes) {
  const auto first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// Right only without leading zeros: 256 bytes starting with 0x80 give 255 * 8 + 8 = 2048, starting
// with 0x7f they give 2047.
std::size_t bit_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  unsigned top = static_cast<unsigned char>(bytes.front());
  std::size_t bits = 0;
  while (top != 0) {
    ++bits;
    top >>= 1;
  }
  return (bytes.size() - 1) * 8 + bits;
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

struct Element {
  std::string_view content;
  std::string_view rest;
};

// Splits the first tag-length-value off `data`. Both results are views into it, so the buffer must
// outlive them.
Element element(std::string_view data, unsigned char tag) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != tag) {
    static constexpr char HEX[] = "0123456789abcdef";
    refuse(std::string("a trusted key is not DER: expected tag 0x") + HEX[tag >> 4] + HEX[tag & 15]);
  }
  const auto first = static_cast<unsigned char>(data[1]);
  std::size_t length = first;
  std::size_t head = 2;
  // Long form: the low seven bits count the length bytes that follow, so 82 01 0a means 266 with a
  // head of 4. A count of 0, the indefinite form, is not DER.
  if (first & 0x80) {
    const std::size_t count = first & 0x7f;
    if (count < 1 || count > 4 || data.size() < 2 + count) refuse("a trusted key is not DER: bad length");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(data[2 + i]);
    head += count;
  }
  // The checks above keep `head` within the data, so the subtraction cannot wrap.
  if (length > data.size() - head) refuse("a trusted key is not DER: truncated");
  return {data.substr(head, length), data.substr(head + length)};
}

std::string_view only(std::string_view data, unsigned char tag) {
  const Element read = element(data, tag);
  if (!read.rest.empty()) refuse("a trusted key is not DER: bytes after the end");
  return read.content;
}

// A positive INTEGER's content, as big-endian bytes without leading zeros.
std::string positive(std::string_view content) {
  // A set top bit makes a DER integer negative, which is why a modulus with its top bit set comes
  // with a zero byte in front, dropped below.
  if (content.empty() || (static_cast<unsigned char>(content[0]) & 0x80))
    refuse("a trusted key holds a number that is not positive");
  std::string number = without_leading_zeros(std::string(content));
  if (number.empty()) refuse("a trusted key holds a number that is not positive");
  return number;
}

// The block a genuine signature of `message` decodes to.
std::string encoded(std::string_view message, std::size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  std::string block;
  block.reserve(size);
  block += '\x00';
  block += '\x01';
  // The other parts take 2 + 1 + 19 + 32 = 54 bytes, so a 256-byte key gets 202 bytes of padding.
  // MIN_KEY_BITS keeps the subtraction from wrapping.
  block.append(size - 54, '\xff');
  block += '\x00';
  block += SHA256_DIGEST_INFO;
  block.append(reinterpret_cast<const char*>(digest), sizeof digest);
  return block;
}

// The text with every white-space character removed, wherever it stands.
std::string without_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = ks_sdk::pytext::utf8_sequence(text, i, code_point);
    // A byte that starts no readable sequence is kept, so the base64 decoder gets to see it.
    if (length == 0) {
      out += text[i++];
      continue;
    }
    if (!ks_sdk::pytext::is_space(code_point)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

RsaPublicKey::RsaPublicKey(std::string modulus, std::string exponent)
    : modulus_(without_leading_zeros(std::move(modulus))), exponent_(without_leading_zeros(std::move(exponent))) {
  const std::size_t bits = bit_length(modulus_);
  if (bits < MIN_KEY_BITS)
    refuse("an RSA key of " + std::to_string(bits) + " bits; at least " + std::to_string(MIN_KEY_BITS) +
           " are needed");
  const bool even = exponent_.empty() || (static_cast<unsigned char>(exponent_.back()) & 1) == 0;
  // With leading zeros gone, only a one-byte exponent can be below 3; 65537 is the three bytes 01
  // 00 01.
  if (even || (exponent_.size() == 1 && static_cast<unsigned char>(exponent_[0]) < 3))
    refuse("an RSA public exponent of " + (exponent_.empty() ? std::string("0") : decimal(exponent_)) +
           "; it must be odd and at least 3");
  // Rounded up: a modulus of 2049 bits needs 257 bytes.
  size_ = (bits + 7) / 8;
}

RsaPublicKey load_public_key(std::string_view pem) {
  const std::string text = ks_sdk::pytext::strip(pem);
  // Header and footer can share their five dashes, so a text of 45 characters could pass the first
  // two tests; the size test stops it before the subtraction below wraps.
  if (!text.starts_with(PEM_HEADER) || !text.ends_with(PEM_FOOTER) ||
      text.size() < PEM_HEADER.size() + PEM_FOOTER.size())
    refuse("a trusted key is not a PEM PUBLIC KEY block");
  const std::string body = without_spaces(
      std::string_view(text).substr(PEM_HEADER.size(), text.size() - PEM_HEADER.size() - PEM_FOOTER.size()));
  std::string der;
  try {
    der = decode_base64(body);
  } catch (const Base64Error& error) {
    std::throw_with_nested(std::invalid_argument(std::string("a trusted key is not base64: ") + error.what()));
  }
  const std::string_view info = only(der, SEQUENCE);
  if (!info.starts_with(RSA_ALGORITHM)) refuse("a trusted key is not an RSA public key");
  const std::string_view bits = only(info.substr(RSA_ALGORITHM.size()), BIT_STRING);
  // The first byte of a BIT STRING counts the unused bits at its end; a key fills whole bytes, so
  // it must be 0.
  if (bits.empty() || bits[0] != '\0') refuse("a trusted key's BIT STRING has unused bits");
  const std::string_view numbers = only(bits.substr(1), SEQUENCE);
  const Element modulus = element(numbers, INTEGER);
  const std::string_view exponent = only(modulus.rest, INTEGER);
  std::string n = positive(modulus.content);
  std::string e = positive(exponent);
  return RsaPublicKey(std::move(n), std::move(e));
}

bool verify(const RsaPublicKey& key, std::string_view signature, std::string_view message) {
  const std::size_t size = key.size();
  if (signature.size() != size) return false;
  const Bn s = from_bytes(signature);
  const Bn n = from_bytes(key.modulus());
  // Adding the modulus to a signature would give the same result below, so only the value under
  // the modulus is accepted.
  if (BN_cmp(s.get(), n.get()) >= 0) return false;
  const Bn e = from_bytes(key.exponent());
  std::unique_ptr<BN_CTX, CtxFree> context(BN_CTX_new());
  Bn m(BN_new());
  if (!context || !m || BN_mod_exp(m.get(), s.get(), e.get(), n.get(), context.get()) != 1) return false;
  std::string decoded(size, '\0');
  // Padded to the full size because the number drops the block's leading zero byte, which the
  // comparison expects.
  if (BN_bn2binpad(m.get(), reinterpret_cast<unsigned char*>(decoded.data()), static_cast<int>(size)) < 0)
    return false;
  const std::string expected = encoded(message, size);
  return CRYPTO_memcmp(decoded.data(), expected.data(), size) == 0;
}

}  // namespace ks_core::signature
