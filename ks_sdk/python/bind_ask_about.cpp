// ks_sdk.ask_about: per-address questions and the settings sections on the wire.
#include "ks_sdk/ask_about.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;

namespace {

// Binds the records a plugin fills in to ask a person about one address: an Offer goes into a
// Menu, and an AskAbout carries a url, settings sections and at most one Menu. Constructors take
// raw Python handles, so that a wrong value is refused with a message naming the field.
// sequence_of does this for the lists: it copies the elements into a C++ vector and stops at the
// first one of another type. In the other direction, to_dict and the dump functions build JSON and
// from_json turns it into Python objects.
template <typename T>
std::vector<T> sequence_of(py::handle values, const char* what, const char* type) {
  std::vector<T> out;
  // None counts as no values, so a caller may pass it in place of an empty list.
  if (values.is_none()) return out;
  // Works on any iterable, a generator included, which is used up by this one pass. A text is
  // iterable too: options="ab" reaches the check below with "a", which is no Offer, and is refused
  // there.
  for (py::handle element : py::iter(values)) {
    if (!py::isinstance<T>(element))
      throw RecordError(std::string(what) + " must hold " + type + " values, got " + type_name(element));
    // Copies the element, so the record does not depend on the Python object it was built from.
    out.push_back(element.cast<T>());
  }
  return out;
}

}  // namespace

KS_SDK_LAZY_BINDING(306, ask_about) {
  // Its sections and fields are the manifest's classes.
  m.attr("manifest");
  py::module_ a = ks_sdk::python::submodule(m, "ask_about", "What a person must be asked about one address.");

  py::class_<Offer> offer(a, "Offer", "One candidate on a menu, for a person to pick before the form exists.");
  // pybind11 would otherwise take the module name from the scope the class is bound in, and
  // plugins would see that name instead of the one they import from.
  offer.attr("__module__") = "ks_sdk.ask_about";
  offer
      .def(py::init([](py::handle id, py::handle label, py::handle help) {
             return Offer{fields::text(id, "offer id"), fields::text(label, "offer label"),
                          fields::text(help, "offer help")};
           }),
           py::arg("id"), py::arg("label") = "", py::arg("help") = "")
      .def_property_readonly("id", [](const Offer& v) { return v.id; })
      .def_property_readonly("label", [](const Offer& v) { return v.label; })
      .def_property_readonly("help", [](const Offer& v) { return v.help; })
      .def("to_dict", [](const Offer& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Offer", {"id", "label", "help"}); });

  // The options are handed out as a new tuple on each read, so plugin code cannot add to or
  // reorder the candidates of a Menu through its property.
  py::class_<Menu> menu(a, "Menu", "Candidates, and the section and field under which the pick is stored.");
  menu.attr("__module__") = "ks_sdk.ask_about";
  menu.def(py::init([](py::handle section, py::handle field, py::handle options) {
             return Menu{fields::text(section, "menu section"), fields::text(field, "menu field"),
                         sequence_of<Offer>(options, "menu options", "Offer")};
           }),
           py::arg("section"), py::arg("field"), py::arg("options") = py::tuple())
      .def_property_readonly("section", [](const Menu& v) { return v.section; })
      .def_property_readonly("field", [](const Menu& v) { return v.field; })
      .def_property_readonly("options", [](const Menu& v) { return py::tuple(py::cast(v.options)); })
      .def("to_dict", [](const Menu& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Menu", {"section", "field", "options"}); });

  py::class_<AskAbout> ask(a, "AskAbout", "One address and the settings that turn out to belong to it.");
  ask.attr("__module__") = "ks_sdk.ask_about";
  ask.def(py::init([](py::handle url, py::handle sections, py::handle menu_value, py::handle i18n) {
            // Filled field by field in the order url, sections, menu, i18n; when several are
            // wrong, the error is about the first of them.
            AskAbout v;
            v.url = fields::text(url, "ask_about url");
            v.sections = sequence_of<SettingSection>(sections, "ask_about sections", "SettingSection");
            // A menu left at None is not an error: v.menu keeps its initial state. Anything else
            // must be a Menu, and testing the type before the cast gives a RecordError that names
            // the type received.
            if (!menu_value.is_none()) {
              if (!py::isinstance<Menu>(menu_value))
                throw RecordError("ask_about menu must be a Menu, got " + type_name(menu_value));
              v.menu = menu_value.cast<Menu>();
            }
            v.i18n = fields::words(i18n, "ask_about i18n");
            return v;
          }),
          py::arg("url"), py::arg("sections") = py::tuple(), py::arg("menu") = py::none(),
          py::arg("i18n") = py::none())
      .def_property_readonly("url", [](const AskAbout& v) { return v.url; })
      .def_property_readonly("sections", [](const AskAbout& v) { return py::tuple(py::cast(v.sections)); })
      .def_property_readonly("menu", [](const AskAbout& v) { return v.menu; })
      .def_property_readonly("i18n", [](const AskAbout& v) { return from_json(v.i18n); })
      .def("to_dict", [](const AskAbout& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__",
           [](py::handle self) { return record_repr(self, "AskAbout", {"url", "sections", "menu", "i18n"}); });

  // The dump functions take typed references, so pybind11 refuses an argument of another class
  // with a TypeError before the body runs.
  a.def("dump_section", [](const SettingSection& s) { return from_json(dump_section(s)); }, py::arg("section"),
        "The wire form of one settings section.");
  a.def("dump_field", [](const SettingField& f) { return from_json(dump_field(f)); }, py::arg("field"),
        "The wire form of one settings field.");
  a.def("dump_subject", [](const RuleSubject& s) { return from_json(dump_subject(s)); }, py::arg("subject"),
        "The wire form of one rule subject.");
  a.def(
      "read_menu",
      [](py::handle raw) -> std::optional<Menu> {
        // A value that to_json cannot express is treated as no menu, and Python gets None. Only
        // NotJson is caught here; what counts as a readable menu is decided by the C++ read_menu.
        try {
          return read_menu(to_json(raw));
        } catch (const NotJson&) {
          return std::nullopt;
        }
      },
      py::arg("raw"), "A menu read off the wire, or None; never fails.");
  a.def(
      "_without_empty",
      [](py::handle map) { return from_json(ask_about_detail::without_empty(fields::json(map, "map"))); },
      py::arg("map"));
}
