#pragma once
// The executable's own start: where it lives, what lies beside it, and the
// embedded interpreter that worker mode runs scripts in.
//
// Two shapes of the same program: the installed tree (`cmake --install`:
// bin/ks-core beside bin/python/ks_sdk and, when packaged, libs/, libs.zip,
// stdlib.zip and the tools folder bin/), and the development run from a CMake
// build tree (build/ks-core beside build/python). Every difference between
// the two is asked of this module; nothing else tests for the shape.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::frozen {

inline constexpr std::string_view RUN_WORKER = "--run-worker";
inline constexpr std::string_view PACK_ENGINE = "--pack-engine";
inline constexpr std::string_view LIBS_ZIP = "libs.zip";
inline constexpr std::string_view LIBS_DIR = "libs";
inline constexpr std::string_view STDLIB_ZIP = "stdlib.zip";
// The file that marks a CMake build tree: an executable beside it is a
// development run.
inline constexpr std::string_view BUILD_TREE_MARK = "CMakeCache.txt";

// True for an installed executable, false for one run from its build tree.
// Decided once, on first call, and never changes afterwards.
bool is_frozen();

// The folder the executable lives in, absolute, links resolved. Never fails
// and does not test that anything lies in it.
std::filesystem::path dist_dir();

// The executable to start a child with that is to be this same program:
// always /proc/self/exe resolved, never argv[0] looked up in the working
// directory or on PATH (a file planted there would run as every worker).
// Throws std::runtime_error when the kernel does not tell.
std::filesystem::path executable();

// The folder that holds the SDK's Python package beside the executable.
std::filesystem::path sdk_python_dir();

// Where a worker's interpreter looks for modules besides its script's folder
// and its own entries, in the shape this executable runs in. The bootstrap of
// run_script applies it, and whoever must tell without running Python whether
// a worker could import a name reads it.
struct ImportLayout {
  // Ahead of the interpreter's own entries, in this order (only those there).
  std::vector<std::filesystem::path> front;
  // After them.
  std::vector<std::filesystem::path> back;
  // Byte code only (name.pyc, name/__init__.pyc), asked last by full name.
  std::optional<std::filesystem::path> compiled_archive;
};
ImportLayout import_layout();
// The same for an executable in `dist` of either shape.
ImportLayout import_layout(const std::filesystem::path& dist, bool frozen);

// First act of every start: in an installed tree, points TLS verification at
// the CA bundle in libs/certifi, only where the environment names none, so
// that every child inherits it. A development run changes nothing.
void bootstrap();

// Starts the embedded interpreter as every worker gets it: isolated
// configuration, UTF-8 mode, no byte-code writing, no `site`; then the
// import set-up of the shape (libs and libs.zip first, stdlib.zip as the
// importer of last resort, certifi's roots) and `ks_sdk` served from the
// executable's own SDK folder ahead of every path entry. `argv` becomes
// sys.argv; `run_filename`, when given, is what Py_RunMain will run. False,
// with the Python error set, when the import set-up fails; a failed start of
// the interpreter itself ends the process.
bool start_interpreter(const std::vector<std::string>& argv, const std::filesystem::path& run_filename = {});

// Puts `folder` first on the running interpreter's sys.path unless it
// already stands first; false with the Python error set when it cannot.
bool put_first_on_path(const std::filesystem::path& folder);

// The worker script `given` names, absolute and resolved; nothing when no
// regular file is there.
std::optional<std::filesystem::path> worker_script(const std::string& given);

// Tells standard error that `given` names no worker script, as every way of
// starting a worker does.
void say_no_such_script(const std::string& given);

// Runs `script` as __main__ in the running interpreter, then ends the
// interpreter; the status the script ended with.
int run_main_file(const std::filesystem::path& script);

// Runs `script` (absolute, resolved) as the embedded interpreter's __main__
// with sys.argv = [script, args...], in the interpreter start_interpreter
// sets up, with the script's folder first on sys.path; returns the status the
// script ended with.
int run_script(const std::filesystem::path& script, const std::vector<std::string>& args);

}  // namespace ks_core::frozen
