#include "ks_core/lifetime.hpp"

#include <stdexcept>

namespace ks_core::lifetime {

void Lifetime::add(std::int64_t files, std::int64_t downloaded) {
  if (files < 0 || downloaded < 0)
    throw std::invalid_argument("a run cannot have fetched a negative amount: files=" + std::to_string(files) +
                                ", downloaded=" + std::to_string(downloaded));
  if (files == 0 && downloaded == 0) return;
  auto update = connection_.prepare(
      "UPDATE lifetime SET files_downloaded = files_downloaded + ?, bytes_downloaded = bytes_downloaded + ? "
      "WHERE id = 1");
  update.bind(1, static_cast<int64_t>(files));
  update.bind(2, static_cast<int64_t>(downloaded));
  update.exec();
}

Totals Lifetime::read() {
  Totals totals;
  {
    auto ledger =
        connection_.prepare("SELECT installed_at, files_downloaded, bytes_downloaded FROM lifetime WHERE id = 1");
    if (!ledger.executeStep()) throw std::runtime_error("the lifetime ledger has no row");
    totals.installed_at = ledger.getColumn("installed_at").getString();
    totals.files_downloaded = ledger.getColumn("files_downloaded").getInt64();
    totals.bytes_downloaded = ledger.getColumn("bytes_downloaded").getInt64();
  }
  totals.projects = connection_.db().execAndGet("SELECT COUNT(*) FROM project").getInt64();
  return totals;
}

}  // namespace ks_core::lifetime
