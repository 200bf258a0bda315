// ks_sdk.manifest: the manifest's records, vocabularies and readers. Records
// are bound read-only with the keyword arguments their fields have; closed
// types travel as the package's str enums.
#include "ks_sdk/manifest.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/python/tables.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/sections.hpp"

namespace {

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace ks_sdk;
using ks_sdk::python::json_argument;
using ks_sdk::python::tables_from_python;
using ks_sdk::python::tables_to_python;
using ks_sdk::python::from_json;

// The Python module whose enum classes enum_out looks up. finish also writes it on the records as
// __module__, so they show under this name and not under the extension module's.
constexpr const char* MODULE = "ks_sdk.manifest";

// Both owned for the life of the process, like the module that holds them.
PyObject* manifest_error_type = nullptr;
// Both stay null until the binding at the end of the file fills them. It does so before it
// registers the translator that reads them, and that order has to be kept.
PyObject* unknown_section_type = nullptr;

// ---- closed types as the package's str enums ------------------------------------

template <class Enum>
py::object enum_out(Enum value, const char* type_name) {
  // Calls the Python enum class with the value's name, which gives the matching member. The module
  // is looked up at each call, so binding the records does not need the enum classes to exist yet.
  return py::module_::import(MODULE).attr(type_name)(std::string(name_of(value)));
}

// Partial ordering picks this overload for optional members such as a field's level, while a plain
// member such as its type goes to the one above. An absent value reads as None.
template <class Enum>
py::object enum_out(const std::optional<Enum>& value, const char* type_name) {
  return value ? enum_out(*value, type_name) : py::none();
}

// The way in for closed types: it takes the word itself or a member of a str enum, because such a
// member is a str whose text is its value.
template <class Enum>
Enum enum_in(py::handle value, const char* type_name) {
  // The check keeps bytes out, which the string caster would accept. The cast happens only once
  // the value is known to be text.
  if (PyUnicode_Check(value.ptr()))
    if (const auto member = enum_named<Enum>(value.cast<std::string>())) return *member;
  // Values that are not text and words that are unknown both end here, with the wording Python's
  // own enums use, as in 'x' is not a valid SettingType.
  throw py::value_error(py::repr(value).cast<std::string>() + " is not a valid " + type_name);
}

// Only None counts as absent. An empty text is still handed to enum_in and judged like any other
// word.
template <class Enum>
std::optional<Enum> optional_enum_in(py::handle value, const char* type_name) {
  if (value.is_none()) return std::nullopt;
  return enum_in<Enum>(value, type_name);
}

// ---- values ---------------------------------------------------------------------------

template <class T>
py::tuple tuple_of(const std::vector<T>& items) {
  // A record's lists reach Python as tuples, so nobody can append to a result in the belief that
  // the record changes. Each call builds a new tuple with new elements, so two reads of one
  // property are equal but not the same object.
  py::tuple out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Json has to become plain Python values through from_json. Other elements are copied first,
    // so the Python object owns its own T and does not point into the vector, which may be a
    // temporary or belong to a record that goes away sooner.
    if constexpr (std::is_same_v<T, Json>)
      out[i] = from_json(items[i]);
    else
      out[i] = py::cast(T(items[i]));
  }
  return out;
}

// Accepts any iterable and converts it item by item. The empty tuple that the constructors use as
// their default gives an empty vector.
std::vector<Json> json_list(py::handle items, const char* what) {
  std::vector<Json> out;
  for (py::handle item : items) out.push_back(json_argument(item, what));
  return out;
}

// Copies like tuple_of does: the Python object owns its record and may outlive the one it was read
// from. An absent value gives None.
template <class T>
py::object optional_record(const std::optional<T>& value) {
  return value ? py::cast(T(*value)) : py::none();
}

// Text is taken as it is. Everything else goes to os.fspath, so path objects work and other types
// get the TypeError that function raises.
std::string where_text(py::handle where) {
  if (PyUnicode_Check(where.ptr())) return where.cast<std::string>();
  return py::module_::import("os").attr("fspath")(where).cast<std::string>();
}

// "Type(field=value, ...)" in declaration order, as a dataclass shows itself.
std::string record_repr(py::handle self, const std::string& type_name, const std::vector<std::string>& fields) {
  // Values are read through the Python attributes, so enums, tuples and nested records show their
  // own repr. A VisibleWhen with field a and equals 1 gives VisibleWhen(field='a', equals=1).
  std::string out = type_name + "(";
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += field + "=" + py::repr(self.attr(field.c_str())).cast<std::string>();
  }
  return out + ")";
}

// The common last step for each record class. The fields must be names of bound properties in the
// order of the constructor: a misspelt one is not noticed here but raises AttributeError when the
// repr is first asked for.
template <class Class>
void finish(Class& cls, const char* type_name, std::initializer_list<const char*> fields) {
  // Uses the C++ equality of the record. For an operand of another type pybind11 returns
  // NotImplemented, so Python answers False instead of raising.
  cls.def(py::self == py::self);
  // The repr lambda outlives this call while the array behind the initializer list does not, so
  // the names are copied into strings that the lambda keeps.
  std::vector<std::string> names_in_order(fields.begin(), fields.end());
  py::list names;
  for (const char* field : fields) names.append(field);
  cls.def("__repr__", [type = std::string(type_name), names_in_order](py::handle self) {
    return record_repr(self, type, names_in_order);
  });
  // Positional class patterns take the fields in this order: case HostDeclaration(m, c) binds mask
  // and then connections. Reordering the list changes what such a pattern means.
  cls.attr("__match_args__") = py::tuple(names);
  // Immutable, so a copy may be the record itself.
  cls.def("__copy__", [](py::object self) { return self; });
  // copy.deepcopy passes its memo, which has no use here because nothing is copied.
  cls.def("__deepcopy__", [](py::object self, py::handle) { return self; }, py::arg("memo"));
  cls.attr("__module__") = MODULE;
}

// ---- errors ------------------------------------------------------------------------------

// Raises the Python form of the failure a ManifestError carries as its cause.
void raise_cause(const std::exception_ptr& cause) {
  // Leaves a Python error set and returns normally, so that the caller can chain to it. The
  // specific handlers must stand before the one for std::exception, which would otherwise take a
  // filesystem_error and turn it into a ValueError.
  try {
    std::rethrow_exception(cause);
  } catch (const sections::UnknownSection& error) {
    PyErr_SetString(unknown_section_type, error.what());
  } catch (const fs::filesystem_error& error) {
    // OSError picks the subclass (FileNotFoundError, IsADirectoryError...) from the number.
    const int code = error.code().value();
    // The three arguments are the number, its message and the file name, so the Python error
    // carries errno, strerror and filename. ENOENT, for example, comes out as FileNotFoundError.
    PyObject* instance =
        PyObject_CallFunction(PyExc_OSError, "iss", code, std::strerror(code), error.path1().c_str());
    // The call has then set an error of its own, for instance for a path that is not valid UTF-8,
    // and that one stands as the cause.
    if (instance == nullptr) return;
    // The type is read from the instance, because the constructor may have returned a subclass of
    // OSError. PyErr_SetObject takes its own references, so the one held here is dropped
    // afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    Py_DECREF(instance);
  } catch (const paths::RelativePathError& error) {
    // Looked up only when such an error occurs. The error indicator keeps its own reference to the
    // type, so the local one may go.
    py::object type = py::module_::import("_ks_sdk.paths").attr("RelativePathError");
    PyErr_SetString(type.ptr(), error.what());
  } catch (const std::exception& error) {
    // JSON, UTF-8 and word-table refusals are invalid values.
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (...) {
    // Reached by exceptions outside std::exception. An error is set here too, so there is still a
    // cause to chain to.
    PyErr_SetString(PyExc_RuntimeError, "unknown failure");
  }
}

// pybind11 calls this with an exception that left a bound function. Whatever is not a
// ManifestError escapes from the rethrow, and pybind11 then offers it to the next translator.
void translate_manifest_error(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ManifestError& refusal) {
    // A refusal without a cause becomes a bare ManifestError with its message.
    if (!refusal.cause()) {
      PyErr_SetString(manifest_error_type, refusal.what());
      return;
    }
    // The cause has to be the current Python error before raise_from runs, since that call takes
    // the current error and makes it the __cause__ of the new one, as raise ... from does. It must
    // not be called with no error set, hence the check after this line.
    raise_cause(refusal.cause());
    if (PyErr_Occurred())
      py::raise_from(manifest_error_type, refusal.what());
    else
      PyErr_SetString(manifest_error_type, refusal.what());
  }
}

// Turns a fixed table of words into a Python list of str, in the table's order.
template <std::size_t N>
py::list names(const std::array<std::string_view, N>& values) {
  py::list out;
  for (const auto value : values) out.append(std::string(value));
  return out;
}

// Hands the C++ vocabularies to Python as plain lists, strings and numbers. enum_out passes the
// same words to the Python enum classes, so a word added in C++ has to be known to the class of
// that type as well.
void bind_vocabulary(py::module_& mod) {
  mod.attr("MANIFEST_NAME") = std::string(MANIFEST_NAME);
  mod.attr("_PREDICATE_KIND") = names(EnumNames<PredicateKind>::values);
  mod.attr("_SETTING_TYPE") = names(EnumNames<SettingType>::values);
  mod.attr("_SETTING_LEVEL") = names(EnumNames<SettingLevel>::values);
  mod.attr("_SETTING_APPLY") = names(EnumNames<SettingApply>::values);
  mod.attr("_ENGINE_CHANNEL") = names(EnumNames<EngineChannel>::values);
  mod.attr("_MEASURABLE") = names(MEASURABLE);
  mod.attr("_RULE_OPS") = names(RULE_OPS);
  mod.attr("_RULE_VALUES") = names(RULE_VALUES);
  mod.attr("_RULE_MODES") = names(RULE_MODES);
  py::list subject;
  // Each entry becomes a tuple of the kind's word and its key, in the order of the table.
  for (const auto& [kind, key] : PREDICATE_SUBJECT)
    subject.append(py::make_tuple(std::string(name_of(kind)), std::string(key)));
  mod.attr("_PREDICATE_SUBJECT") = subject;
  mod.attr("WORTH") = std::string(WORTH);
  mod.attr("CONSENT") = std::string(CONSENT);
  mod.attr("RULES") = std::string(RULES);
  mod.attr("DEFAULT_HOST_CONNECTIONS") = DEFAULT_HOST_CONNECTIONS;
  mod.attr("_PLUGIN_ID_PATTERN") = std::string(PLUGIN_ID_PATTERN);
  mod.attr("_PACKAGE_NAME_PATTERN") = std::string(PACKAGE_NAME_PATTERN);
  mod.def("canonical_package", &canonical_package, py::arg("name"));
}

// Each class follows one pattern: an init lambda fills the struct, read-only properties give the
// values out, and finish adds the rest. A new field needs a lambda parameter, its storing, a
// py::arg, a property and a name in the finish list. Arguments pair with parameters by position,
// so both lists must keep the same order. Records that others hold are bound first, as RulePart
// before RuleSubject, so that pybind11 can write their Python names into later signatures.
void bind_records(py::module_& mod) {
  py::class_<HostDeclaration> host(mod, "HostDeclaration", "One line of a plugin's connection declaration.");
  host.def(py::init([](std::string mask, std::int64_t connections, double min_interval) {
             return HostDeclaration{std::move(mask), connections, min_interval};
           }),
           py::arg("mask"), py::arg("connections") = DEFAULT_HOST_CONNECTIONS, py::arg("min_interval") = 0.0)
      .def_property_readonly("mask", [](const HostDeclaration& h) { return h.mask; })
      .def_property_readonly("connections", [](const HostDeclaration& h) { return h.connections; })
      .def_property_readonly("min_interval", [](const HostDeclaration& h) { return h.min_interval; });
  finish(host, "HostDeclaration", {"mask", "connections", "min_interval"});

  py::class_<Predicate> predicate(mod, "Predicate", "One requirement of a plugin.");
  predicate
      .def(py::init([](py::handle kind, std::string subject, std::optional<std::string> label) {
             // The kind comes in as a bare handle because the enum is a Python class and not one
             // bound by pybind11. enum_in turns it into the C++ value or raises ValueError.
             return Predicate{enum_in<PredicateKind>(kind, "PredicateKind"), std::move(subject), std::move(label)};
           }),
           py::arg("kind"), py::arg("subject"), py::arg("label") = py::none())
      .def_property_readonly("kind", [](const Predicate& p) { return enum_out(p.kind, "PredicateKind"); })
      .def_property_readonly("subject", [](const Predicate& p) { return p.subject; })
      .def_property_readonly("label", [](const Predicate& p) { return p.label; });
  finish(predicate, "Predicate", {"kind", "subject", "label"});

  py::class_<VisibleWhen> visible(mod, "VisibleWhen", "Show a field while another field equals a value.");
  visible
      .def(py::init([](std::string field, py::handle equals) {
             // The value to compare with may be whatever JSON can hold, so it is kept as Json and
             // turned back into Python values when read.
             return VisibleWhen{std::move(field), json_argument(equals, "equals")};
           }),
           py::arg("field"), py::arg("equals"))
      .def_property_readonly("field", [](const VisibleWhen& v) { return v.field; })
      .def_property_readonly("equals", [](const VisibleWhen& v) { return from_json(v.equals); });
  finish(visible, "VisibleWhen", {"field", "equals"});

  py::class_<WizardTick> tick(mod, "WizardTick", "A field's one tick on the wizard's last page.");
  tick.def(py::init([](std::string label, std::optional<std::string> help, py::handle means) {
             // Leaving means out and passing None are the same thing, as None is the default and
             // goes through json_argument like any other value.
             return WizardTick{std::move(label), std::move(help), json_argument(means, "means")};
           }),
           py::arg("label"), py::arg("help") = py::none(), py::arg("means") = py::none())
      .def_property_readonly("label", [](const WizardTick& w) { return w.label; })
      .def_property_readonly("help", [](const WizardTick& w) { return w.help; })
      .def_property_readonly("means", [](const WizardTick& w) { return from_json(w.means); });
  finish(tick, "WizardTick", {"label", "help", "means"});

  py::class_<RulePart> part(mod, "RulePart", "One way a rule subject comes apart.");
  part.def(py::init([](std::string id, std::optional<std::string> label, bool named) {
             return RulePart{std::move(id), std::move(label), named};
           }),
           py::arg("id"), py::arg("label") = py::none(), py::arg("named") = false)
      .def_property_readonly("id", [](const RulePart& p) { return p.id; })
      .def_property_readonly("label", [](const RulePart& p) { return p.label; })
      .def_property_readonly("named", [](const RulePart& p) { return p.named; });
  finish(part, "RulePart", {"id", "label", "named"});

  py::class_<RuleSubject> subject(mod, "RuleSubject", "One thing a rule of a rules field may be about.");
  subject
      .def(py::init([](std::string id, std::optional<std::string> label, std::string value,
                       std::vector<RulePart> parts, std::vector<std::string> ops, py::handle options) {
             // The vector casters take parts and ops from a list or tuple and refuse a lone str
             // instead of splitting it into letters. The options may be JSON values of mixed
             // types, so they arrive as a handle and go through json_list.
             return RuleSubject{std::move(id), std::move(label), std::move(value), std::move(parts), std::move(ops),
                                json_list(options, "options")};
           }),
           py::arg("id"), py::arg("label") = py::none(), py::arg("value") = "text",
           py::arg("parts") = py::tuple(), py::arg("ops") = py::tuple(), py::arg("options") = py::tuple())
      .def_property_readonly("id", [](const RuleSubject& s) { return s.id; })
      .def_property_readonly("label", [](const RuleSubject& s) { return s.label; })
      .def_property_readonly("value", [](const RuleSubject& s) { return s.value; })
      .def_property_readonly("parts", [](const RuleSubject& s) { return tuple_of(s.parts); })
      .def_property_readonly("ops", [](const RuleSubject& s) { return tuple_of(s.ops); })
      .def_property_readonly("options", [](const RuleSubject& s) { return tuple_of(s.options); });
  finish(subject, "RuleSubject", {"id", "label", "value", "parts", "ops", "options"});

  // The longest constructor of the records. Only id and type are required; as the arguments are
  // many, callers do best to pass the others by keyword.
  py::class_<SettingField> field(mod, "SettingField", "One field of a settings form.");
  field
      .def(py::init([](std::string id, py::handle type, py::handle default_, std::optional<std::string> label,
                       std::optional<std::string> help, py::handle options, bool computed,
                       std::vector<std::string> modes, std::optional<std::string> deny_label,
                       std::optional<std::string> allow_label, std::vector<RuleSubject> subjects,
                       std::optional<double> min, std::optional<double> max, std::optional<std::string> pattern,
                       bool required, std::optional<std::string> link, std::optional<VisibleWhen> visible_when,
                       py::handle level, py::handle apply, std::optional<WizardTick> wizard,
                       std::optional<std::string> measures, bool remember) {
             // Only id and type are given at construction, so the rest starts from the struct's
             // own defaults. Assigning by name afterwards keeps this long list independent of the
             // order of the members.
             SettingField out{.id = std::move(id), .type = enum_in<SettingType>(type, "SettingType")};
             // The C++ name ends in an underscore because default is a keyword; Python sees the
             // argument and the property as default.
             out.default_ = json_argument(default_, "default");
             out.label = std::move(label);
             out.help = std::move(help);
             out.options = json_list(options, "options");
             out.computed = computed;
             out.modes = std::move(modes);
             out.deny_label = std::move(deny_label);
             out.allow_label = std::move(allow_label);
             out.subjects = std::move(subjects);
             // Both limits are optional numbers, so a bound of 0 stays distinct from no bound at
             // all, which reads as None.
             out.min = min;
             out.max = max;
             out.pattern = std::move(pattern);
             out.required = required;
             out.link = std::move(link);
             out.visible_when = std::move(visible_when);
             // None leaves the level and the apply value absent, and the properties give None
             // back. A word that is not in the vocabulary raises ValueError and no field is made.
             out.level = optional_enum_in<SettingLevel>(level, "SettingLevel");
             out.apply = optional_enum_in<SettingApply>(apply, "SettingApply");
             out.wizard = std::move(wizard);
             out.measures = std::move(measures);
             out.remember = remember;
             return out;
           }),
           py::arg("id"), py::arg("type"), py::arg("default") = py::none(), py::arg("label") = py::none(),
           py::arg("help") = py::none(), py::arg("options") = py::tuple(), py::arg("computed") = false,
           py::arg("modes") = py::tuple(), py::arg("deny_label") = py::none(), py::arg("allow_label") = py::none(),
           py::arg("subjects") = py::tuple(), py::arg("min") = py::none(), py::arg("max") = py::none(),
           py::arg("pattern") = py::none(), py::arg("required") = false, py::arg("link") = py::none(),
           py::arg("visible_when") = py::none(), py::arg("level") = py::none(), py::arg("apply") = py::none(),
           py::arg("wizard") = py::none(), py::arg("measures") = py::none(), py::arg("remember") = true)
      .def_property_readonly("id", [](const SettingField& f) { return f.id; })
      .def_property_readonly("type", [](const SettingField& f) { return enum_out(f.type, "SettingType"); })
      .def_property_readonly("default", [](const SettingField& f) { return from_json(f.default_); })
      .def_property_readonly("label", [](const SettingField& f) { return f.label; })
      .def_property_readonly("help", [](const SettingField& f) { return f.help; })
      .def_property_readonly("options", [](const SettingField& f) { return tuple_of(f.options); })
      .def_property_readonly("computed", [](const SettingField& f) { return f.computed; })
      .def_property_readonly("modes", [](const SettingField& f) { return tuple_of(f.modes); })
      .def_property_readonly("deny_label", [](const SettingField& f) { return f.deny_label; })
      .def_property_readonly("allow_label", [](const SettingField& f) { return f.allow_label; })
      .def_property_readonly("subjects", [](const SettingField& f) { return tuple_of(f.subjects); })
      .def_property_readonly("min", [](const SettingField& f) { return f.min; })
      .def_property_readonly("max", [](const SettingField& f) { return f.max; })
      .def_property_readonly("pattern", [](const SettingField& f) { return f.pattern; })
      .def_property_readonly("required", [](const SettingField& f) { return f.required; })
      .def_property_readonly("link", [](const SettingField& f) { return f.link; })
      .def_property_readonly("visible_when", [](const SettingField& f) { return optional_record(f.visible_when); })
      .def_property_readonly("level", [](const SettingField& f) { return enum_out(f.level, "SettingLevel"); })
      .def_property_readonly("apply", [](const SettingField& f) { return enum_out(f.apply, "SettingApply"); })
      .def_property_readonly("wizard", [](const SettingField& f) { return optional_record(f.wizard); })
      .def_property_readonly("measures", [](const SettingField& f) { return f.measures; })
      .def_property_readonly("remember", [](const SettingField& f) { return f.remember; })
      .def_property_readonly("is_secret", &SettingField::is_secret);
  // The names follow the constructor's order, so a pattern with two positions binds id and type.
  // is_secret is worked out by a method and has no argument, which is why it is a property but not
  // listed here.
  finish(field, "SettingField",
         {"id", "type", "default", "label", "help", "options", "computed", "modes", "deny_label", "allow_label",
          "subjects", "min", "max", "pattern", "required", "link", "visible_when", "level", "apply", "wizard",
          "measures", "remember"});

  // Holds its fields by value: the list given to the constructor is converted into a vector, and
  // the fields property hands out copies of its elements.
  py::class_<SettingSection> section(mod, "SettingSection", "One page of a settings form.");
  section
      .def(py::init([](std::string id, std::optional<std::string> label, std::optional<std::string> help,
                       bool wizard, std::vector<SettingField> fields) {
             return SettingSection{std::move(id), std::move(label), std::move(help), wizard, std::move(fields)};
           }),
           py::arg("id"), py::arg("label") = py::none(), py::arg("help") = py::none(), py::arg("wizard") = false,
           py::arg("fields") = py::tuple())
      .def_property_readonly("id", [](const SettingSection& s) { return s.id; })
      .def_property_readonly("label", [](const SettingSection& s) { return s.label; })
      .def_property_readonly("help", [](const SettingSection& s) { return s.help; })
      .def_property_readonly("wizard", [](const SettingSection& s) { return s.wizard; })
      .def_property_readonly("fields", [](const SettingSection& s) { return tuple_of(s.fields); });
  finish(section, "SettingSection", {"id", "label", "help", "wizard", "fields"});

  py::class_<JournalCategory> category(mod, "JournalCategory", "A category of the project journal.");
  category
      .def(py::init([](std::string id, std::optional<std::string> label) {
             return JournalCategory{std::move(id), std::move(label)};
           }),
           py::arg("id"), py::arg("label") = py::none())
      .def_property_readonly("id", [](const JournalCategory& c) { return c.id; })
      .def_property_readonly("label", [](const JournalCategory& c) { return c.label; });
  finish(category, "JournalCategory", {"id", "label"});

  py::class_<EngineUpdate> engine(mod, "EngineUpdate", "A package the core keeps fresh for this plugin.");
  engine
      .def(py::init([](std::string package, py::handle channel) {
             // Both arguments are required, and a channel outside the vocabulary raises ValueError
             // before the record exists.
             return EngineUpdate{std::move(package), enum_in<EngineChannel>(channel, "EngineChannel")};
           }),
           py::arg("package"), py::arg("channel"))
      .def_property_readonly("package", [](const EngineUpdate& e) { return e.package; })
      .def_property_readonly("channel", [](const EngineUpdate& e) { return enum_out(e.channel, "EngineChannel"); });
  finish(engine, "EngineUpdate", {"package", "channel"});

  // The top record, bound last because it holds sections, hosts, predicates, categories and engine
  // updates. The directory may be given as text or as a path object and reads back as a
  // pathlib.Path.
  py::class_<Manifest> manifest(mod, "Manifest", "A validated plugin.json.");
  manifest
      .def(py::init([](std::string id, std::string version, std::int64_t protocol, std::string entry,
                       fs::path directory, std::optional<std::string> name, std::optional<std::string> description,
                       std::vector<std::string> addresses, std::vector<HostDeclaration> hosts,
                       std::vector<Predicate> requires_, std::vector<SettingSection> settings_schema,
                       std::vector<SettingSection> global_settings, std::vector<JournalCategory> journal_categories,
                       bool per_address_settings, bool offers_searches, bool offers_tools,
                       std::vector<EngineUpdate> engine_updates, py::handle i18n) {
             // The five required values are named here, and the optional ones are assigned below
             // over the struct's defaults.
             Manifest out{.id = std::move(id),
                          .version = std::move(version),
                          .protocol = protocol,
                          .entry = std::move(entry),
                          .directory = std::move(directory)};
             out.name = std::move(name);
             out.description = std::move(description);
             out.addresses = std::move(addresses);
             out.hosts = std::move(hosts);
             // The underscore avoids the C++ keyword requires. In Python the argument, the
             // property and the name in the repr are all plain requires.
             out.requires_ = std::move(requires_);
             out.settings_schema = std::move(settings_schema);
             out.global_settings = std::move(global_settings);
             out.journal_categories = std::move(journal_categories);
             out.per_address_settings = per_address_settings;
             out.offers_searches = offers_searches;
             out.offers_tools = offers_tools;
             out.engine_updates = std::move(engine_updates);
             // The word tables arrive as Python values and go through the same converter the i18n
             // functions use. It is also the one that receives the None of an argument left out.
             out.i18n = tables_from_python(i18n);
             return out;
           }),
           py::arg("id"), py::arg("version"), py::arg("protocol"), py::arg("entry"), py::arg("directory"),
           py::arg("name") = py::none(), py::arg("description") = py::none(), py::arg("addresses") = py::tuple(),
           py::arg("hosts") = py::tuple(), py::arg("requires") = py::tuple(),
           py::arg("settings_schema") = py::tuple(), py::arg("global_settings") = py::tuple(),
           py::arg("journal_categories") = py::tuple(), py::arg("per_address_settings") = false,
           py::arg("offers_searches") = false, py::arg("offers_tools") = false,
           py::arg("engine_updates") = py::tuple(), py::arg("i18n") = py::none())
      .def_property_readonly("id", [](const Manifest& x) { return x.id; })
      .def_property_readonly("version", [](const Manifest& x) { return x.version; })
      .def_property_readonly("protocol", [](const Manifest& x) { return x.protocol; })
      .def_property_readonly("entry", [](const Manifest& x) { return x.entry; })
      .def_property_readonly("directory", [](const Manifest& x) { return x.directory; })
      .def_property_readonly("name", [](const Manifest& x) { return x.name; })
      .def_property_readonly("description", [](const Manifest& x) { return x.description; })
      .def_property_readonly("addresses", [](const Manifest& x) { return tuple_of(x.addresses); })
      .def_property_readonly("hosts", [](const Manifest& x) { return tuple_of(x.hosts); })
      .def_property_readonly("requires", [](const Manifest& x) { return tuple_of(x.requires_); })
      .def_property_readonly("settings_schema", [](const Manifest& x) { return tuple_of(x.settings_schema); })
      .def_property_readonly("global_settings", [](const Manifest& x) { return tuple_of(x.global_settings); })
      .def_property_readonly("journal_categories", [](const Manifest& x) { return tuple_of(x.journal_categories); })
      .def_property_readonly("per_address_settings", [](const Manifest& x) { return x.per_address_settings; })
      .def_property_readonly("offers_searches", [](const Manifest& x) { return x.offers_searches; })
      .def_property_readonly("offers_tools", [](const Manifest& x) { return x.offers_tools; })
      .def_property_readonly("engine_updates", [](const Manifest& x) { return tuple_of(x.engine_updates); })
      .def_property_readonly("i18n", [](const Manifest& x) { return tables_to_python(x.i18n); })
      .def_property_readonly("settings_fields", [](const Manifest& x) { return tuple_of(x.settings_fields()); })
      .def_property_readonly("global_fields", [](const Manifest& x) { return tuple_of(x.global_fields()); })
      .def_property_readonly("entry_path", &Manifest::entry_path)
      .def(
          "string", [](const Manifest& x, const std::string& key, const std::string& locale) { return x.string(key, locale); },
          py::arg("key"), py::arg("locale") = "en")
      .def(
          "display_name", [](const Manifest& x, const std::string& locale) { return x.display_name(locale); },
          py::arg("locale") = "en")
      .def(
          "display_description",
          [](const Manifest& x, const std::string& locale) { return x.display_description(locale); },
          py::arg("locale") = "en");
  // Lists the constructor's arguments only. settings_fields, global_fields and entry_path come
  // from methods that derive them, so they appear neither in the repr nor in positional patterns.
  finish(manifest, "Manifest",
         {"id", "version", "protocol", "entry", "directory", "name", "description", "addresses", "hosts", "requires",
          "settings_schema", "global_settings", "journal_categories", "per_address_settings", "offers_searches",
          "offers_tools", "engine_updates", "i18n"});
}

// A decoded document handed in from Python may hold what JSON cannot carry:
// an integer beyond 64 bits, a NaN or an infinity (Python's json module makes
// all three from text). The readers end in a ManifestError all the same: with
// the entry's own message where a reader meets such a value, and otherwise
// with what the document holds.
template <class Read>
auto read_from_python(py::handle value, const std::string& where, Read read) {
  // The normal path is short: to_json succeeds and the reader's result is returned. The other
  // paths all throw, so the return type is settled by the last line alone.
  Json document;
  try {
    document = ks_sdk::python::to_json(value);
  } catch (const ks_sdk::python::NotJson& error) {
    // Prepared before the second conversion because two places below may need it. It names the
    // place and what the document holds.
    const std::string refusal = where + ": the document holds " + error.what() + ", which JSON cannot carry";
    Json shown;
    try {
      // Big integers as their digits, non-finite numbers as they are.
      shown = ks_sdk::python::to_words_json(value);
    } catch (const ks_sdk::python::NotJson&) {
      // The more lenient conversion can refuse as well. With nothing left to show the reader, the
      // general message is all there is.
      throw ManifestError(refusal);
    }
    // Called for the exception it may throw, whose message names the entry. Its result is dropped
    // on purpose: when the value sits where the reader does not look, the reader returns normally,
    // and the document still has to be refused by the next line.
    read(shown);
    throw ManifestError(refusal);
  }
  return read(document);
}

// Binds a reader for a directory on disk, one for a decoded document and one for sections alone,
// besides the protocol check. A ManifestError from them reaches Python through
// translate_manifest_error.
void bind_readers(py::module_& mod) {
  mod.def(
      "load_manifest",
      [](const fs::path& directory) {
        // Lets other Python threads run while the file is read and checked. Nothing in this scope
        // may touch a Python object, which holds because the directory is already a C++ path. The
        // lock is taken back when this object is destroyed, before pybind11 converts the returned
        // Manifest or translates an exception.
        ks_sdk::python::WithoutGil released;
        return load_manifest(directory);
      },
      py::arg("directory"), "Reads and validates directory/plugin.json; refuses it with ManifestError.");
  mod.def(
      "parse_manifest",
      [](py::handle raw, const fs::path& directory) {
        // The interpreter lock stays held here, because raw is a Python object that the conversion
        // walks through. The joined path serves as the place named in a refusal.
        return read_from_python(raw, (directory / MANIFEST_NAME).string(),
                                [&](const Json& document) { return parse_manifest(document, directory); });
      },
      py::arg("raw"), py::arg("directory"));
  // The expected version can be passed only by keyword and defaults to the SDK's own. The lambda
  // returns nothing, so Python gets None unless an exception is thrown.
  mod.def(
      "check_protocol", [](const Manifest& manifest, std::int64_t expected) { check_protocol(manifest, expected); },
      py::arg("manifest"), py::kw_only(), py::arg("expected") = PROTOCOL_VERSION);
  mod.def(
      "parse_sections",
      [](py::handle value, py::handle where, const std::string& basket) {
        // Kept in a local because the refusal text and the reader both use it. The lambda below
        // captures it by reference, which holds since read_from_python calls the lambda before it
        // returns.
        const std::string location = where_text(where);
        // The parsed sections are a temporary vector. tuple_of copies each one into its own Python
        // object before the statement ends.
        return tuple_of(read_from_python(
            value, location, [&](const Json& document) { return parse_sections(document, location, basket); }));
      },
      py::arg("value"), py::arg("where") = "settings", py::kw_only(), py::arg("basket") = "settings_schema");
}

}  // namespace

KS_SDK_LAZY_BINDING(210, manifest) {
  py::module_ mod = ks_sdk::python::submodule(m, "manifest", "Plugin manifest and settings schema");

  // Gives a new reference that is deliberately never released, so the type stays valid for the
  // translator. Null means that Python has already set an error, and error_already_set picks it up
  // and carries it out.
  manifest_error_type = PyErr_NewExceptionWithDoc(
      "ks_sdk.manifest.ManifestError", "A manifest or settings schema that cannot be used.", PyExc_Exception, nullptr);
  if (manifest_error_type == nullptr) throw py::error_already_set();
  // Wrapped in a handle, which owns nothing: the module attribute takes a reference of its own and
  // the global keeps the first one.
  mod.attr("ManifestError") = py::handle(manifest_error_type);
  // The sections attribute of the main module must be available by now, or this raises
  // AttributeError. release() passes the reference on to the global instead of dropping it at the
  // end of the statement.
  unknown_section_type = py::object(m.attr("sections").attr("UnknownSection")).release().ptr();
  // Registered only now that both error types are set. pybind11 tries the newest translator first,
  // so this one sees a ManifestError before the general handling of std::exception could make a
  // RuntimeError of it.
  py::register_exception_translator(&translate_manifest_error);

  // The records are bound before the readers, so that the readers' signatures can name Manifest as
  // the Python class.
  bind_vocabulary(mod);
  bind_records(mod);
  bind_readers(mod);
}
