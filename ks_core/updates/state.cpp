/*
 * Loads the outcome of earlier update checks once, at construction, and from then on only writes
 * it. Each update replaces the copy in memory first and then the whole file, so the file is never
 * merged with what it held before. Trouble in reading or replacing the file is logged as a warning
 * instead of reaching the caller.
 */
#include "ks_core/updates/state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "ks_core/logs.hpp"
#include "ks_core/updates/client.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::updates {

using ks_sdk::Json;

namespace {

constexpr std::string_view LOGGER = "ks_core.updates.checker";

UpdateState read_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
  const Json held = ks_sdk::read_json(text.str());
  // A file that parses to a list or a number also counts as unreadable; the constructor catches
  // this and starts fresh.
  if (!held.is_object()) throw std::runtime_error("not a JSON object");
  // Field by field: a value of the wrong type costs that value only.
  UpdateState state;
  if (const auto found = held.find("last_check"); found != held.end() && found->is_string())
    state.last_check = found->get<std::string>();
  if (const auto found = held.find("reachable"); found != held.end() && found->is_boolean())
    state.reachable = found->get<bool>();
  if (const auto found = held.find("first_check_done"); found != held.end() && found->is_boolean())
    state.first_check_done = found->get<bool>();
  // The null that update writes for "no release known" reaches info_of as well.
  if (const auto found = held.find("latest"); found != held.end()) state.latest = info_of(*found);
  return state;
}

}  // namespace

UpdateStateFile::UpdateStateFile(const std::filesystem::path& install_dir) : path_(install_dir / STATE_NAME) {
  std::error_code missing;
  // With the error code given, a path that cannot be examined counts as absent, and a first run
  // starts with the defaults and no warning.
  if (!std::filesystem::exists(path_, missing)) return;
  try {
    state_ = read_state(path_);
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->warn("the update state could not be read ({}); starting fresh", error.what());
    state_ = UpdateState{};
  }
}

void UpdateStateFile::update(UpdateState state) {
  // Memory changes before the write, so state() returns the new value even if the disk refuses it.
  state_ = std::move(state);
  const Json held{{"last_check", state_.last_check},
                  {"reachable", state_.reachable},
                  {"latest", state_.latest ? state_.latest->as_dict() : Json(nullptr)},
                  {"first_check_done", state_.first_check_done}};
  try {
    ks_sdk::replace_file(path_, ks_sdk::write_json(held));
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->warn("the update state could not be written ({}); it is kept until the next check",
                               error.what());
  }
}

}  // namespace ks_core::updates
