#pragma once
// Frames on a worker's pipes, on the core's event loop: an asynchronous
// reader whose deadline ends a silent worker, and a writer that never blocks
// the loop behind a worker that stopped reading.

#include "ks_core/ipc/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

namespace ks_core::ipc {

using ks_sdk::Json;
using ks_sdk::MAX_MESSAGE_SIZE;
using ks_sdk::ProtocolError;

// Time ran out waiting on a worker. Callers that only care that time ran out
// catch this.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The worker said nothing within the deadline and has been ended for it.
class WorkerSilent : public TimeoutError {
 public:
  WorkerSilent(pid_t pid, double timeout);
};

// How long a forced ending waits after terminate and after kill.
struct KillGrace {
  double soft = SOFT_KILL_TIMEOUT;
  double hard = HARD_KILL_TIMEOUT;
};

// Reads one frame: a 4-byte little-endian length, then that many bytes of
// UTF-8 JSON holding an object. None when the stream ends before a frame
// begins. Throws ProtocolError for a malformed frame; errors of the stream
// itself pass through as std::system_error. `length`, when given, takes
// the frame's length on the wire.
boost::asio::awaitable<std::optional<Json>> read_frame(boost::asio::posix::stream_descriptor& in,
                                                       std::size_t* length = nullptr);

// read_frame under a deadline (none: without limit). When the deadline
// passes, the pending read is cancelled, the worker is ended with `grace`,
// and WorkerSilent is thrown. A malformed frame leaves the worker running.
boost::asio::awaitable<std::optional<Json>> read_message_async(boost::asio::posix::stream_descriptor& in,
                                                               ChildProcess& process, std::optional<double> timeout,
                                                               KillGrace grace = {}, std::size_t* length = nullptr);

// The core's end of the pipe into a worker. `send` writes at once what the
// pipe takes and leaves the rest to the loop, so a worker that stops reading
// never stalls the core; frames stay whole and in order.
class FrameWriter {
 public:
  FrameWriter(boost::asio::any_io_executor executor, UniqueFd fd);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  ~FrameWriter();

  // Throws ProtocolError for a frame over the limit (nothing written), and
  // std::system_error when the worker is gone (EPIPE) or the writer closed.
  void send(const Json& message);
  // The same for a frame encoded already (ks_sdk::encode_frame), on any
  // thread: a message too big to encode on the loop.
  void send_encoded(std::string frame);
  // Closes the pipe: the worker reads end of input. Bytes still queued are
  // dropped. A second call does nothing.
  void close();
  bool is_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ks_core::ipc
