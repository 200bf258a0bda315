#pragma once
// What the update check remembers across restarts: "updates.json" in the
// install directory, held in memory and written through whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/updates/checker.hpp"

namespace ks_core::updates {

inline constexpr std::string_view STATE_NAME = "updates.json";

struct UpdateState {
  // The last attempt, "YYYY-MM-DDTHH:MM:SS+00:00"; empty before any.
  std::string last_check;
  bool reachable = false;
  std::optional<UpdateInfo> latest;
  // Whether the service has ever answered this installation.
  bool first_check_done = false;

  bool operator==(const UpdateState&) const = default;
};

class UpdateStateFile {
 public:
  // Reads the file now. One that is there but does not read starts fresh
  // with a warning, never an error.
  explicit UpdateStateFile(const std::filesystem::path& install_dir);

  const std::filesystem::path& path() const { return path_; }
  const UpdateState& state() const { return state_; }
  // Takes the new state and writes it through; a write that fails is a
  // warning, the state kept in memory all the same.
  void update(UpdateState state);

 private:
  std::filesystem::path path_;
  UpdateState state_;
};

}  // namespace ks_core::updates
