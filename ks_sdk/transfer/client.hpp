#pragma once
// The transfer's clients as one set: the plain client always, and the
// browser-impersonating client when its separately loadable component loads.
// The component is looked for, and its initialisation run, at most once per
// process; the core's capability answer and the transfer go through the same
// loading, so a build whose component is broken reports the client missing
// in both places.

#include "ks_sdk/transfer/wire.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::transfer {

// The file name of the loadable browser-impersonating client.
inline constexpr std::string_view SECOND_CLIENT_PACKAGE = "libks_second_wire.so";
// What the component must offer: an initialisation taking this ABI number and
// answering 0 when it is ready, and a maker of Wires on a given executor
// (owned by the caller). The maker's argument points at an
// boost::asio::any_io_executor.
inline constexpr int SECOND_CLIENT_ABI = 1;
inline constexpr const char* SECOND_CLIENT_INIT = "ks_second_wire_init";
inline constexpr const char* SECOND_CLIENT_MAKE = "ks_second_wire_make";

inline constexpr std::string_view CLIENT_LOGGER = "ks_sdk.transfer.client";
// Logged once per process when the second client does not load; %s is the reason.
inline constexpr std::string_view SECOND_CLIENT_MISSING =
    "the second HTTP client is unavailable, so walled hosts will stay walled: %s";

// Why the second client cannot be had; the message is the reason.
class SecondClientUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using WireFactory = std::function<std::unique_ptr<Wire>(boost::asio::any_io_executor)>;

// Loads the component at `path` and runs its initialisation; throws
// SecondClientUnavailable naming what went wrong. Not cached.
WireFactory load_second_client_from(const std::filesystem::path& path);

// The folders searched for SECOND_CLIENT_PACKAGE: the executable's folder and
// its "libs" and "bin" subfolders.
std::vector<std::filesystem::path> second_client_places();

// The process's one load of the component from second_client_places(): the
// first call tries, every later call answers the same (the factory, or the
// same SecondClientUnavailable). Thread-safe.
WireFactory load_second_client();
bool second_client_present();

// The clients of one event loop. `second` is empty when the component does
// not load; `browser`, the top rung, when the caller has no browser client.
struct Wires {
  std::unique_ptr<Wire> plain;
  std::unique_ptr<Wire> second;
  std::unique_ptr<Wire> browser;
};

// Opens the plain client on `executor` and, when the second client loads,
// that one too; when it does not, logs SECOND_CLIENT_MISSING (once per
// process) on CLIENT_LOGGER and goes on with the plain client alone.
Wires new_wires(boost::asio::any_io_executor executor);

namespace client_testing {
// Forgets the process's load and its warning, so a test can watch both again.
void forget_load();
}  // namespace client_testing

}  // namespace ks_sdk::transfer
