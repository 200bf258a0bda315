#pragma once
// Where a file's bytes land while it downloads (its partial file, beside the
// target) and what a file is called when its name is spoken for: a variant
// made from a digest of the item key, the same on every run.

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::transfer {

inline constexpr const char* PART_SUFFIX = ".part";
inline constexpr std::size_t MAX_NAME = 120;
inline constexpr std::size_t MAX_EXTENSION = 8;
inline constexpr const char* COLLISION_MARK = "~";
inline constexpr std::array<std::size_t, 3> COLLISION_WIDTHS = {6, 12, 24};

using Occupied = std::function<bool(const std::filesystem::path&)>;

// Throws std::invalid_argument for a target without a name.
std::filesystem::path part_path_for(const std::filesystem::path& target);
// The same name as text, for a caller that only looks at it or holds it.
std::string part_name_for(const std::filesystem::path& target);
// Whether `part` carries a partial file's name (PART_SUFFIX after a name):
// no other file is ever continued as one.
bool is_part_name(const std::filesystem::path& part);

// Whether `path` or its partial file exists (links followed; a dangling link
// is absent). Status failures other than those meaning absence propagate as
// std::filesystem::filesystem_error.
bool is_taken(const std::filesystem::path& path);
// Whether something is at `path`, links followed (a dangling link is absent).
bool exists_following_links(const std::filesystem::path& path);

// `target` when free, else its 6-, 12- then 24-digit variant. Throws
// PermanentError "download.collision_unresolved" when none is free.
std::filesystem::path collision_free_path(const std::filesystem::path& target,
                                          const std::string& key, const Occupied& occupied = {});

// The 32 hexadecimal digits of BLAKE2b with a 16-byte output over `key`.
std::string key_digest(std::string_view key);
// The variant of a name for one digest width.
std::string suffixed(std::string_view name, std::string_view key, std::size_t width);
// The names a file may take, in the order they are tried: `target`, then its
// variant for each width. A variant is made only when it is asked for: the
// target itself is nearly always free, and the variants cost a digest.
// Both arguments must outlive the candidates.
class NameCandidates {
 public:
  // Throws std::invalid_argument for a target without a name.
  NameCandidates(const std::filesystem::path& target, std::string_view key);
  static constexpr std::size_t size() { return 1 + COLLISION_WIDTHS.size(); }
  // The target for 0, else the variant for COLLISION_WIDTHS[i - 1].
  std::filesystem::path operator[](std::size_t i) const;

 private:
  const std::filesystem::path& target_;
  std::string_view key_;
  mutable std::string digest_;
};

// The variants of `target` that `key`'s file is given when the name itself
// is spoken for (the same on every run), where a regular file of its own
// stands already (not a link), in the order they are tried: what an earlier
// run that found the name spoken for left there.
std::vector<std::filesystem::path> own_variants_standing(const std::filesystem::path& target,
                                                         std::string_view key);

std::string capped_name(std::string_view name);
// The file name an address implies, raw (it may hold separators or NUL);
// see safe_file_name before using it as a path.
std::string name_in_address(std::string_view url);
std::string stem_of(std::string_view segment);

// A name taken from outside made safe as one path component: NUL, "/" and
// "\" become "_", and "." or ".." (which name folders, not files) become the
// empty text, for which the caller picks its own fallback.
std::string safe_file_name(std::string_view name);

// `path` relative to `root` with "/" separators ("." for the root itself);
// the bare name for a path outside the root.
std::string announced_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Every writer of a partial file holds an exclusive flock on it for as long
// as it writes, so that no transfer, in this process or another one writing
// into the same folder, ever takes over a partial file somebody still fills.
// Takes that lock without waiting; false when another open file holds it.
// The lock lasts until the last descriptor of this open file is closed.
bool lock_part(int fd);

// Creates the partial file of `target` exclusively and without following a
// symbolic link at its name, locked; returns the open descriptor, or -1 with
// errno EEXIST when the name is already there (a file, a link or a dangling
// link) or its lock is another's.
// Other failures throw std::filesystem::filesystem_error.
int create_part_file(const std::filesystem::path& part_path);
// Opens an existing partial file for appending, refusing a symbolic link.
int open_part_file(const std::filesystem::path& part_path);

// The free name settled and its partial file created in one step: the first
// of the target and its variants whose partial file can be created
// exclusively. Returns the chosen target and the open descriptor through
// `fd`. Throws PermanentError "download.collision_unresolved" when none is.
std::filesystem::path claim_free_path(const std::filesystem::path& target, const std::string& key,
                                      int& fd);

}  // namespace ks_sdk::transfer
