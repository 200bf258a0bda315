/*
 * Reports what this process can do from three checks: the caller's video predicate, a one-time
 * load of the second HTTP client, and two environment variables. The load's result is kept in one
 * atomic, which the blocking call writes and the other readers consult, so a coroutine goes to the
 * blocking pool only while no answer is stored.
 */
#include "ks_core/api/services/capabilities.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/pool.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/client.hpp"

namespace ks_core::api {
namespace {

// The composition root's logger: the load is the services' question.
constexpr std::string_view SERVICES_LOG = "ks_core.api.services";

std::atomic<int> known{-1};  // -1 not asked yet, else 0 or 1

bool variable_holds_something(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && !ks_sdk::pytext::is_blank(value);
}

}  // namespace

bool second_client_present() {
  static std::once_flag once;
  // Concurrent first callers wait here until the load ends. A load that throws a std::exception is
  // stored as 0 and not tried again.
  std::call_once(once, [] {
    try {
      ks_sdk::transfer::load_second_client();
      known = 1;
    } catch (const std::exception& error) {
      logs::logger(SERVICES_LOG)->info("{}: {}", SECOND_CLIENT_MISSING_LINE, error.what());
      known = 0;
    }
  });
  return known.load() == 1;
}

std::optional<bool> second_client_known() {
  const int value = known.load();
  if (value < 0) return std::nullopt;
  return value == 1;
}

boost::asio::awaitable<bool> second_client_present_async() {
  if (const auto answer = second_client_known()) co_return *answer;
  // The load pulls in a native HTTP library: not on the loop's thread.
  co_return co_await background::run_blocking(pool::blocking_pool(), [] { return second_client_present(); });
}

bool browser_for_plugins() { return variable_holds_something(SOCKET_ENV) || variable_holds_something(HOME_ENV); }

boost::asio::awaitable<ks_sdk::Json> capabilities(const std::function<bool()>& video_supported) {
  // Calling an empty std::function would throw, so a missing predicate counts as no.
  const bool video = video_supported ? video_supported() : false;
  const bool walled = co_await second_client_present_async();
  co_return ks_sdk::Json{{"video_thumbnails", video}, {"walled_hosts", walled}, {"browser_wire", browser_for_plugins()}};
}

}  // namespace ks_core::api
