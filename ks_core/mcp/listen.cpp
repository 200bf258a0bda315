/*
 * Publishes, reads and takes back the small JSON file that tells where a running core answers.
 * announce() replaces the file with this process's port, pid and host; read_listening() parses it
 * and checks its members one after the other, turning a missing file, a read error, bad JSON or a
 * bad member into NotListening. withdraw() goes through read_listening() too, because the pid in
 * the file decides whether this process may remove it. The file itself is the only state shared
 * between processes.
 */
#include "ks_core/mcp/listen.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <unistd.h>

#include "ks_sdk/files.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::mcp::listen {
namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

// A text Python's int() reads: white space around, one sign, decimal digits
// with single underscores between them.
std::optional<long long> integer_text(const std::string& raw) {
  // For example " -1_000 " is stripped, loses its sign and gives 1000, then -1000, while "1__0",
  // "_1" and "1_" are refused.
  const std::string text = ks_sdk::pytext::strip(raw);
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  bool digit_before = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // An underscore passes only between two digits; any other one falls through to the digit check
    // below and is refused.
    if (c == '_' && digit_before && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') {
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: up to this bound, ten times the magnitude plus 9 still fits in
    // the unsigned type, so the next step cannot wrap.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    digit_before = true;
  }
  // The limit applies before the sign, so the lowest value read from a text is
  // -9223372036854775807.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

long long integer_of(const Json& document, const char* name) {
  const auto found = document.find(name);
  if (found == document.end()) throw NotListening(std::string("the listen file has no \"") + name + "\"");
  const Json& value = *found;
  std::optional<long long> converted;
  if (value.is_boolean()) converted = value.get<bool>() ? 1 : 0;
  else if (value.is_number_unsigned()) {
    // Unsigned values are handled before the general integer case, since one above the signed
    // maximum has to be refused and not wrapped into a negative number.
    if (value.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      converted = value.get<long long>();
  } else if (value.is_number_integer()) converted = value.get<long long>();
  else if (value.is_number_float()) {
    const double cut = std::trunc(value.get<double>());
    // The bounds lie just inside the 64-bit range, beyond which the cast would be undefined; NaN
    // fails both comparisons. 8080.9 becomes 8080.
    if (cut >= -9.2e18 && cut <= 9.2e18) converted = static_cast<long long>(cut);
  } else if (value.is_string()) converted = integer_text(value.get_ref<const std::string&>());
  if (!converted) throw NotListening(std::string("the listen file's \"") + name + "\" is not an integer: " + value.dump());
  return *converted;
}

std::string host_of(const Json& document) {
  const auto found = document.find("host");
  if (found == document.end()) return std::string(DEFAULT_HOST);
  // Only an address the shim can dial without asking anybody what a name means.
  bool loopback = false;
  // A member that is present but not a string, null included, is refused; the default stands in
  // only for a missing one.
  if (found->is_string()) {
    try {
      // A text that is no address throws here and leaves loopback false, so it ends in the same
      // NotListening as an address elsewhere.
      loopback = is_loopback(found->get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
    }
  }
  if (!loopback) throw NotListening("the listen file names a host that is not a loopback address: " + found->dump());
  return found->get<std::string>();
}

}  // namespace

bool is_loopback(const std::string& literal) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, literal.c_str(), bytes) == 1) return bytes[0] == 127;
  std::string address = literal;
  // "::1%lo" is split into the address "::1" and the zone "lo". An empty zone or a second percent
  // sign throws, and a zone on an IPv4 address fails the IPv6 parse below.
  if (const auto percent = literal.find('%'); percent != std::string::npos) {
    const std::string zone = literal.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) throw std::invalid_argument("malformed zone");
    address = literal.substr(0, percent);
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) throw std::invalid_argument("not an address");
  static constexpr unsigned char LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(bytes, bytes + 16, LOOPBACK6)) return true;
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(bytes, bytes + 12, MAPPED) && bytes[12] == 127;
}

fs::path listen_path(const fs::path& install_dir) { return install_dir / LISTEN_FILE_NAME; }

void announce(const fs::path& install_dir, int port, std::string_view host) {
  const fs::path target = listen_path(install_dir);
  // The pid is what withdraw() later compares with its own.
  const std::string text =
      ks_sdk::write_json_python(Json{{"port", port}, {"pid", ::getpid()}, {"host", std::string(host)}});
  // A name of this process's own beside the file, so two cores starting at
  // once never write into each other's half-written file.
  ks_sdk::replace_file(target, text, {.suffix = "." + std::to_string(::getpid()) + ".part", .make_folder = false});
}

Listening read_listening(const fs::path& install_dir) {
  std::optional<std::string> text;
  try {
    text = ks_sdk::read_file(listen_path(install_dir));
  } catch (const std::system_error& error) {
    throw NotListening(error.what());
  }
  if (!text) throw NotListening("no listen file in " + install_dir.string());
  Json document;
  try {
    document = ks_sdk::read_json(*text);
  } catch (const ks_sdk::JsonError& error) {
    throw NotListening(std::string("the listen file is not JSON: ") + error.what());
  }
  if (!document.is_object()) throw NotListening("the listen file holds no object");
  // Braced initialisers run left to right, so a file with several bad members is reported for its
  // port first, then its pid, then its host.
  Listening seen{integer_of(document, "port"), integer_of(document, "pid")};
  seen.host = host_of(document);
  return seen;
}

void withdraw(const fs::path& install_dir) {
  try {
    // Another core may have announced itself over this file since; removing it then would hide a
    // core that still answers.
    if (read_listening(install_dir).pid != ::getpid()) return;
  } catch (const NotListening&) {
    return;
  }
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing.
  fs::remove(listen_path(install_dir), ignored);
}

}  // namespace ks_core::mcp::listen
