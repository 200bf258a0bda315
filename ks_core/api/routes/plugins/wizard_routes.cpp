#include "ks_core/api/routes/plugins/wizard_routes.hpp"

#include "ks_core/api/routes/route_helpers.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "ks_core/api/routes/projects/form_values.hpp"
#include "ks_core/api/shapes/forms.hpp"
#include "ks_core/api/shapes/plugin_shape.hpp"
#include "ks_core/api/shapes/project_shape.hpp"
#include "ks_core/api/services/questions.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/api/routes/plugins/verdicts.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/sources/sources.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

// A member read as text: absent and null are empty; other values as Python
// would print them.
std::string text_member(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return {};
  return ks_sdk::text_of(*found);
}

// What a person typed, as a project will store it.
std::string completed(const Json& body, std::string_view key) {
  return sources::with_scheme(ks_sdk::pytext::strip(text_member(body, key)));
}

// ---- detection -------------------------------------------------------------------------

// What a verdict may say about an address. Anything else a plugin puts in it
// (its own "plugin", a "remembered_settings") would stand in for what the core
// itself says of the candidate, so it never reaches the wizard.
constexpr std::string_view VERDICT_MEMBERS[] = {
    "url",  "verdict",    "suggested_name",   "item_count", "content_type", "size",  "error_key",
    "params", "preview_url", "available_values", "weight",     "catalog",      "cached", "text"};

bool verdict_member(std::string_view key) {
  return std::find(std::begin(VERDICT_MEMBERS), std::end(VERDICT_MEMBERS), key) != std::end(VERDICT_MEMBERS);
}

Json shown(const plugins::InstalledPlugin& plugin, const Json& verdict, const std::string& locale) {
  Json candidate = Json::object();
  candidate["plugin"] = plugin_dict(plugin, locale);
  const Json narrowed = narrowed_to_schema(verdict, &plugin.manifest);
  const Json told = with_text(narrowed, &plugin.manifest, locale);
  if (told.is_object())
    for (const auto& [key, value] : told.items())
      if (verdict_member(key)) candidate[key] = value;
  return candidate;
}

asio::awaitable<Response> detect(CoreServices& core, const Json& body, std::string locale, int status) {
  const std::string source = completed(body, "source");
  if (source.empty()) throw HttpError(400, "source is required");
  auto asking = ask_candidates(core, source);
  const std::vector<Candidate> asked = co_await std::move(asking);
  Json candidates = Json::array();
  for (const auto& [plugin, verdict] : asked) {
    Json candidate = shown(*plugin, verdict, locale);
    Json offered = offered_settings(core, *plugin);
    if (offered.is_object() && !offered.empty()) candidate["remembered_settings"] = std::move(offered);
    candidates.push_back(std::move(candidate));
  }
  // The projects that hold the address are read aside and opened beside
  // the loop; what is shaped of them and the memories are read after that
  // wait, from the core as it stands then.
  auto finding = projects_with_source_aside(core, source);
  std::vector<projects::Project> found = co_await std::move(finding);
  const auto sources = shape_sources(core);
  std::vector<Shaped> shaped;
  for (auto& project : found) {
    auto shape = project_dict_but_settings(project, sources, locale, {});
    shaped.push_back({std::move(project), std::move(shape)});
  }
  // The host's memory may keep settings as wide: read aside, and made into
  // what is shown with the rest of the answer.
  std::optional<remembered::DomainMemory::Choice> choice;
  remembered::DomainMemory::Secrets secrets;
  if (core.domain_memory) {
    auto read = [&choice, host = sources::host_of(source)](storage::Connection& db) {
      choice = remembered::DomainMemory::choice_of(db, host);
    };
    auto reading = on_core_db_aside(core, std::move(read));
    co_await std::move(reading);
    if (choice) secrets = core.domain_memory->secrets_for(choice->plugin_id);
  }
  bool wide = choice && choice->settings.size() + choice->section_settings.size() >= background::JSON_ASIDE_FROM;
  for (const auto& one : shaped) wide = wide || is_wide(one.project);
  auto answer = [status, source, candidates = std::move(candidates), shaped = std::move(shaped),
                 choice = std::move(choice), secrets = std::move(secrets)]() mutable {
    std::optional<Json> memory;
    if (choice) memory = remembered::DomainMemory::shown(*choice, secrets);
    Json existing = Json::array();
    for (auto& [project, shape] : shaped) {
      put_settings(shape, project);
      existing.push_back(std::move(shape.shape));
    }
    shaped.clear();
    Json out{{"source", source}, {"candidates", std::move(candidates)}, {"existing_projects", std::move(existing)}};
    if (memory) out["domain_memory"] = std::move(*memory);
    return Response::json(status, out);
  };
  if (!wide) co_return answer();
  co_return co_await background::run_blocking(background::body_pool(), std::move(answer));
}

// ---- per-address questions -------------------------------------------------------------------

std::optional<remembered::SecretKeys> secret_keys(const ks_sdk::AskAbout& asked) {
  if (asked.sections.empty()) return std::nullopt;
  remembered::SecretKeys keys;
  for (const auto& section : asked.sections) {
    auto& ids = keys[section.id];
    for (const auto& field : section.fields)
      if (field.is_secret()) ids.push_back(field.id);
  }
  return keys;
}

asio::awaitable<Json> ask_about_route(CoreServices& core, const Json& body, std::string locale) {
  const std::string source = completed(body, "source");
  const std::string plugin_id = ks_sdk::pytext::strip(text_member(body, "plugin_id"));
  if (source.empty() || plugin_id.empty()) throw HttpError(400, "plugin_id and source are required");
  std::shared_ptr<const plugins::InstalledPlugin> plugin;
  try {
    plugin = core.plugins->get(plugin_id);
  } catch (const plugins::UnknownPlugin&) {
    throw HttpError(404, "no plugin " + ks_sdk::pytext::repr(plugin_id) + " is installed");
  }
  std::optional<Json> answers;
  // Only sections holding an object of answers can be answers at all; the
  // worker would drop the rest, and the question must not fail over them.
  if (const auto given = body.find("answers"); given != body.end() && given->is_object())
    answers = section_values(&*given);
  const auto wizard_flag = body.find("wizard");
  const bool wizard = wizard_flag != body.end() && ks_sdk::truthy(*wizard_flag);

  auto asking = ask_about(core, *plugin, source, std::move(answers), wizard);
  const Asked asked = co_await std::move(asking);
  // From here on nothing waits: the memory is read, written and read again
  // in one state.
  Json drawn = Json::array();
  for (const auto& section : asked.answer.sections) drawn.push_back(section_dict(section, &asked.words, locale));
  // Written on the lane of the core's changes, read back once committed.
  const auto keys = core.remembered ? secret_keys(asked.answer) : std::nullopt;
  const Json before = core.remembered ? core.remembered->all_for(plugin_id) : Json::object();
  if (keys) {
    auto remember = [&core, &plugin_id, &keys](storage::Connection& db) {
      core.remembered->on(db).remember(plugin_id, Json::object(), keys);
    };
    auto remembering = on_core_db_aside(core, std::move(remember));
    co_await std::move(remembering);
  }
  const Json& held = before;
  for (auto& section : drawn) {
    const auto known = held.find(section["id"].get<std::string>());
    if (known == held.end() || !known->is_object()) continue;
    for (auto& field : section["fields"])
      if (field["secret"] == true && known->contains(field["id"].get<std::string>())) field["filled"] = true;
  }
  Json remembered = Json::object();
  for (const auto& [section_id, values] : held.items()) {
    Json kept = Json::object();
    const auto secret = core.remembered->secrets_of(plugin_id, section_id);
    const std::set<std::string> hidden(secret.begin(), secret.end());
    if (values.is_object())
      for (const auto& [field_id, value] : values.items())
        if (!hidden.contains(field_id) && handed_back(asked.answer, section_id, field_id)) kept[field_id] = value;
    remembered[section_id] = std::move(kept);
  }
  Json out{{"sections", std::move(drawn)}};
  if (asked.answer.menu) out["menu"] = menu_dict(&*asked.answer.menu, &asked.words, locale);
  out["remembered"] = std::move(remembered);
  Json offered = offered_settings(core, *plugin);
  if (offered.is_object() && !offered.empty()) out["remembered_settings"] = std::move(offered);
  co_return out;
}

// ---- search offers -----------------------------------------------------------------------------

// A member read as text, empty when it is not a non-empty text.
std::string offer_text(const Json& offer, std::string_view key) {
  const auto found = offer.find(key);
  if (found == offer.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A tile is a link on the core's own origin: only a web address may be one.
bool web_address(const std::string& home) {
  const std::string lowered = ks_sdk::pytext::lower(home.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

asio::awaitable<Json> searches(CoreServices& core, std::string locale) {
  const auto installed = core.plugins->installed();
  Json tiles = Json::array();
  for (const auto& plugin : *installed) {
    if (!plugin.usable()) continue;
    // One plugin after another, each bounded by the question deadline.
    auto asking = core.searches(plugin);
    const SearchOffers answer = co_await std::move(asking);
    for (const Json& offer : answer.offers) {
      const std::string home = offer_text(offer, "home");
      const std::string identity = offer_text(offer, "id");
      if (home.empty() || identity.empty() || !web_address(home)) continue;
      const std::string key = offer_text(offer, "label");
      const std::string* text = key.empty() ? nullptr : ks_sdk::i18n::resolve(answer.words, key, locale);
      Json tile{{"plugin_id", plugin.id()},
                {"id", identity},
                {"home", home},
                {"label", text && !text->empty() ? *text : plugin.manifest.display_name(locale)}};
      const auto raw_phrase = offer.find("phrase");
      if (raw_phrase != offer.end())
        if (Json phrase = phrase_dict(*raw_phrase); !phrase.is_null()) tile["phrase"] = std::move(phrase);
      if (const std::string entry = offer_text(offer, "catalog_entry"); !entry.empty()) tile["catalog_entry"] = entry;
      tiles.push_back(std::move(tile));
    }
  }
  co_return Json{{"searches", std::move(tiles)}};
}

}  // namespace

void add_wizard_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["detect"] = [services](Call& call) -> asio::awaitable<Reply> {
    // The body stays the call's, which outlives the answer: no copy of it is
    // made or freed on the loop.
    std::string locale = call.text("locale");
    auto detecting = detect(services(), *call.body, std::move(locale), call.status);
    co_return co_await std::move(detecting);
  };
  handlers["ask_about"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::string locale = call.text("locale");
    auto asking = ask_about_route(services(), *call.body, std::move(locale));
    co_return co_await std::move(asking);
  };
  handlers["searches"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::string locale = call.text("locale");
    auto asking = searches(services(), std::move(locale));
    co_return co_await std::move(asking);
  };
}

}  // namespace ks_core::api
