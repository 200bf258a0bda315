#pragma once
// The worker's driver of a browser host: lines of JSON over a pair of byte
// streams, with a host started here (an Electron child) or the desktop
// shell's own browser behind its command channel. Everything the driver asks
// of a browser is a verb of this wire.
//
// Threads: callers ask questions one at a time; the link's reader thread
// `ks-browser-link` alone reads the host, queues answers and delivers events,
// and never waits for the browser. Every wait is bounded by a named time-out
// on the product clock (KS_TEST_CLOCK_SCALE compresses it).

#include "ks_sdk/json.hpp"
#include "ks_sdk/spawn.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_sdk::browser {

inline constexpr std::string_view MARK = "KS1 ";
inline constexpr std::string_view HOME_ENV = "KS_BROWSER_HOST";
inline constexpr std::string_view SOCKET_ENV = "KS_BROWSER_SOCKET";
inline constexpr std::string_view PROFILE_ENV = "KS_BROWSER_PROFILE";
inline constexpr int PROFILE_HELD = 3;
inline constexpr double EXIT_GRACE = 2.0;
inline constexpr double START_TIMEOUT = 60.0;
inline constexpr double ASK_TIMEOUT = 120.0;
inline constexpr double WAIT_TIMEOUT = 20.0;
inline constexpr double CLOSE_TIMEOUT = 5.0;
inline constexpr std::size_t READ_SIZE = 4096;
inline constexpr std::string_view ELECTRON_AS_NODE = "ELECTRON_RUN_AS_NODE";
inline constexpr std::string_view LOGGER = "ks_sdk.browser";
// A Windows named pipe; on this platform such an address opens nothing.
inline constexpr std::string_view PIPE_PREFIX = "\\\\.\\pipe\\";
// A spawned host is given this long to leave after "quit", then this long
// after it is killed.
inline constexpr double QUIT_WAIT = 10.0;
inline constexpr double KILL_WAIT = 5.0;

// The driver's one error: a sentence a person can act on; where an
// operating-system error caused it, its number travels along (0: none).
class BrowserError : public std::runtime_error {
 public:
  explicit BrowserError(const std::string& message, int os_error = 0)
      : std::runtime_error(message), os_error_(os_error) {}
  int os_error() const noexcept { return os_error_; }

 private:
  int os_error_;
};

// Where a host lives: the Electron runner and the host.js it runs.
struct Home {
  std::filesystem::path runner;
  std::filesystem::path script;

  static Home at(const std::filesystem::path& directory);
  static Home configured();
  bool operator==(const Home&) const = default;
};

// `base` without ELECTRON_RUN_AS_NODE, and KS_BROWSER_PROFILE set to
// `profile` when one is given.
Environment host_environment(const Environment& base, const std::optional<std::filesystem::path>& profile);

// A leading "~" or "~user" expanded as paths::expand_home reads it (the
// core's reading): an empty HOME names no home.
std::filesystem::path expand_user(const std::string& path);

using EventHandler = std::function<void(const Json&)>;

// Raised by a handler to end the reader thread: an error that ends the
// program passes on instead of being logged.
class ReaderStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns raw reads into text pieces, decoding UTF-8 across reads: a character
// cut by a read boundary decodes whole, and each maximal ill-formed subpart
// becomes one U+FFFD.
class Utf8Decoder {
 public:
  std::string decode(std::string_view raw);
  // The end of input: what is held back, with an incomplete character as U+FFFD.
  std::string finish();

 private:
  std::string held_;
};

// The lazy sequence of text pieces of `read` (asked for at most READ_SIZE
// bytes per step, empty at the end of input); each step performs one read.
class Utf8Chunks {
 public:
  using Read = std::function<std::string(std::size_t)>;
  explicit Utf8Chunks(Read read) : read_(std::move(read)) {}
  // The next piece (possibly empty), or nothing once the input has ended.
  std::optional<std::string> next();

 private:
  Read read_;
  Utf8Decoder decoder_;
  bool ended_ = false;
};

// The conversation with whoever owns the browser; the transports derive from it.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link();

  // Starts the reader thread `ks-browser-link`; it keeps the link alive
  // while it runs and never keeps the process alive.
  void start();
  // Writes one request line; "the browser went away: ..." when the channel is gone.
  void send(const Json& message);
  // The next message of the answer queue, waiting at most `timeout` seconds.
  Json read(double timeout);
  virtual std::string gone_because();
  virtual void pair(const Json& hello);
  virtual void close();

  void set_on_event(std::shared_ptr<const EventHandler> handler) { on_event_.store(std::move(handler)); }
  std::shared_ptr<const EventHandler> on_event() const { return on_event_.load(); }

  // The line sorter; public so that a transport of a test can be fed by hand.
  // `feed` takes one text piece of any size; `end` queues the end of input,
  // with the error that ended the reading, if any.
  void feed(std::string_view piece);
  void end(std::optional<std::string> error = std::nullopt);
  // Whether the reader ended within `timeout` seconds (true when none started).
  bool wait_reader(double timeout);
  bool reader_started() const { return started_.load(); }

 protected:
  // The reader thread's body: hand the transport's text to feed(), then end().
  virtual void pump();
  // Writes one complete request line; called with the writing lock held.
  virtual void write(std::string_view text);
  void announce(const Json& event);

  std::mutex writing_;

 private:
  void queue(std::optional<Json> message, std::optional<std::string> error);

  struct Item {
    std::optional<Json> message;      // none: the end-of-stream marker
    std::optional<std::string> error;  // why the reading ended, on the marker
  };
  std::mutex lines_mutex_;
  std::condition_variable lines_changed_;
  std::deque<Item> lines_;
  std::string buffer_;  // the reader thread's unfinished line
  std::atomic<std::shared_ptr<const EventHandler>> on_event_;
  std::atomic<bool> started_{false};
  std::mutex reader_mutex_;
  std::condition_variable reader_changed_;
  bool reader_done_ = false;
};

// A host started here: runner and script as its whole command line, input
// and output as pipes, standard error this process's own, and the host's
// environment as its whole environment.
class Spawned : public Link {
 public:
  Spawned(const Home& home, const std::optional<std::filesystem::path>& profile);
  ~Spawned() override;
  std::string gone_because() override;
  void close() override;
  std::shared_ptr<ChildProcess> process() const { return process_; }

 protected:
  void pump() override;
  void write(std::string_view text) override;

 private:
  std::shared_ptr<ChildProcess> process_;
  UniqueFd input_;   // under the writing lock
  UniqueFd output_;  // the reader's; it closes it when its pump ends
};

// One direction of a shell conversation: a connected unix-domain socket.
class Half {
 public:
  Half() = default;
  explicit Half(UniqueFd channel) : channel_(channel.release()) {}
  ~Half() { close(); }
  Half(const Half&) = delete;
  Half& operator=(const Half&) = delete;
  // At most `size` bytes, as soon as anything has arrived; empty at the end.
  // Throws std::system_error.
  std::string read(std::size_t size);
  // All of `raw`; throws std::system_error.
  void write(std::string_view raw);
  // Idempotent; errors are ignored.
  void close();
  int fd() const { return channel_.load(); }

 private:
  std::atomic<int> channel_{-1};
};

// The desktop shell's browser: a reading connection opened now, a writing
// one opened and claimed by `pair`.
class Connected : public Link {
 public:
  explicit Connected(std::string address);
  std::string gone_because() override;
  void pair(const Json& hello) override;
  void close() override;
  const std::string& address() const { return address_; }

 protected:
  void pump() override;
  void write(std::string_view text) override;

 private:
  std::shared_ptr<Half> connect() const;

  std::string address_;
  std::shared_ptr<Half> inbound_;
  std::shared_ptr<Half> outbound_;  // under the writing lock
};

using BodyReader = std::function<void(const Json&)>;

// One browser host and the conversation with it.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  Browser(std::optional<Home> home = std::nullopt, std::optional<std::filesystem::path> profile = std::nullopt,
          std::string socket_at = "");
  ~Browser();

  void start();
  void stop();
  // The answer's "ok" object; args is a JSON object in the order given.
  Json ask(const std::string& verb, Json args);
  void tell(const std::string& verb, Json args);
  // The token of a new page; close_page asks "close" and swallows its refusal.
  std::string open_page(bool offscreen = true, int width = 1280, int height = 900, bool images = true);
  void close_page(const std::string& token) noexcept;
  Json cookies(const std::string& url);
  Json requests(const std::string& token, bool everything = false);
  std::string request_body(const std::string& token, const std::string& request_id);
  void clear_requests(const std::string& token);
  void on_event(std::shared_ptr<const EventHandler> handler) { on_event_.store(std::move(handler)); }
  Json fetch(const std::string& url, const std::string& stream, std::shared_ptr<const BodyReader> on_body,
             const std::optional<Json>& headers = std::nullopt, double wait = 60.0);
  void cancel(const std::string& stream) noexcept;
  void done_with(const std::string& stream);
  void announce(const Json& event);

  std::string profile() const;
  std::shared_ptr<Link> link() const { return link_.load(); }
  bool running() const { return link_.load() != nullptr; }

 private:
  std::optional<Home> home_;
  std::optional<std::filesystem::path> profile_setting_;
  std::string socket_at_;
  std::atomic<std::shared_ptr<Link>> link_;
  std::atomic<std::int64_t> ids_{0};
  std::mutex asking_;
  std::atomic<std::shared_ptr<const EventHandler>> on_event_;
  std::map<std::string, std::shared_ptr<const BodyReader>> bodies_;
  std::mutex bodies_lock_;
  mutable std::mutex profile_mutex_;
  std::string profile_;
};

namespace browser_testing {
// Whether a given address is a named pipe's.
bool is_pipe_address(std::string_view address);
}  // namespace browser_testing

}  // namespace ks_sdk::browser
