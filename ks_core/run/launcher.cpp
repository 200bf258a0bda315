#include <exception>

#include "ks_core/projects/repository.hpp"
#include "ks_core/run/launch.hpp"
#include "ks_core/run/run.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

Launcher make_launcher(boost::asio::any_io_executor loop, LaunchServices services) {
  auto shared = std::make_shared<LaunchServices>(std::move(services));
  return [loop, shared](const ProjectRef& project, const QueueEntry& entry, const std::string& run_id,
                        const RunNumbers& numbers) -> std::unique_ptr<LiveRun> {
    const LaunchServices& s = *shared;
    std::shared_ptr<const plugins::InstalledPlugin> plugin;
    try {
      plugin = plugin_for_launch(*s.plugins, project.name, project.plugin_id);
    } catch (const LaunchRefused& refused) {
      try {
        std::rethrow_if_nested(refused);
      } catch (...) {
        std::throw_with_nested(RunError(refused.what()));
      }
      throw RunError(refused.what());
    }
    RunSetup setup(s.paths);
    setup.id = run_id;
    setup.project = project;
    // Defaults must not stand in for stored values that cannot be opened.
    if (s.settings_unreadable && s.settings_unreadable(plugin->id()))
      throw RunError(storage::unopenable_settings("plugin " + ks_sdk::pytext::repr(plugin->id())));
    if (s.projects != nullptr) {
      // Only the rows are read here; a record too wide to open on the loop
      // is opened when the run makes its start, on the body pool, and only
      // whether its protected texts open is asked now. Rows the start read
      // beside the loop are taken as they are: a wide record's were checked
      // there, a narrow one is opened and checked below.
      const bool prepared = entry.rows != nullptr;
      auto rows = prepared ? entry.rows : std::make_shared<projects::ProjectRows>(s.projects->get_rows(project.id));
      const bool wide = projects::wide_rows(*rows);
      if (wide && !prepared && !s.projects->opens(*rows))
        throw RunError(storage::unopenable_settings("project " + ks_sdk::pytext::repr(project.name)));
      const projects::ProjectFields& record = rows->fields;
      if (!wide) {
        const projects::Project opened = s.projects->open_rows(*rows);
        if (!opened.readable())
          throw RunError(storage::unopenable_settings("project " + ks_sdk::pytext::repr(project.name)));
        setup.settings = opened.settings();
        setup.section_settings = opened.section_settings();
      }
      setup.destination = record.destination;
      // Whatever a run wrote or took as done there would stand in the place
      // of the core's own files; a project stored before this was refused
      // at creation is refused here.
      if (const auto own = s.paths.own_folder_holding(setup.destination))
        throw RunError("project " + ks_sdk::pytext::repr(project.name) +
                       " cannot run: its destination is the core's own folder or lies inside it: " + own->string());
      setup.sources = record.sources;
      if (wide)
        setup.open_settings = [repository = s.projects, rows]() {
          const projects::Project opened = repository->open_rows(std::move(*rows));
          return std::make_pair(opened.settings(), opened.section_settings());
        };
    }
    setup.plugin = std::move(plugin);
    setup.numbers = numbers;
    setup.resumed = entry.resume;
    setup.trigger = entry.trigger;
    setup.asked_by = entry.asked_by;
    setup.common = s.common;
    setup.ledger = s.ledger;
    setup.engines = s.engines;
    setup.box = s.box;
    setup.pool = s.pool;
    const std::string project_id = project.id;
    if (s.stranded) {
      setup.stranded = s.stranded->held(project_id, setup.plugin->id());
      if (setup.stranded > 0)
        setup.stranded_told = [shared, project_id, plugin_id = setup.plugin->id()] {
          shared->stranded->told(project_id, plugin_id);
        };
    }
    if (s.folder_created) setup.folder_created = [shared, project_id] { shared->folder_created(project_id); };
    if (s.describe)
      setup.describe = [shared, project_id](const std::string& text) { return shared->describe(project_id, text); };
    setup.note_resumable = s.note_resumable;
    if (s.queue_thumbnail)
      setup.queue_thumbnail = [shared, project](const std::string& key, const std::filesystem::path& file) {
        return shared->queue_thumbnail(project, key, file);
      };
    if (s.picture_landed) {
      CardSubject subject{run_id, project.id, setup.plugin->id(), setup.destination};
      setup.picture_landed = [shared, subject](const std::string&, const std::string& key,
                                               const std::string& relative) {
        shared->picture_landed(subject, key, relative);
      };
    }
    if (s.tally_files)
      setup.tally_files = [shared, project_id](ProjectRegistry& registry) {
        return shared->tally_files(project_id, registry);
      };
    setup.program = s.program;
    return std::make_unique<Run>(loop, std::move(setup));
  };
}

}  // namespace ks_core::run
