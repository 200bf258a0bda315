#include "ks_core/frozen.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ks_core::frozen {
namespace fs = std::filesystem;

namespace {

// The bootstrap (ks_core/bootstrap.py) as the build compiled it: a marshalled
// code object, BOOTSTRAP_CODE.
#include "ks_core/bootstrap_code.inc"

}  // namespace

bool put_first_on_path(const fs::path& folder) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return false;
  PyObject* entry = PyUnicode_DecodeFSDefault(folder.c_str());
  if (entry == nullptr) return false;
  PyObject* first = PyList_Size(path) > 0 ? PyList_GetItem(path, 0) : nullptr;
  const bool already_first = first != nullptr && PyObject_RichCompareBool(first, entry, Py_EQ) == 1;
  const bool ok = already_first || PyList_Insert(path, 0, entry) == 0;
  Py_DECREF(entry);
  return ok;
}

namespace {

// A new Python list of the paths as file-system text, or null with the error set.
PyObject* path_list(const std::vector<fs::path>& paths) {
  PyObject* list = PyList_New(0);
  for (const auto& path : paths) {
    if (list == nullptr) return nullptr;
    PyObject* entry = PyUnicode_DecodeFSDefault(path.c_str());
    if (entry == nullptr || PyList_Append(list, entry) != 0) {
      Py_XDECREF(entry);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return list;
}

// Defines and calls the bootstrap in a private namespace; false with the
// Python error set when it fails.
bool run_python_bootstrap() {
  PyObject* globals = PyDict_New();
  if (globals == nullptr) return false;
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* code = PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(BOOTSTRAP_CODE),
                                                  static_cast<Py_ssize_t>(sizeof BOOTSTRAP_CODE));
  PyObject* defined = code != nullptr ? PyEval_EvalCode(code, globals, globals) : nullptr;
  Py_XDECREF(code);
  bool ok = defined != nullptr;
  Py_XDECREF(defined);
  if (ok) {
    PyObject* function = PyDict_GetItemString(globals, "_ks_bootstrap");  // borrowed
    const ImportLayout layout = import_layout();
    PyObject* front = path_list(layout.front);
    PyObject* back = path_list(layout.back);
    PyObject* archive = layout.compiled_archive ? PyUnicode_DecodeFSDefault(layout.compiled_archive->c_str())
                                                : Py_NewRef(Py_None);
    PyObject* sdk = PyUnicode_DecodeFSDefault(sdk_python_dir().c_str());
    PyObject* result = nullptr;
    if (function != nullptr && front != nullptr && back != nullptr && archive != nullptr && sdk != nullptr)
      result = PyObject_CallFunctionObjArgs(function, is_frozen() ? Py_True : Py_False, front, back, archive, sdk,
                                            nullptr);
    ok = result != nullptr;
    Py_XDECREF(result);
    Py_XDECREF(front);
    Py_XDECREF(back);
    Py_XDECREF(archive);
    Py_XDECREF(sdk);
  }
  Py_DECREF(globals);
  return ok;
}

}  // namespace

fs::path executable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty())
    throw std::runtime_error("cannot tell which executable this is: /proc/self/exe does not read (" +
                             error.message() + ")");
  return self;
}

fs::path dist_dir() {
  try {
    std::error_code error;
    fs::path folder = executable().parent_path();
    fs::path resolved = fs::canonical(folder, error);
    return error ? folder : resolved;
  } catch (const std::exception&) {
    return fs::current_path().lexically_normal();
  }
}

bool is_frozen() {
  static const bool frozen = [] {
    std::error_code error;
    return !fs::exists(dist_dir() / BUILD_TREE_MARK, error);
  }();
  return frozen;
}

fs::path sdk_python_dir() { return dist_dir() / KS_PYTHON_DIR_NAME; }

ImportLayout import_layout() { return import_layout(dist_dir(), is_frozen()); }

ImportLayout import_layout(const fs::path& here, bool frozen) {
  ImportLayout layout;
  if (!frozen) return layout;
  for (const std::string_view name : {LIBS_DIR, LIBS_ZIP}) {
    std::error_code error;
    const fs::path entry = here / name;
    if (fs::exists(entry, error)) layout.front.push_back(entry);
  }
  layout.back.push_back(here);
  layout.compiled_archive = here / STDLIB_ZIP;
  return layout;
}

void bootstrap() {
  if (!is_frozen()) return;
  const fs::path bundle = dist_dir() / LIBS_DIR / "certifi" / "cacert.pem";
  std::error_code error;
  if (!fs::is_regular_file(bundle, error)) return;
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"}) ::setenv(name, bundle.c_str(), 0);
}

bool start_interpreter(const std::vector<std::string>& argv, const fs::path& run_filename) {
  // Isolated: a person's PYTHONPATH or PYTHONHOME must not change what a
  // plugin imports. UTF-8 mode keeps the streams UTF-8 under any locale.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.write_bytecode = 0;
  config.site_import = 0;
  config.install_signal_handlers = 1;
  config.configure_c_stdio = 1;
  config.parse_argv = 0;

  std::vector<std::string> argv_text(argv);
  if (argv_text.empty()) argv_text.emplace_back();
  std::vector<char*> pointers;
  for (auto& text : argv_text) pointers.push_back(text.data());

  status = PyStatus_Ok();
  if (!run_filename.empty()) status = PyConfig_SetBytesString(&config, &config.run_filename, run_filename.c_str());
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(pointers.size()), pointers.data());
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  return run_python_bootstrap();
}

namespace {

// The script's path made absolute, links followed as far as it exists.
fs::path resolved_script(const std::string& given) {
  std::error_code error;
  fs::path script = fs::weakly_canonical(fs::absolute(given, error), error);
  if (error) script = fs::absolute(given);
  return script;
}

}  // namespace

std::optional<fs::path> worker_script(const std::string& given) {
  fs::path script = resolved_script(given);
  std::error_code error;
  if (!fs::is_regular_file(script, error)) return std::nullopt;
  return script;
}

void say_no_such_script(const std::string& given) {
  std::fprintf(stderr, "%s: no such worker script: %s\n", std::string(RUN_WORKER).c_str(),
               resolved_script(given).c_str());
}

int run_main_file(const fs::path& script) {
  std::FILE* file = std::fopen(script.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", script.c_str(), std::strerror(errno));
    Py_FinalizeEx();
    return 2;
  }
  // An uncaught SystemExit ends the process here with its code, as under
  // Py_RunMain; any other uncaught error has been printed.
  int status = PyRun_SimpleFileExFlags(file, script.c_str(), 1, nullptr) == 0 ? 0 : 1;
  if (Py_FinalizeEx() < 0) status = 120;
  return status;
}

int run_script(const fs::path& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The shape's import set-up first; the script's folder then goes in front
  // of everything, so the script imports its siblings by bare name.
  if (!start_interpreter(argv, script) || !put_first_on_path(script.parent_path())) {
    PyErr_Print();
    Py_Finalize();
    return 1;
  }
  return Py_RunMain();
}

}  // namespace ks_core::frozen
