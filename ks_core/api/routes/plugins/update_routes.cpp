#include "ks_core/api/routes/plugins/update_routes.hpp"

#include "ks_core/api/services/services.hpp"
#include "ks_core/updates/checker.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::Reply;

asio::awaitable<Json> check_now(CoreServices& core) {
  updates::UpdateChecker& checker = *core.updates;
  // An explicit press is always answered, whatever the background switch says.
  auto asking = checker.run_once(true);
  co_await std::move(asking);
  co_return updates::status_of(checker);
}

}  // namespace

void add_update_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["updates_status"] = [services](Call&) -> asio::awaitable<Reply> {
    co_return updates::status_of(*services().updates);
  };
  handlers["check_updates"] = [services](Call&) -> asio::awaitable<Reply> {
    auto checking = check_now(services());
    co_return co_await std::move(checking);
  };
}

}  // namespace ks_core::api
