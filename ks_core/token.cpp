/*
 * Makes, stores and checks the single secret string of an installation. ensure_token either reads
 * the file back, refusing text that is not UTF-8 or is blank, or draws a new token and creates the
 * file exclusively; both ways end with the file restricted to its owner. Refusals by the system
 * leave as filesystem_error with the path attached, while token_is_valid works on strings alone
 * and touches no file.
 */
#include "ks_core/token.hpp"

#include "ks_sdk/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ks_core {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Python's str.strip() without arguments, for the ASCII range.
std::string_view strip(std::string_view text) {
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c < 0xe0) {
      // Starting at 0xc2 leaves out 0xc0 and 0xc1, which could only spell ASCII in two bytes. For
      // C3 A9, code starts as 3 and ends as (3 << 6) | 0x29 = 0xe9.
      extra = 1, code = c & 0x1f;
    } else if (c >= 0xe0 && c < 0xf0) {
      extra = 2, code = c & 0x0f;
    } else if (c >= 0xf0 && c < 0xf5) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, which
    // is below 0x800.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void restrict_mode(const fs::path& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) fail("cannot restrict the token file", path, errno);
}

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read the token file", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the error of the read is kept first.
      const int error = errno;
      ::close(fd);
      fail("cannot read the token file", path, error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

fs::path token_path(const fs::path& install_dir) { return install_dir / TOKEN_FILE_NAME; }

std::string new_token() {
  unsigned char bytes[TOKEN_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : bytes) {
    // Bits already written drift upwards and fall off the top; at most 12 are ever pending, so 32
    // bits are enough.
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(ALPHABET[(bits >> held) & 0x3f]);
    }
  }
  // 32 bytes are 256 bits: 42 characters take 252 of them, and the last 4 are shifted left by 2 to
  // fill a 43rd. No padding is added.
  if (held > 0) out.push_back(ALPHABET[(bits << (6 - held)) & 0x3f]);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

std::string ensure_token(const fs::path& install_dir) {
  const fs::path path = token_path(install_dir);
  std::error_code ignored;
  // A failed look counts as no regular file, so control goes on to the exclusive creation below,
  // and a directory of that name is reported from there.
  if (fs::is_regular_file(path, ignored)) {
    const std::string text = read_whole(path);
    if (!is_utf8(text)) {
      throw std::runtime_error("token file is not UTF-8 text: " + path.string());
    }
    const std::string_view token = strip(text);
    if (token.empty()) throw TokenError("token file is empty: " + path.string());
    restrict_mode(path);
    return std::string(token);
  }
  const std::string token = new_token();
  fs::create_directories(install_dir);
  try {
    ks_sdk::create_file_exclusively(path, token);
  } catch (const fs::filesystem_error& error) {
    fail("cannot create the token file", path, error.code().value());
  }
  restrict_mode(path);
  return token;
}

bool token_is_valid(const std::optional<std::string_view>& presented, std::string_view expected) {
  if (!presented || presented->empty()) return false;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (presented->size() != expected.size()) return false;
  return CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

}  // namespace ks_core
