#include "ks_sdk/transfer/probing.hpp"

#include "ks_sdk/transfer/loop.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/walls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <memory>

namespace ks_sdk::transfer {

namespace asio = boost::asio;
using asio::awaitable;

DownloadSettings probe_settings() {
  return DownloadSettings(8.0, 12.0, DEFAULT_CHUNK_SIZE, 5, RetryPolicy(2, 0.5, DEFAULT_FACTOR, 2.0, DEFAULT_JITTER, 3.0));
}

namespace {

std::optional<int> status_in(const Json& params) {
  const auto it = params.find("status");
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

Json headers_of(const TransferError* failure) {
  if (const auto* t = dynamic_cast<const TransientError*>(failure)) return t->headers();
  if (const auto* p = dynamic_cast<const PermanentError*>(failure)) return p->headers();
  return Json::object();
}

awaitable<void> one_look(TransferLoop& loop, const LookOptions& options, Look& out, int& running) {
  WorkOrder order;
  order.key = out.url;
  order.url = out.url;
  order.destination_root = std::filesystem::temp_directory_path();
  const std::string name = safe_file_name(name_in_address(out.url));
  order.relative_path = name.empty() ? "file" : name;
  order.transport = options.transport.is_object() ? options.transport : Json::object();
  order.known = options.known.is_object() ? options.known : Json::object();
  bool seen = false;
  OnHeaders decline = [&out, &seen](const HeadersView& view) -> awaitable<HeadersVerdict> {
    seen = true;
    out.final_url = view.url;
    out.status = view.status;
    out.headers = view.headers.to_json();
    out.content_type = view.content_type;
    out.content_length = view.content_length;
    out.name = view.relative_path;
    co_return Abort{};
  };
  try {
    co_await loop.fetch(order, decline, nullptr, leave_it_alone, &out.hops);
    if (!seen) {
      out.error_key = "download.unexpected";
      out.params = Json{{"detail", "no answer was seen"}, {"url", out.url}};
    }
  } catch (const TransferError& failure) {
    const TransferError* last = &failure;
    if (const auto* gave_up = dynamic_cast<const GaveUp*>(&failure); gave_up && gave_up->last())
      last = gave_up->last().get();
    out.error_key = failure.key();
    out.params = failure.params();
    if (!out.params.contains("detail")) out.params["detail"] = in_short(failure);
    out.status = status_in(failure.params());
    out.headers = headers_of(last);
    if (failure.params().contains("url") && failure.params()["url"].is_string())
      out.final_url = failure.params()["url"].get<std::string>();
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) {
      out.error_key = "download.unexpected";
      out.params = Json{{"detail", in_short(error)}, {"url", out.url}};
    } else {
      out.error_key = "download.timeout";
      out.params = Json{{"url", out.url}, {"detail", "the look ran out of time"}};
    }
  } catch (const std::exception& error) {
    out.error_key = "download.unexpected";
    out.params = Json{{"detail", in_short(error)}, {"url", out.url}};
  }
  --running;
}

}  // namespace

std::vector<Look> look(const std::vector<std::string>& urls, LookOptions options) {
  std::vector<Look> looks(urls.size());
  if (urls.empty()) return looks;
  const Clock* clock = options.clock ? options.clock : &system_clock();
  asio::io_context io;
  // Joined before the loop goes: the browser's questions finish onto it.
  LazyPool browsing{2};
  {
    TransferGates gates(options.policy, clock);
    // A walled host reaches the browser rung only when there is a browser:
    // a look without one tells the wall as it stands.
    const bool own_browser = !options.browser;
    BrowserSource source = own_browser ? shell_browser_source() : options.browser;
    Wires wires;
    std::optional<WireMemory> memory;
    if (source) {
      wires.plain = make_plain_wire(io.get_executor());
      wires.browser = std::make_unique<BrowserWire>(io.get_executor(), browsing, std::move(source), own_browser);
      memory.emplace(false, true);
    }
    TransferLoop loop(io.get_executor(), &gates, clock, options.settings ? *options.settings : probe_settings(),
                      wires.plain.get(), options.on_refusal, memory ? &*memory : nullptr,
                      memory ? &wires : nullptr);
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    int running = static_cast<int>(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      looks[i].url = urls[i];
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(io, one_look(loop, options, looks[i], running),
                     asio::bind_cancellation_slot(signals.back()->slot(), asio::detached));
    }
    // The budget, and a stop of the caller's context, end what still runs.
    auto watch = [&]() -> awaitable<void> {
      asio::steady_timer timer(io);
      const double until = clock->monotonic() + options.budget;
      while (running > 0) {
        if (clock->monotonic() >= until || (options.ctx && options.ctx->stopping())) {
          for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
          co_return;
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(io, watch(), asio::detached);
    io.run();
  }
  return looks;
}

}  // namespace ks_sdk::transfer
