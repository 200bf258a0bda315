#pragma once
// Signals to the catalogue's submission service, as the core's questions
// about a project send them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::catalog {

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

class Submitter {
 public:
  virtual ~Submitter() = default;
  // Posts {"plugin", "entry", "version", "landed"} to the service's
  // /api/signal; SubmitFailed unless it answers 204. An unknown count
  // travels as none, never as zero.
  virtual boost::asio::awaitable<void> signal(std::string plugin, std::string entry, std::int64_t version,
                                              std::optional<std::int64_t> landed) = 0;
};

}  // namespace ks_core::catalog
