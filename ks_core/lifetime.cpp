/*
 * Keeps the running download totals in the lifetime table's row with id 1 and reads them back
 * together with the number of projects. The free functions hold the SQL; the class methods pass
 * their stored connection on to them, so both ways in behave alike. Amounts are checked before a
 * statement is prepared, so a refused or empty run costs no write.
 */
#include "ks_core/lifetime.hpp"

#include <stdexcept>

namespace ks_core::lifetime {

void Lifetime::add(std::int64_t files, std::int64_t downloaded) { add_to(connection_, files, downloaded); }

void add_to(storage::Connection& connection, std::int64_t files, std::int64_t downloaded) {
  if (files < 0 || downloaded < 0)
    throw std::invalid_argument("a run cannot have fetched a negative amount: files=" + std::to_string(files) +
                                ", downloaded=" + std::to_string(downloaded));
  if (files == 0 && downloaded == 0) return;
  // Totals held at the largest integer rather than past it, where SQLite
  // would turn the sum into an inexact real.
  auto update = connection.prepare(
      "UPDATE lifetime SET "
      "files_downloaded = CASE WHEN files_downloaded > 9223372036854775807 - ?1 THEN 9223372036854775807 "
      "ELSE files_downloaded + ?1 END, "
      "bytes_downloaded = CASE WHEN bytes_downloaded > 9223372036854775807 - ?2 THEN 9223372036854775807 "
      "ELSE bytes_downloaded + ?2 END WHERE id = 1");
  // Each number is bound once though its placeholder appears twice. With 9223372036854775800
  // stored and 10 added, the stored value is above 9223372036854775797, so the maximum is written
  // and no sum is computed.
  update.bind(1, static_cast<int64_t>(files));
  update.bind(2, static_cast<int64_t>(downloaded));
  update.exec();
}

Totals Lifetime::read() { return read_from(connection_); }

Totals read_from(storage::Connection& connection) {
  Totals totals;
  {
    // The inner block ends this statement before the project count runs on the same connection.
    auto ledger =
        connection.prepare("SELECT installed_at, files_downloaded, bytes_downloaded FROM lifetime WHERE id = 1");
    if (!ledger.executeStep()) throw std::runtime_error("the lifetime ledger has no row");
    totals.installed_at = ledger.getColumn("installed_at").getString();
    totals.files_downloaded = ledger.getColumn("files_downloaded").getInt64();
    totals.bytes_downloaded = ledger.getColumn("bytes_downloaded").getInt64();
  }
  totals.projects = connection.db().execAndGet("SELECT COUNT(*) FROM project").getInt64();
  return totals;
}

}  // namespace ks_core::lifetime
