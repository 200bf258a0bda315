#pragma once
// A real core.db in a temporary install directory, the installation's secret
// box, and a project repository wired to small stand-ins that record what
// they were asked.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/paths.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "temp_folder.hpp"

namespace ks_test {

namespace fs = std::filesystem;
using ks_sdk::Json;
using ks_sdk::SettingField;
using ks_sdk::SettingType;

inline SettingField field(std::string id, SettingType type, Json default_ = nullptr, std::vector<Json> options = {}) {
  SettingField f;
  f.id = std::move(id);
  f.type = type;
  f.default_ = std::move(default_);
  f.options = std::move(options);
  return f;
}

class ProjectsFixture {
 public:
  explicit ProjectsFixture(std::optional<std::string> portable = std::nullopt)
      : dir_("ks-projects"),
        install_(fs::canonical(dir_.path()) / "install"),
        db_(ks_core::storage::core_db::open_core_db(install_)),
        // The downloads folder beside the installation, never inside it.
        paths_(install_, install_ / "projects", install_.parent_path() / "downloads", install_ / "plugins",
               portable ? std::optional<fs::path>(fs::canonical(dir_.path()) / *portable) : std::nullopt),
        box_(ks_core::storage::SecretBox::for_install(install_)) {
    schemas["pics"] = {field("quality", SettingType::CHOICE, "high", {Json{{"value", "high"}}, Json{{"value", "low"}}}),
                       field("videos", SettingType::BOOLEAN, true), field("limit", SettingType::INTEGER),
                       field("token", SettingType::SECRET)};
    rebuild();
  }

  // A new repository on the same database, as the next start would build it.
  void rebuild() {
    ks_core::projects::RepositoryHooks hooks;
    hooks.schemas = [this](const std::string& plugin) {
      ++schema_calls;
      const auto it = schemas.find(plugin);
      return it == schemas.end() ? ks_core::projects::Fields{} : it->second;
    };
    hooks.before_drop = [this](const fs::path& folder) { dropped.push_back(folder); };
    hooks.on_changed = [this](const std::string& id, const std::string& what) {
      if (announce_fails) throw std::runtime_error("listener broke");
      told.emplace_back(id, what);
    };
    hooks.downloads = [this] { return downloads; };
    hooks.subfolders = [this] { return subfolders; };
    hooks.now = [this] { return now; };
    hooks.background = [this](std::function<void()> job) {
      ++background_jobs;
      job();
    };
    repo_ = std::make_unique<ks_core::projects::ProjectRepository>(db_, paths_, box_, std::move(hooks));
  }

  // The key file lost, as after moving an installation without it: the next
  // start makes a new key, and everything sealed before stays shut.
  void lose_key() {
    fs::remove(install_ / ks_core::storage::SECRET_KEY_NAME);
    box_ = ks_core::storage::SecretBox::for_install(install_);
  }

  ks_core::projects::ProjectRepository& repo() { return *repo_; }
  ks_core::storage::Connection& db() { return db_; }
  const ks_core::paths::CorePaths& paths() const { return paths_; }
  const ks_core::storage::SecretBox& box() const { return box_; }
  const fs::path& install() const { return install_; }
  fs::path root() const { return fs::canonical(dir_.path()); }

  // One value of one row, or "<null>".
  std::string cell(const std::string& sql, const std::string& bound = "") {
    auto q = db_.prepare(sql);
    if (sql.find('?') != std::string::npos) q.bind(1, bound);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
    return q.getColumn(0).getString();
  }

  ks_core::projects::Project make(std::string name = "Cats", std::optional<std::string> plugin = "pics") {
    return repo().create({.name = std::move(name), .sources = {"shop.example/cats"}, .plugin_id = std::move(plugin)});
  }

  std::map<std::string, ks_core::projects::Fields> schemas;
  int schema_calls = 0;
  std::vector<fs::path> dropped;
  std::vector<std::pair<std::string, std::string>> told;
  bool announce_fails = false;
  fs::path downloads = "/srv/downloads";
  bool subfolders = true;
  std::string now = "2026-03-01T09:05:07+00:00";
  int background_jobs = 0;

 private:
  TempFolder dir_;
  fs::path install_;
  ks_core::storage::Connection db_;
  ks_core::paths::CorePaths paths_;
  ks_core::storage::SecretBox box_;
  std::unique_ptr<ks_core::projects::ProjectRepository> repo_;
};

}  // namespace ks_test
