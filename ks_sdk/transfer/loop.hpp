#pragma once
// One file to completion: attempt after attempt through the host's gates,
// with the retry schedule's waits (shown as rests), the server's pauses
// (held on the whole bucket), and redirects followed hop by hop, each hop
// through the gates of the host it leads to. Everything runs as coroutines on
// the one event loop the gates and the wire belong to.

#include "ks_sdk/clock.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/refusals.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/gates.hpp"
#include "ks_sdk/transfer/settings.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/walls.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ks_sdk::transfer {

// A file's terminal failure: the key and parameters of the failure that
// ended it, neither transient nor permanent.
class GaveUp : public TransferError {
 public:
  GaveUp(std::string key, Json params, std::shared_ptr<const TransferError> last = nullptr, int attempts = 0,
         int hops = 0);
  // The failure that ended the file, when one did.
  const std::shared_ptr<const TransferError>& last() const noexcept { return last_; }
  int attempts() const noexcept { return attempts_; }
  int hops() const noexcept { return hops_; }
  // The last failure's HTTP status, when a server answered.
  std::optional<int> status() const;
  bool last_transient() const;
  [[noreturn]] void raise() const override;
  std::unique_ptr<TransferError> clone() const override;

 private:
  std::shared_ptr<const TransferError> last_;
  int attempts_;
  int hops_;
};

using LoopOutcome = std::variant<Completed, Filtered>;

class TransferLoop {
 public:
  // `gates` null makes gates of the loop's own on `clock` (null: the
  // process clock); `wire` null makes a plain client on `executor`. With
  // `memory` and `wires`, each host gets the client the memory says it
  // needs, and a wall moves it one rung up (without spending an attempt).
  // With a `desk`, every attempt does its file-system work through it. What
  // is handed in must outlive the loop.
  TransferLoop(boost::asio::any_io_executor executor, TransferGates* gates = nullptr, const Clock* clock = nullptr,
               std::optional<DownloadSettings> settings = std::nullopt, Wire* wire = nullptr,
               OnRefusal on_refusal = nullptr, WireMemory* memory = nullptr, Wires* wires = nullptr,
               FileDesk* desk = nullptr);
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  TransferGates& gates() noexcept { return *gates_; }
  // Told, on the loop's thread, each time a wall moves a host one rung up.
  void on_move(std::function<void(const std::string& host, WireKind to)> told) { on_move_ = std::move(told); }
  Wire& wire() noexcept { return *wire_; }
  const DownloadSettings& settings() const noexcept { return settings_; }

  boost::asio::awaitable<void> retune(int overall, int host_default);

  // Completed or Filtered, or throws GaveUp. Errors that are no transfer
  // failure (the file system's, a hook's) and cancellation pass through.
  // `hops`, when given, counts the redirects followed as they are.
  boost::asio::awaitable<LoopOutcome> fetch(WorkOrder order, OnHeaders on_headers = always_download,
                                            TransferObserver* observer = nullptr,
                                            WhatAbout what_about = leave_it_alone, int* hops = nullptr);

 private:
  const Clock* clock_;
  std::unique_ptr<TransferGates> own_gates_;
  TransferGates* gates_;
  DownloadSettings settings_;
  std::unique_ptr<Wire> own_wire_;
  Wire* wire_;
  OnRefusal on_refusal_;
  WireMemory* memory_;
  Wires* wires_;
  FileDesk* desk_;
  std::function<void(const std::string& host, WireKind to)> on_move_;
  Wire& wire_for(const std::string& host);
};

// The host of an address the loop may fetch, or GaveUp "download.bad_url":
// http and https only, and a host there must be.
std::string checked_host(const std::string& url);

}  // namespace ks_sdk::transfer
