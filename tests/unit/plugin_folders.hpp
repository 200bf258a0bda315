#pragma once
// Plugin folders written by a test: a manifest with chosen keys, files beside it.

#include <filesystem>
#include <fstream>
#include <string>

#include "ks_sdk/json.hpp"

namespace ks_test {

// A manifest that loads, with `patch` merged over its top level.
inline ks_sdk::Json plugin_manifest(const std::string& id, const ks_sdk::Json& patch = ks_sdk::Json::object()) {
  ks_sdk::Json raw = {{"id", id}, {"addresses", {"*"}}, {"version", "1.0"}, {"protocol", 1}, {"entry", "worker.py"}};
  for (const auto& [key, value] : patch.items()) raw[key] = value;
  return raw;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// root/<folder>/plugin.json holding the manifest (id = folder unless patched).
inline std::filesystem::path write_plugin(const std::filesystem::path& root, const std::string& folder,
                                          const ks_sdk::Json& patch = ks_sdk::Json::object()) {
  const auto directory = root / folder;
  write_text(directory / "plugin.json", plugin_manifest(folder, patch).dump());
  return directory;
}

}  // namespace ks_test
