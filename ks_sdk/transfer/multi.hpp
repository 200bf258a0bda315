#pragma once
// The libcurl multi driver on an Asio event loop, shared by the transfer's
// plain client and the core's own HTTP client: one multi handle per loop
// (`Multi`), and one request on it (`Transfer`), whose answer's headers and
// body its owner pulls through coroutines. How a request is asked (method,
// headers, body) and how its failures are named is the owner's part.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/wire.hpp"

namespace ks_sdk::transfer {

// libcurl's own receive buffer: larger pieces mean fewer callbacks per GiB.
inline constexpr long RECEIVE_BUFFER = 512 * 1024;
// Bytes the client holds for a reader that has not asked yet; past this the
// connection is paused, so a slow disk slows the server instead of filling
// memory. One turn of curl may read several buffers before the reader runs,
// and a paused transfer makes curl keep the rest in a growing buffer of its
// own, copied again on every growth: the pause is for a reader that truly
// falls behind, well past what one turn brings.
inline constexpr std::size_t MIN_HIGH_WATER = 16 * static_cast<std::size_t>(RECEIVE_BUFFER);
// Easy handles kept between requests, about the most a loop runs at once.
inline constexpr std::size_t MAX_SPARE_HANDLES = 64;
// Pieces kept for reuse by one request: a large body then moves through the
// same few buffers instead of a fresh allocation (and its page faults) for
// every piece.
inline constexpr std::size_t MAX_SPARE_PIECES = 4;

// Throws the owner's error for a failed request; never returns.
using Raise = void (*)(CURLcode code, const std::string& url, const std::string& detail);

std::string_view trim_ows(std::string_view text);
std::chrono::milliseconds to_ms(double seconds);
// 0, or the errno of the write that failed.
int write_fully(int fd, const char* data, std::size_t left);
[[noreturn]] void write_failed(int error);
// curl's process-wide start, once.
void global_init();
// Told once a module that carries its own copy of Asio may run on this
// process's loops (the loadable client does): the loops' reactors then hold
// descriptor states whose code is the module's, which cannot take an event
// that completes no wait, so no socket stays registered past curl's watch.
void loops_shared_with_a_module();
bool sockets_may_stay_registered();
// The CA bundle named by SSL_CERT_FILE or REQUESTS_CA_BUNDLE, or none.
const char* ca_bundle();
// Whether a header name or value holds a character a header line cannot
// carry (CR, LF, NUL).
bool unfit_for_header(std::string_view text);

namespace asio = boost::asio;

// One curl multi handle driven by an Asio event loop: curl names the sockets
// and the one timeout it wants watched, Asio watches them.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::any_io_executor executor) : executor_(std::move(executor)), timer_(executor_) {
    global_init();
    handle_ = curl_multi_init();
    curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
  }
  ~Multi() {
    for (auto& [fd, socket] : sockets_) {
      if (!socket.descriptor) continue;
      boost::system::error_code ignored;
      socket.descriptor->cancel(ignored);
      socket.descriptor->release();
    }
    // The pool's connections close below, through on_close.
    sockets_.clear();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    curl_multi_cleanup(handle_);
  }

  // Easy handles are kept for the next GET: a fresh one costs its receive
  // buffer's allocation and first touch on every file. A new one is given
  // what no request changes (`set_up`) as it is made, and keeps it.
  CURL* take_easy(void (*set_up)(CURL*)) {
    if (!spare_.empty()) {
      CURL* easy = spare_.back();
      spare_.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    set_up(easy);
    // A connection remembers the handle's socket functions for its whole
    // life in the pool, whichever handle uses it later.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    return easy;
  }
  // A kept handle keeps its options: every transfer sets again what differs
  // from one request to the next (`configure`, the method, the headers), and
  // what never differs stays as the handle's first transfer set it, where a
  // reset would free and build anew each of them for every file. What points
  // into the finished transfer is let go of, and the method goes back to a
  // GET without a body.
  void give_back(CURL* easy) {
    if (spare_.size() >= MAX_SPARE_HANDLES) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    spare_.push_back(easy);
  }

  const asio::any_io_executor& executor() const { return executor_; }
  CURLMcode add(CURL* easy) { return curl_multi_add_handle(handle_, easy); }
  void remove(CURL* easy) { curl_multi_remove_handle(handle_, easy); }
  // Lets curl start the handles just added without waiting for the timer.
  void kick() { act(CURL_SOCKET_TIMEOUT, 0); }

 private:
  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int what = 0;
    bool waiting_in = false;
    bool waiting_out = false;
    // Opened through on_open, so closed through on_close: the loop's watch
    // on it outlives curl's, and a connection taken from the pool again is
    // watched without being registered, made non-blocking and dropped anew
    // for every request it carries.
    bool kept = false;
    std::uint64_t generation = 0;
  };

  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Multi*>(user);
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // Never expected: a number left behind by a socket closed past on_close.
    self->forget(fd);
    // Not where another copy of Asio shares the loop: this copy's own runs
    // it only when its thread records a context.
    self->sockets_[fd].kept =
        sockets_may_stay_registered() && asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Multi*>(user)->forget(fd);
    return ::close(fd) == 0 ? 0 : 1;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Multi*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->unwatch(fd);
      return 0;
    }
    auto& socket = self->sockets_[fd];
    if (!socket.descriptor) {
      socket.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->executor_, fd);
      socket.generation = ++self->generations_;
    }
    socket.what = what;
    self->arm(fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Multi*>(user);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    // "At once", which curl asks for with every transfer it starts: a post,
    // not a timer armed to expire now and disarmed again.
    if (timeout_ms == 0) {
      if (self->at_once_) return 0;
      self->at_once_ = true;
      asio::post(self->executor_, [weak = self->weak_from_this()] {
        if (auto self = weak.lock()) {
          self->at_once_ = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    if (it->second.descriptor) {
      boost::system::error_code ignored;
      it->second.descriptor->cancel(ignored);
      it->second.descriptor->release();  // curl closes its own socket
    }
    sockets_.erase(it);
  }

  // curl stops watching the socket: a kept one stays registered, idle,
  // until curl closes it; the waits on it end and are told apart from
  // later ones by the generation.
  void unwatch(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Socket& socket = it->second;
    if (!socket.kept || !socket.descriptor) {
      forget(fd);
      return;
    }
    boost::system::error_code ignored;
    socket.descriptor->cancel(ignored);
    socket.what = 0;
    socket.waiting_in = false;
    socket.waiting_out = false;
    socket.generation = ++generations_;
  }

  void arm(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Socket& socket = it->second;
    const auto generation = socket.generation;
    auto watch = [this, fd, generation](asio::posix::descriptor_base::wait_type type, int flag, bool Socket::*waiting) {
      (sockets_[fd].*waiting) = true;
      sockets_[fd].descriptor->async_wait(
          type, [weak = weak_from_this(), fd, generation, flag, waiting](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self) return;
            auto found = self->sockets_.find(fd);
            if (found == self->sockets_.end() || found->second.generation != generation) return;
            found->second.*waiting = false;
            if (error == asio::error::operation_aborted) return;
            self->act(fd, error ? CURL_CSELECT_ERR : flag);
            self->arm(fd);
          });
    };
    if ((socket.what & CURL_POLL_IN) && !socket.waiting_in)
      watch(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, &Socket::waiting_in);
    if ((socket.what & CURL_POLL_OUT) && !socket.waiting_out)
      watch(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, &Socket::waiting_out);
  }

  void act(curl_socket_t fd, int flags);

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  CURLM* handle_ = nullptr;
  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t generations_ = 0;
  std::vector<CURL*> spare_;
  bool at_once_ = false;
};

// One GET: curl's callbacks fill it, the coroutines of its Answer drain it.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // `raise` turns curl's failure into the caller's own family of errors.
  Transfer(std::shared_ptr<Multi> multi, std::string url, double read_timeout, Raise raise)
      : multi_(std::move(multi)),
        url_(std::move(url)),
        read_timeout_(read_timeout),
        raise_(raise),
        wake_(multi_->executor()),
        silence_(multi_->executor()) {
    easy_ = multi_->take_easy(&Transfer::set_constants);
  }
  ~Transfer() {
    detach();
    if (easy_ != nullptr) multi_->give_back(easy_);
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
  }

  // Everything but the method and the request headers: one address, no
  // redirect followed by curl, http and https only (set with the handle, see
  // set_constants), answers through this transfer's callbacks.
  void configure(double connect) {
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to_ms(connect).count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (const char* bundle = ca_bundle()) curl_easy_setopt(easy_, CURLOPT_CAINFO, bundle);
  }

  // The request headers; the transfer owns the list from here on.
  void set_headers(curl_slist* headers) {
    if (request_headers_ != nullptr) curl_slist_free_all(request_headers_);
    request_headers_ = headers;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
  }

  // A POST of `body`, held here for as long as curl may read it.
  void set_body(std::string body) {
    body_ = std::move(body);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
  }

  CURL* easy() const { return easy_; }

  // Where a redirect answer points, resolved against the address asked.
  std::optional<std::string> redirect_url() const {
    char* location = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
      return std::nullopt;
    return std::string(location);
  }

  void start(double connect) {
    if (multi_->add(easy_) != CURLM_OK) {
      finish(CURLE_FAILED_INIT);
      return;
    }
    attached_ = true;
    // The first answer may take the connection's time on top of the read
    // time-out; every later sign of life moves the deadline to the read
    // time-out from then, which is never sooner than the read time-out from
    // now. So the timer is set once, at that sooner time, and moved on to the
    // deadline when it fires before it: one timer for the whole transfer,
    // not one for the connection and another at the answer's first line.
    const auto now = std::chrono::steady_clock::now();
    quiet_until_ = now + to_ms(connect + read_timeout_);
    arm_silence(std::min(quiet_until_, now + to_ms(read_timeout_)));
    multi_->kick();
  }

  // Called by the multi when curl reports the handle done.
  void finish(CURLcode result) {
    if (finished_) return;
    finished_ = true;
    result_ = result;
    silence_.cancel();
    silence_armed_ = false;
    notify();
  }

  asio::awaitable<void> until_headers() {
    while (!headers_done_) {
      if (finished_) raise();
      co_await wait_change();
    }
    status_ = static_cast<int>(response_code());
  }

  // The pieces go out as curl handed them in, each copied once only (out of
  // curl's buffer); `size` only sets how much may wait unread.
  asio::awaitable<std::optional<std::string>> next_chunk(std::size_t size) {
    high_water_ = std::max(size * 4, MIN_HIGH_WATER);
    while (true) {
      if (!pieces_.empty()) {
        std::string piece = std::move(pieces_.front());
        pieces_.pop_front();
        pending_ -= piece.size();
        resume_if_room();
        co_return piece;
      }
      if (finished_) {
        if (result_ == CURLE_OK) co_return std::nullopt;
        raise();
      }
      resume_if_room();
      co_await wait_change();
    }
  }

  // The pieces that came in while nobody poured go first, in order; then,
  // until the call returns, curl's callback writes straight to `fd` from its
  // own buffer.
  asio::awaitable<std::optional<std::size_t>> pour(int fd, std::size_t size) {
    high_water_ = std::max(size * 4, MIN_HIGH_WATER);
    std::size_t held = 0;
    while (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      pending_ -= piece.size();
      if (const int error = write_fully(fd, piece.data(), piece.size()); error != 0) write_failed(error);
      held += piece.size();
      recycle(std::move(piece));
    }
    if (held > 0) {
      resume_if_room();
      co_return held;
    }
    if (finished_) {
      if (result_ == CURLE_OK) co_return std::nullopt;
      raise();
    }
    // The descriptor is the caller's only while it waits here: however this
    // call ends, the callback lets go of it.
    struct Unhook {
      Transfer& transfer;
      ~Unhook() { transfer.sink_fd_ = -1; }
    };
    sink_fd_ = fd;
    poured_ = 0;
    const Unhook unhook{*this};
    resume_if_room();
    while (poured_ == 0 && sink_error_ == 0 && !finished_) co_await wait_change();
    if (sink_error_ != 0) write_failed(sink_error_);
    if (poured_ > 0) co_return poured_;
    if (result_ == CURLE_OK) co_return std::nullopt;
    raise();
  }

  void release() {
    detach();
    sink_fd_ = -1;
    pieces_.clear();
    pending_ = 0;
    silence_.cancel();
    silence_armed_ = false;
  }

  int status() const { return status_; }
  bool complete() const { return finished_ && result_ == CURLE_OK; }
  void recycle(std::string&& piece) {
    if (spare_pieces_.size() >= MAX_SPARE_PIECES) return;
    piece.clear();
    spare_pieces_.push_back(std::move(piece));
  }
  const HeaderMap& headers() const { return headers_; }
  const std::string& url() const { return url_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    self->header_line(std::string_view(data, length));
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (self->pending() >= self->high_water_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!self->headers_done_) self->headers_done_ = true;
    if (length == 0) return 0;
    if (self->sink_fd_ >= 0) {
      if (self->sink_error_ != 0) return 0;
      if (const int error = write_fully(self->sink_fd_, data, length); error != 0) {
        // A short count makes curl end the transfer with a write error.
        self->sink_error_ = error;
        self->notify();
        return 0;
      }
      self->poured_ += length;
      self->watch_silence(self->read_timeout_);
      self->notify();
      return length;
    }
    if (self->spare_pieces_.empty()) {
      self->pieces_.emplace_back(data, length);
    } else {
      self->pieces_.push_back(std::move(self->spare_pieces_.back()));
      self->spare_pieces_.pop_back();
      self->pieces_.back().assign(data, length);
    }
    self->pending_ += length;
    self->watch_silence(self->read_timeout_);
    self->notify();
    return length;
  }

  // What no request changes, for as long as the handle lives.
  static void set_constants(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  }

  void header_line(std::string_view line) {
    if (headers_done_) return;  // trailers after the body are not the answer's headers
    watch_silence(read_timeout_);
    if (line.starts_with("HTTP/")) {
      headers_ = HeaderMap();
      last_name_.clear();
      return;
    }
    const std::string_view content = trim_ows(line);
    if (content.empty()) {
      // The end of one header block; an interim 1xx block is followed by another.
      if (response_code() >= 200) {
        headers_done_ = true;
        notify();
      }
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !last_name_.empty()) {
      headers_.add(last_name_, content);  // an obsolete folded continuation
      return;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    last_name_ = pytext::lower_ascii(trim_ows(content.substr(0, colon)));
    headers_.add(last_name_, trim_ows(content.substr(colon + 1)));
  }

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::size_t pending() const { return pending_; }

  void resume_if_room() {
    if (paused_ && pending() < high_water_ && attached_ && !finished_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      watch_silence(read_timeout_);
    }
  }

  // The read time-out is the longest silence of the server; time the reader
  // leaves the connection paused is not the server's. Every sign of life
  // only moves the deadline: the timer is set again when it fires before
  // the deadline or the deadline comes nearer, not for every piece.
  void watch_silence(double seconds) {
    if (finished_) return;
    quiet_until_ = std::chrono::steady_clock::now() + to_ms(seconds);
    if (silence_armed_ && quiet_until_ >= silence_at_) return;
    arm_silence(quiet_until_);
  }

  void arm_silence(std::chrono::steady_clock::time_point at) {
    silence_armed_ = true;
    silence_at_ = at;
    silence_.expires_at(at);
    silence_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;  // set again, or the transfer ended
      auto self = weak.lock();
      if (!self || self->finished_) return;
      self->silence_armed_ = false;
      if (self->paused_) {
        self->watch_silence(self->read_timeout_);
        return;
      }
      if (std::chrono::steady_clock::now() < self->quiet_until_) {
        self->arm_silence(self->quiet_until_);
        return;
      }
      self->timed_out_ = true;
      self->detach();
      self->finish(CURLE_OPERATION_TIMEDOUT);
    });
  }

  void detach() {
    if (attached_) {
      attached_ = false;
      multi_->remove(easy_);
    }
  }

  void notify() { wake_.cancel(); }

  asio::awaitable<void> wait_change() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  [[noreturn]] void raise() const {
    std::string detail = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result_));
    if (timed_out_) detail = "no data for " + std::to_string(static_cast<long long>(read_timeout_)) + " s";
    raise_(result_, url_, detail);
    throw std::logic_error("a transfer's failure was not raised");
  }

  std::shared_ptr<Multi> multi_;
  std::string url_;
  double read_timeout_;
  Raise raise_;
  asio::steady_timer wake_;
  asio::steady_timer silence_;
  CURL* easy_ = nullptr;
  curl_slist* request_headers_ = nullptr;
  std::string body_;
  char error_[CURL_ERROR_SIZE] = {};
  HeaderMap headers_;
  std::string last_name_;
  int status_ = 0;
  bool attached_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  bool paused_ = false;
  bool timed_out_ = false;
  CURLcode result_ = CURLE_OK;
  std::deque<std::string> pieces_;
  std::vector<std::string> spare_pieces_;
  std::size_t pending_ = 0;
  std::size_t high_water_ = MIN_HIGH_WATER;
  std::chrono::steady_clock::time_point quiet_until_{};
  std::chrono::steady_clock::time_point silence_at_{};
  bool silence_armed_ = false;
  // Where the callback writes while a pour waits; -1 when nobody pours.
  int sink_fd_ = -1;
  int sink_error_ = 0;
  std::size_t poured_ = 0;
};

}  // namespace ks_sdk::transfer
