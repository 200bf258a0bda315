#include "ks_core/api/services/setting_changes.hpp"

#include <filesystem>
#include <system_error>

#include "ks_core/background/tasks.hpp"
#include "ks_core/ipc/session.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/settings/schema.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_core/engines/updater.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

// One worker told; a worker whose pipe has just broken is skipped, its reads kept.
void notify(CoreServices& core, const std::string& address, const std::string& owner, const Json& payload) {
  ipc::WorkerSession* session = core.runs ? core.runs->session_for(address) : nullptr;
  if (session == nullptr) {
    core.settings->forget_reader(address);
    return;
  }
  try {
    session->send_control("settings_changed", Json{{"owner", owner}, {"values", payload}});
  } catch (const std::system_error& error) {
    logs::logger(SERVICES_LOGGER)->debug("could not tell {} of changed settings: {}", address, error.what());
  }
}

// The fields a form names, as declared now, copied on the loop so that the
// values can be checked beside it, in the form's order up to its first key
// the owner does not declare. A form that is not an object is refused here,
// as the store refuses it.
struct Form {
  std::vector<std::pair<std::string, settings::DeclaredField>> fields;
  std::optional<std::string> undeclared;
};

Form form_of(settings::SettingsStore& store, const std::string& owner, const Json& values) {
  Form out;
  if (!values.is_object()) {
    store.set(owner, values);  // refuses before writing
    return out;
  }
  for (const auto& [key, value] : values.items()) {
    const auto* declared = store.registry().declared_of(owner, key);
    if (declared == nullptr) {
      out.undeclared = key;
      break;
    }
    out.fields.emplace_back(key, *declared);
  }
  return out;
}

// The store's own check of every value, before anything is made or written,
// stopping at the first value refused: the answer names one. Blocking (a
// file is looked for, patterns run under the request's one budget).
settings::SettingsStore::CheckedPatterns check_form(const Form& form, const Json& values) {
  settings::SettingsStore::CheckedPatterns passed;
  ks_sdk::PatternBudget budget;
  for (const auto& [key, declared] : form.fields) {
    settings::_validate(declared, values.at(key), &budget);
    if (declared.pattern) passed.emplace(key, declared.pattern);
  }
  return passed;
}

// The thumbnail queue learns again whether videos get pictures only when
// the configured ffmpeg changes.
void adopt_changed_core_settings(CoreServices& core, const std::set<std::string>& changed) {
  if (core.thumbs && changed.count("ffmpeg_path") > 0) core.thumbs->relearn_video();
  adopt_core_settings(core);
}

}  // namespace

void make_picked_folder(const Json& value) {
  if (!value.is_string()) return;
  const std::string text = ks_sdk::pytext::strip(value.get<std::string>());
  if (text.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(paths::expand_home(text)).lexically_normal();
  std::error_code ignored;
  if (!folder.is_absolute() || std::filesystem::is_directory(folder, ignored)) return;
  // One level only: a missing parent is a mistyped path or a disk not plugged in.
  std::filesystem::path parent = folder.parent_path();
  if (folder.filename().empty()) parent = parent.parent_path();  // "/a/b/" names b
  if (!std::filesystem::is_directory(parent, ignored)) {
    throw settings::SettingsError("downloads_dir: the folder holding " + folder.string() + " is not there");
  }
  std::error_code error;
  if (!std::filesystem::create_directory(folder, error) || error) {
    const std::string reason = error ? error.message() : std::make_error_code(std::errc::file_exists).message();
    throw settings::SettingsError("downloads_dir: could not make " + folder.string() + ": " + reason);
  }
}

namespace {

// A change of core.db on the lane, or on the loop's own connection for a
// core that has none (a test's).
boost::asio::awaitable<void> written(CoreServices& core, std::function<void(storage::Connection&)> work) {
  if (!core.core_db_aside) {
    work(*core.core_db);
    co_return;
  }
  auto writing = core.core_db_aside->run(std::move(work));
  co_await std::move(writing);
}

}  // namespace

boost::asio::awaitable<std::set<std::string>> apply_settings(CoreServices& core, std::string owner, Json values) {
  settings::SettingsStore& store = *core.store;
  // A refused form makes nothing on disk: the values are checked first,
  // beside the loop, so that no pattern holds it.
  const Form form = form_of(store, owner, values);
  auto checking = [&form, &values] { return check_form(form, values); };
  const settings::SettingsStore::CheckedPatterns passed = co_await background::run_blocking(*core.pool, checking);
  // The values before it passed: the key the owner does not declare is the refusal.
  if (form.undeclared) store._require_field(owner, *form.undeclared);
  // Kept at function scope: a local of a block holding a co_await is not
  // safe with this compiler.
  const bool make_folder = owner == settings::CORE_OWNER && values.is_object() && values.contains("downloads_dir") &&
                           !core.downloads().read_only;
  const Json picked = make_folder ? values.at("downloads_dir") : Json();
  if (make_folder) co_await background::run_blocking(*core.pool, [&picked] { make_picked_folder(picked); });
  // Written on the lane of the core's changes, so the loop never waits on
  // core.db's lock for a transaction there; read back here once committed.
  auto rows = std::make_shared<settings::SettingsStore::Rows>(store.planned(owner, values, &passed));
  auto write = [rows](storage::Connection& db) { settings::SettingsStore::write(db, *rows); };
  auto writing = written(core, std::move(write));
  co_await std::move(writing);
  const std::set<std::string> changed = std::move(rows->changed);
  if (changed.empty()) co_return changed;
  if (owner == settings::CORE_OWNER) adopt_changed_core_settings(core, changed);
  tell_readers(core, owner, changed);
  co_return changed;
}

boost::asio::awaitable<void> reset_setting(CoreServices& core, std::string owner, std::string key) {
  core.store->_require_field(owner, key);
  auto reset = [owner, key](storage::Connection& db) { settings::SettingsStore::reset_in(db, owner, key); };
  auto resetting = written(core, std::move(reset));
  co_await std::move(resetting);
  if (owner == settings::CORE_OWNER) adopt_changed_core_settings(core, {key});
  tell_readers(core, owner, {key});
}

void tell_readers(CoreServices& core, const std::string& owner, const std::set<std::string>& changed) {
  for (const auto& address : core.settings->recipients(owner, changed)) {
    const Json payload = core.settings->changes_for(address, owner, changed);
    if (payload.empty()) continue;
    notify(core, address, owner, payload);
  }
}

std::optional<Json> core_setting(settings::SettingsStore& store, const std::string& key) {
  const Json values = store.get(settings::CORE_OWNER, {key});
  if (!values.is_object() || !values.contains(key)) return std::nullopt;
  return values[key];
}

void adopt_core_settings(CoreServices& core) {
  if (core.engine_updater) core.engine_updater->wake();
  if (core.catalog) core.catalog->wake();
  if (!core.runs) return;
  settings::SettingsStore& store = *core.store;
  const Json values = settings::representable_values(store.registry(), settings::CORE_OWNER,
                                                     store.all_for(settings::CORE_OWNER));
  const auto whole = [&values](const char* key, int fallback) {
    const auto found = values.find(key);
    return found != values.end() && found->is_number() ? static_cast<int>(found->get<double>()) : fallback;
  };
  const auto seconds = [&values](const char* key, double fallback) {
    const auto found = values.find(key);
    return found != values.end() && found->is_number() ? found->get<double>() : fallback;
  };
  core.runs->retune(whole("max_runs", run::DEFAULT_MAX_RUNS),
                    seconds("worker_silence_timeout", run::DEFAULT_SILENCE_TIMEOUT),
                    whole("journal_limit", static_cast<int>(run::JOURNAL_LIMIT)),
                    settings::download_settings_from(values),
                    whole("max_downloads", run::DEFAULT_OVERALL_CONNECTIONS));
}

}  // namespace ks_core::api
