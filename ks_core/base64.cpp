/*
 * Decodes base64 strictly by checking the whole text first and leaving only the bit work to
 * OpenSSL. decode_base64() reports the first broken rule as a Base64Error, and strict_base64()
 * turns that error into an empty optional.
 */
#include "ks_core/base64.hpp"

#include <openssl/evp.h>

namespace ks_core {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string decode_base64(std::string_view text) {
  // Counting stops at 3, enough to tell too many from the 2 allowed. A fourth "=" falls into the
  // data and is reported there by its offset.
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  const std::size_t data = text.size() - pads;
  for (std::size_t i = 0; i < data; ++i) {
    const char c = text[i];
    if (c == '=') throw Base64Error("\"=\" before the end, at offset " + std::to_string(i));
    if (!in_alphabet(c)) {
      const auto byte = static_cast<unsigned char>(c);
      // Printable characters are quoted and others given by number, so a line feed reads as "the
      // byte 10" and a space as "the byte 32".
      throw Base64Error((byte < 0x80 && byte > 0x20 && byte != 0x7f
                             ? "the character '" + std::string(1, c) + "'"
                             : "the byte " + std::to_string(byte)) +
                        " at offset " + std::to_string(i) + " is not in the alphabet");
    }
  }
  if (pads > 2) throw Base64Error("more \"=\" than a group can hold");
  if (text.size() % 4 != 0)
    throw Base64Error(pads > 0 ? "\"=\" does not complete a group of four"
                               : "the last group holds " + std::to_string(text.size() % 4) + " of 4 characters");
  if (pads > 0 && data % 4 < 2) throw Base64Error("\"=\" at the start of a group");
  if (text.empty()) return std::string();
  // Checked whole above: OpenSSL's reader alone would pass blanks and count
  // the padding as bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) throw Base64Error("not base64");
  // OpenSSL returns 3 bytes for each group, padding included. "QQ==" gives 3 with pads at 2, which
  // leaves the single byte "A".
  out.resize(static_cast<std::size_t>(written) - pads);
  return out;
}

std::optional<std::string> strict_base64(std::string_view text) {
  try {
    return decode_base64(text);
  } catch (const Base64Error&) {
    return std::nullopt;
  }
}

}  // namespace ks_core
