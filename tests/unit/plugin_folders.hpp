#pragma once
// Plugin folders written by a test: a manifest with chosen keys, files beside it.

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// A ZIP archive holding the members, deflated; a name ending in "/" is a
// folder entry. Returns false when libzip refuses.
inline bool make_zip(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, std::string>>& members) {
  std::filesystem::create_directories(path.parent_path());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return false;
  bool ok = true;
  for (const auto& [name, text] : members) {
    if (name.ends_with("/")) {
      ok = ok && zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8) >= 0;
      continue;
    }
    // The texts outlive the archive's writing: they are read at zip_close.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    ok = ok && source != nullptr && zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
  }
  return zip_close(archive) == 0 && ok;
}

}  // namespace ks_test
