// ks_sdk.addresses: where somebody's own network ends.
#include "ks_sdk/addresses.hpp"
#include "ks_sdk/python/binding.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

// Exposes a host lookup and a test for own-network addresses to Python. The lookup can wait on the
// network, so it runs with the interpreter's lock released, while the test only judges a text and
// keeps the lock.
KS_SDK_BINDING(302, addresses) {
  py::module_ a = ks_sdk::python::submodule(m, "addresses", "Whether an address lies in somebody's own network.");
  a.def("addresses_of", &ks_sdk::addresses_of, py::arg("host"), py::call_guard<ks_sdk::python::WithoutGil>(),
        "The distinct numeric addresses host resolves to, sorted; [] when it does not resolve.");
  a.def("in_own_network", &ks_sdk::in_own_network, py::arg("address"),
        "Whether the numeric address is not globally reachable or is multicast; False for any other text.");
}
