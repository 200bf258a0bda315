#include "ks_core/frozen.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <system_error>

namespace ks_core::frozen {
namespace fs = std::filesystem;

namespace {

// Inserts `folder` into sys.path at `index` (-1 appends) unless it is already
// where the rule wants it.
bool put_on_path(const fs::path& folder, bool front) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return false;
  PyObject* entry = PyUnicode_DecodeFSDefault(folder.c_str());
  if (entry == nullptr) return false;
  bool ok = true;
  if (front) {
    PyObject* first = PyList_Size(path) > 0 ? PyList_GetItem(path, 0) : nullptr;
    const bool already_first = first != nullptr && PyObject_RichCompareBool(first, entry, Py_EQ) == 1;
    if (!already_first) ok = PyList_Insert(path, 0, entry) == 0;
  } else {
    const int present = PySequence_Contains(path, entry);
    if (present == 0) ok = PyList_Append(path, entry) == 0;
  }
  Py_DECREF(entry);
  return ok;
}

}  // namespace

fs::path executable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

fs::path sdk_python_dir() { return executable().parent_path() / KS_PYTHON_DIR_NAME; }

void bootstrap() {
  const fs::path bundle = executable().parent_path() / "libs" / "certifi" / "cacert.pem";
  std::error_code error;
  if (!fs::is_regular_file(bundle, error)) return;
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"})
    if (std::getenv(name) == nullptr) ::setenv(name, bundle.c_str(), 0);
}

int run_script(const fs::path& script, const std::vector<std::string>& args) {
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
  config.install_signal_handlers = 1;
  config.configure_c_stdio = 1;
  config.parse_argv = 0;

  std::vector<std::string> argv_text;
  argv_text.push_back(script.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());

  status = PyConfig_SetBytesString(&config, &config.run_filename, script.c_str());
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(argv.size()), argv.data());
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  // The SDK's folder goes last so a plugin's own files are found first; the
  // script's folder goes first so the script imports its siblings by name.
  if (!put_on_path(sdk_python_dir(), false) || !put_on_path(script.parent_path(), true)) {
    PyErr_Print();
    Py_Finalize();
    return 1;
  }
  return Py_RunMain();
}

}  // namespace ks_core::frozen
