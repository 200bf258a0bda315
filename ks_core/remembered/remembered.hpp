#pragma once
// The installation's memories that start the next project: the last answers
// per plugin and section (secret ones held back and filled in again), the last
// choices among a plugin's own settings, and a site's whole last order. They
// are copies: none reaches back into an existing project, none announces.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/projects/repository.hpp"
#include "ks_core/sources/sources.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/secretbox.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::remembered {

using ks_sdk::Json;
using projects::Fields;
using projects::SchemaLookup;
// The site key of an address: the memory of a site is keyed by it.
using sources::host_of;

inline constexpr std::string_view LOGGER = "ks_core.remembered";
inline constexpr std::string_view ANSWERS_COLUMN = "remembered_answer.settings";

// Section id to the ids of the fields the plugin's schema marks secret.
using SecretKeys = std::map<std::string, std::vector<std::string>>;

class RememberedAnswers {
 public:
  RememberedAnswers(storage::Connection& db, const storage::SecretBox& box);

  // Section id to field id to answer, secret answers included: a caller that
  // shows them to a browser withholds them itself.
  Json all_for(const std::string& plugin_id);
  std::vector<std::string> secrets_of(const std::string& plugin_id, const std::string& section_id);
  // The same for every section held, none of their answers opened.
  SecretKeys secrets_of(const std::string& plugin_id);
  // Merges `sections` key by key over what is held; secret-key lists only grow.
  void remember(const std::string& plugin_id, const Json& sections, const std::optional<SecretKeys>& secrets = {});
  // The same on a connection of any thread (the lane of the core's changes),
  // for answers too wide to merge and seal on the loop.
  void remember_in(storage::Connection& db, const std::string& plugin_id, const Json& sections,
                   const std::optional<SecretKeys>& secrets = {}) const;
  // The caller's sections with held secret answers put back where a listed key
  // is absent; never adds a section; leaves out sections that stay empty.
  Json fill_in(const std::string& plugin_id, const Json& sections);
  // fill_in() in two halves, for answers too wide to open on the loop: the
  // rows of the sections `sections` names, as stored, read on a connection's
  // own thread; then opened and filled in on any thread.
  struct StoredRow {
    std::string section;
    std::string settings;
    std::string secrets;
  };
  std::vector<StoredRow> stored_rows(storage::Connection& db, const std::string& plugin_id, const Json& sections) const;
  Json fill_in_from(const std::string& plugin_id, const std::vector<StoredRow>& stored, const Json& sections) const;
  // The same memory over another connection to the same file, used on that
  // connection's thread (the lane the core's changes are written on).
  RememberedAnswers on(storage::Connection& other) const { return RememberedAnswers(other, box_); }

 private:
  struct Held {
    Json answers = Json::object();
    std::vector<std::string> secrets;
    // False when the answers are protected with a key not held now: they are
    // neither handed out nor written over.
    bool readable = true;
  };
  // Of every section, or of those `only` names as members.
  std::map<std::string, Held> rows(storage::Connection& db, const std::string& plugin_id,
                                   const Json* only = nullptr) const;
  std::vector<StoredRow> stored(storage::Connection& db, const std::string& plugin_id, const Json* only) const;
  std::map<std::string, Held> opened(const std::string& plugin_id, const std::vector<StoredRow>& stored) const;

  storage::Connection& db_;
  const storage::SecretBox& box_;
};

// The ids of fields whose last answer may start the next project: `remember`
// true and not secret.
std::set<std::string> rememberable(const Fields& fields);

class RememberedSettings {
 public:
  explicit RememberedSettings(storage::Connection& db);
  // A value equal to the field's default removes its key; keys not sent stay.
  void remember(const std::string& plugin_id, const Fields& fields, const Json& values);
  // What a new project of the plugin starts from, as the manifest stands today.
  Json offered(const std::string& plugin_id, const Fields& fields);
  // The same memory over another connection to the same file, used on that
  // connection's thread.
  RememberedSettings on(storage::Connection& other) const { return RememberedSettings(other); }

 private:
  Json held(const std::string& plugin_id);
  storage::Connection& db_;
};

class DomainMemory {
 public:
  // `schemas` names the plugin's secret project-settings fields, which are
  // never kept; without it every value is kept but those `answers` lists.
  DomainMemory(storage::Connection& db, RememberedAnswers& answers, SchemaLookup schemas = {});
  // Replaces the host's row whole; keeps no secret.
  void remember(const std::optional<std::string>& host, const std::string& plugin_id, const Json& settings,
                const Json& section_settings);
  // remember() in two halves, for settings too wide to copy where the
  // database is: the text it keeps of them, made on any thread from the
  // plugin's secret fields named beforehand, and the row written with it.
  std::vector<std::string> secret_fields(const std::string& plugin_id) const;
  static std::string kept_settings(const Json& settings, const std::vector<std::string>& secret_fields);
  void remember_kept(const std::optional<std::string>& host, const std::string& plugin_id,
                     const std::string& kept_settings, const Json& section_settings);
  // The row remember_kept() writes, made here, and written by write() on a
  // connection of any thread: for settings whose text is too big to write
  // where the database is.
  struct KeptRow {
    std::string host;
    std::string plugin_id;
    std::string settings;
    std::string section_settings;
    void write(storage::Connection& connection) const;
  };
  KeptRow kept_row(std::string host, std::string plugin_id, std::string kept_settings, const Json& section_settings);
  // The same on any thread, the plugin's secret answers named beforehand
  // (RememberedAnswers::secrets_of()).
  static KeptRow kept_row(std::string host, std::string plugin_id, std::string kept_settings,
                          const Json& section_settings, const SecretKeys& secret_answers);
  // {"plugin_id", "settings", "section_settings"}, or none; what became secret
  // since the row was written is withheld.
  std::optional<Json> for_host(const std::optional<std::string>& host);
  // for_host() in three parts, for a row too wide to read where the
  // database is: the row's texts, read on a connection of any thread; what
  // is secret for its plugin, named here; and the memory made of them on
  // any thread.
  struct Choice {
    std::string plugin_id;
    std::string settings;
    std::string section_settings;
  };
  static std::optional<Choice> choice_of(storage::Connection& connection, const std::optional<std::string>& host);
  struct Secrets {
    std::vector<std::string> fields;
    SecretKeys answers;
  };
  Secrets secrets_for(const std::string& plugin_id);
  static Json shown(const Choice& choice, const Secrets& secrets);

 private:
  Json without_secrets(const std::string& plugin_id, const Json& settings) const;
  static Json without_secret_answers(const Json& sections, const SecretKeys& secret_answers);

  storage::Connection& db_;
  RememberedAnswers& answers_;
  SchemaLookup schemas_;
};

}  // namespace ks_core::remembered
