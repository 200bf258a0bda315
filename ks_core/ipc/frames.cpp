#include "ks_core/ipc/frames.hpp"

#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_sdk/pytext.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ks_core::ipc {
namespace asio = boost::asio;

namespace {

// A queued tail beyond this means the worker reads none of its input.
constexpr std::size_t MAX_QUEUED = 4 * MAX_MESSAGE_SIZE;

}  // namespace

WorkerSilent::WorkerSilent(pid_t pid, double timeout)
    : TimeoutError("worker pid=" + std::to_string(pid) + " said nothing within " + ks_sdk::pytext::repr(timeout) +
                   "s and was killed") {}

asio::awaitable<std::optional<Json>> read_frame(asio::posix::stream_descriptor& in, std::size_t* length_out) {
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto [error, n] = co_await in.async_read_some(asio::buffer(head.data() + got, head.size() - got),
                                                  asio::as_tuple(asio::use_awaitable));
    got += n;
    if (error == asio::error::eof) {
      if (got == 0) co_return std::nullopt;
      throw ProtocolError("stream ended mid-frame: got " + std::to_string(got) + " of 4 bytes");
    }
    if (error) throw std::system_error(error);
  }
  const std::size_t length = ks_sdk::decode_header(reinterpret_cast<const char*>(head.data()));
  if (length > MAX_MESSAGE_SIZE)
    throw ProtocolError("message too large: " + std::to_string(length) + " bytes (max " +
                        std::to_string(MAX_MESSAGE_SIZE) + ")");
  if (length_out != nullptr) *length_out = length;
  std::string body(length, '\0');
  got = 0;
  while (got < length) {
    auto [error, n] =
        co_await in.async_read_some(asio::buffer(body.data() + got, length - got), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (error == asio::error::eof) {
      if (got == 0) co_return std::nullopt;
      throw ProtocolError("stream ended mid-frame: got " + std::to_string(got) + " of " + std::to_string(length) +
                          " bytes");
    }
    if (error) throw std::system_error(error);
  }
  // A big frame is read off the loop, as a big request body is.
  if (length < background::JSON_ASIDE_FROM) co_return ks_sdk::decode_payload(body);
  co_return co_await background::run_blocking(background::frame_pool(),
                                              [&body] { return ks_sdk::decode_payload(body); });
}

namespace {

// What one wait for a frame watches, shared with the handlers below, which
// may run after the wait returned.
struct Watch {
  bool waiting = true;
  bool expired = false;   // the deadline passed
  bool orphaned = false;  // the worker is gone but its pipe stays open
  asio::steady_timer deadline;
  asio::steady_timer linger;
  std::unique_ptr<asio::posix::stream_descriptor> exited;
  explicit Watch(asio::any_io_executor e) : deadline(e), linger(e) {}
};

// Bytes the pipe holds that nobody has read yet.
std::size_t unread(asio::posix::stream_descriptor& in) {
  boost::system::error_code error;
  asio::posix::descriptor_base::bytes_readable readable(true);
  in.io_control(readable, error);
  return error ? 0 : readable.get();
}

// A worker that died while something it started still holds its end of the
// pipe would never give end of file: once the process is gone, what it wrote
// is read out and then the stream counts as ended. Only the process's own
// exit status says it is gone: the readiness of its descriptor is a hint (the
// event loop can report one that belongs to a descriptor it has since
// recycled), and a hint without an exit waits for the next one. A loop held
// up elsewhere comes round to the pause late, with what the worker wrote
// still waiting: that is read out first.
void linger(const std::shared_ptr<Watch>& watch, asio::posix::stream_descriptor& in) {
  watch->linger.expires_after(std::chrono::milliseconds(200));
  watch->linger.async_wait([watch, &in](const boost::system::error_code& error) {
    if (error || !watch->waiting) return;
    if (unread(in) > 0) {
      linger(watch, in);
      return;
    }
    watch->orphaned = true;
    in.cancel();
  });
}

void linger_when_gone(const std::shared_ptr<Watch>& watch, asio::posix::stream_descriptor& in,
                      ChildProcess& process) {
  watch->exited->async_wait(asio::posix::stream_descriptor::wait_read,
                            [watch, &in, &process](const boost::system::error_code& error) {
                              if (error || !watch->waiting) return;
                              if (process.poll())
                                linger(watch, in);
                              else
                                linger_when_gone(watch, in, process);
                            });
}

}  // namespace

asio::awaitable<std::optional<Json>> read_message_async(asio::posix::stream_descriptor& in, ChildProcess& process,
                                                        std::optional<double> timeout, KillGrace grace,
                                                        std::size_t* length) {
  auto executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(executor);
  if (timeout) {
    watch->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, *timeout))));
    watch->deadline.async_wait([watch, &in](const boost::system::error_code& error) {
      if (error || !watch->waiting) return;  // the frame came in time
      watch->expired = true;
      in.cancel();
    });
  }
  if (process.poll()) {
    linger(watch, in);
  } else if (const int copy = ::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 3); copy >= 0) {
    watch->exited = std::make_unique<asio::posix::stream_descriptor>(executor, copy);
    linger_when_gone(watch, in, process);
  }
  auto finish = [&watch] {
    watch->waiting = false;
    watch->deadline.cancel();
    watch->linger.cancel();
    if (watch->exited) watch->exited->cancel();
  };
  std::optional<Json> frame;
  bool silent = false;
  bool cut = false;
  try {
    frame = co_await read_frame(in, length);
  } catch (...) {
    // Once a watch fired, whatever ended the read was its cancel.
    if (!watch->expired && !watch->orphaned) {
      finish();
      throw;
    }
    silent = watch->expired && !watch->orphaned;
    cut = true;
  }
  finish();
  // A frame read whole counts, whatever the watch decided meanwhile.
  if (watch->orphaned && cut) co_return std::nullopt;
  // A frame that completed in the same turn as the deadline still counts.
  if (!silent) co_return frame;
  co_await async_force_kill(process, grace.soft, grace.hard);
  throw WorkerSilent(process.pid(), *timeout);
}

struct FrameWriter::State {
  asio::posix::stream_descriptor out;
  // Frames waiting for the pipe, the first written up to `sent`: a frame of
  // megabytes goes out in many writes the pipe takes, and what is left of it
  // is never moved up, so its sending costs its size, not its size times its
  // writes.
  std::deque<std::string> queued;
  std::size_t sent = 0;
  std::size_t queued_bytes = 0;
  bool waiting = false;
  std::optional<std::error_code> failed;

  State(asio::any_io_executor executor, int fd) : out(executor, fd) {}

  void drop_queued() {
    queued.clear();
    sent = 0;
    queued_bytes = 0;
  }

  // Writes what the pipe takes now; true when everything queued is out.
  bool write_now() {
    while (!queued.empty()) {
      const std::string& front = queued.front();
      const ssize_t n = ::write(out.native_handle(), front.data() + sent, front.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        queued_bytes -= static_cast<std::size_t>(n);
        if (sent == front.size()) {
          queued.pop_front();
          sent = 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      failed = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      drop_queued();
      return true;
    }
    return true;
  }

  static void continue_later(const std::shared_ptr<State>& self) {
    if (self->waiting || !self->out.is_open()) return;
    self->waiting = true;
    self->out.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self](const boost::system::error_code& error) {
                           self->waiting = false;
                           if (error || !self->out.is_open()) return;
                           if (!self->write_now()) continue_later(self);
                         });
  }
};

FrameWriter::FrameWriter(asio::any_io_executor executor, UniqueFd fd) {
  const int raw = fd.release();
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags >= 0) ::fcntl(raw, F_SETFL, flags | O_NONBLOCK);
  state_ = std::make_shared<State>(std::move(executor), raw);
}

FrameWriter::~FrameWriter() { close(); }

void FrameWriter::send(const Json& message) {
  send_encoded(ks_sdk::encode_frame(message));  // refuses a frame over the limit
}

void FrameWriter::send_encoded(std::string frame) {
  auto& s = *state_;
  if (!s.out.is_open()) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "writer closed");
  if (s.failed) throw std::system_error(*s.failed, "worker pipe");
  if (s.queued_bytes + frame.size() > MAX_QUEUED)
    throw std::system_error(std::make_error_code(std::errc::no_buffer_space), "the worker reads none of its input");
  if (frame.empty()) return;
  s.queued_bytes += frame.size();
  s.queued.push_back(std::move(frame));
  if (s.waiting) return;
  if (!s.write_now()) State::continue_later(state_);
  if (s.failed) throw std::system_error(*s.failed, "worker pipe");
}

void FrameWriter::close() {
  if (!state_ || !state_->out.is_open()) return;
  boost::system::error_code ignored;
  state_->out.close(ignored);
  state_->drop_queued();
}

bool FrameWriter::is_open() const { return state_ && state_->out.is_open(); }

}  // namespace ks_core::ipc
