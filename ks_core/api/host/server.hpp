#pragma once
// The loopback HTTP server host: bind check, banner, run in the foreground
// until a signal, the parent's end or a stop from another thread.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::api {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"127.0.0.1", "::1", "localhost"};

// A bind that is not loopback: there is no option that lets one through.
class NetworkBindRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An install directory as given, with a leading "~" expanded, made absolute
// and its links resolved as far as it exists.
std::filesystem::path resolved_install_dir(const std::filesystem::path& install_dir);

// Accepts the loopback names as written and loopback address literals;
// resolves no name. Throws NetworkBindRefused.
void check_bind_host(std::string_view host);

struct ServeOptions {
  std::filesystem::path install_dir;
  std::optional<std::filesystem::path> portable_root;
  std::optional<std::filesystem::path> spa_dir;
  std::string host = "127.0.0.1";
  int port = DEFAULT_PORT;
  bool exit_with_parent = false;
  std::string health_tag;
  // Asked to give up the values a missing key file protected and make a new
  // key; nothing happens while the file is there.
  bool new_secret_key = false;
  // The error descriptor 0 gave when the process began without it; none
  // when it was open.
  std::optional<int> stdin_closed;
};

class App;

// Serves `app` on the calling thread: the bind, the application's start-up,
// the listen file in `install_dir`, then requests until `should_exit` turns
// true (any thread may set it) or SIGINT/SIGTERM arrives; then the listen file
// is withdrawn, connections end and the application's shutdown runs. Throws
// when the server cannot start. `bound`, when given, is told the port taken
// (the one the system chose for port 0) as soon as it is bound.
void run_server(App& app, const std::string& host, int port, const std::filesystem::path& install_dir,
                std::shared_ptr<std::atomic<bool>> should_exit, std::function<void(int port)> bound = {});

// Blocks until the server stops. Throws for a refused host, an application
// that cannot be built, a missing parent pipe, and a server that could not
// start (the port taken, a failing start-up step).
void serve(const ServeOptions& options);

}  // namespace ks_core::api
