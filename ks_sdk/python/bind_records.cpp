// ks_sdk.records: the durable records, their one error and publication times.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/python/fields.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/records.hpp"

#include <datetime.h>
#include <type_traits>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::python;

namespace {

// Python classes made once and kept for the life of the process.
PyObject* record_error_class = nullptr;
StrEnumClass* result_class = nullptr;
StrEnumClass* item_result_class = nullptr;

// The Python exception object a C++ exception turns into, through every
// translator the bindings registered.
py::object python_error_of(const std::exception_ptr& error) {
  // Rethrowing inside a catch-all makes the stored exception the current one again, so the
  // translators run while it is being handled and can leave a Python error set.
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Module-local translators are tried first, then the ones shared between pybind11 modules, and
    // the first that accepts the exception ends the search. If none does, a plain RuntimeError is
    // set, so the fetch below still finds an error to turn into an object.
    if (!py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
      PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // Fetching clears the thread's error indicator and hands over owned references. This lets the
  // caller go on making Python calls while it holds the exception as an ordinary object.
  PyErr_Fetch(&type, &value, &trace);
  // The fetched value may still be a bare message or an argument tuple; normalizing turns it into
  // an instance of the type, which setting a traceback and chaining as a cause both need.
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  // The type and traceback references were dropped above and the value's reference passes to the
  // returned object, so each fetched reference is given up exactly once.
  return py::reinterpret_steal<py::object>(value);
}

// Registered with pybind11 as a translator. An exception that is not a RecordError leaves through
// the rethrow uncaught, which is how pybind11 learns to try the next translator.
void translate_record_error(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const RecordError& e) {
    py::object exc = py::reinterpret_steal<py::object>(PyObject_CallFunction(record_error_class, "s", e.what()));
    if (!exc) return;  // the call set its own error
    // PyException_SetCause steals a reference, hence the release(). A cause that is itself a
    // RecordError comes back through this translator, so a chain of causes is rebuilt link by link
    // as __cause__.
    if (e.cause()) PyException_SetCause(exc.ptr(), python_error_of(e.cause()).release().ptr());
    PyErr_SetObject(record_error_class, exc.ptr());
  }
}

// A payload object from plugin code: anything offering to_transport(). The
// object is kept alive with the item and asked only when the wire form is made.
class ObjectTransport final : public Transport {
 public:
  explicit ObjectTransport(py::object object) : object_(std::move(object)) {}
  // The last owner of an item may let go on a thread that does not hold the interpreter, and a
  // Python reference count may only change while it is held. The guard is therefore taken before
  // the reference is touched.
  ~ObjectTransport() override {
    ks_sdk::python::WithPython python{ks_sdk::python::Refused::go_without};
    // Once the interpreter is ending the reference is left behind.
    if (!python) {
      // release() forgets the pointer without lowering its count, so the member's own destructor,
      // which runs after this body, finds nothing to do.
      object_.release();
      return;
    }
    // The reference must be dropped here, while the guard is alive. Left to the member's
    // destructor, it would be dropped after the guard had already gone out of scope.
    object_ = py::object();
  }
  // Calls the plugin's method anew each time, so the result follows the object's present state. An
  // answer that is not a mapping becomes a null Json instead of an error, while an exception
  // raised by the method passes on to the caller.
  Json to_transport() const override {
    ks_sdk::python::WithPython gil;
    py::object flat = object_.attr("to_transport")();
    if (!is_mapping(flat)) return nullptr;
    return fields::json(flat, "transport");
  }
  // Two wrappers are equal when the objects they hold compare equal under Python's ==, which may
  // run plugin code. A Transport of another kind is unequal, and that is settled without entering
  // Python.
  bool equals(const Transport& other) const override {
    const auto* o = dynamic_cast<const ObjectTransport*>(&other);
    if (!o) return false;
    ks_sdk::python::WithPython gil;
    return object_.equal(o->object_);
  }
  const py::object& object() const { return object_; }

 private:
  py::object object_;
};

// The order decides the form: None means no transport, a mapping is converted to Json at once, and
// only then is to_transport looked for. A mapping that also has that method is thus treated as a
// mapping.
TransportValue transport_of(py::handle value, const fields::Named& what) {
  if (value.is_none()) return std::monostate{};
  if (is_mapping(value)) return fields::json(value, what);
  if (!py::hasattr(value, "to_transport"))
    throw RecordError(what + " must be a mapping or offer to_transport(), got " + type_name(value));
  return std::shared_ptr<const Transport>(std::make_shared<ObjectTransport>(py::reinterpret_borrow<py::object>(value)));
}

// The inverse of transport_of. A mapping is rebuilt from Json, a plugin object comes back as the
// very object that was given, and another Transport is wrapped for Python. No transport, or a null
// pointer, gives None.
py::object transport_to_python(const TransportValue& value) {
  if (const auto* mapping = std::get_if<Json>(&value)) return from_json(*mapping);
  if (const auto* payload = std::get_if<std::shared_ptr<const Transport>>(&value)) {
    if (const auto* object = dynamic_cast<const ObjectTransport*>(payload->get())) return object->object();
    // The cast needs a pointer to non-const for the holder type, so const is removed here; the
    // pointer still shares ownership with the record.
    if (*payload) return py::cast(std::const_pointer_cast<Transport>(*payload));
  }
  return py::none();
}

// A publication time as plugin code gives it, in the order the shapes are tested.
TimeValue time_value(py::handle value) {
  PyObject* p = value.ptr();
  // bool is a subclass of int in Python, so it must be tested before the integer branch; otherwise
  // True would be read as the epoch value 1.
  if (PyBool_Check(p)) return PyObject_IsTrue(p) == 1;
  if (PyLong_Check(p)) {
    int overflow = 0;
    // An integer too large for 64 bits sets the flag instead of raising. For example,
    // 9223372036854775808 (2**63) gives overflow 1 and a return value of -1, so v must not be used
    // before the flag is checked. The literal keeps the digits as written for the refusal.
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    const std::string literal = py::repr(value).cast<std::string>();
    if (overflow != 0) refuse_published_at_range(literal);
    return EpochValue{static_cast<std::int64_t>(v), literal};
  }
  if (PyFloat_Check(p)) {
    const double v = PyFloat_AS_DOUBLE(p);
    // The number travels with its text form, as in the integer branch. Nothing is checked for
    // range here, so infinities and NaN pass through as they are.
    return EpochValue{v, pytext::repr(v)};
  }
  if (PyUnicode_Check(p)) return fields::text(value, "published_at");
  // datetime is imported when a value may be one, not at every worker's
  // start; a value of it exists only once the plugin imported it anyway.
  if (PyDateTimeAPI == nullptr) {
    // The macro fills PyDateTimeAPI, which the date and datetime checks below dereference, so they
    // must not run while it is null. A failed import leaves a Python error set, and
    // error_already_set picks that up.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  // datetime is a subclass of date, so it must be tested first; otherwise a full timestamp would
  // be cut down to its day.
  if (PyDateTime_Check(p)) {
    DateTimeValue moment;
    moment.year = PyDateTime_GET_YEAR(p);
    moment.month = PyDateTime_GET_MONTH(p);
    moment.day = PyDateTime_GET_DAY(p);
    moment.hour = PyDateTime_DATE_GET_HOUR(p);
    moment.minute = PyDateTime_DATE_GET_MINUTE(p);
    moment.second = PyDateTime_DATE_GET_SECOND(p);
    moment.microsecond = PyDateTime_DATE_GET_MICROSECOND(p);
    moment.literal = py::repr(value).cast<std::string>();
    py::object offset = py::reinterpret_borrow<py::object>(value).attr("utcoffset")();
    // utcoffset() returns None for a naive datetime. The offset then keeps its default, which is
    // how a moment without a zone is told apart from one at offset zero.
    if (!offset.is_none()) {
      PyObject* d = offset.ptr();
      // Python normalizes negative offsets to negative days with positive seconds. UTC-05:00
      // arrives as days -1, seconds 68400, so (-86400 + 68400) * 1000000 gives -18000000000
      // microseconds. That does not fit in 32 bits, so the cast to 64 bits must come before the
      // arithmetic.
      moment.offset_microseconds = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 +
                                    PyDateTime_DELTA_GET_SECONDS(d)) * 1'000'000 +
                                   PyDateTime_DELTA_GET_MICROSECONDS(d);
    }
    return moment;
  }
  if (PyDate_Check(p)) return DateValue{PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)};
  // This call must not return, since the function has no value to give after it.
  refuse_published_at_type(type_name(value));
}

// Accepts str and its subclasses as text. A str that utf8_of cannot turn into text falls through
// and is described by its repr, just like an object of another type.
ResultArg result_arg(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    std::string text;
    if (utf8_of(value, text)) return ResultArg(std::move(text));
  }
  return ResultArg::not_text(py::repr(value).cast<std::string>());
}

// A record as plugin code built it: the record, and the one field it holds
// only as read (a result, a member or its text; resumable, any value) in the
// very form it was given, which is what the field gives back.
template <class Record>
struct Given {
  // The C++ side of the pair, from which to_record starts.
  Record record;
  py::object value;
};

// Checkpoints compare by the Python values given, so two with different truthy values, such as 1
// and "yes", are unequal although both read as true. The other records compare by their C++ form,
// so the way a result was spelled by the caller does not enter into it. An operand of another type
// yields NotImplemented through is_operator.
template <class Record, class Class>
void compare_as_given(Class& cls) {
  cls.def(
      "__eq__",
      [](const Given<Record>& self, const Given<Record>& other) {
        if constexpr (std::is_same_v<Record, Checkpoint>) return self.value.equal(other.value);
        else return self.record == other.record;
      },
      py::is_operator());
  // Setting None makes instances unhashable, so they cannot serve as dict keys or set members.
  cls.attr("__hash__") = py::none();
}

template <typename Class>
void name_module(Class& cls) {
  cls.attr("__module__") = "ks_sdk.records";
}

}  // namespace

// Converts the arguments one after another, so the first bad one decides the error. The key comes
// first because the messages for the other fields are built from it.
Item ks_sdk::python::fields::item_from(py::handle key, py::handle url, py::handle path, py::handle relative_path, py::handle transport,
               py::handle name_hint, py::handle size_hint, py::handle mime_hint, py::handle parent,
               py::handle position, py::handle source_ref, py::handle source_page, py::handle description,
               py::handle published_at, py::handle meta, py::handle outside) {
  ItemFields f;
  f.key = fields::text(key, "item key");
  using fields::Named;
  // A reference into f, not a copy: it is valid only until f is moved into the Item, so all
  // messages must be built before that.
  const std::string& k = f.key;
  f.url = fields::text(url, Named::item(k, "url"));
  f.path = fields::optional_text(path, Named::item(k, "path"));
  f.relative_path = fields::optional_text(relative_path, Named::item(k, "relative_path"));
  f.transport = transport_of(transport, Named::item(k, "transport"));
  f.name_hint = fields::optional_text(name_hint, Named::item(k, "name_hint"));
  f.size_hint = fields::optional_integer(size_hint, Named::item(k, "size_hint"));
  f.mime_hint = fields::optional_text(mime_hint, Named::item(k, "mime_hint"));
  f.parent = fields::optional_text(parent, Named::item(k, "parent"));
  f.position = fields::optional_integer(position, Named::item(k, "position"));
  f.source_ref = fields::optional_mapping(source_ref, Named::item(k, "source_ref"));
  f.source_page = fields::optional_text(source_page, Named::item(k, "source_page"));
  f.description = fields::optional_text(description, Named::item(k, "description"));
  if (!published_at.is_none()) {
    try {
      f.published_at = time_value(published_at);
    } catch (const RecordError& error) {
      // time_value does not know which item it works for, so the message is prefixed here and the
      // first error is kept as the cause, which Python sees as __cause__. Errors of other types,
      // such as one raised by a plugin's utcoffset(), pass unchanged.
      throw RecordError(Named::item(k, "") + error.what(), std::current_exception());
    }
  }
  f.meta = fields::optional_mapping(meta, Named::item(k, "meta"));
  f.outside = fields::truth(outside);
  return Item(std::move(f));
}

KS_SDK_BINDING(300, records) {
  py::module_ r = ks_sdk::python::submodule(m, "records", "Durable records a plugin emits during a run.");

  // Must run before any RecordError can be translated, because the translator calls this class.
  // The static pointer keeps the creating reference and the module attribute takes its own, so
  // deleting the attribute does not free the class.
  record_error_class = PyErr_NewExceptionWithDoc("ks_sdk.records.RecordError",
                                                 "A record cannot be built as described.", PyExc_Exception, nullptr);
  r.attr("RecordError") = py::reinterpret_borrow<py::object>(record_error_class);
  py::register_exception_translator(&translate_record_error);

  r.attr("ITEM") = std::string(records::ITEM);
  r.attr("GROUP") = std::string(records::GROUP);
  r.attr("CHECKPOINT") = std::string(records::CHECKPOINT);
  r.attr("OUTCOME") = std::string(records::OUTCOME);
  r.attr("RESOLUTION") = std::string(records::RESOLUTION);
  py::list kinds;
  for (auto kind : records::RECORD_KINDS) kinds.append(py::str(kind.data(), kind.size()));
  // The list is only a way to build the set. PyFrozenSet_New returns a new reference, which is
  // taken over without another increment, and the result cannot be altered by plugin code.
  r.attr("RECORD_KINDS") = py::reinterpret_steal<py::object>(PyFrozenSet_New(kinds.ptr()));

  result_class = new StrEnumClass(r, "Result", "ks_sdk.records", RESULT_MEMBERS);
  item_result_class = new StrEnumClass(r, "ItemResult", "ks_sdk.records", ITEM_RESULT_MEMBERS);

  // Shares time_value with Item, so both accept the same shapes of time. assume_utc can be given
  // only by keyword.
  r.def(
      "utc", [](py::handle value, bool assume_utc) { return utc(time_value(value), assume_utc); }, py::arg("value"),
      py::kw_only(), py::arg("assume_utc") = false,
      "A publication time as canonical UTC text, YYYY-MM-DDTHH:MM:SS+00:00.");

  py::class_<Item> item(r, "Item", "One final file: to fetch from url, or already on disk at path.");
  name_module(item);
  // item_from takes bare handles, so pybind11 does not check argument types itself and the
  // checking is left to the field readers, which can name the item and field. A missing key or url
  // is still pybind11's own TypeError.
  item.def(py::init(&fields::item_from),
              py::arg("key"), py::arg("url"), py::arg("path") = py::none(), py::arg("relative_path") = py::none(),
              py::arg("transport") = py::none(), py::arg("name_hint") = py::none(),
              py::arg("size_hint") = py::none(), py::arg("mime_hint") = py::none(), py::arg("parent") = py::none(),
              py::arg("position") = py::none(), py::arg("source_ref") = py::none(),
              py::arg("source_page") = py::none(), py::arg("description") = py::none(),
              py::arg("published_at") = py::none(), py::arg("meta") = py::none(), py::arg("outside") = false)
      .def_property_readonly("key", &Item::key)
      .def_property_readonly("url", &Item::url)
      .def_property_readonly("path", &Item::path)
      .def_property_readonly("relative_path", &Item::relative_path)
      .def_property_readonly("transport", [](const Item& i) { return transport_to_python(i.transport()); })
      .def_property_readonly("name_hint", &Item::name_hint)
      .def_property_readonly("size_hint", &Item::size_hint)
      .def_property_readonly("mime_hint", &Item::mime_hint)
      .def_property_readonly("parent", &Item::parent)
      .def_property_readonly("position", &Item::position)
      .def_property_readonly("source_ref",
                             [](const Item& i) { return i.source_ref() ? from_json(*i.source_ref()) : py::none(); })
      .def_property_readonly("source_page", &Item::source_page)
      .def_property_readonly("description", &Item::description)
      .def_property_readonly("published_at", &Item::published_at)
      .def_property_readonly("meta", [](const Item& i) { return i.meta() ? from_json(*i.meta()) : py::none(); })
      .def_property_readonly("outside", &Item::outside)
      .def("to_record", [](const Item& i) { return from_json(i.to_record()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) {
        return record_repr(self, "Item",
                           {"key", "url", "path", "relative_path", "transport", "name_hint", "size_hint",
                            "mime_hint", "parent", "position", "source_ref", "source_page", "description",
                            "published_at", "meta", "outside"});
      });

  py::class_<Group> group(r, "Group", "A virtual folder (a gallery, an album, a thread); never a directory.");
  name_module(group);
  group
      .def(py::init([](py::handle id, py::handle name, py::handle parent) {
             std::string id_text = fields::text(id, "group id");
             // Built before id_text is moved into the Group, and a string of its own, so the move
             // cannot affect the messages for name and parent.
             const std::string prefix = "group " + pytext::repr(id_text) + ": ";
             return Group(std::move(id_text), fields::text(name, prefix + "name"),
                          fields::optional_text(parent, prefix + "parent"));
           }),
           py::arg("id"), py::arg("name"), py::arg("parent") = py::none())
      .def_property_readonly("id", &Group::id)
      .def_property_readonly("name", &Group::name)
      .def_property_readonly("parent", &Group::parent)
      .def("to_record", [](const Group& g) { return from_json(g.to_record()); })
      .def(py::self == py::self)
      .def("__repr__", [](py::handle self) { return record_repr(self, "Group", {"id", "name", "parent"}); });

  using GivenCheckpoint = Given<Checkpoint>;
  // The bound C++ type is Given<Checkpoint>, not Checkpoint. C++ code that takes such an object
  // from Python must cast to the pair and then use its record; the same holds for Resolution and
  // Outcome.
  py::class_<GivenCheckpoint> checkpoint(r, "Checkpoint", "State saved; the run can be continued when resumable.");
  name_module(checkpoint);
  // resumable is not validated and travels unchanged; the record reads its truth.
  checkpoint
      .def(py::init([](py::object resumable) {
             // Braced initializers are evaluated left to right, so the truth is read before
             // resumable is moved away. With parentheses that order would not be guaranteed.
             return GivenCheckpoint{Checkpoint(fields::truth(resumable)), std::move(resumable)};
           }),
           py::arg("resumable") = true)
      .def_property_readonly("resumable", [](const GivenCheckpoint& c) { return c.value; })
      .def("to_record",
           [](const GivenCheckpoint& c) {
             py::object record = from_json(c.record.to_record());
             // The C++ record knows only the truth value, so the original is put back over it:
             // Checkpoint(resumable="yes") yields "yes" here, not True.
             record["resumable"] = c.value;
             return record;
           })
      .def("__repr__", [](py::handle self) { return record_repr(self, "Checkpoint", {"resumable"}); });
  compare_as_given<Checkpoint>(checkpoint);

  using GivenResolution = Given<Resolution>;
  py::class_<GivenResolution> resolution(r, "Resolution", "A file that will not arrive, and why.");
  name_module(resolution);
  resolution
      .def(py::init([](py::handle key, py::object result, py::handle reason_key, py::handle params) {
             std::string key_text = fields::text(key, "resolution key");
             const std::string prefix = "resolution for " + pytext::repr(key_text) + ": ";
             // Reads the result without consuming it, since the same object is moved into the pair
             // afterwards and is what the result property returns. The to_record output is made
             // from the record instead.
             ResultArg given = result_arg(result);
             auto reason = fields::optional_text(reason_key, prefix + "reason_key");
             auto values = fields::optional_mapping(params, prefix + "params");
             return GivenResolution{
                 Resolution(std::move(key_text), std::move(given), std::move(reason), std::move(values)),
                 std::move(result)};
           }),
           py::arg("key"), py::arg("result"), py::arg("reason_key") = py::none(), py::arg("params") = py::none())
      .def_property_readonly("key", [](const GivenResolution& v) { return v.record.key(); })
      .def_property_readonly("result", [](const GivenResolution& v) { return v.value; })
      .def_property_readonly("reason_key", [](const GivenResolution& v) { return v.record.reason_key(); })
      .def_property_readonly("params", [](const GivenResolution& v) {
        return v.record.params() ? from_json(*v.record.params()) : py::none();
      })
      .def("to_record", [](const GivenResolution& v) { return from_json(v.record.to_record()); })
      .def("__repr__", [](py::handle self) {
        return record_repr(self, "Resolution", {"key", "result", "reason_key", "params"});
      });
  compare_as_given<Resolution>(resolution);

  using GivenOutcome = Given<Outcome>;
  py::class_<GivenOutcome> outcome(r, "Outcome", "The worker's last durable word on a run.");
  name_module(outcome);
  outcome
      .def(py::init([](py::object result, py::handle error_key, py::handle params) {
             // The run being served hears of a last word refused here, for
             // the plugin may swallow the error and return.
             try {
               // All reading and the Outcome constructor itself sit inside the try, so a
               // RecordError from either is reported. Other exceptions are not caught and leave
               // without a report.
               ResultArg given = result_arg(result);
               auto key = fields::optional_text(error_key, "outcome error_key");
               auto values = fields::optional_mapping(params, "outcome params");
               return GivenOutcome{Outcome(std::move(given), std::move(key), std::move(values)), std::move(result)};
             } catch (const RecordError& refused) {
               // The refusal is reported first and then rethrown unchanged, so plugin code still
               // receives the RecordError as usual.
               ks_sdk::RunContext::outcome_refused("RecordError", refused.what());
               throw;
             }
           }),
           py::arg("result"), py::arg("error_key") = py::none(), py::arg("params") = py::none())
      .def_property_readonly("result", [](const GivenOutcome& v) { return v.value; })
      .def_property_readonly("error_key", [](const GivenOutcome& v) { return v.record.error_key(); })
      .def_property_readonly("params", [](const GivenOutcome& v) {
        return v.record.params() ? from_json(*v.record.params()) : py::none();
      })
      .def("to_record", [](const GivenOutcome& v) { return from_json(v.record.to_record()); })
      .def("__repr__", [](py::handle self) { return record_repr(self, "Outcome", {"result", "error_key", "params"}); });
  // Outcomes use the record comparison, so the original result object is not consulted.
  compare_as_given<Outcome>(outcome);
}
