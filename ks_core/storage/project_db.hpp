#pragma once
// project.db: what grew out of running one project. Migrated lazily, at the
// first open by a part that needs it.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"

namespace ks_core::storage::project_db {

inline constexpr std::string_view PROJECT_DB_NAME = "project.db";

enum class ItemState { PENDING, ACTIVE, DONE, FAILED, FILTERED, CANCELLED, DISCARDED };

std::string_view word(ItemState state);
std::optional<ItemState> item_state_from(std::string_view word);
// done, failed and filtered end a file's story.
bool is_terminal(ItemState state);
inline constexpr std::array<ItemState, 3> TERMINAL_STATES = {ItemState::DONE, ItemState::FAILED,
                                                             ItemState::FILTERED};

// The 15 steps, versions 1 to 15.
const std::vector<Migration>& MIGRATIONS();
// What a new project's file is made with at once, worked out on first use
// (the core asks for it as it starts, so that its first run need not).
const std::optional<FreshSchema>& fresh_schema();

// Creates the project folder (owner-only) and the database when missing.
Connection open_project_db(const std::filesystem::path& project_dir);

}  // namespace ks_core::storage::project_db
