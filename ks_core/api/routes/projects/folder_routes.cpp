/*
 * Answers the folder picker's two requests by running the blocking disk work of `browse` on the
 * core's thread pool and turning its refusals into 400 answers. A handler reads its arguments on
 * the loop, packs them into a job that owns its own copies, and awaits `off_the_loop`, which
 * brings back the value or the refusal. The starting places need no disk, so they are answered
 * without the pool.
 */
#include "ks_core/api/routes/projects/folder_routes.hpp"

#include "ks_core/api/routes/projects/browse.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_sdk/context.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

Json entry_dict(const browse::Entry& entry) { return Json{{"name", entry.name}, {"path", entry.path}}; }

Json entries_of(const std::vector<browse::Entry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry_dict(entry));
  return out;
}

asio::thread_pool& pool_of(CoreServices& core) {
  if (!core.pool) throw std::logic_error("the core's thread pool is not built");
  return *core.pool;
}

// The answer of a blocking call, or the refusal it raised.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_the_loop(CoreServices& core, F call) {
  // Both outcomes are kept outside the try, so exactly one is set when it ends. Only a
  // `BrowseError` becomes a 400 carrying its own text; any other exception, such as the missing
  // pool's `logic_error`, passes through unchanged.
  std::optional<std::string> refused;
  std::optional<std::invoke_result_t<F&>> value;
  try {
    value.emplace(co_await background::run_blocking(pool_of(core), std::move(call)));
  } catch (const browse::BrowseError& error) {
    refused = error.text();
  }
  if (refused) throw HttpError(400, *refused);
  co_return std::move(*value);
}

asio::awaitable<Reply> browse_route(CoreServices& core, std::optional<std::string> path) {
  // An absent and an empty path both mean the starting places. Listing "/" itself is a different
  // answer: its parent is null as well, but "root" is false.
  if (!path || path->empty())
    co_return Json{{"path", nullptr}, {"parent", nullptr}, {"entries", entries_of(browse::roots())}, {"root", true}};
  // The answer is shaped and written out on the pool too: the entries of a
  // folder of 100,000 folders would hold the loop for a tenth of a second.
  auto answer = [asked = *path] {
    const browse::Listing listed = browse::listing(asked);
    return Response::json(200, Json{{"path", listed.path},
                                    {"parent", listed.parent ? Json(*listed.parent) : Json(nullptr)},
                                    {"entries", entries_of(listed.entries)},
                                    {"root", false}});
  };
  co_return co_await off_the_loop(core, std::move(answer));
}

std::string text_member(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end()) return {};
  return ks_sdk::text_of(*found);
}

asio::awaitable<Json> create_directory(CoreServices& core, const Json& body) {
  // The texts are taken out of the body before the wait, so the worker never touches the request.
  // A missing name becomes empty, which `browse::create` refuses before it looks at the path.
  auto make = [path = text_member(body, "path"), name = text_member(body, "name")] {
    return browse::create(path, name);
  };
  const std::string made = co_await off_the_loop(core, std::move(make));
  co_return Json{{"path", made}};
}

}  // namespace

void add_folder_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["browse"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto listing = browse_route(services(), call.optional_text("path"));
    co_return co_await std::move(listing);
  };
  handlers["create_directory"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto making = create_directory(services(), *call.body);
    co_return co_await std::move(making);
  };
}

}  // namespace ks_core::api
