// The JSON reader on objects of many members, the shape of a request body
// made to cost: the time per member stays flat from 10,000 members to
// 1,000,000 (items/s), as it does for arrays of as many elements, and for
// names that share one value of the standard library's string hash.
//
// Then the roads such a body takes through the serving core (the built
// ks-core, on 127.0.0.1): creating a project whose settings hold that many
// members (up to 700,000, about what a run's start frame carries), listing the projects and asking for that one, changing its name
// or giving its settings back whole (for a plugin with a secret field too,
// which the form leaves out), an MCP tools/call
// with that many arguments, and a body of colliding names. Each should stay
// flat per member too; GET /api/health is asked every 5 ms beside it, and
// the counter health_ms is the longest it waited (goal: under 50 ms).
#include "ks_sdk/json.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "colliding_keys.hpp"
#include "support/serving_core.hpp"

namespace {

namespace fs = std::filesystem;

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

// Names made to share one std::hash: each costs the reader what any name does.
std::string colliding_object(std::int64_t members) {
  std::string text = "{";
  const auto names = ks_test::names_sharing_std_hash(static_cast<std::size_t>(members));
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += ',';
    text += ks_sdk::write_json(ks_sdk::Json(names[k])) + ":" + std::to_string(k);
  }
  return text + "}";
}

void BM_ReadCollidingNames(benchmark::State& state) { read_members(state, colliding_object(state.range(0))); }
BENCHMARK(BM_ReadCollidingNames)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond);

// ---- through the serving core -------------------------------------------------------

// As wide_object, every value 0: a million members stay under the core's
// limit on a body (16 MiB).
std::string wide_zeros(std::int64_t members) {
  std::string text = "{";
  for (std::int64_t k = 0; k < members; ++k) {
    if (k > 0) text += ',';
    text += "\"k" + std::to_string(k) + "\":0";
  }
  return text + "}";
}

// Settings are kept for a project of a plugin: the tests' own, which reads
// pages of links.
std::string project_body(const std::string& settings) {
  return R"({"name": "wide", "sources": ["https://a.example/wide"], "plugin_id": "local-files", "settings": )" +
         settings + "}";
}

const std::vector<fs::path> PLUGINS = {fs::path(KS_FIXTURES_DIR) / "plugins" / "local-files"};

ks_bench::Answer expect(ks_bench::Answer answer, int status, const char* what) {
  if (answer.status != status)
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(answer.status) + ": " +
                             answer.body.substr(0, 200));
  return answer;
}

// Times `ask` on a core of its own with health asked beside it.
void through_the_core(benchmark::State& state, const std::function<void(const ks_bench::ServingCore&)>& prepare,
                      const std::function<void(const ks_bench::ServingCore&)>& ask) {
  const ks_bench::ServingCore core(PLUGINS);
  prepare(core);
  const ks_bench::HealthWatch watch(core);
  for (auto _ : state) ask(core);
  state.counters["health_ms"] = watch.longest_ms();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CreateProjectWithWideSettings(benchmark::State& state) {
  const std::string body = project_body(wide_zeros(state.range(0)));
  through_the_core(state, [](const auto&) {}, [&](const auto& core) {
    expect(core.ask("POST", "/api/projects", body), 201, "POST /api/projects");
  });
}

// One project of wide settings, then the list of projects, or that one.
void wide_project_then(benchmark::State& state, bool list) {
  const std::string body = project_body(wide_zeros(state.range(0)));
  std::string path = "/api/projects";
  through_the_core(
      state,
      [&](const auto& core) {
        const auto made = expect(core.ask("POST", "/api/projects", body), 201, "POST /api/projects");
        if (!list) path += "/" + ks_sdk::read_json(made.body)["id"].template get<std::string>();
      },
      [&](const auto& core) { expect(core.ask("GET", path), 200, "GET of projects"); });
}
void BM_ListProjectsOfWideSettings(benchmark::State& state) { wide_project_then(state, true); }
void BM_GetProjectOfWideSettings(benchmark::State& state) { wide_project_then(state, false); }

// A change of such a project: its name alone, or its settings given back
// whole, as the form sends them.
void wide_project_changed(benchmark::State& state, bool settings) {
  const std::string wide = wide_zeros(state.range(0));
  const std::string change = settings ? R"({"settings": )" + wide + "}" : R"({"name": "wider"})";
  std::string path = "/api/projects/";
  through_the_core(
      state,
      [&](const auto& core) {
        const auto made = expect(core.ask("POST", "/api/projects", project_body(wide)), 201, "POST /api/projects");
        path += ks_sdk::read_json(made.body)["id"].template get<std::string>();
      },
      [&](const auto& core) { expect(core.ask("PATCH", path, change), 200, "PATCH of a project"); });
}
void BM_RenameProjectOfWideSettings(benchmark::State& state) { wide_project_changed(state, false); }
void BM_ResendWideSettings(benchmark::State& state) { wide_project_changed(state, true); }

// The tests' plugin again, its manifest declaring a secret field: a copy
// made beside the system's other temporary files, gone once a core took it.
struct PluginWithASecret {
  fs::path root = fs::temp_directory_path() / ("ks-bench-secret-" + std::to_string(::getpid()));
  fs::path folder = root / "local-files";

  PluginWithASecret() {
    fs::create_directories(root);
    fs::copy(PLUGINS.front(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ifstream in(folder / "plugin.json");
    ks_sdk::Json manifest = ks_sdk::read_json(std::string(std::istreambuf_iterator<char>(in), {}));
    manifest["settings_schema"] = ks_sdk::Json::array({ks_sdk::Json{
        {"id", "login"},
        {"label", "Login"},
        {"fields", ks_sdk::Json::array({ks_sdk::Json{{"id", "token"}, {"type", "secret"}, {"label", "Token"}}})}}});
    std::ofstream(folder / "plugin.json", std::ios::trunc) << ks_sdk::write_json(manifest);
  }
  ~PluginWithASecret() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The settings given back as the form sends them, the secret left out: the
// stored one is read, opened and carried over.
void BM_ResendWideSettingsLeavingOutTheSecret(benchmark::State& state) {
  const std::string wide = wide_zeros(state.range(0));
  const std::string with_token = wide.substr(0, wide.size() - 1) + R"(,"token":"kept"})";
  const std::string change = R"({"settings": )" + wide + "}";
  const auto core = [] {
    const PluginWithASecret plugin;
    return std::make_unique<const ks_bench::ServingCore>(std::vector<fs::path>{plugin.folder});
  }();
  const auto made = expect(core->ask("POST", "/api/projects", project_body(with_token)), 201, "POST /api/projects");
  const std::string path = "/api/projects/" + ks_sdk::read_json(made.body)["id"].template get<std::string>();
  const ks_bench::HealthWatch watch(*core);
  for (auto _ : state) expect(core->ask("PATCH", path, change), 200, "PATCH of a project");
  state.counters["health_ms"] = watch.longest_ms();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The core's own tool: what it makes of arguments it has no use for is
// beside the point, only the reading and checking of them.
void BM_McpCallWithWideArguments(benchmark::State& state) {
  const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "get_environment", "arguments": )" +
                           wide_zeros(state.range(0)) + "}}";
  through_the_core(state, [](const auto&) {}, [&](const auto& core) {
    expect(core.ask("POST", "/api/mcp", body), 200, "POST /api/mcp");
  });
}

// A body of colliding names sent to a JSON route: refused for what it holds,
// after it was read.
void BM_PostCollidingNames(benchmark::State& state) {
  const std::string body = colliding_object(state.range(0));
  through_the_core(state, [](const auto&) {}, [&](const auto& core) { core.ask("POST", "/api/detect", body); });
}

// Settings up to about as many members as a start frame carries: a project
// of more could never run, and is refused at creation.
void settings_sizes(benchmark::internal::Benchmark* b) { b->Arg(10'000)->Arg(100'000)->Arg(700'000); }

BENCHMARK(BM_CreateProjectWithWideSettings)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListProjectsOfWideSettings)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetProjectOfWideSettings)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenameProjectOfWideSettings)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResendWideSettings)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResendWideSettingsLeavingOutTheSecret)->Apply(settings_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
// As many as the route's limit on a body takes (4 MiB for MCP, 16 MiB else).
BENCHMARK(BM_McpCallWithWideArguments)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostCollidingNames)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
