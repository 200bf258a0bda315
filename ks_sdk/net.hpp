#pragma once
// The plugin-side page reader: one blocking call that reads a page politely
// (the one User-Agent, the server's pauses honoured, redirects followed hop
// by hop through each host's gates) into memory, up to a limit. Any plugin
// thread may call it; the bytes move on the reader's own event-loop thread.
//
// Admission goes through a `Pacing`: a pump lends its own, so pages and files
// share one set of gates; without one the reader paces itself with gates of
// its own on its own loop, so pages are still spaced and limited per host.

#include "ks_sdk/clock.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/gates.hpp"
#include "ks_sdk/transfer/settings.hpp"
#include "ks_sdk/transfer/walls.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ks_sdk::net {

// The most body bytes one page may bring into memory.
inline constexpr std::size_t PAGE_LIMIT = std::size_t{32} * 1024 * 1024;

// Admission and pauses for blocking callers; every member may be called from
// any thread except the event loop the pacing itself runs on.
class Pacing {
 public:
  // Lets go of what it holds when destroyed.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~Pacing() = default;
  // Blocks until one request to `host` may go out. While it waits it polls
  // `stopping` (when given) and, once that says true, gives up the wait and
  // throws Stopped, so a stop is not held up by a server's long pause.
  virtual std::unique_ptr<Hold> slot(const std::string& host, const std::function<bool()>& stopping = {}) = 0;
  // Holds the host's bucket for `seconds`; answers the seconds it is held.
  virtual double back_off(const std::string& host, double seconds) = 0;
  // Shows, while held, that a request to `host` waits out `seconds`.
  virtual std::unique_ptr<Hold> resting(const std::string& host, double seconds) = 0;
  // Narrows the host's bucket for the life of the gates (fewer connections,
  // a longer interval, never wider); answers its limits from then on.
  virtual transfer::HostLimits tighten(const std::string& host, std::optional<int> connections,
                                       std::optional<double> min_interval) = 0;
};

// A Pacing over gates that live on `executor`'s loop. The gates must outlive
// it, and the loop must keep running while any Hold exists.
std::shared_ptr<Pacing> gates_pacing(transfer::TransferGates& gates, boost::asio::any_io_executor executor);

struct Page {
  std::string url;        // the address asked for
  std::string final_url;  // the address that answered, after redirects
  int status = 0;
  transfer::HeaderMap headers;
  std::string content;
  // The charset named by "content-type", lower-cased, if any.
  std::optional<std::string> charset() const;
};

// The final failure of a page read: the last failure's key and parameters;
// the message is in_short of that failure.
class PageError : public std::runtime_error {
 public:
  PageError(const TransferError& last);
  PageError(std::string key, Json params, const std::string& message);
  const std::string& key() const noexcept { return key_; }
  const Json& params() const noexcept { return params_; }

 private:
  std::string key_;
  Json params_;
};

struct PageReaderOptions {
  std::shared_ptr<Pacing> pacing;  // none: the reader's own gates
  transfer::DownloadSettings settings = transfer::DownloadSettings();
  std::shared_ptr<transfer::WireMemory> memory;  // none: one of its own, kept in memory
  std::size_t max_bytes = PAGE_LIMIT;
  const Clock* clock = nullptr;  // none: the process clock
  // Polled between hops and before each retry; true raises Stopped.
  std::function<bool()> stopping;
  // Opens the clients on the reader's loop; new_wires when empty.
  std::function<transfer::Wires(boost::asio::any_io_executor)> wires;
};

class PageReader {
 public:
  PageReader();
  explicit PageReader(PageReaderOptions options);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // Reads one page, blocking the calling thread. `headers` are the plugin's
  // (reserved names dropped; CR, LF or NUL refused as "download.bad_request").
  // Throws PageError, or Stopped when `stopping` said so.
  Page get(const std::string& url, const transfer::RequestHeaders& headers = {});

  const transfer::WireMemory& memory() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace ks_sdk::net
