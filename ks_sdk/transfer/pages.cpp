/*
 * Fetches whole pages for blocking callers by way of an event loop. PageReader::get starts
 * read_page on the loop of its Pacing and waits for the result, so gates and wire are used on the
 * loop alone. Each round of read_page makes one request and ends in a page, a further address or a
 * failure; a redirect is followed at once, a transient failure after a pause. Where no Pacing is
 * lent, a private one runs a loop on its own thread.
 */
#include "ks_sdk/transfer/pages.hpp"

#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/loop.hpp"
#include "ks_sdk/transfer/retry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

namespace ks_sdk::transfer {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

class PrivatePacing final : public Pacing {
 public:
  PrivatePacing() : guard_(io_.get_executor()), wire_(make_plain_wire(io_.get_executor())) {
    // Started in the body, when all members exist, so the loop cannot meet a half-built object.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ks-pages");
      io_.run();
    });
  }
  ~PrivatePacing() override {
    guard_.reset();
    // stop() makes run() return without waiting for pending work; the join then comes before any
    // member is destroyed.
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() override { return io_.get_executor(); }
  TransferGates& gates() override { return gates_; }
  Wire& wire() override { return *wire_; }

 private:
  // Declared first because the guard and the wire are built from its executor, and so destroyed
  // last.
  asio::io_context io_;
  // Keeps run() from returning while there is nothing to do between pages.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  TransferGates gates_;
  std::unique_ptr<Wire> wire_;
  std::thread thread_;
};

std::optional<int> status_of(const TransferError& failure) {
  const auto it = failure.params().find("status");
  // A failure without a whole-number status gives nullopt, which equals none of the statuses
  // compared later.
  if (it == failure.params().end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// url and transport are copied into the coroutine; the references and ctx stay valid because get()
// blocks until it has finished.
awaitable<Page> read_page(Pacing& pacing, const DownloadSettings& settings, std::size_t max_bytes,
                          const ProbeContext* ctx, std::string url, Json transport) {
  TransferGates& gates = pacing.gates();
  Wire& wire = pacing.wire();
  const RetryPolicy& policy = settings.retry();
  const Clock& clock = gates.clock();
  const std::size_t chunk = static_cast<std::size_t>(settings.chunk_size());
  std::string current = url;
  // Redirects and failures are counted apart, so a hop uses up no attempt. Neither count is reset,
  // and a retry goes to the current address, not back to the first.
  int attempt = 1;
  int hops = 0;
  for (;;) {
    if (ctx && ctx->stopping()) throw Stopped();
    const std::string host = checked_host(current);
    // These carry the outcome out of the block below. The slot is given back at its end, before
    // any pause, and the pause cannot sit in the catch, where co_await is not allowed.
    std::shared_ptr<const TransferError> failure;
    std::optional<std::string> next;
    std::optional<Page> page;
    {
      auto slot = co_await gates.slot(host);
      try {
        WorkOrder order;
        order.key = url;
        order.url = current;
        order.transport = transport;
        auto answer = co_await wire.open(current, attempt_steps::request_headers(order, 0),
                                         settings.applied_connect_timeout(), settings.applied_read_timeout());
        const int status = answer->status();
        if (attempt_steps::is_redirect(status)) {
          // Copied before the release, since the redirect is worked out after it.
          const HeaderMap headers = answer->headers();
          const std::string at = answer->url();
          co_await answer->release();
          gates.answered(host);
          const Redirected hop = attempt_steps::redirect(order, at, status, headers);
          next = hop.url;
          // Changes the coroutine's own copy, so later hops and retries go without the credentials
          // too.
          if (hop.drop_cookies) transport = without_credentials(transport);
        } else if (status >= 400) {
          const HeaderMap headers = answer->headers();
          const std::string at = answer->url();
          co_await answer->release();
          attempt_steps::raise_for_status(status, at, headers);
        } else {
          Page out;
          out.url = url;
          out.final_url = answer->url();
          out.status = status;
          out.headers = answer->headers();
          while (auto piece = co_await answer->next_chunk(chunk)) {
            out.content += *piece;
            // Checked after each piece is added: a page of exactly max_bytes passes, and the
            // buffer may exceed the limit by one piece before the read ends.
            if (out.content.size() > max_bytes) {
              co_await answer->release();
              throw PermanentError("download.connection",
                                   Json{{"url", current},
                                        {"detail", "page larger than " + std::to_string(max_bytes) + " bytes"}});
            }
          }
          co_await answer->release();
          gates.answered(host);
          page = std::move(out);
        }
      } catch (const TransferError& error) {
        failure = error.clone();
      }
    }
    if (page) co_return std::move(*page);
    if (next) {
      ++hops;
      // With a limit of 5 the fifth hop is followed and the sixth throws. This is outside the try,
      // so it ends the read without a retry.
      if (hops > settings.max_redirects())
        throw GaveUp("download.too_many_redirects", Json{{"hops", hops}, {"url", url}});
      current = *next;
      continue;
    }
    const auto* transient = dynamic_cast<const TransientError*>(failure.get());
    std::optional<double> pause = transient ? transient->retry_after() : std::nullopt;
    const auto status = status_of(*failure);
    if (status == RATE_LIMITED && !pause) pause = DEFAULT_RATE_LIMIT_PAUSE;
    // raise() ends the read, so past this line the failure is transient, attempts remain and the
    // pause is worth waiting for.
    if (!transient || policy.exhausted(attempt) || !policy.worth_waiting(pause)) failure->raise();
    if (ctx && ctx->stopping()) throw Stopped();
    // A pause after these statuses goes through the host's gates; other failures sleep here by the
    // policy's delay.
    if (pause && (status == RATE_LIMITED || status == 503)) {
      co_await gates.back_off(host, *pause);
    } else {
      // Takes the number of the coming attempt: 2 after the first failure.
      const double delay = policy.delay_before(attempt + 1, pause);
      // Held in a named variable so that it lasts through the sleep.
      auto rest = gates.resting(host, delay);
      if (delay > 0) co_await clock.sleep(delay);
    }
    ++attempt;
  }
}

}  // namespace

std::shared_ptr<Pacing> private_pacing() { return std::make_shared<PrivatePacing>(); }

// ctx is kept as a bare pointer and must outlive the reader; with null, stopping is not checked.
PageReader::PageReader(std::shared_ptr<Pacing> pacing, std::optional<DownloadSettings> settings,
                       std::size_t max_bytes, const ProbeContext* ctx)
    : pacing_(pacing ? std::move(pacing) : private_pacing()),
      settings_(settings ? *settings : DownloadSettings()),
      max_bytes_(max_bytes),
      ctx_(ctx) {}

Page PageReader::get(const std::string& url, const Json& transport) {
  try {
    // Blocks the calling thread, so it must not be called from the loop's own thread, which could
    // then not run the coroutine.
    return asio::co_spawn(pacing_->executor(),
                          read_page(*pacing_, settings_, max_bytes_, ctx_, url,
                                    transport.is_object() ? transport : Json::object()),
                          asio::use_future)
        .get();
  } catch (const TransferError& failure) {
    throw PageError(failure.key(), failure.params(), in_short(failure));
  }
}

}  // namespace ks_sdk::transfer
