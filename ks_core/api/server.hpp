#pragma once
// The loopback HTTP server host: bind check, banner, run in the foreground.

#include <filesystem>
#include <optional>
#include <string>

namespace ks_core::api {

inline constexpr int DEFAULT_PORT = 8765;

struct ServeOptions {
  std::filesystem::path install_dir;
  std::optional<std::filesystem::path> portable_root;
  std::optional<std::filesystem::path> spa_dir;
  std::string host = "127.0.0.1";
  int port = DEFAULT_PORT;
  bool exit_with_parent = false;
  std::string health_tag;
};

// Blocks until the server stops.
void serve(const ServeOptions& options);

}  // namespace ks_core::api
