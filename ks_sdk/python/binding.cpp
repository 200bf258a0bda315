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

}  // namespace

Registrar::Registrar(int order, const char* name, Binder binder) {
  entries().push_back({order, name, binder});
}

void bind_all(py::module_& module) {
  auto list = entries();
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  for (const auto& entry : list) entry.binder(module);
}

}  // namespace ks_sdk::python
