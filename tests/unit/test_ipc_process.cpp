#include "ks_core/ipc/spawn.hpp"

#include <gtest/gtest.h>

using namespace ks_core::ipc;

namespace {

std::shared_ptr<ChildProcess> start(const std::string& script) {
  return spawn_worker({"/bin/sh", "-c", script}, nullptr, false).process;
}

}  // namespace

// The kill after an ignored terminate is seen in the session tests, with a
// worker that ignores SIGTERM for certain.
TEST(ForceKill, TerminateFirstAndNothingForAChildAlreadyGone) {
  struct Case {
    std::string script;
    int status;
  };
  const std::vector<Case> cases = {
      {"sleep 30", -15},                 // leaves on terminate: no kill sent
      {"exit 4", 4},                     // already gone: nothing sent
  };
  for (const auto& c : cases) {
    auto child = start(c.script);
    if (c.status == 4) child->wait_for(std::chrono::seconds(10));
    force_kill_process(*child, 0.3, 0.3);
    EXPECT_EQ(child->returncode(), c.status) << c.script;
    force_kill_process(*child, 0.3, 0.3);  // idempotent
    EXPECT_EQ(child->returncode(), c.status) << c.script;
  }
}

TEST(ForceKill, AProgramThatCannotBeExecutedFailsTheSpawn) {
  EXPECT_THROW(spawn_worker({"/nonexistent/program"}, nullptr, false), std::system_error);
  EXPECT_THROW(spawn_worker({"/etc/hostname"}, nullptr, false), std::system_error);
}
