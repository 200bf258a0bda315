#pragma once
// PEP 508 dependency specifiers: one line of a requirements file read as a
// package name, its extras, its version clauses or URL reference and its
// environment marker, and the marker evaluated for the plugin runtime.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/packaging/version.hpp"

namespace ks_core::packaging {

// The text is no PEP 508 requirement; the message says where it stops.
class InvalidRequirement : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A marker asks what the rules leave undefined (a version comparison of
// something that is no version, a name that is no marker variable).
class UndefinedComparison : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One clause of a version specifier set: "==", "!=", "<=", ">=", "<", ">",
// "~=" or "===", and its version text as written (white space removed).
struct Clause {
  std::string op;
  std::string version;

  // Whether `candidate` meets the clause, pre-releases included.
  bool contains(const Version& candidate) const;
};

// The text is no PEP 440 specifier set.
class InvalidSpecifier : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Comma-separated clauses, as a requires-python text writes them; no clause
// at all admits every version.
struct SpecifierSet {
  std::vector<Clause> clauses;

  // Whether `candidate` meets every clause, pre-releases admitted.
  bool contains(const Version& candidate) const;
};

// Throws InvalidSpecifier.
SpecifierSet parse_specifier_set(std::string_view text);

// The values of the marker variables, by their names ("python_version",
// "sys_platform", ..., "extra").
using MarkerEnvironment = std::map<std::string, std::string, std::less<>>;

class Marker {
 public:
  struct Node;
  explicit Marker(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  // Throws UndefinedComparison.
  bool evaluate(const MarkerEnvironment& environment) const;

 private:
  std::shared_ptr<const Node> root_;
};

struct Requirement {
  std::string name;
  // As written, in order; an extra written twice stands twice.
  std::vector<std::string> extras;
  std::vector<Clause> clauses;
  std::optional<std::string> url;
  std::optional<Marker> marker;
};

// Throws InvalidRequirement.
Requirement parse_requirement(std::string_view text);

// The marker variables of the plugin runtime this core embeds, on this
// machine, with "extra" empty.
const MarkerEnvironment& runtime_environment();

}  // namespace ks_core::packaging
