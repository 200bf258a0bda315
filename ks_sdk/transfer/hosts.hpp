#pragma once
// Which counter (bucket) a download counts against and how many files that
// bucket may move at once: a plugin's ordered host rules resolved with the
// person's overall ceiling and default per-host count. A plugin may only be
// more polite than the person allows.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::transfer {

inline constexpr int DEFAULT_HOST_CONNECTIONS = 6;
inline constexpr int DEFAULT_OVERALL_CONNECTIONS = 10;

class InvalidHostPolicy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HostRule {
  std::string mask;
  std::optional<int> connections;
  double min_interval = 0.0;
  std::string bucket;

  // Throws InvalidHostPolicy for an empty mask, connections below 1 or a
  // negative interval.
  HostRule(std::string mask, std::optional<int> connections = std::nullopt,
           double min_interval = 0.0, std::string bucket = {});
  bool operator==(const HostRule&) const = default;
};

struct HostLimits {
  std::string bucket;
  int connections = DEFAULT_HOST_CONNECTIONS;
  double min_interval = 0.0;
  bool operator==(const HostLimits&) const = default;
};

class HostPolicy {
 public:
  // Throws InvalidHostPolicy for an overall or default count below 1.
  explicit HostPolicy(std::vector<HostRule> rules = {}, int overall = DEFAULT_OVERALL_CONNECTIONS,
                      int default_connections = DEFAULT_HOST_CONNECTIONS);

  const std::vector<HostRule>& rules() const noexcept { return rules_; }
  int overall() const noexcept { return overall_; }
  int default_connections() const noexcept { return default_connections_; }

  // Any text; normalised first. The first rule whose mask matches wins.
  HostLimits limits_for(std::string_view host) const;
  // The rule whose lower-cased mask or bucket name is `bucket`, if any.
  const HostRule* rule_owning(std::string_view bucket) const;
  // One declared line combined with the policy's numbers.
  HostLimits resolve(std::string bucket, std::optional<int> connections,
                     double min_interval) const;

  bool operator==(const HostPolicy&) const = default;

 private:
  std::vector<HostRule> rules_;
  int overall_;
  int default_connections_;
  // Lower-cased masks, made once so each admission matches without copying.
  std::vector<std::u32string> masks_;
};

// Lower case, white space trimmed, port removed; a bracketed IPv6 literal
// keeps its brackets.
std::string normalise_host(std::string_view host);

// The normalised host an address goes to. Throws InvalidHostPolicy when the
// address has no host, std::invalid_argument when its authority is
// malformed around brackets.
std::string host_of(std::string_view url);

// Shell-style match of the whole text (*, ?, [set], [!set]; no escapes).
bool mask_matches(std::u32string_view mask, std::u32string_view text);

// An address split by the generic syntax, as Python's urlsplit does it.
struct AddressParts {
  std::string scheme;
  std::optional<std::string> authority;  // absent without "//"
  std::string path;
  std::string query;
  std::string fragment;
};
AddressParts split_address(std::string_view url);
// host_of for an address already split; `url` names it in the error.
std::string host_of(const AddressParts& parts, std::string_view url);

}  // namespace ks_sdk::transfer
