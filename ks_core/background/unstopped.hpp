#pragma once
// A completion token for awaiting work spawned elsewhere out of reach of the
// awaiter's cancellation. This Asio ends the process (or calls a handler
// already gone) when a spawned turn that never left its thread is cancelled
// from its awaiter, as the turn's end is handed back; awaited this way, the
// turn runs to its end and the awaiter hears of a cancellation at its next
// step.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ks_core::background {

inline auto unstopped() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

}  // namespace ks_core::background
