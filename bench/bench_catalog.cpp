// The catalogue's work on the event loop: opening a full-size signed index
// (one verification, one strict parse of about a mebibyte), and listing the
// installed entries, which reads every entry.json on each call.
#include <benchmark/benchmark.h>

#include "ks_core/catalog/index.hpp"
#include "ks_core/catalog/store.hpp"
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

}  // namespace
