#pragma once
// The core log pointed at a fresh file for one test, and its lines read back.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks_core/logs.hpp"
#include "temp_folder.hpp"

namespace ks_test {

class LogCapture {
 public:
  LogCapture() : install_("ks-log"), file_(ks_core::logs::configure(install_.path(), "INFO", false)) {}

  // Every line written so far (each logger flushes every line).
  std::vector<std::string> lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // How many lines hold `part`.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  TempFolder install_;
  std::filesystem::path file_;
};

}  // namespace ks_test
