#include "ks_core/ipc/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ks_core::ipc {
namespace asio = boost::asio;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

std::chrono::steady_clock::duration to_duration(double seconds) {
  if (seconds < 0) seconds = 0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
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

void force_kill_process(ChildProcess& process, double soft, double hard) {
  if (process.poll()) return;
  process.terminate();
  if (process.wait_for(std::chrono::duration<double>(std::max(0.0, soft)))) return;
  process.kill();
  process.wait_for(std::chrono::duration<double>(std::max(0.0, hard)));
}

asio::awaitable<std::optional<int>> async_wait_exit(ChildProcess& process, std::optional<double> timeout) {
  if (auto status = process.poll()) co_return status;
  auto executor = co_await asio::this_coro::executor;
  const int copy = ::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    // No descriptor to wait on: fall back to short polls on the loop.
    asio::steady_timer tick(executor);
    const auto deadline = std::chrono::steady_clock::now() + to_duration(timeout.value_or(1e9));
    while (!process.poll() && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return process.returncode();
  }
  auto exited = std::make_shared<asio::posix::stream_descriptor>(executor, copy);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(executor);
  if (timeout) {
    timer.expires_after(to_duration(*timeout));
    timer.async_wait([exited, timed_out](const boost::system::error_code& error) {
      if (error || !exited->is_open()) return;
      *timed_out = true;
      exited->cancel();
    });
  }
  // The descriptor's readiness is a hint, never proof: the event loop can
  // report one that belonged to a descriptor it has since recycled. Only the
  // exit status ends the wait before its time.
  while (!process.poll() && !*timed_out) {
    auto [error] =
        co_await exited->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) break;  // the time-out, or a cancellation from outside
  }
  timer.cancel();
  exited->close();
  co_return process.poll();
}

asio::awaitable<void> async_force_kill(ChildProcess& process, double soft, double hard) {
  if (process.poll()) co_return;
  process.terminate();
  const std::optional<int> after_terminate = co_await async_wait_exit(process, std::max(0.0, soft));
  if (after_terminate) co_return;
  process.kill();
  const std::optional<int> after_kill = co_await async_wait_exit(process, std::max(0.0, hard));
  (void)after_kill;
}

}  // namespace ks_core::ipc
