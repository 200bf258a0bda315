#include "ks_core/api/routes/projects/project_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <utility>

#include "ks_core/ledger/ledger.hpp"
#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/api/routes/projects/form_values.hpp"
#include "ks_core/api/http/frames.hpp"
#include "ks_core/api/shapes/plugin_shape.hpp"
#include "ks_core/api/shapes/project_shape.hpp"
#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/events.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_core/trash/trash.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

constexpr std::string_view OPEN_FRAME = ": open\n\n";
constexpr std::string_view PING_FRAME = ": ping\n\n";

// One connection's side of the channel. It joins on the first pull and
// leaves when the body lets it go, so a client gone before the first frame,
// an overflow, an error and the server's stop all end the same way.
class EventChannel {
 public:
  EventChannel(std::shared_ptr<events::Broadcaster> events, std::shared_ptr<plugins::PluginRegistry> plugins,
               std::string locale, double ping_seconds)
      : events_(std::move(events)), plugins_(std::move(plugins)), locale_(std::move(locale)),
        ping_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(ping_seconds))) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel() {
    if (listener_) events_->leave(listener_);
  }

  asio::awaitable<std::optional<std::string>> next() {
    using namespace asio::experimental::awaitable_operators;
    if (!listener_) {
      listener_ = events_->join(locale_);
      co_return std::string(OPEN_FRAME);
    }
    if (!snapshot_sent_) {
      // Taken only now, after the join and the open frame: what is published
      // meanwhile is queued and follows the snapshot, never lost before it.
      snapshot_sent_ = true;
      std::string frames;
      for (const auto& event : events_->snapshot()) frames += frame(event);
      if (!frames.empty()) co_return frames;
    }
    if (ended_) co_return std::nullopt;
    asio::steady_timer silence(co_await asio::this_coro::executor, ping_);
    auto raced = co_await (listener_->next() || silence.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      // A cancelled wait is the end of the stream, not a silence.
      if (auto [ec] = std::get<1>(raced); ec) throw boost::system::system_error(ec);
      co_return std::string(PING_FRAME);
    }
    auto& taken = std::get<0>(raced);
    if (!taken || listener_->overflowed()) {
      logs::logger(ROUTES_LOGGER)->info("closing an events stream that fell behind");
      ended_ = true;
      events_->leave(listener_);
      co_return std::nullopt;
    }
    if (wide_payload(*taken)) {
      // Written beside the loop: a mark of a million keys tells them all.
      auto write = [event = *taken] { return sse(event.name(), event.payload()); };
      co_return co_await background::run_blocking(background::body_pool(), std::move(write));
    }
    co_return frame(*taken);
  }

 private:
  // A payload of a member that holds many values, which no listener's
  // locale changes.
  static bool wide_payload(const events::Event& event) {
    if (event.name().starts_with("run.") || !event.payload().is_object()) return false;
    for (const auto& [key, value] : event.payload().items())
      if (value.is_structured() && value.size() >= WIDE_MEMBERS) return true;
    return false;
  }

  std::string frame(const events::Event& event) {
    ks_sdk::Json scratch;
    return sse(event.name(), plugins_ ? localised(*plugins_, event.name(), event.payload(), locale_, scratch)
                                      : event.payload());
  }

  std::shared_ptr<events::Broadcaster> events_;
  std::shared_ptr<plugins::PluginRegistry> plugins_;
  std::string locale_;
  std::chrono::steady_clock::duration ping_;
  std::shared_ptr<events::Listener> listener_;
  bool snapshot_sent_ = false;
  bool ended_ = false;
};

}  // namespace

Response event_stream(std::shared_ptr<events::Broadcaster> events, std::shared_ptr<plugins::PluginRegistry> plugins,
                      std::string locale, std::optional<double> ping_seconds) {
  if (!events) throw std::logic_error("the event broadcaster is not built");
  auto channel = std::make_shared<EventChannel>(std::move(events), std::move(plugins), std::move(locale),
                                                ping_seconds.value_or(EVENTS_PING_SECONDS * ks_sdk::clock_scale()));
  // Only the body holds the channel: when its last copy goes, the channel's
  // destructor leaves.
  return event_stream_response(StreamBody([channel] { return channel->next(); }));
}

namespace {

namespace fs = std::filesystem;
using ks_sdk::Json;

// ---- body keys, each refused with its name when of the wrong shape ----------------

const Json* member(const Json& body, std::string_view key) {
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

std::vector<std::string> text_list(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = member(body, key);
  if (!value || value->is_null()) return out;
  if (!value->is_array()) throw HttpError(400, std::string(key) + " must be a list of text");
  for (const auto& element : *value) {
    if (!element.is_string()) throw HttpError(400, std::string(key) + " must be a list of text");
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string text_of(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) throw HttpError(400, std::string(key) + " must be text");
  return value->get<std::string>();
}

std::optional<std::string> plugin_id_of(const Json& body) {
  const Json* value = member(body, "plugin_id");
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw HttpError(400, "plugin_id must be text or null");
  return value->get<std::string>();
}

// The settings as the body holds them, uncopied: an object, or none for
// absent, null, false or empty.
const Json* given_settings(const Json& body) {
  const Json* value = member(body, "settings");
  if (!value || !ks_sdk::truthy(*value)) return nullptr;
  if (!value->is_object()) throw HttpError(400, "settings must be an object");
  return value;
}

// Only the entries whose value is an object survive, each under its key.
Json section_values_of(const Json& body) {
  Json out = Json::object();
  const Json* value = member(body, "section_settings");
  if (!value || value->is_null()) return out;
  if (!value->is_object()) throw HttpError(400, "section_settings must be an object");
  for (const auto& [key, answers] : value->items())
    if (answers.is_object()) out[key] = answers;
  return out;
}

std::optional<fs::path> destination_of(const Json& body) {
  const Json* value = member(body, "destination");
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw HttpError(400, "destination must be text");
  const auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

// The project settings a plugin declares; none when it is not installed.
std::vector<ks_sdk::SettingField> settings_fields(CoreServices& core, const std::string& plugin_id) {
  if (auto plugin = installed_plugin(*core.plugins, plugin_id)) return plugin->manifest.settings_fields();
  return {};
}

void with_schema(ProjectShapeExtras& extras, CoreServices& core, const projects::Project& project,
                 std::string_view locale) {
  if (Json schema = schema_for(*core.plugins, project.plugin_id(), locale); !schema.is_null()) extras.schema = schema;
}

asio::awaitable<Response> list_projects(CoreServices& core, std::string locale, int status) {
  auto listing = projects_aside(core);
  std::vector<projects::Project> found = co_await std::move(listing);
  // Shaped after the wait, from the core as it stands now: a run or a queue
  // place that changed meanwhile shows as it is.
  const auto sources = shape_sources(core);
  std::vector<Shaped> shaped;
  for (auto& project : found) {
    ProjectShapeExtras extras;
    extras.run = project_run(core, project.id(), locale);
    auto shape = project_dict_but_settings(project, sources, locale, extras);
    shaped.push_back({std::move(project), std::move(shape)});
  }
  auto answering = answer_of(status, std::move(shaped), true);
  co_return co_await std::move(answering);
}

asio::awaitable<Response> get_project(CoreServices& core, std::string project_id, std::string locale, int status) {
  auto opening = stored_project_aside_or_404(core, project_id);
  projects::Project project = co_await std::move(opening);
  ProjectShapeExtras extras;
  extras.run = project_run(core, project.id(), locale);
  with_schema(extras, core, project, locale);
  try {
    auto warned = warnings(core, project);
    extras.warnings = co_await std::move(warned);
    extras.downloaded = downloaded_count(core, project);
  } catch (const storage::MigrationError& error) {
    auto refused = unopenable(project, error);
    release_project(std::move(project));
    throw refused;
  } catch (const SQLite::Exception& error) {
    auto refused = unopenable(project, error);
    release_project(std::move(project));
    throw refused;
  }
  auto shape = project_dict_but_settings(project, shape_sources(core), locale, extras);
  std::vector<Shaped> shaped;
  shaped.push_back({std::move(project), std::move(shape)});
  auto answering = answer_of(status, std::move(shaped), false);
  co_return co_await std::move(answering);
}

// Answers a body's "section_settings" holds, counted over its sections.
std::size_t answer_members(const Json& sections) {
  std::size_t members = 0;
  if (sections.is_object())
    for (const auto& [section, answers] : sections.items()) members += answers.is_structured() ? answers.size() : 1;
  return members;
}

// A value this frees on the body pool, when `wide`, however the block ends.
struct FreedAside {
  std::optional<Json>& value;
  bool wide;
  ~FreedAside() {
    if (wide && value) background::release_aside(std::move(*value));
  }
};

// What creating a project writes of wide settings or answers, made on the
// body pool from the body as read: nothing of them is copied on the loop.
struct SettingsTexts {
  std::string sealed;
  std::optional<projects::SealedSections> sealed_sections;
  std::optional<remembered::DomainMemory::KeptRow> kept;
  // What the project takes of a start frame.
  std::size_t share = 0;
};

// The body's section answers with the secret answers remembered for them
// put back, and those the body gave, as given. What is remembered is read
// on the lane, as stored; it and the answers are opened and copied on the
// body pool when either is wide.
struct GivenAnswers {
  Json given = Json::object();
  Json filled = Json::object();
  remembered::SecretKeys secrets;
  bool wide = false;
};

asio::awaitable<GivenAnswers> given_answers(CoreServices& core, const Json& body,
                                            const std::optional<std::string>& plugin_id) {
  GivenAnswers out;
  const Json* named = member(body, "section_settings");
  out.wide = named && answer_members(*named) >= WIDE_MEMBERS;
  auto read = [&body] { return section_values_of(body); };
  if (out.wide)
    out.given = co_await background::run_blocking(background::body_pool(), std::move(read));
  else
    out.given = read();
  // Without a plugin nothing keeps the answers: they are moved, not copied.
  if (!plugin_id) {
    out.filled = std::move(out.given);
    out.given = Json::object();
    co_return out;
  }
  if (!core.remembered) {
    auto copy = [&out] { return out.given; };
    if (out.wide)
      out.filled = co_await background::run_blocking(background::body_pool(), std::move(copy));
    else
      out.filled = copy();
    co_return out;
  }
  std::vector<remembered::RememberedAnswers::StoredRow> held;
  auto held_rows = [&core, &held, &out, &plugin_id](storage::Connection& db) {
    auto memory = core.remembered->on(db);
    held = memory.stored_rows(db, *plugin_id, out.given);
    out.secrets = memory.secrets_of(*plugin_id);
  };
  auto reading = on_core_db_aside(core, std::move(held_rows));
  co_await std::move(reading);
  for (const auto& row : held) out.wide = out.wide || row.settings.size() >= background::JSON_ASIDE_FROM;
  auto fill = [&core, &held, &out, &plugin_id] { return core.remembered->fill_in_from(*plugin_id, held, out.given); };
  if (out.wide)
    out.filled = co_await background::run_blocking(background::body_pool(), std::move(fill));
  else
    out.filled = fill();
  co_return out;
}

asio::awaitable<Response> create_project(CoreServices& core, const Json& body, std::string locale,
                                         asio::any_io_executor loop, int status) {
  projects::NewProject input;
  input.sources = text_list(body, "sources");
  input.plugin_id = plugin_id_of(body);
  if (input.plugin_id) {
    bool installed = false;
    for (const auto& plugin : *core.plugins->installed()) installed = installed || plugin.id() == *input.plugin_id;
    if (!installed) throw HttpError(400, "no plugin " + ks_sdk::pytext::repr(*input.plugin_id) + " is installed");
  }
  auto answering_given = given_answers(core, body, input.plugin_id);
  GivenAnswers answered = co_await std::move(answering_given);
  input.section_settings = std::move(answered.filled);
  // Wide answers go the way they came: freed on the body pool.
  const FreedAside free_given{input.section_settings, answered.wide};
  std::optional<Json> given_kept(std::move(answered.given));
  const FreedAside free_kept{given_kept, answered.wide};
  const Json& answers = *input.section_settings;
  const Json& given = *given_kept;
  input.name = text_of(body, "name");
  input.destination = destination_of(body);
  // The settings stay where the body holds them; only their texts are made.
  const Json* settings = given_settings(body);
  input.tags = text_list(body, "tags");
  const projects::CheckedProject checked = [&] {
    try {
      return core.projects->check_new(input);
    } catch (const projects::ProjectError& refused) {
      throw HttpError(400, refused.what());
    }
  }();
  // The host whose memory takes these settings: that of the first source as stored.
  const std::optional<std::string> host =
      checked.sources.empty() ? std::nullopt : remembered::host_of(checked.sources.front());
  const bool for_host = input.plugin_id && core.domain_memory && host;
  std::vector<std::string> secrets = for_host ? core.domain_memory->secret_fields(*input.plugin_id)
                                              : std::vector<std::string>{};
  const Json empty = Json::object();
  const Json& shown = settings ? *settings : empty;
  // The answers as given, for the host's memory: it is offered back to a
  // browser, so a filled-in secret must not reach it.
  auto write = [repository = core.projects, &shown, &answers, &given, &answered, &checked, &host, &input, for_host,
                secrets = std::move(secrets)] {
    SettingsTexts texts;
    if (!input.plugin_id) return texts;
    texts.share = plugins::start_frame_share(shown, answers, checked.sources);
    texts.sealed = repository->sealed_settings(shown);
    if (!answers.empty()) texts.sealed_sections = repository->sealed_sections(answers);
    if (for_host)
      texts.kept = remembered::DomainMemory::kept_row(*host, *input.plugin_id,
                                                      remembered::DomainMemory::kept_settings(shown, secrets), given,
                                                      answered.secrets);
    return texts;
  };
  SettingsTexts texts;
  if ((settings && settings->size() >= WIDE_MEMBERS) || answered.wide)
    texts = co_await background::run_blocking(background::body_pool(), std::move(write));
  else
    texts = write();
  // A project whose start frame could not carry what it keeps could never run.
  if (auto refused = plugins::start_frame_refusal(texts.share)) throw HttpError(413, *refused);
  // The rows, and the host's memory after them, written aside: a refused
  // creation leaves no trace there.
  auto rows = [repository = core.projects, &input, &checked, &texts](storage::Connection& db) {
    storage::Transaction transaction(db);
    repository->write_new(db, input, checked, texts.sealed, texts.sealed_sections ? &*texts.sealed_sections : nullptr);
    if (texts.kept) texts.kept->write(db);
    transaction.commit();
  };
  try {
    auto writing = on_core_db_aside(core, std::move(rows));
    co_await std::move(writing);
  } catch (const projects::ProjectError& refused) {
    throw HttpError(400, refused.what());
  }
  const std::string& id = checked.id;
  core.projects->created(id);
  // Remembered only once the project exists: a refused creation leaves no trace.
  if (const auto& plugin_id = input.plugin_id) {
    auto remembering = remember_aside(core, *plugin_id, &answers, &shown);
    co_await std::move(remembering);
  }
  auto opening = stored_project_aside_or_404(core, id);
  projects::Project project = co_await std::move(opening);
  // The author's own picture, when a probe of one of these addresses named
  // one, becomes the cover; the answer does not wait for it.
  if (auto preview = core.preview_for(project.plugin_id(), project.sources())) {
    background(loop, [services = &core, id = project.id(), url = std::move(*preview)] {
      return services->fetch_cover(id, url);
    });
  }
  ProjectShapeExtras extras;
  with_schema(extras, core, project, locale);
  auto shape = project_dict_but_settings(project, shape_sources(core), locale, extras);
  std::vector<Shaped> shaped;
  shaped.push_back({std::move(project), std::move(shape)});
  auto answering = answer_of(status, std::move(shaped), false);
  co_return co_await std::move(answering);
}

// A stored secret the body leaves out stays: the shapes never show secret
// values, so a form sent back whole would otherwise erase them. A secret key
// the body names replaces the stored value.
// The secret fields the given settings leave out, whose stored values stay.
std::vector<std::string> secrets_left_out(CoreServices& core, const projects::Project& project, const Json& settings) {
  // Nothing can be carried over from settings that cannot be read; a change
  // reaches here only when it gives every secret anew.
  std::vector<std::string> left_out;
  if (!project.plugin_id() || project.settings_unreadable()) return left_out;
  for (const auto& field : settings_fields(core, *project.plugin_id()))
    if (field.is_secret() && !settings.contains(field.id)) left_out.push_back(field.id);
  return left_out;
}

// Section id to the keys of its secret answers, for each section given.
using SectionSecrets = std::map<std::string, std::vector<std::string>>;

SectionSecrets stored_secrets(CoreServices& core, const projects::Project& project, const Json& sections) {
  SectionSecrets out;
  if (!project.plugin_id() || !core.remembered) return out;
  for (const auto& [section, answers] : sections.items())
    out[section] = core.remembered->secrets_of(*project.plugin_id(), section);
  return out;
}

// The given sections with each secret answer they leave out kept as stored.
// Reads nothing of the core: on any thread.
Json with_stored_answers(const projects::Project& project, const Json& sections, const SectionSecrets& secrets) {
  Json out = sections;
  // The record's answers are what was stored, less the sections that cannot
  // be read: those carry nothing over.
  const Json& stored = project.section_settings();
  for (auto& [section, answers] : out.items()) {
    if (!stored.is_object() || !stored.contains(section) || !stored[section].is_object()) continue;
    const auto keys = secrets.find(section);
    if (keys == secrets.end()) continue;
    for (const auto& key : keys->second)
      if (!answers.contains(key) && stored[section].contains(key)) answers[key] = stored[section][key];
  }
  return out;
}

// Without a key nothing given anew could be protected: only the ways back
// to a key are named then.
std::string unreadable_detail(CoreServices& core, const std::string& project_id) {
  const bool keyless = core.box && !core.box->has_key();
  return "the stored settings of project " + project_id + " cannot be opened with this installation's key (" +
         (core.paths.install_dir() / storage::SECRET_KEY_NAME).string() + "): " +
         (keyless ? storage::missing_key_remedy()
                  : std::string("put the key file back and restart the core, or give every secret value anew"));
}

// Settings or answers that could not be read are written over only by a
// change that gives every secret of them anew: what the person typed then
// replaces them outright, and nothing unseen is lost.
void refuse_writing_over_unreadable(CoreServices& core, const projects::Project& project, const Json* settings,
                                    const std::optional<Json>& sections) {
  if (project.readable() || !project.plugin_id()) return;
  const std::string& plugin_id = *project.plugin_id();
  if (settings && project.settings_unreadable())
    for (const auto& field : settings_fields(core, plugin_id))
      if (field.is_secret() && !settings->contains(field.id)) throw HttpError(409, unreadable_detail(core, project.id()));
  if (!sections) return;
  for (const auto& section : project.unreadable_sections()) {
    if (!sections->contains(section)) continue;
    const Json& given = (*sections)[section];
    const auto secret_keys =
        core.remembered ? core.remembered->secrets_of(plugin_id, section) : std::vector<std::string>{};
    for (const auto& key : secret_keys)
      if (!given.contains(key)) throw HttpError(409, unreadable_detail(core, project.id()));
  }
}

// What a change of settings writes, and what the project then takes of a
// start frame. A stored secret the body leaves out stays: the shapes never
// show secret values, so a form sent back whole would otherwise erase them.
// A secret key the body names replaces the stored value. The stored text is
// read aside, and opened with the given settings sealed, on the body pool
// when anything of it is wide.
struct SealedChange {
  std::optional<std::string> sealed;
  // The sections the change names, sealed as they are stored.
  std::optional<projects::SealedSections> sealed_sections;
  std::size_t share = 0;
};

asio::awaitable<SealedChange> sealed_change(CoreServices& core, const projects::Project& before, const Json* settings,
                                            const projects::ProjectChange& change) {
  std::vector<std::string> left_out = settings ? secrets_left_out(core, before, *settings) : std::vector<std::string>{};
  std::optional<projects::StoredText> stored;
  if (!left_out.empty()) {
    auto read = [repository = core.projects, &stored, &id = before.id()](storage::Connection& db) {
      stored = repository->stored_settings_text(db, id);
    };
    auto reading = on_core_db_aside(core, std::move(read));
    co_await std::move(reading);
  }
  const bool wide = (settings && settings->size() >= WIDE_MEMBERS) || is_wide(before) ||
                    (stored && stored->text.size() >= background::JSON_ASIDE_FROM) ||
                    (change.sections && answer_members(*change.sections) >= WIDE_MEMBERS);
  auto seal = [repository = core.projects, settings, &before, &change, &left_out, &stored] {
    SealedChange made;
    // The sections as the change leaves them: each one it names replaced.
    Json sections = before.section_settings();
    if (change.sections) {
      for (const auto& [section, answers] : change.sections->items()) sections[section] = answers;
      made.sealed_sections = repository->sealed_sections(*change.sections);
    }
    const auto& sources = change.sources ? *change.sources : before.sources();
    if (!settings) {
      made.share = plugins::start_frame_share(before.settings(), sections, sources);
      return made;
    }
    Json carried = *settings;
    if (!left_out.empty() && stored) {
      const Json kept = repository->open_stored_settings(*stored, before.id());
      for (const auto& key : left_out)
        if (const auto found = kept.find(key); found != kept.end()) carried[key] = *found;
    }
    made.share = plugins::start_frame_share(carried, sections, sources);
    made.sealed = repository->sealed_settings(carried);
    return made;
  };
  if (wide) co_return co_await background::run_blocking(background::body_pool(), std::move(seal));
  co_return seal();
}

// `before` is the record as this change found it, read aside while the
// project's changes wait for this one. Every part of the body is checked
// first, then the whole change is written in one transaction: a refused
// change writes nothing, and a kill leaves it all or none of it. Settings
// given wide are carried and sealed off the loop, as at creation.
asio::awaitable<void> apply_changes(CoreServices& core, const projects::Project& before, const Json& body) {
  const std::string& id = before.id();
  projects::ProjectChange change;
  if (member(body, "name")) change.name = projects::checked_name(text_of(body, "name"));
  if (member(body, "sources")) change.sources = projects::checked_sources(text_list(body, "sources"));
  if (member(body, "tags")) change.tags = projects::clean_tags(text_list(body, "tags"));
  if (const Json* description = member(body, "description"))
    change.description = description->is_null() ? std::nullopt : std::optional(text_of(body, "description"));
  if (member(body, "plugin_id")) change.plugin_id = plugin_id_of(body);
  const bool has_settings = member(body, "settings") != nullptr;
  const bool has_sections = member(body, "section_settings") != nullptr;
  std::optional<Json> answered;
  // Answers many enough are copied, merged, sealed, remembered and freed
  // beside the loop.
  const bool wide_answers = has_sections && answer_members(*member(body, "section_settings")) >= WIDE_MEMBERS;
  const FreedAside free_answered{answered, wide_answers};
  const FreedAside free_sections{change.sections, wide_answers};
  const Json empty = Json::object();
  const Json* settings = nullptr;
  if (has_settings || has_sections) {
    if (has_sections) {
      auto read = [&body] { return section_values_of(body); };
      if (wide_answers)
        answered = co_await background::run_blocking(background::body_pool(), std::move(read));
      else
        answered = read();
    }
    if (has_settings) settings = given_settings(body) ? given_settings(body) : &empty;
    refuse_writing_over_unreadable(core, before, settings, answered);
    // The plugin the settings are stored for: the project's before any
    // switch this change makes.
    if (!before.plugin_id())
      throw projects::ProjectError("project " + projects::quoted_id(id) + " has no plugin to configure");
    projects::check_settings_shape(settings, answered);
    change.settings_plugin = *before.plugin_id();
    if (answered) {
      const auto secrets = stored_secrets(core, before, *answered);
      auto merge = [&before, &answered, &secrets] { return with_stored_answers(before, *answered, secrets); };
      if (wide_answers)
        change.sections = co_await background::run_blocking(background::body_pool(), std::move(merge));
      else
        change.sections = merge();
    }
  }
  // A project whose start frame could not carry what it keeps could never run.
  if (before.plugin_id() && (settings || answered || change.sources)) {
    auto sealing = sealed_change(core, before, settings, change);
    SealedChange sealed = co_await std::move(sealing);
    if (auto refused = plugins::start_frame_refusal(sealed.share)) throw HttpError(413, *refused);
    change.sealed_settings = std::move(sealed.sealed);
    change.sealed_sections = std::move(sealed.sealed_sections);
  }
  auto write = [repository = core.projects, &id, &change](storage::Connection& db) {
    repository->write_change(db, id, change);
  };
  auto writing = on_core_db_aside(core, std::move(write));
  co_await std::move(writing);
  // Told once for each part the body changed, as the parts were always told.
  const int parts = (change.name ? 1 : 0) + (change.sources ? 1 : 0) + (change.tags ? 1 : 0) +
                    (change.description ? 1 : 0) + (has_settings || has_sections ? 1 : 0) +
                    (change.plugin_id ? 1 : 0);
  for (int part = 0; part < parts; ++part) core.projects->updated(id);
  if (!has_settings && !has_sections) co_return;
  const std::string& plugin_id = change.settings_plugin;
  auto remembering = remember_aside(core, plugin_id, answered ? &*answered : nullptr, settings);
  co_await std::move(remembering);
}

asio::awaitable<Response> update_project(CoreServices& core, std::string project_id, const Json& body,
                                         std::string locale, int status) {
  // Changes of one project, and its deletion, go one after the other, each
  // on what the one before left: a change after a deletion finds no project.
  auto holding = core.project_work.hold(project_id);
  const auto work = co_await std::move(holding);
  // A change touches rows only: a row the core did not write may be changed.
  auto finding = stored_project_aside_or_404(core, project_id);
  projects::Project found = co_await std::move(finding);
  try {
    auto changing = apply_changes(core, found, body);
    co_await std::move(changing);
  } catch (const projects::UnknownProject&) {
    release_project(std::move(found));
    throw HttpError(404, "no project " + project_id);
  } catch (const projects::ProjectError& refused) {
    release_project(std::move(found));
    throw HttpError(400, refused.what());
  } catch (...) {
    release_project(std::move(found));
    throw;
  }
  release_project(std::move(found));
  auto reading = stored_project_aside_or_404(core, project_id);
  projects::Project project = co_await std::move(reading);
  ProjectShapeExtras extras;
  with_schema(extras, core, project, locale);
  auto shape = project_dict_but_settings(project, shape_sources(core), locale, extras);
  std::vector<Shaped> shaped;
  shaped.push_back({std::move(project), std::move(shape)});
  auto answering = answer_of(status, std::move(shaped), false);
  co_return co_await std::move(answering);
}

// Every path the project's registry recorded, whichever plugin wrote it: the
// destination may be shared, so only what the project wrote is its own. With
// the keys whose rows name a finished file.
struct Recorded {
  std::vector<std::string> paths;
  std::shared_ptr<const std::set<std::string>> keys_with_files;
};

Recorded downloaded_paths(CoreServices& core, const projects::Project& project) {
  const auto folder = project_folder(core, project);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return {};
  storage::Connection db = open_project_db_or_say_why(project, *folder);
  run::ProjectRegistry registry(db, project.plugin_id().value_or(""));
  auto recorded = registry.recorded_files();
  return {{std::make_move_iterator(recorded.paths.begin()), std::make_move_iterator(recorded.paths.end())},
          std::make_shared<const std::set<std::string>>(std::move(recorded.keys_with_files))};
}

// (files, bytes) of the recorded paths still standing as regular files.
// Blocking: for the pool.
std::pair<std::int64_t, std::int64_t> files_left(const fs::path& destination, const std::vector<std::string>& paths) {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::error_code unresolved;
  const fs::path root = fs::weakly_canonical(destination, unresolved);
  if (unresolved) return {count, bytes};
  for (const auto& relative : paths) {
    const auto path = cleanup::inside(root, relative);
    if (!path) continue;
    std::error_code ec;
    const auto status = fs::symlink_status(*path, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto size = fs::file_size(*path, ec);
    ++count;
    if (!ec) bytes += static_cast<std::int64_t>(size);
  }
  return {count, bytes};
}

bool has_live_run(CoreServices& core, const std::string& project_id) {
  if (!core.runs) return false;
  for (const auto& status : core.runs->live())
    if (status->project_id == project_id) return true;
  return false;
}

// Where a deleted project's ledger entries go: to its trash record, or
// nowhere where no record is kept (its files are the person's then).
ledger::Handover files_to_trash(const projects::Project& project, const trash::TrashRepository::CopyTerms& terms) {
  if (terms.limit && *terms.limit <= 0) return ledger::Handover{project.id(), ""};
  return ledger::Handover{project.id(), ledger::trashed_owner(terms.record_id)};
}

// The ledger's note of a handover written before the change it follows
// commits in core.db: a kill in between is settled at the next start by
// what core.db then says.
asio::awaitable<void> note_handover(CoreServices& core, const ledger::Handover& handover) {
  core.ledger->intend(handover);
  auto written = [files = core.ledger] { files->flush(); };
  co_await background::run_blocking(*core.pool, std::move(written));
}

// What the deleted project's trash record keeps for its partial files to be
// continued after a restore: read from the state folder, which goes with
// the deletion, once the files that go are gone. Beside the loop: the
// resume file of a wide project is big.
asio::awaitable<std::optional<std::string>> resume_entries_to_keep(CoreServices& core,
                                                                   const projects::Project& project) {
  const auto state_dir = plugin_state_dir(core, project.id(), project.plugin_id());
  if (!state_dir) co_return std::nullopt;
  auto read = [state_dir = *state_dir, destination = project.destination()]() -> std::optional<std::string> {
    try {
      return trash::kept_resume_entries(state_dir, destination);
    } catch (const std::exception& error) {
      logs::logger(ROUTES_LOGGER)->warn("the partial files of {} start over after a restore: {}", state_dir.string(),
                                        error.what());
      return std::nullopt;
    }
  };
  co_return co_await background::run_blocking(background::body_pool(), std::move(read));
}

// The project as a deletion found it, and what its trash record keeps of
// its settings and answers (none when they do not open): both made from the
// rows read once, on the body pool when they are wide.
struct ToDelete {
  projects::Project project;
  std::optional<trash::TrashRepository::SealedCopy> copy;
};

asio::awaitable<ToDelete> opened_for_deletion(CoreServices& core, projects::ProjectRows rows) {
  // Asked before the rows move into the work below.
  const bool wide = projects::wide_rows(rows);
  auto open = [repository = core.projects, trash = core.trash, box = core.box, rows = std::move(rows)]() mutable {
    std::optional<trash::TrashRepository::SealedCopy> copy;
    if (!box || box->has_key()) copy = trash->sealed_copy(rows);
    return ToDelete{repository->open_rows(std::move(rows)), std::move(copy)};
  };
  if (!wide) co_return open();
  co_return co_await background::run_blocking(background::body_pool(), std::move(open));
}

asio::awaitable<Json> delete_project(CoreServices& core, std::string project_id, bool files) {
  if (!core.projects->exists(project_id)) throw HttpError(404, "no project " + project_id);
  // A second deletion, or one beside a discard, a change or a cover being
  // stored, waits for that to end, then finds the project as it left it:
  // gone (404), or changed, or with the files the discard took already gone.
  auto holding = core.project_work.hold(project_id);
  const auto work = co_await std::move(holding);
  auto reading = stored_rows_aside_or_404(core, project_id);
  auto rows = co_await std::move(reading);
  auto opening = opened_for_deletion(core, std::move(rows));
  ToDelete found = co_await std::move(opening);
  projects::Project& project = found.project;
  const auto& copy = found.copy;
  if (has_live_run(core, project.id())) throw HttpError(409, "stop the run before deleting the project");
  // The trash copies what is stored and protects it again: settings that
  // cannot be opened, or a box that cannot protect, would leave a record
  // without them and then the project's rows would go. Refused before
  // anything changes.
  if (!project.readable() || (!copy && (!core.box || core.box->has_key())))
    throw HttpError(409, unreadable_detail(core, project.id()));
  if (core.box && !core.box->has_key())
    throw HttpError(409, "cannot keep a copy of project " + project.id() + " in the trash: the key file " +
                             (core.paths.install_dir() / storage::SECRET_KEY_NAME).string() +
                             " is missing; " + storage::missing_key_remedy());
  // Held from here to the end of the request, whichever way it ends: a start
  // while the files go would run a project that is about to vanish.
  run::DeletionHold hold;
  if (core.runs) {
    hold = core.runs->hold_for_deletion(project.id());
    core.runs->cancel_queued(project.id());
  }
  // The record's terms and the ledger's note of where the entries go come
  // first: either failing (a trash limit that cannot be read, files.db
  // refusing the write) refuses the deletion before any file is removed.
  const trash::TrashRepository::CopyTerms terms = core.trash->copy_terms();
  std::optional<ledger::Handover> handover;
  if (core.ledger) {
    handover = files_to_trash(project, terms);
    auto noting = note_handover(core, *handover);
    try {
      co_await std::move(noting);
    } catch (...) {
      core.ledger->call_off(*handover);
      throw;
    }
  }
  // core.db held by another program (a person's database browser, a
  // backup) past the busy time-out would refuse the record after the files
  // went: its write lock is taken once first, so that such a deletion is
  // refused, and says why, with nothing removed.
  {
    auto lock = [](storage::Connection& db) { const storage::Transaction taken(db); };
    auto locking = on_core_db_aside(core, std::move(lock));
    try {
      co_await std::move(locking);
    } catch (const std::exception& error) {
      if (handover) core.ledger->call_off(*handover);
      // A request given up on (its asker gone, the core stopping) is no
      // refusal of core.db's.
      if (background::is_cancellation(std::current_exception())) throw;
      throw core_db_refused(core, "project " + project.id() + " is not deleted", error);
    }
  }
  cleanup::Removal removal;
  std::vector<std::string> paths;
  // The copy kept and the rows gone in one commit: a kill at any moment
  // leaves the project or its record, never both and never neither.
  bool removed = false;
  std::exception_ptr untrashed;
  // Whether what failed was the record's own write: core.db, taken by
  // another program once the lock above was let go, may refuse it after
  // the files went.
  bool writing_record = false;
  std::optional<std::string> resume_entries;
  try {
    if (files) {
      // Read beside the loop: a project may hold a million rows.
      auto reading = background::run_blocking(*core.pool, [&core, &project] { return downloaded_paths(core, project); });
      Recorded recorded = co_await std::move(reading);
      paths = std::move(recorded.paths);
      // A project with no rows may still have files the ledger names: a
      // restored one, before its first run, has its partial files back.
      if (!paths.empty() || project.destination_created() || (core.ledger && core.ledger->holds(project.id()))) {
        auto removing = remove_project_files(core, project, paths, project.destination_created(), nullptr,
                                             std::move(recorded.keys_with_files));
        removal = co_await std::move(removing);
      }
    }
    if (!terms.limit || *terms.limit > 0) {
      auto keeping = resume_entries_to_keep(core, project);
      resume_entries = co_await std::move(keeping);
    }
    // Files an earlier deletion of the project removed before core.db
    // refused it went for this deletion all the same.
    const bool files_removed = removal.files_removed > 0 || core.files_removed_undeleted.contains(project.id());
    auto write = [trash = core.trash, &project, &copy, files_removed, &terms, &removed,
                  &resume_entries](storage::Connection& db) {
      removed = trash->write_deletion(db, project, *copy, files_removed, terms, resume_entries);
    };
    writing_record = true;
    auto writing = on_core_db_aside(core, std::move(write));
    co_await std::move(writing);
  } catch (...) {
    untrashed = std::current_exception();
  }
  if (handover && !(removed && !untrashed)) core.ledger->call_off(*handover);
  if (untrashed) {
    std::optional<HttpError> refused;
    if (writing_record && !background::is_cancellation(untrashed)) {
      try {
        std::rethrow_exception(untrashed);
      } catch (const std::exception& error) {
        if (storage::refused_for_now(error)) {
          const auto gone = removal.files_removed;
          std::string done;
          if (gone > 0)
            done = std::to_string(gone) + (gone == 1 ? " of its files was" : " of its files were") +
                   " removed, and the project counts the ones left";
          refused = core_db_refused(core, "project " + project.id() + " is not deleted", error, done);
        }
      } catch (...) {
      }
    }
    // The project stays, but files it counted are gone: its card must not go
    // on showing them, whenever core.db takes the count.
    if (removal.files_removed > 0) {
      core.files_removed_undeleted.insert(project.id());
      try {
        auto left = [destination = project.destination(), paths = std::move(paths)] {
          return files_left(destination, paths);
        };
        const auto [count, bytes] = co_await background::run_blocking(*core.pool, std::move(left));
        auto noting = note_files_after_removal(core, project.id(), count, bytes, !refused);
        co_await std::move(noting);
      } catch (const std::exception& e) {
        logs::logger(ROUTES_LOGGER)->warn("could not recount the files of project {}: {}", project.id(), e.what());
      }
    }
    if (refused) throw std::move(*refused);
    std::rethrow_exception(untrashed);
  }
  core.files_removed_undeleted.erase(project.id());
  if (removed) {
    core.trash->trashed(project.id(), terms);
    if (handover) core.ledger->hand_over(*handover);
  }
  core.projects->deleted(project.id(), removed);
  // Its runs left core.db with its rows; none is answered from memory either.
  if (core.runs) core.runs->forget_project(project.id());
  release_project(std::move(project));
  // The records over the ceiling go after, each in a commit of its own,
  // with nobody waiting for them, the answer included.
  try {
    evict_over_limit(core, terms.limit);
  } catch (const std::exception& e) {
    logs::logger(ROUTES_LOGGER)->warn("could not evict the oldest trash records: {}", e.what());
  }
  co_return Json{{"files_removed", removal.files_removed},
                 {"files_kept", removal.files_kept},
                 {"folder_removed", removal.folder_removed}};
}

// The most records the trash keeps, as the setting in force reads.
std::int64_t trash_limit(CoreServices& core) {
  constexpr std::int64_t fallback = 50;
  settings::SettingsStore* store = core.store ? core.store.get() : core.settings ? &core.settings->store() : nullptr;
  if (!store) return fallback;
  const Json stored = store->get(settings::CORE_OWNER, {"trash_limit"});
  const auto found = stored.find("trash_limit");
  if (found == stored.end()) return fallback;
  return trash::whole_number(*found).value_or(fallback);
}

// Read from the columns the answer shows, on a connection of its own: a
// listing opens no kept settings and makes no change wait.
asio::awaitable<Json> list_trash(CoreServices& core) {
  std::vector<trash::DeletedFields> found;
  auto read = [trash = core.trash, &found](storage::Connection& db) { found = trash->listed(db); };
  auto reading = on_core_db_reads(core, std::move(read));
  co_await std::move(reading);
  Json records = Json::array();
  for (auto& record : found)
    records.push_back(deleted_dict(DeletedFields{.id = std::move(record.id),
                                                 .name = std::move(record.name),
                                                 .destination = std::move(record.destination),
                                                 .plugin_id = std::move(record.plugin_id),
                                                 .sources = std::move(record.sources),
                                                 .tags = std::move(record.tags),
                                                 .files_removed = record.files_removed,
                                                 .deleted_at = std::move(record.deleted_at)}));
  co_return Json{{"trash", std::move(records)}, {"limit", trash_limit(core)}};
}

// On the lane, in the order of the other changes: freeing a wide record
// takes a while.
asio::awaitable<void> forget_deleted(CoreServices& core, std::string record_id) {
  bool forgotten = false;
  auto forget = [trash = core.trash, &record_id, &forgotten](storage::Connection& db) {
    forgotten = trash->forget(db, record_id);
  };
  try {
    auto forgetting = on_core_db_aside(core, std::move(forget));
    co_await std::move(forgetting);
  } catch (const std::exception& error) {
    if (!storage::refused_for_now(error)) throw;
    throw core_db_refused(core, "trash record " + record_id + " is not forgotten", error);
  }
  if (!forgotten) throw HttpError(404, "no trash record " + record_id);
  auto settling = drop_files_of_forgotten_records(core);
  co_await std::move(settling);
}

// The records there when asked, freed on the lane in short transactions,
// with other changes taking their turn between them.
asio::awaitable<void> empty_trash(CoreServices& core) {
  std::vector<std::string> ids;
  auto read = [trash = core.trash, &ids](storage::Connection& db) { ids = trash->record_ids(db); };
  auto reading = on_core_db_reads(core, std::move(read));
  co_await std::move(reading);
  constexpr std::chrono::milliseconds budget(40);
  std::size_t next = 0;
  std::exception_ptr cut_short;
  try {
    while (next < ids.size()) {
      auto forget = [trash = core.trash, &ids, &next, budget](storage::Connection& db) {
        next = trash->forget_some(db, ids, next, budget);
      };
      auto forgetting = on_core_db_aside(core, std::move(forget));
      co_await std::move(forgetting);
    }
  } catch (...) {
    cut_short = std::current_exception();
  }
  // The records forgotten before core.db refused the next ones are gone for
  // good: their files are the person's now, whatever happens to the rest.
  if (!cut_short || !background::is_cancellation(cut_short)) {
    auto settling = drop_files_of_forgotten_records(core);
    co_await std::move(settling);
  }
  if (!cut_short) co_return;
  try {
    std::rethrow_exception(cut_short);
  } catch (const std::exception& error) {
    if (background::is_cancellation(cut_short) || !storage::refused_for_now(error)) throw;
    throw core_db_refused(core, "the trash is not emptied", error,
                          next == 0 ? std::string()
                                    : std::to_string(next) + " of its " + std::to_string(ids.size()) +
                                          " records were forgotten");
  }
}

// Read aside, opened and sealed beside the loop, and written aside, as a
// creation is; the record goes in the commit that makes the project.
asio::awaitable<Response> restore_from_trash(CoreServices& core, std::string record_id, std::string locale,
                                             int status) {
  // A second restore of the record (a double click) waits for the first,
  // then finds no record; the commit's own check holds without it too.
  auto holding = core.project_work.hold("trash record " + record_id);
  const auto work = co_await std::move(holding);
  trash::TrashRepository::StoredRecord stored;
  auto read = [trash = core.trash, &stored, &record_id](storage::Connection& db) {
    stored = trash->stored_record(db, record_id);
  };
  try {
    auto reading = on_core_db_aside(core, std::move(read));
    co_await std::move(reading);
  } catch (const trash::UnknownRecord&) {
    throw HttpError(404, "no trash record " + record_id);
  }
  const bool wide = stored.settings.size() >= background::JSON_ASIDE_FROM ||
                    (stored.section_settings && stored.section_settings->size() >= background::JSON_ASIDE_FROM);
  auto open = [trash = core.trash, &stored] { return trash->restoring(stored); };
  trash::TrashRepository::Restoring restoring;
  if (wide)
    restoring = co_await background::run_blocking(background::body_pool(), std::move(open));
  else
    restoring = open();
  std::optional<std::string> resume_entries = std::move(stored.resume_entries);
  stored = {};
  // Whatever the restore comes to, the record's answers are freed beside
  // the loop: freeing a wide one takes as long as opening it.
  auto release = [&restoring, wide] {
    if (restoring.input.settings) background::release_aside(std::move(*restoring.input.settings));
    if (wide && restoring.input.section_settings)
      background::release_aside(std::move(*restoring.input.section_settings));
  };
  const projects::CheckedProject checked = [&] {
    try {
      return core.projects->check_new(restoring.input);
    } catch (const projects::ProjectError& refused) {
      release();
      throw HttpError(400, refused.what());
    }
  }();
  const Json empty = Json::object();
  const Json& settings = restoring.input.settings ? *restoring.input.settings : empty;
  const Json& sections = restoring.input.section_settings ? *restoring.input.section_settings : empty;
  // Measured and sealed beside the loop, the answers too, when anything is wide.
  struct Sealed {
    std::string settings;
    std::optional<projects::SealedSections> sections;
    std::size_t share = 0;
  };
  auto seal = [repository = core.projects, &settings, &sections, &checked, plugin = restoring.input.plugin_id] {
    Sealed made{repository->sealed_settings(settings), std::nullopt,
                plugins::start_frame_share(settings, sections, checked.sources)};
    if (plugin && !sections.empty()) made.sections = repository->sealed_sections(sections);
    return made;
  };
  Sealed made;
  if (wide || settings.size() >= WIDE_MEMBERS)
    made = co_await background::run_blocking(background::body_pool(), std::move(seal));
  else
    made = seal();
  // A project whose start frame could not carry what it keeps could never run.
  if (restoring.input.plugin_id)
    if (auto refused = plugins::start_frame_refusal(made.share)) {
      release();
      throw HttpError(413, *refused);
    }
  // The new project's changes and its deletion wait until the restore is
  // whole, its partial files' resume entries written after its commit too.
  auto holding_new = core.project_work.hold(checked.id);
  const auto new_work = co_await std::move(holding_new);
  auto write = [trash = core.trash, &restoring, &checked, &made](storage::Connection& db) {
    trash->write_restored(db, restoring, checked, made.settings, made.sections ? &*made.sections : nullptr);
  };
  // The record's files go to the new project: the handover noted before
  // the new project commits.
  std::optional<ledger::Handover> handover;
  try {
    if (core.ledger) {
      handover = ledger::Handover{ledger::trashed_owner(record_id), checked.id};
      auto noting = note_handover(core, *handover);
      co_await std::move(noting);
    }
    auto writing = on_core_db_aside(core, std::move(write));
    co_await std::move(writing);
  } catch (...) {
    if (handover) core.ledger->call_off(*handover);
    release();
    try {
      throw;
    } catch (const trash::UnknownRecord&) {
      throw HttpError(404, "no trash record " + record_id);
    } catch (const std::exception& error) {
      if (!storage::refused_for_now(error)) throw;
      throw core_db_refused(core, "trash record " + record_id + " is not restored", error);
    }
  }
  // The partial files the record kept go on where they stood at the
  // project's next run: written before anyone hears of the project, so
  // that no run of it starts without them. A kill before this leaves them
  // to start over, as a record that kept none does.
  if (resume_entries) {
    if (const auto state_dir = plugin_state_dir(core, checked.id, restoring.input.plugin_id)) {
      auto give_back = [state_dir = *state_dir, destination = restoring.input.destination.value_or(fs::path()),
                        text = std::move(*resume_entries)] {
        trash::give_back_resume_entries(state_dir, destination, text);
      };
      try {
        co_await background::run_blocking(background::body_pool(), std::move(give_back));
      } catch (const std::exception& error) {
        logs::logger(ROUTES_LOGGER)->warn("the partial files of project {} start over: {}", checked.id, error.what());
      }
    }
  }
  core.trash->restored(restoring, checked.id);
  if (handover) core.ledger->hand_over(*handover);
  release();
  auto opening = stored_project_aside_or_404(core, checked.id);
  projects::Project project = co_await std::move(opening);
  ProjectShapeExtras extras;
  with_schema(extras, core, project, locale);
  auto warned = warnings(core, project);
  extras.warnings = co_await std::move(warned);
  auto shape = project_dict_but_settings(project, shape_sources(core), locale, extras);
  std::vector<Shaped> shaped;
  shaped.push_back({std::move(project), std::move(shape)});
  auto answering = answer_of(status, std::move(shaped), false);
  co_return co_await std::move(answering);
}

}  // namespace

void add_project_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["stream_events"] = [services](Call& call) -> asio::awaitable<Reply> {
    CoreServices& core = services();
    co_return event_stream(core.events, core.plugins, call.text("locale"));
  };

  handlers["list_projects"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto listing = list_projects(services(), call.text("locale"), call.status);
    co_return co_await std::move(listing);
  };
  handlers["get_project"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto reading = get_project(services(), call.text("project_id"), call.text("locale"), call.status);
    co_return co_await std::move(reading);
  };
  handlers["create_project"] = [services](Call& call) -> asio::awaitable<Reply> {
    const auto loop = co_await asio::this_coro::executor;
    auto creating = create_project(services(), *call.body, call.text("locale"), loop, call.status);
    co_return co_await std::move(creating);
  };
  handlers["update_project"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto updating = update_project(services(), call.text("project_id"), *call.body, call.text("locale"), call.status);
    co_return co_await std::move(updating);
  };
  handlers["delete_project"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::string project_id = call.text("project_id");
    auto deleting = delete_project(services(), std::move(project_id), call.boolean("files"));
    co_return co_await std::move(deleting);
  };
  handlers["list_trash"] = [services](Call&) -> asio::awaitable<Reply> {
    auto listing = list_trash(services());
    co_return co_await std::move(listing);
  };
  handlers["forget_deleted"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto forgetting = forget_deleted(services(), call.text("record_id"));
    co_await std::move(forgetting);
    co_return Json(nullptr);
  };
  handlers["empty_trash"] = [services](Call&) -> asio::awaitable<Reply> {
    auto emptying = empty_trash(services());
    co_await std::move(emptying);
    co_return Json(nullptr);
  };
  handlers["restore_from_trash"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto restoring = restore_from_trash(services(), call.text("record_id"), call.text("locale"), call.status);
    co_return co_await std::move(restoring);
  };
}

}  // namespace ks_core::api
