#pragma once
// Running one coroutine of a test on a loop the test keeps.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace ks_test {

// Runs the loop until nothing is left on it, so what the work started
// beside itself has ended too; then the work's value or failure.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Runs the loop only until the work has ended: for loops that something
// long-lived (a worker's reader) keeps busy.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

}  // namespace ks_test
