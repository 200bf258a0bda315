#pragma once
// A folder served on 127.0.0.1 for whole-process benchmarks by Debian's nginx
// (sendfile, one worker; KS_BENCH_NGINX names another binary). Never a
// Python server: it is slower than any client it is compared with.

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ks_bench {

namespace fs = std::filesystem;

// CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN so far.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fresh folder under `base` (the system's temporary folder unless given),
// removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix, const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// KS_BENCH_FILES files (2000 unless set) of `size` bytes, "f<i>.bin" in
// `root`/served; answers how many.
inline std::size_t write_served_files(const fs::path& root, std::size_t size) {
  const char* count = std::getenv("KS_BENCH_FILES");
  const std::size_t files = count != nullptr ? static_cast<std::size_t>(std::atoll(count)) : 2000;
  fs::create_directories(root / "served");
  const std::string body(size, 'k');
  for (std::size_t i = 0; i < files; ++i) {
    std::string name = "f";  // built step by step: GCC 12 warns wrongly about "text" + std::string
    name += std::to_string(i);
    name += ".bin";
    std::ofstream(root / "served" / name, std::ios::binary) << body;
  }
  return files;
}

// Runs /usr/bin/curl with `args` (quiet, no progress meter) and waits for it:
// true when it exited with status 0.
inline bool run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"curl", "-s", "--no-progress-meter"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/usr/bin/curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loopback port free a moment ago, for a server that cannot report the
// one it was given (nginx) or is told its port on the command line.
inline int free_port() {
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

class FileServer {
 public:
  // Serves `root`/served; `root` also takes the server's own files.
  explicit FileServer(fs::path root) : root_(std::move(root)), port_(free_port()) {
    const char* named = std::getenv("KS_BENCH_NGINX");
    const std::string nginx = named != nullptr && *named != '\0' ? named : "/usr/sbin/nginx";
    if (::access(nginx.c_str(), X_OK) != 0) throw std::runtime_error("no nginx at " + nginx + " (apt install nginx-light)");
    start_nginx(nginx.c_str());
    for (int tries = 0; tries < 100 && !listening(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!listening()) throw std::runtime_error("the file server did not start");
  }
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return port_; }

 private:

  bool listening() const {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return ok;
  }

  void start_nginx(const char* binary) {
    const fs::path conf = root_ / "nginx.conf";
    const std::string r = root_.string();
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                        << "pid " << r << "/nginx.pid; error_log " << r << "/error.log;\n"
                        << "events { worker_connections 256; }\n"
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
  }

  fs::path root_;
  int port_;
  pid_t pid_ = -1;
};

// Where served files lie: in memory where the system has a tmpfs, so that
// the server's reads never wait on the disk its clients write to.
inline fs::path memory_folder() {
  std::error_code ignored;
  return fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// KS_BENCH_FILES numbered files of `size` bytes in a fresh folder in memory,
// served by nginx for as long as the object lives, and a fresh folder on the
// disk for what the clients write.
class ServedFiles {
 public:
  ServedFiles(const std::string& prefix, std::size_t size)
      : out_(prefix),
        folder_(prefix, memory_folder()),
        files_(write_served_files(folder_.path(), size)),
        server_(folder_.path()) {}

  // The folder on the disk for the clients' files.
  const fs::path& root() const { return out_.path(); }
  // The folder served.
  fs::path served_dir() const { return folder_.path() / "served"; }
  std::size_t files() const { return files_; }
  // The address of `name` in "served".
  std::string url(const std::string& name) const {
    std::string out = "http://127.0.0.1:";
    out += std::to_string(server_.port());
    out += '/';
    out += name;
    return out;
  }
  // The address of the i-th numbered file.
  std::string url(std::size_t i) const { return url(name(i)); }
  // A curl config fetching every numbered file into `out`, made afresh.
  fs::path curl_config(const fs::path& out) const {
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path config = root() / "curl.conf";
    std::ofstream list(config);
    for (std::size_t i = 0; i < files_; ++i)
      list << "url = \"" << url(i) << "\"\noutput = \"" << (out / name(i)).string() << "\"\n";
    return config;
  }
  // The name of the i-th numbered file (built step by step: GCC 12 warns
  // wrongly about "text" + std::string).
  static std::string name(std::size_t i) {
    std::string out = "f";
    out += std::to_string(i);
    out += ".bin";
    return out;
  }

 private:
  TempFolder out_;
  // Declared before the server, so the server stops before its folder goes.
  TempFolder folder_;
  std::size_t files_;
  FileServer server_;
};

}  // namespace ks_bench
