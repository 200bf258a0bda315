/*
 * Makes thumbnails from image and video files, leaving the decoding to picture jobs and ffmpeg.
 * render picks the path by extension: an image goes straight to a picture pool, a video to
 * render_video. There _probe reads size and length, _grab_frame has ffmpeg write one PNG frame to
 * its standard output, _encode_frame hands that frame to an encoder, and _measured joins picture
 * and numbers. Both tools run through run_for_output, which bounds time and output. An empty
 * optional means no result, while a broken pool travels up as an exception.
 */
#include "ks_core/thumbs/generator.hpp"

#include <pthread.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include "ks_core/ipc/process.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/thumbs/pool.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::thumbs {

namespace asio = boost::asio;

const std::set<std::string, std::less<>> RENDERABLE_EXTENSIONS = [] {
  std::set<std::string, std::less<>> all(IMAGE_EXTENSIONS);
  all.insert(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end());
  return all;
}();

namespace {

auto log() { return logs::logger("ks_core.thumbs.generator"); }

// The most a child may write before it is taken for a runaway.
constexpr std::size_t MAX_OUTPUT = 67108864;

// Measures without converting: with no destination, ICU reports a buffer overflow when well-formed
// text needs room, and a different error on a malformed sequence. Empty text needs no room and
// counts as valid.
bool valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // The ICU call takes its length as int32_t, so a longer text is refused before the cast could
  // cut it.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads a positive int or gives none: "640" and "+640" give 640, while "0", "-5", "640.5", "N/A"
// and anything above INT32_MAX give none.
std::optional<int> whole(std::string_view value) {
  if (value.empty()) return std::nullopt;
  bool negative = false;
  if (value[0] == '+' || value[0] == '-') {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  long long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (negative || number <= 0 || number > INT32_MAX) return std::nullopt;
  return static_cast<int>(number);
}

std::optional<double> decimal(std::string_view value) {
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  // Only the decimal notation: no hex, no spelled infinity or NaN.
  for (char c : value)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  double number = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), number, std::chars_format::general);
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

// Lower-cases ASCII letters only, whatever the locale. "Photo.JPG" gives "jpg" and "a.tar.gz"
// gives "gz"; ".png", "name." and a name without a dot give an empty string.
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string suffix = name.substr(dot + 1);
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return suffix;
}

bool can_render(const fs::path& path, bool with_video) {
  const std::string extension = extension_of(path);
  if (extension.empty()) return false;
  if (IMAGE_EXTENSIONS.count(extension)) return true;
  return with_video && VIDEO_EXTENSIONS.count(extension) > 0;
}

// Ties this process's life to the descriptor: a background thread blocks on it, and end of file or
// a read error ends the process. Bytes that arrive are thrown away. It leaves by _exit, so neither
// static destructors nor atexit handlers run.
void die_with_parent(std::optional<int> liveness) {
  if (!liveness) return;
  const int fd = *liveness;
  std::thread watch([fd] {
    char byte;
    for (;;) {
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
    ::_exit(0);
  });
  ::pthread_setname_np(watch.native_handle(), std::string(WATCH_THREAD_NAME).c_str());
  // Detached last, since native_handle no longer names the thread afterwards.
  watch.detach();
}

// Collects the key=value lines into a map, then picks out the known keys. Lines without an equals
// sign are skipped, and a repeated key keeps its last value. A number that does not parse is not
// taken over, so "duration=N/A" sets no duration.
_Probe _read_probe(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) {
      start = text.size();
    } else {
      start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(strip(line.substr(0, eq)))] = std::string(strip(line.substr(eq + 1)));
  }
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return std::string_view(found->second);
  };
  _Probe probe;
  if (auto w = get("width")) probe.width = whole(*w);
  if (auto h = get("height")) probe.height = whole(*h);
  if (auto d = get("duration"))
    if (auto number = decimal(*d); number && *number > 0) probe.duration = number;
  if (auto kind = get("codec_type")) probe.has_video = *kind == "video";
  return probe;
}

// Takes a share of the length, but at least MOMENT_OFFSET, then caps it at half the length and at
// MOMENT_CEILING. The half wins over the offset in a short clip: a 1 s video is never sought past
// 0.5 s. The negated comparison sends NaN to the plain offset too.
double _moment_for(std::optional<double> duration) {
  if (!duration || !(*duration > 0)) return MOMENT_OFFSET;
  const double d = *duration;
  return std::min({std::max(d * MOMENT_FRACTION, MOMENT_OFFSET), d / 2, MOMENT_CEILING});
}

// Rounds by the current rounding mode, which by default takes ties to the even number: 2.5 gives 2
// and 3.5 gives 4. The bound keeps the cast to long long in range.
std::optional<long long> round_half_even(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 9.0e15) return std::nullopt;
  return static_cast<long long>(std::nearbyint(*seconds));
}

// Keeps the seek a decimal number: a text such as "3" becomes "3.0". Looking for "n" leaves inf
// and nan alone.
std::string seek_text(double seek) {
  std::string text = ks_sdk::pytext::repr(seek);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Runs a command and returns all its standard output, or none when it did not start, ran past the
// timeout or wrote more than MAX_OUTPUT. The exit status is not looked at, so a failing child
// still returns what it wrote, which may be an empty string.
asio::awaitable<std::optional<std::string>> run_for_output(std::vector<std::string> argv, double timeout) {
  ipc::SpawnedProcess child;
  const std::string program = argv.empty() ? std::string() : argv.front();
  try {
    ipc::SpawnOptions options;
    options.command = std::move(argv);
    options.capture_output = true;
    child = ipc::spawn_process(options);
  } catch (const std::system_error& error) {
    log()->debug("could not start {}: {}", program, error.what());
    co_return std::nullopt;
  } catch (const std::invalid_argument&) {
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  auto process = child.process;
  auto out = std::make_shared<asio::posix::stream_descriptor>(executor, child.stdout_pipe.release());
  auto err = std::make_shared<asio::posix::stream_descriptor>(executor, child.stderr_pipe.release());
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, timeout))));
  // At the time-out the child is killed and its pipes are let go at once: a
  // process it left behind may hold them open for as long as it likes.
  timer.async_wait([process, timed_out, out, err](const boost::system::error_code& error) {
    if (error) return;
    *timed_out = true;
    process->kill();
    boost::system::error_code ignored;
    // Closing the pipe makes the pending read below finish with an error, which ends its loop.
    out->close(ignored);
    err->close(ignored);
  });
  // Standard error is read to its end and dropped, so it never fills.
  asio::co_spawn(
      executor,
      [err]() -> asio::awaitable<void> {
        char sink[4096];
        for (;;) {
          auto [error, n] = co_await err->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          if (error) break;
        }
      },
      asio::detached);
  std::string data;
  bool runaway = false;
  char buffer[65536];
  for (;;) {
    auto [error, n] = co_await out->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before the error is tested, so data that comes along with an error is not
    // lost.
    if (n > 0) data.append(buffer, n);
    // Tested after the append, so data may pass the limit by up to one buffer before the child is
    // killed; exactly MAX_OUTPUT bytes are still accepted.
    if (data.size() > MAX_OUTPUT) {
      runaway = true;
      process->kill();
      break;
    }
    if (error) break;
  }
  if (out->is_open()) out->close();
  // The exit wait gets what remains of the same deadline: with a timeout of 10 s and output that
  // ended after 3 s, the child has 7 s left to exit.
  const auto left = std::chrono::duration<double>(timer.expiry() - std::chrono::steady_clock::now()).count();
  if (!co_await ipc::async_wait_exit(*process, std::max(0.0, left))) {
    *timed_out = true;
    process->kill();
    co_await ipc::async_wait_exit(*process, 5.0);
  }
  timer.cancel();
  // The child is gone; what it left holding standard error is not waited for.
  if (err->is_open()) {
    boost::system::error_code ignored;
    err->close(ignored);
  }
  if (*timed_out || runaway) co_return std::nullopt;
  co_return data;
}

// A downloaded file is read as the one media file it claims to be: a
// playlist, a concat list or an image sequence would have the tools read
// other files (anything on this machine a "file:" address names) and
// show them as its picture. Only the file protocol, and only the readers of
// the containers a video thumbnail is made for, are allowed.
const std::vector<std::string> ONE_FILE_ONLY = {"-protocol_whitelist", "file", "-format_whitelist",
                                                "mov,mp4,matroska,webm,avi"};

// noprint_wrappers drops the section headers, which leaves the bare key=value lines that
// _read_probe splits. With no video stream, only the container's duration is printed.
std::vector<std::string> _probe_command(const fs::path& source, const fs::path& ffprobe) {
  std::vector<std::string> command{ffprobe.string(), "-v", "error"};
  command.insert(command.end(), ONE_FILE_ONLY.begin(), ONE_FILE_ONLY.end());
  command.insert(command.end(), {"-select_streams", "v:0", "-show_entries",
                                 "stream=codec_type,width,height:format=duration", "-of", "default=noprint_wrappers=1",
                                 source.string()});
  return command;
}

// Options before -i apply to the input, so the whitelists and the seek must stay ahead of it. The
// scale fits the frame into a square without cropping: 1920 x 1080 at size 512 gives 512 x 288.
std::vector<std::string> _frame_command(const fs::path& source, double seek, int size, const fs::path& ffmpeg) {
  const std::string edge = std::to_string(size);
  std::vector<std::string> command{ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
  command.insert(command.end(), ONE_FILE_ONLY.begin(), ONE_FILE_ONLY.end());
  command.insert(command.end(), {"-ss", seek_text(seek), "-i", source.string(), "-frames:v", "1", "-vf",
                                 "scale=" + edge + ":" + edge + ":force_original_aspect_ratio=decrease", "-f",
                                 "image2pipe", "-c:v", "png", "pipe:1"});
  return command;
}

// None covers a missing ffprobe, a failed run and text that is not UTF-8; render_video then goes
// on without measurements.
asio::awaitable<std::optional<_Probe>> _probe(fs::path source, std::optional<fs::path> ffprobe, double timeout) {
  if (!ffprobe) co_return std::nullopt;
  // Arguments are named before each co_await: GCC 12 may destroy a temporary
  // of a co_await expression twice.
  auto command = _probe_command(source, *ffprobe);
  auto text = co_await run_for_output(std::move(command), timeout);
  if (!text || !valid_utf8(*text)) co_return std::nullopt;
  co_return _read_probe(*text);
}

asio::awaitable<std::optional<std::string>> _grab_frame(fs::path source, double seek, int size, fs::path ffmpeg,
                                                        double timeout) {
  auto command = _frame_command(source, seek, size, ffmpeg);
  auto frame = co_await run_for_output(std::move(command), timeout);
  if (!frame) {
    log()->debug("no frame from {}: ffmpeg did not start or ran out of time", source.string());
    co_return std::nullopt;
  }
  // ffmpeg can write nothing, for instance when the seek lies past the end; that counts as a
  // missing frame.
  if (frame->empty()) co_return std::nullopt;
  co_return frame;
}

asio::awaitable<std::optional<std::string>> _encode_frame(std::string frame, int size, int quality,
                                                          const FrameEncoder& encode) {
  const std::size_t length = frame.size();
  std::optional<std::string> thumb;
  try {
    thumb = co_await encode(std::move(frame), size, quality);
  } catch (const BrokenPool& error) {
    // A broken pool is passed on rather than turned into none, so render_video stops instead of
    // trying its next moment.
    throw;
  } catch (const std::exception& error) {
    log()->debug("frame did not encode for {} bytes: {}", length, error.what());
    co_return std::nullopt;
  }
  if (!thumb) log()->debug("frame did not encode for {} bytes", length);
  co_return thumb;
}

// Width and height are those of the video as probed, not of the thumbnail, and they are kept even
// when there is no picture.
Rendered _measured(std::optional<std::string> thumb, const std::optional<_Probe>& probed) {
  Rendered rendered;
  rendered.data = std::move(thumb);
  if (probed) {
    rendered.width = probed->width;
    rendered.height = probed->height;
    rendered.duration = round_half_even(probed->duration);
  }
  return rendered;
}

// Each call of the encoder makes a pool of its own with one worker. The lambda captures nothing,
// so its coroutine needs nothing from the closure once started.
FrameEncoder one_shot_frame_encoder() {
  return [](std::string frame, int size, int quality) -> asio::awaitable<std::optional<std::string>> {
    auto pool = std::make_shared<PicturePool>(1);
    PictureJob job{JobKind::frame, {}, std::move(frame), size, quality};
    // as_tuple returns a failure as a value, so the pool is shut down on both outcomes before the
    // error is thrown again.
    auto [error, answer] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
    pool->shutdown();
    if (error) std::rethrow_exception(error);
    if (!answer.data) log()->debug("frame did not encode: {}", answer.error);
    co_return answer.data;
  };
}

// The tool runs follow one another and each gets the whole timeout. With one probe and at most two
// frame grabs, a call can last about three times that, plus the encoding.
asio::awaitable<std::optional<Rendered>> render_video(fs::path source, int size, int quality, ToolsChoice tools,
                                                      FrameEncoder encode, double timeout) {
  std::optional<FfmpegTools> found;
  if (std::holds_alternative<FfmpegTools>(tools))
    found = std::get<FfmpegTools>(tools);
  else if (std::holds_alternative<std::monostate>(tools))
    found = find_tools();
  // A relative path could be read as an option by ffprobe.
  if (!found || !source.is_absolute()) co_return std::nullopt;
  if (!encode) encode = one_shot_frame_encoder();
  const std::optional<fs::path> ffprobe = found->ffprobe;
  const fs::path ffmpeg = found->ffmpeg;
  const std::optional<_Probe> probed = co_await _probe(source, ffprobe, timeout);
  std::optional<Rendered> result;
  if (probed && probed->sound_only()) {
    result.emplace();
    result->duration = round_half_even(probed->duration);
    result->audio_only = true;
  } else {
    // The start of the video is the second try, for when the chosen moment gave no frame or no
    // thumbnail.
    const double moments[2] = {_moment_for(probed ? probed->duration : std::nullopt), 0.0};
    std::optional<std::string> thumb;
    for (const double seek : moments) {
      std::optional<std::string> frame = co_await _grab_frame(source, seek, size, ffmpeg, timeout);
      if (!frame || frame->empty()) continue;
      thumb = co_await _encode_frame(std::move(*frame), size, quality, encode);
      if (thumb && !thumb->empty()) break;
      // An empty thumbnail is dropped, so the test after the loop does not take it for a picture.
      thumb.reset();
    }
    if (thumb || probed) result = _measured(std::move(thumb), probed);
  }
  co_return result;
}

// Leaves the encoder and timeout for videos to render_video's defaults. An extension in neither
// set gives none without starting a process.
asio::awaitable<std::optional<Rendered>> render(fs::path source, int size, int quality, ToolsChoice tools) {
  const std::string extension = extension_of(source);
  if (IMAGE_EXTENSIONS.count(extension)) {
    auto pool = std::make_shared<PicturePool>(1);
    PictureJob job{JobKind::thumb, source, {}, size, quality};
    auto [error, answer] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
    pool->shutdown();
    if (error) std::rethrow_exception(error);
    if (!answer.data) {
      log()->debug("no thumbnail for {}: {}", source.string(), answer.error);
      co_return std::nullopt;
    }
    co_return Rendered{answer.data, answer.width, answer.height, std::nullopt, false};
  }
  if (VIDEO_EXTENSIONS.count(extension)) co_return co_await render_video(source, size, quality, tools);
  co_return std::nullopt;
}

// Searches anew on each call, and is true even when ffprobe is missing.
bool has_ffmpeg() { return find_tools().has_value(); }

}  // namespace ks_core::thumbs
