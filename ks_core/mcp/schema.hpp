#pragma once
// JSON Schema Draft 2020-12: the check of a tool's input schema against the
// draft's meta-schema, and a validator built once from it that gives every
// error of an instance. Nothing is ever fetched: `$ref`, `$id` and `$schema`
// reach only the schema itself and the embedded meta-schemas. "format" is an
// annotation, never asserted.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::mcp {

// A schema that is not valid JSON Schema, or that this validator cannot build
// (a reference it cannot resolve without fetching, a pattern that does not
// compile, a nesting too deep).
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SchemaViolation {
  // JSON Pointer into the instance, "" for the instance itself.
  std::string instance_location;
  // The keyword that failed, e.g. "type", "required", "anyOf".
  std::string keyword;
  // JSON Pointer of that keyword in the schema, through the references taken.
  std::string keyword_location;
  std::string message;
};

class SchemaValidator {
 public:
  // Checks `schema` against the Draft 2020-12 meta-schema, then builds it.
  // Throws SchemaError.
  explicit SchemaValidator(const ks_sdk::Json& schema);

  // Every error of `instance`, in the order the keywords were met; empty when
  // it is valid. A pattern's match given up (at its own limit, or once
  // `budget` is spent) ends the check, and that is then its one error, of
  // the keyword "pattern" or "patternProperties".
  std::vector<SchemaViolation> errors(const ks_sdk::Json& instance, ks_sdk::PatternBudget* budget = nullptr) const;
  bool is_valid(const ks_sdk::Json& instance, ks_sdk::PatternBudget* budget = nullptr) const;

  struct Compiled;

 private:
  // Built once, shared by copies of the validator.
  std::shared_ptr<const Compiled> compiled_;
};

// The errors of `schema` as an instance of the Draft 2020-12 meta-schema.
std::vector<SchemaViolation> meta_schema_errors(const ks_sdk::Json& schema);

}  // namespace ks_core::mcp
