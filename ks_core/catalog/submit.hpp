#pragma once
// Signals and recipe requests to the catalogue's submission service, as the
// core's questions about a project and the catalogue's routes send them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_core/engines/index.hpp"

namespace ks_core::catalog {

inline constexpr std::string_view SUBMIT_URL_ENV = "KS_SUBMIT_URL";
// This build knows no address of the maker's service: without the variable
// nothing is sent.
inline constexpr std::string_view DEFAULT_SUBMIT_URL = "";

// A signal or request the submission service did not take (unreachable,
// refused, over its limits).
class SubmitFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A signal about a project whose recipe is no catalogue entry.
class NotCatalogRecipe : public std::runtime_error {
 public:
  explicit NotCatalogRecipe(std::string_view project_id)
      : std::runtime_error("project " + std::string(project_id) + " does not run on a catalogue recipe") {}
};

// The longest description a recipe request carries.
inline constexpr std::size_t MAX_DESCRIPTION = 2000;

class Submitter {
 public:
  virtual ~Submitter() = default;
  // Posts {"plugin", "entry", "version", "landed"} to the service's
  // /api/signal; SubmitFailed unless it answers 204. An unknown count
  // travels as none, never as zero.
  virtual boost::asio::awaitable<void> signal(std::string plugin, std::string entry, std::int64_t version,
                                              std::optional<std::int64_t> landed) = 0;
  // Asks for a recipe for the site of `url`, posting the address without
  // query, fragment or credentials, its registrable domain and the
  // description to the service's /api/request. std::invalid_argument for an
  // address that is no web address or a description over
  // MAX_DESCRIPTION characters; SubmitFailed unless the service answers 204.
  virtual boost::asio::awaitable<void> request(std::string url, std::optional<std::string> description) = 0;
};

// The base address from KS_SUBMIT_URL (DEFAULT_SUBMIT_URL when unset or
// empty), every trailing "/" removed.
std::string submit_url(std::optional<std::string_view> value);
std::string submit_url();

// The address as it may leave the machine: scheme, "://", the host with its
// port, and the path; user information, query and fragment dropped.
// std::invalid_argument "not a web address: <url as a literal>".
std::string site_address(std::string_view url);

// The one sender of both messages: one client per message, one try.
class ServiceSubmitter final : public Submitter {
 public:
  explicit ServiceSubmitter(std::string base_url, engines::index::ClientFactory client = {});
  boost::asio::awaitable<void> signal(std::string plugin, std::string entry, std::int64_t version,
                                      std::optional<std::int64_t> landed) override;
  boost::asio::awaitable<void> request(std::string url, std::optional<std::string> description) override;

 private:
  boost::asio::awaitable<void> post(std::string path, std::string body, std::string what);

  std::string base_;
  engines::index::ClientFactory client_;
};

}  // namespace ks_core::catalog
