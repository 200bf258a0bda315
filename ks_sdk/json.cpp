#include "ks_sdk/json.hpp"

#include <cmath>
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

}  // namespace ks_sdk
