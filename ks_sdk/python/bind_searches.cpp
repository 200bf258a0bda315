// ks_sdk.searches: the sites a plugin can start a project on from a phrase.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/searches.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;


// The constructors take bare handles and check each argument themselves, so a refusal can name the
// offer and the field it concerns instead of listing pybind11's accepted signatures. The
// properties have no setters: a changed record is a new record.
KS_SDK_LAZY_BINDING(304, searches) {
  py::module_ s = ks_sdk::python::submodule(m, "searches", "Search offers: where a plugin can start a project from a phrase.");

  py::class_<Phrase> phrase(s, "Phrase", "Where a site writes the phrase into the path of its results address.");
  // pybind11 takes __module__ from the scope's own name. Setting it here makes Python show the
  // public module name instead, which help() and pickling go by.
  phrase.attr("__module__") = "ks_sdk.searches";
  phrase
      .def(py::init([](py::handle pattern, py::handle space) {
             return Phrase{fields::text(pattern, "phrase pattern"), fields::text(space, "phrase space")};
           }),
           py::arg("pattern"), py::arg("space") = "")
      .def_property_readonly("pattern", [](const Phrase& v) { return v.pattern; })
      .def_property_readonly("space", [](const Phrase& v) { return v.space; })
      .def("to_dict", [](const Phrase& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Phrase", {"pattern", "space"}); });

  py::class_<SearchOffer> offer(s, "SearchOffer", "One tile of the search dialog.");
  offer.attr("__module__") = "ks_sdk.searches";
  offer
      .def(py::init([](py::handle id, py::handle home, py::handle label, py::handle phrase_value,
                       py::handle catalog_entry) {
             // The id is read first because the messages for the later fields quote it.
             SearchOffer v;
             v.id = fields::text(id, "search offer id");
             // The repr puts the id in quotes, so for the id 'wiki' the home field is called
             // "search offer 'wiki': home" in a refusal.
             const std::string prefix = "search offer " + py::repr(id).cast<std::string>() + ": ";
             v.home = fields::text(home, prefix + "home");
             v.label = fields::text(label, prefix + "label");
             // None leaves v.phrase as SearchOffer initialises it.
             if (!phrase_value.is_none()) {
               // Checked before the cast, since a failed cast would raise pybind11's RuntimeError,
               // which names neither the offer nor the field.
               if (!py::isinstance<Phrase>(phrase_value))
                 throw RecordError(prefix + "phrase must be a Phrase, got " + type_name(phrase_value));
               v.phrase = phrase_value.cast<Phrase>();
             }
             v.catalog_entry = fields::text(catalog_entry, prefix + "catalog_entry");
             return v;
           }),
           py::arg("id"), py::arg("home"), py::arg("label") = "", py::arg("phrase") = py::none(),
           py::arg("catalog_entry") = "")
      .def_property_readonly("id", [](const SearchOffer& v) { return v.id; })
      .def_property_readonly("home", [](const SearchOffer& v) { return v.home; })
      .def_property_readonly("label", [](const SearchOffer& v) { return v.label; })
      .def_property_readonly("phrase", [](const SearchOffer& v) { return v.phrase; })
      .def_property_readonly("catalog_entry", [](const SearchOffer& v) { return v.catalog_entry; })
      .def("to_dict", [](const SearchOffer& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) {
        return record_repr(self, "SearchOffer", {"id", "home", "label", "phrase", "catalog_entry"});
      });

  py::class_<Searches> searches(s, "Searches", "Every search offer of one plugin, with the words of its captions.");
  searches.attr("__module__") = "ks_sdk.searches";
  searches
      .def(py::init([](py::handle offers, py::handle i18n) {
             Searches v;
             // None means no offers, just like the default empty tuple. Another value that cannot
             // be iterated gets Python's TypeError from py::iter.
             if (!offers.is_none()) {
               for (py::handle element : py::iter(offers)) {
                 // A string can be iterated too, so offers="abc" is stopped here at its first
                 // character rather than by the loop.
                 if (!py::isinstance<SearchOffer>(element))
                   throw RecordError("searches offers must hold SearchOffer values, got " + type_name(element));
                 // The cast copies the offer into the vector, so the record does not depend on the
                 // Python object or on the list it came in.
                 v.offers.push_back(element.cast<SearchOffer>());
               }
             }
             // Called for None as well, which is the default, so fields::words decides what
             // missing words become.
             v.i18n = fields::words(i18n, "searches i18n");
             return v;
           }),
           py::arg("offers") = py::tuple(), py::arg("i18n") = py::none())
      .def_property_readonly("offers", [](const Searches& v) { return py::tuple(py::cast(v.offers)); })
      .def_property_readonly("i18n", [](const Searches& v) { return from_json(v.i18n); })
      .def("to_dict", [](const Searches& v) { return from_json(v.to_dict()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Searches", {"offers", "i18n"}); });
}
