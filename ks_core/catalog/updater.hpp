#pragma once
// The recipe catalogue's updater, as the core's questions about a project and
// the catalogue's routes use it: its status, installing one entry a person
// picked, and which fix for an entry waits for a newer program, decided
// offline from the signed index taken last.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/agent/caller.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/background/waiting.hpp"
#include "ks_core/catalog/index.hpp"
#include "ks_core/catalog/keys.hpp"
#include "ks_core/catalog/store.hpp"
#include "ks_core/engines/index.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::catalog {

using ks_sdk::Json;

// The plugin tool that says which catalogue entry and version an address
// runs on.
inline constexpr std::string_view RECIPE_TOOL = "catalog_recipe";
// The plugin tool that reads a downloaded entry before it is swapped in.
inline constexpr std::string_view CHECK_TOOL = "catalog_check";
inline constexpr std::string_view CATALOG_URL_ENV = "KS_CATALOG_URL";
// This build knows no address of the maker's service: without the variable
// the updater asks nothing.
inline constexpr std::string_view DEFAULT_CATALOG_URL = "";
// The largest recipe file body taken, in bytes.
inline constexpr std::size_t MAX_FILE = 1048576;
// The envelope's name in the build's snapshot folder.
inline constexpr std::string_view INDEX_NAME = "index.json";
inline constexpr double DAY = 86400.0;
inline constexpr double MIN_SLEEP = 60.0;
// The longest a plugin's reading of a downloaded entry may hold the lock.
inline constexpr double CHECK_DEADLINE = 120.0;

// Where the catalogue stands, asked of nothing outside the machine.
struct Status {
  // A trusted catalogue key is configured and the update switch is on.
  bool enabled = false;
  // The number of the index taken last.
  std::optional<std::int64_t> number;
  // The last look at the catalogue service.
  std::optional<std::string> checked_at;
  // Whether that look reached the service; none before the first.
  std::optional<bool> reachable;

  // {"enabled", "number", "checked_at", "reachable"}, all four always.
  Json as_dict() const {
    Json out = Json::object();
    out["enabled"] = enabled;
    out["number"] = number ? Json(*number) : Json(nullptr);
    out["checked_at"] = checked_at ? Json(*checked_at) : Json(nullptr);
    out["reachable"] = reachable ? Json(*reachable) : Json(nullptr);
    return out;
  }
};

// An install the updater would not carry out; whatever was installed before
// stays in place.
class InstallRefused : public std::runtime_error {
 public:
  // "unknown": no such entry in the index taken last, or no index yet;
  // "too_new": the entry needs a newer program; "failed": anything on the
  // way (download, hashes, the plugin's own check, an index that does not read).
  explicit InstallRefused(const std::string& reason, std::string kind = "failed")
      : std::runtime_error(reason), kind(std::move(kind)) {}
  std::string kind;
};

// The plugin's reader refused a downloaded entry; the message is its answer.
class CheckRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CatalogUpdater {
 public:
  virtual ~CatalogUpdater() = default;
  virtual Status status() const = 0;
  // Installs entry `entry` (its number as text) of `plugin` from the index
  // taken last, whatever the update switch says: the person chose it. An
  // entry already at the listed version returns at once. InstallRefused.
  virtual boost::asio::awaitable<void> install(std::string plugin, std::string entry) = 0;
  // {"version": a higher version of the same entry this program cannot
  // take, "requires": the program version it needs}, or none; sends
  // nothing to the network.
  virtual std::optional<Json> fix_for(const std::string& plugin, const std::string& entry,
                                      std::int64_t version) const = 0;
  // The daily rhythm's life, for the composition root: begun after the
  // other services, woken at every adoption of the core's settings, ended
  // at shutdown. A build without the rhythm does nothing.
  virtual void start() {}
  virtual void wake() {}
  virtual boost::asio::awaitable<void> stop() { co_return; }
};

// The install-time check: returns when the entry's plugin takes the files
// assembled in the folder, raises CheckRefused when it does not.
using Check = std::function<boost::asio::awaitable<void>(const Entry& entry, const std::filesystem::path& folder)>;

// The base address from KS_CATALOG_URL (DEFAULT_CATALOG_URL when unset or
// empty), every trailing "/" removed.
std::string catalog_url(std::optional<std::string_view> value);
std::string catalog_url();
// "files/<entry>/<sha256>": a file under the service's base and the snapshot.
std::string catalogue_file(std::string_view entry, std::string_view sha256);

// The production check: asks the entry's own plugin for its tool
// CHECK_TOOL, audience "core", through the tool caller that `caller` gives at
// the moment of each check; an error answer refuses with its text, and so
// does an answer that does not come within CHECK_DEADLINE.
Check plugin_check(std::function<agent::ToolCaller*()> caller);

struct UpdaterOptions {
  // The core's event loop, where the rhythm's task runs.
  boost::asio::any_io_executor loop;
  std::vector<KeyText> keys;
  // The switch, read afresh at every beat.
  std::function<bool()> enabled;
  std::string version;
  Check check;
  std::string base_url;
  // The rhythm's clock; the process clock when none is given.
  const ks_sdk::Clock* clock = nullptr;
  std::function<std::chrono::system_clock::time_point()> now;
  engines::index::ClientFactory client;
  std::optional<std::filesystem::path> snapshot;
};

// The core's one client of the catalogue service. Everything runs on the
// core's event loop; one lock covers a whole check and a whole install.
class Updater final : public CatalogUpdater {
 public:
  // std::invalid_argument "<source>: <the loader's message>" for a key that
  // does not load. Touches neither disk nor network.
  Updater(CatalogStore store, UpdaterOptions options);
  ~Updater() override;

  // A trusted key is loaded.
  bool active() const { return !keys_.empty(); }
  Status status() const override;
  void on_change(std::function<void(const std::set<std::string>&)> callback) { on_change_ = std::move(callback); }
  boost::asio::awaitable<void> install(std::string plugin, std::string entry) override;
  std::optional<Json> fix_for(const std::string& plugin, const std::string& entry,
                              std::int64_t version) const override;

  // One check: the index, withdrawals, updates of installed entries.
  boost::asio::awaitable<void> run_once();
  // Settles the folder, takes the build's snapshot and starts the task
  // "catalog-update"; never waits on the network.
  void start() override;
  // Has the loop look at the switch again.
  void wake() override { woken_.set(); }
  boost::asio::awaitable<void> stop() override;

  const CatalogStore& store() const { return store_; }

 private:
  boost::asio::awaitable<std::optional<Index>> take(engines::index::Client& client);
  std::set<std::string> withdraw(const Index& index);
  boost::asio::awaitable<void> install_entry(engines::index::Client& client, const Entry& entry);
  bool from_snapshot(const Entry& entry, const std::string& sha256, const std::filesystem::path& destination);
  boost::asio::awaitable<void> download(engines::index::Client& client, const std::string& url,
                                        const std::filesystem::path& destination, const std::string& sha256);
  bool too_new(const Entry& entry) const;
  void changed(const std::set<std::string>& plugins);
  void take_snapshot();
  double wait_seconds() const;
  boost::asio::awaitable<void> beat();
  boost::asio::awaitable<void> nap(double seconds);
  boost::asio::awaitable<void> quietly();

  boost::asio::any_io_executor loop_;
  CatalogStore store_;
  std::vector<signature::RsaPublicKey> keys_;
  std::function<bool()> enabled_;
  std::string version_;
  Check check_;
  std::string base_;
  std::optional<std::filesystem::path> snapshot_;
  std::function<void(const std::set<std::string>&)> on_change_;
  const ks_sdk::Clock* clock_;
  std::function<std::chrono::system_clock::time_point()> now_;
  engines::index::ClientFactory client_;
  background::AsyncLock lock_;
  background::AsyncEvent woken_;
  background::TaskHandle task_;
  std::optional<double> last_;
  std::optional<bool> reachable_;
};

}  // namespace ks_core::catalog
