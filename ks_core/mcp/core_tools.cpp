/*
 * Builds the declarations and handlers of identify and get_environment. The identify handler
 * completes the address and resolves its host on a thread pool; a host with an address in the
 * person's own network gets a list of matching plugins that were not asked, any other goes to ask,
 * whose verdicts advice_of condenses into one word. candidate_of then shapes each verdict for the
 * answer. The handlers hold their own copies of the callables and read them at each call, while
 * the declarations are built once and shared.
 */
#include "ks_core/mcp/core_tools.hpp"

#include "ks_core/background/tasks.hpp"
#include "ks_core/mcp/connect.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/pool.hpp"
#include "ks_core/sources/sources.hpp"
#include "ks_sdk/addresses.hpp"
#include "ks_sdk/domains.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_core/package.hpp"

namespace ks_core::mcp {

using ks_sdk::Json;
namespace tools = ks_sdk::tools;

namespace {

constexpr std::string_view IDENTIFY_DESCRIPTION =
    "Ask Kestrin which of its plugins already take an address. Call it first, before writing anything: when a "
    "specialist plugin or an existing recipe takes the site, no new recipe is needed - unless the person asks to fix "
    "that recipe.\n"
    "Returns the candidates - plugin, verdict, weight and the plugin's own reason - and advice: no_recipe_needed (a "
    "specialist takes it), recipe_exists (a recipe of this site exists, the person's own or a shipped one), "
    "generic_only (only the generic menu, no recipe of the site) or not_asked (an address inside the person's own "
    "network: Kestrin does not look there for an agent, and the candidates are only the plugins whose patterns "
    "match).";
constexpr std::string_view GET_ENVIRONMENT_DESCRIPTION =
    "Describe this Kestrin: version, operating system, desktop or server mode, whether a window is open where the "
    "person can be shown a page, whether its browser is there, and the interface language. Use it before asking the "
    "person to look at something. Write recipes and answers in the language of the conversation, not of the "
    "interface.";

// Null stands for both a verdict that is not an object and a missing key, so callers have one case
// to handle. The pointer leads into `verdict` and is valid only while that lives unchanged.
const Json* member(const Json& verdict, const char* name) {
  if (!verdict.is_object()) return nullptr;
  const auto found = verdict.find(name);
  return found == verdict.end() ? nullptr : &*found;
}

// A plain number; anything else (none, a truth value, a number as text)
// counts as 1.0, not 0.0.
double weight_of(const Json& verdict) {
  const Json* weight = member(verdict, "weight");
  if (weight == nullptr || !weight->is_number()) return 1.0;
  return weight->get<double>();
}

// A verdict without the word is reported as unreachable, so every candidate carries one.
std::string verdict_of(const Json& verdict) {
  const Json* said = member(verdict, "verdict");
  return said == nullptr ? "unreachable" : ks_sdk::i18n::str_form(*said);
}

Json candidate_of(const plugins::InstalledPlugin& plugin, const Json& verdict, const Words& words) {
  Json out = Json::object();
  out["plugin"] = plugin.id();
  out["name"] = plugin.manifest.display_name("en");
  const std::string said = verdict_of(verdict);
  out["verdict"] = said;
  out["takes_recipes"] = plugin.manifest.offers_tools;
  // A plugin that was not asked gets no weight; the fallback of 1.0 would look like a full claim.
  if (said != NOT_ASKED) out["weight"] = weight_of(verdict);
  if (const Json* key = member(verdict, "error_key"); key != nullptr && ks_sdk::truthy(*key)) {
    const Json* params = member(verdict, "params");
    // Parameters that are missing or not an object become an empty object, so the sentence is
    // still looked up.
    const Json given = params != nullptr && params->is_object() ? *params : Json::object();
    out["reason"] = words(&plugin.manifest, ks_sdk::i18n::str_form(*key), given, "en");
  }
  for (const char* name : {"suggested_name", "item_count"})
    if (const Json* found = member(verdict, name); found != nullptr && !found->is_null()) out[name] = *found;
  return out;
}

// Only verdicts of "mine" compete, and the heaviest decides. A winner that takes no recipes gives
// no_recipe_needed at any weight. One that does must pass GENERIC_WEIGHT: 0.6 gives recipe_exists,
// exactly 0.5 gives generic_only. A claim without a numeric weight competes as 1.0.
std::string advice_of(const std::vector<plugins::Candidate>& asked) {
  const plugins::Candidate* top = nullptr;
  // This 0 is never compared with a weight: the null check on `top` takes the first claim, even
  // one weighing 0 or less.
  double top_weight = 0;
  for (const plugins::Candidate& pair : asked) {
    const Json* said = member(pair.verdict, "verdict");
    if (said == nullptr || *said != "mine") continue;
    const double weight = weight_of(pair.verdict);
    // Among equal weights the earlier claim stays on top.
    if (top == nullptr || weight > top_weight) {
      top = &pair;
      top_weight = weight;
    }
  }
  if (top == nullptr) return "generic_only";
  if (!top->plugin->manifest.offers_tools) return "no_recipe_needed";
  return top_weight > GENERIC_WEIGHT ? "recipe_exists" : "generic_only";
}

tools::ToolDeclaration declare(std::string_view name, std::string_view description, Json schema, tools::Hints hints) {
  return tools::ToolDeclaration(Json(std::string(name)), Json(std::string(description)), std::move(schema), hints);
}

}  // namespace

const tools::ToolDeclaration& IDENTIFY() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid; the language makes this initialisation thread-safe.
  static const tools::ToolDeclaration declaration = [] {
    Json url = Json::object();
    url["type"] = "string";
    url["description"] = "The address, as the person gave it.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["properties"]["url"] = std::move(url);
    schema["required"] = Json::array({"url"});
    schema["additionalProperties"] = false;
    return declare("identify", IDENTIFY_DESCRIPTION, std::move(schema),
                   tools::Hints{.read_only = true, .destructive = false, .idempotent = false, .open_world = true});
  }();
  return declaration;
}

const tools::ToolDeclaration& GET_ENVIRONMENT() {
  static const tools::ToolDeclaration declaration = [] {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["additionalProperties"] = false;
    return declare("get_environment", GET_ENVIRONMENT_DESCRIPTION, std::move(schema),
                   tools::Hints{.read_only = true, .destructive = false, .idempotent = true, .open_world = false});
  }();
  return declaration;
}

std::vector<CoreTool> core_tools(CoreToolsParts parts) {
  Resolve resolve = parts.resolve;
  if (!resolve) resolve = [](const std::string& host) { return ks_sdk::addresses_of(host); };
  // The coroutine reads these captures through the lambda object, so the handler must stay alive
  // until its awaitable has finished. `arguments` is taken by value and lives in the coroutine
  // itself. The shared pool is fetched only when the parts name none.
  CoreHandler identify = [ask = parts.ask, matching = parts.matching, words = parts.words, resolve,
                          pool = parts.pool ? *parts.pool : pool::blocking_pool().get_executor()](Json arguments) -> boost::asio::awaitable<tools::ToolResult> {
    const Json* given = member(arguments, "url");
    // A missing url, or one that is not a string, is treated as empty text instead of being
    // rejected here.
    const std::string typed = given != nullptr && given->is_string() ? given->get<std::string>() : "";
    const std::string url = sources::with_scheme(ks_sdk::pytext::strip(typed));
    bool own_network = false;
    const std::string host = ks_sdk::domains::host_of(url).value_or("");
    if (!host.empty()) {
      // A name lookup may take seconds: never on the loop.
      auto lookup = [resolve, host] { return resolve(host); };
      // The lookup owns copies of `resolve` and `host`, so it borrows nothing from this coroutine
      // while it runs on the pool.
      const std::vector<std::string> addresses = co_await background::run_blocking(pool, std::move(lookup));
      for (const std::string& address : addresses)
        if (ks_sdk::in_own_network(address)) {
          // One inside address is enough, even when the name also resolves to outside ones.
          own_network = true;
          break;
        }
    }
    std::vector<plugins::Candidate> asked;
    std::string advice;
    if (own_network) {
      // Nothing inside the person's own network is probed for an agent.
      for (auto& plugin : matching(url)) asked.push_back({std::move(plugin), Json{{"verdict", std::string(NOT_ASKED)}}});
      advice = NOT_ASKED;
    } else {
      // Reached only after the lookup above, because asking may contact the site; the advice is
      // drawn from the same list that becomes the candidates.
      asked = co_await ask(url);
      advice = advice_of(asked);
    }
    Json candidates = Json::array();
    // JSON pointers into the result, such as "/candidates/1/reason" for the second candidate. They
    // hold only while `asked` and `candidates` keep the same order and no entry is skipped.
    Json untrusted = Json::array();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      Json candidate = candidate_of(*asked[i].plugin, asked[i].verdict, words);
      // What a plugin read off a page reaches the model marked as such.
      for (const char* key : {"suggested_name", "reason"})
        if (candidate.contains(key)) untrusted.push_back("/candidates/" + std::to_string(i) + "/" + key);
      // Moved only after the key checks, which still need its contents.
      candidates.push_back(std::move(candidate));
    }
    Json result = Json::object();
    result["url"] = url;
    result["candidates"] = std::move(candidates);
    result["advice"] = advice;
    Json params = Json::object();
    params["url"] = url;
    params["advice"] = advice;
    co_return tools::ToolResult(std::move(result), {}, tools::Activity(Json("agent.identify"), std::move(params)),
                                untrusted);
  };
  CoreHandler environment = [window = parts.window, browser = parts.browser,
                             language = parts.language](Json) -> boost::asio::awaitable<tools::ToolResult> {
    // Asked once, so that "mode" and "window" cannot contradict each other within one answer.
    const bool shown = window();
    Json result = Json::object();
    result["version"] = std::string(ks_core::__version__);
    result["os"] = os_name();
    result["mode"] = shown ? "desktop" : "server";
    result["window"] = shown;
    result["browser"] = browser();
    result["language"] = language();
    co_return tools::ToolResult(std::move(result), {}, tools::Activity(Json("agent.get_environment")));
  };
  std::vector<CoreTool> out;
  out.push_back({IDENTIFY(), std::move(identify)});
  out.push_back({GET_ENVIRONMENT(), std::move(environment)});
  return out;
}

}  // namespace ks_core::mcp
