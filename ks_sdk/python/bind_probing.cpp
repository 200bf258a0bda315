// ks_sdk.transfer.probing: looking at addresses the way a download would.
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/hooks.hpp"
#include "ks_sdk/python/pyjson.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/probing.hpp"

#include <pybind11/stl.h>

namespace {

namespace py = pybind11;
using namespace ks_sdk;
using namespace ks_sdk::transfer;
using ks_sdk::python::from_json;
using ks_sdk::python::to_json;

// Turns an optional argument into a JSON object: None gives an empty one, a mapping is converted,
// and another object may offer its mapping through to_transport. `what` names the argument in
// errors, as in "known must be a mapping, not int" for the number 5.
Json mapping_of(const py::object& value, const char* what) {
  if (value.is_none()) return Json::object();
  py::object plain = value;
  if (!ks_sdk::python::is_mapping(value) && py::hasattr(value, "to_transport")) plain = value.attr("to_transport")();
  // Tested after to_transport has been called, so a wrong answer from it is refused as well.
  if (!ks_sdk::python::is_mapping(plain))
    throw py::type_error(std::string(what) + " must be a mapping, not " + ks_sdk::python::type_name(plain));
  return to_json(plain, what);
}

}  // namespace

KS_SDK_BINDING(720, transfer_probing) {
  py::module_ p = ks_sdk::python::submodule(m, "probing", "Looking at addresses the way a download would.");
  p.attr("PROBE_BUDGET") = PROBE_BUDGET;
  // Converted once, while the module is being set up, so the C++ type must already be registered
  // with pybind11 by then.
  p.attr("PROBE_SETTINGS") = py::cast(probe_settings());

  py::class_<Look>(p, "Look", "What a download would see at one address, without writing a file.")
      .def_readonly("url", &Look::url)
      .def_readonly("final_url", &Look::final_url)
      .def_readonly("status", &Look::status)
      .def_property_readonly("headers", [](const Look& l) { return from_json(l.headers); })
      .def_readonly("content_type", &Look::content_type)
      .def_readonly("content_length", &Look::content_length)
      .def_readonly("name", &Look::name)
      .def_readonly("hops", &Look::hops)
      .def_readonly("error_key", &Look::error_key)
      .def_property_readonly("params", [](const Look& l) { return from_json(l.params); })
      .def_property_readonly("answered", &Look::answered)
      .def("__repr__", [](const Look& l) {
        // The status is optional: an address that gave none prints status=None, which keeps it
        // apart from a number.
        return "Look(url=" + pytext::repr(l.url) + ", status=" + (l.status ? std::to_string(*l.status) : "None") +
               ", error_key=" + (l.error_key ? pytext::repr(*l.error_key) : "None") + ")";
      });

  p.def(
      "look",
      [](py::iterable urls, py::object transport, py::object known, py::object policy, py::object settings,
         py::object on_refusal, double budget, py::object ctx, py::object browser) {
        // The iterable is run to its end here, under the lock, because a generator runs Python
        // code. The look itself then works on C++ strings alone.
        std::vector<std::string> addresses;
        for (py::handle url : urls) {
          // The cast to std::string would accept bytes too, so the type is tested first.
          if (!py::isinstance<py::str>(url))
            throw py::type_error("look takes text addresses, not " + ks_sdk::python::type_name(url));
          addresses.push_back(url.cast<std::string>());
        }
        LookOptions options;
        options.transport = mapping_of(transport, "transport");
        options.known = mapping_of(known, "known");
        // With None, the policy and the settings keep the defaults of LookOptions.
        if (!policy.is_none()) options.policy = policy.cast<HostPolicy>();
        if (!settings.is_none()) options.settings = settings.cast<DownloadSettings>();
        // None gives an empty hook. For a coroutine function, this call also starts the shared
        // hook loop if it is not running yet, which needs the lock.
        options.on_refusal = ks_sdk::python::python_on_refusal(on_refusal);
        options.budget = budget;
        options.browser = ks_sdk::python::python_browser_source(browser);
        // The options carry a bare pointer, so this owner holds the context until the call
        // returns. It is declared before `release`, and so let go after the lock is back.
        std::shared_ptr<ProbeContext> keep;
        if (!ctx.is_none()) {
          keep = ctx.cast<std::shared_ptr<ProbeContext>>();
          options.ctx = keep.get();
        }
        // Python hooks take the lock themselves when they are called; holding it through the look
        // would leave them waiting for this thread.
        ks_sdk::python::WithoutGil release;
        return look(addresses, std::move(options));
      },
      py::arg("urls"), py::kw_only(), py::arg("transport") = py::none(), py::arg("known") = py::none(),
      py::arg("policy") = py::none(), py::arg("settings") = py::none(), py::arg("on_refusal") = py::none(),
      py::arg("budget") = PROBE_BUDGET, py::arg("ctx") = py::none(), py::arg("browser") = py::none());
}
