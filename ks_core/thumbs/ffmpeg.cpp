/*
 * Finds the two tools by trying candidate paths in a fixed order, each judged by _usable.
 * find_tools settles on ffmpeg first, and _probe_beside then looks for ffprobe from that result,
 * so a missing ffprobe leaves its field empty and does not fail the search. Nothing is kept
 * between calls.
 */
#include "ks_core/thumbs/ffmpeg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ks_core/frozen.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/paths.hpp"

namespace ks_core::thumbs {

std::optional<fs::path> _usable(const fs::path& candidate) {
  struct stat info {};
  // A folder can pass the execute check as well, so the file type is tested first.
  if (candidate.empty() || ::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  return candidate;
}

std::string _named(std::string_view tool) { return std::string(tool); }

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  const std::string path = value ? value : "/bin:/usr/bin";
  std::size_t start = 0;
  // With <= a trailing colon still yields its empty last entry: "/a:" tries /a and then the
  // current folder.
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    const auto end = colon == std::string::npos ? path.size() : colon;
    const std::string dir = path.substr(start, end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / std::string(name);
    if (_usable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> _probe_beside(const fs::path& ffmpeg) {
  if (auto beside = _usable(ffmpeg.parent_path() / _named(FFPROBE))) return beside;
  return find_on_path(FFPROBE);
}

// Failing to locate the folder counts as having none, so find_tools goes on to PATH.
std::optional<fs::path> _bundled_dir() {
  try {
    if (auto tools = ipc::bundled_tools_dir()) return tools;
    return frozen::dist_dir();
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<FfmpegTools> find_tools(std::optional<std::string> configured, std::optional<fs::path> bundled_dir) {
  // An empty setting counts as not set.
  if (configured && !configured->empty()) {
    const fs::path chosen = paths::expand_home(*configured);
    if (!_usable(chosen)) return std::nullopt;
    return FfmpegTools{chosen, _probe_beside(chosen)};
  }
  const std::optional<fs::path> folder = bundled_dir ? bundled_dir : _bundled_dir();
  if (folder) {
    const fs::path candidate = *folder / _named(FFMPEG);
    // An unusable bundled copy is no error; the search falls through to PATH.
    if (_usable(candidate)) return FfmpegTools{candidate, _probe_beside(candidate)};
  }
  if (auto found = find_on_path(FFMPEG)) return FfmpegTools{*found, _probe_beside(*found)};
  return std::nullopt;
}

}  // namespace ks_core::thumbs
