#include "ks_sdk/json.hpp"

#include <cmath>
#include <cstdio>
#include "ks_sdk/pytext.hpp"
#include <set>
#include <vector>

namespace ks_sdk {
namespace {

// Builds the value through nlohmann's SAX interface so that the checks the
// DOM parser lacks (depth, duplicates, overflow) happen while reading.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(const JsonReadOptions& options) : options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    const bool integral_literal = text.find_first_of(".eE") == string_t::npos;
    if (integral_literal) return fail("integer out of range: " + text);
    if (!std::isfinite(value)) return fail("number out of range: " + text);
    return put(Json(value));
  }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    return open(Json::object());
  }
  bool key(string_t& value) override {
    Frame& frame = stack_.back();
    if (!options_.allow_duplicate_keys && !frame.keys.insert(value).second)
      return fail("duplicate key: " + value);
    frame.key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    return open(Json::array());
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    // nlohmann's messages start with "[json.exception.parse_error.101] ".
    if (const auto bracket = error_.find("] "); bracket != std::string::npos)
      error_.erase(0, bracket + 2);
    position_ = position;
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }

 private:
  struct Frame {
    Json* value;
    std::string key;
    std::set<std::string, std::less<>> keys;
  };

  bool enter() {
    if (stack_.size() >= options_.max_depth) return fail("nesting too deep");
    return true;
  }
  bool open(Json container) {
    Json* slot = place(std::move(container));
    stack_.push_back({slot, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    Json& slot = (*frame.value)[frame.key];
    slot = std::move(value);
    return &slot;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  const JsonReadOptions& options_;
  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
  std::size_t position_ = 0;
};

constexpr std::string_view BOM = "\xEF\xBB\xBF";

}  // namespace

Json read_json(std::string_view text, const JsonReadOptions& options) {
  std::size_t skipped = 0;
  if (text.starts_with(BOM)) {
    if (!options.skip_bom) throw JsonError("unexpected byte-order mark", 0);
    text.remove_prefix(BOM.size());
    skipped = BOM.size();
  }
  Builder builder(options);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    const std::string message = builder.error().empty() ? "malformed JSON" : builder.error();
    throw JsonError(message, skipped + builder.position());
  }
  return builder.take();
}

std::string write_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error& error) {
    throw JsonError(error.what(), 0);
  }
}

namespace {

void put_escape(std::string& out, unsigned code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

void write_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  out.reserve(out.size() + text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain printable ASCII, the bulk of any frame, go out in one copy.
    // DEL is ASCII but not printable: Python escapes it when asked for ASCII.
    const unsigned plain_end = ensure_ascii ? 0x7F : 0x80;
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= plain_end || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      switch (lead) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (lead < 0x20 || lead == 0x7F) put_escape(out, lead);
          else out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) throw JsonError("string is not valid UTF-8", i);
    char32_t cp = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) throw JsonError("string is not valid UTF-8", i);
      cp = (cp << 6) | (c & 0x3F);
    }
    const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw JsonError("string is not valid UTF-8", i);
    if (!ensure_ascii) {
      out.append(text, i, length);
    } else if (cp < 0x10000) {
      put_escape(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      put_escape(out, 0xD800 + (v >> 10));
      put_escape(out, 0xDC00 + (v & 0x3FF));
    }
    i += length;
  }
  out += '"';
}

// `indent` below zero is the one-line form; otherwise Python's indented form,
// whose item separator loses its space because the new line stands for it.
void write_python(std::string& out, const Json& value, bool ensure_ascii, int indent, int depth) {
  const auto open_line = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * level, ' ');
  };
  const char* separator = indent < 0 ? ", " : ",";
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) throw JsonError("number is not finite", 0);
      out += pytext::repr(number);
      break;
    }
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>(), ensure_ascii); break;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += separator;
        first = false;
        open_line(depth + 1);
        write_python(out, element, ensure_ascii, indent, depth + 1);
      }
      open_line(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += separator;
        first = false;
        open_line(depth + 1);
        write_string(out, key, ensure_ascii);
        out += ": ";
        write_python(out, element, ensure_ascii, indent, depth + 1);
      }
      open_line(depth);
      out += '}';
      break;
    }
    default: throw JsonError("value has no JSON form", 0);
  }
}

}  // namespace

bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // nlohmann's empty() is false for every text, so look at the text itself.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    default: return !value.empty();
  }
}

std::string write_json_python(const Json& value, bool ensure_ascii) {
  std::string out;
  write_python(out, value, ensure_ascii, -1, 0);
  return out;
}

std::string write_json_python_indented(const Json& value, unsigned indent, bool ensure_ascii) {
  std::string out;
  write_python(out, value, ensure_ascii, static_cast<int>(indent), 0);
  return out;
}

}  // namespace ks_sdk
