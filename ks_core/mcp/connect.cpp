/*
 * Carries an app's name through one header and back, names the operating system, and builds the
 * shim's start command. client_header_value and client_from_header are a pair: what one escapes,
 * the other must be able to read back. No function keeps state between calls.
 */
#include "ks_core/mcp/connect.hpp"

#include <sys/utsname.h>

#include "ks_sdk/pytext.hpp"

namespace ks_core::mcp {

namespace {

bool travels_as_is(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) return true;
  // '%' is absent from this set, so a literal one travels as %25 and is not mistaken for an escape
  // on the way back.
  return std::string_view(" @()+,./:;_-~").find(static_cast<char>(byte)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string client_header_value(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // Unsigned, because a negative char would index HEX out of bounds; byte 0xC3 gives 12 and 3,
    // so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (travels_as_is(byte)) {
      out += c;
      continue;
    }
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
  }
  return out;
}

std::string client_from_header(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A '%' without two characters after it, as in "50%", is kept as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += value[i];
  }
  // Validated only once all bytes are joined, since one character may span several escapes, as in
  // %C3%A9.
  return ks_sdk::pytext::strip(ks_sdk::pytext::to_valid_utf8(bytes));
}

std::string os_word(std::string_view system_name) {
  if (system_name == "Windows") return "windows";
  if (system_name == "Darwin") return "macos";
  if (system_name == "Linux") return "linux";
  return ks_sdk::pytext::lower(system_name);
}

std::string os_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return os_word(names.sysname);
}

ks_sdk::Json ShimCommand::to_dict() const {
  return ks_sdk::Json{{"command", command}, {"args", args}};
}

ShimCommand shim_command(const std::filesystem::path& install_dir, bool /*frozen*/,
                         const std::filesystem::path& executable) {
  return {executable.string(), {"--mcp", "--install-dir", install_dir.string()}};
}

}  // namespace ks_core::mcp
