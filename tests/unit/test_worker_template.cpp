// The worker template through the real executable: a copy must be the
// worker a start from scratch would have been (the core's child, exactly the
// environment and descriptors asked for, its own command line), and a
// template that cannot serve must leave the start to the caller.

#include "ks_core/ipc/spawn.hpp"
#include "ks_core/ipc/worker_template.hpp"
#include "ks_sdk/protocol.hpp"

#include "ipc_helpers.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using ks_core::ipc::WorkerTemplate;

// Reports what it is as one JSON line on standard output, then leaves with
// the status given as its first argument.
constexpr const char* REPORTER = R"(import json, os, subprocess, sys
def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False
with open("/proc/self/cmdline", "rb") as shown:
    cmdline = [part.decode() for part in shown.read().split(b"\0") if part]
# What the process was started with: a copy keeps the template's first environment there.
with open("/proc/self/environ", "rb") as shown:
    started_with = [part.decode() for part in shown.read().split(b"\0") if part]
# What a program it starts inherits: the C environment, beside os.environ
# (none for an environment longer than a program may be started with).
try:
    inherited = subprocess.run(["/usr/bin/env", "-0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    c_env = dict(part.decode().split("=", 1) for part in inherited.split(b"\0") if part)
except OSError:
    c_env = None
print(json.dumps({"ppid": os.getppid(), "env": dict(os.environ), "c_env": c_env,
                  "fds": [fd for fd in range(64) if is_open(fd)],
                  "argv": sys.argv, "cmdline": cmdline, "orig_argv": sys.orig_argv, "path0": sys.path[0],
                  "started_with": started_with}))
sys.stdout.flush()
os.write(int(os.environ["KS_IPC_WRITE_FD"]), os.read(int(os.environ["KS_IPC_READ_FD"]), 5))
raise SystemExit(int(sys.argv[1]))
)";

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Starts `held` from the built executable, with a variable its copies must
// not get, and waits until it is ready.
ks_sdk::Environment start_ready(WorkerTemplate& held) {
  auto env = ks_core::ipc::process_environment();
  env["KS_TEMPLATE_ONLY"] = "1";
  held.start(env, ks_test::core_bin());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held.warming(ks_test::core_bin().string()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return env;
}

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "reporter.py") << REPORTER;
    base_ = start_ready(template_);
    ASSERT_TRUE(template_.pid()) << "the template never became ready";
  }

  std::vector<std::string> command(const std::string& script, const std::string& status) {
    return {ks_test::core_bin().string(), "--run-worker", (dir_ / script).string(), status};
  }

  ks_test::TempFolder dir_{"ks-template"};
  ks_sdk::Environment base_;
  WorkerTemplate template_;
};

TEST_F(TemplateTest, ACopyIsTheCallersChildWithExactlyTheEnvironmentAndDescriptorsAskedFor) {
  auto [to_child_r, to_child_w] = ks_sdk::make_cloexec_pipe();
  auto [from_child_r, from_child_w] = ks_sdk::make_cloexec_pipe();
  ks_sdk::Environment env{{"PATH", "/usr/bin:/bin"}, {"KS_ASKED", "caf\xc3\xa9 = yes"}};
  auto copy = template_.start_worker(command("reporter.py", "7"), env, true, to_child_r.get(), from_child_w.get());
  ASSERT_TRUE(copy);
  to_child_r.reset();
  from_child_w.reset();
  ASSERT_EQ(::write(to_child_w.get(), "hello", 5), 5);
  EXPECT_EQ(read_all(from_child_r.get()), "hello");
  const auto report = nlohmann::json::parse(read_all(copy->output.get()));
  EXPECT_EQ(copy->process->wait_for(std::chrono::seconds(20)), 7);

  EXPECT_EQ(report["ppid"], ::getpid());
  EXPECT_EQ(report["fds"], nlohmann::json::array({0, 1, 2, 3, 4}));
  auto expected = nlohmann::json::object({{"PATH", "/usr/bin:/bin"}, {"KS_ASKED", "caf\xc3\xa9 = yes"},
                                          {"KS_IPC_READ_FD", "3"}, {"KS_IPC_WRITE_FD", "4"}});
  EXPECT_EQ(report["env"], expected);
  EXPECT_EQ(report["c_env"], expected);
  const std::string script = (dir_ / "reporter.py").string();
  EXPECT_EQ(report["argv"], nlohmann::json::array({script, "7"}));
  EXPECT_EQ(report["orig_argv"], report["argv"]);
  EXPECT_EQ(report["path0"], dir_.path().string());
  EXPECT_EQ(report["cmdline"], nlohmann::json::array({ks_test::core_bin().string(), "--run-worker", script, "7"}));
}

TEST_F(TemplateTest, AMissingScriptEndsTheCopyAsAStartFromScratchWould) {
  auto [to_child_r, to_child_w] = ks_sdk::make_cloexec_pipe();
  auto [from_child_r, from_child_w] = ks_sdk::make_cloexec_pipe();
  auto copy = template_.start_worker(command("absent.py", "0"), base_, true, to_child_r.get(), from_child_w.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->process->wait_for(std::chrono::seconds(20)), 2);
  EXPECT_NE(read_all(copy->error.get()).find("--run-worker: no such worker script: "), std::string::npos);
}

TEST_F(TemplateTest, OtherProgramsAndAGoneTemplateLeaveTheStartToTheCaller) {
  auto [to_child_r, to_child_w] = ks_sdk::make_cloexec_pipe();
  auto [from_child_r, from_child_w] = ks_sdk::make_cloexec_pipe();
  auto other = command("reporter.py", "0");
  other[0] = "/usr/bin/python3";
  EXPECT_FALSE(template_.start_worker(other, base_, true, to_child_r.get(), from_child_w.get()));

  ::kill(*template_.pid(), SIGKILL);
  EXPECT_FALSE(template_.start_worker(command("reporter.py", "0"), base_, true, to_child_r.get(), from_child_w.get()));
  EXPECT_FALSE(template_.pid()) << "a template that failed once is given up";
}

TEST(WorkerTemplateRoute, TheCoresWorkersComeFromItsTemplateOnceItIsReady) {
  ks_test::TempFolder dir("ks-template-route");
  std::ofstream(dir / "reporter.py") << REPORTER;
  auto& held = WorkerTemplate::instance();
  start_ready(held);
  ASSERT_TRUE(held.pid()) << "the template never became ready";
  ks_core::ipc::Environment extra{{"KS_ASKED", "1"}};
  auto command = ks_core::ipc::python_worker_command(dir / "reporter.py", ks_test::core_bin());
  command.push_back("3");
  auto worker = ks_core::ipc::spawn_worker(command, &extra, true);
  held.stop();
  ::close(worker.writer.release());
  const auto report = nlohmann::json::parse(read_all(worker.stdout_pipe.get()));
  EXPECT_EQ(worker.process->wait_for(std::chrono::seconds(20)), 3);
  EXPECT_EQ(report["env"]["KS_ASKED"], "1");
  EXPECT_EQ(report["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_FALSE(report["env"].contains("KS_TEMPLATE_ONLY"));
  const auto& started_with = report["started_with"];
  EXPECT_NE(std::find(started_with.begin(), started_with.end(), "KS_TEMPLATE_ONLY=1"), started_with.end())
      << "the worker was started from scratch";
}

// How long a socket's send buffer may be made here.
std::size_t most_send_buffer() {
  std::ifstream limit("/proc/sys/net/core/wmem_max");
  std::size_t bytes = 0;
  limit >> bytes;
  return bytes;
}

TEST_F(TemplateTest, RequestsOfEverySizeAreTakenWholeOrLeftToTheCallerWithTheTemplateKept) {
  // Large requests between small ones: each copy gets exactly its own
  // environment. One the system's socket buffers cannot carry, and one over
  // the template's own limit, leave the start to the caller, and the
  // template serves the next.
  const bool carried = most_send_buffer() >= std::size_t{2} << 20;
  for (const std::size_t size : {std::size_t{10}, std::size_t{150'000}, std::size_t{700'000}, std::size_t{1'200'000},
                                 std::size_t{3}}) {
    auto [to_child_r, to_child_w] = ks_sdk::make_cloexec_pipe();
    auto [from_child_r, from_child_w] = ks_sdk::make_cloexec_pipe();
    ks_sdk::Environment env{{"PATH", "/usr/bin:/bin"}, {"KS_SIZED", std::string(size, 'x')}};
    auto copy = template_.start_worker(command("reporter.py", "0"), env, true, to_child_r.get(), from_child_w.get());
    if (size > 1'000'000 || (size == 700'000 && !carried)) {
      EXPECT_FALSE(copy) << size;
      continue;
    }
    ASSERT_TRUE(copy) << size;
    to_child_r.reset();
    from_child_w.reset();
    ASSERT_EQ(::write(to_child_w.get(), "hello", 5), 5);
    // Its report first: a long one fills the pipe before the copy answers.
    const auto report = nlohmann::json::parse(read_all(copy->output.get()));
    EXPECT_EQ(read_all(from_child_r.get()), "hello");
    EXPECT_EQ(copy->process->wait_for(std::chrono::seconds(20)), 0);
    EXPECT_EQ(report["env"]["KS_SIZED"].get<std::string>().size(), size);
  }
  EXPECT_TRUE(template_.pid());
}

}  // namespace
