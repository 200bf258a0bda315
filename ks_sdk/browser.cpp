/*
 * Drives a browser host over lines of JSON, through the pipes of a child process or through two
 * Unix socket connections to a running shell. A detached reader thread decodes bytes, cuts them
 * into lines and either hands a message to the event handler, on that same thread, or queues it
 * for whoever is reading. The end of the channel is queued too, so a waiting question wakes with a
 * reason. Browser must first receive the host's hello and pair the link; after that, questions are
 * matched to answers by id, and pieces of a fetched body go to the reader registered for their
 * stream.
 */
#include "ks_sdk/browser.hpp"

#include "ks_sdk/clock.hpp"
#include "ks_sdk/log.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ks_sdk::browser {
namespace fs = std::filesystem;

namespace {

// Negative waits become zero, and the shared clock scale stretches or shrinks every wait made
// through here.
std::chrono::duration<double> scaled(double seconds) {
  return std::chrono::duration<double>(std::max(0.0, seconds) * clock_scale());
}

// Python's str() of a JSON value, as the host's texts are read.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return pytext::repr(value);
}

std::string os_text(int code) { return std::system_category().message(code); }

JsonReadOptions host_json() {
  JsonReadOptions options;
  options.max_depth = 512;
  // When two keys of one object become equal after cleaning, the later wins.
  options.allow_duplicate_keys = true;
  options.lone_surrogates = LoneSurrogates::replace;
  return options;
}

// How many bytes at the end of `data` begin a character the next read may
// complete (0 when the text ends whole, or ill-formed).
std::size_t incomplete_tail(std::string_view data) {
  const std::size_t size = data.size();
  // Three bytes back is far enough, since the longest unfinished character is three bytes out of
  // four. A text ending in E2 82, the start of "€", finds the lead at the second step and returns
  // 2; with the final AC present it returns 0.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto lead = static_cast<unsigned char>(data[size - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    // Some leads narrow the range of the byte after them, to shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4). Such a tail can never become valid, so it is
    // not held back.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Either the byte is ASCII or no valid lead, or the character already has all its bytes;
    // nothing needs to wait.
    if (need == 0 || back >= need) return 0;
    for (std::size_t k = 1; k < back; ++k) {
      const auto next = static_cast<unsigned char>(data[size - back + k]);
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return 0;
    }
    return back;
  }
  // Reached for empty data or when only continuation bytes were seen. The last three bytes of a
  // complete four-byte character look like this.
  return 0;
}

std::string valid_text(std::string_view bytes) {
  if (pytext::is_ascii(bytes)) return std::string(bytes);
  return pytext::to_valid_utf8(bytes);
}

void write_all(int fd, std::string_view text) {
  if (fd < 0) throw std::system_error(EPIPE, std::system_category(), "the channel is closed");
  while (!text.empty()) {
    // With MSG_NOSIGNAL a vanished peer gives an EPIPE error instead of a SIGPIPE, which by
    // default would end the process.
    const ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // send works on sockets only. For the pipe to a spawned host it fails with ENOTSOCK, and the
    // same bytes go through write instead.
    if (put < 0 && errno == ENOTSOCK) {
      const ssize_t plain = ::write(fd, text.data(), text.size());
      if (plain < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "write");
      }
      text.remove_prefix(static_cast<std::size_t>(plain));
      continue;
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "write");
    }
    // A call may take only part of the text; the loop goes on with what is left.
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Python's universal newlines: CR LF and a lone CR both become LF, across
// pieces (a CR at the end of one piece waits for the next).
std::string universal_newlines(std::string text, bool& pending_cr) {
  if (!pending_cr && text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 1);
  for (const char c : text) {
    // The CR left over from before becomes one LF, and an LF right behind it is swallowed. "a\r"
    // followed by "\nb" gives "a" and then "\nb", one line break in all.
    if (pending_cr) {
      pending_cr = false;
      out += '\n';
      if (c == '\n') continue;
    }
    if (c == '\r') {
      pending_cr = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

namespace browser_testing {
bool is_pipe_address(std::string_view address) { return address.substr(0, PIPE_PREFIX.size()) == PIPE_PREFIX; }
}  // namespace browser_testing

// ---- Home and the host's environment ----

fs::path expand_user(const std::string& path) { return ks_sdk::paths::expand_home(path); }

Home Home::at(const fs::path& directory) {
  const fs::path script = directory / "host.js";
  const fs::path binaries = directory / "node_modules" / ".bin";
  const fs::path runner = binaries / "electron";
  // The error code form does not throw, so a folder that cannot be examined ends in the same
  // BrowserError as a missing file.
  std::error_code error;
  if (!fs::exists(script, error))
    throw BrowserError("no host.js in " + directory.string() + " — is KS_BROWSER_HOST pointing at the shell folder?");
  if (!fs::exists(runner, error))
    throw BrowserError("no electron in " + binaries.string() + " — run: npm --prefix " + directory.string() +
                       " install");
  return Home{runner, script};
}

Home Home::configured() {
  const char* raw = std::getenv(std::string(HOME_ENV).c_str());
  // An unset variable and one holding only white space are treated alike.
  const std::string value = pytext::strip(raw == nullptr ? "" : raw);
  if (value.empty())
    throw BrowserError("this parser needs a browser and " + std::string(HOME_ENV) +
                       " is not set — point it at the folder holding host.js");
  return at(expand_user(value));
}

Environment host_environment(const Environment& base, const std::optional<fs::path>& profile) {
  Environment env = base;
  // Removed even if this process runs with it, so that the host does not inherit it.
  env.erase(std::string(ELECTRON_AS_NODE));
  // Without a profile, a value already present in the base environment stays as it is.
  if (profile) env[std::string(PROFILE_ENV)] = profile->string();
  return env;
}

// ---- decoding ----

std::string Utf8Decoder::decode(std::string_view raw) {
  std::string joined;
  std::string_view data = raw;
  if (!held_.empty()) {
    // The held bytes move into a local string before held_ is assigned again below, because data
    // may be a view of them. If "é" arrives as C3 and then A9, the first call returns empty text
    // and the second the whole character.
    joined = std::move(held_);
    joined.append(raw);
    data = joined;
  }
  const std::size_t keep = incomplete_tail(data);
  std::string text = valid_text(data.substr(0, data.size() - keep));
  held_ = std::string(data.substr(data.size() - keep));
  return text;
}

std::string Utf8Decoder::finish() {
  // Nothing more will complete these bytes, so they are turned into valid text as they stand.
  std::string rest = valid_text(held_);
  held_.clear();
  return rest;
}

std::optional<std::string> Utf8Chunks::next() {
  if (ended_) return std::nullopt;
  std::string raw = read_(READ_SIZE);
  if (raw.empty()) {
    // An empty read means the end of the stream. Bytes still held are given out as one last piece,
    // and later calls return nothing without reading again. A piece can be empty while the stream
    // goes on, so callers must test the optional and not the text.
    ended_ = true;
    std::string rest = decoder_.finish();
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return decoder_.decode(raw);
}

// ---- Link ----

Link::~Link() = default;

void Link::start() {
  // Only the first call starts a reader; two of them would tear lines apart.
  if (started_.exchange(true)) return;
  // The detached thread holds its own reference, so the link lives until the reader is finished.
  // The link must therefore be owned by a shared_ptr before start is called.
  std::shared_ptr<Link> self = shared_from_this();
  std::thread([self] {
    ::pthread_setname_np(::pthread_self(), "ks-browser-link");
    try {
      self->pump();
    } catch (const ReaderStop& stop) {
      // A ReaderStop raised by an event handler passes through announce and feed up to here, and
      // its text becomes the reason a waiting read reports.
      self->end(std::string(stop.what()));
    } catch (const std::exception& error) {
      self->end(std::string(error.what()));
    }
    {
      std::lock_guard lock(self->reader_mutex_);
      // Set after the end was queued, so whoever sees the reader as done can also find everything
      // it delivered.
      self->reader_done_ = true;
    }
    self->reader_changed_.notify_all();
  }).detach();
}

bool Link::wait_reader(double timeout) {
  // A reader that was never started has nothing to wait for. False means it was still running when
  // the time was up.
  if (!started_.load()) return true;
  std::unique_lock lock(reader_mutex_);
  return reader_changed_.wait_for(lock, scaled(timeout), [this] { return reader_done_; });
}

void Link::send(const Json& message) {
  std::string line = write_json_python(message, true);
  line += '\n';
  // Keeps lines from different threads from mixing on the channel, and guards the writing handle
  // that close takes away. The text is built before the lock is taken.
  std::lock_guard lock(writing_);
  try {
    write(line);
  } catch (const BrowserError&) {
    throw;
  } catch (const std::system_error& error) {
    // Callers get one exception type for a lost channel, with the system's error number kept in
    // it.
    throw BrowserError("the browser went away: " + os_text(error.code().value()), error.code().value());
  }
}

Json Link::read(double timeout) {
  std::unique_lock lock(lines_mutex_);
  if (!lines_changed_.wait_for(lock, scaled(timeout), [this] { return !lines_.empty(); })) {
    throw BrowserError("the browser said nothing in " + std::to_string(static_cast<long long>(std::nearbyint(timeout))) +
                       "s");
  }
  Item item = std::move(lines_.front());
  lines_.pop_front();
  // Released before gone_because, which may wait for a process to exit; the reader must be able to
  // queue meanwhile.
  lock.unlock();
  // An item without a message marks the end of the channel. It comes behind all messages queued
  // earlier, so those are still read first.
  if (!item.message) {
    std::string why = gone_because();
    if (item.error) why += ": " + *item.error;
    throw BrowserError("the browser is gone (" + why + ")");
  }
  return std::move(*item.message);
}

std::string Link::gone_because() { return "the connection closed"; }

// A spawned host has both directions from the start and needs nothing here; Connected overrides
// this to open its second half.
void Link::pair(const Json&) {}

void Link::close() { throw std::logic_error("a bare link has no channel to close"); }

void Link::pump() { throw std::logic_error("a bare link has no channel to read"); }

void Link::write(std::string_view) { throw std::logic_error("a bare link has no channel to write"); }

void Link::queue(std::optional<Json> message, std::optional<std::string> error) {
  {
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(Item{std::move(message), std::move(error)});
  }
  lines_changed_.notify_all();
}

void Link::end(std::optional<std::string> error) {
  // A last line without its line end is incomplete and is dropped.
  buffer_.clear();
  queue(std::nullopt, std::move(error));
}

void Link::feed(std::string_view piece) {
  // Complete lines were erased by the previous call, so what is left holds no line end and the
  // search can begin at the new bytes. With "ab" held and "c\nd" arriving, it starts at 2, finds
  // the end at 3, yields "abc" and leaves "d".
  std::size_t scan = buffer_.size();
  buffer_.append(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t line_end = buffer_.find('\n', scan);
    if (line_end == std::string::npos) break;
    const std::string_view line(buffer_.data() + start, line_end - start);
    scan = start = line_end + 1;
    // The host's output may hold other text; lines without the mark are passed over silently.
    if (line.substr(0, MARK.size()) != MARK) continue;
    Json message;
    try {
      message = read_json(line.substr(MARK.size()), host_json());
    } catch (const JsonError&) {
      // Text that does not parse becomes null, so it shares the warning below with valid JSON that
      // is not an object.
      message = Json();
    }
    if (!message.is_object()) {
      // Host lines carry page text and cookie values: the log keeps only the size.
      log::warn(LOGGER, "a marked line that is not JSON: " + std::to_string(pytext::length(line)) + " characters");
      continue;
    }
    // A message with an id is an answer even if it also names an event.
    if (message.contains("event") && !message.contains("id")) {
      announce(message);
      continue;
    }
    queue(std::move(message), std::nullopt);
  }
  // Erased once for the whole piece, because the line views above point into this buffer.
  buffer_.erase(0, start);
}

void Link::announce(const Json& event) {
  // The loaded pointer keeps the handler alive for this call even if another thread replaces it.
  // Handlers run on the reader thread: one that called ask would wait for an answer that only this
  // thread could deliver.
  const auto handler = on_event_.load();
  if (!handler) return;
  try {
    (*handler)(event);
  } catch (const ReaderStop&) {
    // Must get through to end the reader, whereas any other exception costs only the one event.
    throw;
  } catch (const std::exception& error) {
    log::warn(LOGGER, std::string("a browser event handler raised: ") + error.what());
  }
}

// ---- Spawned ----

Spawned::Spawned(const Home& home, const std::optional<fs::path>& profile) {
  ChildSpec spec;
  spec.command = {home.runner.string(), home.script.string()};
  spec.environment = host_environment(current_environment(), profile);
  spec.input = ChildStream::pipe;
  spec.output = ChildStream::pipe;
  // The host's error output goes wherever this process sends its own.
  spec.error = ChildStream::inherit;
  spec.parent_death_signal = true;
  try {
    StartedChild child = start_child(spec);
    process_ = std::move(child.process);
    input_ = std::move(child.input);
    output_ = std::move(child.output);
  } catch (const std::system_error& error) {
    throw BrowserError("could not run " + home.runner.string() + ": " + os_text(error.code().value()),
                       error.code().value());
  }
}

Spawned::~Spawned() = default;

void Spawned::pump() {
  Utf8Decoder decoder;
  bool pending_cr = false;
  std::optional<std::string> error;
  std::string raw(64 * 1024, '\0');
  for (;;) {
    const ssize_t got = ::read(output_.get(), raw.data(), raw.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = os_text(errno);
      break;
    }
    if (got == 0) break;
    // Decoding comes first, since a read may end inside a character, and both the decoder and the
    // CR flag carry over to the next read.
    feed(universal_newlines(decoder.decode(std::string_view(raw.data(), static_cast<std::size_t>(got))), pending_cr));
  }
  std::string rest = universal_newlines(decoder.finish(), pending_cr);
  // A CR at the very end has nothing left to wait for. Turned into a line end, it completes the
  // last line.
  if (pending_cr) rest += '\n';
  if (!rest.empty()) feed(rest);
  // The reader closes its own handle, so no other thread can close it during a read.
  output_.reset();
  end(std::move(error));
}

void Spawned::write(std::string_view text) { write_all(input_.get(), text); }

std::string Spawned::gone_because() {
  // A host usually closes its output a moment before it exits, so a short wait lets the message
  // name the exit code.
  const auto status = process_->wait_for(scaled(EXIT_GRACE));
  if (!status) return "it closed its output but is still running";
  if (*status == PROFILE_HELD)
    return "the product window already has this browser profile open — close it, or point this process at the "
           "running window with " +
           std::string(SOCKET_ENV);
  return "it exited with code " + std::to_string(*status);
}

void Spawned::close() {
  try {
    // The polite request goes first. If the host is already gone it fails, and the steps below
    // still have to run.
    send(Json{{"id", 0}, {"verb", "quit"}});
  } catch (const BrowserError&) {
  }
  {
    // A send on another thread uses this handle under the same lock, so it cannot vanish in the
    // middle of a line. Closing it also gives the host an end of input.
    std::lock_guard lock(writing_);
    input_.reset();
  }
  if (!process_->wait_for(scaled(QUIT_WAIT))) {
    // Reached only if the host ignored both the request and the closed input; the second wait,
    // again limited, lets the kill take effect.
    process_->kill();
    process_->wait_for(scaled(KILL_WAIT));
  }
}

// ---- Half and Connected ----

std::string Half::read(std::size_t size) {
  std::string raw(size, '\0');
  for (;;) {
    const int fd = channel_.load();
    // close puts -1 in place of the handle, so a read begun afterwards fails with EBADF instead of
    // touching a reused number.
    if (fd < 0) throw std::system_error(EBADF, std::system_category(), "read");
    const ssize_t got = ::recv(fd, raw.data(), size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::system_category(), "read");
    // At the end of the stream this leaves an empty string, which Utf8Chunks takes as the end.
    raw.resize(static_cast<std::size_t>(got));
    return raw;
  }
}

void Half::write(std::string_view raw) { write_all(channel_.load(), raw); }

void Half::close() {
  // The exchange lets exactly one caller see the handle, so it is closed once even if the reader
  // and close both come here.
  const int fd = channel_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Only the reading half is connected here; the writing half has to wait for the token in the
// shell's hello.
Connected::Connected(std::string address) : address_(std::move(address)) { inbound_ = connect(); }

std::shared_ptr<Half> Connected::connect() const {
  // Builds the exception and leaves the throwing to the caller, so each refusal names the address
  // in the same way.
  const auto refuse = [this](const std::string& reason, int code = 0) {
    return BrowserError("no shell answering at " + address_ + ": " + reason, code);
  };
  if (browser_testing::is_pipe_address(address_)) throw refuse("named pipes are not available on this system");
  // Owned from the start, so every refusal below closes the socket.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw refuse(os_text(errno), errno);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, hence "greater or equal"; the structure starts
  // zeroed, so the copy need not add one. An embedded NUL would cut the path short.
  if (address_.size() >= sizeof where.sun_path || address_.find('\0') != std::string::npos)
    throw refuse(os_text(ENAMETOOLONG), ENAMETOOLONG);
  std::memcpy(where.sun_path, address_.data(), address_.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw refuse(os_text(errno), errno);
  // Only this user's shell may read what a plugin asks of its browser.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) throw refuse(os_text(errno), errno);
  // The user id comes from the kernel, not from anything the other side says, and has to be equal:
  // for an ordinary user even a shell run by root is refused.
  if (peer.uid != ::geteuid())
    throw refuse("the socket belongs to user " + std::to_string(peer.uid) + ", not to this user");
  return std::make_shared<Half>(std::move(fd));
}

std::string Connected::gone_because() { return "the shell closed the connection"; }

void Connected::pair(const Json& hello) {
  // Stays empty when "ready" is no map or "pair" is missing or null, and all of these end in the
  // one error below.
  std::string token;
  if (hello.is_object()) {
    const auto ready = hello.find("ready");
    if (ready != hello.end() && ready->is_object()) {
      const auto pair = ready->find("pair");
      if (pair != ready->end() && !pair->is_null()) token = text_of(*pair);
    }
  }
  if (token.empty())
    throw BrowserError("the shell at " + address_ +
                       " greeted without a pairing token — it is older than this plugin, and one connection "
                       "deadlocks on Windows");
  auto outbound = connect();
  Json line = Json::object();
  line["id"] = 0;
  line["verb"] = "pair";
  line["args"] = Json{{"token", token}};
  try {
    // Written straight to the new connection because send needs outbound_, which is not set yet.
    // That way the pairing line is sure to be the first one on this half.
    outbound->write(write_json_python(line, true) + "\n");
  } catch (const std::system_error& error) {
    throw BrowserError("the browser went away: " + os_text(error.code().value()), error.code().value());
  }
  // Publishes the half under the lock that send holds while writing.
  std::lock_guard lock(writing_);
  outbound_ = std::move(outbound);
}

void Connected::write(std::string_view text) {
  // Runs under the lock taken by send, so the half cannot be taken away between the test and the
  // write.
  if (!outbound_) throw BrowserError("the browser channel has no writing half yet");
  outbound_->write(text);
}

void Connected::pump() {
  std::shared_ptr<Half> inbound = inbound_;
  Utf8Chunks chunks([inbound](std::size_t size) { return inbound->read(size); });
  std::optional<std::string> error;
  try {
    while (auto piece = chunks.next()) feed(*piece);
  } catch (const std::system_error& failure) {
    // A reset or a closed handle ends the stream as an end of file would,
    // so a waiting question fails at once with the reason.
    error = os_text(failure.code().value());
  }
  // Closing twice does no harm, so close may do the same later.
  inbound->close();
  end(std::move(error));
}

void Connected::close() {
  std::shared_ptr<Half> outbound;
  {
    std::lock_guard lock(writing_);
    // Taken out under the lock, so a later send finds no writing half and fails cleanly.
    outbound = std::move(outbound_);
  }
  // The writing half goes first: its end tells the shell to finish, and once the shell closes its
  // side the reader comes to an end.
  if (outbound) outbound->close();
  if (reader_started() && !wait_reader(CLOSE_TIMEOUT)) {
    // The reader may still be blocked on the inbound handle, which is therefore not closed under
    // it.
    log::warn(LOGGER, "the shell kept its half of the channel open — leaving it to the process");
    return;
  }
  inbound_->close();
}

// ---- Browser ----

Browser::Browser(std::optional<Home> home, std::optional<fs::path> profile, std::string socket_at)
    : home_(std::move(home)), profile_setting_(std::move(profile)), socket_at_(std::move(socket_at)) {}

Browser::~Browser() {
  // An exception leaving a destructor would end the process.
  try {
    stop();
  } catch (...) {
  }
}

std::string Browser::profile() const {
  std::lock_guard lock(profile_mutex_);
  return profile_;
}

void Browser::start() {
  // A second start never leaves the first host running with nobody to stop it.
  stop();
  std::shared_ptr<Link> link;
  // A given socket address takes precedence, and the home is then not looked at.
  if (!socket_at_.empty()) link = std::make_shared<Connected>(socket_at_);
  else link = std::make_shared<Spawned>(home_ ? *home_ : Home::configured(), profile_setting_);
  // Stored before the hello is read, so that stop finds the link and closes it when one of the
  // next steps fails.
  link_.store(link);
  // Requires the browser to be owned by a shared_ptr; otherwise the lock below always fails and
  // events are lost. A strong reference would form a cycle, as the browser holds the link.
  std::weak_ptr<Browser> weak = weak_from_this();
  // The link may outlive this browser: it reaches it only while it exists.
  link->set_on_event(std::make_shared<const EventHandler>([weak](const Json& event) {
    if (auto browser = weak.lock()) browser->announce(event);
  }));
  // The handler is already in place, so even an event sent right at the start is delivered.
  link->start();
  Json hello;
  try {
    hello = link->read(START_TIMEOUT);
  } catch (...) {
    stop();
    throw;
  }
  // The first queued message must be the hello; anything else means the other side speaks another
  // protocol.
  if (!hello.is_object() || !hello.contains("ready")) {
    stop();
    throw BrowserError("the browser said " + write_json_python(hello, true) + " instead of hello");
  }
  try {
    link->pair(hello);
  } catch (...) {
    stop();
    throw;
  }
  std::string profile;
  // "ready" need not be a map; with a plain true the profile is left empty.
  const Json& ready = hello["ready"];
  if (ready.is_object()) {
    const auto named = ready.find("profile");
    if (named != ready.end()) profile = text_of(*named);
  }
  std::lock_guard lock(profile_mutex_);
  profile_ = std::move(profile);
}

void Browser::stop() {
  // Of several callers only one receives the link, so it is closed once, and a stop without a
  // start does nothing.
  std::shared_ptr<Link> link = link_.exchange(nullptr);
  if (link) link->close();
}

Json Browser::ask(const std::string& verb, Json args) {
  // One question at a time: all answers share a queue, and a second asker would take and discard
  // those meant for the first.
  std::lock_guard guard(asking_);
  std::shared_ptr<Link> link = link_.load();
  if (!link) throw BrowserError("the browser is not running");
  const std::int64_t wanted = ++ids_;
  Json request = Json::object();
  request["id"] = wanted;
  request["verb"] = verb;
  request["args"] = args.is_object() ? std::move(args) : Json::object();
  link->send(request);
  for (;;) {
    // The time limit starts anew with each message, so passing over stale answers can make the
    // whole wait longer than ASK_TIMEOUT.
    Json answer = link->read(ASK_TIMEOUT);
    const auto id = answer.find("id");
    // With 5 wanted, a leftover {"id": 4} is skipped and {"id": 5} is taken. An answer with no id,
    // or a null one, cannot be matched and is accepted for the current question.
    const bool mine = id == answer.end() || id->is_null() || (id->is_number() && id->get<double>() == wanted);
    if (!mine) continue;  // an answer to a tell, or one its asker gave up on
    // The mere presence of "error" decides, whatever its value.
    if (const auto error = answer.find("error"); error != answer.end())
      throw BrowserError(verb + ": " + text_of(*error));
    const auto ok = answer.find("ok");
    // "ok" must be a map, even an empty one; {"ok": true} counts as no result.
    if (ok == answer.end() || !ok->is_object()) throw BrowserError("the browser answered " + verb + " with no result");
    return *ok;
  }
}

void Browser::tell(const std::string& verb, Json args) {
  std::shared_ptr<Link> link = link_.load();
  if (!link) throw BrowserError("the browser is not running");
  Json request = Json::object();
  // Numbers come from the counter ask uses, so a reply to this message can never pass for the
  // answer to a question. The asking lock is not taken, so a tell gets out while another thread is
  // waiting in ask.
  request["id"] = ++ids_;
  request["verb"] = verb;
  request["args"] = args.is_object() ? std::move(args) : Json::object();
  link->send(request);
}

std::string Browser::open_page(bool offscreen, int width, int height, bool images) {
  Json args = Json::object();
  args["offscreen"] = offscreen;
  args["width"] = width;
  args["height"] = height;
  args["images"] = images;
  const Json answer = ask("open", std::move(args));
  const auto token = answer.find("token");
  if (token == answer.end()) throw BrowserError("the browser opened a page without naming it");
  return text_of(*token);
}

void Browser::close_page(const std::string& token) noexcept {
  // A page that is already gone, or a browser that has stopped, is as good as closed, so failures
  // are ignored.
  try {
    ask("close", Json{{"token", token}});
  } catch (...) {
  }
}

Json Browser::cookies(const std::string& url) {
  const Json answer = ask("cookies", Json{{"url", url}});
  const auto found = answer.find("cookies");
  // An answer without a proper list reads as no cookies; a failed question still throws.
  return found != answer.end() && found->is_array() ? *found : Json::array();
}

Json Browser::requests(const std::string& token, bool everything) {
  Json args = Json::object();
  args["token"] = token;
  // Listing, reading a body and clearing all share the verb "requests" and differ only in this
  // action.
  args["action"] = "list";
  args["all"] = everything;
  const Json answer = ask("requests", std::move(args));
  const auto found = answer.find("requests");
  return found != answer.end() && found->is_array() ? *found : Json::array();
}

std::string Browser::request_body(const std::string& token, const std::string& request_id) {
  Json args = Json::object();
  args["token"] = token;
  args["action"] = "body";
  args["id"] = request_id;
  const Json answer = ask("requests", std::move(args));
  const auto text = answer.find("text");
  // A body that is missing and one that is empty look the same to the caller.
  return text == answer.end() ? std::string() : text_of(*text);
}

void Browser::clear_requests(const std::string& token) {
  Json args = Json::object();
  args["token"] = token;
  args["action"] = "clear";
  ask("requests", std::move(args));
}

Json Browser::fetch(const std::string& url, const std::string& stream, std::shared_ptr<const BodyReader> on_body,
                    const std::optional<Json>& headers, double wait) {
  {
    // In place before the question: the first piece may come right behind the answer.
    std::lock_guard lock(bodies_lock_);
    // A stream name already in use gets the new reader in place of the old one, so names must
    // differ between fetches that run together.
    bodies_[stream] = std::move(on_body);
  }
  Json args = Json::object();
  args["url"] = url;
  args["stream"] = stream;
  args["headers"] = headers && headers->is_object() ? *headers : Json::object();
  args["wait"] = wait;
  try {
    return ask("fetch", std::move(args));
  } catch (...) {
    // No body is expected after a failed question. After a successful one the reader stays
    // registered until done_with or cancel removes it.
    done_with(stream);
    throw;
  }
}

void Browser::cancel(const std::string& stream) noexcept {
  try {
    // The reader is removed first, so later pieces are dropped even if the message cannot be sent.
    done_with(stream);
    tell("cancel", Json{{"stream", stream}});
  } catch (...) {
  }
}

void Browser::done_with(const std::string& stream) {
  std::lock_guard lock(bodies_lock_);
  bodies_.erase(stream);
}

void Browser::announce(const Json& event) {
  const auto kind = event.find("event");
  if (kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == "body") {
    const auto named = event.find("stream");
    const std::string stream = named == event.end() ? std::string() : text_of(*named);
    // Copied under the lock but called after its release, so a reader may itself call done_with or
    // cancel. It also means a call already under way can finish after the stream was removed.
    std::shared_ptr<const BodyReader> reader;
    {
      std::lock_guard lock(bodies_lock_);
      const auto found = bodies_.find(stream);
      if (found != bodies_.end()) reader = found->second;
    }
    if (reader && *reader) (*reader)(event);
    // A piece for an unknown stream ends here and is not shown to the general handler.
    return;
  }
  const auto handler = on_event_.load();
  if (handler && *handler) (*handler)(event);
}

}  // namespace ks_sdk::browser
