/*
 * Merges the core's own tools with those of the installed plugins and answers who may see which.
 * load() asks the plugins that have not answered yet and keeps their answers by plugin id in
 * offered_ and instructions_; tools(), instructions() and most lookups go through it first. all()
 * then builds the common list, core first and plugins in installed order, where the first holder
 * of a name keeps it. The kept answers last until forget() clears them, after which the next
 * load() asks again.
 */
#include "ks_core/mcp/registry.hpp"

#include <boost/asio/this_coro.hpp>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/plugins/tool_workers.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::mcp {

using ks_sdk::Json;
namespace tools = ks_sdk::tools;

namespace {

auto log() { return logs::logger("ks_core.mcp.registry"); }

// Addressed by plugin, so such a tool holds no name in the server's order.
bool only_core(const tools::ToolDeclaration& declaration) {
  // The core must be the one and only audience; a tool offered to it and to somebody else still
  // competes for its name.
  return declaration.audience().size() == 1 && declaration.audience().front() == CORE_AUDIENCE;
}

// A dropped declaration in the log: its name when it has one, else its index.
std::string label_of(const Json& raw, std::size_t index) {
  if (raw.is_object())
    if (const auto name = raw.find("name"); name != raw.end() && ks_sdk::truthy(*name)) return tools::quoted(*name);
  return tools::quoted(Json("#" + std::to_string(index)));
}

const Json* member(const Json& answer, const char* name) {
  // The pointer leads into answer and is valid only while that object lives.
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(name);
  return found == answer.end() ? nullptr : &*found;
}

}  // namespace

bool Registered::offered_to(std::string_view audience) const {
  for (const std::string& word : declaration->audience())
    if (word == audience) return true;
  return false;
}

std::shared_ptr<const SchemaValidator> validator_of(const tools::ToolDeclaration& declaration) {
  // A schema that is refused here throws: ask() drops the tool concerned, while core_registered()
  // lets the exception through.
  return std::make_shared<const SchemaValidator>(declaration.input_schema());
}

namespace {

// The worker is held by the question's own frame: one retired while its
// answer is awaited must not go with the object the question runs on.
boost::asio::awaitable<Json> tools_of(std::shared_ptr<plugins::ToolWorker> worker) {
  co_return co_await worker->tools();
}

}  // namespace

AskTools ask_pool(std::shared_ptr<plugins::ToolWorkers> workers) {
  // The worker is looked up when the function is called, before anything is awaited, so the
  // manifest reference is not needed afterwards. A throw from the lookup comes straight out of
  // this call, which ask() makes inside its try block.
  return [workers = std::move(workers)](const ks_sdk::Manifest& manifest) { return tools_of(workers->of(manifest)); };
}

ToolRegistry::ToolRegistry(std::vector<CoreTool> core_tools, PluginsSource plugins, AskTools workers)
    : core_tools_(std::move(core_tools)), plugins_(std::move(plugins)), workers_(std::move(workers)) {}

const std::vector<Registered>& ToolRegistry::core_registered() {
  if (core_) return *core_;
  // Filled aside and stored once complete, so a throw half-way leaves core_ empty and the next
  // call starts over.
  std::vector<Registered> records;
  for (const CoreTool& tool : core_tools_) {
    Registered record;
    record.declaration = std::make_shared<const tools::ToolDeclaration>(tool.declaration);
    // A core schema that is not JSON Schema fails every caller alike.
    record.validator = validator_of(tool.declaration);
    // The handler is set for core tools, the manifest in ask() for plugin tools; a record carries
    // one or the other.
    record.handler = tool.handler;
    records.push_back(std::move(record));
  }
  core_ = std::move(records);
  return *core_;
}

void ToolRegistry::warn_once(const std::string& plugin_id, const std::string& name, const std::string& text) {
  // insert() reports whether the pair is new, so a repeated clash is logged once although all()
  // runs for many requests. forget() does not clear this memory. An empty name stands for the
  // plugin as a whole.
  if (!warned_.insert({plugin_id, name}).second) return;
  log()->warn("{}", text);
}

boost::asio::awaitable<std::vector<Registered>> ToolRegistry::all() {
  co_await load();
  std::vector<Registered> result = core_registered();
  std::map<std::string, std::string, std::less<>> owners;
  // The core's names are entered first, so no plugin can win one of them.
  for (const Registered& record : result) owners.emplace(record.name(), "the core");
  // The list is asked for again after loading: a plugin that has left it drops out although its
  // answer is still held, and one without an answer is skipped.
  const auto installed = plugins_();
  for (const plugins::InstalledPlugin& plugin : *installed) {
    const auto offered = offered_.find(plugin.id());
    if (offered == offered_.end()) continue;
    for (const Registered& record : offered->second) {
      if (only_core(*record.declaration)) {
        result.push_back(record);
        continue;
      }
      // If plugins a and b both offer "search" and a comes first, the entry for b fails, owner
      // still points at a, and b's tool is dropped. A name used twice within one plugin loses its
      // second tool in the same way.
      const auto [owner, fresh] = owners.emplace(record.name(), plugin.id());
      if (!fresh) {
        warn_once(plugin.id(), record.name(),
                  "plugin " + plugin.id() + ": tool " + tools::quoted(Json(record.name())) +
                      " dropped, the name is already " + owner->second + "'s");
        continue;
      }
      result.push_back(record);
    }
  }
  co_return result;
}

boost::asio::awaitable<std::vector<Registered>> ToolRegistry::tools(std::string audience) {
  std::vector<Registered> offered;
  // all() returns a list of its own, so moving records out of it leaves the kept ones untouched.
  for (Registered& record : co_await all())
    if (record.offered_to(audience)) offered.push_back(std::move(record));
  co_return offered;
}

boost::asio::awaitable<std::optional<Registered>> ToolRegistry::find(std::string name, std::string audience,
                                                                     std::optional<std::string> plugin) {
  // The first record bearing the name decides: a tool not offered to this
  // audience does not exist for it.
  const auto decide = [&audience](const Registered& record) -> std::optional<Registered> {
    if (record.offered_to(audience)) return record;
    return std::nullopt;
  };
  // With a plugin named, its own answer is searched and not the merged list, so a tool that all()
  // drops over a name clash can still be reached. Core tools are not considered here.
  if (plugin) {
    co_await load();
    const auto offered = offered_.find(*plugin);
    if (offered == offered_.end()) co_return std::nullopt;
    for (const Registered& record : offered->second)
      if (record.name() == name) co_return decide(record);
    co_return std::nullopt;
  }
  // No plugin can take the core's names, so these never wait on a tool worker.
  for (const Registered& record : core_registered())
    if (record.name() == name) co_return decide(record);
  for (const Registered& record : co_await all())
    if (record.name() == name) co_return decide(record);
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> ToolRegistry::instructions() {
  co_await load();
  std::vector<std::string> paragraphs;
  const auto installed = plugins_();
  for (const plugins::InstalledPlugin& plugin : *installed) {
    const auto found = instructions_.find(plugin.id());
    // A plugin without instructions is kept as an empty text and adds no paragraph.
    if (found != instructions_.end() && !found->second.empty()) paragraphs.push_back(found->second);
  }
  co_return paragraphs;
}

void ToolRegistry::forget() {
  // An entry in offered_ is the mark that a plugin has answered, so clearing it makes load() ask
  // again. The core's records do not depend on plugins and stay.
  offered_.clear();
  instructions_.clear();
}

boost::asio::awaitable<void> ToolRegistry::load() {
  // Held until this coroutine ends. A second caller waits here, then finds the answers in offered_
  // and does not ask the same plugins twice.
  const auto held = co_await loading_.hold();
  // Called for its effect: a core schema that is refused throws before any plugin is asked.
  core_registered();
  const auto installed = plugins_();
  std::vector<background::TaskHandle> asks;
  const auto loop = co_await boost::asio::this_coro::executor;
  for (const plugins::InstalledPlugin& plugin : *installed) {
    // A plugin that answered with no tools at all has an entry too and is passed over. One whose
    // ask failed has none, so the next load tries it again.
    if (!plugin.manifest.offers_tools || !plugin.usable() || offered_.contains(plugin.id())) continue;
    // All at once: a loading lasts as long as its slowest plugin.
    asks.push_back(background::spawn(loop, "tools of " + plugin.id(),
                                     [this, plugin]() -> boost::asio::awaitable<void> { co_await ask(plugin); }));
  }
  try {
    // ask() deals with a plugin's failure itself, so one broken plugin does not keep the others'
    // answers from being stored.
    for (const auto& task : asks) co_await task->join();
  } catch (...) {
    // The waiting caller was cancelled, and so are the asks still running.
    for (const auto& task : asks) task->cancel();
    throw;
  }
}

// Taken by value, so the plugin and the id referring to it stay in this frame while the worker is
// awaited, even if the installed list changes.
boost::asio::awaitable<void> ToolRegistry::ask(plugins::InstalledPlugin plugin) {
  const std::string& id = plugin.id();
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await workers_(plugin.manifest);
  } catch (const plugins::WorkerUnavailable& error) {
    // Logged once per plugin, since each load asks again while the worker is unavailable.
    warn_once(id, "", "plugin " + id + " offers no tools: " + error.what());
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation must go on to whoever awaits this task and is not the plugin's fault, so it
    // is not logged as one.
    if (background::is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("plugin {} did not list its tools ({})", id, background::describe_kind(failure));
    co_return;
  }
  static const Json NONE = Json::array();
  const Json* raw_tools = member(answer, "tools");
  // An answer without a tools array counts as an answer with no tools, and its instructions are
  // still read.
  if (raw_tools == nullptr || !raw_tools->is_array()) raw_tools = &NONE;
  // One copy of the manifest is shared by the records of this plugin and outlives the installed
  // list through them.
  const auto manifest = std::make_shared<const ks_sdk::Manifest>(plugin.manifest);
  std::vector<Registered> kept;
  for (std::size_t index = 0; index < raw_tools->size(); ++index) {
    const Json& raw = (*raw_tools)[index];
    // The try block covers a single tool, so a bad declaration or schema drops that one and the
    // loop goes on. A record is kept only after both its declaration and its validator were built.
    try {
      Registered record;
      record.declaration = std::make_shared<const tools::ToolDeclaration>(
          tools::parse_tool(raw, "plugin " + id + ": tool #" + std::to_string(index)));
      record.validator = validator_of(*record.declaration);
      record.plugin = manifest;
      kept.push_back(std::move(record));
    } catch (const tools::ToolDeclarationError& error) {
      log()->warn("plugin {}: tool {} dropped: {}", id, label_of(raw, index), error.what());
    } catch (const SchemaError& error) {
      log()->warn("plugin {}: tool {} dropped: {}", id, label_of(raw, index), error.what());
    } catch (const std::exception& error) {
      log()->warn("plugin {}: tool {} dropped: {} ({})", id, label_of(raw, index), error.what(),
                  background::describe_kind(std::current_exception()));
    }
  }
  std::string paragraph;
  const Json* given = member(answer, "instructions");
  if (given != nullptr && given->is_string()) paragraph = ks_sdk::pytext::strip(given->get_ref<const std::string&>());
  // Stored last and with no await in between, so other coroutines on the same thread see both
  // parts of the answer or neither. The entry is made even when nothing was kept, which stops
  // load() from asking again.
  offered_[id] = std::move(kept);
  instructions_[id] = std::move(paragraph);
}

}  // namespace ks_core::mcp
