/*
 * Overrides the services' virtual methods with answers held in public fields: a test fills those
 * fields, runs the code under test, then reads the recording fields. Nothing is locked, so the
 * test and that code must not touch a fake at the same moment. The coroutine methods await
 * nothing, but an Asio awaitable starts lazily, so recording and throwing happen when the result
 * is awaited, not when the method is called. Where a method can refuse, it throws before it
 * records, so `installed` and `sent` hold accepted requests only.
 */
#pragma once
// Small stand-ins for services a route test drives (the agent's tool caller
// and registry, the catalogue's updater and submission service, the engine
// store), each recording what it was asked.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/agent/service.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_core/engines/store.hpp"
#include "ks_core/mcp/registry.hpp"

namespace ks_test {

class FakeCaller : public ks_core::agent::ToolCaller {
 public:
  struct Call {
    std::string name;
    ks_sdk::Json arguments;
    ks_core::agent::CallOptions options;
  };
  std::vector<Call> calls;
  ks_core::agent::CallOutcome outcome;
  boost::asio::awaitable<ks_core::agent::CallOutcome> call(std::string name, ks_sdk::Json arguments,
                                                           ks_core::agent::CallOptions options) override {
    calls.push_back({name, arguments, options});
    // Copies the field, so the same outcome answers later calls until the test assigns another.
    co_return outcome;
  }
};

// Tools by (name, audience); a tool of no plugin is one of the core's own.
class FakeTools : public ks_core::mcp::ToolRegistry {
 public:
  std::map<std::pair<std::string, std::string>, ks_core::mcp::Registered> tools;
  // Counts forget() calls; `tools` is left as it was, so a tool can still be found afterwards.
  int forgotten = 0;
  void add(const std::string& name, const std::string& audience, std::optional<std::string> plugin_id) {
    ks_core::mcp::Registered tool;
    if (plugin_id) {
      auto manifest = std::make_shared<ks_sdk::Manifest>();
      manifest->id = *plugin_id;
      tool.plugin = std::move(manifest);
    }
    // Adding the same name and audience again replaces the earlier tool.
    tools[{name, audience}] = std::move(tool);
  }
  // Both parts of the key must match exactly: a tool added for one audience is not found for
  // another. The third argument has no name here and does not affect the answer.
  boost::asio::awaitable<std::optional<ks_core::mcp::Registered>> find(std::string name, std::string audience,
                                                                       std::optional<std::string>) override {
    const auto found = tools.find({name, audience});
    if (found == tools.end()) co_return std::nullopt;
    co_return found->second;
  }
  void forget() override { ++forgotten; }
};

class FakeUpdater : public ks_core::catalog::CatalogUpdater {
 public:
  // Mutable because fix_for is const and still has to record.
  mutable std::vector<std::string> asked;
  // The answer of fix_for whatever plugin, entry or version is asked about.
  std::optional<ks_sdk::Json> fix;
  ks_core::catalog::Status state;
  // Entry -> the refusal's kind; any other entry installs.
  std::map<std::string, std::string> refusals;
  std::vector<std::string> installed;
  std::optional<ks_sdk::Json> fix_for(const std::string& plugin, const std::string& entry,
                                      std::int64_t version) const override {
    // Plugin "p", entry "e", version 3 is recorded as "p/e@3".
    asked.push_back(plugin + "/" + entry + "@" + std::to_string(version));
    return fix;
  }
  ks_core::catalog::Status status() const override { return state; }
  boost::asio::awaitable<void> install(std::string plugin, std::string entry) override {
    // Looked up by entry alone, so a refusal applies to that entry name under whichever plugin
    // asks.
    if (const auto refused = refusals.find(entry); refused != refusals.end())
      throw ks_core::catalog::InstallRefused("entry " + entry + " of " + plugin + " was refused",
                                             refused->second);
    installed.push_back(plugin + "/" + entry);
    co_return;
  }
};

class FakeSubmitter : public ks_core::catalog::Submitter {
 public:
  std::vector<ks_sdk::Json> sent;
  // Makes both methods fail as if the service had. In request() the argument checks come first, so
  // a bad address still gives invalid_argument while this is set.
  bool refuses = false;
  boost::asio::awaitable<void> signal(std::string plugin, std::string entry, std::int64_t version,
                                      std::optional<std::int64_t> landed) override {
    if (refuses) throw ks_core::catalog::SubmitFailed("signal: " + plugin + ": HTTP 503");
    // A missing `landed` is stored as JSON null, so the key is present either way and a test can
    // compare whole objects.
    sent.push_back({{"plugin", plugin}, {"entry", entry}, {"version", version},
                    {"landed", landed ? ks_sdk::Json(*landed) : ks_sdk::Json(nullptr)}});
    co_return;
  }
  // Refuses like the real one: an address without http(s), a description
  // over the limit.
  boost::asio::awaitable<void> request(std::string url, std::optional<std::string> description) override {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
      throw std::invalid_argument("not a web address: '" + url + "'");
    if (description && description->size() > ks_core::catalog::MAX_DESCRIPTION)
      throw std::invalid_argument("the description is longer than 2000 characters");
    if (refuses) throw ks_core::catalog::SubmitFailed("request: a recipe for " + url + ": HTTP 500");
    sent.push_back({{"url", url}, {"description", description ? ks_sdk::Json(*description) : ks_sdk::Json(nullptr)}});
    co_return;
  }
};

class FakeEngines : public ks_core::engines::EngineStore {
 public:
  // Plugin id -> the paths archives() gives for it; an id that is not here gives an empty list.
  std::map<std::string, std::vector<std::filesystem::path>> copies;
  std::vector<std::vector<std::string>> settled;
  std::vector<std::filesystem::path> archives(const ks_sdk::Manifest& plugin) const override {
    const auto found = copies.find(plugin.id);
    return found == copies.end() ? std::vector<std::filesystem::path>{} : found->second;
  }
  void settle(const std::vector<std::reference_wrapper<const ks_sdk::Manifest>>& installed) override {
    // Copies the ids, so the record stays valid after the referenced manifests are gone. Each
    // settle() adds one list, in the order given, and an empty call adds an empty list.
    std::vector<std::string> ids;
    for (const ks_sdk::Manifest& manifest : installed) ids.push_back(manifest.id);
    settled.push_back(std::move(ids));
  }
  ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin&) override { return {}; }
};

}  // namespace ks_test
