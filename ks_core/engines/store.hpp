#pragma once
// The fresher engine copies the core keeps for plugins under
// <install>/engines/<plugin id>/: one state.json per plugin naming the copy
// of each package its workers get, one install folder per copy holding its
// engine.zip. A copy is only ever switched on, never written into; a folder
// leaves only when no state names it, no lease holds it and no install in
// progress writes it. Used from the core's event-loop thread only: nothing
// here locks or waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_core/plugins/harness.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::engines {

// What the plugin screen and every worker spawn need of the store.
class EngineStore : public plugins::Leases {
 public:
  virtual ~EngineStore() = default;
  // The archives of the plugin's copies in use that exist as files, held by
  // nothing; empty when it declares no engine updates or its engine state
  // does not read.
  virtual std::vector<std::filesystem::path> archives(const ks_sdk::Manifest& plugin) const = 0;
  // Settles the engines folder against the installed plugins, without the
  // network: folders of plugins gone or declaring no engine are removed
  // unless a lease holds a copy in them, copies that no longer fit are let
  // go, and what nothing points at is swept.
  virtual void settle(const std::vector<std::reference_wrapper<const ks_sdk::Manifest>>& installed) = 0;
};

inline constexpr const char* ENGINES_DIR = "engines";
inline constexpr const char* STATE_FILE = "state.json";
inline constexpr const char* DOWNLOAD_PREFIX = ".download-";
inline constexpr const char* REQUEST_PREFIX = ".request-";
inline constexpr const char* TRASH_PREFIX = ".trash-";
// The embedded interpreter's byte-code magic number, 8 lower-case hex digits.
extern const std::string RUNTIME_MAGIC;

// A plugin's state.json is there and does not read; its copies are left as
// they are.
class UnreadableState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A map that keeps its members in insertion order, as state.json lists them.
template <class T>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, T>;
  T* find(std::string_view key) {
    for (auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  const T* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }
  // A member already there keeps its place.
  T& set(const std::string& key, T value) {
    if (T* found = find(key)) return *found = std::move(value);
    return entries_.emplace_back(key, std::move(value)).second;
  }
  std::optional<T> take(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        T value = std::move(it->second);
        entries_.erase(it);
        return value;
      }
    return std::nullopt;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The copy of one package that workers get, and what it was made from.
struct ActiveCopy {
  std::string version;
  std::string folder;  // an install folder's name, not a path
  std::string sha256;
  std::string uploaded_at;
  std::string installed_at;
  std::string magic = RUNTIME_MAGIC;

  ks_sdk::Json as_dict() const;
  // Throws std::invalid_argument "not an active copy: ...".
  static ActiveCopy from_dict(const ks_sdk::Json& value);
  bool operator==(const ActiveCopy&) const = default;
};

// Why one version of a package is not taken.
struct Refusal {
  std::string kind;
  std::string reason;
  std::string at;

  ks_sdk::Json as_dict() const;
  bool operator==(const Refusal&) const = default;
};

struct PluginState {
  OrderedMap<std::string> floor;
  OrderedMap<ActiveCopy> active;
  OrderedMap<OrderedMap<Refusal>> rejected;
  std::optional<std::string> checked_at;

  ks_sdk::Json as_dict() const;
  // Throws std::invalid_argument with the rule the value breaks.
  static PluginState from_dict(const ks_sdk::Json& value);
  bool operator==(const PluginState&) const = default;
};

// The time the store writes: ISO 8601, UTC, to the second, with "Z".
std::string stamp(std::chrono::system_clock::time_point moment);
std::chrono::system_clock::time_point utc_now();

// True for a name the store gives an install folder: 8 lower-case hex digits.
bool is_install_folder_name(std::string_view name);

class DiskEngineStore final : public EngineStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The one rename the store's removals make; a test may refuse it.
  using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Touches no disk and cannot fail.
  explicit DiskEngineStore(std::filesystem::path root, std::string magic = RUNTIME_MAGIC, Clock now = utc_now);

  const std::filesystem::path root;

  std::filesystem::path plugin_dir(const std::string& plugin_id) const { return root / plugin_id; }
  // One callback, replaced by the next; the composition root's never throws.
  void on_change(std::function<void(const std::string&)> callback) { changed_ = std::move(callback); }
  void set_rename(Rename rename) { rename_ = std::move(rename); }

  // ---- state.json ------------------------------------------------------------
  // An empty state when there is none yet; throws UnreadableState.
  PluginState read(const std::string& plugin_id) const;
  // Replaces the state whole; throws what the disk raises.
  void write(const std::string& plugin_id, const PluginState& state) const;

  // ---- leases ------------------------------------------------------------------
  std::filesystem::path archive_of(const std::string& plugin_id, const ActiveCopy& copy) const;
  plugins::Lease lease(const plugins::WorkerPlugin& plugin) override;
  bool held(const std::filesystem::path& folder) const;
  std::vector<std::filesystem::path> archives(const ks_sdk::Manifest& plugin) const override;

  // ---- installs ----------------------------------------------------------------
  std::filesystem::path new_folder(const std::string& plugin_id) const;
  // Keeps the paths out of every sweep while it lives; a path named by two
  // open scopes stays protected until both have closed.
  class Installing {
   public:
    Installing(DiskEngineStore& store, std::vector<std::filesystem::path> paths);
    ~Installing();
    Installing(const Installing&) = delete;
    Installing& operator=(const Installing&) = delete;

   private:
    DiskEngineStore& store_;
    std::vector<std::filesystem::path> paths_;
  };
  Installing installing(std::vector<std::filesystem::path> paths) { return Installing(*this, std::move(paths)); }
  void activate(const std::string& plugin_id, const std::string& package, const ActiveCopy& copy);
  void deactivate(const std::string& plugin_id, const std::string& package, const std::string& why);
  void reject(const std::string& plugin_id, const std::string& package, const std::string& version,
              const std::string& kind, const std::string& reason);
  void checked(const std::string& plugin_id);

  // ---- sweep and settle --------------------------------------------------------
  void sweep(const std::string& plugin_id);
  void discard(const std::filesystem::path& folder);
  void settle(const std::vector<std::reference_wrapper<const ks_sdk::Manifest>>& installed) override;
  // Whether the plugin declared updates of `package` (canonical) at the last
  // settle; before any settle, every package counts. A check whose plugin
  // was settled away while it ran ends without a verdict.
  bool declares(const std::string& plugin_id, const std::string& package) const;

 private:
  std::vector<std::filesystem::path> archives_of(const std::string& plugin_id) const;
  void settle_one(const ks_sdk::Manifest& manifest);
  std::string stale(const std::string& plugin_id, const ActiveCopy& copy, const std::string* floor) const;
  void remove(const std::filesystem::path& folder);
  void tell(const std::string& plugin_id) const {
    if (changed_) changed_(plugin_id);
  }

  std::string magic_;
  Clock now_;
  // Shared with the releases of the leases given, which may come last.
  std::shared_ptr<std::map<std::filesystem::path, int>> held_;
  std::map<std::filesystem::path, int> installing_;
  std::optional<std::map<std::string, std::set<std::string>>> declared_;
  std::function<void(const std::string&)> changed_;
  Rename rename_;
};

}  // namespace ks_core::engines
