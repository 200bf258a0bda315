#include "ks_core/api/routes/projects/item_routes.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/http/file_response.hpp"
#include "ks_core/api/shapes/project_shape.hpp"
#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/http/serving.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/api/services/thumb_marks.hpp"
#include "ks_core/api/shapes/strings.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/events.hpp"
#include "ks_core/filename.hpp"
#include "ks_core/ledger/ledger.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ks_sdk::Json;
using table::Call;
using table::HttpError;
using table::Reply;

constexpr std::string_view NO_FILE = "no file for this item";
constexpr std::string_view NO_SUCH_ITEM = "no such item";
constexpr std::string_view NO_PICTURE = "this file has no picture in it";
constexpr std::string_view NAME_TAKEN = "a file with that name is already there";
constexpr std::string_view FILE_MISSING = "the item's file is not on disk any more";

std::shared_ptr<spdlog::logger> log() { return logs::logger(ROUTES_LOGGER); }

asio::thread_pool& pool_of(CoreServices& core) {
  if (!core.pool) throw std::logic_error("the core's thread pool is not built");
  return *core.pool;
}

const Json* member(const Json& body, std::string_view key) {
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

// The text form of a value a body gave for a key: texts as they are, any
// other value as Python writes it.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : ks_sdk::pytext::repr(value);
}

// Item keys from a body: a list of texts, or the refusal naming "keys".
std::vector<std::string> key_list(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& element : value) {
    if (!element.is_string()) throw HttpError(400, "keys must be a list of text");
    keys.push_back(element.get<std::string>());
  }
  return keys;
}

Json key_array(const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& key : keys) out.push_back(key);
  return out;
}

// ---- listing ------------------------------------------------------------------------------

run::ListingQuery listing_query(const Call& call, bool with_page) {
  run::ListingQuery ask;
  ask.state = call.optional_text("state");
  if (with_page) {
    ask.since = call.optional_integer("since");
    ask.offset = call.integer("offset");
    ask.limit = call.integer("limit");
  }
  ask.order = call.text("order");
  ask.descending = call.text("dir") == "desc";
  ask.unseen = call.boolean("unseen");
  ask.favorite = call.boolean("favorite");
  ask.category = call.optional_text("category");
  ask.search = call.optional_text("search");
  return ask;
}

Json empty_listing() {
  return Json{{"items", Json::array()},
              {"matched", 0},
              {"offset", 0},
              {"latest_seq", 0},
              {"counts", run::Counts{}.to_dict()}};
}

asio::awaitable<Reply> list_items(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  Json page;
  run::Counts counts;
  {
    OpenRegistry registry(core, project);
    if (!registry) co_return empty_listing();
    // The counts beside the page agree with it.
    const storage::ReadSnapshot snapshot(registry.connection());
    page = registry->listing(listing_query(call, true));
    counts = registry->counts();
  }
  // The disk is asked at every listing and never written back: a file that
  // went missing with a drive comes back with it.
  auto check = [project, rows = page["items"]] { return missing_on_disk(project, rows); };
  const std::vector<bool> missing = co_await background::run_blocking(pool_of(core), std::move(check));
  auto& rows = page["items"];
  for (std::size_t i = 0; i < rows.size() && i < missing.size(); ++i) rows[i]["missing"] = static_cast<bool>(missing[i]);
  page["counts"] = counts.to_dict();
  co_return page;
}

Json locate_item(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  OpenRegistry registry(core, project);
  if (!registry) throw HttpError(404, std::string(NO_SUCH_ITEM));
  try {
    return Json{{"index", registry->locate(call.text("key"), listing_query(call, false))}};
  } catch (const run::ItemNotFound&) {
    throw HttpError(404, std::string(NO_SUCH_ITEM));
  }
}

Json item_meta(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  std::optional<run::MetaShelf> found;
  {
    OpenRegistry registry(core, project);
    if (registry) found = registry->meta_of(call.text("item"));
  }
  if (!found) return Json{{"fields", Json::object()}, {"dropped", 0}};
  return Json{{"fields", found->fields}, {"dropped", found->dropped}};
}

// ---- marking and discarding -----------------------------------------------------------

std::optional<bool> mark_value(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (!value || value->is_null()) return std::nullopt;
  return ks_sdk::truthy(*value);
}

// Keys a body named, shared between the jobs beside the loop that read and
// write them, and freed on the body pool: a million of them hold the loop as
// long to free as to read.
using Keys = std::shared_ptr<const std::vector<std::string>>;

void release_keys(Keys keys) noexcept {
  if (!keys || keys.use_count() > 1 || keys->size() < WIDE_MEMBERS) return;
  try {
    asio::post(background::body_pool(), [held = std::move(keys)]() mutable { held.reset(); });
  } catch (...) {
  }
}

// A payload that goes, once its last listener wrote it, on the body pool
// when it lists many keys.
events::Payload freed_aside(Json payload) {
  const auto keys = payload.find("keys");
  if (keys == payload.end() || !keys->is_array() || keys->size() < WIDE_MEMBERS)
    return std::make_shared<const Json>(std::move(payload));
  return events::Payload(new Json(std::move(payload)), [](const Json* gone) {
    try {
      asio::post(background::body_pool(), [gone] { delete gone; });
    } catch (...) {
      delete gone;
    }
  });
}

// The keys of a list of texts, beside the loop when the list is long.
asio::awaitable<Keys> keys_of(const Json& given) {
  auto read = [&given] { return Keys(std::make_shared<const std::vector<std::string>>(key_list(given))); };
  if (given.size() < WIDE_MEMBERS) co_return read();
  co_return co_await background::run_blocking(background::body_pool(), std::move(read));
}

// `work()` beside the loop (the registry's database is written there, and
// a run landing into it may hold its lock) when it touches `keys` and they
// are many; here when they are few.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> beside_when_many(const Keys& keys, Work work) {
  if (!keys || keys->size() < WIDE_MEMBERS) co_return work();
  co_return co_await background::run_blocking(background::body_pool(), std::move(work));
}

asio::awaitable<Reply> mark_items(CoreServices& core, std::string project_id, const Json& body) {
  const auto project = project_or_404(core, project_id);
  const Json* keys_given = member(body, "keys");
  const bool has_keys = keys_given && !keys_given->is_null();
  const Json* scope = member(body, "scope");
  const bool everything = scope && scope->is_string() && scope->get<std::string>() == "all";
  if (has_keys == everything) throw HttpError(400, "give either keys or scope=all, not both");
  if (has_keys && !keys_given->is_array()) throw HttpError(400, "keys must be a list");
  const auto seen = mark_value(body, "seen");
  const auto favorite = mark_value(body, "favorite");
  Keys keys;
  if (has_keys) {
    auto reading = keys_of(*keys_given);
    keys = co_await std::move(reading);
  }
  if (!seen && !favorite) {
    release_keys(std::move(keys));
    throw HttpError(400, "nothing to set: give seen or favorite");
  }
  struct Marked {
    std::int64_t count = 0;
    Json keys;
  };
  auto mark = [&core, &project, keys, everything, seen, favorite] {
    Marked out;
    OpenRegistry registry(core, project);
    if (!registry) return out;
    std::optional<std::vector<std::string>> wanted;
    // The registry takes its own list; the shared one stays for the event.
    if (keys) wanted = *keys;
    out.count = registry->mark(wanted, everything, seen, favorite);
    registry.close();
    if (out.count > 0) out.keys = keys ? key_array(*keys) : Json(nullptr);
    return out;
  };
  Marked marked;
  try {
    auto marking = beside_when_many(keys, std::move(mark));
    marked = co_await std::move(marking);
  } catch (...) {
    release_keys(std::move(keys));
    throw;
  }
  release_keys(std::move(keys));
  if (marked.count > 0 && core.events) {
    const auto as_json = [](const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); };
    core.events->publish(events::ITEMS_MARKED, freed_aside(Json{{"project_id", project.id()},
                                                               {"everything", everything},
                                                               {"keys", std::move(marked.keys)},
                                                               {"seen", as_json(seen)},
                                                               {"favorite", as_json(favorite)}}));
  }
  co_return Json{{"marked", marked.count}};
}

// The body stays in the call, which outlives the handler, and is freed off
// the loop: taken by reference, a big one is not copied on the loop.
asio::awaitable<Reply> discard_items(CoreServices& core, std::string project_id, const Json& body) {
  auto finding = project_aside_or_404(core, project_id);
  const auto project = co_await std::move(finding);
  const Json* given = member(body, "keys");
  if (!given || !given->is_array() || given->empty()) throw HttpError(400, "keys must be a non-empty list");
  auto reading = keys_of(*given);
  Keys wanted = co_await std::move(reading);
  // Never beside a deletion of the project: the one that came second waits,
  // so each tells what it did and the events come in the order things went.
  auto holding = core.project_work.hold(project.id());
  const auto work = co_await std::move(holding);
  if (!core.projects->exists(project.id())) {
    release_keys(std::move(wanted));
    throw HttpError(404, "no project " + project_id);
  }
  struct Discarded {
    std::int64_t count = 0;
    std::pair<std::int64_t, std::int64_t> held;
  };
  Discarded discarded;
  cleanup::Removal removal;
  try {
    // The files the keys name, read where the registry's lock may be waited
    // for; none when the project never ran.
    auto read_paths = [&core, &project, wanted]() -> std::optional<std::vector<std::string>> {
      OpenRegistry registry(core, project);
      if (!registry) return std::nullopt;
      return registry->paths_of(*wanted);
    };
    auto finding_paths = beside_when_many(wanted, std::move(read_paths));
    auto paths = co_await std::move(finding_paths);
    if (!paths) {
      release_keys(std::move(wanted));
      co_return Json{{"discarded", 0}, {"files_removed", 0}, {"files_kept", 0}};
    }
    // The disk goes first, so the answer says what really left it; the
    // records move whatever the disk did.
    auto removing = remove_project_files(core, project, std::move(*paths), false, wanted);
    removal = co_await std::move(removing);
    auto discard = [&core, &project, wanted, files_removed = removal.files_removed] {
      Discarded out;
      OpenRegistry registry(core, project);
      if (!registry) return out;
      out.count = registry->discard(*wanted);
      registry->journal(std::string(ITEMS_DISCARDED), Json{{"count", out.count}, {"files_removed", files_removed}},
                        std::string("core"));
      out.held = registry->holdings();
      return out;
    };
    auto discarding = beside_when_many(wanted, std::move(discard));
    discarded = co_await std::move(discarding);
    // The files and the rows went, whatever core.db says now: a card count
    // it refuses is written once it takes writes, and the discard stands.
    auto noting = note_files_after_removal(core, project.id(), discarded.held.first, discarded.held.second);
    co_await std::move(noting);
  } catch (...) {
    release_keys(std::move(wanted));
    throw;
  }
  if (discarded.count > 0 && core.events) {
    core.events->publish(events::ITEMS_GONE,
                         Json{{"project_id", project.id()},
                              {"count", discarded.count},
                              {"keys", wanted->size() <= GONE_KEYS_CAP ? key_array(*wanted) : Json(nullptr)}});
  }
  release_keys(std::move(wanted));
  co_return Json{{"discarded", discarded.count}, {"files_removed", removal.files_removed},
                 {"files_kept", removal.files_kept}};
}

// ---- rename ------------------------------------------------------------------------------

// What a rename on disk did.
enum class Moved { moved, refused, missing, taken };

// Moves the file at `current` to `wanted`, both relative to `root`, only
// when nothing stands at `wanted`: the check and the move are one step, so a
// file landing under that name meanwhile is never overwritten. The ledger's
// entry of the file moves first, marked as a rename under way, and is
// written before the file moves: a kill between the move and the row is
// mended from it at the next start.
Moved rename_on_disk(const fs::path& root, const std::string& current, const std::string& wanted,
                     ledger::FileLedger* files, const std::string& project_id, const std::string& key,
                     std::string& entered_at) {
  const fs::path resolved_root = ks_sdk::paths::resolve_lenient(root);
  const auto source = cleanup::inside(resolved_root, current);
  const auto target = cleanup::inside(resolved_root, wanted);
  if (!source || !target) {
    log()->warn("refusing to rename outside the destination: {} \u2192 {}", ks_sdk::pytext::repr(current),
                ks_sdk::pytext::repr(wanted));
    return Moved::refused;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*source, ec))) return Moved::missing;
  // The same name again: nothing to move, and the record is written anew.
  if (*source == *target) return Moved::moved;
  if (fs::exists(fs::symlink_status(*target, ec))) return Moved::taken;
  const bool entered = files != nullptr && files->moving(project_id, key, source->string(), target->string());
  if (entered) {
    // Moved only once the mark is on disk: a kill in between is mended
    // from it, and a rename it could not be written for does not happen.
    try {
      files->flush();
    } catch (const ledger::Unwritten&) {
      files->unmoved(target->string());
      throw;
    }
    entered_at = target->string();
  }
  const int failed = ks_sdk::rename_no_replace(*source, *target);
  if (failed != 0 && entered) {
    files->unmoved(target->string());
    entered_at.clear();
  }
  if (failed == 0) {
    stop_point("rename:moved");
    return Moved::moved;
  }
  if (failed == EEXIST) return Moved::taken;
  if (failed == ENOENT) return Moved::missing;
  throw std::system_error(failed, std::generic_category(),
                          "could not rename " + source->string() + " to " + target->string());
}

asio::awaitable<Reply> rename_item(CoreServices& core, std::string project_id, const Json& body) {
  const auto project = project_or_404(core, project_id);
  const Json* key_given = member(body, "key");
  const Json* name_given = member(body, "name");
  if (!key_given || !key_given->is_string() || key_given->get<std::string>().empty() || !name_given ||
      !name_given->is_string())
    throw HttpError(400, "give a key and a name");
  const std::string key = key_given->get<std::string>();
  std::string name;
  try {
    name = filename::check_file_name(name_given->get<std::string>());
  } catch (const filename::BadFileName& refused) {
    throw HttpError(400, refused.what());
  }
  // As a discard does: a deletion under way is waited for, and then the
  // project is no more; a file renamed meanwhile would outlive it.
  auto holding = core.project_work.hold(project.id());
  const auto work = co_await std::move(holding);
  if (!core.projects->exists(project.id())) throw HttpError(404, "no project " + project_id);

  std::string relative;
  {
    OpenRegistry registry(core, project);
    // A rename a kill cut short is mended before this one is weighed.
    if (registry) heal_renames(core, project, *registry);
    const auto current = registry ? registry->path_of(key) : std::nullopt;
    if (!current || current->empty()) throw HttpError(409, "this item has no file to rename");
    const auto slash = current->rfind('/');
    relative = slash == std::string::npos ? name : current->substr(0, slash) + "/" + name;
    std::string entered_at;
    auto move = [root = project.destination(), from = *current, to = relative, files = core.ledger,
                 project_id = project.id(), key, &entered_at] {
      return rename_on_disk(root, from, to, files.get(), project_id, key, entered_at);
    };
    const Moved moved = co_await background::run_blocking(pool_of(core), std::move(move));
    if (moved == Moved::missing) throw HttpError(409, std::string(FILE_MISSING));
    if (moved != Moved::moved) throw HttpError(409, std::string(NAME_TAKEN));
    registry->rename(key, relative);
    if (!entered_at.empty()) core.ledger->moved(entered_at);
  }
  if (core.events)
    core.events->publish(events::ITEMS_RENAMED, Json{{"project_id", project.id()}, {"key", key}, {"path", relative}});
  co_return Json{{"key", key}, {"path", relative}};
}

// ---- downloaded files -------------------------------------------------------------------

// The item's file inside the destination, or 404 with the one text that
// never tells a key naming nothing from a path outside the project.
fs::path file_of(CoreServices& core, const projects::Project& project, const std::string& key) {
  std::optional<std::string> stored;
  {
    OpenRegistry registry(core, project);
    if (registry) {
      heal_renames(core, project, *registry);
      stored = registry->path_of(key);
    }
  }
  if (!stored || stored->empty()) throw HttpError(404, std::string(NO_FILE));
  try {
    if (auto inside = inside_destination(project, *stored)) return *inside;
  } catch (const fs::filesystem_error&) {
  }
  throw HttpError(404, std::string(NO_FILE));
}

Response project_file(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  const fs::path file = file_of(core, project, call.text("key"));
  // Opened once, the resolved name without following a link: what was
  // checked is what is read.
  const auto opened = open_regular(file);
  if (!opened) throw HttpError(404, std::string(NO_FILE));
  const std::string type = serving::media_type_of(file);
  return file_response(call.request, *opened, file_etag(*opened),
                       {type, serving::serving_headers(file, type), Revalidation::exact});
}

Json project_file_where(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  const fs::path file = file_of(core, project, call.text("key"));
  if (!open_regular(file)) throw HttpError(404, std::string(NO_FILE));
  return Json{{"path", file.string()}};
}

// ---- thumbnails -------------------------------------------------------------------------

Response thumb_response(std::string data, const std::optional<std::string>& etag = std::nullopt) {
  Response response;
  response.status = 200;
  response.set("Content-Type", "image/webp");
  for (const auto& [name, value] : THUMB_HEADERS) response.set(name, value);
  if (etag) response.set("ETag", *etag);
  response.body = std::move(data);
  return response;
}

std::string thumb_etag(const std::string& version) { return "\"" + version + "\""; }

// 202: the picture is being made; the page asks again.
Response ask_again() {
  Response later = Response::empty(202);
  later.set("Retry-After", "2");
  return later;
}

thumbs::ThumbQueue& thumbs_of(CoreServices& core) {
  if (!core.thumbs) throw std::logic_error("the thumbnail queue is not built");
  return *core.thumbs;
}

// The making's own failure, as a value: the race below waits for the first
// to end without an error, so an error left to travel would be held until
// the timer wins, and the asker would be told to come back for ever.
struct Making {
  thumbs::MadeNow made;
  std::exception_ptr failure;
};

asio::awaitable<Making> making_of(thumbs::ThumbQueue& queue, thumbs::ThumbRequest request) {
  Making out;
  try {
    out.made = co_await queue.make_now(std::move(request));
  } catch (...) {
    if (background::is_cancellation(std::current_exception())) throw;
    out.failure = std::current_exception();
  }
  co_return out;
}

asio::awaitable<Reply> project_thumb(CoreServices& core, const Call& call, double budget) {
  using namespace asio::experimental::awaitable_operators;
  // What finished thumbnails taught is written first: a picture made a
  // moment ago is served from the cache, not made again.
  if (core.thumb_marks) {
    auto settling = core.thumb_marks->settled();
    co_await std::move(settling);
  }
  const auto project = project_or_404(core, call.text("project_id"));
  const std::string item = call.text("item");
  std::optional<run::ThumbState> state;
  {
    OpenRegistry registry(core, project);
    if (registry) state = registry->thumb_state(item);
  }
  // A file still arriving is no file: its bytes are incomplete.
  if (!state || !state->has_file()) throw HttpError(404, std::string(NO_FILE));
  std::optional<fs::path> source;
  try {
    source = inside_destination(project, *state->path);
  } catch (const fs::filesystem_error&) {
  }
  if (!source) throw HttpError(404, std::string(NO_FILE));
  auto& queue = thumbs_of(core);
  // Before the cache: a video whose picture is cached is refused too while
  // videos cannot be made.
  if (!thumbs::can_render(*source, queue.video_supported()))
    throw HttpError(404, "no thumbnail for this kind of file");
  std::error_code ec;
  const bool present = fs::is_regular_file(*source, ec) && !ec;
  const fs::path project_dir = core.paths.project_dir(project.id());

  if (state->fresh()) {
    auto read = [store = &queue.store(), keep = core.thumbs, project_dir, item] {
      return store->read(project_dir, item);
    };
    auto cached = co_await background::run_blocking(pool_of(core), std::move(read));
    if (cached) {
      const std::string etag = thumb_etag(*state->thumb_at);
      if (validators_offered(call.request.header("if-none-match")).contains(etag)) {
        Response unchanged = Response::empty(304);
        unchanged.set("ETag", etag);
        for (const auto& [name, value] : THUMB_HEADERS) unchanged.set(name, value);
        co_return unchanged;
      }
      co_return thumb_response(std::move(*cached), etag);
    }
  }
  if (!present) {
    // A rename under way moves the file before its row: the page asks again.
    if (core.project_work.held(project.id())) co_return ask_again();
    throw HttpError(404, std::string(NO_FILE));
  }
  if (state->refused()) throw HttpError(422, std::string(NO_PICTURE));

  thumbs::ThumbRequest request{project_dir, item, *source, project.plugin_id().value_or(""), state->updated_at};
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, budget))));
  auto making = making_of(queue, request);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(making) || std::move(waiting));
  if (raced.index() == 1) {
    // A cancelled wait is the request going away, not the budget running out.
    if (auto [error] = std::get<1>(raced); error) throw boost::system::system_error(error);
    queue.submit(request, true);
    co_return ask_again();
  }
  auto& [made, failure] = std::get<0>(raced);
  if (failure) std::rethrow_exception(failure);
  // The item kept moving while it was made: whatever was read may have been
  // another item's file, so nothing is said of this one but to ask again,
  // by when the queue has made it as it stands.
  if (made.moved) {
    queue.submit(request, true);
    co_return ask_again();
  }
  if (!made.data) throw HttpError(422, std::string(NO_PICTURE));
  // No tag: the version this request read was before the picture existed.
  co_return thumb_response(std::move(*made.data));
}

// ---- cover, seen mark, journal -----------------------------------------------------------------

// Stores the item's file, or failing that its cached thumbnail, as the
// project's cover. Blocking.
bool cover_from(thumbs::ThumbStore& store, const std::optional<fs::path>& program, const fs::path& project_dir,
                const std::string& key, const fs::path& source) {
  std::optional<std::string> data;
  if (const auto opened = open_regular(source)) {
    // A chosen video of gigabytes is never read whole: nothing that large
    // is a picture the decoder would take, and its thumbnail is the frame.
    if (opened->size() <= COVER_READ_LIMIT) {
      std::string bytes(opened->size(), '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::pread(*opened->fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          log()->warn("could not read {} to make a cover: {}", source.string(), std::strerror(errno));
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == bytes.size()) data = std::move(bytes);
    }
  } else {
    log()->warn("could not read {} to make a cover: {}", source.string(), std::strerror(errno));
  }
  if (data && thumbs::cover::save_cover(project_dir, *data, true, program)) return true;
  const auto cached = store.read(project_dir, key);
  if (!cached) return false;
  return thumbs::cover::save_cover(project_dir, *cached, true, program);
}

asio::awaitable<Reply> set_project_cover(CoreServices& core, std::string project_id, const Json& body, std::string locale) {
  const auto project = project_or_404(core, project_id);
  const Json* given = member(body, "key");
  const std::string key = given && !given->is_null() ? text_form(*given) : std::string();
  // As a discard does: a deletion under way is waited for, and then the
  // project is no more.
  auto holding = core.project_work.hold(project.id());
  const auto work = co_await std::move(holding);
  if (!core.projects->exists(project.id())) throw HttpError(404, "no project " + project_id);
  std::optional<run::ThumbState> state;
  {
    OpenRegistry registry(core, project);
    if (registry) state = registry->thumb_state(key);
  }
  if (!state || !state->has_file()) throw HttpError(404, std::string(NO_FILE));
  std::optional<fs::path> source;
  try {
    source = inside_destination(project, *state->path);
  } catch (const fs::filesystem_error&) {
  }
  std::error_code ec;
  if (!source || !fs::is_regular_file(*source, ec)) throw HttpError(404, std::string(NO_FILE));
  const fs::path project_dir = core.paths.project_dir(project.id());
  auto make = [store = &thumbs_of(core).store(), keep = core.thumbs, program = core.program, project_dir, key,
               source = *source] { return cover_from(*store, program, project_dir, key, source); };
  const bool made = co_await background::run_blocking(pool_of(core), std::move(make));
  if (!made) throw HttpError(422, std::string(NO_PICTURE));
  if (core.events) core.events->publish(events::PROJECT_CHANGED, Json{{"project_id", project.id()}, {"what", "updated"}});
  co_return project_dict(project, shape_sources(core), locale);
}

Response project_cover(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  const auto stored = thumbs::cover::cover_path(core.paths.project_dir(project.id()));
  const auto opened = open_regular(stored);
  if (!opened) throw HttpError(404, "this project has no cover");
  return file_response(call.request, *opened, file_etag(*opened), {"image/webp", THUMB_HEADERS, Revalidation::none});
}

asio::awaitable<Response> mark_project_seen(CoreServices& core, const Call& call) {
  const auto found = project_or_404(core, call.text("project_id"));
  const std::string& locale = call.text("locale");
  // Written on the lane of the core's changes: the loop never waits for a
  // lock another write holds.
  bool changed = false;
  auto mark = [repository = core.projects, &found, &changed](storage::Connection& db) {
    changed = repository->mark_seen_in(db, found.id());
  };
  try {
    auto marking = on_core_db_aside(core, std::move(mark));
    co_await std::move(marking);
  } catch (const projects::UnknownProject&) {
    throw HttpError(404, "no project " + call.text("project_id"));
  }
  if (changed) core.projects->updated(found.id());
  auto reading = stored_project_aside_or_404(core, found.id());
  projects::Project project = co_await std::move(reading);
  ProjectShapeExtras extras;
  extras.run = project_run(core, project.id(), locale);
  auto shape = project_dict_but_settings(project, shape_sources(core), locale, extras);
  std::vector<Shaped> shaped;
  shaped.push_back({std::move(project), std::move(shape)});
  auto answering = answer_of(call.status, std::move(shaped), false);
  co_return co_await std::move(answering);
}

// The most bytes of lines, words included, one answer of the journal holds:
// its newest lines up to there, however many were asked.
constexpr std::size_t JOURNAL_ANSWER_LIMIT = 2 * run::JOURNAL_READ_LIMIT;

// Reads and words the newest lines. Blocking: the database is read and every
// line is put into words here, beside the loop.
Json journal_lines(CoreServices& core, const projects::Project& project, std::int64_t limit,
                   const std::optional<std::string>& category, const ks_sdk::Manifest* manifest,
                   const std::string& locale) {
  Json entries = Json::array();
  {
    OpenRegistry registry(core, project);
    if (registry) entries = registry->entries(limit, category);
  }
  Json out = Json::array();
  std::size_t bytes = 0;
  for (auto& entry : entries) {
    Json line = std::move(entry);
    const Json& params = line["params"];
    const Json filled = params.is_object() && !params.empty() ? params : Json::object();
    line["text"] = render(manifest, text_form(line["key"]), filled, locale);
    bytes += ks_sdk::write_json(line).size() + 1;
    if (bytes > JOURNAL_ANSWER_LIMIT) break;
    out.push_back(std::move(line));
  }
  return Json{{"entries", std::move(out)}};
}

asio::awaitable<Reply> project_journal(CoreServices& core, const Call& call) {
  const auto project = project_or_404(core, call.text("project_id"));
  // The plugin is looked up on the loop; the manifest it holds never changes
  // and stays alive with it while the lines are worded.
  auto plugin = installed_plugin(*core.plugins, project.plugin_id());
  auto read = [&core, project, plugin, limit = call.integer("limit"), category = call.optional_text("category"),
               locale = call.text("locale")] {
    return journal_lines(core, project, limit, category, plugin ? &plugin->manifest : nullptr, locale);
  };
  Json answer = co_await background::run_blocking(pool_of(core), std::move(read));
  co_return answer;
}

}  // namespace

std::vector<bool> missing_on_disk(const projects::Project& project, const Json& rows) {
  std::vector<bool> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const Json* state = member(row, "state");
    const Json* path = member(row, "path");
    const bool landed = state && state->is_string() && state->get<std::string>() == "done";
    if (!landed || !path || !path->is_string() || path->get<std::string>().empty()) {
      out.push_back(false);
      continue;
    }
    try {
      const auto inside = inside_destination(project, path->get<std::string>());
      std::error_code ec;
      out.push_back(!inside || !fs::is_regular_file(*inside, ec) || ec);
    } catch (const std::exception&) {
      // A path the disk will not answer about cannot be served either.
      out.push_back(true);
    }
  }
  return out;
}

void add_item_routes(table::Handlers& handlers, ServicesOf services, ItemRouteOptions options) {
  handlers["list_items"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto listing = list_items(services(), call);
    co_return co_await std::move(listing);
  };
  handlers["locate_item"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return locate_item(services(), call);
  };
  handlers["item_meta"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return item_meta(services(), call);
  };
  handlers["mark_items"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto marking = mark_items(services(), call.text("project_id"), *call.body);
    co_return co_await std::move(marking);
  };
  handlers["discard_items"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto discarding = discard_items(services(), call.text("project_id"), *call.body);
    co_return co_await std::move(discarding);
  };
  handlers["rename_item"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto renaming = rename_item(services(), call.text("project_id"), *call.body);
    co_return co_await std::move(renaming);
  };
  handlers["project_file"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return project_file(services(), call);
  };
  handlers["project_file_where"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return project_file_where(services(), call);
  };
  handlers["project_thumb"] = [services, options](Call& call) -> asio::awaitable<Reply> {
    const double budget = options.thumb_budget.value_or(THUMB_BUDGET * ks_sdk::clock_scale());
    auto making = project_thumb(services(), call, budget);
    co_return co_await std::move(making);
  };
  handlers["set_project_cover"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto setting = set_project_cover(services(), call.text("project_id"), *call.body, call.text("locale"));
    co_return co_await std::move(setting);
  };
  handlers["project_cover"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return project_cover(services(), call);
  };
  handlers["mark_project_seen"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto marking = mark_project_seen(services(), call);
    co_return co_await std::move(marking);
  };
  handlers["project_journal"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto reading = project_journal(services(), call);
    co_return co_await std::move(reading);
  };
}

}  // namespace ks_core::api
