#include "ks_core/engines/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <patchlevel.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "ks_core/background/stop.hpp"
#include "ks_core/engines/pack.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/engine.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::engines {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using index::Client;
using index::WheelFile;

auto log() { return logs::logger(UPDATER_LOGGER); }


// Asio's own aborted operation is a cancellation too: no catch of ordinary
// errors may take it for a failure.
void rethrow_cancellation() {
  if (background::is_cancellation(std::current_exception())) throw background::Cancelled{};
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, value)));
}

// A SHA-256 fed piece by piece.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view piece) { EVP_DigestUpdate(context_, piece.data(), piece.size()); }
  std::string hex() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, bytes, &length);
    static const char* const DIGITS = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += DIGITS[bytes[i] >> 4];
      out += DIGITS[bytes[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

void write_all(int fd, std::string_view piece, const fs::path& path) {
  while (!piece.empty()) {
    const ssize_t put = ::write(fd, piece.data(), piece.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    piece.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Removes `path`; a file that is not there counts as removed.
void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot remove " + path.string());
}

// Waits until `event` is set, at most `limit` seconds; true when it is.
awaitable<bool> wait_set(background::AsyncEvent& event, double limit) {
  using namespace asio::experimental::awaitable_operators;
  if (event.is_set()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds(limit));
  try {
    co_await (event.wait() || timer.async_wait(asio::use_awaitable));
  } catch (...) {
    // Whichever of the two waits was cut short; the caller's own
    // cancellation is seen below.
  }
  if (co_await background::cancellation_asked()) throw background::Cancelled{};
  co_return event.is_set();
}

// The end of one of the child's streams.
struct Stream {
  explicit Stream(asio::any_io_executor executor, int fd) : pipe(executor, fd) {}
  asio::posix::stream_descriptor pipe;
  std::string tail;
  bool ended = false;
};

struct Streams {
  Streams(asio::any_io_executor executor, int out_fd, int err_fd) : out(executor, out_fd), err(executor, err_fd) {}
  Stream out;
  Stream err;
  background::AsyncEvent both_ended;
  void close() {
    boost::system::error_code ignored;
    out.pipe.close(ignored);
    err.pipe.close(ignored);
  }
};

awaitable<void> read_tail(std::shared_ptr<Streams> streams, bool errors) {
  Stream& stream = errors ? streams->err : streams->out;
  char buffer[16384];
  while (true) {
    auto [error, got] =
        co_await stream.pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    stream.tail.append(buffer, got);
    if (stream.tail.size() > STREAM_TAIL_BYTES) stream.tail.erase(0, stream.tail.size() - STREAM_TAIL_BYTES);
    if (error) break;
  }
  stream.ended = true;
  if (streams->out.ended && streams->err.ended) streams->both_ended.set();
}

// UTF-8 with U+FFFD for what is not, and every CR LF and lone CR as LF.
std::string decode(const std::string& bytes) {
  const std::string text = ks_sdk::pytext::to_valid_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The last `count` code points of UTF-8 text.
std::string last_chars(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  std::size_t taken = 0;
  while (at > 0 && taken < count) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    ++taken;
  }
  return text.substr(at);
}

// Every run of white space as one blank, none at the ends.
std::string collapsed(const std::string& text) {
  std::string out;
  bool blank = false;
  for (const char32_t c : ks_sdk::pytext::to_utf32_replacing(text)) {
    if (ks_sdk::pytext::is_space(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ks_sdk::pytext::to_utf8(std::u32string_view(&c, 1));
  }
  return out;
}

bool line_boundary(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

Outcome failed(std::string detail) { return Outcome{Result::failed, std::move(detail)}; }

}  // namespace

const char* result_name(Result result) {
  switch (result) {
    case Result::taken:
      return "taken";
    case Result::refused:
      return "refused";
    case Result::failed:
      return "failed";
    case Result::current:
      return "current";
    case Result::unreachable:
      return "unreachable";
  }
  return "failed";
}

std::string embedded_python() {
  return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "." +
         std::to_string(PY_MICRO_VERSION);
}

// ---- the download ----------------------------------------------------------------

awaitable<void> _download(Client& client, const WheelFile& wheel, const fs::path& destination) {
  Digest digest;
  std::int64_t written = 0;
  ipc::UniqueFd file;
  std::unique_ptr<index::Response> response;
  try {
    response = co_await client.get(wheel.url);
    const int status = response->status();
    if (status < 200 || status > 299)
      throw index::ClientError(response->url() + ": the server answered " + std::to_string(status));
    file.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw std::system_error(errno, std::generic_category(), "cannot create " + destination.string());
    const std::int64_t limit = wheel.size ? std::max<std::int64_t>(*wheel.size, 0) : UNSIZED_CAP;
    while (auto piece = co_await response->next_chunk()) {
      if (static_cast<std::int64_t>(piece->size()) > limit - written) {
        if (wheel.size)
          throw Damaged(std::to_string(written + static_cast<std::int64_t>(piece->size())) +
                        " bytes arrived, the index said " + std::to_string(*wheel.size));
        throw Damaged("more than " + std::to_string(UNSIZED_CAP) + " bytes arrived, and the index gave no size");
      }
      write_all(file.get(), *piece, destination);
      digest.update(*piece);
      written += static_cast<std::int64_t>(piece->size());
    }
    if (::close(file.release()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot write " + destination.string());
    response.reset();
    if (wheel.size && written != *wheel.size)
      throw Damaged(std::to_string(written) + " bytes arrived, the index said " + std::to_string(*wheel.size));
    const std::string computed = digest.hex();
    if (computed != wheel.sha256)
      throw Damaged("sha256 " + computed + " is not the " + wheel.sha256 + " the index gave");
  } catch (...) {
    file.reset();
    response.reset();
    remove_file(destination);
    throw;
  }
}

// ---- the check child ----------------------------------------------------------------

ipc::Environment check_environment() {
  ipc::Environment env = ipc::process_environment();
  env.erase(ks_sdk::ENGINE_PATHS_ENV);
  return env;
}

awaitable<CompletedCheck> _run_check(std::vector<std::string> argv, const fs::path& cwd, const ipc::Environment& env,
                                     double timeout) {
  ipc::SpawnedProcess spawned = ipc::spawn_process(
      {.command = argv, .environment = env, .cwd = cwd, .capture_output = true, .own_group = true});
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ipc::ChildProcess> child = spawned.process;
  auto streams =
      std::make_shared<Streams>(executor, spawned.stdout_pipe.release(), spawned.stderr_pipe.release());
  asio::co_spawn(executor, read_tail(streams, false), asio::detached);
  asio::co_spawn(executor, read_tail(streams, true), asio::detached);
  // Whatever way this ends, the handle is reaped off the loop's path.
  struct Reaper {
    asio::any_io_executor executor;
    std::shared_ptr<ipc::ChildProcess> child;
    ~Reaper() {
      asio::co_spawn(
          executor,
          [child = child]() -> awaitable<void> { co_await ipc::async_wait_exit(*child, 30.0); },
          asio::detached);
    }
  } reaper{executor, child};

  const auto started = std::chrono::steady_clock::now();
  const auto left = [&] {
    return timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  bool in_time = false;
  try {
    const auto exit = co_await ipc::async_wait_exit(*child, timeout);
    if (co_await background::cancellation_asked()) throw background::Cancelled{};
    // A child that left on time may have left something holding its streams.
    if (exit) in_time = co_await wait_set(streams->both_ended, left());
  } catch (...) {
    child->kill_group();
    streams->close();
    throw;
  }
  if (in_time)
    co_return CompletedCheck{std::move(argv), *child->returncode(), decode(streams->out.tail),
                             decode(streams->err.tail)};
  try {
    co_await ipc::async_force_kill(*child);
    // What the child started and left in its group goes too.
    child->kill_group();
    co_await wait_set(streams->both_ended, DRAIN_LIMIT);
  } catch (...) {
    child->kill_group();
    streams->close();
    throw;
  }
  streams->close();
  throw Hung();
}

std::pair<std::string, std::string> _refusal(const std::string& out) {
  const std::string text = ks_sdk::pytext::strip(out);
  const std::u32string wide = ks_sdk::pytext::to_utf32_replacing(text);
  std::size_t start = wide.size();
  while (start > 0 && !line_boundary(wide[start - 1])) --start;
  if (!text.empty()) {
    try {
      const ks_sdk::Json value = ks_sdk::read_json(ks_sdk::pytext::to_utf8(std::u32string_view(wide).substr(start)));
      if (value.is_object()) {
        const auto kind = value.find("kind");
        const auto reason = value.find("reason");
        if (kind != value.end() && reason != value.end() && kind->is_string() && reason->is_string())
          return {kind->get<std::string>(), reason->get<std::string>()};
      }
    } catch (const ks_sdk::JsonError&) {
    }
  }
  return {"unknown", last_chars(text, TAIL)};
}

// ---- one install -------------------------------------------------------------------

awaitable<Outcome> install(DiskEngineStore& store, const Engine& engine, const WheelFile& wheel,
                           const CheckOptions& options) {
  const fs::path folder = store.new_folder(engine.plugin_id);
  const fs::path home = folder.parent_path();
  const std::string name = folder.filename().string();
  const fs::path downloaded = home / (std::string(DOWNLOAD_PREFIX) + name + ".whl");
  const fs::path request_file = home / (std::string(REQUEST_PREFIX) + name + ".json");
  fs::create_directories(home);
  const std::string version = wheel.version.str();
  const auto guard = store.installing({folder, downloaded, request_file});

  std::optional<Outcome> ended;
  std::optional<CompletedCheck> done;
  std::exception_ptr failure;
  try {
    try {
      co_await _download(*options.client, wheel, downloaded);
    } catch (const index::ClientError& error) {
      ended = failed(error.what());
    } catch (const std::system_error& error) {
      ended = failed(error.what());
    } catch (const Damaged& error) {
      ended = failed(error.what());
    }
    if (ended) {
      log()->warn("Engine {} of {}: {} did not download: {}", engine.package, engine.plugin_id, version,
                  ks_sdk::scrub_addresses(ended->detail));
    } else {
      Request{downloaded, folder, options.plugin_dir, engine.package, version, engine.extras}.write(request_file);
      const auto command = options.command ? options.command(request_file) : pack_engine_command(request_file);
      try {
        done = co_await _run_check(command, home, check_environment(), options.timeout);
      } catch (const Hung&) {
        store.discard(folder);
        log()->warn("Engine {} of {}: the check of {} did not finish in {:.0f} s", engine.package, engine.plugin_id,
                    version, options.timeout);
        ended = failed("the check did not finish");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    remove_file(downloaded);
    remove_file(request_file);
  } catch (const std::system_error&) {
    // A cancellation or the first error goes on; a failed removal only
    // replaces a result.
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
  if (ended) co_return *ended;
  if (!store.declares(engine.plugin_id, engine.package)) {
    // The plugin went, or stopped declaring the engine, while the check ran:
    // whatever it answered may be of files taken from under it.
    store.discard(folder);
    log()->info("Engine {} of {}: the check of {} ends without a verdict: the plugin no longer declares it",
                engine.package, engine.plugin_id, version);
    co_return failed("the plugin no longer declares the engine");
  }

  const int code = done->returncode;
  std::error_code missing;
  if (code == 0 && fs::is_regular_file(folder / ARCHIVE_NAME, missing)) {
    ActiveCopy copy;
    copy.version = version;
    copy.folder = name;
    copy.sha256 = wheel.sha256;
    copy.uploaded_at = stamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(wheel.uploaded_at));
    copy.installed_at = stamp(options.now);
    store.activate(engine.plugin_id, engine.package, copy);
    co_return Outcome{Result::taken, version};
  }
  store.discard(folder);
  if (code == REFUSED) {
    // A refusal whose reason does not read is still the child's judgement of
    // this version (an engine whose import ends the child with the refusal's
    // status among them): remembered as "unknown", not tried again each day.
    auto [kind, reason] = _refusal(done->out);
    store.reject(engine.plugin_id, engine.package, version, kind, reason);
    co_return Outcome{Result::refused, kind + ": " + reason};
  }
  std::string tail = last_chars(collapsed(done->err), TAIL);
  if (code == 0) tail = std::string("no ") + ARCHIVE_NAME + " was made";
  log()->warn("Engine {} of {}: the check of {} failed with {}: {}", engine.package, engine.plugin_id, version, code,
              tail);
  co_return failed("exit " + std::to_string(code));
}

// ---- one check ----------------------------------------------------------------------

namespace {

awaitable<Outcome> update(DiskEngineStore& store, const Engine& engine, const CheckOptions& options) {
  index::Listing listing;
  try {
    listing = co_await index::fetch_listing(*options.client, options.index, engine.package);
  } catch (const index::IndexUnreachable& error) {
    log()->debug("the index could not be asked about {}: {}", engine.package, ks_sdk::scrub_addresses(error.what()));
    co_return Outcome{Result::unreachable, error.what()};
  } catch (const index::PackageNotListed& error) {
    log()->warn("Engine {} of {} is not on the index: {}", engine.package, engine.plugin_id,
                ks_sdk::scrub_addresses(error.what()));
    co_return failed(error.what());
  }
  PluginState state;
  try {
    state = store.read(engine.plugin_id);
  } catch (const UnreadableState& error) {
    log()->warn("Engines of {} are left as they are: {}", engine.plugin_id, error.what());
    co_return failed(error.what());
  }
  std::optional<std::string> active;
  if (const ActiveCopy* copy = state.active.find(engine.package)) {
    if (index::offered(listing, copy->sha256))
      active = copy->version;
    else
      store.deactivate(engine.plugin_id, engine.package, "the index withdrew it");
  }
  index::Choice choice{engine.channel, engine.floor, active, {}, options.now,
                       options.python && !options.python->empty() ? *options.python : embedded_python()};
  if (const auto* refusals = state.rejected.find(engine.package))
    for (const auto& [version, refusal] : *refusals) choice.rejected.push_back(version);
  const auto chosen = index::candidates(listing, choice);
  if (chosen.empty()) co_return Outcome{Result::current};
  co_return co_await install(store, engine, chosen.front(), options);
}

}  // namespace

awaitable<Outcome> update_engine(DiskEngineStore& store, const Engine& engine, const CheckOptions& options) {
  try {
    co_return co_await update(store, engine, options);
  } catch (const std::system_error& error) {
    // A full disk is no rarity for a program that downloads: it ends this
    // check, not the cycle. Asio's cancellation is no std::system_error.
    log()->warn("Engine {} of {}: the check could not write to disk: {}", engine.package, engine.plugin_id,
                error.what());
    co_return failed(std::string("disk: ") + error.what());
  }
}

// ---- the updater ------------------------------------------------------------------------

EngineUpdater::EngineUpdater(std::shared_ptr<DiskEngineStore> store, Manifests manifests, UpdaterOptions options)
    : store_(std::move(store)),
      manifests_(std::move(manifests)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &ks_sdk::system_clock()) {}

std::vector<ks_sdk::Manifest> EngineUpdater::_declaring() {
  std::vector<ks_sdk::Manifest> out;
  for (auto& manifest : manifests_())
    if (!manifest.engine_updates.empty()) out.push_back(std::move(manifest));
  return out;
}

std::optional<double> EngineUpdater::_wait_for(const std::string& plugin_id) {
  PluginState state;
  try {
    state = store_->read(plugin_id);
  } catch (const UnreadableState&) {
    return std::nullopt;
  }
  const auto now = options_.now();
  std::optional<std::chrono::system_clock::time_point> last;
  if (state.checked_at && !state.checked_at->empty())
    if (const auto parsed = isotime::parse_iso(*state.checked_at))
      last = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed);
  if (last && *last > now) last.reset();
  const auto tried = tried_.find(plugin_id);
  if (tried != tried_.end() && (!last || tried->second > *last)) last = tried->second;
  if (!last) return 0.0;
  const double since = std::chrono::duration<double>(now - *last).count();
  return std::min(DAY, std::max(0.0, DAY - since));
}

double EngineUpdater::due_in() {
  double least = DAY;
  for (const auto& manifest : _declaring())
    if (const auto wait = _wait_for(manifest.id)) least = std::min(least, *wait);
  return least;
}

awaitable<CycleResult> EngineUpdater::run_once() {
  CycleResult result;
  std::vector<ks_sdk::Manifest> due;
  for (auto& manifest : _declaring()) {
    const auto wait = _wait_for(manifest.id);
    if (wait && *wait == 0.0) due.push_back(std::move(manifest));
  }
  if (due.empty()) co_return result;
  std::unique_ptr<Client> client = options_.client();
  for (const auto& manifest : due) {
    tried_[manifest.id] = options_.now();
    auto& outcomes = result.emplace_back(manifest.id, std::vector<Outcome>{}).second;
    bool settled_away = false;
    try {
      for (const auto& engine : engines_of(manifest)) {
        CheckOptions check{manifest.directory, client.get(), options_.index, options_.now(), options_.python,
                           options_.timeout,   options_.command};
        outcomes.push_back(co_await update_engine(*store_, engine, check));
        if ((settled_away = !store_->declares(manifest.id, engine.package))) break;
      }
    } catch (const std::exception& error) {
      rethrow_cancellation();
      log()->error("The engine check of {} failed: {}", manifest.id, background::describe_kind(std::current_exception()));
    }
    if (settled_away) {
      // No check happened for the plugin as it stands now: none is stamped,
      // and one put back is checked at the next turn, not a day later.
      tried_.erase(manifest.id);
      continue;
    }
    try {
      store_->checked(manifest.id);
    } catch (const UnreadableState& error) {
      log()->warn("Engines of {}: the time of the check is not written: {}", manifest.id, error.what());
    } catch (const std::system_error& error) {
      log()->warn("Engines of {}: the time of the check is not written: {}", manifest.id, error.what());
    }
  }
  co_return result;
}

void EngineUpdater::start() {
  if (!task_) task_ = background::spawn(options_.loop, UPDATE_TASK, [this] { return beat(); });
}

awaitable<void> EngineUpdater::stop() {
  if (!task_) co_return;
  co_await background::stop_background(task_);
  task_.reset();
}

awaitable<void> EngineUpdater::beat() {
  try {
    if (options_.enabled() && due_in() <= 0.0) co_await quietly();
    while (true) {
      co_await nap(options_.enabled() ? std::max(due_in(), MIN_SLEEP) : DAY);
      if (options_.enabled() && due_in() <= 0.0) co_await quietly();
    }
  } catch (const std::exception& error) {
    rethrow_cancellation();
    // Nothing restarts the rhythm: its end must be seen in the log.
    log()->error("The engine updates stopped: {}", background::describe_kind(std::current_exception()));
    throw;
  }
}

awaitable<void> EngineUpdater::nap(double seconds) {
  using namespace asio::experimental::awaitable_operators;
  if (!woken_.is_set()) {
    try {
      co_await (clock_->sleep(seconds) || woken_.wait());
    } catch (...) {
      // Whatever the two waits ended with is swallowed; only a cancellation
      // of the nap itself goes on, below.
    }
    if (co_await background::cancellation_asked()) throw background::Cancelled{};
  }
  woken_.clear();
}

awaitable<void> EngineUpdater::quietly() {
  try {
    co_await run_once();
  } catch (const std::exception& error) {
    rethrow_cancellation();
    log()->error("The engine check failed: {}", background::describe_kind(std::current_exception()));
  }
}

}  // namespace ks_core::engines
