#pragma once
// Reading a record's fields from Python values, each refusal a RecordError
// that names the field, so that building a record never raises anything else.

#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/records.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_sdk::python::fields {

namespace py = pybind11;

// How a refusal names the field it refuses, put together only when there is
// a refusal: every Item a plugin builds would otherwise spell out a dozen
// messages it never shows.
class Named {
 public:
  Named(const std::string& whole) : whole_(&whole) {}  // NOLINT: a plain name converts
  Named(const char* whole) : literal_(whole) {}         // NOLINT: a plain name converts
  // "item 'key': field".
  static Named item(const std::string& key, const char* field) {
    Named out("");
    out.key_ = &key;
    out.literal_ = field;
    return out;
  }

  std::string str() const {
    if (whole_ != nullptr) return *whole_;
    if (key_ != nullptr) return "item " + ks_sdk::pytext::repr(*key_) + ": " + literal_;
    return literal_;
  }
  friend std::string operator+(const Named& name, std::string_view rest) {
    std::string out = name.str();
    out.append(rest);
    return out;
  }

 private:
  const std::string* whole_ = nullptr;
  const std::string* key_ = nullptr;
  const char* literal_ = "";
};

inline std::string text(py::handle value, const Named& what) {
  if (!PyUnicode_Check(value.ptr())) throw RecordError(what + " must be a text, got " + type_name(value));
  std::string out;
  if (!utf8_of(value, out)) throw RecordError(what + " holds characters that are not valid Unicode");
  return out;
}

inline std::optional<std::string> optional_text(py::handle value, const Named& what) {
  if (value.is_none()) return std::nullopt;
  return text(value, what);
}

inline std::optional<std::int64_t> optional_integer(py::handle value, const Named& what) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw RecordError(what + " must be an integer, got " + type_name(value));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) throw RecordError(what + " is too large for 64 bits");
  return static_cast<std::int64_t>(v);
}

// Any JSON value; refused only when JSON cannot carry it.
inline Json json(py::handle value, const Named& what) {
  try {
    return to_json(value);
  } catch (const NotJson& error) {
    throw RecordError(what + " holds " + error.what() + ", which JSON cannot carry");
  }
}

inline std::optional<Json> optional_json(py::handle value, const Named& what) {
  if (value.is_none()) return std::nullopt;
  return json(value, what);
}

inline std::optional<Json> optional_mapping(py::handle value, const Named& what) {
  if (value.is_none()) return std::nullopt;
  if (!is_mapping(value)) throw RecordError(what + " must be a mapping, got " + type_name(value));
  return json(value, what);
}

inline bool truth(py::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// A words table (locale to key to text): each locale turned into text, each
// table copied.
inline Json words(py::handle value, const Named& what) {
  Json out = Json::object();
  if (value.is_none()) return out;
  if (!is_mapping(value)) throw RecordError(what + " must be a mapping of locale to words, got " + type_name(value));
  for (py::handle pair : py::reinterpret_borrow<py::object>(value).attr("items")()) {
    const auto kv = py::reinterpret_borrow<py::tuple>(pair);
    const std::string locale = text(py::str(kv[0]), what);
    if (!is_mapping(kv[1]))
      throw RecordError(what + " for " + py::repr(kv[0]).cast<std::string>() + " must be a mapping, got " +
                        type_name(kv[1]));
    out[locale] = json(kv[1], what);
  }
  return out;
}

// The Item that ks_sdk.records.Item(...) makes of these values, for callers
// in C++ that would otherwise go through the Python constructor.
Item item_from(py::handle key, py::handle url, py::handle path, py::handle relative_path, py::handle transport,
               py::handle name_hint, py::handle size_hint, py::handle mime_hint, py::handle parent,
               py::handle position, py::handle source_ref, py::handle source_page, py::handle description,
               py::handle published_at, py::handle meta, py::handle outside);

}  // namespace ks_sdk::python::fields

namespace ks_sdk::python {

// "Name(field=value, ...)" with each field's Python repr, as a dataclass writes it.
inline std::string record_repr(py::handle self, const char* name, std::initializer_list<const char*> names) {
  std::string out = std::string(name) + "(";
  bool first = true;
  for (const char* field : names) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += "=";
    out += py::repr(self.attr(field)).cast<std::string>();
  }
  return out + ")";
}

// An attribute of `scope` made when it is first asked for (through the
// module's __getattr__) and kept in the module from then on. With the lock held.
void lazy_attribute(py::module_& scope, const char* name, std::function<py::object()> make);

// A string enumeration as plugin code expects it: an enum.StrEnum whose
// members are their texts, made from the C++ member table so the two never
// disagree. The class is made when first asked for, as an attribute of its
// module or from C++: importing enum would cost every worker's start more
// than most of the SDK does. Made once per process and never freed.
class StrEnumClass {
 public:
  template <typename Members>
  StrEnumClass(py::module_& scope, const char* name, const char* module, const Members& members)
      : name_(name), module_(module) {
    for (const auto& [member, value] : members) members_.emplace_back(member, value);
    lazy_attribute(scope, name, [this] { return get(); });
  }
  StrEnumClass(const StrEnumClass&) = delete;
  StrEnumClass& operator=(const StrEnumClass&) = delete;

  // With the lock held.
  py::object get();
  py::object member(std::string_view text) { return get()(py::str(text.data(), text.size())); }

 private:
  const char* name_;
  const char* module_;
  std::vector<std::pair<std::string, std::string>> members_;
  PyObject* made_ = nullptr;
};

}  // namespace ks_sdk::python
