// Finding ffmpeg, reading ffprobe's answer, and video thumbnails with
// Debian's ffmpeg and with fake tools written as shell scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>

#include "ipc_helpers.hpp"
#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/pool.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

using namespace ks_core::thumbs;
using ks_test::TempFolder;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Runs one coroutine to its end on a loop of its own. run() returns once no work is left, so get()
// does not block afterwards; it hands back the value or rethrows what the coroutine threw.
template <class T>
T on_loop(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

// The temporary stream closes at the end of its statement, so the script is complete before it is
// made executable and run. With `executable` false the file exists but has no execute bit.
void script(const fs::path& path, const std::string& body, bool executable = true) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// ASSERT_EQ returns from this helper only: a failed command marks the test failed, but the test
// body goes on.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Frames decoded by the real picture process.
FrameEncoder encoder() {
  return [](std::string frame, int size, int quality) -> asio::awaitable<std::optional<std::string>> {
    // The pool lives in the coroutine's frame, so it outlasts the awaited job and goes when the
    // answer has been returned. Each frame gets a new pool of one.
    auto pool = std::make_shared<PicturePool>(1, ks_test::core_bin());
    PictureJob job{JobKind::frame, {}, std::move(frame), size, quality};
    // as_tuple delivers the error as a value; it is rethrown below so that it reaches the test
    // through render_video and on_loop.
    auto [error, answer] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
    if (error) std::rethrow_exception(error);
    co_return answer.data;
  };
}

// Renders into a 512 box at quality 80, the values the size checks below rely on. The timeout is
// in seconds.
std::optional<Rendered> video(const fs::path& source, ToolsChoice tools, double timeout = FFMPEG_TIMEOUT) {
  return on_loop(render_video(source, 512, 80, tools, encoder(), timeout));
}

// Fixed paths keep the rendering tests independent of find_tools.
FfmpegTools debian() { return FfmpegTools{"/usr/bin/ffmpeg", fs::path("/usr/bin/ffprobe")}; }

}  // namespace

TEST(ThumbNames, ExtensionsAndWhatCanRender) {
  // The extension is the lower-cased text after the last dot. A dot that starts the name does not
  // count, so ".png" has none, and a trailing dot leaves it empty.
  const std::vector<std::pair<std::string, std::string>> table{
      {"Photo.JPG", "jpg"}, {"backup.tar.gz", "gz"}, {"a..png", "png"}, {"clip.tar.MP4", "mp4"},
      {"README", ""},       {".profile", ""},       {".png", ""},      {"notes.", ""}};
  for (const auto& [name, extension] : table) EXPECT_EQ(extension_of(fs::path("/x") / name), extension) << name;
  EXPECT_TRUE(can_render("x.JPEG", false));
  EXPECT_TRUE(can_render("x.webp"));
  EXPECT_TRUE(can_render("x.mp4"));
  // The second argument switches video off; pictures are unaffected, as "x.JPEG" shows above.
  EXPECT_FALSE(can_render("x.mp4", false));
  for (const char* name : {"x.heic", "x.mp3", "x"}) EXPECT_FALSE(can_render(name)) << name;
  // Pins the size of the set, so adding or dropping an extension fails here until this number
  // changes too.
  EXPECT_EQ(RENDERABLE_EXTENSIONS.size(), 16u);
}

TEST(ThumbProbe, ReadingTheAnswer) {
  const auto p = _read_probe("codec_type=video\nwidth=1920\nheight=1080\nduration=12.345000\n");
  EXPECT_EQ(p, (_Probe{1920, 1080, 12.345, true}));
  EXPECT_FALSE(p.sound_only());
  // A duration with no sign of video is what makes a sound-only answer. The carriage return must
  // not spoil the number.
  const auto sound = _read_probe("duration=184.120000\r\n");
  EXPECT_EQ(sound, (_Probe{std::nullopt, std::nullopt, 184.12, false}));
  EXPECT_TRUE(sound.sound_only());
  EXPECT_EQ(_read_probe(""), _Probe{});
  // An empty answer has no duration either: nothing learned is not the same as sound.
  EXPECT_FALSE(_read_probe("").sound_only());
  struct Width {
    std::string value;
    std::optional<int> width;
  };
  // A width counts only as a whole, positive number that fits an int. "0640" is decimal 640, not
  // octal, and the twenty-digit value gives nothing instead of wrapping round.
  for (const Width& w : std::vector<Width>{{"N/A", {}}, {"1920.0", {}}, {"0", {}}, {"-5", {}}, {"", {}},
                                           {"+640", 640}, {"0640", 640}, {"99999999999999999999", {}}})
    EXPECT_EQ(_read_probe("width=" + w.value + "\nheight=4").width, w.width) << w.value;
  // Zero, negative, infinite, not-a-number and hexadecimal values all leave the duration unset; a
  // decimal exponent is accepted, so "+1.5e1" below is 15.0.
  for (const char* d : {"0.000000", "-1", "N/A", "inf", "nan", "0x1p3", ""})
    EXPECT_FALSE(_read_probe(std::string("duration=") + d).duration) << d;
  EXPECT_EQ(_read_probe("duration=+1.5e1").duration, 15.0);
  EXPECT_FALSE(_read_probe("codec_type=Video").has_video);
  // A repeated key takes its last value, 320 over 640. Text without an equals sign and unknown
  // keys do no harm.
  EXPECT_EQ(_read_probe("  width  =  640  \rno equals sign\na=b=c\nwidth=320").width, 320);
  EXPECT_EQ(_read_probe("  width  =  640  ").width, 640);
  const auto width_only = _read_probe("width=640\nduration=3");
  // Only codec_type sets has_video, yet a width alone is enough to rule out sound-only.
  EXPECT_FALSE(width_only.has_video);
  EXPECT_FALSE(width_only.sound_only());
}

TEST(ThumbProbe, MomentsRoundingAndSeekText) {
  // The moment is a tenth of the duration, held between 5 and 300 seconds, but not past the middle
  // of the clip. So 30 gives 5.0 (3 raised to the floor), 8 gives 4.0 (half), 100 gives 10.0 and
  // 7200 gives 300.0 (720 capped). An absent, zero or negative duration falls back to 5.0.
  const std::vector<std::pair<std::optional<double>, double>> table{
      {std::nullopt, 5.0}, {0, 5.0}, {-3, 5.0}, {1, 0.5}, {8, 4.0}, {10, 5.0}, {30, 5.0},
      {50, 5.0},           {100, 10.0}, {3000, 300.0}, {7200, 300.0}};
  for (const auto& [duration, moment] : table) EXPECT_EQ(_moment_for(duration), moment);
  // Ties go to the even neighbour, which is why a 2.5 second clip is reported as 2 in the tests
  // below.
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
  EXPECT_EQ(round_half_even(std::nullopt), std::nullopt);
  EXPECT_EQ(seek_text(5.0), "5.0");
  EXPECT_EQ(seek_text(0.0), "0.0");
  EXPECT_EQ(seek_text(0.5), "0.5");
  EXPECT_EQ(seek_text(12.345), "12.345");
}

TEST(ThumbProbe, ArgumentVectorsExactly) {
  // Asks about the first video stream and the container's duration. A sound file therefore answers
  // with a duration and no stream lines, the case sound_only() recognises.
  EXPECT_EQ(_probe_command("/v/clip.mp4", "/t/ffprobe"),
            (std::vector<std::string>{"/t/ffprobe", "-v", "error", "-protocol_whitelist", "file",
                                      "-format_whitelist", "mov,mp4,matroska,webm,avi", "-select_streams", "v:0",
                                      "-show_entries",
                                      "stream=codec_type,width,height:format=duration", "-of",
                                      "default=noprint_wrappers=1", "/v/clip.mp4"}));
  // Order matters to ffmpeg: options placed before -i apply to the input, so both whitelists must
  // stand there, and -ss there seeks in the input instead of decoding up to the moment. pipe:1
  // sends the PNG to standard output, so no temporary file is needed.
  EXPECT_EQ(_frame_command("/v/clip.mp4", 5.0, 512, "/t/ffmpeg"),
            (std::vector<std::string>{"/t/ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                      "file", "-format_whitelist", "mov,mp4,matroska,webm,avi", "-ss", "5.0", "-i",
                                      "/v/clip.mp4", "-frames:v", "1", "-vf",
                                      "scale=512:512:force_original_aspect_ratio=decrease", "-f", "image2pipe",
                                      "-c:v", "png", "pipe:1"}));
}

TEST(ThumbFfmpeg, FindingTheTools) {
  TempFolder dir("ks-ffmpeg");
  fs::create_directories(dir / "own");
  fs::create_directories(dir / "bundled");
  fs::create_directories(dir / "path1");
  fs::create_directories(dir / "path2");
  // A directory with the right name: existing is not enough to be taken as the program.
  fs::create_directories(dir / "folder" / "ffmpeg");
  script(dir / "own" / "ffmpeg", "exit 0");
  script(dir / "own" / "ffprobe", "exit 0");
  // bundled and path1 hold only ffmpeg, path2 only ffprobe, so each path in a result tells which
  // place it was found in.
  script(dir / "bundled" / "ffmpeg", "exit 0");
  script(dir / "path1" / "ffmpeg", "exit 0");
  script(dir / "path2" / "ffprobe", "exit 0");
  script(dir / "plain-file", "exit 0", false);
  const char* saved = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved_path = saved ? saved : "";
  ::setenv("PATH", ((dir / "path1").string() + ":" + (dir / "path2").string()).c_str(), 1);
  // ffprobe comes from beside the configured ffmpeg, although PATH offers another one in path2.
  EXPECT_EQ(find_tools((dir / "own" / "ffmpeg").string()),
            (FfmpegTools{dir / "own" / "ffmpeg", dir / "own" / "ffprobe"}));
  // A configured path that does not work is the only one asked.
  for (const fs::path& bad : {dir / "folder" / "ffmpeg", dir / "plain-file", dir / "nothing"})
    EXPECT_FALSE(find_tools(bad.string(), dir / "bundled")) << bad;
  // The configured text is not trimmed: with the trailing blank it names a file that does not
  // exist.
  EXPECT_FALSE(find_tools((dir / "own" / "ffmpeg").string() + " "));
  // Beside the executable, ffprobe from PATH; then PATH alone.
  EXPECT_EQ(find_tools(std::nullopt, dir / "bundled"),
            (FfmpegTools{dir / "bundled" / "ffmpeg", dir / "path2" / "ffprobe"}));
  // An empty setting counts as no setting, so the search goes on to the given folder.
  EXPECT_EQ(find_tools("", dir / "own"), (FfmpegTools{dir / "own" / "ffmpeg", dir / "own" / "ffprobe"}));
  EXPECT_EQ(find_tools(std::nullopt, dir / "path2"),
            (FfmpegTools{dir / "path1" / "ffmpeg", dir / "path2" / "ffprobe"}));
  ::setenv("PATH", (dir / "path1").c_str(), 1);
  // A missing ffprobe does not spoil the result; ffmpeg is returned without it.
  EXPECT_EQ(find_tools(std::nullopt, dir / "none"), (FfmpegTools{dir / "path1" / "ffmpeg", std::nullopt}));
  ::setenv("HOME", dir.path().c_str(), 1);
  // A leading "~" is replaced from HOME.
  EXPECT_EQ(find_tools("~/own/ffmpeg"), (FfmpegTools{dir / "own" / "ffmpeg", dir / "own" / "ffprobe"}));
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(ThumbVideo, DebiansFfmpegOnRealClips) {
  TempFolder dir("ks-video");
  run("ffmpeg -v error -f lavfi -i testsrc=duration=3:size=320x240:rate=10 -pix_fmt yuv420p '" +
      (dir / "short.mp4").string() + "'");
  run("ffmpeg -v error -f lavfi -i testsrc=duration=60:size=640x360:rate=5 -pix_fmt yuv420p '" +
      (dir / "long.mp4").string() + "'");
  run("ffmpeg -v error -f lavfi -i sine=duration=2.5 -c:a pcm_s16le '" + (dir / "sound.mkv").string() + "'");
  // Plain filler with no container header, so ffprobe has nothing to report.
  ks_test::pictures::write_bytes(dir / "broken.mkv", std::string(5000, '\x42'));

  const auto short_clip = video(dir / "short.mp4", debian());
  ASSERT_TRUE(short_clip && short_clip->data);
  EXPECT_EQ(short_clip->width, 320);
  EXPECT_EQ(short_clip->height, 240);
  EXPECT_EQ(short_clip->duration, 3);
  const auto m = ks_test::pictures::measure(*short_clip->data);
  EXPECT_EQ(m.loader, "webpload_buffer");
  EXPECT_EQ(m.width, 512);  // ffmpeg's scale fits the frame to the box, enlarging a small one
  // 512 / 320 is 1.6, and 240 * 1.6 is 384. The width and height checked before are those of the
  // source clip, not of the picture.
  EXPECT_EQ(m.height, 384);

  // A tenth of 60 seconds is 6.0, above the floor, so here the seek depends on the probed
  // duration.
  const auto long_clip = video(dir / "long.mp4", debian());
  ASSERT_TRUE(long_clip && long_clip->data);
  EXPECT_EQ(long_clip->duration, 60);
  EXPECT_EQ(ks_test::pictures::measure(*long_clip->data).width, 512);

  const auto sound = video(dir / "sound.mkv", debian());
  ASSERT_TRUE(sound);
  // Sound yields a result without a picture: only the duration, 2.5 rounded to the even 2, and the
  // audio_only mark.
  EXPECT_EQ(*sound, (Rendered{std::nullopt, std::nullopt, std::nullopt, 2, true}));

  // A playlist under a video's name would show another file of this machine.
  run("ffmpeg -v error -f lavfi -i testsrc=duration=2:size=160x120:rate=5 -pix_fmt yuv420p '" +
      (dir / "private.ts").string() + "'");
  // private.ts is a real clip, so following the playlist would give a frame. The file protocol is
  // allowed; it is the format whitelist, with no playlist format in it, that stops this.
  ks_test::pictures::write_bytes(dir / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" +
                                                           (dir / "private.ts").string() + "\n#EXT-X-ENDLIST\n");
  const auto playlist = video(dir / "playlist.mp4", debian());
  // Either no result or an empty one passes; only a picture or a width would show that the other
  // file was read.
  EXPECT_FALSE(playlist && (playlist->data || playlist->width)) << "a frame or a size of the private file";

  const auto broken = video(dir / "broken.mkv", debian());
  ASSERT_TRUE(broken);  // read, with nothing learned: not the same as no result
  EXPECT_EQ(*broken, Rendered{});

  // Without ffprobe the first moment is 5.0, past the end of a 3 s clip; 0.0 then gives the frame.
  const auto no_probe = video(dir / "short.mp4", FfmpegTools{"/usr/bin/ffmpeg", std::nullopt});
  ASSERT_TRUE(no_probe && no_probe->data);
  // Size and duration come from the probe alone, not from the decoded frame.
  EXPECT_FALSE(no_probe->width);
  EXPECT_FALSE(no_probe->duration);

  EXPECT_FALSE(video(dir / "short.mp4", NoTools{}));  // video is off: nothing else is tried
  EXPECT_FALSE(video("short.mp4", debian()));         // only absolute sources
}

TEST(ThumbVideo, FakeToolsTable) {
  TempFolder dir("ks-video");
  run("ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -frames:v 1 -f image2pipe -c:v png '" +
      (dir / "frame.png").string() + "'");
  // The fake tools do not read the clip, so its content does not matter; it only has to exist.
  ks_test::pictures::write_bytes(dir / "clip.mp4", "not really a video");
  const fs::path args = dir / "args";
  // `probe` and `ffmpeg` are shell script bodies. No `expected` means no result at all. The
  // picture's bytes are not compared, only whether there are some, through `has_data`.
  struct Case {
    std::string name, probe, ffmpeg;
    std::optional<Rendered> expected;
    bool has_data = false;
  };
  const std::string frame = "cat '" + (dir / "frame.png").string() + "'";
  // Fields are judged one by one: a width of N/A is dropped while height 0640 is kept as 640.
  // Bytes that are not valid text void the whole probe. Usable output counts even when the tool
  // exits with 1, and a garbage frame loses the picture but keeps the duration.
  const std::vector<Case> table{
      {"not available", "echo codec_type=video; echo width=N/A; echo height=0640; echo duration=N/A", frame,
       Rendered{{}, std::nullopt, 640, std::nullopt, false}, true},
      {"signed", "echo width=+640; echo height=480; echo codec_type=video; echo duration=2.5", frame,
       Rendered{{}, 640, 480, 2, false}, true},
      {"invalid text", "printf 'width=\\377\\376\\n'", frame, Rendered{}, true},
      {"output after failure", "echo codec_type=video; echo width=10; echo height=20; exit 1", frame + "; exit 1",
       Rendered{{}, 10, 20, std::nullopt, false}, true},
      {"garbage frame", "echo codec_type=video; echo duration=7200", "echo garbage",
       Rendered{std::nullopt, std::nullopt, std::nullopt, 7200, false}, false},
      {"sleeps too long", "sleep 30", "sleep 30", std::nullopt, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    fs::remove(args);
    // The arguments are logged before the case's own body, so they are written even when that body
    // sleeps or fails.
    script(dir / "ffprobe", "echo \"$@\" >> '" + args.string() + "'\n" + c.probe);
    script(dir / "ffmpeg", "echo \"$@\" >> '" + args.string() + "'\n" + c.ffmpeg);
    // A limit of one second, so the sleeping case ends long before its 30 seconds.
    const auto got = video(dir / "clip.mp4", FfmpegTools{dir / "ffmpeg", dir / "ffprobe"}, 1.0);
    if (!c.expected) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.has_value(), c.has_data);
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->duration, c.expected->duration);
    EXPECT_EQ(got->audio_only, false);
  }
  // The invalid-text probe counts as no probe: ffmpeg ran at 5.0 first.
  const std::string seen = ks_test::pictures::read_bytes(args);
  EXPECT_NE(seen.find("-ss 5.0 -i"), std::string::npos) << seen;
}
