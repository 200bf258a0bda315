/*
 * Reads dependency lines and version specifier sets, and evaluates environment markers. One cursor
 * moves left to right over a requirement: name, extras, a URL or version clauses, then a marker,
 * each step leaving the cursor where the next one starts. Scanning a clause only finds its end;
 * clause_of then cuts it into operator and version, and the version is interpreted when contains
 * is called. Markers become a tree of shared constant nodes, evaluated recursively against a map
 * of variables. A comparison follows the version rules when its operator and right side together
 * read as a clause, and is plain text otherwise.
 */
#include "ks_core/packaging/requirements.hpp"

#include <patchlevel.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <variant>

#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::packaging {

namespace {

// The "no match" result of the scanning helpers. As npos it also means "to the end" when handed to
// substr, and it is what a failed find returns.
constexpr std::size_t NONE = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
// What Python's \w takes, near enough: non-ASCII bytes count as letters.
bool is_word(char c) { return is_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A regex-style word boundary: exactly one of the two neighbours of `at` is a word character. Both
// ends of the text count as non-word, so `at` may equal s.size().
bool boundary(std::string_view s, std::size_t at) {
  const bool before = at > 0 && is_word(s[at - 1]);
  const bool after = at < s.size() && is_word(s[at]);
  return before != after;
}

// `word` at `at`, case-insensitively.
bool word_at(std::string_view s, std::size_t at, std::string_view word) {
  // Callers keep `at` within the text, so the subtraction cannot wrap. Only `s` is lowered below,
  // so `word` has to be given in lower case.
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

// The version part of a specifier clause, matched greedily from `at` as the
// grammar's pattern for the operator `op` does; NONE when nothing matches.
std::size_t clause_version_end(std::string_view s, std::size_t at, std::string_view op) {
  while (at < s.size() && is_space(s[at])) ++at;
  // Arbitrary equality takes any run up to white space, ';' or ')'. The run may be empty, and a
  // comma inside it belongs to the version.
  if (op == "===") {
    while (at < s.size() && !is_space(s[at]) && s[at] != ';' && s[at] != ')') ++at;
    return at;
  }
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  // [-_.]? then one of `words`, then [-_.]? and [0-9]*.
  auto labelled = [&](std::size_t& i, std::initializer_list<std::string_view> words) {
    // Works on a copy, so a separator with no label behind it is left for the next step.
    std::size_t j = i;
    if (j < s.size() && is_sep(s[j])) ++j;
    // The first word that fits is final, so a longer spelling has to precede its own prefix: with
    // "pre" ahead of "preview", the rest "view" would be left unread.
    for (const auto w : words) {
      if (!word_at(s, j, w)) continue;
      j += w.size();
      if (j < s.size() && is_sep(s[j])) ++j;
      digits(j);
      i = j;
      return true;
    }
    return false;
  };
  std::size_t i = at;
  if (i < s.size() && lower(s[i]) == 'v') ++i;
  {
    // Digits are an epoch only when '!' follows. The look-ahead uses a copy, so in "1.0" the 1 is
    // still there to be read as the release.
    std::size_t j = i;
    if (digits(j) && j < s.size() && s[j] == '!') i = j + 1;
  }
  if (!digits(i)) return NONE;
  int parts = 1;
  // The dot is taken only with a digit behind it, which leaves ".*", ".post1" and ".dev1" to the
  // steps below.
  while (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
    ++i;
    digits(i);
    ++parts;
  }
  // "~=" drops the last release number to build its prefix, so it needs at least two: "~=1.4"
  // passes and "~=1" does not.
  if (op == "~=" && parts < 2) return NONE;
  const bool equality = op == "==" || op == "!=";
  // A wildcard stands directly after the release and ends the version; no label or local part can
  // follow it.
  if (equality && i + 1 < s.size() && s[i] == '.' && s[i + 1] == '*') return i + 2;
  labelled(i, {"alpha", "beta", "preview", "pre", "a", "b", "c", "rc"});
  // A bare "-1" is the short form of a post-release: "1.0-1" is 1.0.post1. It has to be tested
  // before the labelled spellings.
  if (i + 1 < s.size() && s[i] == '-' && is_digit(s[i + 1])) {
    ++i;
    digits(i);
  } else {
    labelled(i, {"post", "rev", "r"});
  }
  labelled(i, {"dev"});
  // Only "==" and "!=" take a local part. In ">=1.0+abc" the match ends before '+', and the
  // callers then reject the leftover text.
  if (equality && i + 1 < s.size() && s[i] == '+' && is_alnum(s[i + 1])) {
    ++i;
    while (true) {
      while (i < s.size() && is_alnum(s[i])) ++i;
      // A separator counts only between two alphanumeric parts, so "1.0+ab." ends before its last
      // dot.
      if (i + 1 < s.size() && is_sep(s[i]) && is_alnum(s[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
  }
  return i;
}

constexpr std::array<std::string_view, 8> OPERATORS = {"===", "==", "~=", "!=", "<=", ">=", "<", ">"};

// A clause's operator at `at`, longest first.
std::string_view operator_at(std::string_view s, std::size_t at) {
  for (const auto op : OPERATORS)
    if (s.substr(at, op.size()) == op) return op;
  return {};
}

// A whole clause (operator and version) at `at`: its end, or NONE.
std::size_t clause_end(std::string_view s, std::size_t at) {
  const auto op = operator_at(s, at);
  if (op.empty()) return NONE;
  // "==" before "=": the arbitrary-equality version goes with "===" only.
  return clause_version_end(s, at + op.size(), op);
}

// Expects text that already matched as a clause. White space between operator and version goes
// too: ">= 1.0" gives ">=" and "1.0".
Clause clause_of(std::string_view text) {
  const std::string trimmed = ks_sdk::pytext::strip(text);
  const auto op = operator_at(trimmed, 0);
  return Clause{std::string(op), ks_sdk::pytext::strip(std::string_view(trimmed).substr(op.size()))};
}

// The text read as a whole clause, as the marker rules try it.
std::optional<Clause> whole_clause(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  const std::size_t end = clause_end(text, at);
  if (end == NONE) return std::nullopt;
  // Anything but white space after the match means the text is not one clause, so "1.0 beta" after
  // an operator gives nothing.
  for (std::size_t i = end; i < text.size(); ++i)
    if (!is_space(text[i])) return std::nullopt;
  return clause_of(text.substr(at, end - at));
}

// The marker variables, in the order the grammar tries them.
constexpr std::array<std::string_view, 17> VARIABLES = {
    "python_version", "python_full_version", "os_name", "os.name", "sys_platform", "sys.platform",
    "platform_release", "platform_system", "platform_version", "platform.version", "platform_machine",
    "platform.machine", "platform_python_implementation", "platform.python_implementation",
    "python_implementation", "implementation_name", "implementation_version"};

// A recursive-descent parser for one requirement. It keeps only a view, so the text must outlive
// it, but everything it returns is copied out. The cursor at_ never passes the end, which keeps
// the substr calls valid.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads the whole text or throws. A name is followed either by '@' and a URL or by version
  // clauses, never by both; "foo[bar]>=1,<2; os_name == 'posix'" goes through extras, specifier
  // and requirement_marker in turn.
  Requirement requirement() {
    Requirement out;
    ws();
    const std::size_t name_end = identifier();
    if (name_end == NONE) fail("Expected package name at the start of dependency specifier");
    out.name = std::string(s_.substr(at_, name_end - at_));
    at_ = name_end;
    ws();
    extras(out.extras);
    ws();
    if (at_ < s_.size() && s_[at_] == '@') {
      ++at_;
      ws();
      // The URL runs to the next space or tab, so a ';' touching it is part of the URL. A marker
      // therefore needs white space in front of its semicolon.
      const std::size_t start = at_;
      while (at_ < s_.size() && s_[at_] != ' ' && s_[at_] != '\t') ++at_;
      if (at_ == start) fail("Expected URL after @");
      out.url = std::string(s_.substr(start, at_ - start));
      if (at_ < s_.size()) {
        if (!ws()) fail("Expected whitespace after URL");
        if (at_ < s_.size()) out.marker = requirement_marker();
      }
    } else {
      specifier(out.clauses);
      ws();
      if (at_ < s_.size()) out.marker = requirement_marker();
    }
    if (at_ != s_.size()) fail("Expected end of dependency specifier");
    // Checked last, so a syntax error after the URL is reported ahead of a malformed URL.
    if (out.url) check_url(*out.url);
    return out;
  }

 private:
  // The position is the cursor's byte offset at the time of the call; some callers move the cursor
  // back first to point at an opening bracket.
  [[noreturn]] void fail(const std::string& what) const {
    throw InvalidRequirement(what + " at position " + std::to_string(at_) + " of " + std::string(s_));
  }

  bool ws() {
    const std::size_t start = at_;
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
    return at_ > start;
  }

  // An identifier at the cursor: its end, or NONE.
  std::size_t identifier() const {
    if (at_ >= s_.size() || !is_alnum(s_[at_]) || !boundary(s_, at_)) return NONE;
    std::size_t end = at_ + 1;
    while (end < s_.size() && (is_alnum(s_[end]) || is_sep(s_[end]))) ++end;
    while (end > at_ + 1 && !boundary(s_, end)) --end;
    return boundary(s_, end) ? end : NONE;
  }

  // Does nothing without a '['. Empty brackets are accepted, but a comma must be followed by
  // another name.
  void extras(std::vector<std::string>& out) {
    if (at_ >= s_.size() || s_[at_] != '[') return;
    const std::size_t open = at_++;
    ws();
    std::size_t end = identifier();
    if (end != NONE) {
      out.emplace_back(s_.substr(at_, end - at_));
      at_ = end;
      while (true) {
        ws();
        // A second name straight after the first, as in "[a b]", gets its own message here instead
        // of the one about the bracket.
        if (identifier() != NONE) fail("Expected comma between extra names");
        if (at_ >= s_.size() || s_[at_] != ',') break;
        ++at_;
        ws();
        end = identifier();
        if (end == NONE) fail("Expected extra name after comma");
        out.emplace_back(s_.substr(at_, end - at_));
        at_ = end;
      }
    }
    ws();
    if (at_ >= s_.size() || s_[at_] != ']') {
      // Moves back to the opening bracket, so that the error names the place where the unclosed
      // list began.
      at_ = open;
      fail("Expected closing RIGHT_BRACKET");
    }
    ++at_;
  }

  // Reads zero or more clauses, with or without parentheses. Finding none is no error here: the
  // caller rejects whatever text remains.
  void specifier(std::vector<Clause>& out) {
    const bool parenthesised = at_ < s_.size() && s_[at_] == '(';
    const std::size_t open = at_;
    if (parenthesised) ++at_;
    ws();
    while (true) {
      const std::size_t end = clause_end(s_, at_);
      // The comma before this point is already consumed, so a trailing one, as in ">=1,", is
      // accepted.
      if (end == NONE) break;
      out.push_back(clause_of(s_.substr(at_, end - at_)));
      at_ = end;
      ws();
      if (at_ >= s_.size() || s_[at_] != ',') break;
      ++at_;
      ws();
    }
    ws();
    if (parenthesised) {
      if (at_ >= s_.size() || s_[at_] != ')') {
        at_ = open;
        fail("Expected closing RIGHT_PARENTHESIS");
      }
      ++at_;
    }
  }

  Marker requirement_marker() {
    if (at_ >= s_.size() || s_[at_] != ';') fail("Expected end or semicolon");
    ++at_;
    auto root = marker();
    ws();
    return Marker(std::move(root));
  }

 public:
  // Defined below the class, because Marker::Node is still an incomplete type here; a shared_ptr
  // to it can be declared but no node can be made yet.
  std::shared_ptr<const Marker::Node> marker();

 private:
  std::shared_ptr<const Marker::Node> atom();
  std::pair<bool, std::string> marker_var();
  std::string marker_op();

  // A keyword standing alone as a word at the cursor.
  bool keyword(std::string_view word) {
    // The boundary tests keep "or" from matching the start of "orange". On failure the cursor does
    // not move, so callers can try one keyword after another.
    if (s_.substr(at_, word.size()) != word || !boundary(s_, at_) || !boundary(s_, at_ + word.size())) return false;
    at_ += word.size();
    return true;
  }

  void check_url(const std::string& url) const {
    // As Python's urllib splits it: a scheme that file: URLs must write as
    // "file://", any other a scheme and a network location.
    const auto colon = url.find(':');
    std::string scheme;
    std::string_view rest = url;
    // Without a valid scheme in front of the colon, `scheme` stays empty and the URL is refused at
    // the end.
    if (colon != std::string::npos && colon > 0 && is_alpha(url[0]) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; })) {
      scheme = ks_sdk::pytext::lower_ascii(url.substr(0, colon));
      rest = std::string_view(url).substr(colon + 1);
    }
    if (scheme == "file") {
      if (url.rfind("file://", 0) != 0) throw InvalidRequirement("Invalid URL given");
      return;
    }
    std::string_view netloc;
    // When no '/', '?' or '#' follows, find_first_of gives npos; npos - 2 is still a huge count,
    // and substr cuts it to the rest of the text.
    if (rest.substr(0, 2) == "//") netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (scheme.empty() || netloc.empty()) throw InvalidRequirement("Invalid URL: " + url);
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

// A marker: a comparison, or a list of parts joined by "and" and "or".
struct Marker::Node {
  // With `variable` set, `value` is the variable's name in its underscore form; otherwise it is
  // the quoted text without its quotes.
  struct Side {
    bool variable = false;
    std::string value;
  };
  Side lhs;
  std::string op;
  Side rhs;
  std::vector<std::shared_ptr<const Node>> parts;  // a list when not empty
  // Always one shorter than `parts`: joins[i - 1] stands between parts[i - 1] and parts[i].
  std::vector<std::string> joins;                  // between parts
};

namespace {

// Builds a flat list and leaves precedence to evaluate_node. The list has at least one part even
// for a single comparison, so an empty `parts` reliably marks a comparison node.
std::shared_ptr<const Marker::Node> Reader::marker() {
  auto node = std::make_shared<Marker::Node>();
  node->parts.push_back(atom());
  while (keyword("or") || keyword("and")) {
    // keyword has just moved past the word, so the character behind the cursor tells them apart:
    // 'r' ends "or", 'd' ends "and".
    node->joins.emplace_back(s_[at_ - 1] == 'r' ? "or" : "and");
    node->parts.push_back(atom());
  }
  return node;
}

std::shared_ptr<const Marker::Node> Reader::atom() {
  ws();
  std::shared_ptr<const Marker::Node> out;
  if (at_ < s_.size() && s_[at_] == '(') {
    const std::size_t open = at_++;
    ws();
    // Recurses for the group, which becomes a list node of its own and so keeps its grouping
    // during evaluation.
    out = marker();
    ws();
    if (at_ >= s_.size() || s_[at_] != ')') {
      at_ = open;
      fail("Expected closing RIGHT_PARENTHESIS");
    }
    ++at_;
  } else {
    auto item = std::make_shared<Marker::Node>();
    auto [lv, lhs] = marker_var();
    item->lhs = {lv, std::move(lhs)};
    ws();
    item->op = marker_op();
    ws();
    auto [rv, rhs] = marker_var();
    item->rhs = {rv, std::move(rhs)};
    ws();
    out = std::move(item);
  }
  ws();
  return out;
}

// Returns true with a variable's name, or false with a quoted text.
std::pair<bool, std::string> Reader::marker_var() {
  ws();
  for (const auto name : VARIABLES) {
    if (s_.substr(at_, name.size()) != name || !boundary(s_, at_) || !boundary(s_, at_ + name.size())) continue;
    at_ += name.size();
    std::string variable(name);
    // Dotted and older spellings are folded into one name, so "os.name" is looked up as "os_name"
    // and the environment needs just one key for each variable.
    std::replace(variable.begin(), variable.end(), '.', '_');
    if (variable == "python_implementation") variable = "platform_python_implementation";
    return {true, variable};
  }
  if (keyword("extra")) return {true, "extra"};
  if (at_ < s_.size() && (s_[at_] == '\'' || s_[at_] == '"')) {
    const char quote = s_[at_];
    // There are no escapes: the value ends at the next quote of the same kind, and the other kind
    // may occur inside. An unclosed quote falls through to the error below.
    const auto close = s_.find(quote, at_ + 1);
    if (close != NONE) {
      std::string value(s_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      return {false, value};
    }
  }
  fail("Expected a marker variable or quoted string");
}

std::string Reader::marker_op() {
  if (keyword("in")) return "in";
  if (keyword("not")) {
    if (!ws()) fail("Expected whitespace after 'not'");
    if (!keyword("in")) fail("Expected 'in' after 'not'");
    return "not in";
  }
  // Longest first, since "===" also starts with "==" and "<=" with "<".
  for (const auto op : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"}) {
    const std::string_view o(op);
    if (s_.substr(at_, o.size()) == o) {
      at_ += o.size();
      return std::string(o);
    }
  }
  fail("Expected marker operator, one of <=, <, !=, ==, >=, >, ~=, ===, in, not in");
}

// Release numbers and pre-release tags split apart as the wildcard rule
// compares them: "1.0rc1" gives 1, 0, rc1.
std::vector<std::string> version_split(std::string_view version) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const auto item = version.substr(start, dot == NONE ? NONE : dot - start);
    std::size_t digits = 0;
    while (digits < item.size() && is_digit(item[digits])) ++digits;
    const auto tail = item.substr(digits);
    const auto tag = tail.rfind("rc", 0) == 0 ? tail.substr(2) : (!tail.empty() && (tail[0] == 'a' || tail[0] == 'b' || tail[0] == 'c')) ? tail.substr(1) : std::string_view("x");
    // "0rc1" has digits 0, tail "rc1" and tag "1", so it is split; "post1" has no leading digits
    // and is not.
    const bool split = digits > 0 && !tail.empty() && !tag.empty() &&
                       std::all_of(tag.begin(), tag.end(), is_digit);
    if (split) {
      out.emplace_back(item.substr(0, digits));
      out.emplace_back(tail);
    } else {
      out.emplace_back(item);
    }
    if (dot == NONE) break;
    start = dot + 1;
  }
  return out;
}

// The normal form, the release's trailing zeros cut when asked; text that is
// no version unchanged.
std::string canonical_version(std::string_view text, bool strip_trailing_zero) {
  const auto version = Version::parse(text);
  if (!version) return std::string(text);
  std::string out = version->str();
  if (!strip_trailing_zero) return out;
  const std::string base = version->base_version();
  // The normal form starts with the base version, so the shortened base can replace it: "1.0.0rc1"
  // becomes "1rc1". The length test keeps the first number.
  std::string cut = base;
  while (cut.size() >= 2 && cut.compare(cut.size() - 2, 2, ".0") == 0) cut.resize(cut.size() - 2);
  return cut + out.substr(base.size());
}

bool all_digits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Turns text that is no version into UndefinedComparison, the error Marker::evaluate is declared
// to throw.
Version must_parse(std::string_view text) {
  auto version = Version::parse(text);
  if (!version) throw UndefinedComparison("Invalid version: '" + std::string(text) + "'");
  return *version;
}

// Prefix match on split parts. For 1.4.2 against "1.4.*", [1, 4, 2] is cut to [1, 4] and equals
// the wanted parts.
bool wildcard_equal(const Version& candidate, const std::string& spec) {
  const auto split_spec = version_split(canonical_version(std::string_view(spec).substr(0, spec.size() - 2), false));
  auto prospective = version_split(canonical_version(candidate.public_version(), true));
  std::size_t release_p = 0, release_s = 0;
  while (release_p < prospective.size() && all_digits(prospective[release_p])) ++release_p;
  while (release_s < split_spec.size() && all_digits(split_spec[release_s])) ++release_s;
  // Zeros go in after the release numbers and before any tag: 1.0rc1 is shortened to [1, rc1] and,
  // against "1.0.*", becomes [1, 0, rc1].
  if (release_s > release_p)
    prospective.insert(prospective.begin() + static_cast<std::ptrdiff_t>(release_p), release_s - release_p, "0");
  if (prospective.size() > split_spec.size()) prospective.resize(split_spec.size());
  return prospective == split_spec;
}

bool equal(const Version& candidate, const std::string& spec) {
  if (spec.size() >= 2 && spec.compare(spec.size() - 2, 2, ".*") == 0) return wildcard_equal(candidate, spec);
  const Version wanted = must_parse(spec);
  // Without a local part in the clause, the candidate's own is ignored: 1.0+abc meets "==1.0".
  // With one, the whole versions are compared.
  if (!wanted.has_local()) return must_parse(candidate.public_version()) == wanted;
  return candidate == wanted;
}

}  // namespace

bool Clause::contains(const Version& candidate) const {
  if (op == "==") return equal(candidate, version);
  if (op == "!=") return !equal(candidate, version);
  // Text comparison of the normal form with the clause as written, so 1.0 does not meet
  // "===1.0.0".
  if (op == "===") return ks_sdk::pytext::lower_ascii(candidate.str()) == ks_sdk::pytext::lower_ascii(version);
  if (op == "~=") {
    // Means ">= version" together with "== prefix.*". For "~=1.4.5a4" the parts before the tag are
    // 1, 4, 5; dropping the last gives "1.4.*".
    std::vector<std::string> parts;
    for (auto& part : version_split(version)) {
      if (part.rfind("dev", 0) == 0 || part.rfind("a", 0) == 0 || part.rfind("b", 0) == 0 ||
          part.rfind("rc", 0) == 0 || part.rfind("post", 0) == 0)
        break;
      parts.push_back(part);
    }
    if (!parts.empty()) parts.pop_back();
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) prefix += (i ? "." : "") + parts[i];
    return must_parse(candidate.public_version()) >= must_parse(version) && equal(candidate, prefix + ".*");
  }
  const Version spec = must_parse(version);
  // The local part is dropped first, so 1.0+abc still meets "<=1.0".
  if (op == "<=") return must_parse(candidate.public_version()) <= spec;
  if (op == ">=") return must_parse(candidate.public_version()) >= spec;
  const Version candidate_base = must_parse(candidate.base_version());
  const Version spec_base = must_parse(spec.base_version());
  // A pre-release of the excluded version itself does not count as below it: 3.8rc1 fails "<3.8"
  // but meets "<3.8rc2".
  if (op == "<")
    return candidate < spec && !(!spec.is_prerelease() && candidate.is_prerelease() && candidate_base == spec_base);
  // Likewise 1.7.post1 fails ">1.7" unless the clause names a post-release, and 1.7+abc fails it
  // because a local build has the same base.
  if (op == ">")
    return candidate > spec && !(!spec.is_postrelease() && candidate.is_postrelease() && candidate_base == spec_base) &&
           !(candidate.has_local() && candidate_base == spec_base);
  throw UndefinedComparison("no operator " + op);
}

bool SpecifierSet::contains(const Version& candidate) const {
  for (const auto& clause : clauses)
    if (!clause.contains(candidate)) return false;
  return true;
}

SpecifierSet parse_specifier_set(std::string_view text) {
  SpecifierSet set;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == NONE ? NONE : comma - start);
    // Blank pieces are skipped, so empty text and stray commas add no clause: ">=3.8,,<4," gives
    // two.
    if (!ks_sdk::pytext::strip(piece).empty()) {
      const auto clause = whole_clause(piece);
      if (!clause) throw InvalidSpecifier("Invalid specifier: '" + ks_sdk::pytext::strip(piece) + "'");
      set.clauses.push_back(*clause);
    }
    if (comma == NONE) break;
    start = comma + 1;
  }
  return set;
}

namespace {

bool compare(const std::string& lhs, const std::string& op, const std::string& rhs) {
  // "python_version >= '3.8'" reads as the clause ">=3.8" and compares versions, so 3.10 passes,
  // which it would not as text. "==linux" is no clause and falls to the text rules. If a clause is
  // found, a left side that is no version throws.
  if (op != "in" && op != "not in")
    if (const auto clause = whole_clause(op + rhs)) return clause->contains(must_parse(lhs));
  // Substring tests: the left side is looked for inside the right one.
  if (op == "in") return rhs.find(lhs) != std::string::npos;
  if (op == "not in") return rhs.find(lhs) == std::string::npos;
  if (op == "<") return lhs < rhs;
  if (op == "<=") return lhs <= rhs;
  if (op == "==") return lhs == rhs;
  if (op == "!=") return lhs != rhs;
  if (op == ">=") return lhs >= rhs;
  if (op == ">") return lhs > rhs;
  throw UndefinedComparison("Undefined " + op + " on '" + lhs + "' and '" + rhs + "'");
}

bool evaluate_node(const Marker::Node& node, const MarkerEnvironment& environment) {
  if (node.parts.empty()) {
    auto value_of = [&](const std::string& name) -> const std::string& {
      const auto found = environment.find(name);
      if (found == environment.end()) throw UndefinedComparison("no marker variable " + name);
      return found->second;
    };
    std::string key, lhs, rhs;
    // Just one side is looked up. If the left side is a variable, the right side's value is used
    // as it stands; otherwise the right side's value is taken as the name to look up.
    if (node.lhs.variable) {
      key = node.lhs.value;
      lhs = value_of(key);
      rhs = node.rhs.value;
    } else {
      lhs = node.lhs.value;
      key = node.rhs.value;
      rhs = value_of(key);
    }
    if (key == "extra") {
      // Extras are compared as package names, so both sides are normalised the same way first.
      lhs = ks_sdk::canonical_package(lhs);
      rhs = ks_sdk::canonical_package(rhs);
    }
    return compare(lhs, node.op, rhs);
  }
  // Every comparison is made, as the reference evaluator makes them all;
  // "and" binds closer than "or".
  bool any = false;
  bool all = true;
  for (std::size_t i = 0; i < node.parts.size(); ++i) {
    // An "or" closes the current run of "and" parts. For "a or b and c", `any` takes a, `all`
    // restarts for b and c, and the result is a || (b && c).
    if (i > 0 && node.joins[i - 1] == "or") {
      any = any || all;
      all = true;
    }
    // Evaluated before it is joined to `all`, so an undefined comparison throws even when the
    // result is already settled.
    const bool value = evaluate_node(*node.parts[i], environment);
    all = all && value;
  }
  return any || all;
}

}  // namespace

bool Marker::evaluate(const MarkerEnvironment& environment) const { return evaluate_node(*root_, environment); }

Requirement parse_requirement(std::string_view text) { return Reader(text).requirement(); }

// Built once, on the first call, and shared by every later caller. To evaluate for a particular
// extra, copy the map and set "extra" in the copy.
const MarkerEnvironment& runtime_environment() {
  static const MarkerEnvironment environment = [] {
    std::string full = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "." +
                       std::to_string(PY_MICRO_VERSION);
    // A pre-release interpreter carries its tag, such as 3.13.0b2; 'c' is the short spelling that
    // Version::parse turns into "rc".
    if (PY_RELEASE_LEVEL != PY_RELEASE_LEVEL_FINAL) {
      const char level = PY_RELEASE_LEVEL == PY_RELEASE_LEVEL_ALPHA  ? 'a'
                         : PY_RELEASE_LEVEL == PY_RELEASE_LEVEL_BETA ? 'b'
                                                                     : 'c';
      full += level + std::to_string(PY_RELEASE_SERIAL);
    }
    // Zeroed first, so that the platform values are empty strings if uname fails.
    struct utsname name {};
    ::uname(&name);
    return MarkerEnvironment{
        {"implementation_name", "cpython"},
        {"implementation_version", full},
        {"os_name", "posix"},
        {"platform_machine", name.machine},
        {"platform_release", name.release},
        {"platform_system", name.sysname},
        {"platform_version", name.version},
        {"python_full_version", full},
        {"platform_python_implementation", "CPython"},
        {"python_version", std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION)},
        {"sys_platform", "linux"},
        {"extra", ""},
    };
  }();
  return environment;
}

}  // namespace ks_core::packaging
