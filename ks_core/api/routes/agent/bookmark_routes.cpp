/*
 * Serves the bookmark tree, its edits and the site icons. Reads go straight to the store, while
 * each edit is wrapped in a callable and passed to changed(), which runs it on the database lane
 * when there is one and announces it afterwards. Handlers and helpers check that required fields
 * are present and leave the values to the store, whose refusals answered() turns into HTTP errors.
 */
#include "ks_core/api/routes/agent/bookmark_routes.hpp"

#include "ks_core/api/services/services.hpp"
#include "ks_core/base64.hpp"
#include "ks_core/bookmarks/bookmarks.hpp"
#include "ks_core/storage/aside.hpp"

namespace ks_core::api {

namespace {

namespace asio = boost::asio;
using bookmarks::Bookmarks;
using table::Call;
using table::HttpError;
using table::Reply;

// The store's refusals, each kind one status, its message the detail.
template <class F>
auto answered(F call) -> decltype(call()) {
  // Catch clauses are tried from top to bottom, so a refusal type derived from one listed here has
  // to stand above it to keep its own status. Other exceptions pass through unchanged.
  try {
    return call();
  } catch (const bookmarks::UnknownBookmark& refused) {
    throw HttpError(404, refused.what());
  } catch (const bookmarks::FixedRoot& refused) {
    throw HttpError(400, refused.what());
  } catch (const bookmarks::FolderLoop& refused) {
    throw HttpError(409, refused.what());
  } catch (const bookmarks::IconTooBig& refused) {
    throw HttpError(413, refused.what());
  } catch (const bookmarks::BadBookmark& refused) {
    throw HttpError(422, refused.what());
  }
}

const Json& or_null(const Json& body, std::string_view key) {
  // Static because a reference to it is returned. The store gets null both for an absent key and
  // for an explicit null, so it cannot tell the two apart.
  static const Json NONE = nullptr;
  const auto found = body.find(key);
  return found == body.end() ? NONE : *found;
}

Json add_bookmark(Bookmarks& store, const Json& body) {
  // Only presence is checked: an explicit null gets past this line and is left for the store to
  // judge.
  if (!body.contains("parent") || !body.contains("url")) throw HttpError(422, "parent and url are required");
  // A missing title becomes empty text, while a title sent as null reaches the store as null.
  const Json title = body.contains("title") ? body["title"] : Json("");
  return answered([&] { return store.add(body["parent"], title, body["url"], or_null(body, "position")); });
}

Json move_bookmark(Bookmarks& store, std::int64_t key, const Json& body) {
  if (!body.contains("position")) throw HttpError(422, "position is required");
  // The position is required, but the parent may be left out and then arrives as null.
  return answered([&] { return store.move(key, body["position"], or_null(body, "parent")); });
}

Response icon_answer(Bookmarks& store, const std::string& site) {
  const bookmarks::Icon icon = answered([&] { return store.icon(site); });
  Response response;
  response.status = 200;
  response.set("Content-Type", icon.type);
  response.set("X-Content-Type-Options", "nosniff");
  // 604800 seconds is seven days, so a browser may go on showing an old icon for up to a week
  // after a new one is kept. "private" keeps it out of shared caches.
  response.set("Cache-Control", "private, max-age=604800");
  response.body = icon.bytes;
  return response;
}

Json keep_icon(Bookmarks& store, const Json& body) {
  const auto data = body.find("data");
  if (data == body.end() || !data->is_string()) throw HttpError(422, "data must be base64 text");
  // Decoded before the store is called, so malformed text is refused without touching the
  // database.
  const auto bytes = strict_base64(data->get_ref<const std::string&>());
  if (!bytes) throw HttpError(422, "data must be base64 text");
  const bookmarks::KeptIcon kept = answered([&] { return store.keep_icon(or_null(body, "site"), *bytes); });
  // Site and type come from what the store kept, not from the request, so the client learns the
  // values in force.
  return Json{{"site", kept.site}, {"type", kept.type}};
}

// A change written on the lane of the core's changes, so the loop never
// waits on core.db's lock; announced here once committed. For a core without
// a lane, or another kind of store, on the store itself.
template <class Change>
asio::awaitable<Json> changed(CoreServices& core, Change change) {
  // The cast gives null for any other kind of store, which has no on() to bind to the lane's
  // connection; the change then runs directly, and nothing is announced from here.
  auto* store = dynamic_cast<bookmarks::BookmarkStore*>(core.bookmarks.get());
  if (!core.core_db_aside || store == nullptr) co_return change(*core.bookmarks);
  Json out;
  // The references to change and out stay valid because this coroutine's frame holds both until
  // the lane has run the callable.
  auto write = [store, &change, &out](storage::Connection& db) {
    // The change works on a store bound to the lane's own connection, not on the shared one.
    bookmarks::BookmarkStore here = store->on(db);
    out = change(here);
  };
  auto writing = core.core_db_aside->run(std::move(write));
  co_await std::move(writing);
  // Reached only when the write came back without an exception, so a refused change is not
  // announced.
  store->announce();
  co_return out;
}

}  // namespace

void add_bookmark_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["bookmarks"] = [services](Call&) -> asio::awaitable<Reply> { co_return services().bookmarks->tree(); };
  handlers["add_bookmark"] = [services](Call& call) -> asio::awaitable<Reply> {
    // The callables below capture this body by reference, so the call must stay alive until the
    // change has been awaited, which the handler does before returning.
    const Json& body = *call.body;
    auto add = [&body](Bookmarks& store) { return add_bookmark(store, body); };
    auto adding = changed(services(), std::move(add));
    co_return co_await std::move(adding);
  };
  handlers["edit_bookmark"] = [services](Call& call) -> asio::awaitable<Reply> {
    const Json& body = *call.body;
    const std::int64_t key = call.integer("key");
    auto edit = [&body, key](Bookmarks& store) {
      // Neither field is required here: one left out goes to the store as null.
      return answered([&] { return store.edit(key, or_null(body, "title"), or_null(body, "url")); });
    };
    auto editing = changed(services(), std::move(edit));
    co_return co_await std::move(editing);
  };
  handlers["move_bookmark"] = [services](Call& call) -> asio::awaitable<Reply> {
    const Json& body = *call.body;
    const std::int64_t key = call.integer("key");
    auto move = [&body, key](Bookmarks& store) { return move_bookmark(store, key, body); };
    auto moving = changed(services(), std::move(move));
    co_return co_await std::move(moving);
  };
  handlers["remove_bookmark"] = [services](Call& call) -> asio::awaitable<Reply> {
    const std::int64_t key = call.integer("key");
    // The key is captured by value, so this change does not depend on the request's body.
    auto remove = [key](Bookmarks& store) { return answered([&] { return store.remove(key); }); };
    auto removing = changed(services(), std::move(remove));
    co_return co_await std::move(removing);
  };
  handlers["bookmark_icon"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return icon_answer(*services().bookmarks, call.text("site"));
  };
  handlers["keep_bookmark_icon"] = [services](Call& call) -> asio::awaitable<Reply> {
    const Json& body = *call.body;
    auto keep = [&body](Bookmarks& store) { return keep_icon(store, body); };
    auto keeping = changed(services(), std::move(keep));
    co_return co_await std::move(keeping);
  };
}

}  // namespace ks_core::api
