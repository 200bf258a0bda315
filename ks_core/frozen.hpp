#pragma once
// The executable's own start: where it lives, what lies beside it, and the
// embedded interpreter that worker mode runs scripts in.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::frozen {

inline constexpr std::string_view RUN_WORKER = "--run-worker";
inline constexpr std::string_view PACK_ENGINE = "--pack-engine";

// The running executable, from /proc/self/exe: argv[0] can name anything.
std::filesystem::path executable();

// The folder that holds the SDK's Python package beside the executable.
std::filesystem::path sdk_python_dir();

// First act of every start: points TLS verification at a CA bundle shipped
// beside the executable, only where the environment names none.
void bootstrap();

// Runs `script` (absolute, resolved) as the embedded interpreter's __main__
// with sys.argv = [script, args...]; returns the status the script ended with.
int run_script(const std::filesystem::path& script, const std::vector<std::string>& args);

}  // namespace ks_core::frozen
