#include "ks_sdk/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ks_sdk {

namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

[[noreturn]] void throw_errno(const std::string& what, int code = errno) {
  throw std::system_error(code, std::generic_category(), what);
}

// Pipe ends never sit on 0-2: the child's standard streams are put there, and
// a process started with a closed standard stream would otherwise hand out
// one of those numbers.
UniqueFd above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_errno("cannot move a descriptor above the standard streams");
  return UniqueFd(moved);
}

// Every fork happens on this one thread. The parent-death signal a child asks
// for follows the thread that forked it, so that thread must live as long as
// the process: a pool thread that ends would take healthy children with it.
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

Prepared prepare(const std::vector<std::string>& command, const Environment& env) {
  Prepared prepared;
  prepared.argv_text = command;
  for (const auto& [name, value] : env) prepared.env_text.push_back(name + "=" + value);
  for (auto& text : prepared.argv_text) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("an argument holds a NUL character");
    prepared.argv.push_back(text.data());
  }
  prepared.argv.push_back(nullptr);
  for (auto& text : prepared.env_text) {
    if (text.find('\0') != std::string::npos)
      throw std::invalid_argument("an environment entry holds a NUL character");
    prepared.envp.push_back(text.data());
  }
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
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// What the child puts on one standard stream: -1 keeps this process's own.
struct ChildEnds {
  int in = -1, out = -1, err = -1;
};

// What the child does for itself between fork and exec.
struct ChildSetup {
  bool death_signal = true;
  bool own_group = false;
  const char* cwd = nullptr;
};

// After vfork, before exec: the child runs in the parent's memory, so only
// async-signal-safe calls that change nothing but the child's own kernel
// state (its descriptors, signals, group and folder) from here on.
[[noreturn]] void child_side(const Prepared& prepared, pid_t parent, ChildEnds ends, const int* keep,
                             std::size_t keep_count, ChildSetup setup, int report, int max_fd) {
  // Every signal came in blocked. A handler of the parent's would run on
  // memory the child shares until exec: each one caught is reset first.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(number, &standard, nullptr);
  }
  ::sigaction(SIGPIPE, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setup.death_signal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the request took hold
  }

  auto fail = [report](int code) {
    int value = code;
    (void)!::write(report, &value, sizeof value);
    ::_exit(127);
  };
  // Before exec, so that nothing the program starts escapes the group.
  if (setup.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail(errno);
  if (ends.in >= 0 && ::dup2(ends.in, 0) < 0) fail(errno);
  if (ends.out >= 0 && ::dup2(ends.out, 1) < 0) fail(errno);
  if (ends.err >= 0 && ::dup2(ends.err, 2) < 0) fail(errno);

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

// Starts the child with vfork: the parent's page tables are not copied (with
// a core's memory that took milliseconds), and this thread waits until the
// child has exec'd or given up. Kept apart so that nothing of the caller's
// frame lives across the vfork.
[[gnu::noinline]] pid_t start_vforked(const Prepared& prepared, pid_t parent, ChildEnds ends, const int* keep,
                                      std::size_t keep_count, ChildSetup setup, int report, int max_fd) {
  const pid_t pid = ::vfork();
  if (pid == 0) child_side(prepared, parent, ends, keep, keep_count, setup, report, max_fd);
  return pid;
}

// The parent's side right after the fork: a handle on the child, and the
// exec failure the child reports through `report` (closed on a good exec).
std::shared_ptr<ChildProcess> started(pid_t pid, const UniqueFd& report, const std::string& name,
                                      bool leads_group) {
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

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, bool leads_group)
    : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group) {}

ChildProcess::~ChildProcess() {
  if (status_) return;
  if (poll()) return;
  kill();
  wait_for(std::chrono::milliseconds(200));
}

std::optional<int> ChildProcess::poll() {
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = decode_status(raw);
  } else if (got < 0 && errno == ECHILD) {
    // Another waiter collected it: ended, status unknown.
    status_ = -1;
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (!poll()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (pidfd_.valid()) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      ::poll(&entry, 1, static_cast<int>(std::max<long long>(1, ms)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
  }
  return status_;
}

void ChildProcess::signal(int number) {
  if (status_) return;
  ::kill(leads_group_ ? -pid_ : pid_, number);
}

void ChildProcess::terminate() { signal(SIGTERM); }
void ChildProcess::kill() { signal(SIGKILL); }

void ChildProcess::signal_group(int number) {
  if (!leads_group_) return signal(number);
  ::kill(-pid_, number);
}

void ChildProcess::terminate_group() { signal_group(SIGTERM); }
void ChildProcess::kill_group() { signal_group(SIGKILL); }

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::pair<UniqueFd, UniqueFd> make_cloexec_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("cannot make a pipe");
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  UniqueFd r = above_stdio(read_end.release());
  UniqueFd w = above_stdio(write_end.release());
  return {std::move(r), std::move(w)};
}

StartedChild start_child(const ChildSpec& spec) {
  if (spec.command.empty()) throw std::invalid_argument("a child process needs a program to start");
  ignore_sigpipe_once();
  Prepared prepared = prepare(spec.command, spec.environment);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  if (cwd.find('\0') != std::string::npos) throw std::invalid_argument("a working folder holds a NUL character");
  const ChildSetup setup{spec.parent_death_signal, spec.own_group, spec.cwd ? cwd.c_str() : nullptr};
  return spawner().run([&]() -> StartedChild {
    UniqueFd devnull;
    const auto needs_null = [](ChildStream s) { return s == ChildStream::null; };
    if (needs_null(spec.input) || needs_null(spec.output) || needs_null(spec.error)) {
      devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!devnull.valid()) throw_errno("cannot open /dev/null");
    }
    UniqueFd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
    if (spec.input == ChildStream::pipe) std::tie(in_theirs, in_ours) = make_cloexec_pipe();
    if (spec.output == ChildStream::pipe) std::tie(out_ours, out_theirs) = make_cloexec_pipe();
    if (spec.error == ChildStream::pipe) std::tie(err_ours, err_theirs) = make_cloexec_pipe();
    const auto end_for = [&](ChildStream s, const UniqueFd& theirs) {
      if (s == ChildStream::pipe) return theirs.get();
      if (s == ChildStream::null) return devnull.get();
      return -1;
    };
    const ChildEnds ends{end_for(spec.input, in_theirs), end_for(spec.output, out_theirs),
                         end_for(spec.error, err_theirs)};
    auto [report_r, report_w] = make_cloexec_pipe();
    const int max_fd = descriptor_limit();
    const pid_t parent = ::getpid();
    // No signal reaches the child before it has reset the handlers it took.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid =
        start_vforked(prepared, parent, ends, spec.keep.data(), spec.keep.size(), setup, report_w.get(), max_fd);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) throw_errno("cannot start " + spec.command.front(), fork_error);
    // Nothing of the child's ends stays here: the child sees end of input when
    // `input` closes, and this side end of output when the child exits.
    in_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();
    devnull.reset();
    report_w.reset();
    auto process = started(pid, report_r, spec.command.front(), spec.own_group);
    return StartedChild{std::move(process), std::move(in_ours), std::move(out_ours), std::move(err_ours)};
  });
}

}  // namespace ks_sdk
