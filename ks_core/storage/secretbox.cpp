/*
 * Seals texts with AES-256-GCM and opens them again under one key kept in a file of the install
 * directory. for_install settles the key at start: it reads the file, makes it, or answers a box
 * without a key when sealed values exist that a new key could not open. seal packs nonce,
 * ciphertext and tag into one buffer and writes it as prefixed Base64; open undoes this and
 * returns the text only after the tag has verified. Both must be given the same place name,
 * because it is authenticated along with the text.
 */
#include "ks_core/storage/secretbox.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "ks_core/logs.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::storage {

namespace fs = std::filesystem;

namespace {

// seal and open cut the raw buffer by these two sizes, so changing either one makes the texts
// already stored unopenable.
constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every way out, including the throws in seal and open after a
// failed step.
CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw std::runtime_error("cannot make a cipher context");
  return context;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string base64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 33 raw bytes need 44 characters and a buffer of 45. The resize below
  // cuts the NUL off.
  std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes(raw),
                                     static_cast<int>(raw.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Strict Base64 (padded, no line breaks); nothing for anything else.
bool unbase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock skips whitespace around its input, so the strictness has to come from this
  // loop. A '=' passes only as the last character, or as the last but one when another '='
  // follows.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return false;
  }
  out.assign(3 * (text.size() / 4) + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the zero bytes that padding stands for.
  std::size_t size = static_cast<std::size_t>(length);
  // "QUI=" is counted as 3 bytes though it holds 2, so one is taken off; with "==" only 1 of the 3
  // is real.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return true;
}

[[noreturn]] void file_error(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Answers false when there is no file of that name; never follows a link,
// and never waits at the opening: a FIFO or a device there is refused.
bool read_key(const fs::path& path, SecretBox::Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) throw SecretKeyError("the key file " + path.string() + " is a symbolic link");
    // What a read-only open meets at a socket, or at a device with nothing
    // behind it: no file at all, which the system's words do not say.
    if (errno == ENXIO) throw SecretKeyError("the key file " + path.string() + " is not a regular file");
    file_error("cannot read the key file", path, errno);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // close may overwrite errno, so the cause is saved before it.
    const int error = errno;
    ::close(fd);
    file_error("cannot read the key file", path, error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw SecretKeyError("the key file " + path.string() + " is not a regular file");
  }
  // Checked before reading: a longer file would otherwise be cut silently to its first 32 bytes
  // and taken for a key.
  if (status.st_size != static_cast<off_t>(SECRET_KEY_SIZE)) {
    ::close(fd);
    throw SecretKeyError("the key file " + path.string() + " does not hold a key of " +
                         std::to_string(SECRET_KEY_SIZE) + " bytes");
  }
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on from where the last one
  // stopped and repeats an interrupted call.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno. It can still come here if the file shrank after the size check,
      // and is reported as EIO.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      OPENSSL_cleanse(key.data(), key.size());
      file_error("cannot read the key file", path, error);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

SecretBox::SecretBox(const Key& key) : key_(key) {}

// Each copy of a box holds its own key bytes and wipes them here. OPENSSL_cleanse is used because
// a plain memset before the end of an object's life may be optimised away.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

// seal and open test keyed_ and not the key's content, so the flag must be cleared here; key_file_
// is filled for their messages.
SecretBox SecretBox::keyless(const fs::path& key_file) {
  SecretBox box(Key{});
  box.keyed_ = false;
  box.key_file_ = key_file;
  return box;
}

std::string missing_key_remedy() {
  return "put the key file back and restart the core, or restart it with " + std::string(NEW_SECRET_KEY_OPTION) +
         " to drop the values no key opens any more and make a new key";
}

std::string unopenable_settings(std::string_view whose) {
  return "the stored settings of " + std::string(whose) + " cannot be opened with this installation's key";
}

SecretBox SecretBox::for_install(const fs::path& install_dir, const std::function<bool()>& holds_sealed,
                                 const std::function<std::size_t()>& drop_sealed) {
  const fs::path path = install_dir / SECRET_KEY_NAME;
  Key key{};
  // An existing key file settles the matter: holds_sealed is not even asked, and a request for a
  // new key is only logged.
  if (read_key(path, key)) {
    if (drop_sealed)
      logs::logger("ks_core.storage")
          ->info("{} changes nothing: the key file {} is there", NEW_SECRET_KEY_OPTION, path.string());
    return SecretBox(key);
  }
  // An empty holds_sealed counts as nothing sealed, so a missing file then simply leads to a new
  // key.
  if (holds_sealed && holds_sealed()) {
    if (!drop_sealed) {
      // A new key would seal new values beside old ones no key opens any
      // more, and the first write over an old one would lose it for good.
      logs::logger("ks_core.storage")
          ->error("the key file {} is missing, but core.db holds values protected with it: they stay as they are "
                  "and cannot be read, and nothing new can be protected; {}",
                  path.string(), missing_key_remedy());
      return keyless(path);
    }
    // Dropped before the key is made: a start that ends in between finds
    // nothing sealed and makes its key as any first start does.
    const std::size_t dropped = drop_sealed();
    logs::logger("ks_core.storage")
        ->warn("the key file {} is missing and {} was given: {} values protected with it were dropped, and a new "
               "key is made",
               path.string(), NEW_SECRET_KEY_OPTION, dropped);
  }
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  try {
    // Creation fails if the name already exists, which lets one of two racing starts win without
    // overwriting the other's key.
    ks_sdk::create_file_exclusively(path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()),
                                    0600);
  } catch (const fs::filesystem_error& error) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Another start made it first: that one is the key.
    if (error.code() != std::errc::file_exists) throw;
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // The key is read back even by the start that wrote it. The loser of a race thus ends with the
  // winner's key and not with its own discarded bytes.
  if (!read_key(path, key)) file_error("the key file vanished", path, ENOENT);
  return SecretBox(key);
}

bool SecretBox::is_sealed(std::string_view stored) { return stored.starts_with(SEALED_PREFIX); }

std::string SecretBox::seal(std::string_view plain, std::string_view where) const {
  if (!keyed_)
    throw SecretKeyMissing("cannot protect a value: the key file " + key_file_.string() + " is missing; " +
                           missing_key_remedy());
  // Layout: 12 bytes of nonce, the ciphertext, 16 bytes of tag. GCM keeps the length of the text,
  // so 5 bytes of plain text make 33 raw bytes.
  std::string raw(NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(out, NONCE_SIZE) != 1) throw std::runtime_error("the system's random source failed");
  const auto context = new_context();
  int length = 0;
  // The nonce is read from the front of the buffer itself. The update with a null output feeds
  // `where` in as associated data: it is authenticated but not stored, and must come before the
  // text.
  bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) == 1 &&
            EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(where), static_cast<int>(where.size())) == 1 &&
            EVP_EncryptUpdate(context.get(), out + NONCE_SIZE, &length, bytes(plain),
                              static_cast<int>(plain.size())) == 1;
  int final_length = 0;
  // GCM yields its tag only after the final step, so this order cannot be changed.
  ok = ok && EVP_EncryptFinal_ex(context.get(), out + NONCE_SIZE + length, &final_length) == 1 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + NONCE_SIZE + plain.size()) == 1;
  if (!ok) throw std::runtime_error("cannot seal a text");
  std::string sealed(SEALED_PREFIX);
  sealed += base64(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return sealed;
}

std::string SecretBox::open(std::string_view stored, std::string_view where) const {
  // Unsealed text passes before the key is looked at, so even a keyless box can read it.
  if (!is_sealed(stored)) return std::string(stored);
  if (!keyed_)
    throw SecretUnreadable("a protected value cannot be opened: the key file " + key_file_.string() + " is missing");
  std::string raw;
  // The shortest valid content is 28 bytes, an empty text with its nonce and tag; the check keeps
  // the subtraction below from wrapping around.
  if (!unbase64(stored.substr(SEALED_PREFIX.size()), raw) || raw.size() < NONCE_SIZE + TAG_SIZE)
    throw SecretUnreadable("a sealed text is malformed");
  const std::size_t size = raw.size() - NONCE_SIZE - TAG_SIZE;
  auto* in = reinterpret_cast<unsigned char*>(raw.data());
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const auto context = new_context();
  int length = 0;
  int final_length = 0;
  // The expected tag must be set before the final call, which is the step that compares it.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(where), static_cast<int>(where.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, in + NONCE_SIZE, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, in + NONCE_SIZE + size) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1;
  if (!ok) {
    // GCM writes out the decrypted bytes before the tag is compared, so a failed check leaves
    // unverified text here that must not get out.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw SecretUnreadable("a sealed text does not open with this installation's key");
  }
  return plain;
}

}  // namespace ks_core::storage
