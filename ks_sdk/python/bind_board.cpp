// ks_sdk.board: rows are checked and turned into JSON when they are built, so
// a snapshot taken on the board ticker's thread needs no Python object.
#include "ks_sdk/board.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace {

namespace py = pybind11;
using ks_sdk::Json;

// Lets Python build Rows, put them on a Board and read them back as plain values. Params pass
// through params_of once, on building or updating a row, and are held as JSON from then on; None
// becomes JSON null, and a value that is not JSON raises a TypeError starting with "row params: ".
// Board calls convert their arguments first, release the interpreter's lock for the C++ work, and
// take it back before Python objects are built from the result.
Json params_of(const py::object& params) {
  if (params.is_none()) return nullptr;
  try {
    return ks_sdk::python::to_json(params);
  } catch (const ks_sdk::python::NotJson& error) {
    throw py::type_error(std::string("row params: ") + error.what());
  }
}

py::object max_of(const std::optional<double>& max) { return max ? py::object(py::float_(*max)) : py::object(py::none()); }

// Row("a", "A", 2.5) shows as Row(id='a', label='A', value=2.5, unit='count', max=None,
// params=None). Params are turned back into Python objects to be shown, so the interpreter's lock
// must be held.
std::string repr_of(const ks_sdk::Row& row) {
  std::string out = "Row(id=" + ks_sdk::pytext::repr(row.id()) + ", label=" + ks_sdk::pytext::repr(row.label()) +
                    ", value=" + ks_sdk::pytext::repr(row.value()) + ", unit=" + ks_sdk::pytext::repr(row.unit()) +
                    ", max=" + (row.max() ? ks_sdk::pytext::repr(*row.max()) : std::string("None")) + ", params=";
  out += row.params().is_null() ? std::string("None") : py::repr(ks_sdk::python::from_json(row.params())).cast<std::string>();
  return out + ")";
}

}  // namespace

KS_SDK_BINDING(107, board) {
  using namespace ks_sdk;
  auto board = ks_sdk::python::submodule(m, "board");
  py::list units;
  for (const auto unit : UNITS) units.append(std::string(unit));
  board.attr("_UNITS") = units;
  // Static, so that the translator below can reach it without a capture, as pybind11 takes a plain
  // function there. It is allocated and never deleted, so no destructor touches a Python object at
  // process exit.
  static auto& board_error = *new py::exception<BoardError>(board, "BoardError", PyExc_Exception);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // Any exception other than BoardError leaves this function again, which is how pybind11
      // knows to try the next translator.
      if (error) std::rethrow_exception(error);
    } catch (const BoardError& failure) {
      board_error(failure.what());
    }
  });

  // The hash is taken over the row's JSON text because params may hold dicts and lists, which
  // Python cannot hash. Equality with another type is False and raises nothing.
  py::class_<Row>(board, "Row")
      .def(py::init([](std::string id, std::string label, double value, std::string unit, std::optional<double> max,
                       const py::object& params) {
        return Row(std::move(id), std::move(label), value, std::move(unit), max, params_of(params));
      }), py::arg("id"), py::arg("label"), py::arg("value"), py::arg("unit") = "count", py::arg("max") = py::none(),
           py::arg("params") = py::none())
      .def_property_readonly("id", &Row::id)
      .def_property_readonly("label", &Row::label)
      .def_property_readonly("value", &Row::value)
      .def_property_readonly("unit", &Row::unit)
      .def_property_readonly("max", [](const Row& row) { return max_of(row.max()); })
      .def_property_readonly("params", [](const Row& row) {
        return row.params().is_null() ? py::object(py::none()) : ks_sdk::python::from_json(row.params());
      })
      .def("to_row", [](const Row& row) { return ks_sdk::python::from_json(row.to_row()); })
      .def("__eq__", [](const Row& a, const py::object& b) {
        return py::isinstance<Row>(b) && a == b.cast<const Row&>();
      })
      .def("__hash__", [](const Row& row) { return py::hash(py::str(ks_sdk::write_json(row.to_row()))); })
      .def("__repr__", &repr_of);

  // Held by shared_ptr, so C++ code can share a board with the Python object.
  py::class_<Board, std::shared_ptr<Board>>(board, "Board")
      .def(py::init<>())
      .def("set", &Board::set, py::arg("row"), py::call_guard<ks_sdk::python::WithoutGil>())
      // Only the five fields count; any other name, "id" included, is ignored.
      .def("update", [](Board& self, const std::string& row_id, const py::kwargs& changes) {
        RowChanges change;
        // Each field is tested by presence, not by value: an absent keyword sets nothing in the
        // change, whereas params=None is present and sets JSON null.
        if (changes.contains("label")) change.label = changes["label"].cast<std::string>();
        if (changes.contains("value")) change.value = changes["value"].cast<double>();
        if (changes.contains("unit")) change.unit = changes["unit"].cast<std::string>();
        if (changes.contains("max")) change.max = changes["max"].cast<std::optional<double>>();
        if (changes.contains("params")) change.params = params_of(changes["params"]);
        // Released only after the keywords have been read and cast, since those steps use Python
        // objects.
        ks_sdk::python::WithoutGil release;
        self.update(row_id, change);
      }, py::arg("row_id"))
      .def("remove", &Board::remove, py::arg("row_id"), py::call_guard<ks_sdk::python::WithoutGil>())
      .def("clear", &Board::clear, py::call_guard<ks_sdk::python::WithoutGil>())
      .def("snapshot", [](const Board& self) {
        // Declared outside the inner block, whose end takes the lock back before from_json builds
        // Python objects from the rows.
        Json rows;
        {
          ks_sdk::python::WithoutGil release;
          rows = self.snapshot();
        }
        return ks_sdk::python::from_json(rows);
      })
      .def("__len__", &Board::size);
}
