/*
 * Builds RSA public keys and signatures, whole and damaged, and checks what load_public_key and
 * verify make of them. The tests share one 2048-bit key: its modulus and DER bytes are taken
 * apart, rebuilt with one fault or one harmless change, and wrapped as PEM again. Loading is
 * judged by the exact refusal text or by equality with the plainly loaded key, verifying by its
 * yes or no.
 */
#include "ks_core/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/test_keys.hpp"

namespace {

using namespace ks_core::signature;
using ks_test::der_integer;
using ks_test::pem_of;
using ks_test::rsa_numbers;
using ks_test::spki;
using ks_test::TestKey;
using ks_test::tlv;

// The static key is made on the first call and kept, so the tests that use it work on the same
// modulus and pay for key generation once.
const TestKey& key2048() {
  static const TestKey key = TestKey::rsa(2048);
  return key;
}

// Turns a refusal into text that a table row can be compared with. Only std::invalid_argument is
// caught, so an error of another type escapes and fails the test. A key that loads gives "loaded",
// which matches none of the expected messages.
std::string refusal(const std::string& pem) {
  try {
    load_public_key(pem);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "loaded";
}

TEST(Signature, ReadsEveryLayoutOfOnePemBlockAlike) {
  const std::string pem = key2048().pem();
  const RsaPublicKey key = load_public_key(pem);
  EXPECT_EQ(key.size(), 256u);
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string one_line = pem;
  // The body runs from just after the header's newline up to the end marker, so its own newlines
  // are still in it until the erase below.
  const auto body_start = one_line.find('\n') + 1;
  const auto body_end = one_line.find("-----END");
  std::string body = one_line.substr(body_start, body_end - body_start);
  std::erase(body, '\n');
  one_line = "-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY-----";
  std::string spaced = pem;
  // Ten characters in is two past a group of four, so the blank and tab split a base64 group
  // instead of falling between two.
  spaced.insert(body_start + 10, " \t");
  for (const std::string& variant : {crlf, "\n\n" + pem + "\n\n", one_line, spaced,
                                     std::string(pem).insert(body_start, "\n\n")})
    EXPECT_EQ(load_public_key(variant), key) << variant;
}

TEST(Signature, RefusesEachFaultWithItsMessage) {
  const TestKey& rsa = key2048();
  const std::string pem = rsa.pem();
  const std::string der = rsa.der();
  const std::string n = rsa.modulus();
  // The length 3 is spelled out because the exponent's bytes hold a zero, at which a plain C
  // string would end.
  const std::string numbers = rsa_numbers(n, std::string("\x01\x00\x01", 3));
  // This is the content of the outer SEQUENCE without its header, so that rows can put a faulty
  // header of their own before it. The single zero byte in front of the numbers is the BIT
  // STRING's count of unused bits.
  const std::string info = ks_test::RSA_ALGORITHM + tlv(0x03, std::string(1, '\0') + numbers);
  const std::string body_start = "-----BEGIN PUBLIC KEY-----\n";
  const std::string no_null_alg("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 13);
  std::string bare_modulus = n;  // its first byte has the high bit set
  // Each row pairs a key with the refusal it must get. The outer header rows show the length
  // rules: 0x80 gives no length, 0x85 announces five length bytes, 0x82 followed by one byte lacks
  // its second, and 0x0123 claims 291 bytes where info has 290. Two blocks in a row pass as one
  // block, since the outer markers fit, and fail only at base64.
  const struct {
    std::string pem;
    std::string message;
  } cases[] = {
      {"# my key\n" + pem, "a trusted key is not a PEM PUBLIC KEY block"},
      {pem + "trailing words", "a trusted key is not a PEM PUBLIC KEY block"},
      {pem_of(rsa_numbers(n, "\x03"), "RSA PUBLIC KEY"), "a trusted key is not a PEM PUBLIC KEY block"},
      {body_start + "MII-\n-----END PUBLIC KEY-----", "a trusted key is not base64: "},
      {body_start + "MIIB.\n-----END PUBLIC KEY-----", "a trusted key is not base64: "},
      {body_start + "MII\xc3\xa9\n-----END PUBLIC KEY-----", "a trusted key is not base64: "},
      {body_start + "MIIBIj\n-----END PUBLIC KEY-----", "a trusted key is not base64: "},
      {body_start + "MIIBIg==MIIB\n-----END PUBLIC KEY-----", "a trusted key is not base64: "},
      {pem + pem, "a trusted key is not base64: "},
      {"-----BEGIN PUBLIC KEY----------END PUBLIC KEY-----", "a trusted key is not DER: expected tag 0x30"},
      {TestKey::elliptic().pem(), "a trusted key is not an RSA public key"},
      {TestKey::rsa_pss().pem(), "a trusted key is not an RSA public key"},
      {pem_of(tlv(0x30, no_null_alg + tlv(0x03, std::string(1, '\0') + numbers))),
       "a trusted key is not an RSA public key"},
      {pem_of(tlv(0x30, ks_test::RSA_ALGORITHM + tlv(0x03, "\x01" + numbers))),
       "a trusted key's BIT STRING has unused bits"},
      {pem_of(tlv(0x30, ks_test::RSA_ALGORITHM + tlv(0x03, ""))), "a trusted key's BIT STRING has unused bits"},
      {pem_of(std::string("\x30\x80", 2) + info), "a trusted key is not DER: bad length"},
      {pem_of(std::string("\x30\x85\x00\x00\x00\x01\x22", 7) + info), "a trusted key is not DER: bad length"},
      {pem_of(std::string("\x30\x82\x01", 3)), "a trusted key is not DER: bad length"},
      {pem_of(std::string("\x30\x82\x01\x23", 4) + info), "a trusted key is not DER: truncated"},
      {pem_of(der + std::string(1, '\0')), "a trusted key is not DER: bytes after the end"},
      {pem_of(spki(tlv(0x30, der_integer(n) + der_integer("\x03") + der_integer("\x03")))),
       "a trusted key is not DER: bytes after the end"},
      {pem_of(spki(tlv(0x30, tlv(0x02, bare_modulus) + der_integer("\x03")))),
       "a trusted key holds a number that is not positive"},
      {pem_of(spki(tlv(0x30, der_integer(n) + tlv(0x02, std::string(1, '\0'))))),
       "a trusted key holds a number that is not positive"},
      {pem_of(spki(tlv(0x30, der_integer(n) + tlv(0x02, "")))), "a trusted key holds a number that is not positive"},
      {TestKey::rsa(1024).pem(), "an RSA key of 1024 bits; at least 2048 are needed"},
      {pem_of(spki(rsa_numbers(n, "\x01"))), "an RSA public exponent of 1; it must be odd and at least 3"},
      {pem_of(spki(rsa_numbers(n, "\x02"))), "an RSA public exponent of 2; it must be odd and at least 3"},
      {pem_of(spki(rsa_numbers(n, "\x04"))), "an RSA public exponent of 4; it must be odd and at least 3"},
  };
  // A message ending in ": " is compared as a prefix, because the detail that follows it is not
  // pinned down here. The others must match to the last character.
  for (const auto& c : cases) {
    const std::string got = refusal(c.pem);
    if (c.message.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.message)) << got;
    else
      EXPECT_EQ(got, c.message) << c.pem;
  }
}

// Encodings that strict DER would forbid still load, and must give a key equal to the plainly
// encoded one, so equality rests on the numbers and not on their bytes.
TEST(Signature, AcceptsLooseLengthsLeadingZerosAndAnyOddExponent) {
  const TestKey& rsa = key2048();
  const std::string n = rsa.modulus();
  const std::string info_content = rsa.der().substr(4);  // after 30 82 01 22
  ASSERT_EQ(info_content.size(), 0x122u);
  const RsaPublicKey key = load_public_key(rsa.pem());
  // 0x83 announces three length bytes, 00 01 22, which is 290 again with a needless leading zero.
  EXPECT_EQ(load_public_key(pem_of(std::string("\x30\x83\x00\x01\x22", 5) + info_content)), key);
  // The modulus gets two leading zero bytes where one is enough to keep it positive.
  EXPECT_EQ(load_public_key(pem_of(spki(tlv(0x30, tlv(0x02, std::string(2, '\0') + n) + der_integer(std::string("\x01\x00\x01", 3)))))),
            key);
  for (const std::string& exponent : {std::string("\x03"), std::string("\x01\x00\x01", 3)})
    EXPECT_NO_THROW(load_public_key(pem_of(spki(rsa_numbers(n, exponent)))));
  // The size follows the modulus's bit length: 2049 bits take 257 bytes.
  const std::string three("\x03");
  // The modulus is 256 bytes with its top bit set, so a 0x01 in front makes 8 * 256 + 1 = 2049
  // bits, which round up to 257 bytes. This modulus and the next are made up, so they test loading
  // alone.
  EXPECT_EQ(load_public_key(pem_of(spki(rsa_numbers(std::string("\x01") + n, three)))).size(), 257u);
  EXPECT_EQ(load_public_key(pem_of(spki(rsa_numbers(std::string(512, '\xff'), three)))).size(), 512u);
}

// Near misses must fail for one reason each, so every refused row keeps the rest of a good
// signature or block, or is a plain number of the full length or an empty string.
TEST(Signature, VerifiesOnlyTheGenuineBlock) {
  const TestKey& rsa = key2048();
  const RsaPublicKey key = load_public_key(rsa.pem());
  const std::string message = "the index document";
  const std::string good = rsa.sign(message);
  EXPECT_TRUE(verify(key, good, message));
  std::string flipped = good;
  flipped[100] ^= 1;
  std::string other = message;
  other[0] = 'T';
  const std::string n = key.modulus();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  const std::string hash(reinterpret_cast<const char*>(digest), sizeof digest);
  // Lays out a PKCS #1 v1.5 block of exactly 256 bytes: 00 01, the ff padding, a 00, info and the
  // 32-byte hash. The padding takes up what info leaves: 19 bytes of info give 256 - 3 - 19 - 32 =
  // 202.
  const auto block = [&](const std::string& info) {
    return std::string("\x00\x01", 2) + std::string(256 - 3 - info.size() - 32, '\xff') + std::string(1, '\0') + info +
           hash;
  };
  const std::string sha1_info("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
  const std::string no_null_info("\x30\x2f\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20", 17);
  const std::string right_info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // This is the control for the hand-made blocks: it shows that block and raw_sign give a
  // signature that verifies, so the two refused blocks below fail because of their info alone.
  EXPECT_TRUE(verify(key, rsa.raw_sign(block(right_info)), message));
  // Dropping the first byte or adding a zero changes the length, and the added zero does so
  // without changing the number. The modulus itself and 256 bytes of ff are numbers outside the
  // range below the modulus.
  const struct {
    std::string signature;
    std::string message;
  } cases[] = {
      {flipped, message},
      {good, other},
      {good.substr(1), message},
      {std::string(1, '\0') + good, message},
      {"", message},
      {std::string(256, '\0'), message},
      {n, message},
      {std::string(256, '\xff'), message},
      {rsa.raw_sign(block(sha1_info)), message},
      {rsa.raw_sign(block(no_null_info)), message},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(key, c.signature, c.message));
}

}  // namespace
