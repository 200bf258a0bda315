#pragma once
// Warnings and debug lines of the SDK's own modules. A worker sets up no log
// destination, so by default a warning is one line of message text on standard
// error and a debug line goes nowhere; the Python binding routes both through
// Python's `logging` under the module's logger name, and the core may route
// them into its own log.
//
// Never call `warn` or `debug` while holding a lock that a Python-holding thread may want:
// the Python sink takes the GIL.

#include <functional>
#include <string_view>

namespace ks_sdk::log {

enum class Level { debug, warning };

using Sink = std::function<void(Level level, std::string_view logger, std::string_view message)>;

// Replaces the destination of every later warning; an empty sink restores the
// standard-error default.
void set_sink(Sink sink);

void warn(std::string_view logger, std::string_view message);
void debug(std::string_view logger, std::string_view message);

}  // namespace ks_sdk::log
