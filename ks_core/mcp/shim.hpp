#pragma once
// The MCP stdio shim (`ks-core --mcp --install-dir <dir>`): one JSON-RPC line
// in on standard input, posted to the running core's POST /api/mcp, one
// answer line out. When nothing could be delivered it answers by itself from
// what it knows and from the tools cache; a line whose answer was lost is
// reported and never sent again. Nothing but answer lines reaches standard
// output. It touches no interpreter, database, log or core service.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

#include "ks_sdk/json.hpp"

namespace ks_core::mcp::shim {

using ks_sdk::Json;

// Bounds the connect and, separately, every later wait on the connection to
// the core (seconds of the product clock).
inline constexpr double CALL_TIMEOUT = 300.0;
inline constexpr std::string_view TOOLS_CACHE = "mcp-tools.json";
inline constexpr std::string_view OFFLINE_INSTRUCTIONS =
    "Kestrin is not running right now. Ask the person to start it; the tools answer as soon as it is up.";
inline constexpr std::string_view NOT_RUNNING_MESSAGE = "Kestrin is not running.";
inline constexpr std::string_view NOT_RUNNING_HINT = "Ask the person to start Kestrin, then call the tool again.";
inline constexpr std::string_view LOST_MESSAGE = "The connection to Kestrin broke during the call.";
inline constexpr std::string_view LOST_HINT = "It may have taken effect: check the state before repeating it.";
// The core's answer to a request larger than its MCP route takes.
inline constexpr std::string_view TOO_LARGE_MESSAGE = "the request is larger than Kestrin takes";

// Nothing was delivered: the core is not there, or is not ours.
class Offline : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something was delivered, and the answer did not come back.
class Lost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Shim {
 public:
  // `call_timeout` in real seconds.
  explicit Shim(std::filesystem::path install_dir, double call_timeout);

  // The core's answer to one line's message, or the shim's own when the core
  // cannot give one; none for nothing to write. Offline and Lost never leave
  // it; any other failure does.
  std::optional<Json> forward(const Json& message);

  // The shim's own answer to one message while no core can be reached.
  std::optional<Json> offline(const Json& message) const;
  // The last tools list and instructions heard, kept for offline answers;
  // a cache that cannot be written stays as it was.
  void remember(const Json& message, const Json& answer) const;
  // The tools cache, or an empty object for anything unreadable.
  Json cached() const;

  const std::string& client() const { return client_; }

 private:
  std::optional<Json> post(const Json& message) const;

  std::filesystem::path install_dir_;
  double call_timeout_;
  std::string client_;
};

// Answers to one message (any JSON value); none for a message that is not an
// object with an "id" member.
std::optional<Json> rpc_error(const Json& message, int code, std::string_view text);
std::optional<Json> lost(const Json& message);
// A refusal as a tool result, in the layout of the core's own refusals.
Json refused(std::string_view code, std::string_view message, std::string_view hint);
// Whether a process of this user with this number runs. Throws
// std::invalid_argument for a number the system's process test cannot take.
bool alive(long long pid);

// Reads `in` line by line and writes each answer on `out`, flushed at once;
// 0 when the input ends, 1 when a stream itself fails.
int run(const std::filesystem::path& install_dir, int in = STDIN_FILENO, int out = STDOUT_FILENO);

}  // namespace ks_core::mcp::shim
