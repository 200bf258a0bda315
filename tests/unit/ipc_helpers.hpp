#pragma once
// Shared by the worker-process tests: the built ks-core, the fixture
// workers, and running one coroutine on a fresh event loop.

#include "ks_core/plugins/harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ks_test {

inline std::filesystem::path core_bin() {
  if (const char* named = std::getenv("KS_CORE_BIN")) return named;
  // build/tests/ks_unit -> build/ks-core
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "ks-core";
}

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KS_FIXTURES_DIR) / "workers_ipc" / name;
}

inline std::vector<std::string> worker_command(const std::string& mode, std::vector<std::string> extra = {}) {
  std::vector<std::string> command{core_bin().string(), "--run-worker", fixture("worker.py").string(), mode};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

// A plugin of the tool-serving fixtures (tests/fixtures/tools).
inline ks_sdk::Manifest tool_plugin(const std::string& id = "toolbox", const std::string& entry = "toolbox.py") {
  ks_sdk::Manifest m;
  m.id = id;
  m.version = "1.0";
  m.protocol = 1;
  m.entry = entry;
  m.directory = std::filesystem::path(KS_FIXTURES_DIR) / "tools";
  m.offers_tools = true;
  return m;
}

// Engine leases that count how often they were taken and released.
class CountingLeases : public ks_core::plugins::Leases {
 public:
  explicit CountingLeases(ks_core::ipc::Environment env = {}) : env_(std::move(env)) {}
  int leased = 0;
  int released = 0;
  ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin&) override {
    ++leased;
    return ks_core::plugins::Lease{env_, [this] { ++released; }};
  }

 private:
  ks_core::ipc::Environment env_;
};

template <class F>
auto run_on_loop(F body) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace ks_test
