#pragma once
// The core's diagnostic log: one rotating file in <install>/logs, shared by
// every named logger of the core.

#include <filesystem>
#include <memory>
#include <spdlog/logger.h>
#include <string_view>

namespace ks_core::logs {

// Sets up the log once for a serving process; returns the log file's path.
// Throws std::invalid_argument for a level name the log does not have.
std::filesystem::path configure(const std::filesystem::path& install_dir, std::string_view level = "INFO",
                                bool console = true);

// The logger of one module (for example "ks_core.api.server"), writing to the
// sinks `configure` set up; before that, nowhere.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

}  // namespace ks_core::logs
