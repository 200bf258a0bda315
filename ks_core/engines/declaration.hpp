#pragma once
// Which packages a plugin asks the core to keep fresh, each with the floor
// its libs.txt pins: the version shipped beside the plugin, below which the
// core never goes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ks_sdk/manifest.hpp"

namespace ks_core::engines {

inline constexpr const char* LIBS_FILE = "libs.txt";

struct Pin {
  std::string package;              // canonical
  std::string version;              // as the line writes it
  std::vector<std::string> extras;  // sorted, each once
  bool operator==(const Pin&) const = default;
};

struct Engine {
  std::string plugin_id;
  std::string package;  // canonical
  ks_sdk::EngineChannel channel;
  std::string floor;
  std::vector<std::string> extras;
  bool operator==(const Engine&) const = default;
};

struct Pins {
  std::map<std::string, Pin> pins;
  // Why a line naming the package gave no pin; completes "its libs.txt ...".
  std::map<std::string, std::string> not_pins;
};

// The file cannot be read, is not UTF-8 text, or a marker in it cannot be
// evaluated here.
class UnreadableLibs : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads LIBS_FILE in `plugin_dir`; throws UnreadableLibs.
Pins read_pins(const std::filesystem::path& plugin_dir);

// The declared packages that can act, in declaration order, each with its
// floor; the others are left out with one warning each. Never fails.
std::vector<Engine> engines_of(const ks_sdk::Manifest& manifest);

}  // namespace ks_core::engines
