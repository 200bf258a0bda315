#include "ks_core/ipc/spawn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

namespace {

std::string read_all(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

}  // namespace

TEST(SpawnOptions, AGivenEnvironmentIsTheWholeOneAndTheChildStartsInItsFolder) {
  const auto folder = std::filesystem::temp_directory_path();
  SpawnedProcess child = spawn_process({.command = {"/usr/bin/env"},
                                        .environment = Environment{{"ONLY", "this"}, {"AND", "that"}},
                                        .cwd = folder,
                                        .capture_output = true});
  EXPECT_EQ(read_all(child.stdout_pipe), "AND=that\nONLY=this\n");
  child.process->wait_for(std::chrono::seconds(10));

  SpawnedProcess here = spawn_process({.command = {"/bin/pwd"}, .cwd = folder, .capture_output = true});
  EXPECT_EQ(read_all(here.stdout_pipe), folder.string() + "\n");
  here.process->wait_for(std::chrono::seconds(10));

  EXPECT_THROW(spawn_process({.command = {"/bin/true"}, .cwd = folder / "no-such-folder"}), std::system_error);
}

// A grandchild that holds the child's output open ends with the group.
TEST(SpawnOptions, AChildOfItsOwnGroupTakesItsChildrenWithItsKill) {
  SpawnedProcess child = spawn_process(
      {.command = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, .capture_output = true, .own_group = true});
  ASSERT_TRUE(child.process->leads_group());
  std::string line;
  char c;
  while (::read(child.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child.process->pid());
  child.process->kill_group();
  EXPECT_EQ(child.process->wait_for(std::chrono::seconds(10)), -9);
  // The pipe ends once the grandchild, its last holder, is gone too.
  EXPECT_EQ(read_all(child.stdout_pipe), "");
}

// The SDK's primitive: input and output as pipes of the caller's, standard
// error this process's own, and the environment given as the whole one.
TEST(StartChild, PipedInputAndOutputAndAWholeEnvironment) {
  ks_sdk::ChildSpec echo;
  echo.command = {"/bin/sh", "-c", "read line; echo \"got $line $ONLY\"; exit 5"};
  echo.environment = {{"ONLY", "this"}};
  echo.input = ks_sdk::ChildStream::pipe;
  echo.output = ks_sdk::ChildStream::pipe;
  echo.error = ks_sdk::ChildStream::inherit;
  auto child = ks_sdk::start_child(echo);
  ASSERT_EQ(::write(child.input.get(), "hello\n", 6), 6);
  child.input.reset();
  EXPECT_EQ(read_all(child.output), "got hello this\n");
  EXPECT_EQ(child.process->wait_for(std::chrono::seconds(10)), 5);
  EXPECT_FALSE(child.error.valid());

  echo.environment = {{"A", std::string("x\0y", 3)}};
  EXPECT_THROW(ks_sdk::start_child(echo), std::invalid_argument);
}
