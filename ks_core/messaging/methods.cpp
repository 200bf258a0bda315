/*
 * Answers the settings and catalogue calls a worker may make, by picking a handler from the
 * method's name. Reads go straight to the settings reader, while writes and installs are handed to
 * the two callbacks set on the object, and are refused until those are set. The caller's identity
 * arrives as a separate argument next to the params, and writes and installs act only under that
 * identity. A refusal is thrown as a sentence, before any callback runs.
 */
#include "ks_core/messaging/methods.hpp"

#include <algorithm>

namespace ks_core::messaging {

namespace {

bool nonempty_text(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// Keep this list in step with dispatch: a name accepted here but not branched on there ends in
// MethodNotFound.
bool CommonMethods::handles(std::string_view method) {
  return method == "settings.get" || method == "settings.put" || method == "catalog.install";
}

// The arguments are held by reference across the awaits, so the caller must keep them alive until
// the awaitable has finished.
boost::asio::awaitable<Json> CommonMethods::dispatch(const std::string& method, const Json& params,
                                                     const std::string& address,
                                                     const std::optional<std::string>& owner) {
  if (method == "settings.get") co_return read(params, address, owner);
  if (method == "settings.put") {
    std::set<std::string> changed = co_await write(params, owner);
    Json answer = Json::array();
    for (const auto& key : changed) answer.push_back(key);  // std::set: ascending, byte by byte
    co_return answer;
  }
  if (method == "catalog.install") co_return co_await install_entry(params, owner);
  throw MethodNotFound(method);
}

Json CommonMethods::read(const Json& params, const std::string& address, const std::optional<std::string>& owner) {
  std::optional<std::string> asked;
  // A missing, non-text or empty "owner" counts as not given, and the target below then falls back
  // to CORE_OWNER.
  if (params.is_object() && params.contains("owner") && params["owner"].is_string() &&
      !params["owner"].get<std::string>().empty())
    asked = params["owner"].get<std::string>();
  std::vector<std::string> keys;
  if (params.is_object() && params.contains("keys") && !params["keys"].is_null()) {
    const Json& listed = params["keys"];
    if (!listed.is_array()) throw std::runtime_error("settings.get needs a list of keys");
    // A key that is not text is looked up by its JSON form, so the number 5 becomes the key "5".
    for (const auto& key : listed) keys.push_back(key.is_string() ? key.get<std::string>() : key.dump());
  }
  // Another plugin's secrets stay with it: not answered, and not recorded as
  // read, so no change of them is ever announced to this worker.
  const std::string target = asked.value_or(std::string(CORE_OWNER));
  // A caller without an owner is foreign to every plugin; a plugin reading its own settings is
  // not, and keeps its secret keys.
  const bool foreign_plugin = target.rfind(PLUGIN_OWNER, 0) == 0 && (!owner || *owner != target);
  if (foreign_plugin)
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const std::string& key) { return settings_->is_secret(target, key); }),
               keys.end());
  return settings_->read_for(address, keys, asked);
}

boost::asio::awaitable<std::set<std::string>> CommonMethods::write(const Json& params,
                                                                   const std::optional<std::string>& owner) {
  if (!apply_) throw std::runtime_error("settings.put has nowhere to write on this core");
  if (!nonempty_text(owner)) throw std::runtime_error("settings.put is only for a caller the core can name");
  if (!params.is_object() || !params.contains("values") || !params["values"].is_object())
    throw std::runtime_error("settings.put needs an object of values");
  // The write goes to the caller's own owner; an "owner" inside params is ignored here, unlike in
  // a read.
  co_return co_await apply_(*owner, params["values"]);
}

boost::asio::awaitable<Json> CommonMethods::install_entry(const Json& params, const std::optional<std::string>& owner) {
  if (!install_) throw std::runtime_error("catalog.install has nowhere to go on this core");
  if (!nonempty_text(owner)) throw std::runtime_error("catalog.install is only for a caller the core can name");
  if (!params.is_object() || !params.contains("entry") || !params["entry"].is_string() ||
      params["entry"].get<std::string>().empty())
    throw std::runtime_error("catalog.install needs an entry");
  const std::string entry = params["entry"].get<std::string>();
  std::string plugin = *owner;
  // The installer takes the plugin without the owner prefix; an owner that lacks the prefix is
  // passed on unchanged.
  if (plugin.rfind(PLUGIN_OWNER, 0) == 0) plugin.erase(0, PLUGIN_OWNER.size());
  // A failed install throws out of this await, so the entry is echoed back only after success.
  co_await install_(plugin, entry);
  Json answer = Json::object();
  answer["entry"] = entry;
  co_return answer;
}

}  // namespace ks_core::messaging
