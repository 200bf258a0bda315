#pragma once
// Looking at addresses the way a download would: the same loop, gates,
// redirects and refusals, with a headers decision that always declines, so
// a look learns status, type, size and name without writing a file. Someone
// waits for the answer, so the numbers are short and the whole batch has a
// budget.

#include "ks_sdk/clock.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/refusals.hpp"
#include "ks_sdk/transfer/browser_wire.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks_sdk::transfer {

inline constexpr double PROBE_BUDGET = 20.0;

// Connect 8 s, read 12 s, 5 redirects, two attempts half a second apart,
// and no server-named pause beyond 3 s.
DownloadSettings probe_settings();

struct Look {
  std::string url;
  // Where the redirects led; the refused address for a refusal.
  std::optional<std::string> final_url;
  std::optional<int> status;
  Json headers = Json::object();
  std::optional<std::string> content_type;
  std::optional<std::int64_t> content_length;
  // The name a download would write under.
  std::optional<std::string> name;
  int hops = 0;
  std::optional<std::string> error_key;
  Json params = Json::object();

  bool answered() const { return status && *status < 400; }
};

struct LookOptions {
  Json transport = Json::object();
  Json known = Json::object();
  std::optional<HostPolicy> policy;
  const Clock* clock = nullptr;
  std::optional<DownloadSettings> settings;
  OnRefusal on_refusal;
  double budget = PROBE_BUDGET;
  // A stop of this context ends the batch early.
  const ProbeContext* ctx = nullptr;
  // The run's browser for hosts that let only a browser in; none: the
  // shell's at KS_BROWSER_SOCKET when it is set, else no browser rung.
  BrowserSource browser;
};

// Blocking: runs the batch on a private event loop on the calling thread.
// One look per address, in the order given.
std::vector<Look> look(const std::vector<std::string>& urls, LookOptions options = {});

}  // namespace ks_sdk::transfer
