/*
 * Reads version texts in two independent ways. parse_semver is strict: it cuts build and
 * pre-release off the core, checks each piece and returns nothing at the first breach. is_newer is
 * lenient: order() turns each text into a key whose members compare in declaration order, so
 * precedence falls out of the defaulted comparisons. Numbers stay digit strings in both, so none
 * can overflow.
 */
#include "ks_sdk/semver.hpp"

#include <compare>
#include <vector>

#include "ks_sdk/pytext.hpp"

namespace ks_sdk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool numeric(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!is_digit(c)) return false;
  return part.size() == 1 || part.front() != '0';
}

// Gives one part more than there are separators, empty ones included: "1..2" yields "1", "" and
// "2", and an empty text yields one empty part. The parts are views, so `text` must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Dot-separated identifiers; pre-release numeric ones carry no leading zeros.
bool identifiers(std::string_view text, bool prerelease) {
  for (auto id : split(text, '.')) {
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Mixed identifiers are spared: a pre-release "01" is refused, "0a" is not.
    if (prerelease && all_digits && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// A non-negative integer of any width: its digits without leading zeros.
struct Number {
  std::string digits;
  std::strong_ordering operator<=>(const Number& other) const {
    // Without leading zeros the longer number is the larger, so 10 beats 9 although "10" sorts
    // before "9" as text. Zero is the empty string, the shortest of all.
    if (auto by_length = digits.size() <=> other.digits.size(); by_length != 0) return by_length;
    return digits <=> other.digits;
  }
  bool operator==(const Number&) const = default;
};

Number number_of(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return {first == std::string_view::npos ? std::string() : std::string(digits.substr(first))};
}

// int() of one core part: blanks around, single underscores between digits;
// anything else counts as 0.
Number core_number(std::string_view part) {
  const std::string text = pytext::strip(part);
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < text.size() && is_digit(text[i - 1]) && is_digit(text[i + 1])) {
      continue;
    } else {
      // One bad character voids the whole part: "1_000" reads as 1000, but "2x" as 0, not 2.
      return {};
    }
  }
  return number_of(digits);
}

// `kind` compares first, so a number ranks below any text. The member a kind does not use stays
// empty and ties.
struct Identifier {
  int kind;  // 0 numeric, 1 alphanumeric: a number never meets a text
  Number number;
  std::string text;
  auto operator<=>(const Identifier&) const = default;
};

// The core decides first, then `rank` puts 1.0.0-rc below 1.0.0, then the identifiers compare in
// pairs. When one list is the start of the other, the shorter is lower: alpha comes before
// alpha.1.
struct OrderKey {
  std::vector<Number> core;
  int rank;  // 0 pre-release, 1 release
  std::vector<Identifier> identifiers;
  auto operator<=>(const OrderKey&) const = default;
};

OrderKey order(std::string_view version) {
  std::string text = pytext::strip(version);
  const auto first_not_v = text.find_first_not_of("vV");
  text = first_not_v == std::string::npos ? std::string() : text.substr(first_not_v);
  // The build part goes first, since it may hold a '-' that would otherwise be taken for the start
  // of a pre-release, as in "1.0.0+a-b".
  if (const auto plus = text.find('+'); plus != std::string::npos) text.resize(plus);
  std::string pre;
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    pre = text.substr(dash + 1);
    text.resize(dash);
  }
  OrderKey key;
  for (auto part : split(text, '.')) key.core.push_back(core_number(part));
  while (key.core.size() < CORE_PARTS) key.core.push_back({});
  key.rank = pre.empty() ? 1 : 0;
  if (!pre.empty()) {
    for (auto piece : split(pre, '.')) {
      const bool numeric_piece =
          !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric_piece)
        key.identifiers.push_back({0, number_of(piece), {}});
      else
        key.identifiers.push_back({1, {}, std::string(piece)});
    }
  }
  return key;
}

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) { return order(candidate) > order(current); }

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const auto build = core.substr(plus + 1);
    if (!identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first '-' separates; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    const auto pre = core.substr(dash + 1);
    if (!identifiers(pre, true)) return std::nullopt;
    version.prerelease = std::string(pre);
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  for (auto n : numbers)
    if (!numeric(n)) return std::nullopt;
  version.major = numbers[0];
  version.minor = numbers[1];
  version.patch = numbers[2];
  return version;
}

}  // namespace ks_sdk
