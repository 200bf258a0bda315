#pragma once
// The plugin's last look at a file, once its bytes are on disk: keep it, or
// drop it (delete it and end the item as filtered). Only data shapes live
// here; the transfer pump is the one caller of the hook.

#include "ks_sdk/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace ks_sdk {

// The landed file: its item's key and address, where it is, how many bytes
// actually arrived, and what the plugin handed over with it.
struct BodyView {
  std::string key;
  std::string url;
  std::filesystem::path path;
  std::int64_t size = 0;
  Json known = Json::object();

  bool operator==(const BodyView&) const = default;
};

// Leave the file.
struct Keep {
  bool operator==(const Keep&) const = default;
};

// Delete the file and tell the core it was filtered, under `reason_key`.
struct Drop {
  std::optional<std::string> reason_key;
  bool operator==(const Drop&) const = default;
};

using BodyVerdict = std::variant<Keep, Drop>;
using OnBody = std::function<BodyVerdict(const BodyView&)>;

}  // namespace ks_sdk
