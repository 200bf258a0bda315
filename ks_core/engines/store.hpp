#pragma once
// The fresher engine copies the core keeps for plugins, as the plugin screen
// uses them: the archives a plugin's credits read, and settling the engines
// folder after the plugins folder was read again.

#include <filesystem>
#include <functional>
#include <vector>

#include "ks_sdk/manifest.hpp"

namespace ks_core::engines {

class EngineStore {
 public:
  virtual ~EngineStore() = default;
  // The archives of the plugin's copies in use that exist as files, held by
  // nothing; empty when it declares no engine updates or its engine state
  // does not read.
  virtual std::vector<std::filesystem::path> archives(const ks_sdk::Manifest& plugin) const = 0;
  // Settles the engines folder against the installed plugins, without the
  // network: folders of plugins gone or declaring no engine are removed
  // unless a lease holds a copy in them, copies that no longer fit are let
  // go, and what nothing points at is swept.
  virtual void settle(const std::vector<std::reference_wrapper<const ks_sdk::Manifest>>& installed) = 0;
};

}  // namespace ks_core::engines
