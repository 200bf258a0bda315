#pragma once
// Transfer failures between Python and C++: the failure classes live in
// ks_sdk/work.py; these turn one side's failure into the other's.

#include "ks_sdk/json.hpp"
#include "ks_sdk/work.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace ks_sdk::python::transfer_bridge {

namespace py = pybind11;

// A Python value as plain JSON; what JSON cannot carry becomes its text.
Json plain(py::handle value);
bool adopted();
bool is_transfer_error(py::handle error);
std::unique_ptr<TransferError> failure_from_python(py::handle error);
py::object failure_to_python(const TransferError& failure);

}  // namespace ks_sdk::python::transfer_bridge
