#pragma once
// The transfer's vocabulary of work: one address to fetch once (WorkOrder),
// the three answers one attempt can give (Completed, Filtered, Redirected),
// the two kinds of failure, the observer an attempt reports to, and a plain
// JSON form of each. Nothing here retries, waits, logs or keeps state.

#include "ks_sdk/json.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace ks_sdk {

// Python's notation of a plain value ('text', 2.5, None, True), for the
// developer texts of failures and wire readers.
std::string developer_notation(const Json& value);

// Python's truth of a wire value: false for null, false, zero, empty text,
// an empty array and an empty object.
bool wire_truth(const Json& value);

// A required entry missing from a wire form; Python sees a KeyError.
class WireKeyError : public std::out_of_range {
 public:
  explicit WireKeyError(const std::string& key) : std::out_of_range(key), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// The base of every transfer failure: a journal key beginning "download."
// and ordered named parameters. The message is a developer text for the
// diagnostic log; addresses in it lose their query, fragment and user
// information, and parameters that name a secret are blanked, because the log
// must not carry signed addresses or tokens. `params` itself stays whole.
class TransferError : public std::runtime_error {
 public:
  explicit TransferError(std::string key, Json params = Json::object());
  ~TransferError() override;

  const std::string& key() const noexcept { return key_; }
  // An object of name to plain value, in the raiser's order.
  const Json& params() const noexcept { return params_; }

  // Copies and throws the failure with its own dynamic type.
  [[noreturn]] virtual void raise() const;
  virtual std::unique_ptr<TransferError> clone() const;

 private:
  std::string key_;
  Json params_;
};

// A response header map: lower-cased names, text values, later duplicates
// winning at the earlier place.
using FailureHeaders = Json;

// Worth another attempt; may carry how long the server asked to be left alone.
class TransientError : public TransferError {
 public:
  explicit TransientError(std::string key, Json params = Json::object(),
                          std::optional<double> retry_after = std::nullopt,
                          const Json& headers = Json::object());
  const std::optional<double>& retry_after() const noexcept { return retry_after_; }
  const FailureHeaders& headers() const noexcept { return headers_; }
  [[noreturn]] void raise() const override;
  std::unique_ptr<TransferError> clone() const override;

 private:
  std::optional<double> retry_after_;
  FailureHeaders headers_;
};

// Not worth another attempt.
class PermanentError : public TransferError {
 public:
  explicit PermanentError(std::string key, Json params = Json::object(),
                          const Json& headers = Json::object());
  const FailureHeaders& headers() const noexcept { return headers_; }
  [[noreturn]] void raise() const override;
  std::unique_ptr<TransferError> clone() const override;

 private:
  FailureHeaders headers_;
};

// Header names lower-cased, values turned into text (Python's str()).
FailureHeaders normalise_failure_headers(const Json& headers);

// The developer text of a key and its parameters: key(name=value, ...).
std::string failure_developer_text(const std::string& key, const Json& params);

// Every address inside `text` with its user information, query and fragment
// cut (signed addresses carry their tokens there); scheme, host and path stay.
std::string scrub_addresses(const std::string& text);

// The clause that ends a sentence a person reads: a failure's "detail", else
// its key; any other error's message, else the short name of its type.
std::string in_short(const std::exception& error);

Json failure_to_wire(const TransferError& failure);
// Always a TransientError or a PermanentError. Throws std::invalid_argument
// for a "params" or "retry_after" it cannot convert.
std::unique_ptr<TransferError> failure_from_wire(const Json& payload);

// ---------------------------------------------------------------------------

struct WorkOrder {
  std::string key;
  std::string url;
  std::filesystem::path destination_root;
  std::string relative_path;
  Json transport = Json::object();
  Json known = Json::object();
  std::optional<std::string> part_path;
  std::optional<Json> resume;

  Json to_wire() const;
  // Throws WireKeyError for a missing required entry, std::invalid_argument
  // for a "transport" or "known" that is true but not a mapping.
  static WorkOrder from_wire(const Json& payload);

  bool operator==(const WorkOrder&) const = default;
};

struct Completed {
  std::string key;
  std::filesystem::path path;
  std::int64_t size = 0;
  bool resumed = false;
  std::optional<Json> resume;
  bool recognised = false;
  bool operator==(const Completed&) const = default;
};

struct Filtered {
  std::string key;
  std::optional<std::string> reason;
  bool operator==(const Filtered&) const = default;
};

struct Redirected {
  std::string key;
  std::string url;
  bool drop_cookies = false;
  bool operator==(const Redirected&) const = default;
};

using AttemptOutcome = std::variant<Completed, Filtered, Redirected>;

inline constexpr const char* OUTCOME_TAG = "outcome";

Json outcome_to_wire(const AttemptOutcome& outcome);
// Throws std::invalid_argument "unknown outcome tag: ..." for a tag that is
// none of the three, WireKeyError for a missing required entry.
AttemptOutcome outcome_from_wire(const Json& payload);

// What an attempt tells whoever watches it: its partial file once it exists,
// then the bytes in it after every chunk.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void part_started(const std::string& key, const std::filesystem::path& part_path,
                            const std::optional<Json>& resume, std::int64_t resumed_from) = 0;
  virtual void progress(const std::string& key, std::int64_t downloaded,
                        std::optional<std::int64_t> total) = 0;
  // The whole body has been read from the server: its connection may serve
  // another file while this one is still being put in place.
  virtual void body_read(const std::string& key) { (void)key; }
};

class NullObserver final : public TransferObserver {
 public:
  void part_started(const std::string&, const std::filesystem::path&, const std::optional<Json>&,
                    std::int64_t) override {}
  void progress(const std::string&, std::int64_t, std::optional<std::int64_t>) override {}
};

// Private readers of the wire forms, offered for their tests.
std::optional<std::string> wire_optional_str(const Json& value);
std::optional<Json> wire_optional_mapping(const Json& value);
// Python's str() of a plain value.
std::string wire_text(const Json& value);
// Python's dict() of an object or a list of pairs.
Json wire_mapping(const Json& value);

}  // namespace ks_sdk
