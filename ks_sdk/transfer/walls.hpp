#pragma once
// Which client each host needs, and the test that tells a bot wall from an
// ordinary refusal. The memory is keyed by host_of, so it names hosts as the
// gates do; a run keeps it in the plugin state folder as "wires.json", while
// probes and page readers without a run keep it in memory only.

#include "ks_sdk/json.hpp"
#include "ks_sdk/work.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ks_sdk::transfer {

inline constexpr std::string_view WIRES_FILE = "wires.json";
inline constexpr std::string_view WALLS_LOGGER = "ks_sdk.transfer.walls";
inline constexpr int WIRES_VERSION = 1;
// A remembered move older than this is forgotten when the memory is read, so
// a host that dropped its wall gets the plain client again in a later run.
inline constexpr double WIRE_MEMORY_DAYS = 30.0;

// The clients in ladder order: each rung is tried only after the one below
// met a wall.
enum class WireKind { plain, second, browser };

std::string_view wire_name(WireKind kind) noexcept;
std::optional<WireKind> wire_from_name(std::string_view name) noexcept;

struct WireChoice {
  WireKind wire = WireKind::plain;
  std::string since;  // UTC, to the second: 2026-11-02T10:00:00+00:00
  std::optional<int> status;
  bool operator==(const WireChoice&) const = default;
};

// Whether a failure is a bot wall rather than a refusal the gates handle: a
// 403 or 503 (or a 429) whose headers show a challenge ("cf-mitigated", an
// anti-bot "server") or an HTML refusal page; a 429 counts only with a
// challenge marker, since a plain rate limit is waited out, not escalated.
bool is_walled(const TransferError& failure);
bool is_walled(int status, const Json& headers);

// The memory itself; every member may be called from any thread.
class WireMemory {
 public:
  // The rungs above plain that exist in this process; an entry naming a rung
  // that is missing is kept (a later build may have it) but not used.
  explicit WireMemory(bool second_available = false, bool browser_available = false);

  // The client for an address's host (plain when nothing is remembered).
  // Throws InvalidHostPolicy for an address without a host.
  WireKind wire_for(std::string_view url) const;
  WireKind wire_for_host(const std::string& host) const;
  // The next available rung above `from`, if any.
  std::optional<WireKind> above(WireKind from) const;
  // Records that `url`'s host is served by `wire`; answers whether anything
  // changed. `since` defaults to now.
  bool remember(std::string_view url, WireKind wire, std::optional<int> status = std::nullopt,
                std::optional<std::string> since = std::nullopt);
  std::optional<WireChoice> entry(const std::string& host) const;

  // {"version": 1, "hosts": {host: {"wire", "since", "status"}}}
  Json to_json() const;
  // Tolerant: a value of the wrong shape, an unknown client or a stale entry
  // is left out with a warning on WALLS_LOGGER; never throws. `now` is
  // seconds since the epoch (the system's when not given).
  void merge_json(const Json& document, std::optional<double> now = std::nullopt);

  // Reads `state_dir`/wires.json; a missing or unreadable file is an empty memory.
  void load(const std::filesystem::path& state_dir, std::optional<double> now = std::nullopt);
  // Writes `state_dir`/wires.json beside as wires.json.part, then renames it
  // over (replace_file); creates the folder. Throws std::filesystem::filesystem_error.
  void save(const std::filesystem::path& state_dir) const;

 private:
  bool usable(WireKind kind) const noexcept;

  bool second_available_;
  bool browser_available_;
  mutable std::mutex lock_;
  std::map<std::string, WireChoice> hosts_;
};

// Now in UTC as 2026-11-02T10:00:00+00:00.
std::string utc_now_text();
// Seconds since the epoch of such a text (any offset), or nothing.
std::optional<double> utc_text_seconds(std::string_view text);

}  // namespace ks_sdk::transfer
