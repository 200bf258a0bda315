/*
 * Keeps long JSON work off the event loop: short texts are parsed in place, longer ones on a pool
 * whose threads the caller awaits, and big values are destroyed there too.
 */
#include "ks_core/background/json_aside.hpp"

#include <boost/asio/post.hpp>

#include "ks_core/background/tasks.hpp"

namespace ks_core::background {

boost::asio::thread_pool& body_pool() {
  static boost::asio::thread_pool pool(JSON_ASIDE_THREADS);
  return pool;
}

boost::asio::thread_pool& frame_pool() {
  static boost::asio::thread_pool pool(JSON_ASIDE_THREADS);
  return pool;
}

boost::asio::awaitable<ks_sdk::Json> read_json_aside(std::string_view text, ks_sdk::JsonReadOptions options) {
  if (text.size() < JSON_ASIDE_FROM) co_return ks_sdk::read_json(text, options);
  // The lambda copies the view, not the bytes it points to.
  co_return co_await run_blocking(body_pool(), [text, options] { return ks_sdk::read_json(text, options); });
}

void release_aside(ks_sdk::Json value) noexcept {
  try {
    // Moving the value into a local frees it when the handler runs, on a pool thread.
    boost::asio::post(body_pool(), [held = std::move(value)]() mutable { ks_sdk::Json gone = std::move(held); });
  } catch (...) {
  }
}

}  // namespace ks_core::background
