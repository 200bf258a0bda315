#pragma once
// core.db: what every project can be recreated from, and the installation's
// own records. Opened once at start-up and migrated eagerly.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"

namespace ks_core::storage::core_db {

inline constexpr std::string_view CORE_DB_NAME = "core.db";

// The 19 steps, versions 1 to 19.
const std::vector<Migration>& MIGRATIONS();

Connection open_core_db(const std::filesystem::path& install_dir);

// Whether any column that holds protected text holds a sealed one.
bool holds_sealed_values(Connection& db);

// Drops every sealed text, in one transaction: for a key that is lost for
// good, whose texts nothing opens any more. A row that is only that text
// goes; a trash record's columns and a remembered section's answers become
// an empty object, so the record and the section's list of secret keys stay.
// Answers how many texts went.
std::size_t drop_sealed_values(Connection& db);

}  // namespace ks_core::storage::core_db
