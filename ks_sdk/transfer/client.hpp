#pragma once
// The browser-impersonating client: a component loaded at run time, absent
// unless installed, that presents a mainstream browser's TLS and HTTP/2
// handshake. Without it the plain client is all there is, and hosts that
// demand such a handshake stay out of reach.
//
// A component is a shared object exporting SECOND_CLIENT_ENTRY, an
// `extern "C"` function that takes a pointer to the caller's executor and
// returns a new Wire on it (ownership passes to the caller), or null.

#include "ks_sdk/transfer/wire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

namespace ks_sdk::transfer {

// Where the component is looked for when nobody named one.
inline constexpr const char* SECOND_CLIENT_ENV = "KS_SECOND_CLIENT";
inline constexpr const char* SECOND_CLIENT_ENTRY = "ks_second_client_wire";
inline constexpr const char* CLIENT_LOGGER = "ks_sdk.transfer.client";

using SecondClientEntry = Wire* (*)(boost::asio::any_io_executor* executor);

// Loads the component at `path` (the environment's when none) once per
// process; later calls answer the first result. A missing or unusable
// component is logged once and answers false.
bool load_second_client(std::optional<std::string> path = std::nullopt);

// Whether hosts behind a handshake wall can be reached at all.
bool walled_hosts();

// A new wire of the component on `executor`, or null without one.
std::unique_ptr<Wire> make_second_wire(boost::asio::any_io_executor executor);

}  // namespace ks_sdk::transfer
