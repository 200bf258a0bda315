/*
 * Decides whether a JSON value may be stored for a declared field, in what form, and whether it
 * counts as the default. _validate refuses null, branches on the field's type, and gives back the
 * value to store or throws SettingsError through refuse(). _is_default and same_value compare by
 * meaning, so that another spelling of a value is not taken for a change. representable is a
 * looser test that looks only at the kind of value and the options. DeclaredField::of compiles a
 * field's pattern ahead, for _validate to use.
 */
#include "ks_core/settings/values.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include "ks_core/paths.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::settings {

namespace fs = std::filesystem;
using ks_sdk::SettingType;
using ks_sdk::pytext::repr;

namespace {

// What a message shows of a value; a secret's value is never quoted.
std::string shown(const SettingField& field, const Json& value) {
  if (field.is_secret()) return "[hidden]";
  return repr(value);
}

[[noreturn]] void refuse(const SettingField& field, const std::string& rest) {
  throw SettingsError(field.id + rest);
}

bool is_number(const Json& value) { return value.is_number(); }  // booleans are not numbers in Json

std::string bound_text(double bound, bool whole) {
  // Below 9.0e18 the cast stays inside int64, whose top is about 9.22e18; past that range it would
  // be undefined. A whole bound of 5.0 is then printed as the integer 5.
  if (whole && std::isfinite(bound) && bound == std::trunc(bound) && std::fabs(bound) < 9.0e18)
    return repr(static_cast<std::int64_t>(bound));
  return repr(bound);
}

double as_double(const Json& number) {
  // is_number_integer() is also true for unsigned numbers, so they are ruled out here: read as
  // int64, one above its top would come out negative.
  if (number.is_number_integer() && !number.is_number_unsigned()) return static_cast<double>(number.get<std::int64_t>());
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  return number.get<double>();
}

// The options' values in declared order; an option without "value" counts as none.
std::vector<Json> allowed_values(const SettingField& field) {
  std::vector<Json> out;
  for (const auto& option : field.options) {
    if (option.is_object() && option.contains("value"))
      out.push_back(option["value"]);
    else
      out.push_back(nullptr);
  }
  return out;
}

Json as_list(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

bool among(const std::vector<Json>& allowed, const Json& value) {
  for (const auto& candidate : allowed)
    if (candidate == value) return true;
  return false;
}

// An element of a "multi" value as text: a text unchanged, anything else its literal form.
std::string element_text(const Json& element) { return element.is_string() ? element.get<std::string>() : repr(element); }

// A path's identity as the platform compares it: absolute or not, and its
// segments without empty and "." ones.
std::pair<bool, std::vector<std::string>> path_key(const std::string& text) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The <= lets the loop run once more after a trailing slash, and once for an empty text; that
  // last segment is empty and is dropped.
  while (start <= text.size()) {
    const std::size_t end = text.find('/', start);
    const std::string segment = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // /srv//ks/./x/ gives true with srv, ks, x, the same as /srv/ks/x. A .. segment is kept, since
  // the folder before it may be a symbolic link.
  return {!text.empty() && text.front() == '/', segments};
}

bool same_number(const Json& a, const Json& b) {
  // Two integers are compared exactly: 9007199254740993 and 9007199254740992 differ here but would
  // be equal as doubles.
  if (a.is_number_float() || b.is_number_float()) return as_double(a) == as_double(b);
  return a == b;
}

// Plain equality of JSON values with numbers by value across kinds.
bool equal_values(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal_values(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      // With equal sizes, finding every key of a in b proves the same keys, in whatever order.
      if (!b.contains(key) || !equal_values(value, b[key])) return false;
    }
    return true;
  }
  return a == b;
}

Json check_number(const DeclaredField& declared, const Json& value) {
  const SettingField& field = declared.field;
  if (!is_number(value)) refuse(field, ": expected a number, got " + shown(field, value));
  Json normalised;
  const double number = as_double(value);
  // The core declares its whole-number fields' bounds as whole numbers.
  const bool whole_bounds = declared.whole_bounds && field.type == SettingType::INTEGER;
  if (field.type == SettingType::INTEGER) {
    if (value.is_number_float()) {
      const double raw = value.get<double>();
      // Infinity equals its own trunc, hence the separate test. 5.0 goes on as 5, while 5.5 is
      // refused.
      if (!std::isfinite(raw) || raw != std::trunc(raw)) refuse(field, ": expected a whole number, got " + shown(field, value));
      // Keeps the cast below defined: the limits of int64 lie near 9.22e18 on both sides.
      if (!(raw >= -9.2e18 && raw <= 9.2e18)) refuse(field, ": expected a whole number, got " + shown(field, value));
      normalised = static_cast<std::int64_t>(raw);
    } else {
      normalised = value;
    }
  } else {
    // A whole number given for a NUMBER field becomes a double here, whatever kind it came in as.
    normalised = number;
  }
  if (field.min && number < *field.min)
    refuse(field, ": must be at least " + bound_text(*field.min, whole_bounds) + ", got " + shown(field, normalised));
  if (field.max && number > *field.max)
    refuse(field, ": must be at most " + bound_text(*field.max, whole_bounds) + ", got " + shown(field, normalised));
  return normalised;
}

Json check_multi(const SettingField& field, const Json& value) {
  if (!value.is_array()) refuse(field, ": expected a list of values, got " + shown(field, value));
  const auto allowed = allowed_values(field);
  Json chosen = Json::array();
  // Elements become texts before the checks, and the texts are what is returned, so a list of 5
  // and "5" is refused as the same value twice.
  for (const auto& element : value) chosen.push_back(element_text(element));
  Json strays = Json::array();
  for (const auto& text : chosen)
    if (!among(allowed, text)) strays.push_back(text);
  if (!strays.empty()) refuse(field, ": " + repr(strays) + " is not among " + repr(as_list(allowed)));
  std::set<std::string> seen;
  for (const auto& text : chosen)
    if (!seen.insert(text.get<std::string>()).second)
      refuse(field, ": the same value appears twice in " + repr(chosen));
  return chosen;
}

}  // namespace

bool same_value(const Json& a, const Json& b) { return equal_values(a, b); }

DeclaredField DeclaredField::of(SettingField field, bool whole_bounds) {
  DeclaredField out;
  out.whole_bounds = whole_bounds;
  if (field.pattern) {
    try {
      // A bad pattern does not stop the declaration; its error text waits in pattern_error until
      // _validate has to match a value.
      out.pattern = ks_sdk::FieldPattern::compile(*field.pattern);
    } catch (const std::exception& e) {
      out.pattern_error = e.what();
    }
  }
  out.field = std::move(field);
  return out;
}

// Compiles the pattern again on every call; a caller that holds a DeclaredField avoids that.
Json _validate(const SettingField& field, const Json& value) { return _validate(DeclaredField::of(field), value); }

Json _validate(const DeclaredField& declared, const Json& value, ks_sdk::PatternBudget* budget, bool pattern_checked) {
  const SettingField& field = declared.field;
  if (value.is_null()) refuse(field, ": a value is required; use reset to restore the default");
  switch (field.type) {
    case SettingType::BOOLEAN:
      if (!value.is_boolean()) refuse(field, ": expected true or false, got " + shown(field, value));
      return value;
    case SettingType::INTEGER:
    case SettingType::NUMBER:
      return check_number(declared, value);
    case SettingType::MULTI:
      return check_multi(field, value);
    default:
      break;
  }
  if (!value.is_string()) refuse(field, ": expected text, got " + shown(field, value));
  const std::string text = value.get<std::string>();
  if (field.type == SettingType::CHOICE) {
    const auto allowed = allowed_values(field);
    if (!among(allowed, value))
      refuse(field, ": must be one of " + repr(as_list(allowed)) + ", got " + shown(field, value));
    return value;
  }
  // A blank FILE or DIR value skips the path checks, so the path can be left empty, but it still
  // goes through the pattern.
  const bool blank = ks_sdk::pytext::is_blank(text);
  // Every system call would read a path only up to a NUL, so such a text
  // names no file and no folder, whatever its cut form would find.
  const bool cut = text.find('\0') != std::string::npos;
  if (field.type == SettingType::FILE && !blank) {
    std::error_code ec;
    // cut is tested first, so no shortened path reaches the file system. With ec a failed lookup
    // gives false instead of an exception. The value is returned as given; the expanded path
    // serves only this test.
    if (cut || !fs::is_regular_file(fs::path(paths::expand_home(text)), ec))
      refuse(field, ": there is no file at " + shown(field, value));
    return value;
  }
  if (field.type == SettingType::DIR && !blank) {
    // Only the form is checked; the folder need not exist. The stripped and expanded text is for
    // this test alone, and the value goes on unchanged.
    const std::string expanded = paths::expand_home(ks_sdk::pytext::strip(text));
    if (cut || expanded.empty() || expanded.front() != '/')
      refuse(field, ": a folder has to be a full path, got " + shown(field, value));
  }
  if (field.pattern && !pattern_checked) {
    // A pattern that does not compile can match nothing; the write is refused
    // with what is wrong with it rather than failing inside the core.
    if (!declared.pattern)
      refuse(field, ": the declared pattern " + *field.pattern + " is not a usable regular expression (" +
                        declared.pattern_error + ")");
    // refuse() does not return, so no refused case falls into the next. budget is null when the
    // caller sets none, as planned() does.
    switch (declared.pattern->whole(text, budget)) {
      case ks_sdk::FieldPattern::Search::found: break;
      case ks_sdk::FieldPattern::Search::absent:
        refuse(field, ": " + shown(field, value) + " does not match " + *field.pattern);
      case ks_sdk::FieldPattern::Search::limit:
        // Not known to be refused, nor to be taken: said as it is.
        refuse(field, ": " + ks_sdk::gave_up_text(*field.pattern));
    }
  }
  return value;
}

bool _is_default(const SettingField& field, const Json& value) {
  // Folders are compared as paths: with default /srv/x, both /srv/x/ and /srv//x count as the
  // default and get no row. A blank text goes to the plain comparison below instead of being read
  // as a path.
  if (field.type == SettingType::DIR && value.is_string() && field.default_.is_string() &&
      !ks_sdk::pytext::is_blank(value.get<std::string>())) {
    const std::string mine = paths::expand_home(ks_sdk::pytext::strip(value.get<std::string>()));
    const std::string theirs = paths::expand_home(field.default_.get<std::string>());
    return path_key(mine) == path_key(theirs);
  }
  if (field.default_.is_null()) return false;
  return equal_values(value, field.default_);
}

// Bounds, patterns and whether a file exists are not looked at, so a value can pass here that
// _validate would refuse, such as 0 for a field with min 1.
bool representable(const SettingField& field, const Json& value) {
  switch (field.type) {
    case SettingType::BOOLEAN:
    case SettingType::CONSENT:
      return value.is_boolean();
    case SettingType::INTEGER:
    case SettingType::NUMBER:
      return value.is_number();
    case SettingType::MULTI: {
      if (!value.is_array()) return false;
      const auto allowed = allowed_values(field);
      // Compared as text, as in check_multi: 5 fits an option "5". Repeats are not looked for.
      for (const auto& element : value)
        if (!among(allowed, Json(element_text(element)))) return false;
      return true;
    }
    case SettingType::RULES:
      // Lists, objects and null pass; only the plain kinds are ruled out.
      return !(value.is_boolean() || value.is_number() || value.is_string());
    case SettingType::CHOICE:
      return value.is_string() && among(allowed_values(field), value);
    default:
      return value.is_string();
  }
}

}  // namespace ks_core::settings
