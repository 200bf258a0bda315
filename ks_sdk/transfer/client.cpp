#include "ks_sdk/transfer/client.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/transfer/multi.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace ks_sdk::transfer {

namespace {

namespace fs = std::filesystem;

using InitFn = int (*)(int);
using MakeFn = Wire* (*)(const void*);

struct Load {
  std::mutex lock;
  bool tried = false;
  WireFactory factory;
  std::string reason;
  bool warned = false;
};

Load& the_load() {
  static Load load;
  return load;
}

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

std::string with_reason(std::string_view reason) {
  std::string text(SECOND_CLIENT_MISSING);
  const auto at = text.find("%s");
  return text.replace(at, 2, reason);
}

}  // namespace

WireFactory load_second_client_from(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    throw SecondClientUnavailable(std::string(SECOND_CLIENT_PACKAGE) + " is not installed (looked for " +
                                  path.string() + ")");
  // The component stays loaded for the life of the process: Wires it made may
  // outlive any one caller, and unloading code that may still run is unsafe.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw SecondClientUnavailable(last_dl_error());
  loops_shared_with_a_module();
  auto init = reinterpret_cast<InitFn>(::dlsym(handle, SECOND_CLIENT_INIT));
  auto make = reinterpret_cast<MakeFn>(::dlsym(handle, SECOND_CLIENT_MAKE));
  if (init == nullptr || make == nullptr)
    throw SecondClientUnavailable(path.string() + " lacks " + SECOND_CLIENT_INIT + " or " + SECOND_CLIENT_MAKE);
  if (const int status = init(SECOND_CLIENT_ABI); status != 0)
    throw SecondClientUnavailable(path.string() + " refused to start (status " + std::to_string(status) + ")");
  return [make](boost::asio::any_io_executor executor) {
    std::unique_ptr<Wire> wire(make(&executor));
    if (!wire) throw SecondClientUnavailable("the second HTTP client made no client");
    return wire;
  };
}

std::vector<fs::path> second_client_places() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const fs::path folder = exe.parent_path();
  return {folder, folder / "libs", folder / "bin"};
}

WireFactory load_second_client() {
  Load& load = the_load();
  std::lock_guard guard(load.lock);
  if (!load.tried) {
    load.tried = true;
    std::string reasons;
    for (const auto& place : second_client_places()) {
      const fs::path candidate = place / std::string(SECOND_CLIENT_PACKAGE);
      std::error_code error;
      if (!fs::exists(candidate, error)) continue;
      try {
        load.factory = load_second_client_from(candidate);
        break;
      } catch (const SecondClientUnavailable& failure) {
        reasons = failure.what();
        break;  // a component that is there but broken is a packaging fault to report, not to hide
      }
    }
    if (!load.factory) {
      load.reason = reasons;
      if (load.reason.empty()) load.reason.append(SECOND_CLIENT_PACKAGE).append(" is not part of this build");
    }
  }
  if (!load.factory) throw SecondClientUnavailable(load.reason);
  return load.factory;
}

bool second_client_present() {
  try {
    load_second_client();
    return true;
  } catch (const SecondClientUnavailable&) {
    return false;
  }
}

Wires new_wires(boost::asio::any_io_executor executor) {
  Wires wires;
  wires.plain = make_plain_wire(executor);
  std::string missing;
  try {
    wires.second = load_second_client()(executor);
  } catch (const SecondClientUnavailable& failure) {
    missing = failure.what();
  }
  if (!missing.empty()) {
    Load& load = the_load();
    bool first = false;
    {
      std::lock_guard guard(load.lock);
      first = !std::exchange(load.warned, true);
    }
    if (first) log::warn(CLIENT_LOGGER, with_reason(missing));
  }
  return wires;
}

namespace client_testing {
void forget_load() {
  Load& load = the_load();
  std::lock_guard guard(load.lock);
  load.tried = false;
  load.factory = nullptr;
  load.reason.clear();
  load.warned = false;
}
}  // namespace client_testing

}  // namespace ks_sdk::transfer
