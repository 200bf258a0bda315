// The engine updater's work on the event loop: reading and choosing from a
// listing of 10,000 files, and how late the loop's timers run while a 50 MB
// wheel streams in (with the peak memory it costs).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "ks_core/engines/updater.hpp"
#include "ks_sdk/json.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::engines;
using ks_sdk::Json;

// Versions, kinds and flags come from remainders of i, so the text is the same on each call. For
// example, i = 0 gives version 2020.1.1rc1 as a .tar.gz, and i = 1 gives 2020.2.2 as a
// py3-none-any wheel. With 10,000 files the years run from 2020 to 2029, and within a year
// versions repeat every 84 entries under different URLs.
std::string listing_text(int files) {
  Json entries = Json::array();
  for (int i = 0; i < files; ++i) {
    const std::string version = std::to_string(2020 + i / 1000) + "." + std::to_string(i % 12 + 1) + "." +
                                std::to_string(i % 28 + 1) + (i % 7 == 0 ? "rc1" : "");
    const bool wheel = i % 3 != 0;
    const std::string name = wheel ? "yt_dlp-" + version + (i % 5 == 0 ? "-py3-none-win_amd64" : "-py3-none-any") + ".whl"
                                   : "yt_dlp-" + version + ".tar.gz";
    // The digest is one letter from a to f repeated 64 times, which keeps it valid hexadecimal of
    // SHA-256 length.
    entries.push_back({{"filename", name},
                       {"url", "../../packages/" + std::to_string(i) + "/" + name},
                       {"hashes", {{"sha256", std::string(64, 'a' + i % 6)}}},
                       {"requires-python", ">=3.9"},
                       {"size", 3000000 + i},
                       {"upload-time", "2024-05-01T10:00:00.000000Z"},
                       {"yanked", i % 97 == 0}});
  }
  return Json{{"meta", {{"api-version", "1.1"}}}, {"name", "yt-dlp"}, {"files", entries}}.dump();
}

void ListingOfTenThousandFiles(benchmark::State& state) {
  const std::string text = listing_text(10000);
  index::Choice choice{ks_sdk::EngineChannel::STABLE, "2024.1.1", "2025.3.3", {"2029.1.1"},
                       std::chrono::system_clock::now(), "3.11.2"};
  for (auto _ : state) {
    // Parsing sits inside the timed loop, so each round pays for reading the text as well as for
    // choosing from it; only building the text is left out.
    const index::Listing listing{"yt-dlp", *index::_wheels(text, "yt-dlp", "https://pypi.example/simple/yt-dlp/")};
    auto chosen = index::candidates(listing, choice);
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["listing_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(ListingOfTenThousandFiles)->Unit(benchmark::kMillisecond);

// On Linux ru_maxrss is in kilobytes and is a high-water mark that never falls, so a difference of
// two readings shows only growth beyond the earlier peak.
long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The download and a chain of 1 ms timers share one io_context run by this thread, so whatever
// holds the loop shows up as a late timer.
void LoopLatencyDuringA50MbDownload(benchmark::State& state) {
  ks_test::TempFolder folder("ks-bench-wheel");
  std::filesystem::create_directories(folder / "files");
  const std::string body = ks_test::pattern(0, 50'000'000);
  std::ofstream(folder / "files" / "big-1.0-py3-none-any.whl", std::ios::binary) << body;
  ks_test::TestServer server;
  index::WheelFile wheel{"big-1.0-py3-none-any.whl",
                         server.url("/index/" + ks_test::base64url(folder.path().string()) +
                                    "/files/big-1.0-py3-none-any.whl"),
                         "", *ks_core::packaging::Version::parse("1.0"), {}, false, std::nullopt, true,
                         static_cast<std::int64_t>(body.size())};
  std::vector<double> late_ms;
  // Read after the body is built, so those 50 MB already count in the baseline.
  const long before_kb = peak_kb();
  for (auto _ : state) {
    asio::io_context io;
    auto client = index::new_client();
    const auto destination = folder / "got.whl";
    std::filesystem::remove(destination);
    bool done = false;
    // Named, so that its captures outlive the coroutine it starts.
    auto fetch = [&]() -> asio::awaitable<void> {
      try {
        co_await _download(*client, wheel, destination);
      } catch (const Damaged&) {
        // The empty digest is never met; the bytes have all been read.
      }
      // Ends the timer chain: the next tick sees the flag and does not arm again, which lets
      // io.run() run out of work and return.
      done = true;
    };
    auto future = asio::co_spawn(io, fetch(), asio::use_future);
    asio::steady_timer tick(io);
    // A std::function, because the handler has to call arm again by name. It takes due by value,
    // since that local is gone when the timer fires.
    std::function<void()> arm = [&] {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      tick.expires_at(due);
      tick.async_wait([&, due](const boost::system::error_code&) {
        // A tick due at 5.0 ms that runs at 5.4 ms records 0.4. The next is armed only afterwards,
        // so one long stall gives one large sample, not many.
        late_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
        if (!done) arm();
      });
    };
    // Armed before the loop runs, so every round records at least one sample and the indexing
    // after the sort has something to read.
    arm();
    io.run();
    future.get();
  }
  std::sort(late_ms.begin(), late_ms.end());
  // Samples of all rounds are pooled: with 200 of them the median is element 100 and the 99th
  // percentile element 198.
  state.counters["late_p50_ms"] = late_ms[late_ms.size() / 2];
  state.counters["late_p99_ms"] = late_ms[late_ms.size() * 99 / 100];
  state.counters["late_max_ms"] = late_ms.back();
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_kb() - before_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(LoopLatencyDuringA50MbDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
