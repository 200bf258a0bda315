#pragma once
// A project as a person typed it: the immutable record the repository reads,
// and the refusals of creating or changing one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::projects {

namespace fs = std::filesystem;
using ks_sdk::Json;

// A project that cannot be created or changed as asked; the message is for a person.
class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No project has the id: "no project '<id>'".
class UnknownProject : public ProjectError {
 public:
  explicit UnknownProject(std::string_view project_id);
};

// The id quoted as refusals quote it.
std::string quoted_id(std::string_view id);

// Everything a record holds, in the record's order; the defaults are the record's own.
struct ProjectFields {
  std::string id;
  std::string name;
  fs::path destination;
  std::optional<std::string> plugin_id;
  std::string created_at;
  std::vector<std::string> sources{};
  std::vector<std::string> tags{};
  std::optional<std::string> description{};
  // Field id to value: the plugin's defaults with the stored values it can still hold over them.
  Json settings = Json::object();
  // Section id to that section's answers.
  Json section_settings = Json::object();
  std::optional<Json> schedule{};
  bool destination_created = false;
  std::optional<std::int64_t> files_count{};
  std::optional<std::int64_t> files_size{};
  bool seen = true;
  // What is stored but could not be opened (protected with a key this
  // installation does not hold now): the project settings, and the ids of
  // sections. What could not be read is left out of `settings` and
  // `section_settings`, and nothing stands in for it.
  bool settings_unreadable = false;
  std::vector<std::string> unreadable_sections{};

  bool operator==(const ProjectFields&) const = default;
};

class Project {
 public:
  // Throws std::invalid_argument when `settings` or `section_settings` is not an object.
  explicit Project(ProjectFields fields);

  const std::string& id() const { return f_.id; }
  const std::string& name() const { return f_.name; }
  const fs::path& destination() const { return f_.destination; }
  const std::optional<std::string>& plugin_id() const { return f_.plugin_id; }
  const std::string& created_at() const { return f_.created_at; }
  const std::vector<std::string>& sources() const { return f_.sources; }
  const std::vector<std::string>& tags() const { return f_.tags; }
  const std::optional<std::string>& description() const { return f_.description; }
  const Json& settings() const { return f_.settings; }
  const Json& section_settings() const { return f_.section_settings; }
  const std::optional<Json>& schedule() const { return f_.schedule; }
  bool destination_created() const { return f_.destination_created; }
  const std::optional<std::int64_t>& files_count() const { return f_.files_count; }
  const std::optional<std::int64_t>& files_size() const { return f_.files_size; }
  bool seen() const { return f_.seen; }
  bool settings_unreadable() const { return f_.settings_unreadable; }
  const std::vector<std::string>& unreadable_sections() const { return f_.unreadable_sections; }
  // Whether everything stored for the current plugin could be read.
  bool readable() const { return !f_.settings_unreadable && f_.unreadable_sections.empty(); }

  // Whether a plugin was ever chosen, installed or not.
  bool has_plugin() const { return f_.plugin_id.has_value(); }
  // The distinct sites of the sources, ascending; sources without a host add nothing.
  std::vector<std::string> sites() const;

  bool operator==(const Project&) const = default;

 private:
  ProjectFields f_;
};

}  // namespace ks_core::projects
