#pragma once
// What this installation has downloaded, added up as runs end, in the
// one-row ledger of core.db. History, never subtracted.

#include <cstdint>
#include <string>

#include "ks_core/storage/connection.hpp"

namespace ks_core::lifetime {

struct Totals {
  std::string installed_at;
  std::int64_t files_downloaded = 0;
  std::int64_t bytes_downloaded = 0;
  std::int64_t projects = 0;

  bool operator==(const Totals&) const = default;
};

// Adds a run's files and bytes to the totals on `connection` (any thread),
// inside whatever transaction the caller holds, so that they go in with the
// run's end. Throws std::invalid_argument for a negative amount; writes
// nothing for 0 and 0.
void add_to(storage::Connection& connection, std::int64_t files, std::int64_t downloaded);

// The totals as `connection` (any thread) reads them now. Throws
// std::runtime_error when the ledger row is missing.
Totals read_from(storage::Connection& connection);

class Lifetime {
 public:
  // Does not own the connection and never closes it.
  explicit Lifetime(storage::Connection& connection) : connection_(connection) {}

  // Throws std::invalid_argument for a negative amount; writes nothing for 0 and 0.
  void add(std::int64_t files, std::int64_t downloaded);
  // Throws std::runtime_error when the ledger row is missing.
  Totals read();

 private:
  storage::Connection& connection_;
};

}  // namespace ks_core::lifetime
