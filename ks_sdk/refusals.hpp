#pragma once
// The plugin's verdict on a refusal: a server answered a file's request with
// a status of 400 or more, and the plugin may say whether the file is tried
// again, when, and whether the whole host should be left alone for a while.
// Without a rule of the plugin's own, a transient refusal is retried by the
// schedule and a permanent one ends the file.

#include "ks_sdk/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace ks_sdk {

struct RefusalView {
  std::string key;
  // The address that was refused (after redirects).
  std::string url;
  int status = 0;
  // The refusal's headers: lower-case names, text values.
  Json headers = Json::object();
  // The server-named pause, 60 s assumed for a 429 that named none.
  std::optional<double> retry_after;
  // The attempt that just failed, from 1.
  int attempt = 1;
  bool transient = false;
  // Whether the host served anything within the answering window.
  bool answering = false;
  Json known = Json::object();
};

// Go on by the schedule; with `after`, wait that long first.
struct Retry {
  std::optional<double> after;
  bool operator==(const Retry&) const = default;
};
// Leave the whole host alone for `seconds`, then try again.
struct Hold {
  double seconds = 0.0;
  bool operator==(const Hold&) const = default;
};
// End the file now, under `reason_key` when given, else the failure's key.
struct GiveUp {
  std::optional<std::string> reason_key;
  bool operator==(const GiveUp&) const = default;
};

using RefusalVerdict = std::variant<Retry, Hold, GiveUp>;

// Awaited by the transfer loop on its event loop.
using OnRefusal = std::function<boost::asio::awaitable<RefusalVerdict>(const RefusalView&)>;

// Retry for a transient refusal, GiveUp for a permanent one.
RefusalVerdict default_refusal(const RefusalView& view);

}  // namespace ks_sdk
