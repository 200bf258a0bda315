#include "ks_core/ipc/spawn.hpp"
#include "ks_sdk/engine.hpp"

#include "ks_core/frozen.hpp"
#include "ks_sdk/protocol.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/close_range.h>
#include <mutex>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ks_core::ipc {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, int code = errno) {
  throw std::system_error(code, std::generic_category(), what);
}

// Pipe ends never sit on 0-2: the child's standard streams are put there, and
// a core started with a closed standard stream would otherwise hand out one
// of those numbers.
UniqueFd above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_errno("cannot move a descriptor above the standard streams");
  return UniqueFd(moved);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("cannot make a pipe");
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  UniqueFd r = above_stdio(read_end.release());
  UniqueFd w = above_stdio(write_end.release());
  return {std::move(r), std::move(w)};
}

// Every fork of the core happens on this one thread. The parent-death signal
// a child asks for follows the thread that forked it, so that thread must
// live as long as the core: a pool thread that ends would take healthy
// workers with it.
class Spawner {
 public:
  Spawner() : thread_([this] { loop(); }) { thread_.detach(); }

  template <class F>
  auto run(F job) -> decltype(job()) {
    using R = decltype(job());
    std::packaged_task<R()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

Spawner& spawner() {
  static Spawner* instance = new Spawner();  // never destroyed: its thread runs to the end
  return *instance;
}

struct Prepared {
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
};

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

namespace {

Environment build_environment(const Environment* env_extra) {
  Environment env = process_environment();
  // Only the engine store names the archives a worker imports first: a value
  // the core inherited could put code nothing checked ahead of every plugin's.
  env.erase(ks_sdk::ENGINE_PATHS_ENV);
  if (env_extra != nullptr)
    for (const auto& [name, value] : *env_extra) env.insert_or_assign(name, value);
  env["PYTHONIOENCODING"] = "utf-8";
  const auto path = env.find("PATH");
  env["PATH"] = with_bundled_tools(path == env.end() ? std::string() : path->second, bundled_tools_dir());
  return env;
}

// What the child does for itself between fork and exec.
struct ChildSetup {
  bool death_signal = true;
  bool own_group = false;
  const char* cwd = nullptr;
};

// After fork, before exec: only async-signal-safe calls from here on.
[[noreturn]] void child_side(const Prepared& prepared, pid_t parent, int devnull, int out_w, int err_w,
                             const int* keep, std::size_t keep_count, ChildSetup setup, int report, int max_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &standard, nullptr);

  if (setup.death_signal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the core died before the request took hold
  }

  auto fail = [report](int code) {
    int value = code;
    (void)!::write(report, &value, sizeof value);
    ::_exit(127);
  };
  // Before exec, so that nothing the program starts escapes the group.
  if (setup.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail(errno);
  if (::dup2(devnull, 0) < 0) fail(errno);
  if (::dup2(out_w >= 0 ? out_w : devnull, 1) < 0) fail(errno);
  if (::dup2(err_w >= 0 ? err_w : devnull, 2) < 0) fail(errno);

  // Everything above the standard streams closes at exec; then the kept
  // descriptors are let through at their own numbers.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (std::size_t i = 0; i < keep_count; ++i)
    if (::fcntl(keep[i], F_SETFD, 0) != 0) fail(errno);

  ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  fail(errno);
  ::_exit(127);
}

Prepared prepare(const std::vector<std::string>& command, const Environment& env) {
  Prepared prepared;
  prepared.argv_text = command;
  for (const auto& [name, value] : env) prepared.env_text.push_back(name + "=" + value);
  for (auto& text : prepared.argv_text) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("an argument holds a NUL character");
    prepared.argv.push_back(text.data());
  }
  prepared.argv.push_back(nullptr);
  for (auto& text : prepared.env_text) prepared.envp.push_back(text.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

int descriptor_limit() {
  rlimit limit{};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  return max_fd;
}

void ignore_sigpipe_once() {
  // A child that has gone must cost the core a write error (EPIPE), never
  // the process; children get the default back before exec.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The parent's side right after the fork: a handle on the child, and the
// exec failure the child reports through `report` (closed on a good exec).
std::shared_ptr<ChildProcess> started(pid_t pid, const UniqueFd& report, const std::string& name,
                                      bool leads_group = false) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto process = std::make_shared<ChildProcess>(pid, std::move(pidfd), leads_group);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    process->wait_for(std::chrono::seconds(5));
    throw_errno("cannot start " + name, code);
  }
  return process;
}

}  // namespace

std::pair<UniqueFd, UniqueFd> make_cloexec_pipe() { return make_pipe(); }

SpawnedProcess spawn_process(const SpawnOptions& options) {
  if (options.command.empty()) throw std::invalid_argument("spawn_process needs a program to start");
  ignore_sigpipe_once();
  const Environment env = options.environment ? *options.environment : build_environment(options.env_extra);
  Prepared prepared = prepare(options.command, env);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (cwd.find('\0') != std::string::npos) throw std::invalid_argument("a working folder holds a NUL character");
  ChildSetup setup{options.parent_death_signal, options.own_group, options.cwd ? cwd.c_str() : nullptr};
  return spawner().run([&]() -> SpawnedProcess {
    UniqueFd out_r, out_w, err_r, err_w;
    if (options.capture_output) {
      std::tie(out_r, out_w) = make_pipe();
      std::tie(err_r, err_w) = make_pipe();
    }
    UniqueFd devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) throw_errno("cannot open /dev/null");
    auto [report_r, report_w] = make_pipe();
    const int max_fd = descriptor_limit();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("cannot start " + options.command.front());
    if (pid == 0)
      child_side(prepared, parent, devnull.get(), out_w.get(), err_w.get(), options.keep.data(), options.keep.size(),
                 setup, report_w.get(), max_fd);
    out_w.reset();
    err_w.reset();
    devnull.reset();
    report_w.reset();
    auto process = started(pid, report_r, options.command.front(), options.own_group);
    return SpawnedProcess{std::move(process), std::move(out_r), std::move(err_r)};
  });
}

std::optional<fs::path> bundled_tools_dir() {
  std::error_code error;
  fs::path tools = frozen::dist_dir() / "bin";
  if (fs::is_directory(tools, error)) return tools;
  return std::nullopt;
}

std::string with_bundled_tools(const std::string& path_value, const std::optional<fs::path>& tools) {
  if (!tools) return path_value;
  const std::string entry = tools->string();
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    const auto colon = path_value.find(':', start);
    const auto end = colon == std::string::npos ? path_value.size() : colon;
    if (end > start) entries.push_back(path_value.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (!entries.empty() && entries.front() == entry) return path_value;
  std::string result = entry;
  for (const auto& entry_text : entries)
    if (entry_text != entry) result += ":" + entry_text;
  return result;
}

std::vector<std::string> python_worker_command(const fs::path& script, std::optional<fs::path> program) {
  const fs::path self = program ? *program : frozen::executable();
  return {self.string(), std::string(frozen::RUN_WORKER), script.string()};
}

WorkerProcess spawn_worker(const std::vector<std::string>& command, const Environment* env_extra,
                           bool capture_output) {
  if (command.empty()) throw std::invalid_argument("spawn_worker needs a program to start");
  // A worker that has gone must cost the core a write error (EPIPE), never
  // the process; children get the default back before exec.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  return spawner().run([&]() -> WorkerProcess {
    auto [to_child_r, to_child_w] = make_pipe();
    auto [from_child_r, from_child_w] = make_pipe();
    UniqueFd out_r, out_w, err_r, err_w;
    if (capture_output) {
      std::tie(out_r, out_w) = make_pipe();
      std::tie(err_r, err_w) = make_pipe();
    }
    UniqueFd devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) throw_errno("cannot open /dev/null");
    auto [report_r, report_w] = make_pipe();

    Environment env = build_environment(env_extra);
    env[std::string(ks_sdk::KS_IPC_READ_FD_ENV)] = std::to_string(to_child_r.get());
    env[std::string(ks_sdk::KS_IPC_WRITE_FD_ENV)] = std::to_string(from_child_w.get());

    Prepared prepared;
    prepared.argv_text = command;
    for (const auto& [name, value] : env) prepared.env_text.push_back(name + "=" + value);
    for (auto& text : prepared.argv_text) prepared.argv.push_back(text.data());
    prepared.argv.push_back(nullptr);
    for (auto& text : prepared.env_text) prepared.envp.push_back(text.data());
    prepared.envp.push_back(nullptr);

    rlimit limit{};
    int max_fd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw_errno("cannot start " + command.front());
    const int keep[2] = {to_child_r.get(), from_child_w.get()};
    if (pid == 0)
      child_side(prepared, parent, devnull.get(), out_w.get(), err_w.get(), keep, 2, ChildSetup{}, report_w.get(),
                 max_fd);

    // The core keeps none of the child's ends: the worker sees end of input
    // when the core closes `writer`, the core end of output when it exits.
    to_child_r.reset();
    from_child_w.reset();
    out_w.reset();
    err_w.reset();
    devnull.reset();
    report_w.reset();

    auto process = started(pid, report_r, command.front());
    return WorkerProcess{std::move(process), std::move(to_child_w), std::move(from_child_r), std::move(out_r),
                         std::move(err_r)};
  });
}

}  // namespace ks_core::ipc
