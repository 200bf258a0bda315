/*
 * Stops the process with SIGSTOP at the point the environment names, but only when compiled with
 * KS_TEST_STOP_POINTS.
 */
#include "ks_core/stop_points.hpp"

#include <csignal>
#include <cstdlib>

namespace ks_core {

void stop_point([[maybe_unused]] std::string_view name) {
#ifdef KS_TEST_STOP_POINTS
  const char* at = std::getenv("KS_TEST_STOP_AT");
  if (at != nullptr && name == at) std::raise(SIGSTOP);
#endif
}

bool checks_rules() {
#ifdef KS_TEST_STOP_POINTS
  return true;
#else
  return false;
#endif
}

}  // namespace ks_core
