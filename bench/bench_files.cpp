// A downloaded file served by the core's own server and file route, next to
// Debian's nginx serving the same file in the same run:
//
//   build/bench/bench_files [--benchmark_filter=...]
//
// - Whole1GiB/core and Whole1GiB/nginx: one client reading a 1 GiB file
//   whole over a fresh connection, bytes per second.
// - Scrub64/core: 64 clients at once, each asking 16 random ranges of the
//   file, every answer's status, Content-Range and bytes checked; "wrong"
//   counts the answers that were not exactly right.
//
// KS_BENCH_FILE_MIB sets the file's size (default 1024). nginx is looked for
// at /usr/sbin/nginx (KS_BENCH_NGINX); without it its row is skipped.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/api/host/app.hpp"
#include "ks_core/api/routes/projects/item_routes.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/host/server.hpp"
#include "ks_core/mcp/listen.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/storage/secretbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core;

// Builds one generated file, serves it from an in-process core server and, where the program
// exists, from a child nginx, then times plain socket GETs against them. The first benchmark to
// call setting() pays for the whole set-up outside its timed loop, and later ones reuse it until
// the process exits. Contents come from a formula on the offset, so client threads check ranges
// without sharing a buffer. This token is handed to the app and sent by every get().
constexpr const char* TOKEN = "bench-token";

// The byte at each offset, so any range can be checked without the file.
inline char byte_at(std::uint64_t offset) {
  // The product is unsigned, so it wraps rather than overflows, and * binds before >>. Offset 1
  // gives 2654435761 >> 13 = 324027, whose low byte is 187. The writer and the range check must
  // both use this function.
  return static_cast<char>((offset * 2654435761ull >> 13) & 0xff);
}

// The variable counts MiB, so 1 gives 1048576 bytes. It is read again on each call, so it must
// stay unchanged while the benchmarks run.
std::uint64_t file_size() {
  const char* mib = std::getenv("KS_BENCH_FILE_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024ull) * 1024 * 1024;
}

// Binding with port 0 left in the address makes the kernel choose a free one, which getsockname
// then reads back. The socket is closed so that nginx can bind the same port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One GET over a fresh connection: the status, the headers as text and the
// body handed to `sink` piece by piece.
template <class Sink>
int get(int port, const std::string& target, const std::string& extra, std::string& headers, Sink sink) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns -1 with `headers` untouched; start_nginx relies on this to keep
  // polling.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // "Connection: close" makes the server end the stream after its answer, which is how the loop
  // below finds the end without reading a length. `extra` must be whole header lines, each with
  // its own CRLF, because the blank line follows it directly.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                              "\r\nConnection: close\r\n" + extra + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(1 << 20);
  std::string head;
  bool in_body = false;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      sink(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    // The head may arrive over several reads, so it is gathered and searched again until the blank
    // line shows up.
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    // The read that completes the head can already carry the first body bytes; dropping them would
    // shift every later offset.
    if (head.size() > end + 4) sink(head.data() + end + 4, head.size() - end - 4);
    head.resize(end + 2);
  }
  ::close(fd);
  headers = head;
  // "HTTP/1.1 " takes nine characters, so the status digits start at index 9. Anything too short
  // to hold them counts as -1.
  return head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
}

// Holds everything the benchmarks share. The constructor's order matters: the file and database
// records exist before the server starts, and nginx comes last.
struct Setting {
  fs::path root;
  fs::path file;
  std::string project_id;
  int core_port = 0;
  int nginx_port = 0;
  pid_t nginx = -1;
  std::unique_ptr<api::App> app;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread server;

  Setting() {
    root = fs::temp_directory_path() / ("ks-bench-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path install = root / "install";
    const fs::path destination = root / "dest";
    fs::create_directories(destination);
    file = destination / "video.mp4";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      // The size is a whole number of MiB and a chunk is one MiB, so the last chunk ends exactly
      // at the size.
      for (std::uint64_t at = 0; at < file_size(); at += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(at + i);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const paths::CorePaths paths(install, install / "projects", install / "downloads", install / "plugins");
    {
      auto db = storage::core_db::open_core_db(install);
      auto box = storage::SecretBox::for_install(install);
      projects::ProjectRepository repo(db, paths, box);
      project_id = repo.create({.name = "Bench", .sources = {"127.0.0.1/list/1"}, .plugin_id = "local-files",
                                .destination = destination})
                       .id();
    }
    {
      fs::create_directories(paths.project_dir(project_id));
      auto db = storage::project_db::open_project_db(paths.project_dir(project_id));
      run::ProjectRegistry registry(db, "local-files");
      registry.apply(std::vector<ks_sdk::Json>{{{"kind", "item"}, {"key", "v"}}});
      // Records the item under key "v" as done with its file name and size; file_target() asks for
      // that same key.
      registry.mark_done("v", "video.mp4", static_cast<std::int64_t>(file_size()));
    }

    app = api::build_app(api::CoreContext{paths, TOKEN, 0, std::nullopt, ""});
    // Only the item routes, the ones measured here, on the real server.
    app->router() = api::Router();
    api::table::Handlers handlers;
    // Services are looked up when a handler calls this, not while the routes are being added.
    api::add_item_routes(handlers, [this]() -> api::CoreServices& { return *app->services(); });
    api::table::mount(app->router(), handlers);
    // Port 0 leaves the choice to the system, so the real port has to be read back from the
    // install folder below.
    server = std::thread([this, install] { api::run_server(*app, "127.0.0.1", 0, install, stop); });
    while (core_port == 0) {
      try {
        core_port = mcp::listen::read_listening(install).port;
      } catch (const mcp::listen::NotListening&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    start_nginx(destination);
  }

  void start_nginx(const fs::path& destination) {
    const char* given = std::getenv("KS_BENCH_NGINX");
    const fs::path program = given ? given : "/usr/sbin/nginx";
    // Leaving here keeps nginx_port at 0, which whole() takes as the sign to skip its row.
    if (!fs::exists(program)) return;
    nginx_port = free_port();
    const fs::path conf = root / "nginx.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the fork. With "daemon off" and "master_process off" the forked pid is the serving
    // process itself, the one the destructor signals and waits for.
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; pid " << (root / "nginx.pid").string()
                        << "; error_log " << (root / "nginx.err").string()
                        << ";\nevents { worker_connections 1024; }\nhttp { access_log off; sendfile on; "
                        << "client_body_temp_path " << root.string() << "; proxy_temp_path " << root.string()
                        << "; fastcgi_temp_path " << root.string() << "; uwsgi_temp_path " << root.string()
                        << "; scgi_temp_path " << root.string() << "; server { listen 127.0.0.1:" << nginx_port
                        << "; root " << destination.string() << "; } }\n";
    nginx = ::fork();
    if (nginx == 0) {
      ::execl(program.c_str(), program.c_str(), "-c", conf.c_str(), "-p", root.c_str(), nullptr);
      ::_exit(127);
    }
    // Up to 500 tries 10 ms apart, about five seconds of pauses; a 206 for one byte shows that
    // nginx is up and can read the file.
    for (int i = 0; i < 500; ++i) {
      std::string headers;
      if (get(nginx_port, "/video.mp4", "Range: bytes=0-0\r\n", headers, [](const char*, std::size_t) {}) == 206)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~Setting() {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    // The server thread uses *app, so it is told to stop and joined before the app is destroyed.
    // The folder goes last, when neither server needs it.
    stop->store(true);
    if (server.joinable()) server.join();
    app.reset();
    fs::remove_all(root);
  }

  std::string file_target() const { return "/api/projects/" + project_id + "/file?key=v"; }
};

Setting& setting() {
  static Setting instance;
  return instance;
}

void whole(benchmark::State& state, bool core) {
  auto& s = setting();
  const int port = core ? s.core_port : s.nginx_port;
  if (port == 0) {
    state.SkipWithError("no nginx here");
    return;
  }
  const std::string target = core ? s.file_target() : "/video.mp4";
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t got = 0;
    std::string headers;
    const int status = get(port, target, "", headers, [&](const char*, std::size_t n) { got += n; });
    // Both checks matter: a connection cut midway still carries status 200 but too few bytes.
    if (status != 200 || got != file_size()) state.SkipWithError("the file did not come whole");
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_Whole1GiB_core(benchmark::State& state) { whole(state, true); }
void BM_Whole1GiB_nginx(benchmark::State& state) { whole(state, false); }
// Wall time is used because the serving happens in other threads or another process, which this
// thread's CPU time would miss.
BENCHMARK(BM_Whole1GiB_core)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Whole1GiB_nginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Scrub64_core(benchmark::State& state) {
  auto& s = setting();
  constexpr int CLIENTS = 64;
  constexpr int ASKS = 16;
  std::atomic<long> wrong{0};
  std::atomic<long> answers{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        // A fixed seed per client (1, 7920, 15839, ...) makes each iteration and run ask for the
        // same ranges at a given file size.
        std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919 + 1);
        for (int i = 0; i < ASKS; ++i) {
          const std::uint64_t first = random() % file_size();
          // Range ends are inclusive, so a range holds 1 to 2097152 bytes, cut at the file's last
          // byte. In a 1 GiB file, first = 1073741823 always gives last = 1073741823.
          const std::uint64_t last = std::min(file_size() - 1, first + random() % (2 << 20));
          std::string headers;
          std::uint64_t at = first;
          bool same = true;
          const int status = get(s.core_port, s.file_target(),
                                 "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n",
                                 headers, [&](const char* data, std::size_t n) {
                                   // `at` is the file offset of the current piece and moves on
                                   // only after the piece is compared.
                                   for (std::size_t k = 0; k < n; ++k) same = same && data[k] == byte_at(at + k);
                                   at += n;
                                 });
          const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(file_size());
          // `at` must land exactly one past `last`, which catches short and long bodies whose
          // bytes otherwise match.
          if (status != 206 || !same || at != last + 1 || headers.find(range) == std::string::npos) ++wrong;
          ++answers;
        }
      });
    }
    // Joining inside the timed loop makes an iteration last until its slowest client is done, and
    // ends all use of the captured locals.
    for (auto& client : clients) client.join();
  }
  // Totals over all iterations: 64 clients x 16 asks x 3 iterations make 3072 answers.
  state.counters["answers"] = static_cast<double>(answers.load());
  state.counters["wrong"] = static_cast<double>(wrong.load());
}
BENCHMARK(BM_Scrub64_core)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
