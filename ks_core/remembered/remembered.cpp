/*
 * Reads and upserts three SQLite tables: answers per plugin and section, chosen settings per
 * plugin, and one row per host. Answers are merged in memory over what is held, then sealed before
 * they are written; the list of secret keys beside them stays plain JSON, so it can be read
 * without opening the answers. That list is shared state: it decides which held answers are filled
 * in again and which answers the host rows leave out. A host row is filtered when it is made and
 * again when it is shown, so secret keys have to be remembered before the host row that must omit
 * them.
 */
#include "ks_core/remembered/remembered.hpp"

#include <algorithm>

#include "ks_core/logs.hpp"
#include "ks_core/settings/values.hpp"

namespace ks_core::remembered {

namespace {

// `what` names the column in the error, so a bad row can be traced to its table. An array or a
// bare number is refused here, which lets callers walk the members without checking again.
Json object_from(std::string_view text, std::string_view what) {
  Json value = ks_sdk::read_json(text);
  if (!value.is_object()) throw ks_sdk::JsonError(std::string(what) + " is not a JSON object", 0);
  return value;
}

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// ---- remembered answers ----------------------------------------------------

RememberedAnswers::RememberedAnswers(storage::Connection& db, const storage::SecretBox& box) : db_(db), box_(box) {}

// A null `only` means every section of the plugin; otherwise its member names act as a set and
// their values are ignored. Nothing is opened here, so the rows can be handed to another thread
// for that.
std::vector<RememberedAnswers::StoredRow> RememberedAnswers::stored(storage::Connection& db,
                                                                    const std::string& plugin_id,
                                                                    const Json* only) const {
  SQLite::Statement query = db.prepare("SELECT section_id, settings, secrets FROM remembered_answer WHERE plugin_id = ?");
  query.bind(1, plugin_id);
  std::vector<StoredRow> out;
  while (query.executeStep()) {
    // The section is fetched first so that the test below can skip a row before its two texts are
    // copied.
    std::string section = query.getColumn("section_id").getString();
    // Answers of another section, however wide, are not read.
    if (only && !only->contains(section)) continue;
    out.push_back({std::move(section), query.getColumn("settings").getString(), query.getColumn("secrets").getString()});
  }
  return out;
}

// Turns stored texts into answers and secret keys, without touching the database. Only an
// unreadable seal is tolerated, row by row; a secrets list that is not an array throws and ends
// the whole call.
std::map<std::string, RememberedAnswers::Held> RememberedAnswers::opened(const std::string& plugin_id,
                                                                          const std::vector<StoredRow>& stored) const {
  std::map<std::string, Held> out;
  for (const StoredRow& row : stored) {
    Held held;
    try {
      held.answers = object_from(box_.open(row.settings, ANSWERS_COLUMN), ANSWERS_COLUMN);
    } catch (const storage::SecretUnreadable& error) {
      logs::logger(LOGGER)->warn("a protected text cannot be opened and is left as it is: {} (plugin {}, section {}): {}",
                                 ANSWERS_COLUMN, plugin_id, row.section, error.what());
      // The row stays in the result with empty answers instead of being dropped: remember_in() has
      // to tell "held but unreadable" from "not held", since it writes a fresh row for the latter.
      held.readable = false;
    }
    const Json secrets = ks_sdk::read_json(row.secrets);
    if (!secrets.is_array()) throw ks_sdk::JsonError("remembered_answer.secrets is not a JSON array", 0);
    // An entry that is not a string is kept as its JSON text, so a stored 7 becomes the key "7"
    // and does not throw.
    for (const auto& key : secrets) held.secrets.push_back(key.is_string() ? key.get<std::string>() : key.dump());
    out.emplace(row.section, std::move(held));
  }
  return out;
}

std::map<std::string, RememberedAnswers::Held> RememberedAnswers::rows(storage::Connection& db,
                                                                        const std::string& plugin_id,
                                                                        const Json* only) const {
  return opened(plugin_id, stored(db, plugin_id, only));
}

std::vector<RememberedAnswers::StoredRow> RememberedAnswers::stored_rows(storage::Connection& db,
                                                                         const std::string& plugin_id,
                                                                         const Json& sections) const {
  // An empty request has to end here. It asks for no section, whereas the null pointer stored()
  // also accepts would ask for all of them.
  if (!sections.is_object() || sections.empty()) return {};
  return stored(db, plugin_id, &sections);
}

Json RememberedAnswers::all_for(const std::string& plugin_id) {
  Json out = Json::object();
  // Sections whose answers cannot be opened are left out entirely, so a caller cannot tell them
  // from sections never remembered.
  for (auto& [section, held] : rows(db_, plugin_id))
    if (held.readable) out[section] = std::move(held.answers);
  return out;
}

std::vector<std::string> RememberedAnswers::secrets_of(const std::string& plugin_id, const std::string& section_id) {
  // The keys alone: the answers beside them, however wide, are not opened.
  SQLite::Statement query =
      db_.prepare("SELECT secrets FROM remembered_answer WHERE plugin_id = ? AND section_id = ?");
  query.bind(1, plugin_id);
  query.bind(2, section_id);
  std::vector<std::string> out;
  // No row gives an empty list, the same result as a row that lists no secret keys.
  if (!query.executeStep()) return out;
  const Json secrets = ks_sdk::read_json(query.getColumn("secrets").getString());
  if (!secrets.is_array()) throw ks_sdk::JsonError("remembered_answer.secrets is not a JSON array", 0);
  for (const auto& key : secrets) out.push_back(key.is_string() ? key.get<std::string>() : key.dump());
  return out;
}

SecretKeys RememberedAnswers::secrets_of(const std::string& plugin_id) {
  SQLite::Statement query = db_.prepare("SELECT section_id, secrets FROM remembered_answer WHERE plugin_id = ?");
  query.bind(1, plugin_id);
  SecretKeys out;
  while (query.executeStep()) {
    const Json secrets = ks_sdk::read_json(query.getColumn("secrets").getString());
    if (!secrets.is_array()) throw ks_sdk::JsonError("remembered_answer.secrets is not a JSON array", 0);
    // Indexing creates the entry before any key is added, so a section with an empty list still
    // appears in the result.
    auto& keys = out[query.getColumn("section_id").getString()];
    for (const auto& key : secrets) keys.push_back(key.is_string() ? key.get<std::string>() : key.dump());
  }
  return out;
}

void RememberedAnswers::remember(const std::string& plugin_id, const Json& sections,
                                 const std::optional<SecretKeys>& secrets) {
  remember_in(db_, plugin_id, sections, secrets);
}

// Reads the held rows, merges in memory, then upserts section by section. No transaction is opened
// here: if a later section throws, the earlier ones stay written unless the caller holds a
// transaction around the call.
void RememberedAnswers::remember_in(storage::Connection& db, const std::string& plugin_id, const Json& sections,
                                    const std::optional<SecretKeys>& secrets) const {
  // Only the sections this visits are opened.
  Json visited = Json::object();
  if (sections.is_object())
    for (const auto& [section, answers] : sections.items()) visited[section] = nullptr;
  if (secrets)
    for (const auto& [section, keys] : *secrets) visited[section] = nullptr;
  const auto held = rows(db, plugin_id, &visited);
  // The sections with answers come first, then those that only have secret keys to mark, so no
  // section is written twice.
  std::vector<std::string> visit;
  if (sections.is_object())
    for (const auto& [section, answers] : sections.items()) visit.push_back(section);
  if (secrets)
    for (const auto& [section, keys] : *secrets)
      if (!contains(visit, section)) visit.push_back(section);

  SQLite::Statement upsert = db.prepare(
      "INSERT INTO remembered_answer (plugin_id, section_id, settings, secrets) VALUES (?,?,?,?) "
      "ON CONFLICT(plugin_id, section_id) DO UPDATE SET settings = excluded.settings, secrets = excluded.secrets");
  for (const auto& section : visit) {
    const auto it = held.find(section);
    // A merge over answers that cannot be read would write over them.
    if (it != held.end() && !it->second.readable) continue;
    // Starts from the held answers, so keys not sent survive: {"a":1,"b":2} merged with {"b":3}
    // gives {"a":1,"b":3}. A null that is sent is stored as a value; it does not remove the key.
    Json merged = it == held.end() ? Json::object() : it->second.answers;
    const std::vector<std::string> held_keys = it == held.end() ? std::vector<std::string>{} : it->second.secrets;
    if (sections.is_object() && sections.contains(section) && sections[section].is_object())
      for (const auto& [key, value] : sections[section].items()) merged[key] = value;
    std::vector<std::string> marked = held_keys;
    if (secrets)
      if (const auto named = secrets->find(section); named != secrets->end())
        marked.insert(marked.end(), named->second.begin(), named->second.end());
    // With neither an answer nor a secret key there is nothing worth a row, so merely naming an
    // empty section does not create one.
    if (merged.empty() && marked.empty()) continue;
    // std::unique drops only neighbouring duplicates, so the sort must come first. Held ["pw"]
    // plus named ["token","pw"] ends as ["pw","token"].
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    upsert.bind(1, plugin_id);
    upsert.bind(2, section);
    // Sealed under the same column name that opened() passes to open(); the two have to stay the
    // same constant.
    upsert.bind(3, box_.seal(ks_sdk::write_json(merged), ANSWERS_COLUMN));
    upsert.bind(4, ks_sdk::write_json(Json(marked)));
    upsert.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // section depends on this.
    upsert.reset();
  }
}

Json RememberedAnswers::fill_in(const std::string& plugin_id, const Json& sections) {
  return fill_in_from(plugin_id, stored_rows(db_, plugin_id, sections), sections);
}

// Works from the rows alone and uses no connection. With "pw" marked secret and
// {"user":"a","pw":"x"} held, a caller's {"user":"b"} becomes {"user":"b","pw":"x"}: the held
// "user" is not secret and so is not brought back.
Json RememberedAnswers::fill_in_from(const std::string& plugin_id, const std::vector<StoredRow>& stored,
                                     const Json& sections) const {
  Json out = Json::object();
  if (!sections.is_object() || sections.empty()) return out;
  const auto held = opened(plugin_id, stored);
  for (const auto& [section, answers] : sections.items()) {
    Json copy = answers;
    // Presence decides, not the value: a key sent as null stays null. An unreadable row has empty
    // answers here, so it fills in nothing.
    if (const auto it = held.find(section); it != held.end() && copy.is_object())
      for (const auto& key : it->second.secrets)
        if (!copy.contains(key) && it->second.answers.contains(key)) copy[key] = it->second.answers[key];
    // Tested after the filling, so a section sent empty is still returned when a held secret has
    // been put into it.
    if (!copy.empty()) out[section] = std::move(copy);
  }
  return out;
}

// ---- remembered settings ---------------------------------------------------

std::set<std::string> rememberable(const Fields& fields) {
  std::set<std::string> ids;
  for (const auto& field : fields)
    if (field.remember && !field.is_secret()) ids.insert(field.id);
  return ids;
}

RememberedSettings::RememberedSettings(storage::Connection& db) : db_(db) {}

Json RememberedSettings::held(const std::string& plugin_id) {
  SQLite::Statement query = db_.prepare("SELECT settings FROM remembered_setting WHERE plugin_id = ?");
  query.bind(1, plugin_id);
  // A plugin with no row reads as an empty object, so remember() can merge into it and offered()
  // can walk it without a special case.
  if (!query.executeStep()) return Json::object();
  return object_from(query.getColumn("settings").getString(), "remembered_setting.settings");
}

// Stores only departures from the defaults, so a default that changes in a later manifest still
// reaches projects whose user never chose otherwise. Both ways of gathering below pick the same
// keys and values.
void RememberedSettings::remember(const std::string& plugin_id, const Fields& fields, const Json& values) {
  const auto allowed = rememberable(fields);
  if (allowed.empty()) return;
  std::map<std::string, Json> defaults;
  // emplace() keeps the first entry, so if two fields share an id, the default of the first one
  // counts. Every key chosen below is a field id and is therefore found here.
  for (const auto& field : fields) defaults.emplace(field.id, field.default_);
  std::vector<std::pair<std::string, Json>> chosen;
  // Picks the cheaper walk. With 10 fields, up to 40 members are walked one by one; from 41 on,
  // the fields are looked up in the values instead.
  if (values.is_object() && values.size() <= 4 * fields.size()) {
    for (const auto& [key, value] : values.items())
      if (allowed.contains(key)) chosen.emplace_back(key, value);
  } else if (values.is_object()) {
    // Settings far wider than the fields: each field looked up in them, in
    // the order they are declared, rather than every member in the fields.
    for (const auto& field : fields)
      if (allowed.contains(field.id))
        if (const auto found = values.find(field.id); found != values.end()) chosen.emplace_back(field.id, *found);
  }
  // Nothing rememberable was sent, so the held row is neither read nor rewritten.
  if (chosen.empty()) return;
  Json kept = held(plugin_id);
  for (const auto& [key, value] : chosen) {
    // With a default of 5, sending 5 removes the key and sending 7 stores 7. When the last key
    // goes, the row remains with an empty object.
    if (settings::same_value(value, defaults[key])) kept.erase(key);
    else kept[key] = value;
  }
  SQLite::Statement upsert = db_.prepare(
      "INSERT INTO remembered_setting (plugin_id, settings) VALUES (?, ?) "
      "ON CONFLICT(plugin_id) DO UPDATE SET settings = excluded.settings");
  upsert.bind(1, plugin_id);
  upsert.bind(2, ks_sdk::write_json(kept));
  upsert.exec();
}

// Filters by the fields as passed now, not as they were when stored: a key whose field has since
// become secret, lost its `remember` mark or vanished stays in the row but is not offered.
Json RememberedSettings::offered(const std::string& plugin_id, const Fields& fields) {
  const auto allowed = rememberable(fields);
  Json out = Json::object();
  const Json stored = held(plugin_id);
  for (const auto& [key, value] : stored.items())
    if (allowed.contains(key)) out[key] = value;
  return out;
}

// ---- domain memory ---------------------------------------------------------

DomainMemory::DomainMemory(storage::Connection& db, RememberedAnswers& answers, SchemaLookup schemas)
    : db_(db), answers_(answers), schemas_(std::move(schemas)) {}

std::vector<std::string> DomainMemory::secret_fields(const std::string& plugin_id) const {
  std::vector<std::string> out;
  // Without a schema lookup no field counts as secret, and settings are then kept whole.
  if (!schemas_) return out;
  for (const auto& field : schemas_(plugin_id))
    if (field.is_secret()) out.push_back(field.id);
  return out;
}

namespace {

// Settings that are not an object become an empty one, so the result can always be written and
// later read back as an object. Erasing an id that is absent does nothing.
Json without_fields(const Json& settings, const std::vector<std::string>& fields) {
  Json out = settings.is_object() ? settings : Json::object();
  for (const auto& id : fields) out.erase(id);
  return out;
}

}  // namespace

Json DomainMemory::without_secrets(const std::string& plugin_id, const Json& settings) const {
  return without_fields(settings, secret_fields(plugin_id));
}

std::string DomainMemory::kept_settings(const Json& settings, const std::vector<std::string>& secret_fields) {
  // Nothing to leave out: written from the settings as they are, uncopied.
  if (settings.is_object() && secret_fields.empty()) return ks_sdk::write_json(settings);
  // Settings that are not an object also come this way when there are no secret fields, and are
  // kept as an empty object.
  return ks_sdk::write_json(without_fields(settings, secret_fields));
}

// With "pw" listed for "login", {"login":{"user":"a","pw":"x"}} becomes {"login":{"user":"a"}}. A
// section keeps its entry even when nothing is left in it, so the order still shows that it was
// there.
Json DomainMemory::without_secret_answers(const Json& sections, const SecretKeys& secret_answers) {
  Json out = Json::object();
  if (!sections.is_object()) return out;
  // A named object for the reference below to bind to, so that neither branch copies a list.
  static const std::vector<std::string> NONE;
  for (const auto& [section, answers] : sections.items()) {
    const auto named = secret_answers.find(section);
    const auto& secret = named == secret_answers.end() ? NONE : named->second;
    Json kept = Json::object();
    if (answers.is_object())
      for (const auto& [key, value] : answers.items())
        if (!contains(secret, key)) kept[key] = value;
    out[section] = std::move(kept);
  }
  return out;
}

void DomainMemory::remember(const std::optional<std::string>& host, const std::string& plugin_id,
                            const Json& settings, const Json& section_settings) {
  // Checked before the schema is asked for, as without a host there is no row to key;
  // remember_kept() checks again because it can be called directly.
  if (!host) return;
  remember_kept(host, plugin_id, kept_settings(settings, secret_fields(plugin_id)), section_settings);
}

void DomainMemory::remember_kept(const std::optional<std::string>& host, const std::string& plugin_id,
                                 const std::string& kept_settings, const Json& section_settings) {
  if (!host) return;
  kept_row(*host, plugin_id, kept_settings, section_settings).write(db_);
}

// Looks up the secret answer keys through `answers_`, and so uses that object's connection. The
// static overload takes them ready-made and touches no database.
DomainMemory::KeptRow DomainMemory::kept_row(std::string host, std::string plugin_id, std::string kept_settings,
                                             const Json& section_settings) {
  // The list as it stands at this moment: a secret key not yet passed to
  // RememberedAnswers::remember() is not in it, and its answer would go into the row as plain
  // JSON.
  const SecretKeys secret_answers = answers_.secrets_of(plugin_id);
  return kept_row(std::move(host), std::move(plugin_id), std::move(kept_settings), section_settings, secret_answers);
}

DomainMemory::KeptRow DomainMemory::kept_row(std::string host, std::string plugin_id, std::string kept_settings,
                                             const Json& section_settings, const SecretKeys& secret_answers) {
  std::string sections = ks_sdk::write_json(without_secret_answers(section_settings, secret_answers));
  return KeptRow{std::move(host), std::move(plugin_id), std::move(kept_settings), std::move(sections)};
}

// The conflict is on the host alone, so a site has one row, and choosing another plugin for it
// replaces the earlier plugin's choice.
void DomainMemory::KeptRow::write(storage::Connection& connection) const {
  SQLite::Statement upsert = connection.prepare(
      "INSERT INTO domain_choice (host, plugin_id, settings, section_settings) VALUES (?,?,?,?) "
      "ON CONFLICT(host) DO UPDATE SET plugin_id = excluded.plugin_id, settings = excluded.settings, "
      "section_settings = excluded.section_settings");
  upsert.bind(1, host);
  upsert.bind(2, plugin_id);
  // Binds the member's own memory instead of a copy, as this text may be large. The string must
  // stay alive and unchanged until the statement has run, which holds here because the statement
  // is local to this const method.
  upsert.bindNoCopy(3, settings);
  upsert.bind(4, section_settings);
  upsert.exec();
}

std::optional<Json> DomainMemory::for_host(const std::optional<std::string>& host) {
  // The row has to come first, as it alone says which plugin's secrets apply.
  const auto choice = choice_of(db_, host);
  if (!choice) return std::nullopt;
  return shown(*choice, secrets_for(choice->plugin_id));
}

std::optional<DomainMemory::Choice> DomainMemory::choice_of(storage::Connection& connection,
                                                            const std::optional<std::string>& host) {
  // A missing host and a host without a row both give no choice, so callers handle one case.
  if (!host) return std::nullopt;
  SQLite::Statement query =
      connection.prepare("SELECT plugin_id, settings, section_settings FROM domain_choice WHERE host = ?");
  query.bind(1, *host);
  if (!query.executeStep()) return std::nullopt;
  return Choice{query.getColumn("plugin_id").getString(), query.getColumn("settings").getString(),
                query.getColumn("section_settings").getString()};
}

DomainMemory::Secrets DomainMemory::secrets_for(const std::string& plugin_id) {
  return Secrets{secret_fields(plugin_id), answers_.secrets_of(plugin_id)};
}

// Pure work on its arguments, which is what allows any thread. It throws when either stored text
// is not a JSON object.
Json DomainMemory::shown(const Choice& choice, const Secrets& secrets) {
  const Json settings = object_from(choice.settings, "domain_choice.settings");
  const Json sections = object_from(choice.section_settings, "domain_choice.section_settings");
  Json out = Json::object();
  out["plugin_id"] = choice.plugin_id;
  // Filtered again although the row was filtered when it was made: a field may have been marked
  // secret since, and the stored text is not rewritten for that.
  out["settings"] = without_fields(settings, secrets.fields);
  Json kept_sections = Json::object();
  for (const auto& [section, answers] : sections.items()) {
    const auto named = secrets.answers.find(section);
    const std::vector<std::string> none;
    // Both branches are const vectors with names, so this binds by reference without copying the
    // key list.
    const auto& secret = named == secrets.answers.end() ? none : named->second;
    Json kept = Json::object();
    if (answers.is_object())
      for (const auto& [key, value] : answers.items())
        if (!contains(secret, key)) kept[key] = value;
    kept_sections[section] = std::move(kept);
  }
  out["section_settings"] = std::move(kept_sections);
  return out;
}

}  // namespace ks_core::remembered
