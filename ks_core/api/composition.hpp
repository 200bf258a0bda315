#pragma once
// The composition root: every long-lived part of the serving core built once
// at start-up in a fixed order onto the core services record, and closed in
// a fixed order at shutdown, core.db last. Building starts nothing: no task,
// timer, worker or socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ks_core/api/services/services.hpp"
#include "ks_core/paths.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

struct BuildOptions {
  std::string token;
  int port = 0;
  std::optional<std::filesystem::path> spa_dir;
  // The program that runs plugin workers and picture processes; none: this
  // executable.
  std::optional<std::filesystem::path> program;
  // With the key file missing, the values it protected are dropped and a
  // new key is made; with the file there, nothing changes.
  bool new_secret_key = false;
};

// Builds every part, in order, on the core's event loop. An error leaves at
// once and reaches the caller; nothing built so far is undone.
std::unique_ptr<CoreServices> build_services(boost::asio::any_io_executor loop, const paths::CorePaths& paths,
                                             BuildOptions options = {});

// What the start-up hook does after building: the core adopts its own
// settings, the rows a killed core left in flight go back to waiting, and
// the queue the previous launch left becomes an offer.
void start_services(CoreServices& core);

// Before the core serves: every change from here on is written on the lane,
// and a build with its tests keeps the loop's connection to core.db to reads,
// so that a write left there fails loudly.
void serve_from_lane(CoreServices& core);
// Starts the background updaters in order (the update check, the engines,
// the catalogue), each returning at once; their first checks run inside
// their own tasks.
boost::asio::awaitable<void> start_updaters(CoreServices& core);

// Closes in order: the thumbnail queue, then the runs (they may still write
// their history), then core.db. Each step guarded: a failure is logged and
// the next step runs. Safe on a record whose parts were never built.
boost::asio::awaitable<void> close_services(CoreServices& core);

// Fills in the file count of every project never counted, from its own
// registry. A project without a plugin or without a project.db is skipped;
// one whose database cannot be read (not a database, a newer schema) is
// logged and skipped, and the others are still counted.
void count_uncounted_projects(CoreServices& core);

}  // namespace ks_core::api
