#include "ks_core/background/json_aside.hpp"

#include <boost/asio/post.hpp>

#include "ks_core/background/tasks.hpp"

namespace ks_core::background {

boost::asio::thread_pool& reading_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::awaitable<ks_sdk::Json> read_json_aside(std::string_view text, ks_sdk::JsonReadOptions options) {
  if (text.size() < JSON_ASIDE_FROM) co_return ks_sdk::read_json(text, options);
  co_return co_await run_blocking(reading_pool(), [text, options] { return ks_sdk::read_json(text, options); });
}

void release_aside(ks_sdk::Json value) noexcept {
  try {
    boost::asio::post(reading_pool(), [held = std::move(value)]() mutable { ks_sdk::Json gone = std::move(held); });
  } catch (...) {
  }
}

}  // namespace ks_core::background
