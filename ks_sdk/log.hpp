#pragma once
// Warnings of the SDK's own modules. A worker sets up no log destination, so by
// default a warning is one line of message text on standard error; the Python
// binding routes them through Python's `logging` under the module's logger name,
// and the core may route them into its own log.
//
// Never call `warn` while holding a lock that a Python-holding thread may want:
// the Python sink takes the GIL.

#include <functional>
#include <string_view>

namespace ks_sdk::log {

using Sink = std::function<void(std::string_view logger, std::string_view message)>;

// Replaces the destination of every later warning; an empty sink restores the
// standard-error default.
void set_sink(Sink sink);

void warn(std::string_view logger, std::string_view message);

}  // namespace ks_sdk::log
