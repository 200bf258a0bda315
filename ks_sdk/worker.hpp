#pragma once
// What a worker holds of its pipe pair to the core: its two ends as byte
// streams. No framing of its own (the codec does it), no batching and no
// backpressure (the outbound buffer and its drain thread do).

#include "ks_sdk/protocol.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace ks_sdk {

class WorkerConnection {
 public:
  WorkerConnection(std::shared_ptr<ByteReader> reader, std::shared_ptr<ByteWriter> writer);

  // The pipe ends the core named in KS_IPC_READ_FD / KS_IPC_WRITE_FD; fails
  // with the missing-variable error before anything is opened.
  static std::shared_ptr<WorkerConnection> from_env();

  const std::shared_ptr<ByteReader>& reader() const noexcept { return reader_; }
  const std::shared_ptr<ByteWriter>& writer() const noexcept { return writer_; }

  // From any thread; each frame is written whole under the writer's lock.
  void send(const Message& message);
  void send_payload(std::string_view payload);
  // From one reading thread at a time.
  Message receive();
  void messages(const std::function<void(Message)>& on_message);
  // Closes the writer, then the reader; operating-system errors are ignored.
  // Only when no thread is reading.
  void close();

 private:
  std::shared_ptr<ByteReader> reader_;
  std::shared_ptr<ByteWriter> writer_;
};

}  // namespace ks_sdk
