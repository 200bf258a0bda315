#include "ks_sdk/transfer/client.hpp"

#include "ks_sdk/log.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace ks_sdk::transfer {

namespace {

std::mutex load_lock;
bool tried = false;
SecondClientEntry entry = nullptr;

}  // namespace

bool load_second_client(std::optional<std::string> path) {
  std::lock_guard lock(load_lock);
  if (tried) return entry != nullptr;
  tried = true;
  if (!path) {
    const char* named = std::getenv(SECOND_CLIENT_ENV);
    if (named != nullptr && *named != '\0') path = named;
  }
  if (!path) {
    log::warn(CLIENT_LOGGER,
              "no browser-impersonating client is installed; hosts that demand a browser's handshake stay out of "
              "reach");
    return false;
  }
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    log::warn(CLIENT_LOGGER, "the browser-impersonating client cannot be loaded: " + std::string(why ? why : *path));
    return false;
  }
  entry = reinterpret_cast<SecondClientEntry>(::dlsym(handle, SECOND_CLIENT_ENTRY));
  if (entry == nullptr) {
    log::warn(CLIENT_LOGGER, "the browser-impersonating client at " + *path + " offers no " + SECOND_CLIENT_ENTRY);
    ::dlclose(handle);
    return false;
  }
  // The handle stays open for the life of the process: wires made by it
  // run its code until the end.
  return true;
}

bool walled_hosts() { return load_second_client(); }

std::unique_ptr<Wire> make_second_wire(boost::asio::any_io_executor executor) {
  if (!load_second_client()) return nullptr;
  return std::unique_ptr<Wire>(entry(&executor));
}

}  // namespace ks_sdk::transfer
