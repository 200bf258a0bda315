#pragma once
// Named moments at which a build with its tests stops the whole core when
// KS_TEST_STOP_AT names one, so that a test can kill it at that moment and no
// other (a kill between two steps that must go together, say). A build
// without tests has no such points: the call does nothing.

#include <string_view>

namespace ks_core {

void stop_point(std::string_view name);

// True in a build with its tests, which also checks rules that a build
// without them trusts (the loop's connection to core.db writes nothing once
// the core serves).
bool checks_rules();

}  // namespace ks_core
