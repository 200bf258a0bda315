#pragma once
// What this machine and this build can do, as opposed to what the build knows
// how to do: the interface draws a type icon instead of an empty square where
// a video cannot have a thumbnail, and finds a missing HTTPS client or browser
// with one request instead of by visiting a site that needs it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "ks_sdk/browser.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

inline constexpr std::string_view SECOND_CLIENT_MISSING_LINE =
    "the second HTTP client does not import; walled hosts stay unreachable";
// The running shell's command channel, and the folder of a browser host a
// plugin may start for its own run.
inline constexpr std::string_view SOCKET_ENV = ks_sdk::browser::SOCKET_ENV;
inline constexpr std::string_view HOME_ENV = ks_sdk::browser::HOME_ENV;

// Whether the browser-impersonating client loads in this process, through the
// transfer's own loading. The first call loads it (and logs the one line when
// it does not); every later call answers the same. Blocking on the first call.
bool second_client_present();
// The remembered answer, or none before the first call has finished.
std::optional<bool> second_client_known();
// The same, with the first load done on the blocking pool.
boost::asio::awaitable<bool> second_client_present_async();

// Whether a plugin has a browser to fetch through: either variable holds
// more than white space. Read afresh on every call.
bool browser_for_plugins();

// {"video_thumbnails", "walled_hosts", "browser_wire"}, in this order.
// `video_supported` is the thumbnail queue's own question (it knows the
// configured ffmpeg); without one, video thumbnails are not offered.
boost::asio::awaitable<ks_sdk::Json> capabilities(const std::function<bool()>& video_supported);

}  // namespace ks_core::api
