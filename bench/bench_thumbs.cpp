// Thumbnails of 200 JPEGs of 24 megapixels through the queue with one and
// with four picture processes, beside Debian's vipsthumbnail on the same
// files; and make_now of a 60 s video beside the same ffprobe and ffmpeg
// commands run by hand. Everything is made at start in a temporary folder.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/queue.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_core::thumbs;

namespace {

constexpr int PICTURES = 200;

// Finds ks-core one folder above the benchmark's own: a binary at /b/bench/x gives /b/ks-core.
// Resolving /proc/self/exe makes this independent of the working directory.
fs::path core_bin() { return fs::canonical("/proc/self/exe").parent_path().parent_path() / "ks-core"; }

// Any non-zero status throws, so a failed command can't pass as a fast one. Callers put paths in
// single quotes to keep spaces within one argument.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Material {
  fs::path dir;
  std::vector<fs::path> jpegs;
  fs::path video;

  Material() {
    std::string pattern = (fs::temp_directory_path() / "ks-bench-thumbs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    if (VIPS_INIT("bench") != 0) throw std::runtime_error("vips");
    // A 6000 x 4000 photograph-like picture: a ramp under noise.
    VipsImage *noise = nullptr, *rgb = nullptr, *cast = nullptr;
    // The noise is a single band; a constant 90 becomes the second and, after the cast to 8 bits,
    // a constant 200 the third. The vips calls return non-zero on failure, so the chain stops at
    // the first error.
    if (vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 30.0, nullptr) ||
        vips_bandjoin_const1(noise, &rgb, 90.0, nullptr) || vips_cast_uchar(rgb, &cast, nullptr))
      throw std::runtime_error(vips_error_buffer());
    VipsImage* three = nullptr;
    if (vips_bandjoin_const1(cast, &three, 200.0, nullptr)) throw std::runtime_error(vips_error_buffer());
    VipsImage* srgb = nullptr;
    // Only the interpretation changes here, marking the three bands as sRGB colour; the pixel
    // values stay as they are.
    if (vips_copy(three, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) throw std::runtime_error("copy");
    const fs::path first = dir / "p000.jpg";
    // libvips works on demand, so most of the pixel work happens during this save. The references
    // are dropped only after it.
    if (vips_jpegsave(srgb, first.c_str(), "Q", 85, nullptr)) throw std::runtime_error(vips_error_buffer());
    for (VipsImage* image : {noise, rgb, cast, three, srgb}) g_object_unref(image);
    jpegs.push_back(first);
    // Starts at 1 because p000.jpg exists already. Copying avoids 199 more encodes and gives every
    // picture the same decoding cost.
    for (int i = 1; i < PICTURES; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%03d.jpg", i);
      fs::copy_file(first, dir / name);
      jpegs.push_back(dir / name);
    }
    video = dir / "clip.mp4";
    shell("ffmpeg -v error -f lavfi -i testsrc=duration=60:size=1280x720:rate=25 -pix_fmt yuv420p '" +
          video.string() + "'");
  }
  ~Material() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built at the first call and shared by all benchmarks here. They call it before their timed
// loops, so making the files is not measured.
Material& material() {
  static Material m;
  return m;
}

void BM_QueueThumbnails(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  auto& m = material();
  for (auto _ : state) {
    asio::io_context io;
    asio::thread_pool blocking(4);
    ThumbQueueOptions options;
    options.workers = workers;
    options.program = core_bin();
    // An empty optional offers the queue no video tools; this benchmark submits only JPEGs.
    options.video_tools = [] { return std::optional<FfmpegTools>(); };
    ThumbQueue queue(io.get_executor(), blocking.get_executor(), options);
    int made = 0;
    // Counts an outcome only if it holds a value and that value has data, so failures leave `made`
    // below PICTURES.
    queue.attach([&](const ThumbRequest&, const Outcome& outcome) { made += outcome && outcome->data ? 1 : 0; });
    // Separate per worker count (project-1, project-4) and removed after each pass, so no pass
    // finds thumbnails left by another.
    const fs::path project = m.dir / ("project-" + std::to_string(workers));
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The ids 0 to 199 keep the requests distinct, and all are submitted before drain is
          // first awaited.
          for (int i = 0; i < PICTURES; ++i) queue.submit(ThumbRequest{project, std::to_string(i), m.jpegs[i]});
          co_await queue.drain();
          co_await queue.close();
        },
        asio::use_future);
    // The coroutine advances only while this thread runs the loop, so run must come before get,
    // which would otherwise block for good. get also rethrows what the coroutine threw.
    io.run();
    done.get();
    if (made != PICTURES) state.SkipWithError("not every picture got a thumbnail");
    fs::remove_all(project);
  }
  // 200 pictures in 4 s give 50 per second here; the inverted counter below gives 0.02 s per
  // picture, which the console shows as 20m.
  state.counters["thumbs_per_s"] = benchmark::Counter(PICTURES * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["ms_per_picture"] =
      benchmark::Counter(PICTURES * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is used because the picture work runs in other processes, whose CPU time the
// benchmark's own would miss.
BENCHMARK(BM_QueueThumbnails)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Debian's vipsthumbnail, one process over all 200 files, one thread.
void BM_Vipsthumbnail(benchmark::State& state) {
  auto& m = material();
  const fs::path out = m.dir / "vt";
  fs::create_directories(out);
  // vipsthumbnail replaces %s with the input's base name, so p000.jpg becomes vt/p000.webp.
  std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 512 -o '" + out.string() + "/%s.webp[Q=80]'";
  for (const auto& jpeg : m.jpegs) command += " '" + jpeg.string() + "'";
  for (auto _ : state) shell(command);
  state.counters["ms_per_picture"] =
      benchmark::Counter(PICTURES * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Vipsthumbnail)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// As in a running core: the queue and its picture process exist already.
void BM_MakeNowVideo(benchmark::State& state) {
  auto& m = material();
  asio::io_context io;
  asio::thread_pool blocking(2);
  ThumbQueueOptions options;
  options.workers = 1;
  options.program = core_bin();
  options.video_tools = [] { return find_tools(); };
  ThumbQueue queue(io.get_executor(), blocking.get_executor(), options);
  const auto run = [&](ThumbRequest request) {
    // The coroutine refers to `request` by reference; that holds because this lambda doesn't
    // return before get has the result.
    auto done = asio::co_spawn(
        io, [&]() -> asio::awaitable<bool> { co_return (co_await queue.make_now(request)).has_value(); },
        asio::use_future);
    // Once run has returned for lack of work the context counts as stopped, and another run would
    // return at once. restart clears that for the second and later calls.
    io.restart();
    io.run();
    return done.get();
  };
  // One picture goes through before timing, so first-use costs of the queue stay out of the video
  // figures.
  if (!run(ThumbRequest{m.dir / "video-project", "warm", m.jpegs[0]})) state.SkipWithError("no picture");
  // A new id per pass (clip0, clip1 and so on) keeps a finished thumbnail from answering a later
  // request.
  int i = 0;
  for (auto _ : state)
    if (!run(ThumbRequest{m.dir / "video-project", "clip" + std::to_string(i++), m.video}))
      state.SkipWithError("no thumbnail");
  // close is a coroutine too and needs the loop run once more, while the queue still exists and
  // after timing has ended.
  auto closing = asio::co_spawn(io, queue.close(), asio::use_future);
  io.restart();
  io.run();
  closing.get();
}
BENCHMARK(BM_MakeNowVideo)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same ffprobe and ffmpeg runs by hand (the frame at 6.0 s, a tenth of 60 s).
void BM_FfmpegByHand(benchmark::State& state) {
  auto& m = material();
  const std::string source = "'" + m.video.string() + "'";
  const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=codec_type,width,height:format=duration -of default=noprint_wrappers=1 " +
                            source + " >/dev/null";
  // With -ss before -i, ffmpeg seeks in the input instead of decoding everything up to that point.
  // The scale keeps the aspect ratio: 1280x720 becomes 512x288.
  const std::string frame = "ffmpeg -hide_banner -loglevel error -ss 6.0 -i " + source +
                            " -frames:v 1 -vf scale=512:512:force_original_aspect_ratio=decrease -f image2pipe "
                            "-c:v png pipe:1 >/dev/null";
  for (auto _ : state) {
    shell(probe);
    shell(frame);
  }
}
BENCHMARK(BM_FfmpegByHand)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
