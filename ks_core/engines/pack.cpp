#include "ks_core/engines/pack.hpp"

#include "ks_core/frozen.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::engines {

void Request::write(const std::filesystem::path& path) const {
  ks_sdk::Json value = ks_sdk::Json::object();
  value["wheel"] = wheel.string();
  value["out"] = out.string();
  value["plugin_dir"] = plugin_dir.string();
  value["package"] = package;
  value["version"] = version;
  value["extras"] = extras;
  ks_sdk::replace_file(path, ks_sdk::write_json_python(value, true));
}

std::vector<std::string> pack_engine_command(const std::filesystem::path& request_path) {
  return {frozen::executable().string(), std::string(frozen::PACK_ENGINE), request_path.string()};
}

}  // namespace ks_core::engines
