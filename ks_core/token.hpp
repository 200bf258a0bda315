#pragma once
// The installation's access token: one file, owner-only, made once and read
// back unchanged at every start.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core {

inline constexpr std::string_view TOKEN_FILE_NAME = "access-token";
inline constexpr std::size_t TOKEN_BYTES = 32;

// A token file that exists but holds nothing usable.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path token_path(const std::filesystem::path& install_dir);

// Reads the token file, or makes it (with the install directory) when there is
// none. Throws TokenError for an empty file; std::filesystem::filesystem_error
// for what the system refuses (an existing directory of that name included).
std::string ensure_token(const std::filesystem::path& install_dir);

// Constant-time comparison; a missing or empty presented value is never valid.
bool token_is_valid(const std::optional<std::string_view>& presented, std::string_view expected);

// 43 characters of URL-safe Base64 over fresh random bytes.
std::string new_token();

}  // namespace ks_core
