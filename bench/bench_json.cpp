// The JSON reader on objects of many members, the shape of a request body
// made to cost: the time per member stays flat from 10,000 members to
// 1,000,000 (items/s), as it does for arrays of as many elements.
#include "ks_sdk/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string wide_object(std::int64_t members) {
  std::string text = "{";
  for (std::int64_t k = 0; k < members; ++k) {
    if (k > 0) text += ',';
    text += "\"k" + std::to_string(k) + "\":" + std::to_string(k);
  }
  return text + "}";
}

std::string long_array(std::int64_t elements) {
  std::string text = "[";
  for (std::int64_t k = 0; k < elements; ++k) {
    if (k > 0) text += ',';
    text += "\"k" + std::to_string(k) + "\"," + std::to_string(k);
  }
  return text + "]";
}

void read_members(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::read_json(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadWideObject(benchmark::State& state) { read_members(state, wide_object(state.range(0))); }
BENCHMARK(BM_ReadWideObject)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond);

// The same members as an array of names and values: what the object's
// reading may cost beyond it is the lookup of each name.
void BM_ReadLongArray(benchmark::State& state) { read_members(state, long_array(state.range(0))); }
BENCHMARK(BM_ReadLongArray)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond);

// Duplicates allowed: the worker frames' reading.
void BM_ReadWideObjectDuplicatesAllowed(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::read_json(text, {.allow_duplicate_keys = true}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadWideObjectDuplicatesAllowed)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
