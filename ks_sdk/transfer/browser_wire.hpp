#pragma once
// Files through a browser: the top rung of the transfer's clients, for hosts
// that let only a browser in. The browser is the run's own (a callable a
// plugin hands the pump) or the desktop shell's behind KS_BROWSER_SOCKET,
// started at the first file that needs it. Its questions run on a thread of
// the transfer's own, never on the loop; its body pieces are queued by the
// link's reader and pulled by the loop.

#include "ks_sdk/browser.hpp"
#include "ks_sdk/transfer/lazy_pool.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ks_sdk::transfer {

// Gives a started browser; throws browser::BrowserError when none can be had.
// Called on a thread that may block.
using BrowserSource = std::function<std::shared_ptr<browser::Browser>()>;

// How many bytes of body a file may have queued before the link's reader
// waits, so that the host's pipe or socket pushes back.
inline constexpr std::size_t BROWSER_BODY_LIMIT = 4 * 1024 * 1024;

// The shell's browser at KS_BROWSER_SOCKET, or an empty source when the
// variable is blank.
BrowserSource shell_browser_source();

class BrowserWire final : public Wire {
 public:
  // `source` empty: every file fails "download.no_browser". Questions run on
  // `blocking`, which must outlive the wire. With `owns`, the browser the
  // source gave is stopped when the wire goes (a plugin's own is not).
  BrowserWire(boost::asio::any_io_executor executor, LazyPool& blocking, BrowserSource source,
              bool owns = true);
  ~BrowserWire() override;

  boost::asio::awaitable<std::unique_ptr<Answer>> open(std::string url, RequestHeaders headers, double connect,
                                                       double read) override;
  bool available() const { return static_cast<bool>(source_); }

 private:
  std::shared_ptr<browser::Browser> browser();
  void forget(const std::shared_ptr<browser::Browser>& lost);

  boost::asio::any_io_executor executor_;
  LazyPool& blocking_;
  BrowserSource source_;
  bool owns_;
  std::mutex starting_;
  std::shared_ptr<browser::Browser> current_;
  std::atomic<std::uint64_t> streams_{0};
};

}  // namespace ks_sdk::transfer
