// Agent tool records for plugin code: read-only, built by keyword or in
// field order. Python values become Json here, at the caller's own line, so a
// value that cannot travel (NaN inside a result, an arbitrary object) is
// refused where it was written rather than when the answer is sent.

#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/tools.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
namespace tools = ks_sdk::tools;
using ks_sdk::Json;
using ks_sdk::python::from_json;
using ks_sdk::python::is_mapping;
using ks_sdk::python::NotJson;
using ks_sdk::python::to_json;
using ks_sdk::python::type_name;

// A value whose kind is all a check looks at: what cannot be JSON becomes
// null, which fails those checks with the same message.
Json or_null(py::handle value) {
  try {
    return to_json(value);
  } catch (const NotJson&) {
    return nullptr;
  }
}

// A value that travels as it is; `what` names it in the refusal.
Json carried(py::handle value, const std::string& what) {
  try {
    return to_json(value);
  } catch (const NotJson& error) {
    // pybind11 turns std::invalid_argument into ValueError, so plugin code sees the same base type
    // as for the two errors registered below.
    throw std::invalid_argument(what + " cannot travel as JSON: " + error.what());
  }
}

// Python counts all three of these as sequences, so without this test a word would be read as a
// list of its characters or byte values.
bool is_text_like(py::handle value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

// PySequence_Check accepts lists, tuples, ranges and classes with __getitem__, but not sets, which
// have no item access. Mappings are ruled out separately because a mapping class other than dict
// can pass it too.
bool is_sequence(py::handle value) {
  return !is_text_like(value) && !is_mapping(value) && PySequence_Check(value.ptr());
}

// A list of words as `_words` sees it: any sequence but text is a list; an
// element JSON cannot hold comes as its repr, carried in bytes (a form no JSON
// text gives), so that the message shows it as it stands, quoted once.
Json words_value(py::handle value) {
  // Text and mappings become null, so they cannot pass for a list or slip through as themselves:
  // "agent" gives null, while ["agent"] gives a list of one word. Another value, such as 5, is
  // handed on for the check to refuse.
  if (!is_sequence(value)) return is_text_like(value) || is_mapping(value) ? Json(nullptr) : or_null(value);
  Json out = Json::array();
  // The borrow converts nothing, so it relies on the is_sequence test above.
  for (py::handle element : py::reinterpret_borrow<py::sequence>(value)) {
    try {
      out.push_back(to_json(element));
    } catch (const NotJson&) {
      // A NaN element, for example, ends up as the three bytes of its repr, nan.
      const std::string shown = py::repr(element).cast<std::string>();
      out.push_back(Json::binary(std::vector<std::uint8_t>(shown.begin(), shown.end())));
    }
  }
  return out;
}

// A description as the declaration checks it: a text JSON cannot hold comes
// as its repr in bytes, to be refused as such rather than taken for none.
Json description_value(py::handle value) {
  try {
    return to_json(value);
  } catch (const NotJson&) {
    // Only text gets the repr treatment; another value that JSON cannot hold becomes null.
    if (!PyUnicode_Check(value.ptr())) return nullptr;
    // The repr escapes a lone surrogate, so it can be encoded where the text itself cannot: the
    // single character U+D800 comes out as eight ASCII characters, quotes included.
    const std::string shown = py::repr(value).cast<std::string>();
    return Json::binary(std::vector<std::uint8_t>(shown.begin(), shown.end()));
  }
}

Json timeout_value(py::handle value) {
  // Tested before the integers because bool is a subclass of int in Python: True has to arrive as
  // JSON true, not as the number 1, for the check to tell them apart.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  // NaN and the infinities reach the check, which names the rule they break.
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (PyLong_Check(value.ptr())) {
    try {
      return to_json(value);
    } catch (const NotJson&) {
      return PyLong_AsDouble(value.ptr());
    }
  }
  // Anything that is not a number, None included, becomes null and is left to the check.
  return nullptr;
}

// Only a name that JSON cannot hold is refused here. One that JSON can hold, even a number, goes
// on to the ToolDeclaration constructor. The refusal shows the repr, because such a name may have
// no JSON form to quote.
Json name_value(py::handle name) {
  try {
    return to_json(name);
  } catch (const NotJson&) {
    throw tools::ToolDeclarationError("tool " + py::repr(name).cast<std::string>() + ": the name must match " +
                                      std::string(tools::NAME_PATTERN));
  }
}

// Used for whole declarations that come in as plain Python data. `where` opens the message, so a
// failure under "tool" begins "tool: the declaration is not JSON".
Json raw_value(py::handle raw, const std::string& where) {
  try {
    return to_json(raw);
  } catch (const NotJson& error) {
    throw tools::ToolDeclarationError(where + ": the declaration is not JSON: " + error.what());
  }
}

// A pointer holding a lone surrogate names nothing a JSON document can hold;
// the refusal quotes it as Python writes it.
[[noreturn]] void refuse_lone_surrogate(py::handle pointer) {
  // The repr writes the surrogate as an escape, so the message itself can be encoded as UTF-8.
  throw tools::PointerError(py::repr(pointer).cast<std::string>() +
                            ": a lone surrogate names nothing a JSON document holds");
}

// Turns the untrusted argument of results and refusals into a JSON list, keeping order and
// duplicates.
Json pointers_value(py::handle untrusted) {
  if (!is_sequence(untrusted)) throw std::invalid_argument("untrusted must be a list of pointers");
  Json out = Json::array();
  for (py::handle pointer : py::reinterpret_borrow<py::sequence>(untrusted)) {
    if (!PyUnicode_Check(pointer.ptr())) {
      // A non-text element that JSON can hold is kept as it is, for the record's constructor to
      // judge. One that it cannot hold has no form to pass on, so it is refused here by its type.
      try {
        out.push_back(to_json(pointer));
        continue;
      } catch (const NotJson&) {
        throw tools::PointerError(tools::not_a_pointer(type_name(pointer)));
      }
    }
    std::string text;
    // This comes before the conversion so that a lone surrogate raises PointerError with its own
    // message; carried() would report it as a plain value that cannot travel. The decoded text is
    // not used further.
    if (!ks_sdk::python::utf8_of(pointer, text)) refuse_lone_surrogate(pointer);
    out.push_back(carried(pointer, "a pointer"));
  }
  return out;
}

// Shared by ToolResult and the native refusal, so both accept the same values: None for no
// activity, or an Activity, which is copied.
std::optional<tools::Activity> activity_value(py::handle activity) {
  if (activity.is_none()) return std::nullopt;
  // Without this test a wrong type would fail in the cast and surface as pybind11's RuntimeError,
  // not as a ValueError that names the argument.
  if (!py::isinstance<tools::Activity>(activity))
    throw std::invalid_argument("activity must be Activity or None, got " + type_name(activity));
  return activity.cast<tools::Activity>();
}

// A tuple, so nobody can change a record through the value its property returned. Order is kept.
py::tuple tuple_of(const std::vector<std::string>& words) {
  py::tuple out(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) out[i] = py::str(words[i]);
  return out;
}

// Filled through a set because a frozenset cannot be added to once it exists. Order is lost and
// duplicates fall together, so this suits membership tests only.
py::frozenset frozen(const std::vector<std::string>& words) {
  py::set out;
  for (const auto& word : words) out.add(py::str(word));
  return py::frozenset(out);
}

// The walk of resolve_pointer over Python values, so the value returned is
// the document's own object and not a copy.
py::object resolve(py::object document, py::handle pointer) {
  if (!PyUnicode_Check(pointer.ptr())) throw tools::PointerError(tools::not_a_pointer(type_name(pointer)));
  std::string path;
  if (!ks_sdk::python::utf8_of(pointer, path)) refuse_lone_surrogate(pointer);
  // An empty pointer names the whole document, which goes back untouched, whatever its type.
  if (path.empty()) return document;
  py::object current = std::move(document);
  // Each token goes one level down. In {"a": [10, 20]} the pointer /a/1 first gives the list under
  // "a", then its element 1, which is 20. The full path is kept for the messages, so a failure
  // deep down still quotes the whole pointer.
  for (const auto& token : tools::pointer_tokens(path)) {
    // Keys are looked up as text, so the token 1 finds the key "1" but not the integer key 1 that
    // a Python dict may also hold.
    if (is_mapping(current)) {
      const py::str key(token);
      if (!current.contains(key)) throw tools::PointerError(tools::no_member(path, token));
      current = current[key];
    } else if (PyList_Check(current.ptr()) || PyTuple_Check(current.ptr())) {
      // The length is passed along so that a token beyond the end yields no index. Otherwise the
      // lookup below would raise Python's IndexError instead of PointerError.
      const auto index = tools::list_index(token, py::len(current));
      if (!index) throw tools::PointerError(tools::no_index(path, token));
      current = current[py::int_(*index)];
    } else {
      // Strings end up here although Python can index them: /a/0 into {"a": "xy"} is refused
      // rather than giving "x".
      throw tools::PointerError(tools::no_parts(path, token));
    }
  }
  return current;
}

}  // namespace

// The lambdas below only bring Python values into a form the C++ records can take; most rules are
// checked in the records' own constructors. A type is registered before the functions that return
// it, so that pybind11's generated signatures show its Python name.
KS_SDK_LAZY_BINDING(850, tools) {
  auto sub = ks_sdk::python::submodule(m, "tools", "Agent tool declarations and answers.");
  // Both derive from ValueError, as do the std::invalid_argument refusals once pybind11 has
  // translated them, so one except clause for ValueError catches all three.
  py::register_exception<tools::ToolDeclarationError>(sub, "ToolDeclarationError", PyExc_ValueError);
  py::register_exception<tools::PointerError>(sub, "PointerError", PyExc_ValueError);

  sub.attr("NAME_PATTERN") = std::string(tools::NAME_PATTERN);
  sub.attr("DEFAULT_TIMEOUT_S") = tools::DEFAULT_TIMEOUT_S;
  sub.attr("MAX_TIMEOUT_S") = tools::MAX_TIMEOUT_S;
  sub.attr("AUDIENCES") = frozen(tools::audiences());
  sub.attr("REQUIREMENTS") = frozen(tools::requirements());
  // A tuple rather than a frozenset, which keeps the order of the names.
  sub.attr("HINT_NAMES") = tuple_of(tools::hint_names());
  sub.attr("_DECLARATION_FIELDS") = frozen(tools::declaration_fields());
  sub.attr("CODE_PATTERN") = std::string(tools::CODE_PATTERN);
  sub.attr("STOPPED_CODE") = std::string(tools::STOPPED_CODE);
  sub.attr("INTERNAL_CODE") = std::string(tools::INTERNAL_CODE);

  py::class_<tools::Hints>(sub, "Hints")
      .def(py::init([](py::handle read_only, py::handle destructive, py::handle idempotent, py::handle open_world) {
             // Only a real bool counts. A bool parameter would let pybind11 convert other values
             // by their truth, whereas here 1 and None both become null, which Hints::checked can
             // tell from a flag.
             auto flag = [](py::handle value) { return PyBool_Check(value.ptr()) ? Json(value.ptr() == Py_True) : Json(); };
             return tools::Hints::checked(flag(read_only), flag(destructive), flag(idempotent), flag(open_world));
           }),
           py::arg("read_only") = false, py::arg("destructive") = false, py::arg("idempotent") = false,
           py::arg("open_world") = false)
      .def_property_readonly("read_only", [](const tools::Hints& h) { return h.read_only; })
      .def_property_readonly("destructive", [](const tools::Hints& h) { return h.destructive; })
      .def_property_readonly("idempotent", [](const tools::Hints& h) { return h.idempotent; })
      .def_property_readonly("open_world", [](const tools::Hints& h) { return h.open_world; })
      .def("to_dict", [](const tools::Hints& h) { return from_json(h.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](const tools::Hints& h) {
        return "Hints(read_only=" + ks_sdk::pytext::repr(h.read_only) + ", destructive=" +
               ks_sdk::pytext::repr(h.destructive) + ", idempotent=" + ks_sdk::pytext::repr(h.idempotent) +
               ", open_world=" + ks_sdk::pytext::repr(h.open_world) + ")";
      });

  // `requires` is a keyword in C++20, so that argument is called needs on this side and keeps its
  // Python name only in the binding.
  py::class_<tools::ToolDeclaration>(sub, "ToolDeclaration")
      .def(py::init([](py::handle name, py::handle description, py::handle input_schema, py::handle hints,
                       py::handle audience, py::handle timeout_s, py::handle needs) {
             // Converted first, because the refusal of a schema below starts with the tool's name.
             const Json named = name_value(name);
             Json schema;
             // A schema that is not a mapping stays null and is left to the constructor. Only a
             // mapping with something in it that JSON cannot hold is refused here, where the
             // reason is still known.
             if (is_mapping(input_schema)) {
               try {
                 schema = to_json(input_schema);
               } catch (const NotJson& error) {
                 throw tools::ToolDeclarationError(tools::prefix_of(named) + ": input_schema cannot travel as JSON: " +
                                                   error.what());
               }
             }
             // Anything but a Hints, None included, leaves this empty for the constructor to
             // judge.
             std::optional<tools::Hints> record;
             if (py::isinstance<tools::Hints>(hints)) record = hints.cast<tools::Hints>();
             return tools::ToolDeclaration(named, description_value(description), std::move(schema), record,
                                           words_value(audience), timeout_value(timeout_s), words_value(needs));
           }),
           py::arg("name"), py::arg("description"), py::arg("input_schema"), py::arg("hints"),
           py::arg("audience") = py::make_tuple("agent"), py::arg("timeout_s") = tools::DEFAULT_TIMEOUT_S,
           py::arg("requires") = py::tuple())
      .def_property_readonly("name", &tools::ToolDeclaration::name)
      .def_property_readonly("description", &tools::ToolDeclaration::description)
      .def_property_readonly("input_schema", [](const tools::ToolDeclaration& d) { return from_json(d.input_schema()); })
      .def_property_readonly("hints", &tools::ToolDeclaration::hints)
      .def_property_readonly("audience", [](const tools::ToolDeclaration& d) { return tuple_of(d.audience()); })
      .def_property_readonly("timeout_s", [](const tools::ToolDeclaration& d) { return from_json(d.timeout_s()); })
      .def_property_readonly("requires", [](const tools::ToolDeclaration& d) { return tuple_of(d.needs()); })
      .def("to_dict", [](const tools::ToolDeclaration& d) { return from_json(d.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](const tools::ToolDeclaration& d) {
        // Shows the name alone, so a long schema or description does not fill a log line.
        return "ToolDeclaration(name=" + ks_sdk::pytext::repr(d.name()) + ", ...)";
      });

  py::class_<tools::Tools>(sub, "Tools")
      .def(py::init([](py::handle listed, py::handle instructions) {
             std::vector<tools::ToolDeclaration> declarations;
             for (py::handle member : py::iter(listed)) {
               // With tools a, a and then a wrong type, building a throwaway Tools from the first
               // two reports the repeated name; with a and then a wrong type, the type is
               // reported.
               if (!py::isinstance<tools::ToolDeclaration>(member)) {
                 // A name declared twice earlier in the list is reported first.
                 tools::Tools(declarations, Json(""));
                 throw tools::ToolDeclarationError("tools must be ToolDeclaration, got " + type_name(member));
               }
               declarations.push_back(member.cast<tools::ToolDeclaration>());
             }
             // Null stands for both instructions that are not text and text that JSON cannot hold,
             // so the constructor sees one case for the two.
             const Json text = PyUnicode_Check(instructions.ptr()) ? or_null(instructions) : Json(nullptr);
             return tools::Tools(std::move(declarations), text);
           }),
           py::arg("tools") = py::tuple(), py::arg("instructions") = "")
      .def_property_readonly("tools",
                             [](const tools::Tools& t) {
                               // Each declaration is copied out, so it outlives this Tools. Every
                               // read makes new objects: compare them with ==, not with `is`.
                               py::tuple out(t.tools().size());
                               for (std::size_t i = 0; i < t.tools().size(); ++i) out[i] = py::cast(t.tools()[i]);
                               return out;
                             })
      .def_property_readonly("instructions", &tools::Tools::instructions)
      .def("to_dict", [](const tools::Tools& t) { return from_json(t.to_dict()); })
      .def(py::self == py::self);

  // The same `where` goes to the conversion and to the parser, so a refusal from either points at
  // the same place.
  sub.def(
      "parse_tool", [](py::handle raw, const std::string& where) { return tools::parse_tool(raw_value(raw, where), where); },
      py::arg("raw"), py::arg("where") = "tool");
  sub.def(
      "parse_tools",
      [](py::handle raw, const std::string& where) { return tools::parse_tools(raw_value(raw, where), where); },
      py::arg("raw"), py::arg("where") = "tools");
  sub.def(
      "_words",
      [](py::handle value, py::iterable allowed, const std::string& where, bool empty) {
        // Taken from any iterable in its own order, so Python code can pass a tuple or one of the
        // frozensets above. An element that is not text fails in the cast.
        std::vector<std::string> words;
        for (py::handle word : allowed) words.push_back(word.cast<std::string>());
        return tuple_of(tools::words(words_value(value), words, where, empty));
      },
      py::arg("value"), py::arg("allowed"), py::arg("where"), py::arg("empty"));
  sub.def(
      "_check_schema",
      [](py::handle schema, const std::string& where) {
        // Returns nothing: a schema passes by not raising. One that is not a mapping goes in as
        // null, as it does for ToolDeclaration.
        tools::check_schema(is_mapping(schema) ? raw_value(schema, where) : Json(), where);
      },
      py::arg("schema"), py::arg("where"));
  sub.def("resolve_pointer", &resolve, py::arg("document"), py::arg("pointer"));

  py::class_<tools::Image>(sub, "Image")
      .def(py::init([](py::handle mime, py::handle data) {
             // Unset means the data was of the wrong type, which Image is left to judge. Empty
             // bytes are a different case: set, with length zero.
             std::optional<std::string> bytes;
             if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()))
               bytes = py::bytes(py::reinterpret_borrow<py::object>(data)).cast<std::string>();
             return tools::Image(or_null(mime), std::move(bytes));
           }),
           py::arg("mime"), py::arg("data"))
      .def_property_readonly("mime", &tools::Image::mime)
      .def_property_readonly("data", [](const tools::Image& i) { return py::bytes(i.data()); })
      .def("to_dict", [](const tools::Image& i) { return from_json(i.to_dict()); })
      .def(py::self == py::self);

  py::class_<tools::Activity>(sub, "Activity")
      .def(py::init([](py::handle key, py::handle params, py::handle site, py::handle off_site, py::handle page,
                       py::handle ask) {
             const Json named = or_null(key);
             // Built before the other fields are converted, so that each refusal names both the
             // activity and the field.
             const std::string where = "activity " + tools::quoted(named);
             // The converted copy is what the record keeps, so a later change to the caller's dict
             // does not reach it, and the default dict shared between calls stays empty.
             const Json values = is_mapping(params) ? carried(params, where + ": params") : Json();
             // C++ does not fix the order in which these arguments are evaluated, so when two
             // fields cannot travel either one may be the one reported.
             return tools::Activity(named, values, carried(site, where + ": site"),
                                    carried(off_site, where + ": off_site"), carried(page, where + ": page"),
                                    carried(ask, where + ": ask"));
           }),
           py::arg("key"), py::arg("params") = py::dict(), py::arg("site") = py::none(), py::arg("off_site") = false,
           py::arg("page") = py::none(), py::arg("ask") = py::none())
      .def_property_readonly("key", &tools::Activity::key)
      .def_property_readonly("params", [](const tools::Activity& a) { return from_json(a.params()); })
      .def_property_readonly("site", [](const tools::Activity& a) { return from_json(a.site()); })
      .def_property_readonly("off_site", [](const tools::Activity& a) { return from_json(a.off_site()); })
      .def_property_readonly("page", [](const tools::Activity& a) { return from_json(a.page()); })
      .def_property_readonly("ask", [](const tools::Activity& a) { return from_json(a.ask()); })
      .def("to_dict", [](const tools::Activity& a) { return from_json(a.to_dict()); })
      .def(py::self == py::self);

  py::class_<tools::ToolResult>(sub, "ToolResult")
      .def(py::init([](py::handle result, py::handle images, py::handle activity, py::handle untrusted) {
             // A result that is not a mapping becomes null for the constructor to judge, while a
             // mapping holding, say, NaN is refused here with the reason.
             const Json value = is_mapping(result) ? carried(result, "a tool's result") : Json();
             std::vector<tools::Image> pictures;
             // Runs before the activity and the pointers are looked at, so a wrong image is
             // reported ahead of them.
             for (py::handle image : py::iter(images)) {
               if (!py::isinstance<tools::Image>(image))
                 throw std::invalid_argument("images must be Image, got " + type_name(image));
               pictures.push_back(image.cast<tools::Image>());
             }
             return tools::ToolResult(value, std::move(pictures), activity_value(activity), pointers_value(untrusted));
           }),
           py::arg("result") = py::dict(), py::arg("images") = py::tuple(), py::arg("activity") = py::none(),
           py::arg("untrusted") = py::tuple())
      .def_property_readonly("result", [](const tools::ToolResult& r) { return from_json(r.result()); })
      .def_property_readonly("images",
                             [](const tools::ToolResult& r) {
                               // Copies on every read, as for the declarations of a Tools.
                               py::tuple out(r.images().size());
                               for (std::size_t i = 0; i < r.images().size(); ++i) out[i] = py::cast(r.images()[i]);
                               return out;
                             })
      .def_property_readonly("activity", &tools::ToolResult::activity)
      .def_property_readonly("untrusted", [](const tools::ToolResult& r) { return tuple_of(r.untrusted()); })
      .def("to_dict", [](const tools::ToolResult& r) { return from_json(r.to_dict()); })
      .def(py::self == py::self);

  // The native half of ToolError; the raisable class is in ks_sdk.tools.
  py::class_<tools::ToolError>(sub, "_Refusal")
      .def(py::init([](py::handle code, py::handle message, py::handle hint, py::handle details, py::handle activity,
                       py::handle untrusted) {
             // Unlike a tool's result, details need not be a mapping to get past this point: a
             // list is converted and handed on as it is.
             const Json kept = details.is_none() ? Json() : carried(details, "a refusal's details");
             // A code or message that JSON cannot hold becomes null and is left to the
             // constructor, whereas a bad hint is refused here by name, as bad details are above.
             return tools::ToolError(or_null(code), or_null(message), carried(hint, "a refusal's hint"), kept,
                                     activity_value(activity), pointers_value(untrusted));
           }),
           py::arg("code"), py::arg("message"), py::arg("hint") = py::none(), py::arg("details") = py::none(),
           py::kw_only(), py::arg("activity") = py::none(), py::arg("untrusted") = py::tuple())
      .def_property_readonly("code", &tools::ToolError::code)
      .def_property_readonly("message", &tools::ToolError::message)
      .def_property_readonly("hint", [](const tools::ToolError& e) { return from_json(e.hint()); })
      .def_property_readonly("details", [](const tools::ToolError& e) { return from_json(e.details()); })
      .def_property_readonly("activity", &tools::ToolError::activity)
      .def_property_readonly("untrusted", [](const tools::ToolError& e) { return tuple_of(e.untrusted()); })
      .def("to_dict", [](const tools::ToolError& e) { return from_json(e.to_dict()); })
      .def("to_answer", [](const tools::ToolError& e) { return from_json(e.to_answer()); })
      .def("__str__", [](const tools::ToolError& e) { return std::string(e.what()); });
}
