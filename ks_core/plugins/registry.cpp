/*
 * Reads the plugins root into a snapshot that is not changed afterwards, and answers lookups from
 * it. For each folder read_plugins loads the manifest, checks its requirements against what a
 * worker could find and prepares its address masks; a folder that fails is recorded as broken and
 * the rest go on. PluginRegistry replaces the whole snapshot on reload. The pointers it hands out
 * share ownership of the snapshot they came from, so a caller's results stay valid after a later
 * reload.
 */
#include "ks_core/plugins/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "ks_core/frozen.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_sdk/domains.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/hosts.hpp"

namespace ks_core::plugins {

namespace {

#include "ks_core/plugins/interpreter.inc"

// The SDK's package is served from the executable's own folder before any
// path entry; its native part is registered as a built-in of the embedded
// interpreter.
constexpr std::string_view SDK_MODULES[] = {"ks_sdk", "_ks_sdk"};
constexpr std::string_view LIBS_FOLDER = "libs";

auto log() { return logs::logger("ks_core.plugins.registry"); }

// Masks and sources both pass through here, so matching ignores case and works on code points, not
// bytes.
std::u32string folded(std::string_view text) { return ks_sdk::pytext::to_utf32(ks_sdk::pytext::lower(text)); }

// Done once when a plugin is loaded, so that candidates_for need not fold each mask again for each
// source.
std::vector<std::u32string> compile_masks(const ks_sdk::Manifest& manifest) {
  std::vector<std::u32string> masks;
  masks.reserve(manifest.addresses.size());
  for (const auto& mask : manifest.addresses) masks.push_back(folded(mask));
  return masks;
}

// The two texts a mask is matched against.
struct ClaimTexts {
  std::u32string source;
  // Empty when no host can be read from the source; then only the whole text is matched.
  std::optional<std::u32string> host;
};

ClaimTexts claim_texts(std::string_view source) {
  const std::string trimmed = ks_sdk::pytext::strip(source);
  ClaimTexts texts{folded(trimmed), std::nullopt};
  if (const auto host = ks_sdk::domains::host_of(trimmed)) texts.host = folded(*host);
  return texts;
}

// A match on the whole source or on its host alone is enough. A plugin without masks claims
// nothing.
bool any_mask_matches(const std::vector<std::u32string>& masks, const ClaimTexts& texts) {
  for (const auto& mask : masks) {
    if (ks_sdk::transfer::mask_matches(mask, texts.source)) return true;
    if (texts.host && ks_sdk::transfer::mask_matches(mask, *texts.host)) return true;
  }
  return false;
}

// ---- what a worker could import ---------------------------------------------

using Names = std::unordered_set<std::string>;

// Strictly longer, so a file named by the suffix alone gives no empty module name.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Each suffix that fits adds a stem. Should both ".abi3.so" and ".so" be listed, x.abi3.so adds
// "x" and "x.abi3"; the second does no harm, as the names looked up contain no dot.
template <std::size_t N>
void add_stems(Names& names, const std::string& file, const std::string_view (&suffixes)[N]) {
  for (const auto suffix : suffixes)
    if (ends_with(file, suffix)) names.insert(file.substr(0, file.size() - suffix.size()));
}

// The names a folder on sys.path offers by their top level: a sub-folder (a
// package, or a namespace portion without __init__), a source, byte-code or
// extension module.
Names folder_names(const fs::path& folder) {
  Names names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Links are followed, as the importer does; the type comes with the listing otherwise.
    std::error_code kind_error;
    if (it->is_directory(kind_error)) {
      names.insert(name);
    } else if (it->is_regular_file(kind_error)) {
      add_stems(names, name, SOURCE_SUFFIXES);
      add_stems(names, name, BYTECODE_SUFFIXES);
      add_stems(names, name, EXTENSION_SUFFIXES);
    }
  }
  return names;
}

// The member names of a ZIP archive, or none when it does not open.
std::optional<std::vector<std::string>> zip_members(const fs::path& archive) {
  int code = 0;
  zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (opened == nullptr) return std::nullopt;
  std::vector<std::string> members;
  const zip_int64_t count = zip_get_num_entries(opened, 0);
  for (zip_int64_t i = 0; i < count; ++i)
    if (const char* name = zip_get_name(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW))
      members.emplace_back(name);
  // Closes the archive without writing and frees it. The names had to be copied first, because the
  // pointers libzip gives belong to the open archive.
  zip_discard(opened);
  return members;
}

// What the archive importer finds at an archive's top level: name.py,
// name.pyc, name/__init__.py(c), or a folder entry "name/" (a namespace
// portion; this importer knows no folder that has no entry of its own).
Names archive_names(const fs::path& archive, bool byte_code_only) {
  Names names;
  const auto members = zip_members(archive);
  // An archive that does not open offers no names, so a module sought in it is reported as an
  // unmet requirement and the plugin still loads.
  if (!members) return names;
  for (const auto& member : *members) {
    const auto slash = member.find('/');
    if (slash == std::string::npos) {
      add_stems(names, member, BYTECODE_SUFFIXES);
      if (!byte_code_only) add_stems(names, member, SOURCE_SUFFIXES);
      continue;
    }
    if (slash == 0) continue;
    const std::string top = member.substr(0, slash);
    const std::string_view rest = std::string_view(member).substr(slash + 1);
    // For "pkg/" the rest is empty, and for "pkg/__init__.py" it is the init file; both offer pkg.
    // "pkg/sub/__init__.py" leaves "sub/__init__.py" and offers nothing by itself. With
    // byte_code_only, just the .pyc form counts.
    if (rest == "__init__.pyc" || (!byte_code_only && (rest == "__init__.py" || rest.empty()))) names.insert(top);
  }
  return names;
}

// Lists each location once per read of the plugins root, however many
// plugins share it.
class ModuleFinder {
 public:
  // Modules that need no path entry go into always_; the locations common to all plugins go into
  // shared_, in the order front, interpreter entries, back. As the answer is only yes or no, that
  // order decides how many locations get listed, not the result.
  explicit ModuleFinder(frozen::ImportLayout layout) : layout_(std::move(layout)) {
    for (const auto name : INTERPRETER_MODULES) always_.emplace(name);
    for (const auto name : SDK_MODULES) always_.emplace(name);
    for (const auto& entry : layout_.front) shared_.push_back(entry);
    for (const auto entry : INTERPRETER_ENTRIES) shared_.emplace_back(std::string(entry));
    for (const auto& entry : layout_.back) shared_.push_back(entry);
  }

  // Whether a worker of the plugin, after mounting its libs, finds the
  // top-level name of `module`.
  bool importable(const ks_sdk::Manifest& manifest, std::string_view module) {
    // Only the part before the first dot is looked up: "a.b.c" asks for "a", so a missing
    // submodule goes unnoticed. An empty name or one starting with a dot leaves nothing and is
    // refused.
    const std::string top(module.substr(0, module.find('.')));
    if (top.empty()) return false;
    if (always_.contains(top)) return true;
    const fs::path libs = manifest.directory / LIBS_FOLDER;  // as InstalledPlugin::libs_dir
    std::error_code error;
    if (fs::is_directory(libs, error)) {
      if (entry(libs).contains(top)) return true;
      for (const auto& archive : archives_in(libs))
        if (entry(archive).contains(top)) return true;
    }
    // Python puts the folder of the script it runs on sys.path, so modules beside the entry script
    // can be imported.
    if (entry(manifest.entry_path().parent_path()).contains(top)) return true;
    for (const auto& location : shared_)
      if (entry(location).contains(top)) return true;
    if (layout_.compiled_archive && compiled(*layout_.compiled_archive).contains(top)) return true;
    return false;
  }

 private:
  // A path entry as the importer treats it: a folder, else an archive.
  const Names& entry(const fs::path& location) {
    // Results are kept by path, empty ones too, so a missing location is not looked up again. What
    // changes on disk during one read of the root may therefore go unseen.
    const std::string key = location.string();
    if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
    Names names;
    std::error_code error;
    const auto status = fs::status(location, error);
    if (fs::is_directory(status))
      names = folder_names(location);
    else if (fs::is_regular_file(status))
      names = archive_names(location, false);
    // A std::map does not move its elements on later inserts, so the reference stays valid as long
    // as the finder.
    return entries_.emplace(key, std::move(names)).first->second;
  }

  // One slot is enough, because only the layout's compiled archive is ever passed. It is kept
  // apart from entries_, where the same path would be listed with its sources as well.
  const Names& compiled(const fs::path& archive) {
    if (!compiled_) compiled_ = archive_names(archive, true);
    return *compiled_;
  }

  // What mount puts after libs: the entries of libs named "*.zip", by name.
  const std::vector<fs::path>& archives_in(const fs::path& libs) {
    const std::string key = libs.string();
    if (const auto found = archives_.find(key); found != archives_.end()) return found->second;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(libs, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      // The match is case-sensitive and the kind is not checked; entry later lists a folder of
      // such a name as a folder.
      if (name.ends_with(".zip")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> paths;
    for (const auto& name : names) paths.push_back(libs / name);
    return archives_.emplace(key, std::move(paths)).first->second;
  }

  frozen::ImportLayout layout_;
  std::set<std::string, std::less<>> always_;
  std::vector<fs::path> shared_;
  std::map<std::string, Names> entries_;
  std::map<std::string, std::vector<fs::path>> archives_;
  std::optional<Names> compiled_;
};

// ---- the other requirements ----------------------------------------------------

bool executable_file(const fs::path& path) {
  // The test for a regular file is needed because folders usually carry the execute bit too. stat
  // follows links, so a link to a program counts.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search path a worker gets: the bundled tools first, then the core's own.
std::vector<fs::path> worker_search_path() {
  const char* value = std::getenv("PATH");
  const std::string path = ipc::with_bundled_tools(value ? value : "/bin:/usr/bin", ipc::bundled_tools_dir());
  std::vector<fs::path> folders;
  std::size_t start = 0;
  // Empty parts are dropped. "/a::/b" gives "/a" at 0 to 2, nothing at 3, "/b" at 4 to 6, and then
  // start is 7, past the size of 6, which ends the loop.
  while (start <= path.size()) {
    const auto end = std::min(path.find(':', start), path.size());
    if (end > start) folders.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

bool on_search_path(const std::vector<fs::path>& folders, const std::string& name) {
  // A name with a slash is taken as a path and not searched for; a relative one is resolved
  // against this process's working directory.
  if (name.find('/') != std::string::npos) return executable_file(name);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return executable_file(folder / name); });
}

bool path_exists(const ks_sdk::Manifest& manifest, const std::string& subject) {
  fs::path path = paths::expand_home(subject);
  // A relative subject is resolved against the plugin's own folder, after a leading home mark has
  // been expanded.
  if (path.is_relative()) path = manifest.directory / path;
  std::error_code error;
  return fs::exists(path, error);
}

// Not null, not the empty text, not an empty list.
bool holds_value(const ks_sdk::Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array()) return !value.empty();
  // Numbers, booleans and objects count as set whatever they hold, so a stored false or 0 meets
  // the requirement.
  return true;
}

bool setting_set(const ks_sdk::Manifest& manifest, const std::string& id, const StoredValue& stored) {
  // A stored value decides alone, even an empty one: a setting stored as "" is not set although
  // its field has a default. The defaults are used only when there is no store or it has no value.
  if (stored)
    if (const auto value = stored("plugin:" + manifest.id, id)) return holds_value(*value);
  for (const auto& field : manifest.global_fields())
    if (field.id == id) return holds_value(field.default_);
  for (const auto& field : manifest.settings_fields())
    if (field.id == id) return holds_value(field.default_);
  // An id that is neither stored nor declared as a field counts as not set.
  return false;
}

// Checks the requirements of all plugins in one read, so that the search path is worked out once
// and module listings are shared between them.
class Requirements {
 public:
  Requirements(const StoredValue& stored, frozen::ImportLayout layout)
      : stored_(stored), search_path_(worker_search_path()), modules_(std::move(layout)) {}

  // Goes on after a failure, so the caller gets every unmet requirement at once, in manifest
  // order.
  std::vector<Unmet> unmet(const ks_sdk::Manifest& manifest) {
    std::vector<Unmet> found;
    for (const auto& predicate : manifest.requires_) {
      const std::string& subject = predicate.subject;
      switch (predicate.kind) {
        case ks_sdk::PredicateKind::EXECUTABLE:
          if (!on_search_path(search_path_, subject)) found.push_back({predicate, subject + " not found on PATH"});
          break;
        case ks_sdk::PredicateKind::PATH:
          if (!path_exists(manifest, subject)) found.push_back({predicate, subject + " does not exist"});
          break;
        case ks_sdk::PredicateKind::PYTHON_MODULE:
          if (!modules_.importable(manifest, subject))
            found.push_back({predicate, "module " + subject + " cannot be imported"});
          break;
        case ks_sdk::PredicateKind::SETTING:
          if (!setting_set(manifest, subject, stored_))
            found.push_back({predicate, "setting " + subject + " is not set"});
          break;
      }
    }
    return found;
  }

 private:
  // Held by reference: the caller's function must outlive this object, as it does inside
  // read_plugins.
  const StoredValue& stored_;
  std::vector<fs::path> search_path_;
  ModuleFinder modules_;
};

// The folders directly under the root that hold an entry named plugin.json,
// by name in code-point order, less the given-up ids whose successor stands
// beside them. Throws std::filesystem::filesystem_error when the root cannot
// be listed.
std::vector<std::string> plugin_folders(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) throw fs::filesystem_error("cannot list", root, error);
  for (fs::directory_iterator end; it != end;) {
    std::error_code entry_error;
    if (it->is_directory(entry_error)) {
      const fs::path manifest = it->path() / ks_sdk::MANIFEST_NAME;
      // The link itself is looked at, so a plugin.json that points nowhere still lists the folder
      // and loading it decides what becomes of it.
      if (fs::exists(fs::symlink_status(manifest, entry_error))) names.push_back(it->path().filename().string());
    }
    it.increment(error);
    // A failed increment turns the iterator into the end one. Without this check the loop would
    // stop quietly and a partial list would pass for the whole.
    if (error) throw fs::filesystem_error("cannot list", root, error);
  }
  // std::string compares bytes as unsigned values, and UTF-8 text sorted that way is in code-point
  // order.
  std::sort(names.begin(), names.end());
  std::erase_if(names, [&](const std::string& name) {
    for (const auto& [old_id, new_id] : SUCCESSORS)
      if (name == old_id && std::binary_search(names.begin(), names.end(), std::string(new_id))) return true;
    return false;
  });
  return names;
}

}  // namespace

UnknownPlugin::UnknownPlugin(std::string_view plugin_id, const fs::path& plugins_dir)
    : std::out_of_range("no plugin " + ks_sdk::pytext::repr(plugin_id) + " in " + plugins_dir.string()),
      plugin_id_(plugin_id) {}

ks_sdk::Json Unmet::to_record() const {
  ks_sdk::Json record = ks_sdk::Json::object();
  record["kind"] = ks_sdk::name_of(predicate.kind);
  record["detail"] = detail;
  // The key is written even without a label, as null, so a reader finds the same four-part shape
  // of kind, detail and label each time.
  record["label"] = predicate.label ? ks_sdk::Json(*predicate.label) : ks_sdk::Json(nullptr);
  return record;
}

ks_sdk::Json BrokenPlugin::to_record() const {
  ks_sdk::Json record = ks_sdk::Json::object();
  record["directory"] = directory.string();
  record["error"] = error;
  return record;
}

fs::path InstalledPlugin::libs_dir() const { return manifest.directory / LIBS_FOLDER; }

// Exact equality: a lower protocol is as incompatible as a higher one. Neither read_plugins nor
// candidates_for tests this, so a caller that needs it must ask.
bool InstalledPlugin::compatible() const noexcept { return manifest.protocol == ks_sdk::PROTOCOL_VERSION; }

bool InstalledPlugin::claims(std::string_view source) const { return any_mask_matches(masks, claim_texts(source)); }

// For a manifest held outside a snapshot; its masks are folded anew on each call.
bool claims(const ks_sdk::Manifest& manifest, std::string_view source) {
  return any_mask_matches(compile_masks(manifest), claim_texts(source));
}

RegistrySnapshot read_plugins(const fs::path& plugins_dir, const StoredValue& stored,
                              const std::optional<frozen::ImportLayout>& layout) {
  RegistrySnapshot snapshot;
  std::error_code error;
  // An absent root gives an empty snapshot with no warning. A link to nowhere passes this test and
  // is warned about when listing fails.
  if (!fs::exists(fs::symlink_status(plugins_dir, error))) return snapshot;
  std::vector<std::string> names;
  try {
    names = plugin_folders(plugins_dir);
  } catch (const fs::filesystem_error& failure) {
    log()->warn("the plugins folder {} cannot be read: {}", plugins_dir.string(), failure.code().message());
    return snapshot;
  }
  // One checker serves the whole loop and is made afresh for each read, so a reload sees modules
  // and tools added since.
  Requirements requirements(stored, layout ? *layout : frozen::import_layout());
  for (const auto& name : names) {
    const fs::path directory = plugins_dir / name;
    try {
      InstalledPlugin plugin;
      plugin.manifest = ks_sdk::load_manifest(directory);
      plugin.unmet = requirements.unmet(plugin.manifest);
      plugin.masks = compile_masks(plugin.manifest);
      // Added only after the manifest, requirements and masks are all done, so a failure on the
      // way leaves no half-filled plugin in the installed list.
      snapshot.installed.push_back(std::move(plugin));
    } catch (const ks_sdk::ManifestError& refusal) {
      log()->warn("plugin at {} did not load: {}", directory.string(), refusal.what());
      snapshot.broken.push_back({directory, refusal.what()});
    } catch (const std::exception& failure) {
      // Anything unforeseen while reading one folder breaks that folder
      // alone; its reason still begins with where it is.
      const std::string error = directory.string() + ": " + failure.what();
      log()->warn("plugin at {} did not load: {}", directory.string(), error);
      snapshot.broken.push_back({directory, error});
    }
  }
  return snapshot;
}

PluginRegistry::PluginRegistry(fs::path plugins_dir, StoredValue stored)
    : plugins_dir_(std::move(plugins_dir)), stored_(std::move(stored)) {
  // Reading at once means snapshot_ is set before any lookup, which follows it without a null
  // check.
  reload();
}

void PluginRegistry::reload() {
  std::shared_ptr<const RegistrySnapshot> fresh;
  try {
    fresh = std::make_shared<const RegistrySnapshot>(read_plugins(plugins_dir_, stored_));
  } catch (const std::exception& failure) {
    log()->warn("the plugins folder {} cannot be read: {}", plugins_dir_.string(), failure.what());
    // A failed read puts an empty snapshot in place of the old one, so the plugins known before
    // are gone until a later reload succeeds.
    fresh = std::make_shared<const RegistrySnapshot>();
  }
  snapshot_ = std::move(fresh);
}

std::shared_ptr<const std::vector<InstalledPlugin>> PluginRegistry::installed() const {
  // The shared pointer points at the list but owns the whole snapshot, so the list lives as long
  // as the caller holds it, even across a reload.
  return {snapshot_, &snapshot_->installed};
}

std::shared_ptr<const std::vector<BrokenPlugin>> PluginRegistry::broken() const {
  return {snapshot_, &snapshot_->broken};
}

std::shared_ptr<const InstalledPlugin> PluginRegistry::get(std::string_view plugin_id) const {
  for (const auto& plugin : snapshot_->installed)
    if (plugin.id() == plugin_id) return {snapshot_, &plugin};
  // An unknown id is reported by throwing, so a returned pointer is never null. Broken plugins are
  // not searched and end here too.
  throw UnknownPlugin(plugin_id, plugins_dir_);
}

std::vector<std::shared_ptr<const InstalledPlugin>> PluginRegistry::candidates_for(std::string_view source) const {
  // The source is stripped and folded once, then compared with the ready masks of each plugin.
  const ClaimTexts texts = claim_texts(source);
  std::vector<std::shared_ptr<const InstalledPlugin>> found;
  for (const auto& plugin : snapshot_->installed)
    if (any_mask_matches(plugin.masks, texts)) found.emplace_back(snapshot_, &plugin);
  // Holds every plugin that claims the source, in folder-name order, and is empty when none does;
  // choosing among several is left to the caller.
  return found;
}

}  // namespace ks_core::plugins
