#pragma once
// What a frame means: its message class, the envelope keys, node addresses,
// the frame builders of both ends and the handshake check. Pure: no state, no
// I/O. Builders check nothing; a frame that crossed a pipe is checked by
// `class_of` / `parse_handshake` where it enters.

#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_sdk::messages {

inline constexpr std::string_view STATE = "state";
inline constexpr std::string_view PROGRESS = "progress";
inline constexpr std::string_view LOG = "log";
inline constexpr std::string_view RPC = "rpc";
inline constexpr std::string_view RELAY = "relay";
inline constexpr std::string_view CONTROL = "control";
inline constexpr std::array<std::string_view, 6> MESSAGE_CLASSES = {STATE, PROGRESS, LOG, RPC, RELAY, CONTROL};
inline constexpr std::array<std::string_view, 3> DURABLE_CLASSES = {STATE, LOG, RPC};

inline constexpr std::string_view CLASS_KEY = "class";
inline constexpr std::string_view FROM_KEY = "from";
inline constexpr std::string_view TO_KEY = "to";
inline constexpr std::string_view CORE = "core";

// The values of a control frame's "action".
inline constexpr std::array<std::string_view, 10> CONTROL_ACTIONS = {
    "start", "probe", "ask_about", "searches", "tools", "tool_call", "stop", "rpc_result", "relay", "viewers"};

class UnknownMessageClass : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HandshakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Handshake {
  int protocol_version;
  std::string sdk_version;
  std::int64_t pid;
  bool operator==(const Handshake&) const = default;
};

// Further named fields of `envelope` and `control`, in the caller's order.
using Fields = std::vector<std::pair<std::string, Json>>;

// ---- builders ----------------------------------------------------------------------

Json envelope(std::string_view message_class, const Fields& fields = {}, std::string_view to = CORE);
Json state(Json records);
// `relays`: the run's relay counts (RunContext::relay_counts), left out when null.
Json progress(Json rows, const Json& transfers = nullptr, const Json& waiting = nullptr, bool finding = false,
              const Json& relays = nullptr);
// `params` null or empty gives {}; `category` and `request_id` null when absent.
Json log(std::string_view key, const Json& params = nullptr, std::optional<std::string_view> category = std::nullopt,
         std::optional<std::string_view> request_id = std::nullopt);
Json relay(Json payload);
Json rpc(std::string_view request_id, std::string_view method, const Json& params = nullptr);
Json control(std::string_view action, std::string_view to, const Fields& fields = {});
Json handshake(std::string_view sdk_version, std::int64_t pid);

// ---- readers -----------------------------------------------------------------------

// The frame's "class" when it is one of the six names; else UnknownMessageClass
// "unknown message class: <value>" (a text quoted as Python would, an absent or
// null class as None).
std::string_view class_of(const Json& message);
bool is_durable(const Json& message);
// True when "request_id" is present and truthy (not null, "", 0, false, [] or {}).
bool expects_reply(const Json& message);
// A copy of `message` with "from" set to `sender` (in place when present, else last).
Json stamp_sender(const Json& message, std::string_view sender);
// Throws HandshakeError, or std::invalid_argument for a "pid" that is no integer.
Handshake parse_handshake(const Json& message);

// ---- node addresses ---------------------------------------------------------------

std::string plugin_address(std::string_view plugin_id);
std::string run_address(std::string_view run_id);
std::string probe_address(std::string_view token);
std::string handler_address(std::string_view scheme);
// The part before the first ":", or the whole address without one.
std::string_view role_of(std::string_view address);

}  // namespace ks_sdk::messages
