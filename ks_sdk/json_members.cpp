/*
 * Hashes member names with libsodium's keyed short hash, under a key the caller gives or under one
 * drawn at random when first needed and then kept until the process ends.
 */
#include "ks_sdk/json_members.hpp"

#include <sodium.h>

#include <cstring>

namespace ks_sdk::json_members {
namespace {

struct ProcessKey {
  unsigned char bytes[MEMBER_HASH_KEY_BYTES];
  ProcessKey() {
    // Readies the random source; safe to call again, from any thread.
    [[maybe_unused]] const int ready = sodium_init();
    randombytes_buf(bytes, sizeof bytes);
  }
};

}  // namespace

static_assert(MEMBER_HASH_KEY_BYTES == crypto_shorthash_KEYBYTES);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

std::uint64_t member_hash(std::string_view text, const unsigned char (&key)[MEMBER_HASH_KEY_BYTES]) noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key);
  std::uint64_t hash = 0;
  std::memcpy(&hash, out, sizeof hash);
  return hash;
}

std::uint64_t member_hash(std::string_view text) noexcept {
  // A local static is initialised once even when several threads arrive together, so all names are
  // hashed under one key.
  static const ProcessKey key;
  return member_hash(text, key.bytes);
}

}  // namespace ks_sdk::json_members
