#pragma once
// Starts the scripted local HTTP server of tests/fixtures/http for one test
// suite and stops it afterwards.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ks_test {

// The bytes the server's /bytes behaviour sends at positions [start, end).
inline std::string pattern(std::size_t start, std::size_t end) {
  std::string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out += static_cast<char>((i * 31 + 7) % 251);
  return out;
}

// Unpadded base64url, as the server's routes take folder paths and bodies
// in a path segment.
inline std::string base64url(const std::string& text) {
  static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (const unsigned char c : text) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) out += ALPHABET[(bits >> (held -= 6)) & 63];
  }
  if (held > 0) out += ALPHABET[(bits << (6 - held)) & 63];
  return out;
}

// A whole file's bytes.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TestServer {
 public:
  TestServer() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(KS_FIXTURES_DIR) + "/http/server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[64] = {};
    if (stream == nullptr || std::fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error("no port");
    std::fclose(stream);
    port_ = std::stoi(std::string(line).substr(5));
  }
  ~TestServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ks_test
