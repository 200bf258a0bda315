#include "ks_core/api/services/services.hpp"
#include "ks_core/api/services/thumb_marks.hpp"
#include "ks_core/engines/store.hpp"

#include <boost/core/demangle.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <typeinfo>

#include "ks_core/background/tasks.hpp"
#include "ks_core/events.hpp"
#include "ks_core/agent/service.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/net.hpp"
#include "ks_sdk/transfer/retry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/categories.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::api {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::logger(SERVICES_LOGGER);
  return logger;
}


// Python's truth of a "fields" value: absent, null, false, zero and empty
// count as no fields.
bool has_fields(const Json* fields) { return fields && ks_sdk::truthy(*fields); }

}  // namespace

// ---- the record ------------------------------------------------------------------

CoreServices::CoreServices(ServiceParts parts, AddressCache address_cache, MeasuredAt measured_at)
    : ServiceParts(std::move(parts)),
      address_cache_(std::move(address_cache)),
      measured_at_(std::move(measured_at)) {}

CoreServices::~CoreServices() = default;

// ---- thumbnail outcomes ---------------------------------------------------------------

void CoreServices::thumb_finished(const thumbs::ThumbRequest& request, const std::optional<thumbs::Rendered>& made) {
  const auto wide = [](const std::optional<int>& v) -> std::optional<std::int64_t> {
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  ThumbMark mark{.project_dir = request.project_dir,
                 .plugin_id = request.plugin_id,
                 .key = request.key,
                 .version = request.version,
                 .failed = !made || !made->data,
                 .learned = made && (made->width || made->height || made->duration),
                 .sound = made && made->audio_only};
  if (mark.learned) {
    mark.width = wide(made->width);
    mark.height = wide(made->height);
    mark.duration = made->duration ? std::optional<std::int64_t>(*made->duration) : std::nullopt;
  }
  // Off the loop, in batches; what they taught is told from there.
  if (thumb_marks) {
    thumb_marks->add(std::move(mark));
    return;
  }
  std::vector<ThumbMark> marks;
  marks.push_back(std::move(mark));
  bool taught = false;
  try {
    taught = write_thumb_marks(request.project_dir, marks);
  } catch (const std::filesystem::filesystem_error& error) {
    log()->warn("could not record a thumbnail for {}: {}", request.key, error.what());
    return;
  }
  if (taught) say_something_was_measured(request.project_dir.filename().string());
}

void CoreServices::say_something_was_measured(const std::string& project_id) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const auto last = measured_at_.find(project_id);
  if (last != measured_at_.end() && now - last->second < MEASURED_EVERY) return;
  // Thumbnails written just before their project went are told here after
  // its deletion was: nobody is to hear of a project that is gone. Asked
  // only of what is told, at most once a second a project. A read that
  // fails tells the event as ever; it only asks listeners to look again.
  try {
    if (projects && !projects->exists(project_id)) {
      measured_at_.erase(project_id);
      return;
    }
  } catch (const std::exception&) {
  }
  measured_at_[project_id] = now;
  if (events) events->publish(events::ITEMS_MEASURED, Json{{"project_id", project_id}});
}

// ---- probe verdict memory ----------------------------------------------------------

const Json* CoreServices::remembered_verdict(const std::string& plugin_id, const std::string& address) const {
  const auto found = address_cache_.find({plugin_id, address});
  return found == address_cache_.end() ? nullptr : &found->second;
}

void CoreServices::remember(const std::string& plugin_id, const std::string& address, const Json& verdict) {
  // A site that was down, or a sign-in not made yet, must be asked again the
  // next time a person presses Check.
  const auto said = verdict.is_object() ? verdict.find("verdict") : verdict.end();
  if (said != verdict.end() && *said == "unreachable") return;
  if (address_cache_.size() >= PROBE_CACHE_LIMIT) address_cache_.clear();
  address_cache_[{plugin_id, address}] = verdict;
}

void CoreServices::forget_probes(const std::string& plugin_id) {
  std::erase_if(address_cache_, [&](const auto& entry) { return entry.first.first == plugin_id; });
}

void CoreServices::forget_all_probes() { address_cache_.clear(); }

plugins::Leases& CoreServices::engine_leases() const {
  if (engines) return *engines;
  return plugins::no_engines();
}

void CoreServices::catalog_changed(const std::set<std::string>& plugins) {
  for (const auto& plugin_id : plugins) forget_probes(plugin_id);
  Json ids = Json::array();
  for (const auto& plugin_id : plugins) ids.push_back(plugin_id);  // a set iterates in ascending order
  if (events) events->publish(events::CATALOG_CHANGED, Json{{"plugins", std::move(ids)}});
}

std::optional<std::string> CoreServices::preview_for(const std::optional<std::string>& plugin_id,
                                                     const std::vector<std::string>& urls) const {
  if (!plugin_id) return std::nullopt;
  for (const auto& url : urls) {
    const Json* verdict = remembered_verdict(*plugin_id, url);
    if (!verdict || !verdict->is_object()) continue;
    const auto preview = verdict->find("preview_url");
    if (preview == verdict->end() || !ks_sdk::truthy(*preview)) continue;
    return ks_sdk::text_of(*preview);
  }
  return std::nullopt;
}

// ---- a one-shot worker's calls ----------------------------------------------------------

UnknownRpcMethod::UnknownRpcMethod(const std::string& method)
    : std::runtime_error("unknown rpc method '" + method + "'") {}

namespace {

plugins::HarnessOptions question_options(const ks_sdk::Manifest& manifest, const SearchQuestion& question,
                                         const std::shared_ptr<messaging::CommonMethods>& common) {
  plugins::HarnessOptions options;
  options.address = plugins::fresh_probe_address();
  options.rpc = probe_rpc(common, options.address, messaging::owner_of(manifest.id));
  options.silence_timeout = question.silence_timeout;
  options.question_deadline = question.deadline;
  options.home_dir = question.home_dir;
  options.catalog_dir = question.catalog_dir;
  options.engines = question.engines;
  options.program = question.program;
  return options;
}

}  // namespace

boost::asio::awaitable<Json> in_worker(const ks_sdk::Manifest& manifest, const SearchQuestion& question,
                                       const WorkerQuestion& ask) {
  if (!question.settings) throw std::logic_error("a question to a plugin needs the settings service");
  // A one-shot worker reads settings and writes none; it installs only
  // through the door its question hands it.
  auto common = std::make_shared<messaging::CommonMethods>(*question.settings);
  if (question.install) common->installs_through(question.install);
  plugins::WorkerHarness harness(plugins::WorkerPlugin::of(manifest), question_options(manifest, question, common));
  Json answer;
  std::exception_ptr failure;
  bool entered = false;
  try {
    co_await harness.enter();
    entered = true;
    answer = co_await ask(harness);
  } catch (...) {
    failure = std::current_exception();
  }
  if (entered) {
    try {
      co_await harness.leave();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}


plugins::RpcHandler probe_rpc(std::shared_ptr<messaging::CommonMethods> common, std::string address,
                              std::optional<std::string> owner) {
  return [common = std::move(common), address = std::move(address), owner = std::move(owner)](
             const std::string& method, const Json& params) -> boost::asio::awaitable<Json> {
    if (!messaging::CommonMethods::handles(method)) throw UnknownRpcMethod(method);
    co_return co_await common->dispatch(method, params, address, owner);
  };
}

// ---- reading a per-address answer ---------------------------------------------------------

namespace {

std::optional<std::vector<ks_sdk::SettingSection>> parsed(const Json& raw) {
  try {
    return ks_sdk::parse_sections(raw, "ask_about");
  } catch (const ks_sdk::ManifestError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<ks_sdk::SettingSection> readable_sections(const Json& raw, const std::string& plugin_id) {
  if (!raw.is_array()) return {};
  if (auto whole = parsed(raw)) return std::move(*whole);
  // Salvage: each field is judged by the full parser inside its own section,
  // as if it were the only field of the only section.
  Json survivors = Json::array();
  for (const Json& entry : raw) {
    if (!entry.is_object()) continue;
    const auto fields = entry.find("fields");
    if (fields == entry.end() || !has_fields(&*fields) || !fields->is_array()) continue;
    Json kept = Json::array();
    for (const Json& field : *fields) {
      Json alone = entry;
      alone["fields"] = Json::array({field});
      if (parsed(Json::array({alone}))) kept.push_back(field);
    }
    if (kept.empty()) continue;
    Json section = entry;
    section["fields"] = std::move(kept);
    survivors.push_back(std::move(section));
  }
  // What concerns the schema as a whole (an id used twice, a condition naming
  // a field that is gone) is checked again on everything that survived.
  std::vector<ks_sdk::SettingSection> kept;
  if (auto rebuilt = parsed(survivors)) kept = std::move(*rebuilt);
  log()->warn("plugin {} answered ask_about with a schema this core could not read whole: kept {} of {} sections",
              plugin_id, kept.size(), raw.size());
  return kept;
}

ks_sdk::i18n::Tables readable_words(const Json& raw, const std::string& plugin_id) {
  try {
    return ks_sdk::i18n::read_tables(raw);
  } catch (const ks_sdk::i18n::TablesError& e) {
    log()->warn("plugin {} answered ask_about with an unreadable dictionary ({})", plugin_id, e.what());
    return {};
  }
}

// ---- search offers -------------------------------------------------------------------------

namespace {

// Offers and words out of a worker's answer; what is malformed is dropped.
SearchOffers read_offers(const Json& answer, const std::string& plugin_id) {
  SearchOffers out;
  if (!answer.is_object()) return out;
  if (const auto listed = answer.find("searches"); listed != answer.end() && listed->is_array())
    for (const Json& offer : *listed)
      if (offer.is_object()) out.offers.push_back(offer);
  const auto words = answer.find("i18n");
  try {
    if (words != answer.end()) out.words = ks_sdk::i18n::read_tables(*words);
  } catch (const ks_sdk::i18n::TablesError& e) {
    log()->warn("plugin {} answered searches with an unreadable dictionary ({})", plugin_id, e.what());
  }
  return out;
}

// The answer, or for a failure the empty answer and its warning; a
// cancellation passes on.
SearchOffers settle(const std::exception_ptr& failure, const Json& answer, const std::string& plugin_id) {
  if (!failure) return read_offers(answer, plugin_id);
  if (background::is_cancellation(failure)) std::rethrow_exception(failure);
  log()->warn("plugin {} did not answer searches ({})", plugin_id, background::describe_kind(failure));
  return SearchOffers{};
}

boost::asio::awaitable<SearchOffers> no_offers() { co_return SearchOffers{}; }

boost::asio::awaitable<SearchOffers> asked_searches(ks_sdk::Manifest manifest, SearchQuestion question) {
  const WorkerQuestion ask = [](plugins::WorkerHarness& harness) { return harness.searches(); };
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await in_worker(manifest, question, ask);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return settle(failure, answer, manifest.id);
}

}  // namespace

boost::asio::awaitable<SearchOffers> ask_searches(const ks_sdk::Manifest& manifest, SearchQuestion question) {
  if (!manifest.offers_searches) return no_offers();
  if (!question.settings) throw std::logic_error("a search question needs the settings service");
  return asked_searches(manifest, std::move(question));
}

boost::asio::awaitable<SearchOffers> CoreServices::searches(const plugins::InstalledPlugin& plugin) {
  if (!plugin.manifest.offers_searches) return no_offers();
  SearchQuestion question;
  question.settings = settings.get();
  question.home_dir = paths.home_dir(plugin.id());
  question.catalog_dir = paths.catalog_dir(plugin.id());
  question.engines = &engine_leases();
  question.program = program;
  return ask_searches(plugin.manifest, std::move(question));
}

// ---- catalogue questions -------------------------------------------------------------------

boost::asio::awaitable<Json> CoreServices::project_catalog(std::string project_id) {
  // Its plugin and sources are all it takes: the settings stay unopened.
  const projects::Project project = projects->plain(project_id);
  if (!project.plugin_id() || project.sources().empty()) co_return Json::object();
  const std::string plugin_id = *project.plugin_id();
  if (!agent || !agent->caller) co_return Json::object();
  // The folder a run hands its worker as its state folder; not created here.
  const std::filesystem::path state_dir = paths.project_dir(project_id) / "plugins" / plugin_id;
  Json arguments = Json::object();
  arguments["url"] = project.sources().front();
  arguments["state_dir"] = state_dir.string();
  agent::CallOptions options;
  options.audience = "core";
  options.plugin = plugin_id;
  options.project = project_id;
  agent::CallOutcome outcome;
  std::exception_ptr failure;
  try {
    std::string tool(catalog::RECIPE_TOOL);
    outcome = co_await agent->caller->call(std::move(tool), std::move(arguments), options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Refusals come back as outcomes; anything else the plugin did is still
    // no reason to fail the panel.
    if (background::is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("the recipe of project {} could not be asked of plugin {} ({})", project_id, plugin_id,
                background::describe_kind(failure));
    co_return Json::object();
  }
  const Json& answer = outcome.structured;
  if (outcome.is_error || !answer.is_object()) co_return Json::object();
  const auto entry = answer.find("entry");
  const auto version = answer.find("version");
  if (entry == answer.end() || !entry->is_string()) co_return Json::object();
  if (version == answer.end() || !version->is_number_integer()) co_return Json::object();
  Json out = answer;
  std::optional<Json> fix;
  if (catalog) fix = catalog->fix_for(plugin_id, entry->get<std::string>(), version->get<std::int64_t>());
  out["fix"] = fix ? *fix : Json(nullptr);
  co_return out;
}

boost::asio::awaitable<void> CoreServices::signal_catalog(std::string project_id) {
  const std::optional<std::string> plugin_id = projects->head(project_id).plugin_id;
  const Json answer = co_await project_catalog(project_id);
  if (!plugin_id || answer.empty()) throw catalog::NotCatalogRecipe(project_id);
  // Files the project's run brought: its live run, else its last finished
  // one while this core still holds that run's status. A run read back from
  // core.db after a restart carries no count, and an unknown count travels
  // as none, never as a zero that would read as a run that found nothing.
  std::optional<std::int64_t> landed;
  if (runs) {
    std::optional<std::string> run_id;
    if (const run::LiveRun* live = runs->live_for_project(project_id)) run_id = live->id();
    else if (core_db)
      if (auto last = run::last_stored_run(*core_db, paths, project_id)) run_id = last->id;
    if (run_id) {
      try {
        landed = runs->status(*run_id)->landed;
      } catch (const run::NoSuchRun&) {
      }
    }
  }
  if (!submit) throw catalog::SubmitFailed("no submission service is set up");
  // Named before the await: this compiler mishandles temporaries inside one.
  auto send = submit->signal(*plugin_id, answer["entry"].get<std::string>(), answer["version"].get<std::int64_t>(),
                             landed);
  co_await std::move(send);
}

// ---- a project's cover --------------------------------------------------------------------------

std::string read_cover(const std::string& url, const CoverFetch& fetch) {
  ks_sdk::net::PageReaderOptions options;
  // One attempt: a cover is a nicety, and nothing is retried for it.
  options.settings = ks_sdk::transfer::DownloadSettings(fetch.timeout, fetch.timeout,
                                                        ks_sdk::transfer::DEFAULT_CHUNK_SIZE,
                                                        ks_sdk::transfer::DEFAULT_MAX_REDIRECTS,
                                                        ks_sdk::transfer::RetryPolicy(1));
  options.max_bytes = fetch.max_bytes;
  // The time-out bounds the whole exchange, redirects and body included:
  // a server that says nothing, or trickles a byte now and then, holds the
  // fetch no longer than one that answers at once and then dies.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(fetch.timeout));
  options.stopping = [until] { return std::chrono::steady_clock::now() >= until; };
  ks_sdk::net::PageReader reader(std::move(options));
  try {
    return reader.get(url).content;
  } catch (const ks_sdk::Stopped&) {
    const std::string detail = "no whole answer within " + ks_sdk::pytext::repr(fetch.timeout) + " s";
    throw ks_sdk::net::PageError("download.timeout", Json{{"url", url}, {"detail", detail}}, url + ": " + detail);
  }
}

namespace {

// Network, HTTP and operating-system faults end a cover fetch quietly.
bool quiet_fault(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ks_sdk::net::PageError&) {
    return true;
  } catch (const std::system_error&) {
    return true;  // cancellations are told apart before
  } catch (...) {
    return false;
  }
}

}  // namespace

boost::asio::awaitable<void> CoreServices::fetch_cover(std::string project_id, std::string url) {
  if (!pool) throw std::logic_error("a cover fetch needs the thread pool");
  std::string body;
  std::exception_ptr failure;
  try {
    // By reference, and named before the await: the call is awaited, and this
    // compiler destroys a capturing temporary inside a co_await twice.
    auto read = [&url] { return read_cover(url); };
    body = co_await background::run_blocking(pool->get_executor(), read);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (background::is_cancellation(failure) || !quiet_fault(failure)) std::rethrow_exception(failure);
    log()->info("no cover for project {}: {} could not be fetched ({})", project_id, ks_sdk::scrub_addresses(url),
                ks_sdk::scrub_addresses(background::describe_kind(failure)));
    co_return;
  }
  // Stored beside no deletion: one under way ends first, and then the
  // project is gone and so is the picture's place.
  auto holding = project_work.hold(project_id);
  const auto work = co_await std::move(holding);
  if (projects && !projects->exists(project_id)) {
    log()->info("no cover for project {}: it was deleted", project_id);
    co_return;
  }
  // A picture the decoder cannot read is logged where it is refused; the
  // project is announced as changed either way, so the interface reads it.
  const std::filesystem::path folder = paths.project_dir(project_id);
  auto store = [this, &folder, &body] { return thumbs::cover::save_cover(folder, body, true, program, true); };
  co_await background::run_blocking(pool->get_executor(), store);
  if (events) events->publish(events::PROJECT_CHANGED, Json{{"project_id", project_id}, {"what", "updated"}});
}

// ---- a plugin's declared project settings ------------------------------------------------------

SchemaLookup schema_lookup(std::shared_ptr<plugins::PluginRegistry> plugins) {
  return [plugins = std::move(plugins)](const std::string& plugin_id) -> std::vector<ks_sdk::SettingField> {
    std::shared_ptr<const plugins::InstalledPlugin> found;
    try {
      found = plugins->get(plugin_id);
    } catch (const plugins::UnknownPlugin&) {
      return {};  // a project outlives the plugin it was made with
    }
    return found->manifest.settings_fields();
  };
}

}  // namespace ks_core::api
