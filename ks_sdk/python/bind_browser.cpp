// The browser driver as plugins see it. Every call that can wait for the host
// (a read, a question, a start, a close, a mutex of the driver) runs with the
// interpreter's lock released; the link's reader thread takes it only to call
// a Python handler, and not at all once the interpreter is finalising.
#include "ks_sdk/browser.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/python/hooks.hpp"
#include "ks_sdk/python/pyjson.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

namespace py = pybind11;
using namespace ks_sdk::browser;
using ks_sdk::Json;
using ks_sdk::python::from_json;
using ks_sdk::python::PyRef;

// Binds the browser driver: links to a host process, the Browser that starts, asks and tells
// through one, and pages opened for the length of a with block. Arguments are turned into JSON or
// C++ values first, the lock is released for the driver call, and the answer becomes Python
// objects once the lock is back. Python callables go the other way, wrapped by python_handler or
// python_browser_source, which take the lock themselves. This shared exception type ties the
// directions together: translate raises it for C++ failures, and the browser source recognises it
// when Python code raised it. It must be set before either runs.
py::object browser_error_type;

// A Python callable as a handler of the reader thread: an ordinary error is
// logged with its trace and reading goes on; an error that ends the program
// (KeyboardInterrupt, SystemExit) ends the reader instead.
std::shared_ptr<const EventHandler> python_handler(py::object callable) {
  // None gives a null handler, which is how Python code asks for no handler at all.
  if (callable.is_none()) return nullptr;
  // The callable sits behind a shared_ptr, so copies of the handler share one Python reference and
  // can be made without touching its count.
  auto held = std::make_shared<PyRef>(std::move(callable));
  return std::make_shared<const EventHandler>([held](const Json& event) {
    ks_sdk::python::WithPython python{ks_sdk::python::Refused::go_without};
    // When the interpreter can no longer be entered, the event is dropped and the reader thread
    // carries on.
    if (!python) return;
    try {
      held->get()(from_json(event));
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_Exception)) throw ReaderStop(failure.what());
      // The error is passed to logging explicitly as a (type, value, trace) tuple: pybind11 has
      // already fetched it out of the interpreter, so exc_info=True would not find it.
      py::module_::import("logging")
          .attr("getLogger")(std::string(LOGGER))
          .attr("warning")("a browser event handler raised: %s", failure.value(),
                           py::arg("exc_info") = py::make_tuple(failure.type(), failure.value(), failure.trace()));
    }
  });
}

Json args_of(const py::dict& kwargs) {
  // Starts as an object, so a verb without arguments carries {} and not null.
  Json args = Json::object();
  // A key that is no text, such as 5 in a mapping given to _tell, fails the cast, and since this
  // runs before the driver call, nothing has been sent by then.
  for (const auto& [key, value] : kwargs)
    args[key.cast<std::string>()] = ks_sdk::python::to_json(value, "a browser verb's argument");
  return args;
}

// The bytes a Python read gave (bytes, bytearray or anything bytes() takes).
std::string bytes_of(const py::object& raw) {
  if (py::isinstance<py::bytes>(raw)) return raw.cast<std::string>();
  return py::bytes(raw).cast<std::string>();
}

// `with browser.page(...) as token`: the page is asked for on entry and
// closed, its refusal swallowed, however the block ends.
struct Page {
  // Shares ownership, so the browser outlives a Page even when the plugin has let go of its own
  // reference.
  std::shared_ptr<Browser> browser;
  bool offscreen;
  int width, height;
  bool images;
  // Set while the page is open: empty before the block is entered and again after it has been
  // left.
  std::optional<std::string> token;
};

// Turns a C++ BrowserError into the Python one. Other exceptions pass through, so pybind11 can
// offer them to its other translators.
void translate(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const BrowserError& failure) {
    // The instance is built before raising, because the cause has to be attached to an object.
    py::object instance = browser_error_type(failure.what());
    // Zero means no system error was involved. Otherwise the system's own error becomes __cause__:
    // for 2 (ENOENT), Python's OSError constructor yields a FileNotFoundError, which a plugin can
    // test for.
    if (failure.os_error() != 0) {
      py::object cause = py::reinterpret_steal<py::object>(
          PyObject_CallFunction(PyExc_OSError, "is", failure.os_error(), std::strerror(failure.os_error())));
      // PyException_SetCause takes over the reference, hence release(). If the cause could not be
      // built, that second error is cleared and the BrowserError is raised without one.
      if (cause) PyException_SetCause(instance.ptr(), cause.release().ptr());
      else PyErr_Clear();
    }
    PyErr_SetObject(browser_error_type.ptr(), instance.ptr());
  }
}

}  // namespace

namespace ks_sdk::python {

// Wraps a Python callable that hands out the run's browser, so C++ code can call it. None gives an
// empty source. Whatever goes wrong inside the callable reaches the C++ caller as a BrowserError,
// never as a Python exception.
transfer::BrowserSource python_browser_source(py::object source) {
  if (source.is_none()) return nullptr;
  auto held = std::make_shared<PyRef>(std::move(source));
  return [held]() -> std::shared_ptr<Browser> {
    // Once the interpreter is ending this thread stops here for good.
    ks_sdk::python::WithPython python;
    // The lock is taken outside this try, so it is still held in the handlers, which read Python
    // error objects.
    try {
      py::object given = held->get()();
      return given.cast<std::shared_ptr<Browser>>();
    } catch (py::error_already_set& failure) {
      // A BrowserError raised by the callable keeps its message as it is; another error, say a
      // ValueError, gets the prefix below so the reader can tell which step failed.
      if (failure.matches(browser_error_type)) throw BrowserError(py::str(failure.value()).cast<std::string>());
      throw BrowserError("the run's browser could not be had: " + std::string(failure.what()));
    } catch (const py::cast_error&) {
      throw BrowserError("the run's browser is not a Browser");
    }
  };
}

}  // namespace ks_sdk::python

KS_SDK_LAZY_BINDING(760, browser) {
  auto sub = ks_sdk::python::submodule(m, "browser");
  // These constants are copies: assigning to them from Python does not change what the C++ driver
  // uses.
  sub.attr("MARK") = std::string(MARK);
  sub.attr("HOME_ENV") = std::string(HOME_ENV);
  sub.attr("SOCKET_ENV") = std::string(SOCKET_ENV);
  sub.attr("PROFILE_ENV") = std::string(PROFILE_ENV);
  sub.attr("PROFILE_HELD") = PROFILE_HELD;
  sub.attr("EXIT_GRACE") = EXIT_GRACE;
  sub.attr("START_TIMEOUT") = START_TIMEOUT;
  sub.attr("ASK_TIMEOUT") = ASK_TIMEOUT;
  sub.attr("WAIT_TIMEOUT") = WAIT_TIMEOUT;
  sub.attr("CLOSE_TIMEOUT") = CLOSE_TIMEOUT;
  sub.attr("READ_SIZE") = READ_SIZE;
  sub.attr("ELECTRON_AS_NODE") = std::string(ELECTRON_AS_NODE);
  sub.def("expand_user", [](const std::string& path) { return expand_user(path).string(); }, py::arg("path"));

  browser_error_type = py::reinterpret_borrow<py::object>(
      PyErr_NewExceptionWithDoc("_ks_sdk.browser.BrowserError",
                                "The browser could not be started, reached, or asked for something.",
                                PyExc_Exception, nullptr));
  browser_error_type.inc_ref();  // lives as long as the interpreter
  sub.attr("BrowserError") = browser_error_type;
  // Registered after the type exists, since translate calls it to build the instance.
  py::register_exception_translator(&translate);

  // The hash is taken over both paths as text. Unlike Seen or Row, equality is declared for
  // another Home only.
  py::class_<Home>(sub, "Home")
      .def(py::init<std::filesystem::path, std::filesystem::path>(), py::arg("runner"), py::arg("script"))
      .def_readonly("runner", &Home::runner)
      .def_readonly("script", &Home::script)
      .def_static("at", &Home::at, py::arg("directory"))
      .def_static("configured", &Home::configured)
      .def("__eq__", [](const Home& a, const Home& b) { return a == b; })
      .def("__hash__", [](const Home& h) { return py::hash(py::make_tuple(h.runner.string(), h.script.string())); })
      .def("__repr__", [](const Home& h) {
        // Paths are shown as Python path objects, for example runner=PosixPath('/a/b').
        return "Home(runner=" + py::repr(py::cast(h.runner)).cast<std::string>() +
               ", script=" + py::repr(py::cast(h.script)).cast<std::string>() + ")";
      });

  sub.def(
      "host_environment",
      [](const py::object& base, std::optional<std::filesystem::path> profile) {
        ks_sdk::Environment env;
        // Goes through items() instead of asking for a dict, so os.environ, which is a mapping but
        // no dict, can be passed directly. A key or value that is not text fails the cast.
        for (auto item : base.attr("items")()) {
          auto pair = item.cast<py::tuple>();
          env[pair[0].cast<std::string>()] = pair[1].cast<std::string>();
        }
        return host_environment(env, profile);
      },
      py::arg("base"), py::arg("profile"));

  // Has no Python constructor; plugins get one through its subclasses Spawned and Connected.
  // Reading on_event answers True or False for whether a handler is set and does not give the
  // callable back; assigning None clears it.
  py::class_<Link, std::shared_ptr<Link>>(sub, "Link")
      .def("start", &Link::start)
      .def("send", [](Link& self, const py::object& message) {
        // Converted while the lock is held, as to_json walks Python objects; after the release the
        // send works on C++ data alone.
        const Json value = ks_sdk::python::to_json(message, "Link.send");
        ks_sdk::python::WithoutGil release;
        self.send(value);
      }, py::arg("message"))
      .def("read", [](Link& self, double timeout) {
        // Lives outside the inner block, so the message survives until the lock is back and
        // from_json can build objects from it.
        Json message;
        {
          ks_sdk::python::WithoutGil release;
          message = self.read(timeout);
        }
        return from_json(message);
      }, py::arg("timeout"))
      .def("gone_because", &Link::gone_because, py::call_guard<ks_sdk::python::WithoutGil>())
      .def("pair", [](Link& self, const py::object& hello) {
        const Json value = ks_sdk::python::to_json(hello, "Link.pair");
        ks_sdk::python::WithoutGil release;
        self.pair(value);
      }, py::arg("hello"))
      .def("close", &Link::close, py::call_guard<ks_sdk::python::WithoutGil>())
      .def_property(
          "on_event", [](const Link& self) { return self.on_event() != nullptr; },
          [](Link& self, py::object handler) { self.set_on_event(python_handler(std::move(handler))); });

  py::class_<Spawned, Link, std::shared_ptr<Spawned>>(sub, "Spawned")
      .def(py::init([](const Home& home, std::optional<std::filesystem::path> profile) {
        // The arguments are C++ values by now, so building the link needs no lock and other Python
        // threads can run meanwhile.
        ks_sdk::python::WithoutGil release;
        return std::make_shared<Spawned>(home, profile);
      }), py::arg("home"), py::kw_only(), py::arg("profile"))
      .def_property_readonly("pid", [](const Spawned& self) { return self.process()->pid(); });

  py::class_<Half, std::shared_ptr<Half>>(sub, "Half")
      .def(py::init([](py::object pipe, py::object channel) {
        // The pipe argument is accepted for the signature's sake, but anything other than None is
        // refused before the channel is looked at.
        if (!pipe.is_none()) throw BrowserError("named pipes are not available on this system");
        if (channel.is_none()) throw py::value_error("a Half needs a channel");
        // The descriptor is duplicated, so the Half owns its copy and the Python channel may be
        // closed independently. A duplicate does not inherit close-on-exec, so the flag is set
        // again below to keep it out of programs this process starts.
        const int fd = ::dup(channel.attr("fileno")().cast<int>());
        // Passing errno along makes the system's error appear as the cause of the Python
        // exception.
        if (fd < 0) throw BrowserError("the channel cannot be taken", errno);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return std::make_shared<Half>(ks_sdk::UniqueFd(fd));
      }), py::arg("pipe") = py::none(), py::arg("channel") = py::none())
      .def("read", [](Half& self, std::size_t size) {
        std::string raw;
        {
          ks_sdk::python::WithoutGil release;
          raw = self.read(size);
        }
        return py::bytes(raw);
      }, py::arg("size"))
      .def("write", [](Half& self, const py::bytes& raw) {
        // The bytes are copied out first, so the write does not read a Python object's memory
        // while the lock is released.
        const std::string bytes = raw.cast<std::string>();
        ks_sdk::python::WithoutGil release;
        self.write(bytes);
      }, py::arg("raw"))
      .def("close", &Half::close);

  py::class_<Connected, Link, std::shared_ptr<Connected>>(sub, "Connected")
      .def(py::init([](std::string address) {
        ks_sdk::python::WithoutGil release;
        return std::make_shared<Connected>(std::move(address));
      }), py::arg("address"))
      .def_property_readonly("address", &Connected::address);

  // An iterator over itself that can be walked once. __next__ keeps the lock, because fetching a
  // piece may call the Python read function given to utf8_chunks. Pieces are returned as str, so
  // each must be whole, valid UTF-8 for the conversion to succeed.
  py::class_<Utf8Chunks>(sub, "_Utf8Chunks")
      .def("__iter__", [](Utf8Chunks& self) -> Utf8Chunks& { return self; }, py::return_value_policy::reference)
      .def("__next__", [](Utf8Chunks& self) {
        auto piece = self.next();
        if (!piece) throw py::stop_iteration();
        return *piece;
      });
  sub.def("utf8_chunks", [](py::object read) {
    // Shared ownership keeps the read function alive for as long as the chunks may still ask for
    // data, after utf8_chunks itself has returned.
    auto held = std::make_shared<PyRef>(std::move(read));
    return Utf8Chunks([held](std::size_t size) { return bytes_of(held->get()(size)); });
  }, py::arg("read"));

  py::class_<Page>(sub, "_Page")
      .def("__enter__", [](Page& self) {
        ks_sdk::python::WithoutGil release;
        // Stored as well as returned: __exit__ closes the page by this token, whatever the plugin
        // does with its own copy.
        self.token = self.browser->open_page(self.offscreen, self.width, self.height, self.images);
        return *self.token;
      })
      .def("__exit__", [](Page& self, py::args) {
        // Without a token no page was opened, and there is nothing to close.
        if (self.token) {
          ks_sdk::python::WithoutGil release;
          self.browser->close_page(*self.token);
        }
        // Cleared after the close, so leaving a second time does not close the same token again.
        self.token.reset();
        // False tells Python not to suppress an exception raised inside the block.
        return false;
      });

  // Held by shared_ptr because page() and the browser source for transfers both share ownership of
  // it.
  py::class_<Browser, std::shared_ptr<Browser>>(sub, "Browser")
      .def(py::init([](std::optional<Home> home, std::optional<std::filesystem::path> profile, std::string socket_at) {
        return std::make_shared<Browser>(std::move(home), std::move(profile), std::move(socket_at));
      }), py::arg("home") = py::none(), py::kw_only(), py::arg("profile") = py::none(), py::arg("socket_at") = "")
      .def("start", &Browser::start, py::call_guard<ks_sdk::python::WithoutGil>())
      .def("stop", &Browser::stop, py::call_guard<ks_sdk::python::WithoutGil>())
      .def("__enter__", [](std::shared_ptr<Browser> self) {
        {
          // The inner block ends the release before the method returns. If start fails, __enter__
          // raises, and Python then does not call __exit__.
          ks_sdk::python::WithoutGil release;
          self->start();
        }
        return self;
      })
      .def("__exit__", [](Browser& self, py::args) {
        ks_sdk::python::WithoutGil release;
        self.stop();
        return false;
      })
      .def("ask", [](Browser& self, const std::string& verb, const py::kwargs& kwargs) {
        // Keyword arguments are read under the lock; the question itself is asked without it, so
        // other Python threads, handlers included, can run while the host answers.
        Json args = args_of(kwargs);
        Json answer;
        {
          ks_sdk::python::WithoutGil release;
          answer = self.ask(verb, std::move(args));
        }
        return from_json(answer);
      }, py::arg("verb"))
      .def("tell", [](Browser& self, const std::string& verb, const py::kwargs& kwargs) {
        Json args = args_of(kwargs);
        ks_sdk::python::WithoutGil release;
        self.tell(verb, std::move(args));
      }, py::arg("verb"))
      // `tell` with the arguments in a mapping: what a person sends is passed
      // on whatever its keys, "verb" and "self" included, which as keyword
      // arguments would clash with the call's own.
      .def("_tell", [](Browser& self, const std::string& verb, const py::dict& given) {
        Json args = args_of(given);
        ks_sdk::python::WithoutGil release;
        self.tell(verb, std::move(args));
      }, py::arg("verb"), py::arg("args"))
      .def("page", [](std::shared_ptr<Browser> self, bool offscreen, int width, int height, bool images) {
        // Only records the wishes: no page is opened until the with block is entered, and a _Page
        // that is never entered costs the host nothing.
        return Page{std::move(self), offscreen, width, height, images, std::nullopt};
      }, py::kw_only(), py::arg("offscreen") = true, py::arg("width") = 1280, py::arg("height") = 900,
         py::arg("images") = true)
      .def("cookies", [](Browser& self, const std::string& url) {
        Json found;
        {
          ks_sdk::python::WithoutGil release;
          found = self.cookies(url);
        }
        // The JSON array becomes a list first and then a tuple, so the caller gets a fixed
        // snapshot.
        return py::tuple(from_json(found));
      }, py::arg("url"))
      .def("requests", [](Browser& self, const std::string& token, bool everything) {
        Json found;
        {
          ks_sdk::python::WithoutGil release;
          found = self.requests(token, everything);
        }
        return py::tuple(from_json(found));
      }, py::arg("token"), py::kw_only(), py::arg("everything") = false)
      .def("request_body", &Browser::request_body, py::arg("token"), py::arg("request_id"),
           py::call_guard<ks_sdk::python::WithoutGil>())
      .def("clear_requests", &Browser::clear_requests, py::arg("token"), py::call_guard<ks_sdk::python::WithoutGil>())
      .def("on_event", [](Browser& self, py::object handler) { self.on_event(python_handler(std::move(handler))); },
           py::arg("handler"))
      .def("fetch", [](Browser& self, const std::string& url, const std::string& stream, py::object on_body,
                       py::object headers, double wait) {
        std::optional<Json> wanted;
        // Leaving headers out and passing {} are kept apart: the first leaves the optional empty,
        // the second hands an empty object to the driver.
        if (!headers.is_none()) wanted = ks_sdk::python::to_json(headers, "Browser.fetch");
        // Wrapped before the release, since it takes over a Python reference; None becomes a null
        // reader.
        auto reader = python_handler(std::move(on_body));
        Json answer;
        {
          ks_sdk::python::WithoutGil release;
          // The lock must be free here: body events arrive on the reader thread, which needs it to
          // call on_body, and would be stuck if this waiting thread held it.
          answer = self.fetch(url, stream, std::move(reader), wanted, wait);
        }
        return from_json(answer);
      }, py::arg("url"), py::kw_only(), py::arg("stream"), py::arg("on_body"), py::arg("headers") = py::none(),
         py::arg("wait") = 60.0)
      .def("cancel", &Browser::cancel, py::arg("stream"), py::call_guard<ks_sdk::python::WithoutGil>())
      .def("done_with", &Browser::done_with, py::arg("stream"), py::call_guard<ks_sdk::python::WithoutGil>())
      .def("_announce", [](Browser& self, const py::object& event) {
        // The event is converted under the lock and announced without it, so a handler that has to
        // take the lock is not blocked by this thread.
        const Json value = ks_sdk::python::to_json(event, "Browser._announce");
        ks_sdk::python::WithoutGil release;
        self.announce(value);
      }, py::arg("event"))
      .def_property_readonly("profile", &Browser::profile)
      .def_property_readonly("running", &Browser::running);
}
