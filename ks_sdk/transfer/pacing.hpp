#pragma once
// An event loop with a set of gates and a client on it, for blocking code
// that must pass the gates too (the page reader). A pump lends its own, so
// pages and files of one run share one set of gates; otherwise a private
// one runs on a thread of its own.

#include "ks_sdk/transfer/gates.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace ks_sdk::transfer {

class Pacing {
 public:
  virtual ~Pacing() = default;
  // Starts the loop's thread when it is not running; the executor stays
  // valid while the Pacing lives.
  virtual boost::asio::any_io_executor executor() = 0;
  // Used only on the loop.
  virtual TransferGates& gates() = 0;
  virtual Wire& wire() = 0;
};

// Default gates and a plain client on a private thread.
std::shared_ptr<Pacing> private_pacing();

}  // namespace ks_sdk::transfer
