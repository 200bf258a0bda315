/*
 * Relays JSON-RPC messages between an app and a core: run reads one message per line,
 * Shim::forward passes it to post, which sends it over HTTP, and the reply goes back as one line.
 * The kind of exception decides what the app hears. Offline, thrown before the request goes out or
 * when the core refuses the token, leads to a local answer built partly from a cache file. Lost,
 * thrown once sending has begun, leads to an error saying so, with no second attempt. Other
 * exceptions reach run and become internal errors. Successful replies pass through remember, which
 * refreshes the cache that later offline answers draw on.
 */
#include "ks_core/mcp/shim.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_core/token.hpp"
#include "ks_core/mcp/connect.hpp"
#include "ks_core/mcp/listen.hpp"
#include "ks_core/mcp/protocol.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/version.hpp"

namespace ks_core::mcp::shim {
namespace fs = std::filesystem;

namespace {

// Deep enough for any message an app sends, shallow enough that writing a
// line back never runs out of stack.
constexpr std::size_t MAX_DEPTH = 512;
// The most a status line and headers of the core's answer may take.
constexpr std::size_t MAX_HEAD = 65536;

// Shared by the app's lines, the core's replies and the cache file. A lone surrogate gets through
// reading, so the message can still be handled locally; post refuses to send it on.
const ks_sdk::JsonReadOptions LINE_READING{
    .max_depth = MAX_DEPTH, .skip_bom = true, .allow_duplicate_keys = true,
    .lone_surrogates = ks_sdk::LoneSurrogates::keep, .keep_big_integers = true};

// An id of null counts as an id, so such a message is answered. A message without the key is a
// notification and gets no reply.
bool has_id(const Json& message) { return message.is_object() && message.contains("id"); }

// Always builds a reply, with a null id when the message has none. The callers that must stay
// silent for notifications check has_id first.
Json rpc_result(const Json& message, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = message.is_object() && message.contains("id") ? message["id"] : Json();
  out["result"] = std::move(result);
  return out;
}

// Python's str() of the value a JSON value stands for: a kept integer
// beyond 64 bits as its digits.
std::string text_of(const Json& value) {
  return value.is_string() && !ks_sdk::is_big_integer(value) ? value.get<std::string>() : ks_sdk::pytext::repr(value);
}

// Applies answer to a lone message or to each member of a batch, dropping members that yield
// nothing. A batch of one request and one notification gives an array of one reply. When no member
// yields a reply, or the batch is empty, the result is nothing rather than an empty array.
template <class Answer>
std::optional<Json> each(const Json& line, Answer&& answer) {
  if (!line.is_array()) return answer(line);
  Json answers = Json::array();
  for (const Json& member : line) {
    if (auto one = answer(member)) answers.push_back(std::move(*one));
  }
  if (answers.empty()) return std::nullopt;
  return answers;
}

// Gives the same error text to each member that carries an id; rpc_error leaves out the rest.
std::optional<Json> internal_answers(const Json& line, std::string_view text) {
  return each(line, [&](const Json& member) { return rpc_error(member, INTERNAL_ERROR, text); });
}

// Lets callers loop over a lone message and a batch alike. The result refers either to value or to
// holder, so both must outlive the loop that uses it.
const Json& listed_members(const Json& value, Json& holder) {
  if (value.is_array()) return value;
  holder = Json::array({value});
  return holder;
}

// "params" of a message, with absent and empty values standing for an empty object.
Json params_of(const Json& message) {
  // Callers have already found message to be an object through is_method. A non-empty value that
  // is no object is returned as it stands, so a caller that needs an object must check for one, as
  // offline does.
  const auto found = message.find("params");
  if (found == message.end() || !ks_sdk::truthy(*found)) return Json::object();
  return *found;
}

// Accepts any JSON value: a non-object, a missing method or one that is not a string is simply no
// match.
bool is_method(const Json& message, std::string_view method) {
  if (!message.is_object()) return false;
  const auto found = message.find("method");
  return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == method;
}

std::string system_text(int error) { return std::strerror(error); }

// --- the connection -------------------------------------------------------

class Socket {
 public:
  // Takes ownership of the descriptor. A negative one is accepted, so the result of ::socket can
  // be passed straight in and tested afterwards.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, the second time perhaps after its number has
  // been given to something else.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// With the send and receive limits set on the socket, a wait that runs out shows as EAGAIN from
// send or recv and as EINPROGRESS from connect.
std::string timed_out_or(int error) { return error == EAGAIN || error == EINPROGRESS ? "timed out" : system_text(error); }

// An address in the 16-byte form /proc/net/tcp6 uses; IPv4 as v4-mapped.
struct Endpoint {
  unsigned char address[16]{};
  unsigned port = 0;
  // Compares all sixteen bytes and the port, so endpoint_of and proc_endpoint must fill addresses
  // in the same form, with the unused bytes left at zero.
  bool operator==(const Endpoint&) const = default;
};

Endpoint endpoint_of(const sockaddr_storage& raw) {
  Endpoint out;
  if (raw.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(raw);
    out.address[10] = out.address[11] = 0xff;
    std::memcpy(out.address + 12, &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(raw);
    std::memcpy(out.address, &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
  }
  return out;
}

// "0100007F:1F90": each group of eight hex digits is one 32-bit word as the
// kernel holds it, so its bytes in memory are the address's bytes.
std::optional<Endpoint> proc_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  // Eight digits are an IPv4 address and thirty-two an IPv6 one. Fixing the colon's place also
  // keeps the indexing below inside the text.
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  Endpoint out;
  unsigned char bytes[16]{};
  for (std::size_t word = 0; word < colon / 8; ++word) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = text[word * 8 + i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    // On a little-endian machine 0100007F is the number 0x0100007F, whose bytes in memory are 7F
    // 00 00 01, that is 127.0.0.1. Copying the word instead of shifting bytes out keeps this right
    // for either byte order.
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (colon == 8) {
    out.address[10] = out.address[11] = 0xff;
    std::memcpy(out.address + 12, bytes, 4);
  } else {
    std::memcpy(out.address, bytes, 16);
  }
  unsigned port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // The port is plain hexadecimal, not a word in memory order: 1F90 is 8080. Testing the value
    // before it is multiplied keeps the sum from wrapping, however many digits follow.
    if (digit < 0 || port > 0xFFFF) return std::nullopt;
    port = port * 16 + static_cast<unsigned>(digit);
  }
  out.port = port;
  return out;
}

// The owner of the server's side of this connection, as the kernel's socket
// tables tell it; none when neither table lists it.
std::optional<uid_t> server_side_owner(const Endpoint& ours, const Endpoint& theirs) {
  // Both tables are searched, because a server listening on an IPv6 socket can accept IPv4
  // connections, and its side is then listed in the second one.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      // Splits off just the first eight columns. Counting from zero, 1 is the local address, 2 the
      // remote one and 7 the owner's uid.
      while (!rest.empty() && fields.size() < 8) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      }
      if (fields.size() < 8) continue;
      const auto local = proc_endpoint(fields[1]);
      const auto remote = proc_endpoint(fields[2]);
      // The comparison is crossed on purpose: the server's local end is our remote end. Comparing
      // straight would find our own side of the connection and so report our own uid.
      if (!local || !remote || !(*local == theirs) || !(*remote == ours)) continue;
      uid_t uid = 0;
      if (std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec != std::errc()) continue;
      return uid;
    }
  }
  return std::nullopt;
}

// The answer's head and body, read from a connection whose waits are bounded.
class Answer {
 public:
  // Borrows the descriptor; the caller keeps the socket open until read returns.
  explicit Answer(int fd) : fd_(fd) {}

  int status = 0;
  std::string body;

  // Skips interim 100 answers, then chooses how the body ends: no body for 204, 304 and other 1xx,
  // chunks if announced, even beside a Content-Length, else the given length, else the close of
  // the connection. Bytes received along with the head stay in buffer_ and count towards the body.
  void read() {
    do {
      read_head();
    } while (status == 100);
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) return;
    if (chunked_) return read_chunked();
    if (length_) return read_exactly(*length_);
    while (fill() > 0) {
    }
    body = std::move(buffer_);
  }

 private:
  // Bytes added; 0 at the end of the stream. Failures of the system are Lost.
  std::size_t fill() {
    char chunk[65536];
    while (true) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      // Counts as Lost because the request has been sent by now and the core may have acted on it.
      // The time limit applies to each recv separately, not to the answer as a whole.
      if (got < 0) throw Lost(timed_out_or(errno));
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
  }

  std::string line() {
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      // Bounds a single line that never ends; read_head adds up the lines to bound the head as a
      // whole.
      if (buffer_.size() > MAX_HEAD) throw std::runtime_error("the core's answer has a head longer than it may be");
      if (fill() == 0) {
        // A close before any byte arrives is a lost connection, which forward handles. A close
        // partway through is a malformed answer and goes on to run as an internal error.
        if (!started_ && buffer_.empty()) throw Lost("the core closed the connection without answering");
        throw std::runtime_error("the core's answer ended inside its head");
      }
    }
  }

  void read_head() {
    const std::string status_line = line();
    // Set after the first status line, so a close following an interim 100 counts as a head cut
    // short and not as no answer at all.
    started_ = true;
    // "HTTP/1.1 200 OK"
    const bool shaped = status_line.size() >= 12 && status_line.starts_with("HTTP/") && status_line[8] == ' ' &&
                        std::all_of(status_line.begin() + 9, status_line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
                        (status_line.size() == 12 || status_line[12] == ' ');
    if (!shaped) throw std::runtime_error("the core's answer is not HTTP: " + ks_sdk::pytext::repr(ks_sdk::pytext::to_valid_utf8(status_line.substr(0, 80))));
    // The shape check has shown characters 9 to 11 to be digits, so stoi cannot throw here.
    status = std::stoi(status_line.substr(9, 3));
    // read_head runs again after a 100, so what the earlier head said about the body must be
    // cleared.
    length_.reset();
    chunked_ = false;
    std::size_t head = status_line.size();
    while (true) {
      const std::string header = line();
      head += header.size();
      if (head > MAX_HEAD) throw std::runtime_error("the core's answer has a head longer than it may be");
      if (header.empty()) break;
      const auto colon = header.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ks_sdk::pytext::lower_ascii(header.substr(0, colon));
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // For a value of blanks alone, the line above has emptied the string; the search then gives
      // npos, npos + 1 wraps to 0, and erasing from 0 does no harm.
      value.erase(value.find_last_not_of(" \t") + 1);
      if (name == "transfer-encoding" && ks_sdk::pytext::lower_ascii(value).find("chunked") != std::string::npos) {
        chunked_ = true;
      } else if (name == "content-length") {
        std::size_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must be digits: an empty value or "12a" is refused, since a wrong length
        // would cut the body or wait for bytes that never come.
        if (error != std::errc() || end != value.data() + value.size())
          throw std::runtime_error("the core's answer has a Content-Length that is no number");
        length_ = length;
      }
    }
  }

  void read_exactly(std::size_t length) {
    // Part or all of the body may have arrived with the head, so reading goes on only while the
    // buffer is short. Anything beyond length is ignored, as the connection serves one request.
    while (buffer_.size() < length) {
      if (fill() == 0)
        throw std::runtime_error("the core's answer ended " + std::to_string(length - buffer_.size()) +
                                 " bytes short of its Content-Length");
    }
    body = buffer_.substr(0, length);
  }

  void read_chunked() {
    std::string out;
    while (true) {
      const std::string size_line = line();
      std::size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character, so an extension is
      // passed over: "1a;x=y" means 26 bytes.
      const auto [end, error] = std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      if (error != std::errc() || end == size_line.data()) throw std::runtime_error("the core's answer has a bad chunk");
      if (size == 0) break;
      // Waits for the line break after the chunk too. For a size of 26, 28 bytes must be there: 26
      // go to the body and all 28 leave the buffer, so the next line read is the next size.
      while (buffer_.size() < size + 2) {
        if (fill() == 0) throw std::runtime_error("the core's answer ended inside a chunk");
      }
      out.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
    // Trailer lines up to the empty one.
    while (!line().empty()) {
    }
    body = std::move(out);
  }

  int fd_;
  std::string buffer_;
  // Empty when no Content-Length was given, which differs from a length of 0: the first reads
  // until the close, the second gives an empty body at once.
  std::optional<std::size_t> length_;
  bool chunked_ = false;
  bool started_ = false;
};

// Continues after partial sends. A failure is Lost even on the first byte, because from here on it
// is not known what the core received.
void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw Lost(timed_out_or(errno));
    sent += static_cast<std::size_t>(put);
  }
}

// A missing or unreadable token file means offline answers, while one that is not UTF-8 surfaces
// as an internal error. Stripping matters because a final newline would break the Authorization
// line that post builds.
std::string read_token(const fs::path& install_dir) {
  std::optional<std::string> raw;
  try {
    raw = ks_sdk::read_file(token_path(install_dir));
  } catch (const std::system_error& error) {
    throw Offline(error.what());
  }
  if (!raw) throw Offline("no access token in " + install_dir.string());
  if (ks_sdk::pytext::to_valid_utf8(*raw) != *raw) throw std::runtime_error("the access token file is not UTF-8");
  return ks_sdk::pytext::strip(*raw);
}

// --- writing ----------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}

std::string answer_line(const Json& answer) { return ks_sdk::write_json_python(answer, false) + "\n"; }

}  // namespace

// --- answers ----------------------------------------------------------------

std::optional<Json> rpc_error(const Json& message, int code, std::string_view text) {
  // Nothing is returned for a notification or for a value that is no object, such as a bare number
  // in a batch.
  if (!has_id(message)) return std::nullopt;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = message["id"];
  out["error"] = Json{{"code", code}, {"message", std::string(text)}};
  return out;
}

// Builds a tool result marked as an error, not a JSON-RPC error. The same facts appear twice: as
// text, "CODE: message" with the hint on its own line, and as fields in structuredContent.
Json refused(std::string_view code, std::string_view message, std::string_view hint) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"},
                         {"text", std::string(code) + ": " + std::string(message) + "\nHint: " + std::string(hint)}});
  Json out = Json::object();
  out["content"] = std::move(content);
  out["structuredContent"] =
      Json{{"error", Json{{"code", std::string(code)}, {"message", std::string(message)}, {"hint", std::string(hint)}}}};
  out["isError"] = true;
  return out;
}

// A tool call gets its failure as a tool result, other requests as a JSON-RPC error.
std::optional<Json> lost(const Json& message) {
  if (!has_id(message)) return std::nullopt;
  if (is_method(message, "tools/call")) return rpc_result(message, refused("CONNECTION_LOST", LOST_MESSAGE, LOST_HINT));
  return rpc_error(message, INTERNAL_ERROR, LOST_MESSAGE);
}

bool alive(long long pid) {
  // To kill, zero and negative numbers mean process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Without this check the cast to pid_t could turn a large number into that of some other
  // process.
  if (pid > INT_MAX) throw std::invalid_argument("the process number " + std::to_string(pid) + " is too large");
  // Signal 0 delivers nothing and only tests the process. EPERM means that it exists but belongs
  // to another user, which counts as not alive here.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH || errno == EPERM) return false;
    throw std::system_error(errno, std::generic_category(), "cannot test process " + std::to_string(pid));
  }
  // A privileged shim may signal anybody's process: only this user's counts.
  struct stat owner {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0) return false;
  return owner.st_uid == ::geteuid();
}

Shim::Shim(fs::path install_dir, double call_timeout)
    : install_dir_(std::move(install_dir)), call_timeout_(call_timeout) {}

// A missing file, text that cannot be parsed and a value that is no object all give an empty
// object, so callers only have to look for the keys they want.
Json Shim::cached() const {
  try {
    const auto text = ks_sdk::read_file(install_dir_ / TOOLS_CACHE);
    if (!text) return Json::object();
    Json value = ks_sdk::read_json(*text, LINE_READING);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Answers without the core: initialize, ping and tools/list succeed, tools/call reports that the
// core is not running, and other methods are unknown. The id check comes first and also ensures
// that message is an object for the lookups below.
std::optional<Json> Shim::offline(const Json& message) const {
  if (!has_id(message)) return std::nullopt;
  const auto method = message.find("method");
  const std::string name = method == message.end() ? "None" : text_of(*method);
  if (is_method(message, "initialize")) {
    const Json params = params_of(message);
    if (!params.is_object()) throw std::invalid_argument("initialize params must be an object");
    std::string version(HANDSHAKE_VERSIONS.back());
    if (const auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      // The version asked for is echoed if it is in the list; otherwise the list's last entry
      // stands.
      if (std::find(HANDSHAKE_VERSIONS.begin(), HANDSHAKE_VERSIONS.end(), text) != HANDSHAKE_VERSIONS.end()) version = text;
    }
    const Json cache = cached();
    const auto kept = cache.find("instructions");
    // The strip removes the blank lines left at the end when the cache holds no instructions.
    const std::string instructions =
        ks_sdk::pytext::strip(std::string(OFFLINE_INSTRUCTIONS) + "\n\n" + (kept == cache.end() ? "" : text_of(*kept)));
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", std::string(SERVER_NAME)},
                                {"title", std::string(SERVER_TITLE)},
                                {"version", std::string(ks_sdk::VERSION)}};
    result["instructions"] = instructions;
    return rpc_result(message, std::move(result));
  }
  if (is_method(message, "ping")) return rpc_result(message, Json::object());
  if (is_method(message, "tools/list")) {
    const Json cache = cached();
    const auto tools = cache.find("tools");
    return rpc_result(message, Json{{"tools", tools == cache.end() ? Json::array() : *tools}});
  }
  if (is_method(message, "tools/call"))
    return rpc_result(message, refused("NOT_RUNNING", NOT_RUNNING_MESSAGE, NOT_RUNNING_HINT));
  return rpc_error(message, METHOD_NOT_FOUND, "method not found: " + name);
}

void Shim::remember(const Json& message, const Json& answer) const {
  // Each answer is matched to its request by id; a later request with the
  // same id wins, and a request without one stands under null.
  std::vector<std::pair<Json, Json>> methods;
  Json holder;
  for (const Json& member : listed_members(message, holder)) {
    if (!member.is_object()) continue;
    const Json id = member.contains("id") ? member["id"] : Json();
    const Json method = member.contains("method") ? member["method"] : Json();
    const auto known = std::find_if(methods.begin(), methods.end(), [&](const auto& pair) { return pair.first == id; });
    if (known != methods.end()) known->second = method;
    else methods.emplace_back(id, method);
  }
  // Starting from the stored cache keeps the other key: a tools/list reply replaces the tools and
  // leaves the saved instructions alone, and initialize does the reverse.
  Json cache = cached();
  bool set = false;
  Json answers_holder;
  for (const Json& reply : listed_members(answer, answers_holder)) {
    if (!reply.is_object()) continue;
    const auto result = reply.find("result");
    // Error replies have no result object and are passed over, so a failed request does not wipe
    // what was cached.
    if (result == reply.end() || !result->is_object()) continue;
    const Json id = reply.contains("id") ? reply["id"] : Json();
    const auto known = std::find_if(methods.begin(), methods.end(), [&](const auto& pair) { return pair.first == id; });
    if (known == methods.end() || !known->second.is_string()) continue;
    const auto& method = known->second.get_ref<const std::string&>();
    if (method == "tools/list") {
      cache["tools"] = result->contains("tools") ? (*result)["tools"] : Json::array();
      set = true;
    } else if (method == "initialize") {
      cache["instructions"] = result->contains("instructions") ? (*result)["instructions"] : Json("");
      set = true;
    }
  }
  if (!set) return;
  try {
    // A name of this process's own: several shims share one installation.
    ks_sdk::replace_file(install_dir_ / TOOLS_CACHE, ks_sdk::write_json_python(cache, false),
                         {.suffix = "." + std::to_string(::getpid()) + ".part", .make_folder = false});
  } catch (const std::system_error&) {
    // The answer still goes to the app; the cache stays as it was.
  }
}

// Picks up the client's name before posting, because post puts client_ in a header. The name stays
// for later messages, and an initialize without one leaves the earlier name in place.
std::optional<Json> Shim::forward(const Json& message) {
  Json holder;
  for (const Json& member : listed_members(message, holder)) {
    if (!is_method(member, "initialize")) continue;
    const std::string named = client_of(params_of(member));
    if (!named.empty()) client_ = named;
  }
  std::optional<Json> answer;
  try {
    answer = post(message);
  } catch (const Offline&) {
    return each(message, [this](const Json& member) { return offline(member); });
  } catch (const Lost&) {
    return each(message, [](const Json& member) { return lost(member); });
  }
  if (answer) remember(message, *answer);
  return answer;
}

// Returns nothing when there is nothing to tell the app. The order matters: the listen file,
// token, process, size and port are checked before connecting, and the listener's owner before the
// token is written to the socket.
std::optional<Json> Shim::post(const Json& message) const {
  listen::Listening listening;
  try {
    listening = listen::read_listening(install_dir_);
  } catch (const listen::NotListening& error) {
    throw Offline(error.what());
  }
  const std::string token = read_token(install_dir_);
  if (!alive(listening.pid)) throw Offline("the core that wrote " + std::to_string(listening.pid) + " is gone");
  if (ks_sdk::holds_lone_surrogate(message))
    throw std::runtime_error("the message holds a lone surrogate, which UTF-8 cannot encode");
  const std::string body = ks_sdk::write_json_python(message, false);
  // The core refuses such a request unread and ends the connection: sending
  // it would race into a reset and a false report of a lost answer.
  if (body.size() > BODY_LIMIT) return internal_answers(message, TOO_LARGE_MESSAGE);
  if (listening.port < 0 || listening.port > 65535)
    throw std::runtime_error("the listen file's port " + std::to_string(listening.port) + " is not a port");

  sockaddr_storage address{};
  socklen_t address_size = 0;
  // Only an IPv6 address contains a colon. The host must be numeric, as inet_pton looks up no
  // names; "localhost" would end as Offline.
  const bool v6 = listening.host.find(':') != std::string::npos;
  if (v6) {
    auto& six = reinterpret_cast<sockaddr_in6&>(address);
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(listening.port));
    if (::inet_pton(AF_INET6, listening.host.c_str(), &six.sin6_addr) != 1) throw Offline("no address " + listening.host);
    address_size = sizeof six;
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(listening.port));
    if (::inet_pton(AF_INET, listening.host.c_str(), &four.sin_addr) != 1) throw Offline("no address " + listening.host);
    address_size = sizeof four;
  }
  const Socket connection(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd() < 0) throw Offline(system_text(errno));
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(call_timeout_);
  // A limit of 2.5 seconds becomes 2 seconds and 500000 microseconds.
  limit.tv_usec = static_cast<suseconds_t>((call_timeout_ - std::floor(call_timeout_)) * 1e6);
  // A timeval of zero would mean no limit at all, so a tiny timeout is raised to one microsecond.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0) {
    // Nothing has been sent yet, so a failed or timed-out connect can be answered offline.
    if (errno != EINTR) throw Offline(timed_out_or(errno));
  }

  // The token goes only to a listener of this user: a core that died leaves
  // its port free for anybody, and its listen file names it still.
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
  ::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&ours), &ours_size);
  ::getpeername(connection.fd(), reinterpret_cast<sockaddr*>(&theirs), &theirs_size);
  std::optional<uid_t> owner;
  // The server's side of a connection just made may take a moment to be listed.
  for (int look = 0; look < 50 && !owner; ++look) {
    // Up to 50 looks with 49 pauses of 200 microseconds wait about 10 milliseconds in all, plus
    // the time spent reading the tables.
    if (look > 0) ::usleep(200);
    owner = server_side_owner(endpoint_of(ours), endpoint_of(theirs));
  }
  // Finding no owner is treated like finding the wrong one: the connection is dropped before the
  // token is sent.
  if (!owner || *owner != ::geteuid())
    throw Offline("the program on port " + std::to_string(listening.port) + " is not this user's Kestrin");

  // An IPv6 host needs brackets to set its colons apart from the port's, as in "[::1]:8080".
  const std::string authority = v6 ? "[" + listening.host + "]:" + std::to_string(listening.port)
                                   : listening.host + ":" + std::to_string(listening.port);
  // Asks for an unencoded body because Answer does not decompress.
  std::string request = "POST /api/mcp HTTP/1.1\r\nHost: " + authority + "\r\nAccept-Encoding: identity\r\n";
  request += "Authorization: Bearer " + token + "\r\n";
  request += "Content-Type: application/json\r\nAccept: application/json\r\n";
  request += std::string(CLIENT_HEADER) + ": " + client_header_value(client_) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  send_all(connection.fd(), request);
  send_all(connection.fd(), body);
  Answer answer(connection.fd());
  answer.read();

  const std::string status = std::to_string(answer.status);
  // Checked before the body is looked at, so whatever came with the refusal is dropped and the app
  // gets offline answers.
  if (answer.status == 401 || answer.status == 403)
    throw Offline("the core on port " + std::to_string(listening.port) + " refused this installation's token");
  if (answer.status == 202) return std::nullopt;
  if (answer.body.empty()) {
    // Only an empty 413 is reworded here; one with a JSON body is passed on like any other answer.
    if (answer.status == 413) return internal_answers(message, TOO_LARGE_MESSAGE);
    return internal_answers(message, "the core answered " + status + " with nothing");
  }
  Json value;
  try {
    value = ks_sdk::read_json(answer.body, LINE_READING);
  } catch (const ks_sdk::JsonError&) {
    return internal_answers(message, "the core answered " + status);
  }
  // A body of JSON null counts as no answer, as 202 does.
  if (value.is_null()) return std::nullopt;
  return value;
}

// Handles one message at a time, writing its reply before taking up the next. Returns 0 when the
// input ends and 1 when reading or writing fails.
int run(const fs::path& install_dir, int in, int out) {
  // An app that went away is seen as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Shim shim(install_dir, CALL_TIMEOUT * ks_sdk::clock_scale());
  std::string pending;
  bool ended = false;
  while (true) {
    // One read can bring several lines, so those already in pending are used up before reading
    // again; otherwise the loop could block while a whole message waits.
    std::size_t end = pending.find('\n');
    while (end == std::string::npos && !ended) {
      char chunk[65536];
      const ssize_t got = ::read(in, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return 1;
      if (got == 0) {
        ended = true;
        break;
      }
      const std::size_t before = pending.size();
      pending.append(chunk, static_cast<std::size_t>(got));
      // The bytes before this point are known to hold no newline, so a long line arriving in
      // pieces is not searched from its start each time.
      end = pending.find('\n', before);
    }
    std::string line;
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
    } else if (pending.empty()) {
      break;
    } else {
      // A last line without a newline is still handled. Clearing pending then lets the next round
      // find it empty and leave the loop.
      line = std::move(pending);
      pending.clear();
    }
    static constexpr std::string_view SPACE = " \t\n\r\v\f";
    const auto first = line.find_first_not_of(SPACE);
    if (first == std::string::npos) continue;
    const std::string_view text = std::string_view(line).substr(first, line.find_last_not_of(SPACE) - first + 1);

    std::optional<std::string> written;
    Json message;
    try {
      message = ks_sdk::read_json(text, LINE_READING);
    } catch (const ks_sdk::JsonError&) {
      Json parse_error = Json::object();
      parse_error["jsonrpc"] = "2.0";
      // The text could not be parsed, so there is no id to repeat and null stands in its place.
      parse_error["id"] = nullptr;
      parse_error["error"] = Json{{"code", PARSE_ERROR}, {"message", "not JSON"}};
      written = answer_line(parse_error);
    }
    if (!written) {
      try {
        if (auto answer = shim.forward(message)) written = answer_line(*answer);
      } catch (const std::exception& failure) {
        // Failures other than Offline and Lost end up here. Each request in the message gets the
        // text as its error, and the loop goes on with the next line.
        const std::string failed = std::string("the shim failed: ") + failure.what();
        if (auto answer = internal_answers(message, failed)) written = answer_line(*answer);
      }
    }
    if (written && !write_all(out, *written)) return 1;
  }
  return 0;
}

}  // namespace ks_core::mcp::shim
