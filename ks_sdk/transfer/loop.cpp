#include "ks_sdk/transfer/loop.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/retry.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ks_sdk::transfer {

namespace fs = std::filesystem;
using boost::asio::awaitable;

GaveUp::GaveUp(std::string key, Json params, std::shared_ptr<const TransferError> last, int attempts, int hops)
    : TransferError(std::move(key), std::move(params)), last_(std::move(last)), attempts_(attempts), hops_(hops) {}

std::optional<int> GaveUp::status() const {
  const auto it = params().find("status");
  if (it == params().end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

bool GaveUp::last_transient() const { return dynamic_cast<const TransientError*>(last_.get()) != nullptr; }

void GaveUp::raise() const { throw GaveUp(*this); }

std::unique_ptr<TransferError> GaveUp::clone() const { return std::make_unique<GaveUp>(*this); }

namespace {

[[noreturn]] void bad_url(const std::string& url, const std::string& detail) {
  throw GaveUp("download.bad_url", Json{{"url", url}, {"detail", detail}});
}

// Remembers the partial file an attempt reported, so the next attempt can
// continue it, and passes both calls on.
class Remembering final : public TransferObserver {
 public:
  explicit Remembering(TransferObserver* inner) : inner_(inner) {}
  void part_started(const std::string& key, const fs::path& part_path, const std::optional<Json>& resume,
                    std::int64_t resumed_from) override {
    part = part_path;
    this->resume = resume;
    if (inner_) inner_->part_started(key, part_path, resume, resumed_from);
  }
  void progress(const std::string& key, std::int64_t downloaded, std::optional<std::int64_t> total) override {
    if (inner_) inner_->progress(key, downloaded, total);
  }
  // The host's slot goes back as soon as the server is done with the file:
  // writing it to the disk holds no connection.
  void body_read(const std::string& key) override {
    if (slot != nullptr) slot->release();
    if (inner_) inner_->body_read(key);
  }
  std::optional<fs::path> part;
  std::optional<Json> resume;
  TransferGates::Slot* slot = nullptr;

 private:
  TransferObserver* inner_;
};

std::optional<int> status_of(const TransferError& failure) {
  const auto it = failure.params().find("status");
  if (it == failure.params().end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

Json failure_headers(const TransferError& failure) {
  if (const auto* t = dynamic_cast<const TransientError*>(&failure)) return t->headers();
  if (const auto* p = dynamic_cast<const PermanentError*>(&failure)) return p->headers();
  return Json::object();
}

}  // namespace

std::string checked_host(const std::string& url) {
  // One split serves the scheme check and the host: this runs for every file.
  std::optional<AddressParts> parts;
  try {
    parts = split_address(url);
  } catch (const std::exception& error) {
    bad_url(url, error.what());
  }
  const std::string scheme = pytext::lower_ascii(parts->scheme);
  if (scheme != "http" && scheme != "https") {
    bad_url(url, "unsupported address scheme '" + scheme + "'");
  }
  try {
    return host_of(*parts, url);
  } catch (const std::exception& error) {
    bad_url(url, error.what());
  }
}

TransferLoop::TransferLoop(boost::asio::any_io_executor executor, TransferGates* gates, const Clock* clock,
                           std::optional<DownloadSettings> settings, Wire* wire, OnRefusal on_refusal,
                           WireMemory* memory, Wires* wires, FileDesk* desk)
    : clock_(clock ? clock : &system_clock()),
      own_gates_(gates ? nullptr : std::make_unique<TransferGates>(std::nullopt, clock_)),
      gates_(gates ? gates : own_gates_.get()),
      settings_(settings ? *settings : DownloadSettings()),
      own_wire_(wire ? nullptr : make_plain_wire(executor)),
      wire_(wire ? wire : own_wire_.get()),
      on_refusal_(std::move(on_refusal)),
      memory_(memory),
      wires_(wires),
      desk_(desk) {}

Wire& TransferLoop::wire_for(const std::string& host) {
  if (memory_ && wires_) {
    const WireKind kind = memory_->wire_for_host(host);
    if (kind == WireKind::second && wires_->second) return *wires_->second;
    if (kind == WireKind::browser && wires_->browser) return *wires_->browser;
    if (wires_->plain) return *wires_->plain;
  }
  return *wire_;
}

awaitable<void> TransferLoop::retune(int overall, int host_default) {
  co_await gates_->retune(overall, host_default);
}

awaitable<LoopOutcome> TransferLoop::fetch(WorkOrder order, OnHeaders on_headers, TransferObserver* observer,
                                           WhatAbout what_about, int* hops_seen) {
  // Kept only once the first redirect moves the order on.
  std::string first_url;
  const RetryPolicy& policy = settings_.retry();
  Remembering remember(observer);
  WorkOrder current = std::move(order);
  int attempt = 1;
  int hops = 0;
  std::string host = checked_host(current.url);

  for (;;) {
    std::optional<AttemptOutcome> outcome;
    std::shared_ptr<const TransferError> failure;
    WireKind used = WireKind::plain;
    {
      auto slot = co_await gates_->slot(host);
      if (memory_ && wires_) used = memory_->wire_for_host(host);
      remember.slot = &slot;
      try {
        Wire& wire = wire_for(host);
        outcome = co_await attempt_order(wire, current, settings_, on_headers, &remember, what_about, desk_);
      } catch (const TransferError& error) {
        failure = error.clone();
      } catch (...) {
        remember.slot = nullptr;
        throw;
      }
      remember.slot = nullptr;
    }

    if (outcome) {
      gates_->answered(host);
      if (auto* completed = std::get_if<Completed>(&*outcome)) co_return std::move(*completed);
      if (auto* filtered = std::get_if<Filtered>(&*outcome)) co_return std::move(*filtered);
      auto& hop = std::get<Redirected>(*outcome);
      ++hops;
      if (hops_seen) *hops_seen = hops;
      if (hops == 1) first_url = std::move(current.url);
      if (hops > settings_.max_redirects()) {
        throw GaveUp("download.too_many_redirects", Json{{"hops", hops}, {"url", first_url}}, nullptr, attempt,
                     hops);
      }
      current.url = std::move(hop.url);
      if (hop.drop_cookies) current.transport = without_credentials(current.transport);
      host = checked_host(current.url);
      continue;
    }

    // A refusal or a failure to reach the server.
    const bool transient = dynamic_cast<const TransientError*>(failure.get()) != nullptr;
    const bool permanent = dynamic_cast<const PermanentError*>(failure.get()) != nullptr;
    if (!transient && !permanent) throw GaveUp(failure->key(), failure->params(), failure, attempt, hops);
    // A wall in front of the site: another client, not another attempt.
    if (memory_ && wires_ && is_walled(*failure)) {
      const WireKind now = memory_->wire_for_host(host);
      // Another file of the host met the wall first and moved it meanwhile:
      // this one follows at once.
      if (static_cast<int>(now) > static_cast<int>(used)) continue;
      const auto next = memory_->above(now);
      const bool reachable = next && (*next != WireKind::second || wires_->second) &&
                             (*next != WireKind::browser || wires_->browser);
      if (reachable && memory_->remember(current.url, *next, status_of(*failure))) {
        if (on_move_) on_move_(host, *next);
        continue;
      }
    }
    std::optional<double> pause;
    if (transient) pause = static_cast<const TransientError&>(*failure).retry_after();
    const auto status = status_of(*failure);
    if (status == RATE_LIMITED && !pause) pause = DEFAULT_RATE_LIMIT_PAUSE;

    RefusalVerdict verdict = transient ? RefusalVerdict(Retry{}) : RefusalVerdict(GiveUp{});
    if (status && on_refusal_) {
      RefusalView view;
      view.key = current.key;
      view.url = failure->params().value("url", current.url);
      view.status = *status;
      view.headers = failure_headers(*failure);
      view.retry_after = pause;
      view.attempt = attempt;
      view.transient = transient;
      view.answering = gates_->answering(host);
      view.known = current.known;
      verdict = co_await on_refusal_(view);
    }

    auto give_up = [&](const std::optional<std::string>& reason) {
      return GaveUp(reason && !reason->empty() ? *reason : failure->key(), failure->params(), failure, attempt, hops);
    };
    if (const auto* stop = std::get_if<GiveUp>(&verdict)) throw give_up(stop->reason_key);
    bool hold_host = false;
    std::optional<double> wait_for;
    if (const auto* hold = std::get_if<Hold>(&verdict)) {
      pause = std::isnan(hold->seconds) ? 0.0 : hold->seconds;
      hold_host = true;
    } else {
      const auto& retry = std::get<Retry>(verdict);
      if (retry.after && !std::isnan(*retry.after)) wait_for = bounded_server_delay(*retry.after);
      // A pause the server named after a rate limit or an overload holds
      // every file of the host, not only this one.
      hold_host = pause && (status == RATE_LIMITED || status == 503);
    }
    if (policy.exhausted(attempt) || !policy.worth_waiting(pause)) throw give_up(std::nullopt);

    // The next attempt continues the partial file while it is still there.
    if (remember.part) {
      std::error_code ignored;
      if (fs::exists(*remember.part, ignored)) {
        // Relative to the root the desk resolved, as the part's own path is.
        current.part_path = desk_ != nullptr && current.destination_root == desk_->root()
                                ? desk_->announced(*remember.part)
                                : remember.part->lexically_relative(current.destination_root).generic_string();
        current.resume = remember.resume;
      }
    }

    if (hold_host) {
      co_await gates_->back_off(host, *pause);
    } else {
      const double delay = wait_for ? *wait_for : policy.delay_before(attempt + 1, pause);
      auto rest = gates_->resting(host, delay);
      co_await clock_->sleep(delay);
    }
    ++attempt;
  }
}

}  // namespace ks_sdk::transfer
