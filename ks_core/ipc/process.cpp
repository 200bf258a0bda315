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

namespace {

std::chrono::steady_clock::duration to_duration(double seconds) {
  if (seconds < 0) seconds = 0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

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
