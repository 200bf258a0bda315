// The core's writer of frames into a worker's pipe, over a real pipe read by
// a slow reader: a frame of megabytes goes out in many partial writes, and
// it and the frames queued behind it arrive whole and in order.
#include "ks_core/ipc/frames.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ks_sdk/protocol.hpp"
#include "ks_sdk/unique_fd.hpp"

namespace {

using ks_core::ipc::FrameWriter;
using ks_sdk::Json;

// Every byte until the pipe ends, read a few kilobytes at a time with a
// pause now and then, so the writer finds the pipe full again and again.
std::string read_slowly(int fd) {
  std::string got;
  char chunk[4096];
  for (int reads = 0;; ++reads) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
    if (reads % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The frames a byte stream holds, each decoded from its length and text.
std::vector<Json> frames_of(const std::string& stream) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at + 4 <= stream.size()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::size_t length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::size_t(bytes[3]) << 24);
    out.push_back(ks_sdk::read_json(stream.substr(at + 4, length)));
    at += 4 + length;
  }
  EXPECT_EQ(at, stream.size());
  return out;
}

TEST(FrameWriter, AFrameOfMegabytesAndTheFramesBehindItArriveWholeAndInOrder) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ks_sdk::UniqueFd in(ends[0]);
  std::string received;
  std::thread reader([&] { received = read_slowly(in.get()); });

  boost::asio::io_context io;
  FrameWriter writer(io.get_executor(), ks_sdk::UniqueFd(ends[1]));
  Json big = Json::object();
  big["text"] = std::string(6 * 1024 * 1024, 'x');
  writer.send(big);
  // Queued while the big one is still going out, some of them after a turn
  // of the loop has written more of it.
  writer.send(Json{{"n", 1}});
  boost::asio::steady_timer later(io, std::chrono::milliseconds(5));
  later.async_wait([&](const boost::system::error_code&) {
    writer.send(Json{{"n", 2}});
    writer.send(Json{{"n", 3}});
  });
  // The loop runs until every byte queued is written; then the pipe is
  // closed, and the reader ends.
  io.run();
  writer.close();
  reader.join();

  const auto frames = frames_of(received);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["text"].get_ref<const std::string&>().size(), 6u * 1024 * 1024);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(frames[n]["n"], n);
}

}  // namespace
