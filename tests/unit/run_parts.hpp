#pragma once
// A real run manager over real parts, wired the way the serving core wires
// it: core.db, the project repository, the installed plugins (the pump
// fixture plugin), the thumbnail queue, the card services and the launcher
// running workers under the real `ks-core --run-worker`.

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_helpers.hpp"
#include "ks_core/events.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/card.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/run.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "plugin_folders.hpp"

namespace ks_test {

namespace fs = std::filesystem;

// The fixture plugin that hands its source's files to the pump, installed
// as "pump" in `plugins_dir`.
inline void install_pump_plugin(const fs::path& plugins_dir) {
  const fs::path folder = write_plugin(plugins_dir, "pump", {{"name", "Pump"}, {"entry", "plugin.py"}});
  fs::copy_file(fs::path(KS_FIXTURES_DIR) / "pump" / "plugin.py", folder / "plugin.py",
                fs::copy_options::overwrite_existing);
}

// The worker processes of runs this process started.
inline std::vector<pid_t> run_worker_pids() {
  std::vector<pid_t> out;
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("--run-worker") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// What an address answers, fetched by curl.
// key -> state of a project's rows, read beside whatever connection a run
// holds; nothing while the run has not yet made and migrated the file (it
// does so on a thread of its own).
inline std::map<std::string, std::string> item_states_in(const fs::path& project_dir) {
  std::map<std::string, std::string> out;
  const fs::path file = project_dir / "project.db";
  if (!fs::exists(file)) return out;
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  if (!db.tableExists("item")) return out;
  SQLite::Statement rows(db, "SELECT key, state FROM item");
  while (rows.executeStep()) out[rows.getColumn(0).getString()] = rows.getColumn(1).getString();
  return out;
}

inline std::string fetch(const std::string& url) {
  std::string out;
  FILE* pipe = ::popen(("curl -s --max-time 30 '" + url + "'").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class RunParts {
 public:
  // The install folder `root`/install and the downloads folder `root`/Downloads.
  explicit RunParts(const fs::path& root, int max_runs = 1)
      : paths(root / "install", root / "install" / "projects", root / "Downloads", root / "install" / "plugins"),
        core_db(ks_core::storage::core_db::open_core_db(paths.install_dir())),
        box(ks_core::storage::SecretBox::for_install(paths.install_dir())),
        lifetime(core_db) {
    install_pump_plugin(paths.plugins_dir());
    plugins = std::make_unique<ks_core::plugins::PluginRegistry>(paths.plugins_dir());

    ks_core::projects::RepositoryHooks hooks;
    hooks.on_changed = [this](const std::string& id, const std::string& what) {
      events.publish(ks_core::events::PROJECT_CHANGED, ks_sdk::Json{{"project_id", id}, {"what", what}});
    };
    projects = std::make_unique<ks_core::projects::ProjectRepository>(core_db, paths, box, std::move(hooks));

    ks_core::thumbs::ThumbQueueOptions thumb_options;
    thumb_options.workers = 1;
    thumb_options.program = core_bin();
    thumb_options.video_tools = [] { return std::optional<ks_core::thumbs::FfmpegTools>(); };
    thumbs = std::make_shared<ks_core::thumbs::ThumbQueue>(loop.get_executor(), pool->get_executor(), thumb_options);

    ks_core::run::CardParts card_parts(paths);
    card_parts.events = &events;
    card_parts.thumbs = thumbs;
    card_parts.pool = pool;
    card_parts.program = core_bin();
    card_parts.note_files = [this](const std::string& id, std::int64_t count, std::int64_t size) {
      projects->note_files(id, count, size);
    };
    card = ks_core::run::make_card_services(loop.get_executor(), std::move(card_parts));

    ks_core::run::LaunchServices services(paths);
    services.plugins = plugins.get();
    services.projects = projects.get();
    services.engines = &ks_core::plugins::no_engines();
    services.pool = pool->get_executor();
    services.folder_created = [this](const std::string& id) { projects->note_destination_created(id); };
    services.describe = [this](std::string id, std::string text) -> boost::asio::awaitable<bool> {
      co_return projects->describe_if_unset(id, text);
    };
    services.note_resumable = [this](const std::string& run_id, bool resumable) {
      ks_core::run::note_resumable(core_db, run_id, resumable);
    };
    services.queue_thumbnail = card.queue_thumbnail;
    services.picture_landed = card.picture_landed;
    services.tally_files = card.tally_files;
    services.program = core_bin();

    ks_core::run::RunManagerOptions options;
    options.core_db = &core_db;
    options.install_dir = paths.install_dir();
    options.max_runs = max_runs;
    options.events = &events;
    options.fetch_project = [this](const std::string& id) -> std::optional<ks_core::run::ProjectRef> {
      try {
        return ref(projects->get(id));
      } catch (const ks_core::projects::UnknownProject&) {
        return std::nullopt;
      }
    };
    options.launcher = ks_core::run::make_launcher(loop.get_executor(), std::move(services));
    options.note_downloaded = [this](std::int64_t files, std::int64_t bytes) { lifetime.add(files, bytes); };
    options.recount_files = card.recount_files;
    // Counts the ends, so that a test can wait for the very last step.
    options.refresh_cover = [this](ks_core::run::LiveRun& run,
                                   ks_core::run::Candidates candidates) -> boost::asio::awaitable<void> {
      try {
        co_await card.refresh_cover(run, std::move(candidates));
      } catch (...) {
        ++ends;
        throw;
      }
      ++ends;
    };
    options.progress_every = std::chrono::milliseconds(20);
    options.arrivals_every = 0.05;
    manager = std::make_unique<ks_core::run::RunManager>(loop.get_executor(), std::move(options));
    listener = events.join();
  }

  ~RunParts() {
    try {
      close();
    } catch (...) {
    }
  }

  // Shuts the manager and closes the thumbnail queue.
  void close() {
    if (closed_) return;
    closed_ = true;
    on_loop([this]() -> boost::asio::awaitable<void> {
      co_await manager->shutdown();
      co_await thumbs->close();
    });
    manager.reset();
  }

  static ks_core::run::ProjectRef ref(const ks_core::projects::Project& project) {
    return {project.id(), project.name(), project.created_at(), project.plugin_id()};
  }

  // A project of the pump plugin whose one source is `plan`.
  ks_core::projects::Project add_project(const std::string& name, const ks_sdk::Json& plan) {
    return projects->create({.name = name,
                             .sources = {plan.dump()},
                             .plugin_id = "pump",
                             .destination = paths.downloads_dir() / name});
  }

  // Runs `body` on the loop until it ends, gathering events meanwhile.
  template <class F>
  void on_loop(F body) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(loop, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) {
      loop.run_one_for(std::chrono::milliseconds(10));
      gather();
    }
    if (failure) std::rethrow_exception(failure);
  }

  ks_core::run::Placement start(const ks_core::projects::Project& project, bool resume = false) {
    std::optional<ks_core::run::Placement> placed;
    const auto asked = ref(project);
    const std::string trigger = "manual";
    on_loop([&]() -> boost::asio::awaitable<void> { placed.emplace(co_await manager->start(asked, trigger, resume)); });
    return *placed;
  }

  // Runs the loop until `done` holds or `seconds` passed; whether it held.
  bool run_until(const std::function<bool()>& done, double seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.run_one_for(std::chrono::milliseconds(10));
      loop.restart();
      gather();
    }
    return true;
  }

  // The events published so far of this name, in order.
  std::vector<ks_sdk::Json> seen(const std::string& name) const {
    std::vector<ks_sdk::Json> out;
    for (const auto& [event, payload] : events_seen)
      if (event == name) out.push_back(payload);
    return out;
  }

  std::map<std::string, std::string> item_states(const std::string& project_id) const {
    return item_states_in(paths.project_dir(project_id));
  }

  int count_in(const std::string& project_id, const std::string& state) const {
    int n = 0;
    for (const auto& [key, value] : item_states(project_id)) n += value == state;
    return n;
  }

  std::string cell(const std::string& sql, const std::string& bound = "") {
    auto q = core_db.prepare(sql);
    if (sql.find('?') != std::string::npos) q.bind(1, bound);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
    return q.getColumn(0).getString();
  }

  // Declared first: everything below is bound to the loop and goes before it.
  boost::asio::io_context loop;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  ks_core::paths::CorePaths paths;
  ks_core::storage::Connection core_db;
  ks_core::storage::SecretBox box;
  ks_core::events::Broadcaster events{0};
  ks_core::lifetime::Lifetime lifetime;
  std::unique_ptr<ks_core::plugins::PluginRegistry> plugins;
  std::unique_ptr<ks_core::projects::ProjectRepository> projects;
  std::shared_ptr<ks_core::thumbs::ThumbQueue> thumbs;
  ks_core::run::CardServices card;
  std::unique_ptr<ks_core::run::RunManager> manager;
  std::shared_ptr<ks_core::events::Listener> listener;
  // Every event but the progress ticks' repeats, in order: (name, payload).
  std::vector<std::pair<std::string, ks_sdk::Json>> events_seen;
  // Runs whose end sequence, the cover included, is over.
  int ends = 0;

 private:
  void gather() {
    if (!listener) return;
    while (auto event = listener->try_pop()) events_seen.emplace_back(event->name(), event->payload());
  }

  bool closed_ = false;
};

}  // namespace ks_test
