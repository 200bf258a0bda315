#pragma once
// Where ffmpeg and ffprobe are: the configured path and then only there;
// else the tools folder beside the executable; else PATH. Looks at files
// only; starts nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ks_core::thumbs {

namespace fs = std::filesystem;

inline constexpr std::string_view FFMPEG = "ffmpeg";
inline constexpr std::string_view FFPROBE = "ffprobe";

struct FfmpegTools {
  fs::path ffmpeg;
  std::optional<fs::path> ffprobe;
  bool operator==(const FfmpegTools&) const = default;
};

// A configured path that does not work gives none: no other copy is taken.
std::optional<FfmpegTools> find_tools(std::optional<std::string> configured = std::nullopt,
                                      std::optional<fs::path> bundled_dir = std::nullopt);

std::optional<fs::path> _probe_beside(const fs::path& ffmpeg);
// The path itself when it names a regular file (links followed) this process may execute.
std::optional<fs::path> _usable(const fs::path& candidate);
std::string _named(std::string_view tool);
// The tools folder `bin` beside the executable, else the executable's folder.
std::optional<fs::path> _bundled_dir();
// The first executable regular file of that name along PATH.
std::optional<fs::path> find_on_path(std::string_view name);

}  // namespace ks_core::thumbs
