/*
 * Builds the quoted refusal texts and the checked project record, and derives a project's sites
 * from its sources.
 */
#include "ks_core/projects/project.hpp"

#include "ks_sdk/domains.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::projects {

std::string quoted_id(std::string_view id) { return ks_sdk::pytext::repr(id); }

UnknownProject::UnknownProject(std::string_view project_id) : ProjectError("no project " + quoted_id(project_id)) {}

Project::Project(ProjectFields fields) : f_(std::move(fields)) {
  // Null is no object either, so "no settings" has to arrive as an empty mapping.
  if (!f_.settings.is_object()) throw std::invalid_argument("a project's settings must be an object");
  if (!f_.section_settings.is_object()) throw std::invalid_argument("a project's section answers must be an object");
}

std::vector<std::string> Project::sites() const { return ks_sdk::domains::brands_of(f_.sources); }

}  // namespace ks_core::projects
