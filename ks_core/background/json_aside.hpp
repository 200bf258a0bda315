#pragma once
// JSON from outside read where it does not hold up the event loop: a body or
// frame big enough to take the reader more than a moment is read on threads
// of its own while the loop keeps answering every other connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_core::background {

// Texts up to this size are read on the loop itself: handing them over would
// cost more than reading them.
inline constexpr std::size_t JSON_ASIDE_FROM = 64 * 1024;

// Threads of each pool below.
inline constexpr unsigned JSON_ASIDE_THREADS = 2;

// The threads that read and free big request bodies, apart from the blocking
// pool, where covers and thumbnails are made. Made on first use; its threads
// end with the process.
boost::asio::thread_pool& body_pool();

// The threads that read a worker's big frames: apart from the bodies', so a
// client that sends big bodies, however many, never holds a run's frames.
boost::asio::thread_pool& frame_pool();

// ks_sdk::read_json, on body_pool() for a text of JSON_ASIDE_FROM bytes or
// more. `text` must outlive the await.
boost::asio::awaitable<ks_sdk::Json> read_json_aside(std::string_view text, ks_sdk::JsonReadOptions options = {});

// Frees on body_pool() a value read from a text of JSON_ASIDE_FROM bytes or
// more: freeing its members holds the loop about as long as reading them
// would have. Never throws; a value the pool cannot take is freed here.
void release_aside(ks_sdk::Json value) noexcept;

}  // namespace ks_core::background
