/*
 * Builds the update question's address, sends it under one deadline and reduces whatever comes
 * back to an Answer. ask() races exchange() against a timer, and the two coroutines share one
 * Answer, which exchange() fills in as it goes: first that the service answered, then the feed. A
 * body passes through read_feed() to info_of(), which drops fields of the wrong type and refuses
 * an offer without a version. Service faults end as log lines and an Answer with less in it, while
 * a stopped question leaves as Cancelled.
 */
#include "ks_core/updates/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "ks_core/background/tasks.hpp"
#include "ks_core/engines/index.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::updates {

using ks_sdk::Json;

namespace {

constexpr std::string_view LOGGER = "ks_core.updates.checker";

std::string machine_name() {
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

std::string escaped(std::string_view text) {
  // libcurl allocates the escaped text, so curl_free has to release it; the copy returned below is
  // made before that happens.
  std::unique_ptr<char, decltype(&curl_free)> out(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  if (!out) throw std::bad_alloc();
  return out.get();
}

// A value of the wrong type counts as missing, so one odd field does not cost the whole offer.
std::string text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A link the interface may show: http or https, nothing else.
std::string web_link(std::string text) {
  // Text that cannot be split as an address throws invalid_argument and ends up empty, just as an
  // ftp address does.
  try {
    const auto scheme = ks_sdk::transfer::split_address(text).scheme;
    if (scheme == "http" || scheme == "https") return text;
  } catch (const std::invalid_argument&) {
  }
  return std::string();
}

}  // namespace

std::string api_url() {
  const char* set = std::getenv(std::string(API_URL_ENV).c_str());
  // An unset variable is passed on as none, since building a string_view from a null pointer is
  // undefined.
  return engines::index::service_address(set ? std::optional<std::string_view>(set) : std::nullopt, DEFAULT_API_URL);
}

std::string os_word() {
#if defined(_WIN32)
  return "win";
#elif defined(__APPLE__)
  return "mac";
#elif defined(__linux__)
  return "linux";
#else
  struct utsname names {};
  return ::uname(&names) == 0 ? ks_sdk::pytext::lower_ascii(names.sysname) : std::string();
#endif
}

std::string arch_word() {
  // Lower case comes first, so "AMD64" and "amd64" both give "x64"; a name outside the two lists,
  // such as "riscv64", goes out as it is.
  const std::string machine = ks_sdk::pytext::lower_ascii(machine_name());
  if (machine == "x86_64" || machine == "amd64" || machine == "x64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

std::optional<UpdateInfo> info_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  UpdateInfo info;
  info.version = text_of(value, "version");
  if (info.version.empty()) return std::nullopt;
  info.release_date = text_of(value, "release_date");
  info.url = web_link(text_of(value, "url"));
  info.notes_url = web_link(text_of(value, "notes_url"));
  const auto critical = value.find("critical");
  // The type is tested before get<bool>(), which throws for anything but a boolean; the text
  // "true" and the number 1 both read as false.
  info.critical = critical != value.end() && critical->is_boolean() && critical->get<bool>();
  return info;
}

std::optional<UpdateInfo> read_feed(std::string_view body) {
  try {
    return info_of(ks_sdk::read_json(body));
  } catch (const ks_sdk::JsonError&) {
    return std::nullopt;
  }
}

UpdateClient::UpdateClient(std::string base, std::string product, double timeout)
    : base_(std::move(base)), product_(std::move(product)), timeout_(timeout) {}

std::string UpdateClient::address(std::string_view version, bool first) const {
  // Each value is escaped by itself, so none can break the query apart: the version "1.4.0+7"
  // travels as "1.4.0%2B7", where a bare plus could be read as a space.
  std::string query = "version=" + escaped(version) + "&os=" + escaped(os_word()) + "&arch=" + escaped(arch_word());
  if (first) query += "&new=1";
  return engines::index::service_url(base_, "/v1/updates/" + escaped(product_), query);
}

namespace {

// One GET and its body, told as far as it got into `got`, so that a
// question stopped at its deadline still knows whether the service answered.
boost::asio::awaitable<void> exchange(std::string url, double timeout, std::shared_ptr<Answer> got) {
  namespace index = engines::index;
  const auto client = index::new_client(timeout);
  std::unique_ptr<index::Response> response;
  std::string fault;
  try {
    response = co_await client->get(url);
  } catch (const index::ClientError& error) {
    fault = error.what();
  }
  // No response means the request itself failed: `got` stays untouched, so the question counts as
  // unreached.
  if (!response) {
    logs::logger(LOGGER)->info("the update service could not be reached: {}", ks_sdk::scrub_addresses(fault));
    co_return;
  }
  // An answer of any kind: the service was reached, whatever it said.
  got->reached = true;
  // A 404 or 500 ends here with `reached` true and no feed, which the caller can tell from a
  // network fault.
  if (response->status() < 200 || response->status() >= 300) co_return;
  std::optional<std::string> body;
  try {
    body = co_await response->read(MAX_FEED);
  } catch (const index::ClientError& error) {
    fault = error.what();
  }
  if (!body) {
    logs::logger(LOGGER)->info("the update service's answer was not read: {}", ks_sdk::scrub_addresses(fault));
    co_return;
  }
  got->feed = read_feed(*body);
}

}  // namespace

// `version` is taken by value because the coroutine's frame must own it across suspensions; the
// client itself has to outlive the question.
boost::asio::awaitable<Answer> UpdateClient::ask(std::string version, bool first) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto got = std::make_shared<Answer>();
  // The time-out is the whole question's: a service that answers late, or
  // trickles its answer, is not waited for past it.
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(timeout_)));
  std::string url;
  // A base that makes no usable address is reported like an unreachable service, before anything
  // is sent.
  try {
    url = address(version, first);
  } catch (const engines::index::ClientError& error) {
    logs::logger(LOGGER)->info("the update service could not be reached: {}", error.what());
    co_return *got;
  }
  // Named before the race: this compiler mishandles temporaries inside a co_await.
  auto asking = exchange(std::move(url), timeout_, got);
  // as_tuple hands the timer's error over as a value instead of throwing it, which is what lets
  // the code below tell a timer that ran out from one that was cancelled.
  auto waiting = deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const auto raced = co_await (std::move(asking) || std::move(waiting));
  // Index 1 means the timer finished first; the operator has then cancelled the exchange.
  if (raced.index() == 1) {
    // The timer cut short rather than run out: the question itself was stopped.
    if (std::get<0>(std::get<1>(raced)) == boost::asio::error::operation_aborted) throw background::Cancelled{};
    logs::logger(LOGGER)->info("the update service gave no whole answer within {} s",
                               ks_sdk::pytext::repr(timeout_));
    // Only `reached` survives a time-out: with a 10 s limit, headers after 2 s and a body still
    // incomplete at 10 s give `reached` true and no feed.
    co_return Answer{got->reached, std::nullopt};
  }
  co_return *got;
}

}  // namespace ks_core::updates
