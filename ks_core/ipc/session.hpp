#pragma once
// A live plugin worker after its handshake: the one way the core sends it
// control frames, receives its frames and shuts it down.

#include "ks_core/ipc/drain.hpp"
#include "ks_core/ipc/frames.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_sdk/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks_core::ipc {

inline constexpr double HANDSHAKE_TIMEOUT = 30.0;
inline constexpr double STOP_TIMEOUT = 5.0;

using ks_sdk::messages::Handshake;
using ks_sdk::messages::HandshakeError;

// The sink that writes a worker's output lines to the core log as
// "worker[<stream>] <line>" on "ks_core.ipc.session", for `run_id` ("-" for
// none or empty).
Sink worker_sink(std::optional<std::string> run_id = std::nullopt);

struct SessionOptions {
  std::string address;  // the worker's node address; required
  Environment env_extra;
  Sink log_sink;  // default: worker_sink()
  double handshake_timeout = HANDSHAKE_TIMEOUT;
  std::function<void()> on_close;  // runs once, on the loop, when the process is gone
  KillGrace grace;  // waits of every forced ending of this worker
};

class WorkerSession {
 public:
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;
  ~WorkerSession();

  // Spawns, starts the drain at once, then reads the handshake within its
  // time-out. Nothing half-open is returned: on any failure (the caller's
  // cancellation included) the worker is ended, its pipes released and
  // `on_close` run before the error leaves.
  static boost::asio::awaitable<std::unique_ptr<WorkerSession>> open(std::vector<std::string> command,
                                                                     SessionOptions options);
  // The same in two halves, so that a caller may do other work while the
  // worker starts: `spawn` starts the process and its drain (throwing, with
  // `on_close` run, when it cannot), `greet` reads the handshake within its
  // time-out, counted from the call, and on failure ends the worker as
  // `open` does. `abandon` ends a session that is not to be greeted.
  static std::unique_ptr<WorkerSession> spawn(const boost::asio::any_io_executor& executor,
                                              std::vector<std::string> command, SessionOptions options);
  boost::asio::awaitable<void> greet();
  boost::asio::awaitable<void> abandon();

  pid_t pid() const { return process_->pid(); }
  const Handshake& handshake() const { return handshake_; }
  const std::string& address() const { return address_; }
  // The exit status once the process is gone and reaped.
  std::optional<int> exit_status() const { return process_->returncode(); }

  // Writes {"class": "control", "from": "core", "to": address, "action":
  // action, ...fields}. Throws std::system_error (EPIPE) when the worker has
  // gone, ProtocolError for a frame over the limit.
  void send_control(const std::string& action, const Json& fields = Json::object());
  // The same for a frame the worker may have left before it could read:
  // false, with nothing sent, once its end of the pipe is closed (or ours
  // is). Every other failure throws as `send_control` does.
  bool send_control_if_there(const std::string& action, const Json& fields = Json::object());
  // send_control_if_there in two halves, for fields too big to copy and
  // encode on the loop: the frame encoded, on any thread (ProtocolError for
  // one over the limit), then sent.
  std::string encoded_control(const std::string& action, Json fields) const;
  bool send_encoded_if_there(std::string frame);

  // The next frame with "from" set to this session's address; none once the
  // worker's frame stream has ended (a worker that died is seen at once).
  // Throws WorkerSilent after `timeout` seconds of silence (the worker has
  // been ended), ProtocolError for a malformed frame (it keeps running).
  boost::asio::awaitable<std::optional<Json>> receive(std::optional<double> timeout);
  // The length on the wire of the frame `receive` answered last.
  std::size_t last_frame_bytes() const { return last_frame_bytes_; }
  // Whether the pipe holds the start of another frame already, so that
  // `receive` would not wait for the worker.
  bool frame_waiting();
  // Waits at most `seconds` for the start of another frame, and says whether
  // one came. Unlike `receive`, the time running out ends nothing.
  boost::asio::awaitable<bool> frame_within(double seconds);
  // The same until `alarm` goes off, or is cancelled: another coroutine
  // says so that way when it no longer wants the frame. False at once
  // once it has gone off, even with a frame waiting.
  boost::asio::awaitable<bool> frame_before(boost::asio::steady_timer& alarm);

  // Ends the worker now (terminate, then kill, with this session's grace)
  // without blocking the loop; the stream then ends for `receive`. Does
  // nothing once the process is gone.
  boost::asio::awaitable<void> force_kill();

  // "stop", end of input, at most `timeout` for the exit, then the forced
  // ending; then the drain is stopped, the pipes released and `on_close`
  // run. Answers the exit status (negated signal number when ended by one,
  // -1 when unknown). Shielded: a cancellation of the caller takes effect
  // only after all of that. A second call throws and runs nothing again.
  boost::asio::awaitable<int> close(double timeout = STOP_TIMEOUT);

 private:
  WorkerSession(boost::asio::any_io_executor executor, WorkerProcess worker, SessionOptions options);
  boost::asio::awaitable<int> close_inside(double timeout);
  boost::asio::awaitable<void> release_after_failure();
  void run_on_close();
  void release_pipes();

  std::shared_ptr<ChildProcess> process_;
  FrameWriter writer_;
  boost::asio::posix::stream_descriptor reader_;
  OutputDrain drain_;
  std::string address_;
  Handshake handshake_{};
  std::function<void()> on_close_;
  KillGrace grace_;
  double handshake_timeout_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::size_t last_frame_bytes_ = 0;
};

}  // namespace ks_core::ipc
