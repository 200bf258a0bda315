#include "ks_sdk/net.hpp"

#include "ks_sdk/context.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/retry.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <pthread.h>
#include <thread>

namespace ks_sdk::net {

namespace asio = boost::asio;
using transfer::Answer;
using transfer::HeaderMap;
using transfer::RequestHeaders;
using transfer::TransferGates;
using transfer::Wire;
using transfer::WireKind;

namespace {

// ---------------------------------------------------------------------------
// Gates on a loop, for callers on other threads.

class GatesPacing final : public Pacing {
 public:
  GatesPacing(TransferGates& gates, asio::any_io_executor executor) : gates_(gates), executor_(std::move(executor)) {}

  std::unique_ptr<Hold> slot(const std::string& host, const std::function<bool()>& stopping) override {
    auto entered = std::make_shared<std::promise<void>>();
    auto admitted = entered->get_future();
    auto done = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    auto abandoned = std::make_shared<bool>(false);  // loop-only
    auto signal = std::make_shared<asio::cancellation_signal>();
    TransferGates& gates = gates_;
    // The hold lives in a task on the loop (a slot is entered and left only
    // there); the task keeps it until the caller lets go.
    auto finished = asio::co_spawn(
        executor_,
        [&gates, host, done, entered, abandoned]() -> asio::awaitable<void> {
          bool told = false;
          try {
            if (*abandoned) throw Stopped();
            auto held = co_await gates.slot(host);
            if (*abandoned) throw Stopped();
            entered->set_value();
            told = true;
            boost::system::error_code ignored;
            co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          } catch (...) {
            if (!told) entered->set_exception(std::current_exception());
          }
        },
        asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    while (admitted.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (!stopping || !stopping()) continue;
      // Whatever the task is doing by the time this runs (not yet started,
      // queueing at a gate, or just admitted), it ends and lets go.
      asio::post(executor_, [abandoned, signal, done] {
        *abandoned = true;
        signal->emit(asio::cancellation_type::terminal);
        done->cancel();
      });
      finished.wait();
      throw Stopped();
    }
    admitted.get();
    return std::make_unique<SlotHold>(executor_, std::move(done), std::move(signal), std::move(finished));
  }

  double back_off(const std::string& host, double seconds) override {
    return asio::co_spawn(executor_, gates_.back_off(host, seconds), asio::use_future).get();
  }

  std::unique_ptr<Hold> resting(const std::string& host, double seconds) override {
    return std::make_unique<RestHold>(gates_.resting(host, seconds));
  }

  transfer::HostLimits tighten(const std::string& host, std::optional<int> connections,
                     std::optional<double> min_interval) override {
    return asio::co_spawn(executor_, gates_.tighten(host, connections, min_interval), asio::use_future).get();
  }

 private:
  class SlotHold final : public Hold {
   public:
    SlotHold(asio::any_io_executor executor, std::shared_ptr<asio::steady_timer> done,
             std::shared_ptr<asio::cancellation_signal> signal, std::future<void> finished)
        : executor_(std::move(executor)),
          done_(std::move(done)),
          signal_(std::move(signal)),
          finished_(std::move(finished)) {}
    // Waits until the loop has let go, so no hold outlives its owner.
    ~SlotHold() override {
      asio::post(executor_, [done = done_] { done->cancel(); });
      finished_.wait();
    }

   private:
    asio::any_io_executor executor_;
    std::shared_ptr<asio::steady_timer> done_;
    std::shared_ptr<asio::cancellation_signal> signal_;  // the task's cancellation slot points into it
    std::future<void> finished_;
  };

  class RestHold final : public Hold {
   public:
    explicit RestHold(TransferGates::Rest rest) : rest_(std::move(rest)) {}

   private:
    TransferGates::Rest rest_;
  };

  TransferGates& gates_;
  asio::any_io_executor executor_;
};

// ---------------------------------------------------------------------------

struct Fetched {
  int status = 0;
  HeaderMap headers;
  std::string content;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string scheme_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? lower(std::string(parsed->scheme())) : std::string();
}

[[noreturn]] void bad_url(const std::string& url, const std::string& detail) {
  throw PageError(PermanentError("download.bad_url", Json{{"url", url}, {"detail", detail}}));
}

// One GET through one client: the body is read only for an answer that is
// the page itself (below 300), and never past the limit.
asio::awaitable<Fetched> fetch_once(Wire& wire, std::string url, RequestHeaders headers, double connect,
                                    double read, std::size_t limit, std::size_t chunk) {
  auto answer = co_await wire.open(url, std::move(headers), connect, read);
  Fetched out{answer->status(), answer->headers(), {}};
  std::exception_ptr failure;
  try {
    if (out.status < 300) {
      const auto too_large = [&] {
        throw PermanentError("download.connection",
                             Json{{"url", url}, {"detail", "page larger than " + std::to_string(limit) + " bytes"}});
      };
      if (const auto length = transfer::attempt_steps::content_length(out.headers);
          length && *length > static_cast<std::int64_t>(limit))
        too_large();
      while (auto piece = co_await answer->next_chunk(chunk)) {
        if (out.content.size() + piece->size() > limit) too_large();
        out.content += *piece;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await answer->release();
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

}  // namespace

std::shared_ptr<Pacing> gates_pacing(TransferGates& gates, asio::any_io_executor executor) {
  return std::make_shared<GatesPacing>(gates, std::move(executor));
}

std::optional<std::string> Page::charset() const {
  const auto type = headers.get("content-type");
  if (!type) return std::nullopt;
  const std::string text = lower(*type);
  auto at = text.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\'' || c == ' '; }),
              value.end());
  if (value.empty()) return std::nullopt;
  return value;
}

PageError::PageError(const TransferError& last)
    : std::runtime_error(in_short(last)), key_(last.key()), params_(last.params()) {}

PageError::PageError(std::string key, Json params, const std::string& message)
    : std::runtime_error(message), key_(std::move(key)), params_(std::move(params)) {}

// ---------------------------------------------------------------------------

struct PageReader::Loop {
  explicit Loop(PageReaderOptions given) : options(std::move(given)) {
    clock = options.clock != nullptr ? options.clock : &system_clock();
    wires = options.wires ? options.wires(io.get_executor()) : transfer::new_wires(io.get_executor());
    if (!wires.plain) wires.plain = transfer::make_plain_wire(io.get_executor());
    if (!options.memory) options.memory = std::make_shared<transfer::WireMemory>(wires.second != nullptr, false);
    pacing = options.pacing;
    if (!pacing) {
      gates = std::make_unique<TransferGates>(std::nullopt, clock);
      pacing = gates_pacing(*gates, io.get_executor());
    }
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "ks-pages");
      io.run();
    });
  }

  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
    pacing.reset();
    wires = {};
    gates.reset();
  }

  Wire& wire(WireKind kind) {
    if (kind == WireKind::second && wires.second) return *wires.second;
    return *wires.plain;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io, std::move(work), asio::use_future).get();
  }

  // As `run`, but a stop seen while the work is under way cancels it (a
  // slow page must not hold a stopping run) and raises Stopped.
  template <class T>
  T run_stoppable(asio::awaitable<T> work) {
    if (!options.stopping) return run(std::move(work));
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto result = asio::co_spawn(io, std::move(work), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (!options.stopping()) continue;
      asio::post(io, [signal] { signal->emit(asio::cancellation_type::terminal); });
      result.wait();
      throw Stopped();
    }
    return result.get();
  }

  void check_stop() const {
    if (options.stopping && options.stopping()) throw Stopped();
  }

  // Sleeps in short steps so a stop is noticed during a long wait.
  void pause(double seconds) const {
    const double until = clock->monotonic() + seconds;
    for (double left = seconds; left > 0; left = until - clock->monotonic()) {
      clock->sleep_for(std::min(left, 0.25));
      check_stop();
    }
  }

  // One request through the host's slot, escalating through the clients
  // above the remembered one while the answer is a bot wall.
  Fetched through_slot(const std::string& url, const std::string& host, const RequestHeaders& headers) {
    auto held = pacing->slot(host, options.stopping);
    const auto& s = options.settings;
    const WireKind remembered = options.memory->wire_for_host(host);
    WireKind kind = remembered;
    std::optional<int> wall;
    for (;;) {
      Fetched got = run_stoppable(fetch_once(wire(kind), url, headers, s.applied_connect_timeout(), s.applied_read_timeout(),
                                   options.max_bytes, static_cast<std::size_t>(s.chunk_size())));
      if (got.status >= 400 && transfer::is_walled(got.status, got.headers.to_json())) {
        const auto next = options.memory->above(kind);
        if (next && has_wire(*next)) {
          wall = got.status;
          kind = *next;
          continue;
        }
      }
      if (kind != remembered && got.status < 400) options.memory->remember(url, kind, wall);
      return got;
    }
  }

  // The reader has no shell browser of its own; the second client only when it loaded.
  bool has_wire(WireKind kind) const {
    return kind == WireKind::plain || (kind == WireKind::second && wires.second != nullptr);
  }

  PageReaderOptions options;
  const Clock* clock = nullptr;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  transfer::Wires wires;
  std::unique_ptr<TransferGates> gates;
  std::shared_ptr<Pacing> pacing;
  std::thread thread;
};

PageReader::PageReader() : PageReader(PageReaderOptions()) {}
PageReader::PageReader(PageReaderOptions options) : loop_(std::make_unique<Loop>(std::move(options))) {}
PageReader::~PageReader() = default;

const transfer::WireMemory& PageReader::memory() const { return *loop_->options.memory; }

Page PageReader::get(const std::string& url, const RequestHeaders& headers) {
  Loop& loop = *loop_;
  const auto& policy = loop.options.settings.retry();
  Json plugin = Json::object();
  for (const auto& [name, value] : headers) plugin[name] = value;
  WorkOrder order{"page", url, {}, {}, Json{{"headers", std::move(plugin)}}, Json::object(), std::nullopt, std::nullopt};

  int hops = 0;
  long long attempt = 1;
  for (;;) {
    loop.check_stop();
    const std::string scheme = scheme_of(order.url);
    if (scheme != "http" && scheme != "https")
      bad_url(order.url, scheme.empty() ? "not an absolute address" : "only http and https pages are read, not " + scheme);
    std::string host;
    try {
      host = transfer::host_of(order.url);
    } catch (const std::exception& failure) {
      bad_url(order.url, failure.what());
    }
    try {
      RequestHeaders sent = transfer::attempt_steps::request_headers(order, 0);
      if (std::none_of(sent.begin(), sent.end(), [](const auto& h) { return h.first == "user-agent"; }))
        sent.emplace_back("user-agent", std::string(manners::USER_AGENT));
      Fetched got = loop.through_slot(order.url, host, sent);
      if (transfer::attempt_steps::is_redirect(got.status) && got.headers.get("location")) {
        const auto moved = transfer::attempt_steps::redirect(order, order.url, got.status, got.headers);
        if (++hops > loop.options.settings.max_redirects())
          throw PageError(PermanentError("download.too_many_redirects", Json{{"hops", hops}, {"url", url}}));
        if (moved.drop_cookies) order.transport = transfer::without_credentials(order.transport);
        order.url = moved.url;
        continue;
      }
      if (transfer::attempt_steps::is_redirect(got.status))
        transfer::attempt_steps::redirect(order, order.url, got.status, got.headers);  // throws: no location
      transfer::attempt_steps::raise_for_status(got.status, order.url, got.headers);
      return Page{url, order.url, got.status, std::move(got.headers), std::move(got.content)};
    } catch (const PermanentError& failure) {
      throw PageError(failure);
    } catch (const TransientError& failure) {
      std::optional<double> pause = failure.retry_after();
      if (!pause && failure.params().value("status", 0) == transfer::RATE_LIMITED)
        pause = transfer::DEFAULT_RATE_LIMIT_PAUSE;
      if (policy.exhausted(attempt) || (pause && !policy.worth_waiting(pause))) throw PageError(failure);
      loop.check_stop();
      if (pause) {
        // The host's bucket is held; the next slot waits the pause out.
        loop.pacing->back_off(host, *pause);
      } else if (const double delay = policy.delay_before(attempt + 1); delay > 0) {
        auto rest = loop.pacing->resting(host, delay);
        loop.pause(delay);
      }
      ++attempt;
    } catch (const TransferError& failure) {
      throw PageError(failure);
    }
  }
}

}  // namespace ks_sdk::net
