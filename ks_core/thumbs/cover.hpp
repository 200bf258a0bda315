#pragma once
// A project's cover: one 512 x 512 WebP, cover.webp in the project folder,
// written beside its target and renamed over it. Its modification time is
// its version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks_core::thumbs::cover {

namespace fs = std::filesystem;

inline constexpr std::string_view COVER_NAME = "cover.webp";
inline constexpr int COVER_SIZE = 512;
inline constexpr int QUALITY = 80;

fs::path cover_path(const fs::path& project_dir);
// A regular file at the cover's path (links followed); never throws.
bool has_cover(const fs::path& project_dir);
// The cover's modification time in nanoseconds as decimal digits, or none.
std::optional<std::string> cover_stamp(const fs::path& project_dir);
// The staging file's name: cover.webp.<pid>.<thread id>.part.
std::string staging_name();

// Stores `data` (a picture in any supported format) as the cover, centred
// and squared. The picture is decoded in a picture process of its own, never
// in the core. With `replace` false an existing cover is kept (false). False
// with a warning when the picture or the disk fails. Blocking: for the
// core's thread pool. `program` defaults to frozen::executable(). A missing
// project folder is made (owner-only) only with `make_folder`: every other
// writer meets a folder a run made, and one gone was deleted with its project.
bool save_cover(const fs::path& project_dir, std::string_view data, bool replace = true,
                std::optional<fs::path> program = std::nullopt, bool make_folder = false);

}  // namespace ks_core::thumbs::cover
