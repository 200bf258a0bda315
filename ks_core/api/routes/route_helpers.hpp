#pragma once
// What the project, item and file handlers share: a project by the id a path
// gave, a project's registry opened for one block of one handler, a recorded
// path held inside the project's destination, and the sources of the project
// shape.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/shapes/project_shape.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/thumbs/queue.hpp"

namespace ks_core::api {

class CoreServices;

// The project, or 404 "no project <id>" with the id as the request gave it.
// An id that cannot name a project is refused before anything looks at the
// disk or the database with it. Its settings and section answers are not
// read (see ProjectRepository::plain): for the routes of its items, files
// and folders, which never look at them.
projects::Project project_or_404(CoreServices& core, const std::string& project_id);

// The project whole, never holding the loop however wide its stored
// settings: the rows are read on the core database's connection aside, and
// a record whose settings are wide is opened on the body pool. The second
// takes any id a stored row may hold (a row this core did not write): for
// the routes that only read the project's rows or change or delete them.
boost::asio::awaitable<projects::Project> project_aside_or_404(CoreServices& core, std::string project_id);
boost::asio::awaitable<projects::Project> stored_project_aside_or_404(CoreServices& core, std::string project_id);
// Its rows alone, read aside the same way and left unopened.
boost::asio::awaitable<projects::ProjectRows> stored_rows_aside_or_404(CoreServices& core, std::string project_id);
// Every project, the same way.
boost::asio::awaitable<std::vector<projects::Project>> projects_aside(CoreServices& core);
// The projects holding exactly that source (trimmed only), each once, the same way.
boost::asio::awaitable<std::vector<projects::Project>> projects_with_source_aside(CoreServices& core,
                                                                                 std::string source);

// `work(connection)` on the core database's connection aside, or, for a core
// that has none (a test's), on the loop's own connection.
// What `work` makes or throws reaches the caller through what it captured.
boost::asio::awaitable<void> on_core_db_aside(CoreServices& core, std::function<void(storage::Connection&)> work);
// A long read that changes nothing, on the reading connection where there
// is one, so that no change waits behind it; else on the lane.
boost::asio::awaitable<void> on_core_db_reads(CoreServices& core, std::function<void(storage::Connection&)> read);

// The answer for a step core.db refused for now (another program holding it
// past the busy time-out, a full disk): 503, or 507 for a full disk,
// `not_done` (what did not happen), the file that cannot be written and
// why, and `done` (what happened all the same) when there is any.
table::HttpError core_db_refused(CoreServices& core, const std::string& not_done, const std::exception& error,
                                 const std::string& done = "");

// The card's counts of a project some of whose files a step removed: what
// is left, `count` files of `bytes`. The step cannot take the removal back,
// so the write is never lost: tried here and awaited (unless `try_now` is
// false: core.db refused a write a moment ago), and when core.db refuses it
// for now it is posted on the lane, tried again in its place until it
// commits, and told then. True when written here; what else fails throws.
boost::asio::awaitable<bool> note_files_after_removal(CoreServices& core, std::string project_id, std::int64_t count,
                                                      std::int64_t bytes, bool try_now = true);

// The trash records over `limit`, oldest first, each evicted in a job of its
// own on the lane, so that nobody waits for them and other changes pass
// between two; nobody waits for the last either (the lane drains at a stop).
// For a core without a lane, all of them here and now.
void evict_over_limit(CoreServices& core, std::optional<std::int64_t> limit);

// A project's answers and settings remembered for the plugin's next project
// (either may be none), in one job on the lane; both are read there, and
// must live until it is done.
boost::asio::awaitable<void> remember_aside(CoreServices& core, std::string plugin_id, const ks_sdk::Json* answers,
                                            const ks_sdk::Json* settings);

// A project's shape whose settings are still to be put in, with its record.
struct Shaped {
  projects::Project project;
  ShapeButSettings shape;
};
// The shapes' settings put in, and the answer written (one project's shape,
// or {"projects": [...]} when `listed`), on the body pool when any record is
// wide, where the records and shapes are freed too.
boost::asio::awaitable<Response> answer_of(int status, std::vector<Shaped> shaped, bool listed);

// Members from which settings are copied, written and freed on the body pool.
inline constexpr std::size_t WIDE_MEMBERS = 4096;
// Whether a record holds so many settings that copying, writing or freeing
// them is work for the body pool rather than for the loop.
bool is_wide(const projects::Project& project);
// Frees a wide record on the body pool; a narrow one here. Never throws.
void release_project(projects::Project project) noexcept;

// The project's own folder; none for an id this core never makes, which may
// name no folder to read or write (a row it did not write, "x/../<id>").
std::optional<std::filesystem::path> project_folder(CoreServices& core, const projects::Project& project);
// The state folder a project's plugin keeps its resume file in; none for a
// project without a plugin, or ids that could name another folder.
std::optional<std::filesystem::path> plugin_state_dir(CoreServices& core, const std::string& project_id,
                                                      const std::optional<std::string>& plugin_id);

// The answer for a project whose project.db this build cannot open (from a
// newer version, or no database at all): the person is told why, as a run of
// the project would tell it.
table::HttpError unopenable(const projects::Project& project, const std::exception& error);

// The project's database, opened (and made, with its folder, when missing);
// `unopenable` when it cannot be.
storage::Connection open_project_db_or_say_why(const projects::Project& project, const std::filesystem::path& folder);

// A project's registry, scoped to its current plugin and open while this
// lives. It is never opened, and nothing is made on disk, when the project
// has no folder yet or no plugin: then it holds none. A database that cannot
// be opened is `unopenable`. The connection closes
// when this goes, however the block ends, or earlier through close().
class OpenRegistry {
 public:
  OpenRegistry(CoreServices& core, const projects::Project& project);
  OpenRegistry(const OpenRegistry&) = delete;
  OpenRegistry& operator=(const OpenRegistry&) = delete;
  ~OpenRegistry();

  explicit operator bool() const { return registry_ != nullptr; }
  run::ProjectRegistry* operator->() { return registry_.get(); }
  run::ProjectRegistry& operator*() { return *registry_; }
  storage::Connection& connection() { return *db_; }
  void close();

 private:
  std::unique_ptr<storage::Connection> db_;
  std::unique_ptr<run::ProjectRegistry> registry_;
};

// The renames of `project`'s files that a kill left between the move on
// disk and the row (the ledger marks each before the file moves): each row
// set to the name the file really has, or the entry put back where the file
// still is. With the registry already open, through `registry`.
void heal_renames(CoreServices& core, const projects::Project& project, run::ProjectRegistry& registry);
// At the start: what the ledger of files noted and a kill left unfinished,
// settled by what core.db says happened (a deletion or a restore
// committed or not), entries of projects and trash records that are no
// more dropped (their files are the person's), and renames mended.
void settle_file_ledger(CoreServices& core);
// The ledger's entries of trash records no longer kept (forgotten, emptied
// or evicted) dropped: their files are the person's now. The records are
// read from their listed columns, aside where a reading connection is.
boost::asio::awaitable<void> drop_files_of_forgotten_records(CoreServices& core);

// Where a path a run recorded lies, held inside the project's destination:
// an absolute one resolved and taken when it is the destination or below it,
// a relative one through the write-path rule (strictly below, links
// followed, no ".." at all). None for anything that leaves it. Whether the
// file exists is not looked at.
std::optional<std::filesystem::path> inside_destination(const projects::Project& project, const std::string& stored);

// Removes recorded files of the project from its destination (on the pool),
// taking only what is the project's: never a file another record names as
// its own (an item of this project that stays, a done file or a recorded
// partial of another project whose destination shares the folder, each
// checked against the file itself), and nothing in the core's own folders.
// `staying_but` is for a removal of some items only: every other item of the
// project stays, and keeps its files; none when the whole project goes.
// Then the landed files the ledger names of items whose rows name no file
// (`keys_with_files` holds the keys of those that do, or that a discard
// weighed already; none: no row does) go too, while each is the very file.
// Nothing of `paths` or `staying_but` is copied or looked through on the
// loop: a discard may name a million keys.
boost::asio::awaitable<cleanup::Removal> remove_project_files(
    CoreServices& core, const projects::Project& project, std::vector<std::string> paths, bool remove_folder,
    std::shared_ptr<const std::vector<std::string>> staying_but,
    std::shared_ptr<const std::set<std::string>> keys_with_files = nullptr);

// What a waiting thumbnail request stands for now (thumbs::Current): the file
// its item names now, held inside the destination, and the item's version;
// none when the item or its project is gone, it has no file, or a picture
// of this version was made or refused already.
std::optional<thumbs::ThumbRequest> thumb_request_now(CoreServices& core, const thumbs::ThumbRequest& waited);

// How many of the project's items, of every plugin, hold a file or a partial
// file; 0 without a folder, which counting never makes.
std::int64_t downloaded_count(CoreServices& core, const projects::Project& project);

// The run a person should look at for the project (the run manager's
// `for_project`) in its wire shape in `locale`; none when it never ran.
std::optional<ks_sdk::Json> project_run(CoreServices& core, const std::string& project_id, std::string_view locale);

// What the project shape reads of the running core.
ProjectShapeSources shape_sources(CoreServices& core);

}  // namespace ks_core::api
