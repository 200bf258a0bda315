#pragma once
// Which client each host needs, and the test that tells a bot wall from an
// ordinary refusal. A host starts on the plain client; a wall moves it to
// the browser-impersonating one when that is installed, and the move is
// remembered across runs in the plugin's state folder (`wires.json`).

#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ks_sdk::transfer {

inline constexpr const char* WIRES_FILE = "wires.json";
inline constexpr const char* WIRE_PLAIN = "plain";
inline constexpr const char* WIRE_SECOND = "second";

// A refusal that looks like a wall in front of the site rather than the
// site's own answer: 403, 429 or 503 with a challenge marker or an HTML page.
bool is_walled(const TransferError& failure);

class WireMemory {
 public:
  // `file` none keeps the memory for this object's life only.
  WireMemory(boost::asio::any_io_executor executor, std::optional<std::filesystem::path> file = std::nullopt);

  // The client the host needs; every call on the executor's thread.
  Wire& wire_for(const std::string& host);
  std::string kind_of(const std::string& host) const;
  // Moves the host one step up, when there is a step; true when it moved.
  bool escalate(const std::string& host, int status);
  // Writes the memory when it changed; never throws.
  void save();

 private:
  boost::asio::any_io_executor executor_;
  std::optional<std::filesystem::path> file_;
  std::unique_ptr<Wire> plain_;
  std::unique_ptr<Wire> second_;
  mutable std::mutex lock_;
  Json hosts_ = Json::object();
  bool changed_ = false;
};

}  // namespace ks_sdk::transfer
