// One large file through one transfer attempt, and the same file through
// `curl -o` to the same disk, from the same local server in the same run.
// The file (KS_BENCH_MIB mebibytes, 256 unless set) is generated in a
// temporary folder and served on 127.0.0.1 by the nginx binary that
// KS_BENCH_NGINX names (sendfile, one worker), else by
// `python3 -m http.server`, which is slower than either client.
// Counters: bytes_per_second (throughput) and cpu_s_per_GiB (CPU seconds
// of the downloading process, the server's excluded).

#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ks_sdk::transfer;

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The served folder, its one file and the server, for the whole run.
class Site {
 public:
  static Site& get() {
    static Site site;
    return site;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }
  std::int64_t size() const { return size_; }
  const fs::path& out() const { return out_; }

  ~Site() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  Site() {
    const char* mib = std::getenv("KS_BENCH_MIB");
    size_ = (mib != nullptr ? std::atoll(mib) : 256) * 1024 * 1024;
    std::string pattern = (fs::temp_directory_path() / "ks-bench-attempt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(root_ / "served");
    fs::create_directories(root_ / "out");
    out_ = root_ / "out";
    {
      std::ofstream file(root_ / "served" / "big.bin", std::ios::binary);
      std::mt19937_64 random(7);
      std::string block(1 << 20, '\0');
      for (std::int64_t done = 0; done < size_; done += static_cast<std::int64_t>(block.size())) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const auto word = random();
          std::memcpy(block.data() + i, &word, 8);
        }
        file.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size_ - done, block.size())));
      }
    }
    if (const char* nginx = std::getenv("KS_BENCH_NGINX"); nginx != nullptr && *nginx != '\0')
      start_nginx(nginx);
    else
      start_python();
  }

  // A port free a moment ago; nginx cannot report the one it was given.
  static int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }

  static bool listening(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return ok;
  }

  void start_nginx(const char* binary) {
    port_ = free_port();
    const fs::path conf = root_ / "nginx.conf";
    const std::string r = root_.string();
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                        << "pid " << r << "/nginx.pid; error_log " << r << "/error.log;\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;\n"
                        << "  client_body_temp_path " << r << "/t1; proxy_temp_path " << r << "/t2;\n"
                        << "  fastcgi_temp_path " << r << "/t3; uwsgi_temp_path " << r << "/t4; scgi_temp_path " << r
                        << "/t5;\n"
                        << "  server { listen 127.0.0.1:" << port_ << "; root " << r << "/served; } }\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string error_log = r + "/error.log";
      ::execl(binary, "nginx", "-e", error_log.c_str(), "-p", r.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int tries = 0; tries < 100 && !listening(port_); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!listening(port_)) throw std::runtime_error("nginx did not start");
  }

  void start_python() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      const std::string dir = (root_ / "served").string();
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    FILE* stream = ::fdopen(pipe_fds[0], "r");
    char line[256] = {};
    if (stream == nullptr || std::fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error("no server");
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    const std::string text(line);
    const auto at = text.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("no port in: " + text);
    port_ = std::stoi(text.substr(at + 6));
  }

  fs::path root_;
  fs::path out_;
  std::int64_t size_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_OneAttempt(benchmark::State& state) {
  Site& site = Site::get();
  asio::io_context io;
  auto wire = make_plain_wire(io.get_executor());
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(site.out() / "big.bin");
    ks_sdk::WorkOrder order;
    order.key = "big";
    order.url = site.url();
    order.destination_root = site.out();
    order.relative_path = "big.bin";
    const double before = cpu_seconds(RUSAGE_SELF);
    auto future = asio::co_spawn(io, attempt_transfer(*wire, order), asio::use_future);
    io.restart();
    io.run();
    const auto outcome = future.get();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    const auto& done = std::get<ks_sdk::Completed>(outcome);
    if (done.size != site.size()) state.SkipWithError("short file");
  }
  state.SetBytesProcessed(state.iterations() * site.size());
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(state.iterations()) * site.size() / GIB);
}

void BM_CurlCommand(benchmark::State& state) {
  Site& site = Site::get();
  double cpu = 0;
  const std::string target = (site.out() / "curl.bin").string();
  for (auto _ : state) {
    fs::remove(target);
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-s", "-o", target.c_str(), site.url().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * site.size());
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(state.iterations()) * site.size() / GIB);
}

// Alternated, so that a warm or cold page cache favours neither.
BENCHMARK(BM_CurlCommand)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAttempt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommand)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAttempt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
