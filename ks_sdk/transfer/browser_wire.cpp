#include "ks_sdk/transfer/browser_wire.hpp"

#include "ks_sdk/clock.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/work.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>

namespace ks_sdk::transfer {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using browser::Browser;
using browser::BrowserError;

constexpr std::string_view REFUSED_PREFIX = "fetch:";

std::optional<std::string> decoded(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (got < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(got);
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// One file's body pieces, put by the link's reader and taken by the loop.
class BodyQueue : public std::enable_shared_from_this<BodyQueue> {
 public:
  explicit BodyQueue(asio::any_io_executor executor) : executor_(executor), signal_(executor) {}

  struct Piece {
    std::string data;
    bool end = false;
    std::optional<std::string> error;
  };

  // On the link's reader: waits while the queue is full, so the host is held back.
  void put(const Json& event) {
    Piece piece;
    if (const auto data = event.find("data"); data != event.end() && data->is_string())
      piece.data = data->get<std::string>();
    else if (const auto error = event.find("error"); error != event.end())
      piece.error = error->is_string() ? error->get<std::string>() : pytext::repr(*error);
    else
      piece.end = true;
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return dropped_ || bytes_ < BROWSER_BODY_LIMIT; });
      if (dropped_) return;
      bytes_ += piece.data.size();
      pieces_.push_back(std::move(piece));
    }
    asio::post(executor_, [self = shared_from_this()] { self->signal_.cancel(); });
  }

  // On the loop: the next piece, waiting at most `read` seconds for it.
  awaitable<Piece> take(const std::string& url, double read) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!pieces_.empty()) {
          Piece piece = std::move(pieces_.front());
          pieces_.pop_front();
          bytes_ -= piece.data.size();
          space_.notify_all();
          co_return piece;
        }
      }
      signal_.expires_after(real_duration(read));
      auto [error] = co_await signal_.async_wait(asio::as_tuple(use_awaitable));
      if (!error) {
        std::lock_guard lock(mutex_);
        if (pieces_.empty())
          throw TransientError("download.timeout",
                               failure_params(url, "no body piece within " + std::to_string(std::lround(read)) + " s"));
      }
    }
  }

  // Frees the reader and forgets what is queued.
  void drop() {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
      pieces_.clear();
      bytes_ = 0;
    }
    space_.notify_all();
  }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer signal_;  // the loop's; cancelled to say a piece came
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<Piece> pieces_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
};

class BrowserAnswer final : public Answer {
 public:
  BrowserAnswer(std::shared_ptr<Browser> browser, std::string stream, std::shared_ptr<BodyQueue> body, int status,
                HeaderMap headers, std::string url, double read)
      : browser_(std::move(browser)),
        stream_(std::move(stream)),
        body_(std::move(body)),
        status_(status),
        headers_(std::move(headers)),
        url_(std::move(url)),
        read_(read) {}
  ~BrowserAnswer() override { let_go(); }

  int status() const override { return status_; }
  const HeaderMap& headers() const override { return headers_; }
  const std::string& url() const override { return url_; }

  awaitable<std::optional<std::string>> next_chunk(std::size_t) override {
    if (ended_ || redirect()) co_return std::nullopt;
    for (;;) {
      BodyQueue::Piece piece = co_await body_->take(url_, read_);
      if (piece.error) {
        ended_ = true;
        throw TransientError("download.connection", failure_params(url_, *piece.error));
      }
      if (piece.end) {
        ended_ = true;
        co_return std::nullopt;
      }
      auto bytes = decoded(piece.data);
      if (!bytes) {
        ended_ = true;
        throw TransientError("download.connection", failure_params(url_, "the browser sent a body piece that is not base64"));
      }
      if (!bytes->empty()) co_return std::move(*bytes);
    }
  }

  awaitable<void> release() override {
    let_go();
    co_return;
  }

 private:
  bool redirect() const { return status_ >= 300 && status_ < 400; }
  void let_go() noexcept {
    if (released_) return;
    released_ = true;
    body_->drop();
    if (ended_ || redirect()) {
      try {
        browser_->done_with(stream_);
      } catch (...) {
      }
    } else {
      browser_->cancel(stream_);
    }
  }

  std::shared_ptr<Browser> browser_;
  std::string stream_;
  std::shared_ptr<BodyQueue> body_;
  int status_;
  HeaderMap headers_;
  std::string url_;
  double read_;
  bool ended_ = false;
  bool released_ = false;
};

}  // namespace

BrowserSource shell_browser_source() {
  const char* raw = std::getenv(std::string(browser::SOCKET_ENV).c_str());
  const std::string address = pytext::strip(raw == nullptr ? "" : raw);
  if (address.empty()) return nullptr;
  return [address] {
    auto started = std::make_shared<Browser>(std::nullopt, std::nullopt, address);
    started->start();
    return started;
  };
}

BrowserWire::BrowserWire(asio::any_io_executor executor, LazyPool& blocking, BrowserSource source,
                         bool owns)
    : executor_(executor), blocking_(blocking), source_(std::move(source)), owns_(owns) {}

BrowserWire::~BrowserWire() {
  std::shared_ptr<Browser> last;
  {
    std::lock_guard lock(starting_);
    last = std::move(current_);
  }
  if (!last || !owns_) return;
  try {
    last->stop();
  } catch (...) {
  }
}

std::shared_ptr<Browser> BrowserWire::browser() {
  std::lock_guard lock(starting_);
  if (!current_) current_ = source_();
  return current_;
}

void BrowserWire::forget(const std::shared_ptr<Browser>& lost) {
  {
    std::lock_guard lock(starting_);
    if (current_ != lost) return;
    current_.reset();
  }
  if (!owns_) return;
  try {
    lost->stop();
  } catch (...) {
  }
}

awaitable<std::unique_ptr<Answer>> BrowserWire::open(std::string url, RequestHeaders headers, double connect,
                                                     double read) {
  if (!source_) throw PermanentError("download.no_browser", failure_params(url, "the desktop shell is not running"));
  const std::string stream = "t-" + std::to_string(++streams_);
  auto body = std::make_shared<BodyQueue>(executor_);
  Json wanted = Json::object();
  for (const auto& [name, value] : headers) wanted[pytext::lower_ascii(name)] = value;
  struct Opened {
    std::shared_ptr<Browser> browser;
    Json ok;
  };
  auto ask = [this, url, stream, body, wanted, wait = connect + read]() -> awaitable<Opened> {
    std::shared_ptr<Browser> browser;
    try {
      browser = this->browser();
    } catch (const BrowserError& error) {
      throw PermanentError("download.no_browser", failure_params(url, error.what()));
    }
    auto reader = std::make_shared<const browser::BodyReader>([body](const Json& event) { body->put(event); });
    try {
      co_return Opened{browser, browser->fetch(url, stream, std::move(reader), wanted, wait)};
    } catch (const BrowserError& error) {
      const std::string text = error.what();
      if (text.rfind(REFUSED_PREFIX, 0) == 0)
        throw TransientError("download.connection", failure_params(url, pytext::strip(text.substr(REFUSED_PREFIX.size()))));
      forget(browser);
      throw PermanentError("download.no_browser", failure_params(url, text));
    }
  };
  Opened opened = co_await asio::co_spawn(blocking_.get_executor(), ask(), use_awaitable);
  const Json& ok = opened.ok;
  int status = 0;
  if (const auto found = ok.find("status"); found != ok.end() && found->is_number()) status = found->get<int>();
  HeaderMap answer_headers;
  if (const auto found = ok.find("headers"); found != ok.end() && found->is_object()) {
    for (const auto& [name, value] : found->items()) {
      if (value.is_array()) {
        std::string joined;
        for (const auto& part : value) joined += (joined.empty() ? "" : ", ") + (part.is_string() ? part.get<std::string>() : pytext::repr(part));
        answer_headers.add(name, joined);
      } else {
        answer_headers.add(name, value.is_string() ? value.get<std::string>() : pytext::repr(value));
      }
    }
  }
  std::string landed = url;
  if (const auto found = ok.find("url"); found != ok.end() && found->is_string() && !found->get<std::string>().empty())
    landed = found->get<std::string>();
  co_return std::make_unique<BrowserAnswer>(opened.browser, stream, body, status, std::move(answer_headers), landed,
                                            read);
}

}  // namespace ks_sdk::transfer
