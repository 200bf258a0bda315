#pragma once
// Bytes other programs read exactly: one server-sent event, one JSON-RPC
// answer. Both write JSON as one line with ", " and ": ", members in their
// own order and everything outside ASCII as itself. Beside them, the two
// texts a request names its caller by.

#include <cstddef>
#include <string>
#include <string_view>

#include "ks_core/api/http/http.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

// Code points kept of a run request's "asked_by".
inline constexpr std::size_t ASKED_BY_LIMIT = 64;

// "event: <name>\n" "data: <payload>\n" "\n". No id line: a listener that
// comes back is sent the whole state again, so nothing is numbered.
std::string sse(std::string_view event, const ks_sdk::Json& payload);

// A stream of server-sent events: its type, never cached, never buffered
// by a proxy on the way.
Response event_stream_response(StreamBody body);

// A JSON-RPC answer (one response object, or an array of them) as the HTTP
// answer: `status`, "application/json", nothing else.
Response json_rpc(const ks_sdk::Json& answer, int status = 200);

// Who a run request says is asking: the body's "asked_by" as text, cut to
// ASKED_BY_LIMIT code points; empty when absent or empty. `payload` is the
// request body, or null without one.
std::string asked_by(const ks_sdk::Json& payload);

// The MCP client of one message when the request's header names none: the
// client an "initialize" names for itself, else the User-Agent cut to 200
// code points; possibly empty.
std::string initialize_client(const ks_sdk::Json& message, const Request& request);

}  // namespace ks_core::api
