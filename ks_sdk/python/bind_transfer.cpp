// ks_sdk.transfer.naming, .hosts, .retry and .settings.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/retry.hpp"
#include "ks_sdk/transfer/settings.hpp"

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <limits>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using namespace ks_sdk::python;

namespace {

void translate_filesystem(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const fs::filesystem_error& e) {
    py::object exc = py::module_::import("builtins")
                         .attr("OSError")(e.code().value(), e.code().message(), e.path1().string());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  }
}

fs::path fspath(py::handle value) {
  return fs::path(py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>());
}

std::string rule_repr(const HostRule& r) {
  return "HostRule(mask=" + pytext::repr(r.mask) + ", connections=" +
         (r.connections ? std::to_string(*r.connections) : "None") + ", min_interval=" +
         pytext::repr(r.min_interval) + ", bucket=" + pytext::repr(r.bucket) + ")";
}

// A whole number as plugin code may give it: any int, pinned to the 64-bit
// range, since a very large attempt number only means "late" and a very
// large status is none worth another attempt.
long long saturated(const py::int_& number) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<long long>::max();
  if (overflow < 0) return std::numeric_limits<long long>::min();
  return value;
}

}  // namespace

KS_SDK_BINDING(410, transfer) {
  py::register_exception_translator(&translate_filesystem);
  py::module_ transfer = ks_sdk::python::submodule(m, "transfer", "The transfer engine's admission, naming and schedule.");

  // -------------------------------------------------------------------------
  py::module_ n = ks_sdk::python::submodule(transfer, "naming", "Partial files and collision-free names.");
  n.attr("PART_SUFFIX") = PART_SUFFIX;
  n.attr("MAX_NAME") = MAX_NAME;
  n.attr("MAX_EXTENSION") = MAX_EXTENSION;
  n.attr("COLLISION_MARK") = COLLISION_MARK;
  n.attr("COLLISION_WIDTHS") = py::make_tuple(COLLISION_WIDTHS[0], COLLISION_WIDTHS[1], COLLISION_WIDTHS[2]);
  n.def("part_path_for", [](py::handle target) { return part_path_for(fspath(target)); }, py::arg("target"));
  n.def("is_taken", [](py::handle path) {
    const std::string text = py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
    return is_taken(fs::path(text));
  }, py::arg("path"));
  n.def("collision_free_path", [](py::handle target, const std::string& key, py::object occupied) {
    Occupied predicate;
    if (!occupied.is_none()) {
      predicate = [occupied](const fs::path& candidate) {
        return py::bool_(occupied(candidate)).cast<bool>();
      };
    }
    return collision_free_path(fspath(target), key, predicate);
  }, py::arg("target"), py::arg("key"), py::kw_only(), py::arg("occupied") = py::none());
  n.def("_suffixed", [](const std::string& name, const std::string& key, std::size_t width) {
    return suffixed(name, key, width);
  }, py::arg("name"), py::arg("key"), py::arg("width"));
  n.def("capped_name", [](const std::string& name) { return capped_name(name); }, py::arg("name"));
  n.def("name_in_address", [](const std::string& url) { return name_in_address(url); }, py::arg("url"));
  n.def("_stem_of", [](const std::string& segment) { return stem_of(segment); }, py::arg("segment"));
  n.def("safe_file_name", [](const std::string& name) { return safe_file_name(name); }, py::arg("name"));
  n.def("announced_path", [](py::handle path, py::handle root) { return announced_path(fspath(path), fspath(root)); },
        py::arg("path"), py::arg("root"));

  // -------------------------------------------------------------------------
  py::module_ h = ks_sdk::python::submodule(transfer, "hosts", "Host rules and host policy.");
  h.attr("DEFAULT_HOST_CONNECTIONS") = ks_sdk::transfer::DEFAULT_HOST_CONNECTIONS;
  h.attr("DEFAULT_OVERALL_CONNECTIONS") = DEFAULT_OVERALL_CONNECTIONS;
  auto invalid = py::register_exception<InvalidHostPolicy>(h, "InvalidHostPolicy", PyExc_Exception);
  invalid.attr("__module__") = "ks_sdk.transfer.hosts";
  py::class_<HostRule>(h, "HostRule", "One line of a plugin's connection declaration.")
      .def(py::init<std::string, std::optional<int>, double, std::string>(), py::arg("mask"),
           py::arg("connections") = py::none(), py::arg("min_interval") = 0.0, py::arg("bucket") = "")
      .def_readonly("mask", &HostRule::mask)
      .def_readonly("connections", &HostRule::connections)
      .def_readonly("min_interval", &HostRule::min_interval)
      .def_readonly("bucket", &HostRule::bucket)
      .def("__eq__", [](const HostRule& a, py::handle b) { return py::isinstance<HostRule>(b) && a == b.cast<HostRule>(); })
      .def("__hash__", [](const HostRule& r) { return py::hash(py::make_tuple(r.mask, r.connections, r.min_interval, r.bucket)); })
      .def("__repr__", &rule_repr);
  py::class_<HostLimits>(h, "HostLimits", "What the gates enforce for one bucket.")
      .def(py::init([](std::string bucket, int connections, double min_interval) {
             return HostLimits{std::move(bucket), connections, min_interval};
           }),
           py::arg("bucket"), py::arg("connections"), py::arg("min_interval"))
      .def_readonly("bucket", &HostLimits::bucket)
      .def_readonly("connections", &HostLimits::connections)
      .def_readonly("min_interval", &HostLimits::min_interval)
      .def("__eq__", [](const HostLimits& a, py::handle b) { return py::isinstance<HostLimits>(b) && a == b.cast<HostLimits>(); })
      .def("__hash__", [](const HostLimits& l) { return py::hash(py::make_tuple(l.bucket, l.connections, l.min_interval)); })
      .def("__repr__", [](const HostLimits& l) {
        return "HostLimits(bucket=" + pytext::repr(l.bucket) + ", connections=" + std::to_string(l.connections) +
               ", min_interval=" + pytext::repr(l.min_interval) + ")";
      });
  py::class_<HostPolicy, std::shared_ptr<HostPolicy>>(h, "HostPolicy", "A declaration and the person's ceiling, resolved together.")
      .def(py::init([](std::vector<HostRule> rules, int overall, int default_connections) {
             return std::make_shared<HostPolicy>(std::move(rules), overall, default_connections);
           }),
           py::arg("rules") = std::vector<HostRule>{}, py::arg("overall") = DEFAULT_OVERALL_CONNECTIONS,
           py::arg("default_connections") = ks_sdk::transfer::DEFAULT_HOST_CONNECTIONS)
      .def_property_readonly("rules", [](const HostPolicy& p) {
        py::tuple out(p.rules().size());
        for (std::size_t i = 0; i < p.rules().size(); ++i) out[i] = py::cast(p.rules()[i]);
        return out;
      })
      .def_property_readonly("overall", &HostPolicy::overall)
      .def_property_readonly("default_connections", &HostPolicy::default_connections)
      .def("limits_for", [](const HostPolicy& p, const std::string& host) { return p.limits_for(host); }, py::arg("host"))
      .def("__eq__", [](const HostPolicy& a, py::handle b) { return py::isinstance<HostPolicy>(b) && a == b.cast<const HostPolicy&>(); })
      .def("__repr__", [](const HostPolicy& p) {
        std::string rules;
        for (const auto& r : p.rules()) rules += (rules.empty() ? "" : ", ") + rule_repr(r);
        return "HostPolicy(rules=(" + rules + (p.rules().size() == 1 ? "," : "") + "), overall=" +
               std::to_string(p.overall()) + ", default_connections=" + std::to_string(p.default_connections()) + ")";
      });
  h.def("normalise_host", [](const std::string& host) { return normalise_host(host); }, py::arg("host"));
  h.def("host_of", [](const std::string& url) { return host_of(url); }, py::arg("url"));

  // -------------------------------------------------------------------------
  py::module_ r = ks_sdk::python::submodule(transfer, "retry", "The retry schedule.");
  r.attr("DEFAULT_ATTEMPTS") = DEFAULT_ATTEMPTS;
  r.attr("DEFAULT_BASE_DELAY") = DEFAULT_BASE_DELAY;
  r.attr("DEFAULT_FACTOR") = DEFAULT_FACTOR;
  r.attr("DEFAULT_MAX_DELAY") = DEFAULT_MAX_DELAY;
  r.attr("DEFAULT_JITTER") = DEFAULT_JITTER;
  r.attr("DEFAULT_RATE_LIMIT_PAUSE") = DEFAULT_RATE_LIMIT_PAUSE;
  r.attr("RATE_LIMITED") = RATE_LIMITED;
  r.attr("MAX_SERVER_DELAY") = MAX_SERVER_DELAY;
  py::list statuses;
  for (int s : TRANSIENT_STATUSES) statuses.append(s);
  r.attr("TRANSIENT_STATUSES") = py::reinterpret_steal<py::object>(PyFrozenSet_New(statuses.ptr()));
  py::class_<RetryPolicy>(r, "RetryPolicy", "Exponential back-off spread by jitter, giving way to a server's delay.")
      .def(py::init<int, double, double, double, double, std::optional<double>>(), py::kw_only(),
           py::arg("attempts") = DEFAULT_ATTEMPTS, py::arg("base_delay") = DEFAULT_BASE_DELAY,
           py::arg("factor") = DEFAULT_FACTOR, py::arg("max_delay") = DEFAULT_MAX_DELAY,
           py::arg("jitter") = DEFAULT_JITTER, py::arg("max_retry_after") = py::none())
      .def_property_readonly("attempts", &RetryPolicy::attempts)
      .def_property_readonly("base_delay", &RetryPolicy::base_delay)
      .def_property_readonly("factor", &RetryPolicy::factor)
      .def_property_readonly("max_delay", &RetryPolicy::max_delay)
      .def_property_readonly("jitter", &RetryPolicy::jitter)
      .def_property_readonly("max_retry_after", &RetryPolicy::max_retry_after)
      .def("delay_before", [](const RetryPolicy& p, py::int_ number, std::optional<double> retry_after, py::object jitter) {
        const long long attempt = saturated(number);
        if (attempt < 2)
          throw py::value_error("the first attempt is not delayed, got attempt=" + py::repr(number).cast<std::string>());
        Jitter picker;
        if (!jitter.is_none()) picker = [jitter](double low, double high) { return jitter(low, high).cast<double>(); };
        return p.delay_before(attempt, retry_after, picker);
      }, py::arg("attempt"), py::kw_only(), py::arg("retry_after") = py::none(), py::arg("jitter") = py::none())
      .def("exhausted", [](const RetryPolicy& p, py::int_ attempt) { return p.exhausted(saturated(attempt)); },
           py::arg("attempt"))
      .def("worth_waiting", &RetryPolicy::worth_waiting, py::arg("retry_after"))
      .def("__eq__", [](const RetryPolicy& a, py::handle b) { return py::isinstance<RetryPolicy>(b) && a == b.cast<RetryPolicy>(); })
      .def("__repr__", [](const RetryPolicy& p) {
        return "RetryPolicy(attempts=" + std::to_string(p.attempts()) + ", base_delay=" + pytext::repr(p.base_delay()) +
               ", factor=" + pytext::repr(p.factor()) + ", max_delay=" + pytext::repr(p.max_delay()) +
               ", jitter=" + pytext::repr(p.jitter()) + ", max_retry_after=" +
               (p.max_retry_after() ? pytext::repr(*p.max_retry_after()) : "None") + ")";
      });
  r.def("is_transient_status", [](py::int_ status) { return is_transient_status(saturated(status)); },
        py::arg("status"));
  r.def("parse_retry_after", [](std::optional<std::string> value) {
    return parse_retry_after(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }, py::arg("value"));

  // -------------------------------------------------------------------------
  py::module_ s = ks_sdk::python::submodule(transfer, "settings", "The numbers one file transfer runs on.");
  s.attr("DEFAULT_CONNECT_TIMEOUT") = DEFAULT_CONNECT_TIMEOUT;
  s.attr("DEFAULT_READ_TIMEOUT") = DEFAULT_READ_TIMEOUT;
  s.attr("DEFAULT_CHUNK_SIZE") = DEFAULT_CHUNK_SIZE;
  s.attr("DEFAULT_MAX_REDIRECTS") = DEFAULT_MAX_REDIRECTS;
  s.attr("MIN_APPLIED_TIMEOUT") = MIN_APPLIED_TIMEOUT;
  py::class_<DownloadSettings>(s, "DownloadSettings", "Time-outs, chunk size, redirect budget and retry schedule.")
      .def(py::init<double, double, long long, int, RetryPolicy>(), py::arg("connect_timeout") = DEFAULT_CONNECT_TIMEOUT,
           py::arg("read_timeout") = DEFAULT_READ_TIMEOUT, py::arg("chunk_size") = DEFAULT_CHUNK_SIZE,
           py::arg("max_redirects") = DEFAULT_MAX_REDIRECTS, py::arg("retry") = RetryPolicy())
      .def_property_readonly("connect_timeout", &DownloadSettings::connect_timeout)
      .def_property_readonly("read_timeout", &DownloadSettings::read_timeout)
      .def_property_readonly("chunk_size", &DownloadSettings::chunk_size)
      .def_property_readonly("max_redirects", &DownloadSettings::max_redirects)
      .def_property_readonly("retry", &DownloadSettings::retry)
      .def("__eq__", [](const DownloadSettings& a, py::handle b) {
        return py::isinstance<DownloadSettings>(b) && a == b.cast<DownloadSettings>();
      });
  s.attr("_HTTP_SETTINGS") = from_json(http_settings_json());
}
