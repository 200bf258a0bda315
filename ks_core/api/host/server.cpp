#include "ks_core/api/host/server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <list>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ks_core/api/host/app.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/pool.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/token.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/mcp/listen.hpp"
#include "ks_core/parent.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view NOT_LOOPBACK_TAIL = ": only loopback is allowed until authentication exists";

// Whether the unread rest of a request head, `raw`, declares a Content-Length
// of digits alone. Beast refuses one too long for any number like one that
// is no number, and leaves the field it refused at the start of what it has
// not read; the first is a body over every limit, and is refused as one.
bool declares_digits_only_length(std::string_view raw) {
  raw = raw.substr(0, raw.find("\r\n\r\n"));
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const std::size_t end = raw.find("\r\n", start);
    const std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? end : end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}
// Cookies of every other local web app travel to the core too (they are not
// kept apart by port), so headers get more room than Beast's 8 KiB.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr auto IDLE_TIMEOUT = 60s;
// A connection gets this long for a whole request head, the first one and
// each one after on a kept-alive connection; one that dawdles holds a
// descriptor and a place among the connections for nothing.
constexpr auto HEAD_TIMEOUT = 10s;
// How long, and for how many bytes, a refused request's body is let in and
// dropped before its connection closes: as much as the largest body a route
// takes, so a client that sends one whole before it reads still reads why.
constexpr auto LINGER = 1s;
constexpr std::size_t LINGER_BYTES = SERVER_BODY_LIMIT;
// Connections held at once: a browser, its event stream and a few scripts
// need tens; the cap only has to keep idle ones from crowding out the rest.
constexpr std::size_t MAX_CONNECTIONS = 1024;
// Descriptors kept for what the core itself opens (databases, logs, workers'
// pipes, files being served), whatever the connections do.
constexpr std::size_t FD_RESERVE_MIN = 64;
// A failing accept waits before it tries again, longer each time up to the
// ceiling, so a lack of descriptors neither spins nor floods the log.
constexpr auto ACCEPT_PAUSE_FIRST = 50ms;
constexpr auto ACCEPT_PAUSE_MAX = 1s;
// The most one write of an answer body hands the socket at once.
constexpr std::size_t WRITE_PIECE = 256 * 1024;
constexpr auto EXIT_POLL = 100ms;
// Requests in flight get this long to finish once a shutdown is asked.
constexpr auto DRAIN_GRACE = 5s;

std::shared_ptr<spdlog::logger> log() { return logs::logger("ks_core.api.server"); }

template <class Body>
void fill_header(http::response<Body>& out, const Response& response, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
}

bool status_has_no_body(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

struct Connection {
  beast::tcp_stream* stream = nullptr;
  // Cancelled when the server stops, which ends a streamed body.
  asio::steady_timer* closing = nullptr;
  // Cancels whatever the connection's handler awaits once the drain grace is over.
  std::shared_ptr<asio::cancellation_signal> cancel;
  bool busy = false;
  // Since when it has waited for a request head (meaningful while not busy).
  std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  // Closed to make room; it leaves the list once its session notices.
  bool evicted = false;
};

// How many connections the server holds at once under the descriptor limit
// in force: below it by a reserve for the core's own descriptors.
std::size_t connection_cap() {
  rlimit limit{};
  std::size_t descriptors = MAX_CONNECTIONS * 2;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(FD_RESERVE_MIN, descriptors / 4);
  const std::size_t room = descriptors > reserve ? descriptors - reserve : 1;
  return std::clamp<std::size_t>(room, 1, MAX_CONNECTIONS);
}

// Completes when the client closes its end (or the connection fails); what
// it sends meanwhile is dropped. Raced with a streamed body's wait.
asio::awaitable<void> until_client_leaves(tcp::socket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

template <class Head>
Request request_of(const Head& head, std::string body) {
  HeaderList headers;
  for (const auto& field : head) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return Request::make(std::string(head.method_string()), std::string(head.target()), std::move(headers),
                       std::move(body));
}

template <class Head>
void log_access(const std::string& client, const Head& head, const Response& response) {
  // The path alone: a query may carry the access token.
  const auto target = head.target();
  const std::string_view path(target.data(), std::min(target.size(), target.find('?')));
  logs::logger("ks_core.api.access")
      ->info("{} - \"{} {} HTTP/{}.{}\" {}", client, std::string_view(head.method_string()), path,
             head.version() / 10, head.version() % 10, response.status);
}

class HttpServer {
 public:
  HttpServer(asio::io_context& io, App& app, std::string host, int port, fs::path install_dir,
             std::shared_ptr<std::atomic<bool>> should_exit, std::function<void(int)> bound)
      : io_(io),
        app_(app),
        host_(std::move(host)),
        port_(port),
        bound_(std::move(bound)),
        install_dir_(std::move(install_dir)),
        should_exit_(std::move(should_exit)),
        acceptor_(io),
        signals_(io, SIGINT, SIGTERM),
        room_(io, asio::steady_timer::time_point::max()),
        cap_(connection_cap()) {}

  asio::awaitable<void> run() {
    std::exception_ptr failed;
    try {
      // The port before the start-up: a start that cannot serve must leave
      // what the next start restores (the saved queue) as it found it.
      bind();
      co_await app_.startup();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      // What the start-up began (the updaters' tasks above all) ends on this
      // loop, while it still exists, before the error leaves.
      co_await app_.shutdown();
      std::rethrow_exception(failed);
    }
    watch_signals();
    announce();
    asio::co_spawn(io_, accept_loop(), asio::detached);

    asio::steady_timer tick(io_);
    while (!should_exit_->load()) {
      tick.expires_after(EXIT_POLL);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await shutdown();
  }

 private:
  void bind() {
    // The name "localhost" is taken as the loopback address itself: what a
    // hosts file says it means must not decide where the core listens.
    const std::string literal = host_ == "localhost" ? "127.0.0.1" : host_;
    beast::error_code ec;
    const auto address = asio::ip::make_address(literal, ec);
    if (ec) throw std::runtime_error("cannot listen on " + host_ + ": " + ec.message());
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::runtime_error("cannot listen on " + host_ + " port " + std::to_string(port_) + ": " + ec.message());
    }
    bound_port_ = acceptor_.local_endpoint().port();
    bound_host_ = acceptor_.local_endpoint().address().to_string();
    if (port_ == 0) app_.guard().bound_to(bound_port_);
    log()->info("listening on {} port {}", host_, bound_port_);
    if (bound_) bound_(bound_port_);
  }

  void announce() {
    try {
      mcp::listen::announce(install_dir_, bound_port_, bound_host_);
    } catch (const std::system_error& error) {
      log()->warn("core-listen not written; AI apps will see the program as not running: {}", error.what());
    }
  }

  void watch_signals() {
    signals_.async_wait([this](const beast::error_code& ec, int) {
      if (ec) return;
      if (should_exit_->exchange(true)) {
        force_close();  // asked twice: stop waiting for requests in flight
        return;
      }
      watch_signals();
    });
  }

  asio::awaitable<void> accept_loop() {
    int failures = 0;
    std::chrono::milliseconds pause_for = ACCEPT_PAUSE_FIRST;
    for (;;) {
      // Over the cap with nobody to let go: the next connection waits in the
      // listen queue until one of those held ends or goes idle.
      while (live_ > cap_ && !make_room()) {
        room_.expires_at(asio::steady_timer::time_point::max());
        co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!acceptor_.is_open()) co_return;
      }
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors, say: one line for the burst, and a pause that
        // grows while it lasts rather than a spin.
        if (failures++ == 0) log()->warn("accepting a connection failed: {}", ec.message());
        asio::steady_timer pause(io_, pause_for);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        pause_for = std::min<std::chrono::milliseconds>(pause_for * 2, ACCEPT_PAUSE_MAX);
        continue;
      }
      if (failures > 0) {
        log()->info("accepting connections again after {} failed attempts", failures);
        failures = 0;
        pause_for = ACCEPT_PAUSE_FIRST;
      }
      // Counted at once: the session itself starts only on a later turn.
      ++live_;
      if (live_ > cap_) make_room();
      auto cancel = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(io_, session(std::move(socket), cancel),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<asio::cancellation_signal> cancel) {
    beast::tcp_stream stream(std::move(socket));
    beast::error_code ignored;
    const auto peer = stream.socket().remote_endpoint(ignored);
    const std::string client = peer.address().to_string() + ":" + std::to_string(peer.port());
    asio::steady_timer closing(io_, asio::steady_timer::time_point::max());
    auto self = connections_.insert(connections_.end(), Connection{&stream, &closing, std::move(cancel)});
    beast::flat_buffer buffer;
    try {
      while (!stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(SERVER_BODY_LIMIT);
        parser.header_limit(HEADER_LIMIT);
        stream.expires_after(HEAD_TIMEOUT);
        self->busy = false;
        self->waiting_since = std::chrono::steady_clock::now();
        room_.cancel();  // an accept held up at the cap may now let this one go
        auto [read_error, got] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (!read_error && !parser.is_done()) {
          self->busy = true;
          const auto& head = parser.get();
          // The guard decides from the head alone: a request it refuses gets
          // its answer before a byte of its body is read, and the connection
          // closes rather than read the body it would have to skip.
          if (auto refused = app_.guard().check(request_of(head, {}))) {
            log_access(client, head, *refused);
            if (co_await write(stream, *refused, head.version(), false, head.method() == http::verb::head, nullptr))
              co_await linger(stream);
            break;
          }
          // The route decides how much body it takes: a length over it is
          // refused before a byte of the body is read, and a body without a
          // usable length is read no further than one byte past it.
          stream.expires_after(IDLE_TIMEOUT);
          const auto method = head.method_string();
          const auto target = head.target();
          const std::size_t limit =
              app_.body_limit({method.data(), method.size()}, {target.data(), target.size()});
          if (const auto length = parser.content_length(); length && *length > limit) {
            if (co_await refuse_unreadable(stream, http::error::body_limit)) co_await linger(stream);
            break;
          }
          parser.body_limit(limit);
          if (auto expect = parser.get()[http::field::expect]; iequals(expect, "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
          }
          std::tie(read_error, got) =
              co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        }
        if (read_error) {
          if (read_error == http::error::bad_content_length) {
            const auto unread = buffer.data();
            if (declares_digits_only_length({static_cast<const char*>(unread.data()), unread.size()}))
              read_error = http::error::body_limit;
          }
          if (co_await refuse_unreadable(stream, read_error)) co_await linger(stream);
          break;
        }
        self->busy = true;
        auto& raw = parser.get();
        Request request = request_of(raw, std::move(raw.body()));
        Response response;
        std::exception_ptr failed;
        try {
          response = co_await app_.handle(request);
        } catch (...) {
          failed = std::current_exception();
        }
        if (failed) {
          // A handler the shutdown stopped where it waited did not fail:
          // nobody reads an answer on a connection that is being closed.
          if (stopping_ && background::is_cancellation(failed)) {
            log()->info("the answer to {} {} was cut by the shutdown", request.method, request.path);
            break;
          }
          try {
            std::rethrow_exception(failed);
          } catch (const std::exception& error) {
            log()->error("the answer to {} {} failed: {}", request.method, request.path, error.what());
            response = Response::json(500, {{"detail", "internal error"}});
          }
        }
        log_access(client, raw, response);
        const bool keep_alive = raw.keep_alive() && !stopping_;
        const bool ok = co_await write(stream, response, raw.version(), keep_alive, request.method == "HEAD", &closing);
        if (!ok || !keep_alive) break;
      }
    } catch (const std::exception& error) {
      log()->debug("connection from {} ended: {}", client, error.what());
    } catch (...) {
      // A handler stopped where it waited (the drain grace ran out) ends
      // with a cancellation that is no std::exception: the connection must
      // still leave the list, or the shutdown waits for it for ever.
      log()->debug("connection from {} ended: its handler was cancelled", client);
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    if (!self->evicted) --live_;
    connections_.erase(self);
    room_.cancel();
  }

  // Closes the connection that has waited longest for a request head; false
  // when every connection held is in the middle of a request.
  bool make_room() {
    Connection* oldest = nullptr;
    for (auto& connection : connections_) {
      if (connection.busy || connection.evicted) continue;
      if (!oldest || connection.waiting_since < oldest->waiting_since) oldest = &connection;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    --live_;
    beast::error_code ignored;
    oldest->stream->socket().close(ignored);
    return true;
  }

  // A socket closed with unread bytes ends in a reset, which can throw away
  // the answer before the client reads it: the body the client goes on
  // sending is dropped, unread, for a moment before the close.
  asio::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(LINGER);
    std::array<char, 4096> sink;
    std::size_t dropped = 0;
    while (!ec && dropped < LINGER_BYTES) {
      std::size_t got = 0;
      std::tie(ec, got) = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      dropped += got;
    }
  }

  // Answers a request that cannot be read; true when an answer went out.
  asio::awaitable<bool> refuse_unreadable(beast::tcp_stream& stream, const beast::error_code& error) {
    int status = 0;
    if (error == http::error::body_limit) status = 413;
    else if (error == http::error::header_limit) status = 431;
    else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
             error != http::error::end_of_stream && error != http::error::partial_message)
      status = 400;
    if (status == 0) co_return false;
    // A body too large is refused with no body of its own.
    Response refused = status == 413 ? Response::empty(413) : Response::text(status, status == 400 ? "Bad Request" : "Request Too Large");
    co_return co_await write(stream, refused, 11, false, false, nullptr);
  }

  asio::awaitable<bool> write(beast::tcp_stream& stream, const Response& response, unsigned version, bool keep_alive,
                              bool head, asio::steady_timer* closing) {
    stream.expires_after(IDLE_TIMEOUT);
    const bool no_body = head || response.head_only || status_has_no_body(response.status);
    beast::error_code ec;
    if (const auto* streamed = std::get_if<StreamBody>(&response.body)) {
      co_return co_await write_stream(stream, response, *streamed, version, no_body, closing);
    }
    if (const auto* text = std::get_if<std::string>(&response.body)) {
      if (no_body) {
        http::response<http::empty_body> out;
        fill_header(out, response, version, keep_alive);
        if (!status_has_no_body(response.status)) out.content_length(text->size());
        std::tie(ec, std::ignore) = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
      } else {
        // The body is sent from where it lies: a copy of a large answer
        // (a folder of 100,000 folders) would hold the loop meanwhile.
        http::response<http::span_body<const char>> out;
        fill_header(out, response, version, keep_alive);
        out.body() = http::span_body<const char>::value_type(text->data(), text->size());
        out.prepare_payload();
        // And in pieces, so that no one write into the socket copies megabytes.
        http::response_serializer<http::span_body<const char>> serializer(out);
        serializer.limit(WRITE_PIECE);
        std::tie(ec, std::ignore) =
            co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
      }
    } else {
      const auto& file = std::get<FileBody>(response.body);
      if (no_body) {
        http::response<http::empty_body> out;
        fill_header(out, response, version, keep_alive);
        if (!status_has_no_body(response.status)) out.content_length(file.length);
        std::tie(ec, std::ignore) = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
      } else {
        http::response<http::empty_body> out;
        fill_header(out, response, version, keep_alive);
        out.content_length(file.length);
        http::response_serializer<http::empty_body> serializer(out);
        std::tie(ec, std::ignore) =
            co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        co_return co_await send_file(stream, file);
      }
    }
    co_return !ec;
  }

  // The file's stretch straight from the page cache to the socket: Beast's
  // file body copies it through a 4 KiB buffer, which holds a transfer to a
  // fraction of what the disk cache gives. Each wait for room is bounded like
  // any other write; a file that shrank under a promised length ends the
  // connection. A client gone mid-file is an EPIPE here: the process ignores
  // SIGPIPE from its entry on.
  asio::awaitable<bool> send_file(beast::tcp_stream& stream, const FileBody& file) {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::size_t PIECE = 4 * 1024 * 1024;
    auto& socket = stream.socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    bool copying = false;  // sendfile refused this file: read and send instead
    std::unique_ptr<char[]> piece;
    while (left > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, left));
      ssize_t sent;
      if (!copying) {
        sent = ::sendfile(socket.native_handle(), *file.fd, &offset, wanted);
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
          copying = true;
          piece = std::make_unique<char[]>(PIECE);
          continue;
        }
      } else {
        const ssize_t got = ::pread(*file.fd, piece.get(), wanted, offset);
        if (got <= 0) co_return false;
        sent = ::send(socket.native_handle(), piece.get(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
        if (sent > 0) offset += sent;
      }
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      asio::steady_timer idle(socket.get_executor(), IDLE_TIMEOUT);
      auto room = socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      auto expiry = idle.async_wait(asio::as_tuple(asio::use_awaitable));
      auto waited = co_await (std::move(room) || std::move(expiry));
      if (waited.index() == 1) co_return false;
      if (auto [error] = std::get<0>(waited); error) co_return false;
    }
    co_return true;
  }

  // A streamed body has no length: it goes out in chunks and the connection
  // closes after it.
  asio::awaitable<bool> write_stream(beast::tcp_stream& stream, const Response& response, const StreamBody& body,
                                     unsigned version, bool no_body, asio::steady_timer* closing) {
    using namespace asio::experimental::awaitable_operators;
    http::response<http::empty_body> out;
    fill_header(out, response, version, false);
    out.chunked(true);
    http::response_serializer<http::empty_body> serializer(out);
    auto [ec, put] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (ec || no_body || !body.next) co_return false;
    for (;;) {
      stream.expires_never();
      std::optional<std::string> chunk_text;
      if (closing) {
        // Whichever comes first: the next part, the server's stop, or the
        // client closing its end; the other two waits are cancelled.
        auto raced = co_await (body.next() || closing->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               until_client_leaves(stream.socket()));
        if (raced.index() == 2) co_return false;
        if (raced.index() == 1) break;
        chunk_text = std::move(std::get<0>(raced));
      } else {
        chunk_text = co_await body.next();
      }
      if (!chunk_text) break;
      const std::string& text = *chunk_text;
      if (text.empty()) continue;  // an empty chunk would end the body
      stream.expires_after(IDLE_TIMEOUT);
      std::tie(ec, put) =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    stream.expires_after(IDLE_TIMEOUT);
    std::tie(ec, put) = co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    co_return false;
  }

  void close_idle() {
    beast::error_code ignored;
    for (auto& connection : connections_) {
      // In the past rather than cancelled: a stream that starts waiting only
      // after this must end at once too.
      connection.closing->expires_at(asio::steady_timer::time_point::min());
      if (!connection.busy) connection.stream->socket().close(ignored);
    }
  }

  void force_close() {
    beast::error_code ignored;
    for (auto& connection : connections_) {
      connection.closing->expires_at(asio::steady_timer::time_point::min());
      connection.stream->socket().close(ignored);
    }
    // A handler still waiting (on a worker, say) is stopped where it waits,
    // so none outlives the services it uses.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (auto& connection : connections_) signals.push_back(connection.cancel);
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }

  asio::awaitable<void> shutdown() {
    // The shim must not find a port that is about to stop answering.
    mcp::listen::withdraw(install_dir_);
    stopping_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    room_.cancel();
    signals_.cancel(ignored);
    asio::steady_timer wait(io_);
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_GRACE;
    while (!connections_.empty()) {
      close_idle();
      if (std::chrono::steady_clock::now() >= deadline) force_close();
      wait.expires_after(20ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await app_.shutdown();
    log()->info("stopped serving");
  }

  asio::io_context& io_;
  App& app_;
  std::string host_;
  // The address literal bound, for the listen file.
  std::string bound_host_;
  int port_;
  std::function<void(int)> bound_;
  int bound_port_ = 0;
  fs::path install_dir_;
  std::shared_ptr<std::atomic<bool>> should_exit_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  std::list<Connection> connections_;
  // Cancelled whenever a connection ends: the accept loop may go on.
  asio::steady_timer room_;
  std::size_t cap_;
  // Connections held and not yet closed to make room.
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// The soft descriptor limit is often far below the hard one (1024 against a
// million): the connections, the workers' pipes and the served files all
// draw on it, so the core takes what it is allowed.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // No system takes an unlimited count of descriptors; Linux's usual ceiling.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    log()->warn("the descriptor limit stays at its soft value: {}", std::strerror(errno));
}

}  // namespace

fs::path resolved_install_dir(const fs::path& install_dir) { return paths::take_folder(install_dir); }

void check_bind_host(std::string_view host) {
  if (std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), host) != LOOPBACK_HOSTS.end()) return;
  bool loopback = false;
  try {
    loopback = mcp::listen::is_loopback(std::string(host));
  } catch (const std::invalid_argument&) {
    throw NetworkBindRefused("refusing to bind to " + ks_sdk::pytext::repr(host) + std::string(NOT_LOOPBACK_TAIL));
  }
  if (!loopback) {
    throw NetworkBindRefused("refusing to bind to " + std::string(host) + std::string(NOT_LOOPBACK_TAIL) +
                             ". A network bind needs the deferred authentication first \u2014 see "
                             "concept-architecture.md \u00a75a.");
  }
}

void run_server(App& app, const std::string& host, int port, const fs::path& install_dir,
                std::shared_ptr<std::atomic<bool>> should_exit, std::function<void(int)> bound) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range: " + std::to_string(port));
  asio::io_context io;
  HttpServer server(io, app, host, port, install_dir, std::move(should_exit), std::move(bound));
  std::exception_ptr failure;
  asio::co_spawn(io, server.run(), [&](std::exception_ptr error) {
    failure = error;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

void serve(const ServeOptions& options) {
  check_bind_host(options.host);
  if (options.port < 0 || options.port > 65535) {
    throw std::invalid_argument("port out of range: " + std::to_string(options.port));
  }
  // First, so that it warms while the core opens its databases: it takes
  // about as long as a worker's start, and a run asked for before it is
  // ready starts its worker from scratch. It and its copies take the
  // descriptor limit as raised.
  raise_descriptor_limit();
  ipc::start_worker_template();
  // The same for a new project's database: the schema its steps lead to.
  asio::post(pool::blocking_pool(), [] { storage::project_db::fresh_schema(); });
  auto app = build_default_app(options.install_dir, options.port,
                               {.spa_dir = options.spa_dir,
                                .paths = std::nullopt,
                                .portable_root = options.portable_root,
                                .health_tag = options.health_tag,
                                .new_secret_key = options.new_secret_key});
  const fs::path announced_in = resolved_install_dir(options.install_dir);
  auto should_exit = std::make_shared<std::atomic<bool>>(false);

  if (options.exit_with_parent) {
    // Only the flag: the serve loop notices it on its next turn and shuts down in order.
    parent::end_when_pipe_closes(parent::pipe_from_stdin(options.stdin_closed), [should_exit] { should_exit->store(true); });
  }

  // Once bound: the port named is the one taken, also when the system chose it.
  const auto banner = [&options](int port) {
    std::cout << "Kestrin core on http://" << options.host << ":" << port << "\n"
              << "access token in " << token_path(options.install_dir).string() << std::endl;
  };
  run_server(*app, options.host, options.port, announced_in, should_exit, banner);
}

}  // namespace ks_core::api
