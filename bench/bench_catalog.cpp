// The catalogue's work on the event loop: opening a full-size signed index
// (one verification, one strict parse of about a mebibyte), listing the
// installed entries, which reads every entry.json on each call, and how late
// the loop's timers run while a pass installs fifty entries from nginx.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <openssl/sha.h>

#include "ks_core/catalog/index.hpp"
#include "ks_core/catalog/store.hpp"
#include "ks_core/catalog/updater.hpp"
#include "service_fakes.hpp"
#include "support/file_server.hpp"
#include "support/test_keys.hpp"
#include "temp_folder.hpp"

namespace {

using namespace ks_core::catalog;
using ks_sdk::Json;

const ks_test::TestKey& signer() {
  static const ks_test::TestKey key = ks_test::TestKey::rsa(2048);
  return key;
}

// An envelope just under the cap, of as many entries as fit.
std::string full_envelope(std::size_t* entries) {
  Json listed = Json::array();
  std::string envelope;
  for (std::size_t i = 1;; ++i) {
    listed.push_back({{"plugin", "plugin-" + std::to_string(i % 40)}, {"entry", std::to_string(i)}, {"version", 1},
                      {"level", "community"}, {"author", "someone"}, {"requires", "6.0.0"}, {"id", "r" + std::to_string(i)},
                      {"files", {{"r" + std::to_string(i) + ".json", std::string(64, 'a')}}}});
    if (i % 100 != 0) continue;
    const Json index = {{"format", 1}, {"number", 9}, {"published", "now"}, {"entries", listed}};
    std::string next = ks_test::envelope(index.dump(), signer());
    if (next.size() > MAX_ENVELOPE) break;
    envelope = std::move(next);
    *entries = i;
  }
  return envelope;
}

void OpenFullIndex(benchmark::State& state) {
  std::size_t entries = 0;
  const std::string envelope = full_envelope(&entries);
  const std::vector<ks_core::signature::RsaPublicKey> keys = {ks_core::signature::load_public_key(signer().pem())};
  for (auto _ : state) benchmark::DoNotOptimize(open_index(envelope, keys));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes"] = static_cast<double>(envelope.size());
}
BENCHMARK(OpenFullIndex)->Unit(benchmark::kMillisecond);

void InstalledOfAThousand(benchmark::State& state) {
  ks_test::TempFolder folder("ks-bench-catalog");
  CatalogStore store(folder.path() / "catalog");
  for (int i = 1; i <= 1000; ++i) {
    Entry entry;
    entry.plugin = "plugin-" + std::to_string(i % 20);
    entry.entry = std::to_string(i);
    entry.version = 1;
    entry.level = "ours";
    entry.requires_ = "6.0.0";
    entry.id = "r";
    store.put(entry, store.staging("new-" + entry.entry));
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.installed());
}
BENCHMARK(InstalledOfAThousand)->Unit(benchmark::kMillisecond);

std::string sha_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each round publishes index n whose fifty entries all move to version n with
// a file of new bytes, so the pass downloads, checks and swaps every one; a
// 1 ms timer on the same loop measures how late the loop lets it run.
void LoopLatencyDuringAPassOfFiftyInstalls(benchmark::State& state) {
  namespace asio = boost::asio;
  ks_bench::TempFolder root("ks-bench-pass");
  ks_bench::FileServer nginx(root.path());
  const std::filesystem::path served = root.path() / "served";
  ks_test::TempFolder folder("ks-bench-catalog");
  ks_test::FakeCaller caller;
  caller.outcome.structured = Json{{"ok", true}};
  asio::io_context io;
  UpdaterOptions options;
  options.loop = io.get_executor();
  options.keys = {KeyText{"bench key", signer().pem()}};
  options.enabled = [] { return true; };
  options.version = "6.1.0";
  options.check = plugin_check([&caller] { return &caller; });
  options.base_url = "http://127.0.0.1:" + std::to_string(nginx.port());
  Updater updater(CatalogStore(folder.path() / "catalog"), std::move(options));
  const auto run = [&io](asio::awaitable<void> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    done.get();
  };
  std::int64_t number = 0;
  const auto publish = [&] {
    ++number;
    Json entries = Json::array();
    for (int i = 1; i <= 50; ++i) {
      const std::string bytes = "{\"round\": " + std::to_string(number) + ", \"entry\": " + std::to_string(i) + "}" +
                                std::string(16 * 1024, ' ');
      const std::string entry = std::to_string(i);
      put_file(served / catalogue_file(entry, sha_hex(bytes)), bytes);
      entries.push_back({{"plugin", "plugin-" + std::to_string(i % 5)}, {"entry", entry}, {"version", number},
                         {"level", "ours"}, {"requires", "6.0.0"}, {"id", "r" + entry},
                         {"files", {{"r" + entry + ".json", sha_hex(bytes)}}}});
    }
    // nginx's entity tag is the file's size and second of change: three more
    // bytes of payload (four of base64) each round keep a round from reading
    // as the one before.
    const Json index = {{"format", 1}, {"number", number}, {"published", std::string(3 * number, '.')}, {"entries", entries}};
    put_file(served / "index.json", ks_test::envelope(index.dump(), signer()));
  };
  publish();
  run(updater.run_once());
  if (updater.store().state().number != number) {
    state.SkipWithError("the first pass took no index");
    return;
  }
  for (int i = 1; i <= 50; ++i) run(updater.install("plugin-" + std::to_string(i % 5), std::to_string(i)));

  std::vector<double> late_ms;
  for (auto _ : state) {
    state.PauseTiming();
    publish();
    state.ResumeTiming();
    bool passing = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(io);
      while (passing) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        tick.expires_at(due);
        co_await tick.async_wait(asio::use_awaitable);
        late_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
      }
    }, asio::detached);
    run([&]() -> asio::awaitable<void> {
      co_await updater.run_once();
      passing = false;
    }());
    std::size_t moved = 0;
    for (const auto& [key, installed] : updater.store().installed()) moved += installed.version == number ? 1 : 0;
    if (moved != 50) {
      state.SkipWithError("the pass did not install all fifty entries");
      break;
    }
  }
  std::sort(late_ms.begin(), late_ms.end());
  if (!late_ms.empty()) {
    state.counters["timer_late_p50_ms"] = late_ms[late_ms.size() / 2];
    state.counters["timer_late_p99_ms"] = late_ms[late_ms.size() * 99 / 100];
    state.counters["timer_late_max_ms"] = late_ms.back();
  }
}
BENCHMARK(LoopLatencyDuringAPassOfFiftyInstalls)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
