#pragma once
// Text that may hold a person's secrets (answers to secret fields, tokens,
// cookies) is sealed before it reaches a database column: AES-256-GCM under a
// per-installation key, a fresh nonce for every write, and the place it is
// stored in ("table.column") bound in as associated data, so a sealed text
// moved to another column does not open. Text written before sealing existed
// has no prefix and reads as it is.

#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::storage {

// Marks a sealed text; what follows is Base64 of nonce, ciphertext and tag.
inline constexpr std::string_view SEALED_PREFIX = "ksbox1:";
// The key file beside core.db; it travels with the install directory.
inline constexpr std::string_view SECRET_KEY_NAME = "secret.key";
inline constexpr std::size_t SECRET_KEY_SIZE = 32;
// The option of the serving core that gives up what a lost key protected:
// those values are dropped and a new key is made.
inline constexpr std::string_view NEW_SECRET_KEY_OPTION = "--new-secret-key";

// The two ways out of a missing key file, as every refusal names them.
std::string missing_key_remedy();
// The refusal of whatever would take defaults for stored settings that hold
// a sealed text this box does not open; `whose` names their owner, as in
// "plugin 'x'".
std::string unopenable_settings(std::string_view whose);

// A sealed text that cannot be opened: another installation's key, a lost
// key file, or a text changed after it was written. Names no content.
class SecretUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key file exists but is not a key (wrong size, not a regular file).
class SecretKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing can be sealed: the key file is missing while texts sealed with it
// are stored, and a new key would leave them unreadable for good.
class SecretKeyMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretBox {
 public:
  using Key = std::array<unsigned char, SECRET_KEY_SIZE>;

  explicit SecretBox(const Key& key);
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // The installation's box: reads `secret.key` in `install_dir`, or creates it
  // once (32 random bytes, owner-only, never replacing a file that appeared
  // meanwhile, so two starts racing end with one key). An existing key file is
  // never rewritten. Throws SecretKeyError for a file that holds no key and
  // std::filesystem::filesystem_error when the file cannot be read or made.
  // With no key file while `holds_sealed` answers true (texts sealed with a
  // key that went missing), no key is made: an error naming the file is
  // logged and the box is keyless until a start finds the file again, or
  // until a start is given `drop_sealed` (the person asked for a new key):
  // then those values are dropped through it first, a warning tells how
  // many, and a new key is made. With a key file there, `drop_sealed` is
  // never called.
  static SecretBox for_install(const std::filesystem::path& install_dir,
                               const std::function<bool()>& holds_sealed = {},
                               const std::function<std::size_t()>& drop_sealed = {});
  // A box without a key: every sealed text is SecretUnreadable and every
  // seal SecretKeyMissing, both naming `key_file`.
  static SecretBox keyless(const std::filesystem::path& key_file);

  bool has_key() const { return keyed_; }

  // "ksbox1:" + Base64(nonce | ciphertext | tag). `where` names the column.
  // Throws SecretKeyMissing for a keyless box.
  std::string seal(std::string_view plain, std::string_view where) const;
  // The plain text of a sealed one; a text without the prefix is answered
  // unchanged. Throws SecretUnreadable when a sealed text does not open.
  std::string open(std::string_view stored, std::string_view where) const;

  static bool is_sealed(std::string_view stored);

 private:
  Key key_;
  bool keyed_ = true;
  std::filesystem::path key_file_{};
};

}  // namespace ks_core::storage
