/*
 * Starts the server as a child process, waits for the file it writes once it listens, and reads
 * the token that later requests carry. Each call to ask opens its own blocking socket and only
 * reads the object's fields, so the watch's thread and the benchmark's own thread can both ask the
 * same core. The watch keeps a mere reference to the core and therefore has to be destroyed before
 * it.
 */
#pragma once
// The built ks-core serving on 127.0.0.1 from a fresh install folder, asked
// over plain blocking HTTP/1.1, and a watch that asks GET /api/health over
// and over beside whatever else is asked: the longest it waited is how long
// the core's loop was held at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_server.hpp"

namespace ks_bench {

struct Answer {
  // Stays 0 when no status could be read, for instance when the connection closed before any reply
  // came.
  int status = 0;
  std::string body;
};

class ServingCore {
 public:
  // Each of `plugins` (a plugin's folder) is installed first.
  explicit ServingCore(const std::vector<fs::path>& plugins = {}) : install_("ks-bench-core") {
    // The recursive copy creates each plugin's own folder but not the parents of it, so "plugins"
    // has to exist first.
    if (!plugins.empty()) fs::create_directories(install_.path() / "plugins");
    for (const fs::path& plugin : plugins)
      fs::copy(plugin, install_.path() / "plugins" / plugin.filename(), fs::copy_options::recursive);
    // Found from the running benchmark's own place: /b/bench/x leads to /b/ks-core.
    const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "ks-core";
    port_ = free_port();
    pid_ = ::fork();
    // The child ends in execl or _exit, so it never runs the parent's destructors, which would
    // remove the install folder.
    if (pid_ == 0) {
      const std::string install = install_.path().string();
      const std::string port = std::to_string(port_);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execl(program.c_str(), "ks-core", "--install-dir", install.c_str(), "--port", port.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const fs::path listen = install_.path() / "core-listen";
    while (!fs::exists(listen)) {
      // With WNOHANG the call answers 0 while the child runs and its pid once it has ended. A
      // failed start, including exit status 127 from above, thus throws instead of leaving this
      // loop waiting for a file that will not come.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("ks-core ended before it listened");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Extraction stops at white space, so a line end in the file does not get into the
    // Authorization header.
    std::ifstream(install_.path() / "access-token") >> token_;
  }
  // Waiting for the process to end matters: install_ is destroyed after this body and deletes the
  // folder the server works in.
  ~ServingCore() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServingCore(const ServingCore&) = delete;
  ServingCore& operator=(const ServingCore&) = delete;

  // One exchange on a connection of its own.
  Answer ask(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach ks-core");
    }
    // "Connection: close" is what ends the receive loop below, which reads until the server closes
    // its side and does not look at Content-Length.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                          "\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    // One send may take only part of the request, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the benchmark.
    for (std::size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    Answer answer;
    // In "HTTP/1.1 200 OK" the first space is at 8, so characters 9 to 11 are read. For an empty
    // reply npos + 1 wraps to 0 and nothing is extracted.
    std::istringstream(reply.substr(reply.find(' ') + 1, 3)) >> answer.status;
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    std::string head = reply.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string rest = reply.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") == std::string::npos) {
      answer.body = std::move(rest);
      return answer;
    }
    // Each turn reads a hexadecimal size line, then that many bytes. In "5\r\nhello\r\n0\r\n\r\n"
    // the first line ends at 1, the data starts at 3, and the next size line is at 1 + 2 + 5 + 2 =
    // 10, where size 0 ends the body.
    for (std::size_t at = 0;;) {
      const std::size_t line_end = rest.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      answer.body.append(rest, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return answer;
  }

 private:
  TempFolder install_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

// GET /api/health every 5 ms for as long as the object lives; the longest
// answer in milliseconds.
class HealthWatch {
 public:
  explicit HealthWatch(const ServingCore& core)
      : thread_([this, &core] {
          while (!stop_) {
            const auto asked = std::chrono::steady_clock::now();
            core.ask("GET", "/api/health");
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - asked;
            // Only this thread writes longest_, so a separate load and store lose no update.
            longest_ = std::max(longest_.load(), took.count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // The flag is looked at between requests, so the join lasts until the request under way and the
  // pause after it are over.
  ~HealthWatch() {
    stop_ = true;
    thread_.join();
  }
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  double longest_ms() const { return longest_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<double> longest_ = 0;
  // Declared last, so that stop_ and longest_ are initialised before the thread starts using them.
  std::thread thread_;
};

}  // namespace ks_bench
