#include "ks_core/api/routes/plugins/settings_routes.hpp"

#include <system_error>

#include "ks_core/api/services/setting_changes.hpp"
#include "ks_core/api/shapes/forms.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/ipc/session.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_sdk/i18n.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

settings::SettingsStore& store_of(CoreServices& core) {
  if (!core.settings) throw std::logic_error("the settings service is not built");
  return core.settings->store();
}

// The values in force (`values`, the owner's all_for) with every secret one
// left out.
Json shown_values(const settings::SettingsStore& store, const std::string& owner, const Json& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values.items())
    if (!store.is_secret(owner, key)) out[key] = value;
  return out;
}

Json shown_values(settings::SettingsStore& store, const std::string& owner) {
  return shown_values(store, owner, store.all_for(owner));
}

Json in_force(const CoreServices& core, const std::string& owner, const Json& values) {
  Json out = Json::object();
  if (owner != settings::CORE_OWNER) return out;
  const auto stored = values.find("port");
  if (stored == values.end() || *stored != Json(core.port)) out["port"] = core.port;
  return out;
}

Json read_only(CoreServices& core, const std::string& owner) {
  Json out = Json::object();
  if (owner != settings::CORE_OWNER || !core.downloads) return out;
  const paths::DownloadsRoot root = core.downloads();
  if (!root.read_only) return out;
  out["downloads_dir"] = Json{{"value", root.in_force.string()}, {"reason", paths::to_string(*root.read_only)}};
  return out;
}

// The request's JSON object, or none for a body that is not one.
asio::awaitable<std::optional<Json>> object_body(const Call& call) {
  try {
    Json body = co_await background::read_json_aside(call.request.body);
    if (body.is_object()) co_return body;
  } catch (const ks_sdk::JsonError&) {
  }
  co_return std::nullopt;
}

Json read_settings(CoreServices& core, const std::string& locale) {
  Json owners = Json::array();
  // A std::map by owner name: ascending by code point already.
  for (const auto& [owner, schema] : store_of(core).registry().schemas()) owners.push_back(owner_dict(core, owner, locale));
  return Json{{"owners", std::move(owners)}};
}

asio::awaitable<Json> write_settings(CoreServices& core, std::string owner, std::optional<Json> body) {
  if (!body || !body->contains("values") || !(*body)["values"].is_object())
    throw HttpError(400, "values must be an object");
  const Json values = (*body)["values"];
  settings::SettingsStore& store = store_of(core);
  std::set<std::string> changed;
  // The store words a refused secret without the value sent.
  std::optional<std::string> refused;
  try {
    auto applying = apply_settings(core, owner, values);
    changed = co_await std::move(applying);
  } catch (const settings::SettingsError& error) {
    refused = error.what();
  }
  if (refused) throw HttpError(400, *refused);
  Json listed = Json::array();
  for (const auto& key : changed) listed.push_back(key);  // a std::set: ascending by code point
  co_return Json{{"changed", std::move(listed)}, {"values", shown_values(store, owner)}};
}


asio::awaitable<Json> reset_answer(CoreServices& core, std::string owner, std::optional<Json> body) {
  std::string key;
  if (body)
    if (const auto given = body->find("key"); given != body->end() && !given->is_null())
      key = given->is_string() ? given->get<std::string>() : ks_sdk::i18n::literal(*given);
  settings::SettingsStore& store = store_of(core);
  std::optional<std::string> refused;
  try {
    auto resetting = reset_setting(core, owner, key);
    co_await std::move(resetting);
  } catch (const settings::SettingsError& error) {
    refused = error.what();
  }
  if (refused) throw HttpError(400, *refused);
  co_return Json{{"values", shown_values(store, owner)}};
}

}  // namespace

Json owner_dict(CoreServices& core, const std::string& owner, const std::string& locale) {
  settings::SettingsStore& store = store_of(core);
  const auto& schemas = store.registry().schemas();
  const auto schema = schemas.find(owner);
  std::shared_ptr<const plugins::InstalledPlugin> plugin;
  if (owner.starts_with(PLUGIN_PREFIX) && core.plugins)
    plugin = installed_plugin(*core.plugins, owner.substr(PLUGIN_PREFIX.size()));
  const Json values = store.all_for(owner);
  const std::set<std::string> unreadable = store.unreadable(owner);
  Json sections = Json::array();
  if (schema != schemas.end()) {
    for (const auto& section : schema->second.sections()) {
      Json shaped = section_dict(section, plugin ? &plugin->manifest.i18n : nullptr, locale);
      // What the form may know of a held secret: that it is held, or that
      // it is held and cannot be opened with this installation's key.
      for (auto& field : shaped["fields"]) {
        const std::string id = field["id"].get<std::string>();
        if (field["secret"] == true && values.contains(id)) field["filled"] = true;
        if (unreadable.contains(id)) field["unreadable"] = true;
      }
      sections.push_back(std::move(shaped));
    }
  }
  return Json{{"owner", owner},
              {"name", plugin ? Json(plugin->manifest.display_name(locale)) : Json(nullptr)},
              {"values", shown_values(store, owner, values)},
              {"in_force", in_force(core, owner, values)},
              {"read_only", read_only(core, owner)},
              {"sections", std::move(sections)}};
}

void add_settings_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["read_settings"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return read_settings(services(), call.text("locale"));
  };
  handlers["write_settings"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::string owner = call.text("owner");
    auto saving = write_settings(services(), std::move(owner), co_await object_body(call));
    co_return co_await std::move(saving);
  };
  handlers["reset_setting"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::optional<Json> body = co_await object_body(call);
    auto answering = reset_answer(services(), call.text("owner"), std::move(body));
    co_return co_await std::move(answering);
  };
}

}  // namespace ks_core::api
