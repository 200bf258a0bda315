#pragma once
// The question to the maker's update service: the address it goes to, the
// words it carries and the reading of the answer. Anonymous: no cookie, no
// identifier, only the version, the system and whether this installation
// has ever been answered.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/updates/checker.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::updates {

// The product word the service's path carries.
inline constexpr std::string_view PRODUCT_ID = "kestrin";
// No built-in address: without KS_API_URL the check asks nothing.
inline constexpr std::string_view DEFAULT_API_URL = "";
inline constexpr std::string_view API_URL_ENV = "KS_API_URL";
// Seconds one question may take in all, and so each wait for the network.
inline constexpr double TIMEOUT = 10.0;
// The largest answer read; a longer one is no feed.
inline constexpr std::size_t MAX_FEED = 64 * 1024;

// KS_API_URL when set and not empty, without trailing "/"; else DEFAULT_API_URL.
std::string api_url();

// The update service's own words for the system and the processor ("win",
// "mac", "linux"; "x64", "arm64"; else the system's own name in lower case).
// Not the operating-system word plugins see.
std::string os_word();
std::string arch_word();

// An offer as a feed or the state file gives it: "version" non-empty text,
// else none; the other texts empty when missing or not text; "url" and
// "notes_url" kept only as http or https addresses, since the interface
// shows them as links; "critical" true only for JSON true.
std::optional<UpdateInfo> info_of(const ks_sdk::Json& value);
// The same read from the answer's body; none for a body that is not JSON.
std::optional<UpdateInfo> read_feed(std::string_view body);

// What one question came to.
struct Answer {
  // Whether the service answered at all (an error status counts).
  bool reached = false;
  // The readable feed of a 2xx answer, newer or not.
  std::optional<UpdateInfo> feed;
};

class UpdateClient {
 public:
  explicit UpdateClient(std::string base, std::string product = std::string(PRODUCT_ID), double timeout = TIMEOUT);

  // Empty when no service is configured.
  const std::string& base() const { return base_; }
  // {base}/v1/updates/{product}?version=..&os=..&arch=.., with &new=1 for an
  // installation the service has never answered.
  std::string address(std::string_view version, bool first) const;
  // One GET through the core's client, ended at the time-out however far it
  // got; network faults are an unreached answer, never an exception.
  boost::asio::awaitable<Answer> ask(std::string version, bool first) const;

 private:
  std::string base_;
  std::string product_;
  double timeout_;
};

}  // namespace ks_core::updates
