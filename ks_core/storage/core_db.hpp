#pragma once
// core.db: what every project can be recreated from, and the installation's
// own records. Opened once at start-up and migrated eagerly.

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

}  // namespace ks_core::storage::core_db
