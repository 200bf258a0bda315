/*
 * Puts questions about an address to plugins and shapes their answers for the caller. probe
 * answers from the core's verdict memory first and sends what is left to one worker;
 * ask_candidates spawns verdict_of for each claiming plugin, which runs probe and writes into a
 * shared list of slots. ask_about bypasses that memory and reads sections, menu and words from one
 * worker's mapping. Workers are run through in_worker, and verdict_of and ask_about let a
 * cancellation through while turning other worker failures into an ordinary answer.
 */
#include "ks_core/api/services/questions.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/core/demangle.hpp>
#include <spdlog/spdlog.h>

#include <typeinfo>

#include "ks_core/background/tasks.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_sdk/work.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/messaging/methods.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_sdk/context.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logs::logger(SERVICES_LOGGER);
  return logger;
}




}  // namespace

// The question borrows raw pointers to the settings service and the engine leases, so the core
// must outlive it. engine_leases falls back to no_engines, which keeps that pointer from being
// null. install stays unset here.
Question question_for(CoreServices& core, const plugins::InstalledPlugin& plugin) {
  Question question;
  question.settings = core.settings.get();
  question.home_dir = core.paths.home_dir(plugin.id());
  question.catalog_dir = core.paths.catalog_dir(plugin.id());
  question.engines = &core.engine_leases();
  question.program = core.program;
  return question;
}

// ---- probes ------------------------------------------------------------------------------

asio::awaitable<std::vector<Json>> probe(CoreServices& core, const plugins::InstalledPlugin& plugin,
                                         std::vector<std::string> urls, Question question) {
  // One slot per requested position keeps order and repeats. For [a, b, a] with b remembered, slot
  // 1 is filled at once, asked becomes [a, a], and the one by_url entry for a later fills slots 0
  // and 2.
  std::vector<std::optional<Json>> found(urls.size());
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (const Json* held = core.remembered_verdict(plugin.id(), urls[i])) {
      // Copied because the held verdict stays in the core's memory, which must not carry the mark.
      Json copy = *held;
      copy["url"] = urls[i];
      copy.erase("cached");
      copy["cached"] = true;
      found[i] = std::move(copy);
    } else {
      asked.push_back(urls[i]);
    }
  }
  if (!asked.empty()) {
    const WorkerQuestion ask = [&asked](plugins::WorkerHarness& harness) { return harness.probe(asked); };
    const Json verdicts = co_await in_worker(plugin.manifest, question, ask);
    std::map<std::string, Json> by_url;
    for (const Json& verdict : verdicts) {
      if (!verdict.is_object()) continue;
      const auto url = verdict.find("url");
      // A verdict without a url cannot be matched to an address, so it is dropped and the address
      // falls to the default below.
      if (url == verdict.end() || url->is_null()) continue;
      const std::string key = ks_sdk::text_of(*url);
      // Only the core's memory may say a verdict was remembered.
      Json fresh = verdict;
      fresh.erase("cached");
      core.remember(plugin.id(), key, fresh);
      by_url[key] = std::move(fresh);
    }
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (found[i]) continue;
      const auto got = by_url.find(urls[i]);
      // This default verdict is not passed to remember, so the next probe asks about the address
      // again.
      found[i] = got != by_url.end() ? got->second : Json{{"url", urls[i]}, {"verdict", "unreachable"}};
    }
  }
  std::vector<Json> out;
  out.reserve(found.size());
  for (auto& verdict : found) out.push_back(std::move(*verdict));
  co_return out;
}

asio::awaitable<std::vector<Json>> probe(CoreServices& core, const plugins::InstalledPlugin& plugin,
                                         std::vector<std::string> urls) {
  Question question = question_for(core, plugin);
  co_return co_await probe(core, plugin, std::move(urls), std::move(question));
}

namespace {

// Built outside the coroutine: this compiler mishandles a braced list's
// backing array in a coroutine frame after a suspension.
Json failed_probe(const std::string& detail) {
  return Json{{"verdict", "unreachable"}, {"error_key", "probe.failed"}, {"params", {{"detail", detail}}}};
}

asio::awaitable<void> verdict_of(CoreServices& core, std::shared_ptr<const plugins::InstalledPlugin> plugin,
                                 std::string source, std::shared_ptr<std::vector<Candidate>> candidates,
                                 std::size_t index) {
  // The reference holds across the awaits because ask_candidates adds every slot before it spawns
  // a probe, so the vector does not grow, and the shared pointer keeps it alive.
  Json& verdict = (*candidates)[index].verdict;
  if (!plugin->usable()) {
    verdict = Json{{"verdict", "unavailable"}};
    co_return;
  }
  std::exception_ptr failure;
  try {
    std::vector<std::string> urls{source};
    auto verdicts = co_await probe(core, *plugin, std::move(urls));
    verdict = std::move(verdicts.front());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancellation must pass on; kept as a verdict it would look like a plugin that failed to
  // answer.
  if (background::is_cancellation(failure)) std::rethrow_exception(failure);
  // A typed address may carry a token in its query: never logged.
  log()->error("probe of {} failed for {}: {}", plugin->id(), ks_sdk::scrub_addresses(source),
               ks_sdk::scrub_addresses(background::describe_kind(failure)));
  verdict = failed_probe(background::describe(failure));
}

}  // namespace

asio::awaitable<std::vector<Candidate>> ask_candidates(CoreServices& core, std::string source) {
  // Shared with the probes, so that one still ending after a cancelled
  // request writes into its own slot, never into a frame that is gone.
  auto out = std::make_shared<std::vector<Candidate>>();
  for (auto& plugin : core.plugins->candidates_for(source)) out->push_back({std::move(plugin), Json::object()});
  const auto loop = co_await asio::this_coro::executor;
  std::vector<background::TaskHandle> tasks;
  tasks.reserve(out->size());
  // Every probe is spawned before the first join, so slow plugins overlap; the index ties each to
  // its slot, whatever order they finish in.
  for (std::size_t i = 0; i < out->size(); ++i) {
    auto work = verdict_of(core, (*out)[i].plugin, source, out, i);
    tasks.push_back(background::spawn(loop, "probe " + (*out)[i].plugin->id(), std::move(work)));
  }
  std::exception_ptr failure;
  for (auto& task : tasks) {
    try {
      co_await task->join();
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (failure) {
    // A cancelled request takes its probes with it: each worker is ended.
    for (auto& task : tasks) task->cancel();
    std::rethrow_exception(failure);
  }
  // verdict_of has already turned probe failures into verdicts, so what is raised here came from
  // outside that conversion; the earliest in registry order wins.
  for (auto& task : tasks)
    if (task->end() == background::Task::End::failed) std::rethrow_exception(task->failure());
  co_return std::move(*out);
}

// ---- per-address questions -------------------------------------------------------------

asio::awaitable<Asked> ask_about(CoreServices&, const plugins::InstalledPlugin& plugin, std::string url,
                                 std::optional<Json> answers, bool wizard, Question question) {
  Asked out;
  out.answer.url = url;
  if (!plugin.manifest.per_address_settings) co_return out;
  Json answer;
  std::exception_ptr failure;
  try {
    const WorkerQuestion ask = [&url, &answers, wizard](plugins::WorkerHarness& harness) {
      return harness.ask_about(url, answers.value_or(Json::object()), wizard);
    };
    answer = co_await in_worker(plugin.manifest, question, ask);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (background::is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("plugin {} did not answer ask_about for {} ({})", plugin.id(), ks_sdk::scrub_addresses(url),
                ks_sdk::scrub_addresses(background::describe_kind(failure)));
    co_return out;
  }
  if (!answer.is_object()) {
    log()->warn("plugin {} did not answer ask_about for {} (the answer is not a mapping)", plugin.id(),
                ks_sdk::scrub_addresses(url));
    co_return out;
  }
  // Each part is optional and read on its own, so a missing menu or an unreadable schema does not
  // cost the caller the words.
  if (const auto schema = answer.find("settings_schema"); schema != answer.end())
    out.answer.sections = readable_sections(*schema, plugin.id());
  if (const auto menu = answer.find("menu"); menu != answer.end()) out.answer.menu = ks_sdk::read_menu(*menu);
  if (const auto words = answer.find("i18n"); words != answer.end() && !words->is_null()) {
    out.words = readable_words(*words, plugin.id());
    // The raw tables go out only when something readable was found in them; an unreadable
    // dictionary comes back from readable_words as empty.
    if (!out.words.empty()) out.answer.i18n = *words;
  }
  co_return out;
}

asio::awaitable<Asked> ask_about(CoreServices& core, const plugins::InstalledPlugin& plugin, std::string url,
                                 std::optional<Json> answers, bool wizard) {
  // in_worker lets a worker install only when install is set, so without a catalogue this question
  // carries no such right.
  Question question = question_for(core, plugin);
  // The one question whose worker may install its own plugin's catalogue
  // entries.
  if (core.catalog)
    question.install = [catalog = core.catalog](std::string plugin_id, std::string entry) {
      return catalog->install(std::move(plugin_id), std::move(entry));
    };
  co_return co_await ask_about(core, plugin, std::move(url), std::move(answers), wizard, std::move(question));
}

}  // namespace ks_core::api
