/*
 * Parses version texts into normalised parts, writes them back as text and orders them. Numbers
 * stay digit strings without leading zeros, so no length can overflow; compare_numbers orders them
 * by length and then by text. Version::parse lowers and trims the text, then runs parse_lowered
 * with different choices for stray separators until one reading consumes everything. The ordering
 * relies on the normal spellings that parsing leaves behind.
 */
#include "ks_core/packaging/version.hpp"

#include "ks_sdk/pytext.hpp"

namespace ks_core::packaging {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// "007" gives "7", and "000" gives "0". The single "0" matters: base_version and the ordering
// recognise zero by comparing with exactly that text.
std::string without_leading_zeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// A cursor over the lowered text; every step either moves past what it
// matched or leaves the cursor where it was.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  // Past the end this gives '\0', which none of the character tests accept, so the loops need no
  // bounds checks of their own.
  char peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
  std::string_view digits() {
    const std::size_t start = at;
    while (is_digit(peek())) ++at;
    return text.substr(start, at - start);
  }
  // A plain prefix test with no word boundary, so callers have to try longer spellings before
  // their prefixes.
  bool word(std::string_view w) {
    if (text.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  void separator() {
    if (is_separator(peek())) ++at;
  }
};

// One of `words` (tried in order) after an optional separator, then an
// optional separator and number; the cursor stays put when no word follows.
// A separator after the word with no number behind it is taken only with
// `dangling`: which label it belongs to is found by trying both.
std::optional<std::pair<std::string, std::string>> labelled(Cursor& c, std::initializer_list<std::string_view> words,
                                                            bool dangling) {
  // Remembered so that a separator read before a missing word can be given back.
  const std::size_t start = c.at;
  c.separator();
  for (const auto w : words) {
    if (!c.word(w)) continue;
    const std::size_t after_word = c.at;
    c.separator();
    const auto number = c.digits();
    // Stepping back leaves the separator for the next label. "1.0a.-1" is read only with
    // `dangling`: the dot goes with "a", and "-1" is then the post-release.
    if (number.empty() && !dangling) c.at = after_word;
    // A label without a number counts as 0, so "1.0a" equals "1.0a0".
    return std::make_pair(std::string(w), number.empty() ? std::string("0") : without_leading_zeros(number));
  }
  c.at = start;
  return std::nullopt;
}

// Expects the letters as parsing leaves them: "a", "b" or "rc".
int pre_rank(const std::string& letter) { return letter == "a" ? 0 : letter == "b" ? 1 : 2; }

}  // namespace

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  const auto first_a = a.find_first_not_of('0');
  const auto first_b = b.find_first_not_of('0');
  a = first_a == std::string_view::npos ? std::string_view() : a.substr(first_a);
  b = first_b == std::string_view::npos ? std::string_view() : b.substr(first_b);
  // Without leading zeros the longer number is the greater one, so 10 beats 9; at equal length the
  // text order is the numeric order. All-zero input becomes empty, and two such are equal.
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int order = a.compare(b);
  return order < 0 ? std::strong_ordering::less : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::optional<Version> Version::parse(std::string_view text) {
  const std::string lowered = ks_sdk::pytext::lower_ascii(ks_sdk::pytext::strip(text));
  // The three bits of `dangling` stand for the pre-release, post-release and development labels.
  // The reading with none set is tried first, and the first success wins.
  for (unsigned dangling = 0; dangling < 8; ++dangling)
    if (auto version = parse_lowered(lowered, dangling)) return version;
  return std::nullopt;
}

// Expects trimmed text in lower case. Reads the parts in their fixed order and gives nothing
// unless all of the text is used.
std::optional<Version> Version::parse_lowered(std::string_view lowered, unsigned dangling) {
  Cursor c{lowered};
  Version v;
  c.word("v");
  // Epoch, or the first release number.
  auto number = c.digits();
  if (number.empty()) return std::nullopt;
  // The number just read was the epoch, and a release number must follow: "1!2.0" has epoch 1 and
  // release 2.0.
  if (c.peek() == '!') {
    ++c.at;
    v.epoch_ = without_leading_zeros(number);
    number = c.digits();
    if (number.empty()) return std::nullopt;
  }
  v.release_.push_back(without_leading_zeros(number));
  // The digit test leaves the dot of ".post1" or ".dev1" for the labels.
  while (c.peek() == '.' && is_digit(c.peek(1))) {
    ++c.at;
    v.release_.push_back(without_leading_zeros(c.digits()));
  }
  if (auto pre = labelled(c, {"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"}, dangling & 1)) {
    std::string& letter = pre->first;
    // Spellings are folded to "a", "b" and "rc", which pre_rank and the written form rely on:
    // "1.0-alpha.1" becomes 1.0a1.
    if (letter == "alpha") letter = "a";
    else if (letter == "beta") letter = "b";
    else if (letter == "c" || letter == "pre" || letter == "preview") letter = "rc";
    v.pre_ = std::move(*pre);
  }
  // The unlabelled form: "1.0-1" means 1.0.post1.
  if (c.peek() == '-' && is_digit(c.peek(1))) {
    ++c.at;
    v.post_ = without_leading_zeros(c.digits());
  } else if (auto post = labelled(c, {"post", "rev", "r"}, dangling & 2)) {
    v.post_ = std::move(post->second);
  }
  if (auto dev = labelled(c, {"dev"}, dangling & 4)) v.dev_ = std::move(dev->second);
  if (c.peek() == '+') {
    ++c.at;
    while (true) {
      const std::size_t start = c.at;
      while (is_alnum(c.peek())) ++c.at;
      // A '+' with nothing alphanumeric behind it makes the whole text invalid.
      if (c.at == start) return std::nullopt;
      const auto part = std::string_view(lowered).substr(start, c.at - start);
      const bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      // Numeric parts lose their leading zeros, so "1.0+007" and "1.0+7" are the same version.
      v.local_.push_back(numeric ? without_leading_zeros(part) : std::string(part));
      if (!is_separator(c.peek()) || !is_alnum(c.peek(1))) break;
      ++c.at;
    }
  }
  // Leftover text fails this reading; parse may still succeed with another `dangling`.
  if (!c.done()) return std::nullopt;
  return v;
}

std::string Version::base_version() const {
  std::string out;
  if (epoch_ != "0") out += epoch_ + "!";
  for (std::size_t i = 0; i < release_.size(); ++i) {
    if (i) out += '.';
    out += release_[i];
  }
  return out;
}

std::string Version::public_version() const {
  std::string out = base_version();
  if (pre_) out += pre_->first + pre_->second;
  if (post_) out += ".post" + *post_;
  if (dev_) out += ".dev" + *dev_;
  return out;
}

std::string Version::str() const {
  std::string out = public_version();
  // Local parts are joined with dots whatever separator was written: "1.0+ab_1" comes out as
  // "1.0+ab.1".
  for (std::size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i];
  return out;
}

// Compares epoch, release, pre-release, post-release, development and local part in that order;
// the first difference decides. Thus 1.0.dev1 < 1.0a1 < 1.0 < 1.0.post1.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = compare_numbers(a.epoch_, b.epoch_); order != 0) return order;
  // Trailing zeros of the release do not count: 1.0 == 1.0.0.
  auto significant = [](const std::vector<std::string>& release) {
    std::size_t n = release.size();
    while (n > 0 && release[n - 1] == "0") --n;
    return n;
  };
  const std::size_t na = significant(a.release_), nb = significant(b.release_);
  for (std::size_t i = 0; i < std::min(na, nb); ++i)
    if (auto order = compare_numbers(a.release_[i], b.release_[i]); order != 0) return order;
  // The common numbers are equal and the longer side ends in a number other than zero, so it is
  // greater: 1.0.1 is above 1.
  if (na != nb) return na <=> nb;
  // A development release of a final version comes before its pre-releases;
  // a final version after them.
  auto pre_key = [](const Version& v) -> std::pair<int, const std::pair<std::string, std::string>*> {
    if (!v.pre_ && !v.post_ && v.dev_) return {-1, nullptr};
    if (!v.pre_) return {1, nullptr};
    return {0, &*v.pre_};
  };
  const auto pa = pre_key(a), pb = pre_key(b);
  if (pa.first != pb.first) return pa.first <=> pb.first;
  if (pa.second) {
    if (auto order = pre_rank(pa.second->first) <=> pre_rank(pb.second->first); order != 0) return order;
    if (auto order = compare_numbers(pa.second->second, pb.second->second); order != 0) return order;
  }
  // No post-release before any; no development release after any.
  if (a.post_.has_value() != b.post_.has_value()) return a.post_.has_value() <=> b.post_.has_value();
  if (a.post_)
    if (auto order = compare_numbers(*a.post_, *b.post_); order != 0) return order;
  // The operands are swapped because having a development part makes a version lower.
  if (a.dev_.has_value() != b.dev_.has_value()) return b.dev_.has_value() <=> a.dev_.has_value();
  if (a.dev_)
    if (auto order = compare_numbers(*a.dev_, *b.dev_); order != 0) return order;
  // No local label before any; numeric parts after alphanumeric ones.
  for (std::size_t i = 0; i < std::min(a.local_.size(), b.local_.size()); ++i) {
    const std::string& x = a.local_[i];
    const std::string& y = b.local_[i];
    const bool nx = x.find_first_not_of("0123456789") == std::string::npos;
    const bool ny = y.find_first_not_of("0123456789") == std::string::npos;
    if (nx != ny) return nx <=> ny;
    const auto order = nx ? compare_numbers(x, y) : (x.compare(y) <=> 0);
    if (order != 0) return order;
  }
  // All common parts are equal, so the longer label is greater; no label at all has size 0 and
  // comes first.
  return a.local_.size() <=> b.local_.size();
}

// The throwing form of Version::parse, for callers that treat text that is no version as an error.
Version parse_version(std::string_view text) {
  auto version = Version::parse(text);
  if (!version) throw InvalidVersion("Invalid version: '" + std::string(text) + "'");
  return std::move(*version);
}

}  // namespace ks_core::packaging
