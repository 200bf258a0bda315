// ks_sdk.categories: the file taxonomy shared by plugins and the core.
#include "ks_sdk/categories.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/fields.hpp"

namespace py = pybind11;
using namespace ks_sdk;

namespace {

// Null until the binding below fills it. member() dereferences it without a check, so the class
// must be made before any function or lazy attribute here runs.
python::StrEnumClass* category_class = nullptr;

// Crosses from the C++ enumeration to the Python one by way of the category's text, so callers get
// the member of the Python class itself and not a bare string.
py::object member(FileCategory category) {
  const auto text = to_text(category);
  return category_class->member(text);
}

}  // namespace

KS_SDK_LAZY_BINDING(301, categories) {
  py::module_ c = ks_sdk::python::submodule(m, "categories", "The one taxonomy of files, decided from a file's name.");
  // Comes before the definitions below because their results are looked up in this class through
  // member().
  category_class = new python::StrEnumClass(c, "FileCategory", "ks_sdk.categories", FILE_CATEGORY_MEMBERS);

  // Both hold the enumeration's members, and are made with it, when first asked for.
  python::lazy_attribute(c, "CATEGORIES", [] {
    py::list categories;
    for (const auto& entry : CATEGORIES) {
      py::list extensions;
      // The length is passed along with the pointer, so the text needs no terminating zero.
      for (auto extension : entry.extensions) extensions.append(py::str(extension.data(), extension.size()));
      // PyFrozenSet_New hands back a new reference. Stealing it leaves the count right, where
      // borrowing would add a second one and leak the set.
      categories.append(py::make_tuple(member(entry.category),
                                       py::reinterpret_steal<py::object>(PyFrozenSet_New(extensions.ptr()))));
    }
    // A tuple keeps the order of the C++ table and cannot be changed by the plugins that share it.
    return py::object(py::tuple(categories));
  });
  python::lazy_attribute(c, "GROUPS", [] {
    py::list groups;
    for (const auto& entry : GROUPS) {
      // Gathered in a list first because the frozen set is built from an iterable in one call. Its
      // elements are the same Python members that CATEGORIES uses.
      py::list members;
      for (auto category : entry.categories) members.append(member(category));
      groups.append(py::make_tuple(py::str(entry.name.data(), entry.name.size()),
                                   py::reinterpret_steal<py::object>(PyFrozenSet_New(members.ptr()))));
    }
    return py::object(py::tuple(groups));
  });

  c.def("category_of_name", [](const std::string& name) { return member(category_of_name(name)); }, py::arg("name"),
        "The category of a file called name (a file name or relative path, never an address).");
  c.def("category_of_address", [](const std::string& url) { return member(category_of_address(url)); },
        py::arg("url"), "The category an address suggests; its query and fragment are cut off first.");
  c.def("category_of_type", [](const std::string& kind) { return member(category_of_type(kind)); }, py::arg("kind"),
        "What a media type's family says a file is: PICTURE, VIDEO, AUDIO, or OTHER for no answer.");
  c.def(
      "group_holds",
      [](const std::string& group, const std::string& category) {
        // A word that names no category yields an empty result, so the answer is False and no
        // exception is raised. The && also keeps *found from being read when it is empty.
        const auto found = file_category_from_text(category);
        return found && group_holds(group, *found);
      },
      py::arg("group"), py::arg("category"), "Whether the reading group covers the category (member or word).");
}
