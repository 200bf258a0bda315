#pragma once
// The core's diagnostic log: one size-rotated file in <install>/logs, shared
// by every named logger of the core, and optionally standard error.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <spdlog/logger.h>
#include <string>
#include <string_view>

namespace ks_core::logs {

inline constexpr std::string_view LOG_DIR_NAME = "logs";
inline constexpr std::string_view LOG_FILE_NAME = "core.log";
inline constexpr std::size_t MAX_BYTES = 5242880;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr std::string_view RUN_FIELD = "run_id";
inline constexpr std::string_view NO_RUN = "-";
inline constexpr std::string_view LINE_FORMAT = "%(asctime)s %(levelname)s %(name)s [%(run_id)s] %(message)s";

// <install_dir>/logs/core.log; touches no disk.
std::filesystem::path log_path(const std::filesystem::path& install_dir);

// Points every logger at the file (and at standard error when `console`),
// replacing whatever sinks an earlier call attached; returns the file's path.
// Throws the system's error when the folder or file cannot be made, and
// std::invalid_argument for a level name the log does not have (DEBUG, INFO,
// WARNING, WARN, ERROR, CRITICAL, FATAL, NOTSET, in any case).
std::filesystem::path configure(const std::filesystem::path& install_dir, std::string_view level = "INFO",
                                bool console = true);

// The logger of one module (for example "ks_core.api.server"). Its level is
// its own when set_logger_level named it or a dotted ancestor, else the
// level `configure` was given.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Gives a logger (and the loggers below it in the dotted tree) a level of
// its own, which `configure` does not change.
void set_logger_level(std::string_view name, std::string_view level);

// Records made on this thread while the scope lives carry `run_id` in the
// run field of their line ("-" outside any scope or for an empty id).
class RunScope {
 public:
  explicit RunScope(std::string_view run_id);
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope();

 private:
  std::string previous_;
};

// The run field records made on this thread get now.
std::string_view current_run();

// `line` with the values of authorization and cookie headers and of
// token-like query parameters replaced by "[redacted]".
std::string redact(std::string_view line);

// One line a worker printed: INFO on "ks_core.ipc.session" as
// "worker[<stream>] <line>", redacted, with the run's id in the run field.
void worker_line(std::string_view run_id, std::string_view stream, std::string_view line);

}  // namespace ks_core::logs
