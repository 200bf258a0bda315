#include "ks_sdk/python/binding.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ks_sdk::python {
namespace {

struct Entry {
  int order;
  std::string name;
  Binder binder;
};

// Function-local so registrars in other translation units can use it during
// static initialisation, whatever order the linker picked.
std::vector<Entry>& entries() {
  static std::vector<Entry> list;
  return list;
}

// def_submodule does not enter sys.modules, so `from _ks_sdk.paths import x`
// would fail; every submodule is entered under its dotted name.
void register_submodules(py::module_& module) {
  py::dict modules = py::module_::import("sys").attr("modules");
  const auto module_type = py::type::of(module);
  for (auto item : module.attr("__dict__").cast<py::dict>()) {
    if (!py::isinstance(item.second, module_type)) continue;
    auto sub = py::reinterpret_borrow<py::module_>(item.second);
    const auto name = sub.attr("__name__").cast<std::string>();
    const auto parent = module.attr("__name__").cast<std::string>();
    if (name.rfind(parent + ".", 0) != 0 || modules.contains(name)) continue;
    modules[py::str(name)] = sub;
    register_submodules(sub);
  }
}

}  // namespace

Registrar::Registrar(int order, const char* name, Binder binder) {
  entries().push_back({order, name, binder});
}

void bind_all(py::module_& module) {
  auto list = entries();
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (const auto& entry : list) entry.binder(module);
  register_submodules(module);
}

}  // namespace ks_sdk::python
