#pragma once
// Durable records a plugin emits during a run (item, group, checkpoint,
// resolution, outcome), the one error their building raises, and the canonical
// publication time. The core links the same code to check each record again
// when it arrives over the pipe.

#include "ks_sdk/json.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace ks_sdk {

// The only error building a record raises, so a plugin that guards record
// construction with this one type catches every refusal. A refusal that came
// from another check (a path, a time) keeps that error as its cause; the
// binding turns it into the Python exception's __cause__.
class RecordError : public std::runtime_error {
 public:
  explicit RecordError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The first key of every record's wire form.
namespace records {
inline constexpr std::string_view ITEM = "item";
inline constexpr std::string_view GROUP = "group";
inline constexpr std::string_view CHECKPOINT = "checkpoint";
inline constexpr std::string_view OUTCOME = "outcome";
inline constexpr std::string_view RESOLUTION = "resolution";
inline constexpr std::array<std::string_view, 5> RECORD_KINDS = {ITEM, GROUP, CHECKPOINT, OUTCOME, RESOLUTION};
}  // namespace records

// ---------------------------------------------------------------------------
// Publication times

// A date-time as the plugin's language hands it over. `offset_seconds` and
// `offset_microseconds` are its zone's offset from UTC, absent for a wall-clock
// reading; `literal` is how the value is quoted in a refusal.
struct DateTimeValue {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<std::int64_t> offset_microseconds;
  std::string literal;
};

// A calendar day without a time of day.
struct DateValue {
  int year = 1970, month = 1, day = 1;
};

// Epoch seconds given as a number; `literal` quotes it in a refusal.
struct EpochValue {
  std::variant<std::int64_t, double> seconds;
  std::string literal;
};

// A value a plugin gave as a publication time: a truth value (always refused),
// epoch seconds, a date-time, a date, or text.
using TimeValue = std::variant<bool, EpochValue, DateTimeValue, DateValue, std::string>;

// The canonical publication time: exactly "YYYY-MM-DDTHH:MM:SS+00:00", in UTC,
// whole seconds (a fraction is dropped). Throws RecordError for every refusal,
// including numbers that are not finite and instants outside the years 1 to
// 9999, so record building never raises anything else.
std::string utc(const TimeValue& value, bool assume_utc = false);
std::string utc(std::string_view text, bool assume_utc = false);

// Refusal of a publication time given as a number too large to hold at all
// (a Python integer beyond 64 bits) or as a value of an unsupported type.
[[noreturn]] void refuse_published_at_range(std::string_view literal);
[[noreturn]] void refuse_published_at_type(std::string_view type_name);

// ---------------------------------------------------------------------------
// Transport payloads

// A per-protocol payload: what a handler needs to fetch an item (for HTTP the
// referer, cookies and extra headers), flattened into a mapping. An
// implementation reports its own refusals as RecordError.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Json to_transport() const = 0;
  // Two payload objects are the same value; by default only when they are the
  // same object.
  virtual bool equals(const Transport& other) const { return this == &other; }
};

// An item's payload: absent, a plain mapping sent as it is, or a Transport
// flattened when the wire form is made.
using TransportValue = std::variant<std::monostate, Json, std::shared_ptr<const Transport>>;

// Any value type with `Json to_transport() const` and equality (such as
// HttpTransport) as an item's payload, so payload types need not derive from
// Transport themselves.
template <typename Payload>
class TransportOf final : public Transport {
 public:
  explicit TransportOf(Payload payload) : payload_(std::move(payload)) {}
  Json to_transport() const override { return payload_.to_transport(); }
  bool equals(const Transport& other) const override {
    const auto* o = dynamic_cast<const TransportOf*>(&other);
    return o && o->payload_ == payload_;
  }
  const Payload& payload() const { return payload_; }

 private:
  Payload payload_;
};

template <typename Payload>
std::shared_ptr<const Transport> make_transport(Payload payload) {
  return std::make_shared<const TransportOf<Payload>>(std::move(payload));
}

// ---------------------------------------------------------------------------
// Item and group

// The fields an Item is built from, in declaration order.
struct ItemFields {
  std::string key;
  std::string url;
  std::optional<std::string> path;
  std::optional<std::string> relative_path;
  TransportValue transport;
  std::optional<std::string> name_hint;
  std::optional<std::int64_t> size_hint;
  std::optional<std::string> mime_hint;
  std::optional<std::string> parent;
  std::optional<std::int64_t> position;
  std::optional<Json> source_ref;
  std::optional<std::string> source_page;
  std::optional<std::string> description;
  std::optional<TimeValue> published_at;
  std::optional<Json> meta;
  bool outside = false;
};

// One final file: "fetch this" without `path`, "already fetched" with it.
class Item {
 public:
  // Checks key, url, the two paths and the publication time; throws RecordError.
  explicit Item(ItemFields fields);

  const std::string& key() const { return key_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::optional<std::string>& relative_path() const { return relative_path_; }
  const TransportValue& transport() const { return transport_; }
  const std::optional<std::string>& name_hint() const { return name_hint_; }
  const std::optional<std::int64_t>& size_hint() const { return size_hint_; }
  const std::optional<std::string>& mime_hint() const { return mime_hint_; }
  const std::optional<std::string>& parent() const { return parent_; }
  const std::optional<std::int64_t>& position() const { return position_; }
  const std::optional<Json>& source_ref() const { return source_ref_; }
  const std::optional<std::string>& source_page() const { return source_page_; }
  const std::optional<std::string>& description() const { return description_; }
  // Always the canonical UTC text once built.
  const std::optional<std::string>& published_at() const { return published_at_; }
  const std::optional<Json>& meta() const { return meta_; }
  bool outside() const { return outside_; }

  // The wire form; a Transport payload is flattened here and may refuse with
  // RecordError.
  Json to_record() const;
  // Whether that record holds no member but "kind", "key", "url" and
  // "relative_path", as most files a plugin hands over.
  bool only_names() const;

  bool operator==(const Item& other) const;

 private:
  std::string key_;
  std::string url_;
  std::optional<std::string> path_;
  std::optional<std::string> relative_path_;
  TransportValue transport_;
  std::optional<std::string> name_hint_;
  std::optional<std::int64_t> size_hint_;
  std::optional<std::string> mime_hint_;
  std::optional<std::string> parent_;
  std::optional<std::int64_t> position_;
  std::optional<Json> source_ref_;
  std::optional<std::string> source_page_;
  std::optional<std::string> description_;
  std::optional<std::string> published_at_;
  std::optional<Json> meta_;
  bool outside_ = false;
};

// A virtual folder (gallery, album, thread); never a directory.
class Group {
 public:
  Group(std::string id, std::string name, std::optional<std::string> parent = std::nullopt);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& parent() const { return parent_; }

  Json to_record() const;
  bool operator==(const Group&) const = default;

 private:
  std::string id_;
  std::string name_;
  std::optional<std::string> parent_;
};

// ---------------------------------------------------------------------------
// Run-ending records

enum class Result { completed, failed, stopped };
enum class ItemResult { failed, filtered, cancelled };

// Member names and texts in declaration order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> RESULT_MEMBERS = {
    {{"COMPLETED", "completed"}, {"FAILED", "failed"}, {"STOPPED", "stopped"}}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ITEM_RESULT_MEMBERS = {
    {{"FAILED", "failed"}, {"FILTERED", "filtered"}, {"CANCELLED", "cancelled"}}};

std::string_view to_text(Result result);
std::string_view to_text(ItemResult result);

// A result as a caller handed it over: its text, or for a value that is not
// text at all only its literal form, which the refusal quotes.
struct ResultArg {
  std::optional<std::string> text;
  std::string literal;

  ResultArg(std::string value);
  ResultArg(const char* value) : ResultArg(std::string(value)) {}
  ResultArg(Result value) : ResultArg(std::string(to_text(value))) {}
  ResultArg(ItemResult value) : ResultArg(std::string(to_text(value))) {}
  static ResultArg not_text(std::string literal);

 private:
  ResultArg() = default;
};

// State saved, continuation possible. Not validated; its wire form is written whole.
class Checkpoint {
 public:
  explicit Checkpoint(bool resumable = true) : resumable_(resumable) {}
  bool resumable() const { return resumable_; }
  Json to_record() const;
  bool operator==(const Checkpoint&) const = default;

 private:
  bool resumable_;
};

// A file that will not arrive, and why.
class Resolution {
 public:
  Resolution(std::string key, ResultArg result, std::optional<std::string> reason_key = std::nullopt,
             std::optional<Json> params = std::nullopt);

  const std::string& key() const { return key_; }
  ItemResult result() const { return result_; }
  const std::optional<std::string>& reason_key() const { return reason_key_; }
  const std::optional<Json>& params() const { return params_; }

  Json to_record() const;
  bool operator==(const Resolution&) const = default;

 private:
  std::string key_;
  ItemResult result_;
  std::optional<std::string> reason_key_;
  std::optional<Json> params_;
};

// The worker's last durable word on a run.
class Outcome {
 public:
  explicit Outcome(ResultArg result, std::optional<std::string> error_key = std::nullopt,
                   std::optional<Json> params = std::nullopt);

  Result result() const { return result_; }
  const std::optional<std::string>& error_key() const { return error_key_; }
  const std::optional<Json>& params() const { return params_; }

  Json to_record() const;
  bool operator==(const Outcome&) const = default;

 private:
  Result result_;
  std::optional<std::string> error_key_;
  std::optional<Json> params_;
};

}  // namespace ks_sdk
