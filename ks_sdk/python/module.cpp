// The SDK as an ordinary extension module, for an interpreter that is not the
// executable's own (pytest under /usr/bin/python3).
#include "ks_sdk/python/binding.hpp"

PYBIND11_MODULE(_ks_sdk, m) { ks_sdk::python::bind_all(m); }
