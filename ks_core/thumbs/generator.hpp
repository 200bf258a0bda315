#pragma once
// What a downloaded file's thumbnail is made of: the outcome record, the
// extension sets, the video path through ffprobe and ffmpeg, and the guard
// that ends a picture process with the core. Pictures themselves are decoded
// only in the picture pool (pool.hpp, pictures.hpp).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks_core/thumbs/ffmpeg.hpp"

namespace ks_core::thumbs {

namespace fs = std::filesystem;

inline constexpr int THUMB_SIZE = 512;
inline constexpr int QUALITY = 80;
inline const std::set<std::string, std::less<>> IMAGE_EXTENSIONS{"avif", "bmp", "gif",  "ico", "jpeg",
                                                                 "jpg",  "png", "tif",  "tiff", "webp"};
inline const std::set<std::string, std::less<>> VIDEO_EXTENSIONS{"avi", "m4v", "mkv", "mov", "mp4", "webm"};
extern const std::set<std::string, std::less<>> RENDERABLE_EXTENSIONS;

inline constexpr double FFMPEG_TIMEOUT = 20.0;
inline constexpr double MOMENT_FRACTION = 0.1;
inline constexpr double MOMENT_OFFSET = 5.0;
inline constexpr double MOMENT_CEILING = 300.0;
// The watcher's name as Linux keeps it (15 characters of "ks-thumbs-parent-watch").
inline constexpr std::string_view WATCH_THREAD_NAME = "ks-thumbs-paren";

// A generator's outcome. No Rendered at all: nothing was learned. Without
// data: the file was read and holds no picture, with what was measured.
struct Rendered {
  std::optional<std::string> data;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<long long> duration;  // whole seconds
  bool audio_only = false;
  bool operator==(const Rendered&) const = default;
};

std::string extension_of(const fs::path& path);
bool can_render(const fs::path& path, bool with_video = true);

// In a picture process: a thread that ends the process with status 0 at once
// when the liveness pipe reports end of file (the core is gone). Without a
// liveness descriptor (a process no pool started) it does nothing.
void die_with_parent(std::optional<int> liveness);

struct _Probe {
  std::optional<int> width;
  std::optional<int> height;
  std::optional<double> duration;
  bool has_video = false;
  bool sound_only() const { return !has_video && !width && !height && duration.has_value(); }
  bool operator==(const _Probe&) const = default;
};

_Probe _read_probe(std::string_view text);
double _moment_for(std::optional<double> duration);
// Python's round() to a whole number: ties to even.
std::optional<long long> round_half_even(std::optional<double> seconds);
// The seek argument: the shortest text that reads back as the same double,
// with a digit after the point ("5.0").
std::string seek_text(double seek);

// What the video renderer is handed: nothing (look beside the executable,
// then on PATH), an explicit "no tools" (video is off: a configured ffmpeg
// does not work), or the tools.
struct NoTools {};
using ToolsChoice = std::variant<std::monostate, NoTools, FfmpegTools>;

// Turns ffmpeg's PNG into a thumbnail, out of the core's process.
using FrameEncoder =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string frame, int size, int quality)>;

// Runs a program (no shell) on the awaiting coroutine's loop: both streams read
// to the end, standard error dropped, killed after `timeout` seconds. The
// standard output, or none when it could not start or ran out of time. The
// exit status is not looked at.
boost::asio::awaitable<std::optional<std::string>> run_for_output(std::vector<std::string> argv, double timeout);

std::vector<std::string> _probe_command(const fs::path& source, const fs::path& ffprobe);
std::vector<std::string> _frame_command(const fs::path& source, double seek, int size, const fs::path& ffmpeg);

boost::asio::awaitable<std::optional<_Probe>> _probe(fs::path source, std::optional<fs::path> ffprobe,
                                                     double timeout = FFMPEG_TIMEOUT);
boost::asio::awaitable<std::optional<std::string>> _grab_frame(fs::path source, double seek, int size,
                                                               fs::path ffmpeg, double timeout = FFMPEG_TIMEOUT);
boost::asio::awaitable<std::optional<std::string>> _encode_frame(std::string frame, int size, int quality,
                                                                 const FrameEncoder& encode);
Rendered _measured(std::optional<std::string> thumb, const std::optional<_Probe>& probed);

// A frame encoder that starts a picture process of its own for each frame.
FrameEncoder one_shot_frame_encoder();

// The video generator. The source must be an absolute path.
boost::asio::awaitable<std::optional<Rendered>> render_video(fs::path source, int size = THUMB_SIZE,
                                                             int quality = QUALITY, ToolsChoice tools = {},
                                                             FrameEncoder encode = {},
                                                             double timeout = FFMPEG_TIMEOUT);
// By extension: a picture in a picture process of its own, a video through
// render_video; anything else gives none.
boost::asio::awaitable<std::optional<Rendered>> render(fs::path source, int size = THUMB_SIZE, int quality = QUALITY,
                                                       ToolsChoice tools = {});
bool has_ffmpeg();

}  // namespace ks_core::thumbs
