#include "ks_core/api/routes/route_helpers.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <set>
#include <system_error>
#include <string_view>
#include <unordered_set>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/routes/projects/form_values.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/events.hpp"
#include "ks_core/ledger/ledger.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_core/storage/paths.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/trash/trash.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/naming.hpp"

namespace ks_core::api {

namespace fs = std::filesystem;

projects::Project project_or_404(CoreServices& core, const std::string& project_id) {
  if (!paths::is_project_id(project_id)) throw table::HttpError(404, "no project " + project_id);
  try {
    return core.projects->plain(project_id);
  } catch (const projects::UnknownProject&) {
    throw table::HttpError(404, "no project " + project_id);
  }
}

namespace {

using projects::wide_rows;

boost::asio::awaitable<projects::Project> opened_aside(CoreServices& core, projects::ProjectRows rows) {
  if (!wide_rows(rows)) co_return core.projects->open_rows(std::move(rows));
  auto open = [repository = core.projects, rows = std::move(rows)]() mutable {
    return repository->open_rows(std::move(rows));
  };
  co_return co_await background::run_blocking(background::body_pool(), std::move(open));
}

}  // namespace

boost::asio::awaitable<projects::Project> project_aside_or_404(CoreServices& core, std::string project_id) {
  if (!paths::is_project_id(project_id)) throw table::HttpError(404, "no project " + project_id);
  auto opening = stored_project_aside_or_404(core, std::move(project_id));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<void> on_core_db_aside(CoreServices& core, std::function<void(storage::Connection&)> work) {
  if (!core.core_db_aside) {
    work(*core.core_db);
    co_return;
  }
  co_await core.core_db_aside->run(std::move(work));
}

boost::asio::awaitable<void> on_core_db_reads(CoreServices& core, std::function<void(storage::Connection&)> read) {
  if (!core.core_db_reads) {
    co_await on_core_db_aside(core, std::move(read));
    co_return;
  }
  co_await core.core_db_reads->run(std::move(read));
}

table::HttpError core_db_refused(CoreServices& core, const std::string& not_done, const std::exception& error,
                                 const std::string& done) {
  // Told by the lane, the refusal names its file and the system's reason.
  const auto* told = dynamic_cast<const storage::Unwritable*>(&error);
  std::string detail = not_done + ": " +
                       (told != nullptr ? std::string(told->what())
                                        : (core.paths.install_dir() / storage::core_db::CORE_DB_NAME).string() +
                                              " cannot be written: " + error.what());
  if (!done.empty()) detail += "; " + done;
  return table::HttpError(table::refusal_status(error) == 507 ? 507 : 503, std::move(detail));
}

boost::asio::awaitable<bool> note_files_after_removal(CoreServices& core, std::string project_id, std::int64_t count,
                                                      std::int64_t bytes, bool try_now) {
  const std::shared_ptr<projects::ProjectRepository> repository = core.projects;
  if (try_now || !core.core_db_aside) {
    bool changed = false;
    auto note = [&repository, &project_id, count, bytes, &changed](storage::Connection& db) {
      changed = repository->note_files_in(db, project_id, count, bytes);
    };
    try {
      auto noting = on_core_db_aside(core, std::move(note));
      co_await std::move(noting);
    } catch (const std::exception& error) {
      if (!core.core_db_aside || !storage::refused_for_now(error)) throw;
      changed = false;
      try_now = false;
    }
    if (try_now) {
      if (changed) repository->updated(project_id);
      co_return true;
    }
  }
  logs::logger(ROUTES_LOGGER)
      ->warn("the files of project {} are counted again once core.db takes writes", project_id);
  // Told on the loop, where the listeners are, once it committed.
  const auto loop = co_await boost::asio::this_coro::executor;
  core.core_db_aside->post("counting the files of project " + project_id + " again",
                           [repository, project_id, count, bytes, loop](storage::Connection& db) {
                             if (repository->note_files_in(db, project_id, count, bytes))
                               boost::asio::post(loop, [repository, project_id] { repository->updated(project_id); });
                           });
  co_return false;
}

namespace {

// One eviction, then the next posted behind whatever came meanwhile. The
// lane outlives the jobs it holds; the repository is kept for them.
// An evicted record's files are the person's: its entries leave the
// ledger as it goes.
void evict_next(storage::ConnectionAside* lane, std::shared_ptr<trash::TrashRepository> trash,
                std::shared_ptr<ledger::FileLedger> files, trash::TrashRepository::CopyTerms terms) {
  lane->post("evicting the oldest trash record", [lane, trash = std::move(trash), files = std::move(files),
                                                  terms = std::move(terms)](storage::Connection& db) {
    const auto evicted = trash->evict_one(db, terms);
    if (!evicted) return;
    if (files) files->drop(ledger::trashed_owner(*evicted));
    evict_next(lane, trash, files, terms);
  });
}

}  // namespace

void evict_over_limit(CoreServices& core, std::optional<std::int64_t> limit) {
  if (!limit || !core.trash) return;
  trash::TrashRepository::CopyTerms terms{.limit = limit, .deleted_at = {}};
  if (!core.core_db_aside) {
    while (const auto evicted = core.trash->evict_one(*core.core_db, terms))
      if (core.ledger) core.ledger->drop(ledger::trashed_owner(*evicted));
    return;
  }
  evict_next(core.core_db_aside.get(), core.trash, core.ledger, std::move(terms));
}

boost::asio::awaitable<void> remember_aside(CoreServices& core, std::string plugin_id, const Json* answers,
                                            const Json* settings) {
  if (answers != nullptr && (answers->empty() || !core.remembered)) answers = nullptr;
  if (!core.remembered_settings) settings = nullptr;
  if (answers == nullptr && settings == nullptr) co_return;
  std::vector<ks_sdk::SettingField> fields;
  if (settings != nullptr) fields = settings_fields(core, plugin_id);
  auto remember = [&core, &plugin_id, answers, settings, &fields](storage::Connection& db) {
    storage::Transaction transaction(db);
    if (answers != nullptr) core.remembered->on(db).remember(plugin_id, *answers);
    if (settings != nullptr) core.remembered_settings->on(db).remember(plugin_id, fields, *settings);
    transaction.commit();
  };
  auto remembering = on_core_db_aside(core, std::move(remember));
  co_await std::move(remembering);
}

namespace {

// One project's rows, or every project's, read aside and declared here.
boost::asio::awaitable<std::vector<projects::ProjectRows>> rows_aside(CoreServices& core,
                                                                     std::optional<std::string> project_id) {
  std::vector<projects::ProjectRows> rows;
  auto read = [&rows, repository = core.projects, project_id](storage::Connection& db) {
    if (project_id) rows.push_back(repository->get_rows(db, *project_id));
    else rows = repository->list_rows(db);
  };
  co_await on_core_db_aside(core, std::move(read));
  core.projects->declare(rows);
  co_return rows;
}

}  // namespace

boost::asio::awaitable<projects::ProjectRows> stored_rows_aside_or_404(CoreServices& core, std::string project_id) {
  std::vector<projects::ProjectRows> rows;
  try {
    auto reading = rows_aside(core, project_id);
    rows = co_await std::move(reading);
  } catch (const projects::UnknownProject&) {
    throw table::HttpError(404, "no project " + project_id);
  }
  co_return std::move(rows.front());
}

boost::asio::awaitable<projects::Project> stored_project_aside_or_404(CoreServices& core, std::string project_id) {
  auto reading = stored_rows_aside_or_404(core, std::move(project_id));
  projects::ProjectRows rows = co_await std::move(reading);
  auto opening = opened_aside(core, std::move(rows));
  co_return co_await std::move(opening);
}

namespace {

// Records of the rows, opened on the body pool when any is wide.
boost::asio::awaitable<std::vector<projects::Project>> opened_all_aside(CoreServices& core,
                                                                       std::vector<projects::ProjectRows> rows) {
  bool wide = false;
  for (const auto& row : rows) wide = wide || wide_rows(row);
  std::vector<projects::Project> out;
  if (!wide) {
    for (auto& row : rows) out.push_back(core.projects->open_rows(std::move(row)));
    co_return out;
  }
  auto open = [repository = core.projects, rows = std::move(rows)]() mutable {
    std::vector<projects::Project> opened;
    for (auto& row : rows) opened.push_back(repository->open_rows(std::move(row)));
    return opened;
  };
  out = co_await background::run_blocking(background::body_pool(), std::move(open));
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::vector<projects::Project>> projects_aside(CoreServices& core) {
  auto reading = rows_aside(core, std::nullopt);
  std::vector<projects::ProjectRows> rows = co_await std::move(reading);
  auto opening = opened_all_aside(core, std::move(rows));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::vector<projects::Project>> projects_with_source_aside(CoreServices& core,
                                                                                 std::string source) {
  std::vector<projects::ProjectRows> rows;
  auto read = [&rows, repository = core.projects, &source](storage::Connection& db) {
    for (const auto& id : repository->ids_with_source(db, source)) rows.push_back(repository->get_rows(db, id));
  };
  co_await on_core_db_aside(core, std::move(read));
  core.projects->declare(rows);
  auto opening = opened_all_aside(core, std::move(rows));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<Response> answer_of(int status, std::vector<Shaped> shaped, bool listed) {
  bool wide = false;
  for (const auto& one : shaped) wide = wide || is_wide(one.project);
  auto answer = [status, listed, shaped = std::move(shaped)]() mutable {
    for (auto& [project, shape] : shaped) put_settings(shape, project);
    if (!listed) return Response::json(status, shaped.at(0).shape.shape);
    Json list = Json::array();
    for (auto& one : shaped) list.push_back(std::move(one.shape.shape));
    return Response::json(status, Json{{"projects", std::move(list)}});
  };
  if (!wide) co_return answer();
  co_return co_await background::run_blocking(background::body_pool(), std::move(answer));
}

bool is_wide(const projects::Project& project) {
  std::size_t members = project.settings().size();
  for (const auto& [section, answers] : project.section_settings().items()) members += answers.size();
  return members >= WIDE_MEMBERS;
}

void release_project(projects::Project project) noexcept {
  if (!is_wide(project)) return;
  try {
    boost::asio::post(background::body_pool(),
                      [held = std::move(project)]() mutable { projects::Project gone = std::move(held); });
  } catch (...) {
  }
}

std::optional<fs::path> project_folder(CoreServices& core, const projects::Project& project) {
  if (!paths::is_project_id(project.id())) return std::nullopt;
  return core.paths.project_dir(project.id());
}

std::optional<fs::path> plugin_state_dir(CoreServices& core, const std::string& project_id,
                                         const std::optional<std::string>& plugin_id) {
  if (!plugin_id || !paths::is_project_id(project_id) || !paths::is_plugin_id(*plugin_id)) return std::nullopt;
  return core.paths.project_dir(project_id) / "plugins" / *plugin_id;
}

table::HttpError unopenable(const projects::Project& project, const std::exception& error) {
  return table::HttpError(table::refusal_status(error),
                          "the database of project " + project.id() + " cannot be opened: " + error.what());
}

storage::Connection open_project_db_or_say_why(const projects::Project& project, const fs::path& folder) {
  try {
    return storage::project_db::open_project_db(folder);
  } catch (const storage::MigrationError& error) {
    throw unopenable(project, error);
  } catch (const SQLite::Exception& error) {
    throw unopenable(project, error);
  }
}

OpenRegistry::OpenRegistry(CoreServices& core, const projects::Project& project) {
  if (!project.plugin_id()) return;
  const auto folder = project_folder(core, project);
  std::error_code ec;
  // Opening the database would make the folder: a project that never ran
  // is looked at without leaving anything behind.
  if (!folder || !fs::is_directory(*folder, ec)) return;
  db_ = std::make_unique<storage::Connection>(open_project_db_or_say_why(project, *folder));
  registry_ = std::make_unique<run::ProjectRegistry>(*db_, *project.plugin_id());
}

OpenRegistry::~OpenRegistry() { close(); }

void OpenRegistry::close() {
  registry_.reset();
  db_.reset();
}

void heal_renames(CoreServices& core, const projects::Project& project, run::ProjectRegistry& registry) {
  if (!core.ledger) return;
  for (const auto& entry : core.ledger->renames_under_way()) {
    if (entry.project != project.id() || !entry.renamed_from) continue;
    const fs::path before(*entry.renamed_from);
    const fs::path after(entry.path);
    const auto here = [&](const fs::path& path) { return ledger::stands_at(path, entry.identity); };
    const auto row = registry.path_of(entry.key);
    if (here(after)) {
      // Moved: the row follows, unless it names the new name already.
      if (row && !row->empty()) {
        const auto slash = row->rfind('/');
        const std::string folder = slash == std::string::npos ? "" : row->substr(0, slash + 1);
        if (fs::path(*row).filename() == before.filename()) {
          const std::string relative = folder + after.filename().string();
          registry.rename(entry.key, relative);
          logs::logger(ROUTES_LOGGER)
              ->info("the rename of {} to {} was cut short; its row now names the file where it is",
                     before.string(), after.string());
          if (core.events)
            core.events->publish(events::ITEMS_RENAMED,
                                 Json{{"project_id", project.id()}, {"key", entry.key}, {"path", relative}});
        }
      }
      core.ledger->moved(entry.path);
    } else {
      // Never moved (or gone since): the entry names the file where it is.
      core.ledger->unmoved(entry.path);
    }
  }
}

namespace {

// Of `owners`, those neither a record of `records` nor a project holds.
// An owner whose files are being handed on is left to the handover: its
// change may have committed (the project or the record gone from core.db)
// before the files changed hands.
void drop_files_no_owner_holds(CoreServices& core, const std::vector<trash::DeletedFields>& records,
                               const std::set<std::string>& owners) {
  std::set<std::string> kept;
  for (const auto& record : records) kept.insert(ledger::trashed_owner(record.id));
  for (const auto& handover : core.ledger->handovers()) {
    kept.insert(handover.from);
    kept.insert(handover.to);
  }
  for (const auto& owner : owners)
    if (!kept.contains(owner) && (ledger::is_trashed_owner(owner) || !core.projects->exists(owner)))
      core.ledger->drop(owner);
}

}  // namespace

boost::asio::awaitable<void> drop_files_of_forgotten_records(CoreServices& core) {
  if (!core.ledger || !core.trash || !core.projects) co_return;
  // The owners known before the read: a record that commits while the
  // trash is read is missing from what the read saw, and the files its
  // deletion hands it meanwhile are its own, not forgotten.
  const std::set<std::string> owners = core.ledger->owners();
  std::vector<trash::DeletedFields> records;
  auto read = [trash = core.trash, &records](storage::Connection& db) { records = trash->listed(db); };
  co_await on_core_db_reads(core, std::move(read));
  drop_files_no_owner_holds(core, records, owners);
}

void settle_file_ledger(CoreServices& core) {
  if (!core.ledger || !core.projects) return;
  ledger::FileLedger& files = *core.ledger;
  const auto log = logs::logger(ROUTES_LOGGER);
  for (const auto& handover : files.handovers()) {
    // A restore hands a trash record's files to the new project, a deletion
    // a project's files to its record: each happened when core.db says so.
    const bool happened = ledger::is_trashed_owner(handover.from) ? core.projects->exists(handover.to)
                                                                   : !core.projects->exists(handover.from);
    if (happened) {
      log->info("a change of hands of files cut short by a stop is carried out: {} to {}",
                ledger::is_trashed_owner(handover.from) ? "a trash record" : handover.from,
                handover.to.empty() ? "nobody" : ledger::is_trashed_owner(handover.to) ? "its trash record" : handover.to);
      files.hand_over(handover);
    } else {
      files.call_off(handover);
    }
  }
  if (core.trash && core.core_db) drop_files_no_owner_holds(core, core.trash->listed(*core.core_db), files.owners());
  std::set<std::string> renaming;
  for (const auto& entry : files.renames_under_way()) renaming.insert(entry.project);
  for (const auto& id : renaming) {
    try {
      const projects::Project project = project_or_404(core, id);
      OpenRegistry registry(core, project);
      if (registry) heal_renames(core, project, *registry);
    } catch (const std::exception& error) {
      log->warn("the renames cut short in project {} could not be mended: {}", id, error.what());
    }
  }
}

std::optional<fs::path> inside_destination(const projects::Project& project, const std::string& stored) {
  const fs::path candidate(stored);
  if (candidate.is_absolute()) {
    const fs::path root = ks_sdk::paths::resolve_lenient(project.destination());
    const fs::path target = ks_sdk::paths::resolve_lenient(candidate);
    if (ks_sdk::paths::is_within(root, target)) return target;
    return std::nullopt;
  }
  try {
    return storage::paths::resolve_within(project.destination(), stored);
  } catch (const storage::paths::PathEscapeError&) {
    return std::nullopt;
  }
}

namespace {

// Whose records a removal weighs besides the removed ones': a project
// sharing the folder, or this one, whose staying items keep their files.
struct Recorder {
  std::string id;
  fs::path destination;
  fs::path database;
  // The keys whose records do not count (the ones going), as handed in:
  // looked up through a set made beside the loop.
  std::shared_ptr<const std::vector<std::string>> going;
};

// Adds the files the recorder's rows hold to `spared`. A database that cannot
// be read tells nothing of whose the files are; the removal goes on without it.
void spare_what_it_holds(cleanup::Spared& spared, const Recorder& recorder, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(recorder.database, ec)) return;
  try {
    storage::Connection db = storage::open_companion(recorder.database);
    // The registry's statements go before the connection does.
    const auto held_files = run::ProjectRegistry(db, "").held_files();
    std::unordered_set<std::string_view> going;
    if (recorder.going) going.insert(recorder.going->begin(), recorder.going->end());
    for (const auto& held : held_files)
      if (!going.contains(held.key)) spared.add(root, held.path, held.size);
  } catch (const std::exception& error) {
    logs::logger("ks_core.cleanup")
        ->warn("the records of project {} cannot be read, so none of its files is known to a removal beside it: {}",
               recorder.id, error.what());
  }
}

cleanup::Removal remove_what_is_ours(const fs::path& destination, const std::vector<std::string>& paths,
                                     bool remove_folder, const std::vector<fs::path>& own_folders,
                                     const std::vector<Recorder>& recorders,
                                     const std::optional<std::vector<ledger::Entry>>& owned,
                                     const std::string& writer) {
  cleanup::Spared spared;
  // With the ledger, only the files it names as the project's go, and each
  // only while it is the very file the entry describes: by its birth time,
  // or, where none was known, by the owner name its item's run gave it.
  if (owned)
    for (const auto& entry : *owned)
      spared.allow(static_cast<dev_t>(entry.identity.device), static_cast<ino_t>(entry.identity.inode),
                   entry.identity.born,
                   entry.identity.born || writer.empty() ? std::string()
                                                         : ks_sdk::transfer::owner_name(writer, entry.key));
  for (const auto& folder : own_folders) spared.add_own_folder(ks_sdk::paths::resolve_lenient(folder));
  const fs::path root = ks_sdk::paths::resolve_lenient(destination);
  for (const auto& recorder : recorders) {
    const fs::path theirs = ks_sdk::paths::resolve_lenient(recorder.destination);
    // Only a folder that holds the other or lies in it can hold a file of both.
    if (!ks_sdk::paths::is_within(root, theirs) && !ks_sdk::paths::is_within(theirs, root)) continue;
    spare_what_it_holds(spared, recorder, theirs);
  }
  return cleanup::remove_downloads(destination, paths, remove_folder, spared);
}

}  // namespace

boost::asio::awaitable<cleanup::Removal> remove_project_files(
    CoreServices& core, const projects::Project& project, std::vector<std::string> paths, bool remove_folder,
    std::shared_ptr<const std::vector<std::string>> staying_but,
    std::shared_ptr<const std::set<std::string>> keys_with_files) {
  if (!core.pool) throw std::logic_error("the core's thread pool is not built");
  std::vector<Recorder> recorders;
  for (auto& [id, destination] : core.projects->destinations()) {
    // A row of another form has no folder, so no records of files either.
    if (id == project.id() || !paths::is_project_id(id)) continue;
    const fs::path folder = core.paths.project_dir(id);
    recorders.push_back({id, std::move(destination), folder / storage::project_db::PROJECT_DB_NAME, {}});
  }
  // The keys being removed, when only some are: also asked of the ledger.
  const std::shared_ptr<const std::vector<std::string>> removing = staying_but;
  if (staying_but)
    if (const auto folder = project_folder(core, project))
      recorders.push_back({project.id(), project.destination(), *folder / storage::project_db::PROJECT_DB_NAME,
                           std::move(staying_but)});
  std::vector<fs::path> own_folders = core.paths.own_folders();
  // The name the project's runs give their files, with each item's key.
  const auto state_dir = plugin_state_dir(core, project.id(), project.plugin_id());
  std::string writer = state_dir ? ks_sdk::paths::resolve_lenient(*state_dir).string() : std::string();
  // Named before the wait: a capturing temporary inside a co_await
  // expression is miscompiled by the compiler this builds with.
  auto remove = [destination = project.destination(), paths = std::move(paths), remove_folder,
                 own_folders = std::move(own_folders), recorders = std::move(recorders), removing,
                 keys_with_files = std::move(keys_with_files), files = core.ledger, project_id = project.id(),
                 writer = std::move(writer)]() mutable {
    // The ledger, where there is one, says which files are the project's:
    // the rows' paths name files the person may have put there since, or
    // that other records hold. The rows' paths are still what is weighed
    // (one that leaves the destination, or meets a link, is refused and
    // kept as before), but only a file the ledger names as the project's
    // may go; the partial files, and landed files no row names, come from
    // the ledger, by the paths they really have. Asked here, beside the
    // loop: the keys may be a million.
    std::optional<std::vector<ledger::Entry>> owned;
    if (files) {
      owned = files->of(project_id, removing.get());
      // Each file is listed once, so that it counts once, removed or kept:
      // a row names it relative to the destination, an entry by the path
      // the ledger knows it by, and both are weighed by that one path.
      ks_sdk::paths::BelowResolver below(ks_sdk::paths::resolve_lenient(destination));
      std::unordered_set<std::string> named;
      std::vector<std::string> listed;
      listed.reserve(paths.size() + owned->size());
      for (auto& path : paths)
        if (named.insert(ledger::recorded_path(below, path)).second) listed.push_back(std::move(path));
      const auto list = [&named, &listed](std::string path) {
        if (named.insert(path).second) listed.push_back(std::move(path));
      };
      // A partial file may stand under the name it was for: a worker killed
      // as it gave the file that name, before the core heard of it, left it
      // there. Only the very file is asked for there, so that whatever else
      // stands at the name is neither removed nor counted.
      const std::string_view suffix = ks_sdk::transfer::PART_SUFFIX;
      for (const auto& entry : *owned) {
        if (entry.kind == ledger::Kind::landed) {
          // A landed file of an item whose row names none (its batch's rows
          // were refused after its entry was written) is the project's all
          // the same, and goes with the whole project, while it is the very
          // file. An item whose row names its file is weighed by the row.
          const bool row_names_one = keys_with_files && keys_with_files->contains(entry.key);
          if (!removing && !row_names_one && ledger::stands_at(entry.path, entry.identity)) list(entry.path);
          continue;
        }
        // An entry whose file is not at its path names nothing there: what
        // stands at the name now (another core's partial file, where the
        // person removed the project's) is neither removed nor counted. One
        // that no birth time tells from it is weighed by its owner name.
        if (ledger::stands_at(entry.path, entry.identity)) {
          list(entry.path);
          continue;
        }
        const std::string_view path = entry.path;
        if (!path.ends_with(suffix)) continue;
        std::string at_name(path.substr(0, path.size() - suffix.size()));
        if (ledger::stands_at(at_name, entry.identity)) list(std::move(at_name));
      }
      paths = std::move(listed);
    }
    cleanup::Removal removal =
        remove_what_is_ours(destination, paths, remove_folder, own_folders, recorders, owned, writer);
    // An entry whose file is gone, or is another file now, names nothing,
    // and is written so before the step that removed it goes on: a deletion
    // killed once its record commits would otherwise hand entries of removed
    // files to that record. Refused, they are kept and written later.
    if (files && owned) {
      for (const auto& entry : *owned)
        if (!ledger::stands_at(entry.path, entry.identity)) files->forget(entry.path, project_id);
      try {
        files->flush();
      } catch (const ledger::Unwritten& refused) {
        logs::logger("ks_core.cleanup")->warn("the removed files of project {} stay in the ledger for now: {}",
                                              project_id, refused.what());
      }
    }
    return removal;
  };
  const cleanup::Removal removal = co_await background::run_blocking(*core.pool, std::move(remove));
  co_return removal;
}

std::optional<thumbs::ThumbRequest> thumb_request_now(CoreServices& core, const thumbs::ThumbRequest& waited) {
  const std::string project_id = waited.project_dir.filename().string();
  if (!paths::is_project_id(project_id) || !core.projects->exists(project_id)) return std::nullopt;
  const projects::Project project = core.projects->plain(project_id);
  std::optional<run::ThumbState> state;
  {
    OpenRegistry registry(core, project);
    if (registry) state = registry->thumb_state(waited.key);
  }
  if (!state || !state->has_file() || state->fresh() || state->refused()) return std::nullopt;
  const auto source = inside_destination(project, *state->path);
  if (!source) return std::nullopt;
  thumbs::ThumbRequest now = waited;
  now.source = *source;
  now.version = state->updated_at;
  return now;
}

std::int64_t downloaded_count(CoreServices& core, const projects::Project& project) {
  const auto folder = project_folder(core, project);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return 0;
  storage::Connection db = open_project_db_or_say_why(project, *folder);
  run::ProjectRegistry registry(db, project.plugin_id().value_or(""));
  return registry.downloaded_count();
}

std::optional<ks_sdk::Json> project_run(CoreServices& core, const std::string& project_id, std::string_view locale) {
  if (!core.runs) return std::nullopt;
  const auto run = core.runs->for_project(project_id);
  if (!run) return std::nullopt;
  return localised_run(*core.plugins, run->to_dict(), locale);
}

ProjectShapeSources shape_sources(CoreServices& core) {
  ProjectShapeSources sources{core.paths, *core.plugins, nullptr, nullptr,
                              [](const fs::path& folder) { return thumbs::cover::cover_stamp(folder); }};
  if (auto runs = core.runs)
    sources.queued_position = [runs](const std::string& id) -> std::optional<std::int64_t> {
      if (auto position = runs->queued_position(id)) return *position;
      return std::nullopt;
    };
  if (auto remembered = core.remembered)
    sources.secrets_of = [remembered](const std::string& plugin, const std::string& section) {
      return remembered->secrets_of(plugin, section);
    };
  return sources;
}

}  // namespace ks_core::api
