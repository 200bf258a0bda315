/*
 * Resolves host names to numeric addresses, and separately decides whether a numeric address lies
 * in a network that is not globally reachable. The first path turns the name into ASCII and hands
 * it to the system resolver; the second uses the strict parsers here and then the block tables.
 * The tables work by exception: an address counts as own when a local block holds it and no global
 * block does, with multicast settled beforehand. Text that cannot be converted or parsed travels
 * as an empty optional, not as an exception.
 */
#include "ks_sdk/addresses.hpp"

#include "ks_sdk/pytext.hpp"
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace ks_sdk {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// ---- IDNA ToASCII (RFC 3490) -----------------------------------------------

using pytext::is_ascii;

// One non-ASCII label through nameprep and punycode (IDNA 2003, no STD3 rules,
// unassigned code points refused), or nothing when it cannot be converted.
std::optional<std::string> label_to_ascii(const std::u16string& label) {
  // This refuses an empty label in the middle of a name; to_ascii has already taken off the one a
  // trailing dot leaves.
  if (label.empty()) return std::nullopt;
  UChar out[256];
  UParseError parse{};
  UErrorCode status = U_ZERO_ERROR;
  // RFC 3490 is IDNA 2003, which ICU keeps only under its deprecated API; the
  // newer UTS 46 processing maps some names (ß, some symbols) differently.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const int32_t length = uidna_toASCII(reinterpret_cast<const UChar*>(label.data()), static_cast<int32_t>(label.size()),
                                       out, 256, UIDNA_DEFAULT, &parse, &status);
#pragma GCC diagnostic pop
  // DNS allows at most 63 bytes in a label. A result too long for the buffer comes back as a
  // failure status.
  if (U_FAILURE(status) || length <= 0 || length > 63) return std::nullopt;
  std::string ascii;
  for (int32_t i = 0; i < length; ++i) {
    if (out[i] >= 0x80) return std::nullopt;
    ascii += static_cast<char>(out[i]);
  }
  return ascii;
}

std::optional<std::u16string> utf16_of(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus a terminator is
  // enough: "é" is two bytes but one unit.
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The name as the resolver is handed it, the way Python's "idna" codec makes
// it: ASCII names pass when no label but the last is empty and none is longer
// than 63; other names are split at the four full stops of RFC 3490 and each
// label converted.
std::optional<std::string> to_ascii(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (is_ascii(host)) {
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = host.find('.', start);
      const std::size_t length = (dot == std::string_view::npos ? host.size() : dot) - start;
      // Only the label after the last dot may be empty, so "example.com." passes while "a..b" and
      // "." are refused.
      if (dot == std::string_view::npos) {
        if (length >= 64) return std::nullopt;
        break;
      }
      if (length == 0 || length >= 64) return std::nullopt;
      start = dot + 1;
    }
    return std::string(host);
  }
  const auto wide = utf16_of(host);
  if (!wide) return std::nullopt;
  std::vector<std::u16string> labels(1);
  for (char16_t c : *wide) {
    // Comparing single UTF-16 units is enough, because none of the four stops is a surrogate half.
    if (c == u'.' || c == u'\u3002' || c == u'\uFF0E' || c == u'\uFF61') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  bool trailing_dot = false;
  // The empty label behind a final stop is set aside, since label_to_ascii would refuse it, and
  // comes back below as a plain ASCII dot.
  if (labels.size() > 1 && labels.back().empty()) {
    labels.pop_back();
    trailing_dot = true;
  }
  std::string out;
  for (const auto& label : labels) {
    const auto ascii = label_to_ascii(label);
    if (!ascii) return std::nullopt;
    if (!out.empty()) out += '.';
    out += *ascii;
  }
  if (trailing_dot) out += '.';
  return out;
}

// ---- strict address parsing -------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    const std::size_t start = i;
    // Reading stops after a fourth digit, which is enough to refuse "1234" below and keeps the
    // value from overflowing on long input.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A leading zero is refused because some readers take "010" as octal 8 and others as 10. A
    // single "0" is fine.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::" (or of the whole text); the last may be a dotted
// IPv4 address counting as two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool may_end_in_v4) {
  std::vector<std::uint16_t> groups;
  // An empty side means no groups, not an error: it is what stands left of the gap in "::1".
  // Without a gap, parse_v6 still refuses empty text because it wants eight groups.
  if (text.empty()) return groups;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view group = text.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                       : colon - start);
    if (colon == std::string_view::npos && may_end_in_v4 && group.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // An empty group here comes from a stray single colon, as in ":1" or "1:".
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

std::optional<Bytes16> parse_v6(std::string_view text) {
  std::vector<std::uint16_t> groups;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  } else {
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted address must end the whole text, so the side before the gap may not contain one.
    const auto head = parse_groups(left, false);
    const auto rest = parse_groups(right, true);
    // The gap has to stand for at least one group, so eight written groups plus "::" are refused.
    if (!head || !rest || head->size() + rest->size() > 7) return std::nullopt;
    groups = *head;
    // For "2001:db8::1" the head has two groups and the rest one: the head grows with zeros to
    // seven, then the rest makes eight.
    groups.resize(8 - rest->size(), 0);
    groups.insert(groups.end(), rest->begin(), rest->end());
  }
  Bytes16 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

// ---- the tables of what is not globally reachable ---------------------------

struct V4Block {
  std::uint32_t base;
  int bits;
};

// Each part must be within 0 to 255, or it would spill into its neighbour. Unsigned arithmetic
// keeps the shift by 24 defined.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr std::array<V4Block, 15> V4_LOCAL = {{
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},   {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},    {v4(192, 0, 0, 170), 31},
    {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(240, 0, 0, 0), 4},    {v4(255, 255, 255, 255), 32},
}};
constexpr std::array<V4Block, 2> V4_GLOBAL = {{{v4(192, 0, 0, 9), 32}, {v4(192, 0, 0, 10), 32}}};

bool inside(std::uint32_t address, const V4Block& block) {
  const std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - block.bits);
  return (address & mask) == (block.base & mask);
}

bool v4_own(const std::array<std::uint8_t, 4>& b) {
  const std::uint32_t address = v4(b[0], b[1], b[2], b[3]);
  if (inside(address, {v4(224, 0, 0, 0), 4})) return true;
  const bool local = std::any_of(V4_LOCAL.begin(), V4_LOCAL.end(), [&](const V4Block& k) { return inside(address, k); });
  const bool global =
      std::any_of(V4_GLOBAL.begin(), V4_GLOBAL.end(), [&](const V4Block& k) { return inside(address, k); });
  return local && !global;
}

// The base is kept as text and parsed at each comparison.
struct V6Block {
  std::string_view base;
  int bits;
};

constexpr std::array<V6Block, 10> V6_LOCAL = {{
    {"::1", 128}, {"::", 128}, {"64:ff9b:1::", 48}, {"100::", 64}, {"2001::", 23},
    {"2001:db8::", 32}, {"2002::", 16}, {"3fff::", 20}, {"fc00::", 7}, {"fe80::", 10},
}};
constexpr std::array<V6Block, 6> V6_GLOBAL = {{
    {"2001:1::1", 128}, {"2001:1::2", 128}, {"2001:3::", 32},
    {"2001:4:112::", 48}, {"2001:20::", 28}, {"2001:30::", 28},
}};

bool inside(const Bytes16& address, const V6Block& block) {
  // Dereferenced unchecked, so every base in the two tables must be text that parse_v6 accepts.
  const Bytes16 base = *parse_v6(block.base);
  int bits = block.bits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A prefix that ends inside a byte compares only its upper bits. For 2001::/23, seven bits
    // remain for the third byte, mask 0xFE: 2001:1ff:: is inside, 2001:200:: is not.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

bool v6_own(const Bytes16& a) {
  // All of ff00::/8 is multicast and needs no table entry.
  if (a[0] == 0xFF) return true;
  const bool local = std::any_of(V6_LOCAL.begin(), V6_LOCAL.end(), [&](const V6Block& k) { return inside(a, k); });
  // 2001:4:112::1 lies in the local 2001::/23, but its own global block wins, so it is not counted
  // as own.
  const bool global = std::any_of(V6_GLOBAL.begin(), V6_GLOBAL.end(), [&](const V6Block& k) { return inside(a, k); });
  return local && !global;
}

}  // namespace

std::vector<std::string> addresses_of(std::string_view host) {
  const auto ascii = to_ascii(host);
  // c_str() would end the name at an embedded NUL, and a different, shorter name would be looked
  // up.
  if (!ascii || ascii->find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* answers = nullptr;
  if (getaddrinfo(ascii->c_str(), nullptr, &hints, &answers) != 0) return {};
  // With no socket type in the hints, the resolver may list one address several times; the set
  // keeps one of each.
  std::set<std::string> seen;
  for (const addrinfo* a = answers; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST only formats the address, without a reverse lookup. A link-local result may
    // carry a "%zone" suffix, which in_own_network cuts off.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) seen.insert(text);
  }
  freeaddrinfo(answers);
  // std::set orders by bytes, which for these ASCII texts is code-point order.
  return {seen.begin(), seen.end()};
}

bool in_own_network(std::string_view address) {
  address = address.substr(0, address.find('%'));
  if (const auto four = parse_v4(address)) return v4_own(*four);
  const auto six = parse_v6(address);
  if (!six) return false;
  const Bytes16& a = *six;
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
                      a[11] == 0xFF;
  if (mapped) return v4_own({a[12], a[13], a[14], a[15]});
  return v6_own(a);
}

}  // namespace ks_sdk
