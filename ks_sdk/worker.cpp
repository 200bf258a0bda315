/*
 * Binds a worker's two pipe ends to the codec's free functions: sends go through the shared
 * writer, receives through the shared reader, and no other state is kept.
 */
#include "ks_sdk/worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace ks_sdk {

WorkerConnection::WorkerConnection(std::shared_ptr<ByteReader> reader, std::shared_ptr<ByteWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

std::shared_ptr<WorkerConnection> WorkerConnection::from_env() {
  const auto [read_fd, write_fd] = read_ipc_fds_from_env();
  const auto check = [](int fd) {
    // F_GETFD only reads the descriptor's flags, so a number that is not open throws here, before
    // a stream wraps it.
    if (::fcntl(fd, F_GETFD) < 0) throw std::system_error(errno, std::generic_category(), "pipe end " + std::to_string(fd));
  };
  check(read_fd);
  auto reader = std::make_shared<FdReader>(read_fd);
  // A write end that cannot be opened drops the reader, which releases its descriptor.
  check(write_fd);
  auto writer = std::make_shared<FdWriter>(write_fd);
  return std::make_shared<WorkerConnection>(std::move(reader), std::move(writer));
}

void WorkerConnection::send(const Message& message) { send_message(*writer_, message); }
// Unqualified, the name would find this one-argument member and not the codec's function.
void WorkerConnection::send_payload(std::string_view payload) { ks_sdk::send_payload(*writer_, payload); }
Message WorkerConnection::receive() { return read_message(*reader_); }
void WorkerConnection::messages(const std::function<void(Message)>& on_message) {
  for_each_message(*reader_, on_message);
}

void WorkerConnection::close() {
  // Separate try blocks let the reader close even when closing the writer throws a system_error.
  try {
    writer_->close();
  } catch (const std::system_error&) {
  }
  try {
    reader_->close();
  } catch (const std::system_error&) {
  }
}

}  // namespace ks_sdk
