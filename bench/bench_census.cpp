// A small file's landing steps on disk, as the worker's landing thread takes
// them, with the question whether the name's partial file stands answered
// three ways: by a look at the name, by the folder's census, and not at all
// (what the question costs).
//
//   build/bench/bench_census [--benchmark_filter=...]
//
// - Land/look/N, Land/census/N, Land/none/N: N files of 4 KiB, each written
//   unnamed, its partial name asked about, its target looked at, linked in
//   and closed, into one fresh folder under /var/tmp (the real disk); the
//   time is the process's CPU. KS_BENCH_OUT names another parent folder.
//   The disk's own pace moves from minute to minute; weigh the three in one
//   run, interleaved: --benchmark_repetitions=7
//   --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ks_sdk/transfer/census.hpp"

namespace {

namespace fs = std::filesystem;

enum Asked { look, census, none };

void Land(benchmark::State& state, Asked asked) {
  const auto count = static_cast<int>(state.range(0));
  const char* out = std::getenv("KS_BENCH_OUT");
  const fs::path folder = fs::path(out ? out : "/var/tmp") / "ks-bench-census" / "out-0";
  const std::string body(4096, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder);
    ::sync();
    state.ResumeTiming();
    ks_sdk::transfer::PartialNames names;
    for (int i = 0; i < count; ++i) {
      const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        state.SkipWithError("cannot write an unnamed file");
        return;
      }
      const std::string target = (folder / ("f" + std::to_string(i) + ".bin")).native();
      const std::string part = target + ".part";
      struct stat info {};
      bool stands = false;
      if (asked == look) stands = ::lstat(part.c_str(), &info) == 0;
      if (asked == census) stands = names.stands(part);
      const std::string through = "/proc/self/fd/" + std::to_string(fd);
      if (stands || ::lstat(target.c_str(), &info) == 0 ||
          ::linkat(AT_FDCWD, through.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        state.SkipWithError("a name was taken");
        return;
      }
      ::close(fd);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
  fs::remove_all(folder.parent_path());
}
BENCHMARK_CAPTURE(Land, look, look)->Arg(10000)->Arg(50000)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Land, census, census)->Arg(10000)->Arg(50000)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Land, none, none)->Arg(10000)->Arg(50000)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
