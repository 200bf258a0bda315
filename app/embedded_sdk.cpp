// The SDK's native module, built into the executable for the embedded
// interpreter of worker mode. Registered before the interpreter starts.
#include "ks_sdk/python/binding.hpp"

#include <pybind11/embed.h>

PYBIND11_EMBEDDED_MODULE(_ks_sdk, m) { ks_sdk::python::bind_all(m); }
