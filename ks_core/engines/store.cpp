/*
 * Records, for one plugin at a time, which packed engine copy of a package is in use, and manages
 * the folders that hold those copies. A change starts from a fresh read of the plugin's state
 * file, is made in memory and is written back whole; where the copies in use changed, tell and
 * then sweep follow, in that order. Workers get their archives through lease, which counts the
 * folders in held_, and a running install counts its paths in installing_. Both sweep and settle
 * pass over folders counted there. settle compares the stored states with the installed manifests
 * and fills declared_, which declares answers from.
 */
#include "ks_core/engines/store.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "ks_core/engines/declaration.hpp"
#include "ks_core/engines/pack.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/packaging/version.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_sdk/engine.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::engines {

namespace {
#include "ks_core/plugins/interpreter.inc"
}  // namespace

const std::string RUNTIME_MAGIC(BYTECODE_MAGIC);

namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

auto log() { return logs::logger("ks_core.engines.store"); }

// from_dict demands every one of these as a string, so a key added here makes state files without
// it unreadable as a whole. as_dict must write the same set.
constexpr const char* COPY_KEYS[] = {"version", "folder", "sha256", "uploaded_at", "installed_at", "magic"};

// A value of state.json taken as text the way Python's str() writes it:
// 7, True, None.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : ks_sdk::pytext::repr(value);
}

// Four random bytes give eight lowercase hex digits, the form is_install_folder_name accepts: 0a,
// ff, 00, 3c become "0aff003c".
std::string random_hex() {
  unsigned char bytes[4];
  // RAND_bytes returns 1 on success; on any other result all four bytes are drawn again from the
  // system's random device.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// True when `inner` is `outer` or lies below it, compared by components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing text would put /a/bc below /a/b; by components "bc" differs from "b". An `outer`
  // ending in a slash has an empty last component, so callers pass it without one.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// The same packages with the same texts, in any order.
bool same_members(const OrderedMap<std::string>& a, const OrderedMap<std::string>& b) {
  // With equal sizes and keys that occur once, finding each entry of `a` in `b` is enough, and no
  // pass over `b` is needed.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a)
    if (const std::string* other = b.find(key); other == nullptr || *other != value) return false;
  return true;
}

// A missing path or one that cannot be looked at counts as no file instead of throwing. Links are
// followed.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Eight lowercase hex digits leave no room for a slash or a dot, so an accepted name stays
// directly inside the plugin's folder: "0aff003c" passes, "0AFF003C" and "../other" do not.
bool is_install_folder_name(std::string_view name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string stamp(std::chrono::system_clock::time_point moment) { return isotime::stamp(moment); }
std::chrono::system_clock::time_point utc_now() { return std::chrono::system_clock::now(); }

// ---- records ---------------------------------------------------------------------

Json ActiveCopy::as_dict() const {
  return Json{{"version", version},           {"folder", folder},         {"sha256", sha256},
              {"uploaded_at", uploaded_at},   {"installed_at", installed_at}, {"magic", magic}};
}

// Throws std::invalid_argument when a key is missing or is no string. PluginState::from_dict lets
// this through, so one malformed copy makes the plugin's whole state unreadable, unlike a
// malformed refusal, which is skipped.
ActiveCopy ActiveCopy::from_dict(const Json& value) {
  bool fits = value.is_object();
  for (const char* key : COPY_KEYS)
    if (fits && (!value.contains(key) || !value[key].is_string())) fits = false;
  if (!fits) throw std::invalid_argument("not an active copy: " + ks_sdk::pytext::repr(value));
  auto text = [&](const char* key) { return value[key].get<std::string>(); };
  return ActiveCopy{text("version"), text("folder"), text("sha256"), text("uploaded_at"), text("installed_at"),
                    text("magic")};
}

Json Refusal::as_dict() const { return Json{{"kind", kind}, {"reason", reason}, {"at", at}}; }

// Must stay the counterpart of from_dict, since each change to the state goes through both. A
// plugin that was not checked yet gets null for "checked_at".
Json PluginState::as_dict() const {
  Json floors = Json::object();
  for (const auto& [package, version] : floor) floors[package] = version;
  Json copies = Json::object();
  for (const auto& [package, copy] : active) copies[package] = copy.as_dict();
  Json refusals = Json::object();
  for (const auto& [package, versions] : rejected) {
    Json by_version = Json::object();
    for (const auto& [version, refusal] : versions) by_version[version] = refusal.as_dict();
    refusals[package] = std::move(by_version);
  }
  return Json{{"floor", std::move(floors)},
              {"active", std::move(copies)},
              {"rejected", std::move(refusals)},
              {"checked_at", checked_at ? Json(*checked_at) : Json(nullptr)}};
}

// An absent section counts as empty, so {} reads as a fresh state, while a section of the wrong
// type throws. Members not known here are dropped, and the next write loses them.
PluginState PluginState::from_dict(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("not an object");
  // A named local because `member` hands out references to it, which the three sections below may
  // keep until the end.
  const Json empty = Json::object();
  auto member = [&](const char* key) -> const Json& { return value.contains(key) ? value[key] : empty; };
  const Json& floors = member("floor");
  const Json& copies = member("active");
  const Json& refusals = member("rejected");
  if (!floors.is_object() || !copies.is_object() || !refusals.is_object())
    throw std::invalid_argument("floor, active and rejected must be objects");
  const Json checked = value.contains("checked_at") ? value["checked_at"] : Json(nullptr);
  if (!checked.is_null() && !checked.is_string()) throw std::invalid_argument("checked_at must be a string");
  PluginState state;
  for (const auto& [package, version] : floors.items()) state.floor.set(package, text_of(version));
  for (const auto& [package, copy] : copies.items()) state.active.set(package, ActiveCopy::from_dict(copy));
  for (const auto& [package, versions] : refusals.items()) {
    // A malformed refusal is dropped rather than fatal: the cost is that the version is no longer
    // remembered as refused.
    if (!versions.is_object()) continue;
    OrderedMap<Refusal> by_version;
    for (const auto& [version, refusal] : versions.items()) {
      if (!refusal.is_object()) continue;
      auto field = [&](const char* key) { return refusal.contains(key) ? text_of(refusal[key]) : std::string(); };
      by_version.set(version, Refusal{field("kind"), field("reason"), field("at")});
    }
    state.rejected.set(package, std::move(by_version));
  }
  if (checked.is_string()) state.checked_at = checked.get<std::string>();
  return state;
}

// ---- the store -------------------------------------------------------------------

DiskEngineStore::DiskEngineStore(fs::path root_folder, std::string magic, Clock now)
    : root(std::move(root_folder)),
      magic_(std::move(magic)),
      now_(std::move(now)),
      held_(std::make_shared<std::map<fs::path, int>>()),
      rename_([](const fs::path& from, const fs::path& to) {
        // The error is returned, not thrown, so that remove can log it and leave the folder in
        // place.
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      }) {}

// Callers have one failure to handle: trouble reading the file and trouble with its content both
// become UnreadableState, with the path in the message.
PluginState DiskEngineStore::read(const std::string& plugin_id) const {
  const fs::path path = plugin_dir(plugin_id) / STATE_FILE;
  std::optional<std::string> bytes;
  try {
    bytes = ks_sdk::read_file(path);
    // Nothing to read is no error: the plugin simply starts with an empty state.
    if (!bytes) return PluginState{};
  } catch (const std::system_error& error) {
    throw UnreadableState(path.string() + ": " + error.code().message());
  }
  try {
    return PluginState::from_dict(ks_sdk::read_json(*bytes, {.allow_duplicate_keys = true}));
  } catch (const std::exception& error) {
    throw UnreadableState(path.string() + ": " + error.what());
  }
}

// Replaces the entire state, so `state` must come from a read made just before; anything stored in
// between would be lost.
void DiskEngineStore::write(const std::string& plugin_id, const PluginState& state) const {
  ks_sdk::replace_file(plugin_dir(plugin_id) / STATE_FILE, ks_sdk::write_json_python_indented(state.as_dict(), 2));
}

// Builds the path and checks nothing. Callers test the folder name and the file's presence
// themselves.
fs::path DiskEngineStore::archive_of(const std::string& plugin_id, const ActiveCopy& copy) const {
  return plugin_dir(plugin_id) / copy.folder / ARCHIVE_NAME;
}

// Lists the archives in the order of the active copies. An unreadable state gives an empty list,
// not an exception, so a worker can still start with what the plugin ships.
std::vector<fs::path> DiskEngineStore::archives_of(const std::string& plugin_id) const {
  std::vector<fs::path> out;
  PluginState state;
  try {
    state = read(plugin_id);
  } catch (const UnreadableState&) {
    return out;
  }
  for (const auto& [package, copy] : state.active) {
    // A name that is no install folder's could point anywhere: never imported.
    if (!is_install_folder_name(copy.folder)) continue;
    fs::path archive = archive_of(plugin_id, copy);
    // A copy whose archive has gone is left out on its own; the remaining ones are still used.
    if (is_file(archive)) out.push_back(std::move(archive));
  }
  // A path holding the separator would be split into pieces by the worker,
  // the first of which could name any archive: workers then run what the
  // plugin ships, and whoever asks what they run is told the same.
  if (std::any_of(out.begin(), out.end(),
                  [](const fs::path& archive) { return archive.string().find(':') != std::string::npos; }))
    out.clear();
  return out;
}

std::vector<fs::path> DiskEngineStore::archives(const ks_sdk::Manifest& plugin) const {
  if (plugin.engine_updates.empty()) return {};
  return archives_of(plugin.id);
}

// Joins the archives with colons into one variable, as in
// "/r/p/0aff003c/engine.zip:/r/p/1b2c3d4e/engine.zip", and counts each folder as held until
// release is called. Without archives the lease is empty, with neither a variable nor a release.
plugins::Lease DiskEngineStore::lease(const plugins::WorkerPlugin& plugin) {
  if (plugin.engine_updates.empty()) return {};
  const auto paths = archives_of(plugin.id);
  if (paths.empty()) return {};
  std::vector<fs::path> folders;
  std::string value;
  for (const auto& archive : paths) {
    folders.push_back(archive.parent_path());
    // A count rather than a flag, because several workers may use one folder: after two leases it
    // is 2, and the folder is kept until both are released.
    ++(*held_)[folders.back()];
    if (!value.empty()) value += ':';
    value += archive.string();
  }
  plugins::Lease out;
  out.env[ks_sdk::ENGINE_PATHS_ENV] = std::move(value);
  // Released once, however often it is called: a second call must not
  // uncount what other leases still hold.
  out.release = [held = held_, folders = std::move(folders), released = std::make_shared<bool>(false)] {
    if (*released) return;
    *released = true;
    // The closure shares ownership of the counts, so it can still run once the store is gone.
    // Entries that reach zero are erased to keep the map from growing.
    for (const auto& folder : folders) --(*held)[folder];
    std::erase_if(*held, [](const auto& entry) { return entry.second <= 0; });
  };
  return out;
}

bool DiskEngineStore::held(const fs::path& folder) const {
  const auto found = held_->find(folder);
  return found != held_->end() && found->second > 0;
}

// ---- installs ----------------------------------------------------------------------

fs::path DiskEngineStore::new_folder(const std::string& plugin_id) const {
  // Tries random names until one is free. The folder is not created here, so the name is not
  // reserved. A dangling link counts as taken, since links are not followed.
  while (true) {
    fs::path candidate = plugin_dir(plugin_id) / random_hex();
    std::error_code ec;
    const auto status = fs::symlink_status(candidate, ec);
    // After any other error the status is of unknown type, for which exists() is false, and the
    // name would be passed off as free.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot look at", candidate, ec);
    if (!fs::exists(status)) return candidate;
  }
}

DiskEngineStore::Installing::Installing(DiskEngineStore& store, std::vector<fs::path> paths)
    : store_(store), paths_(std::move(paths)) {
  // Protects the paths from sweep for this object's lifetime, and the plugin folder around them
  // from settle. Sweep looks for exact matches, so a path must be spelled as the plugin's folder
  // plus one name. The store must outlive this object.
  for (const auto& path : paths_) ++store_.installing_[path];
}

DiskEngineStore::Installing::~Installing() {
  // Entries must be erased at zero, not just counted down: sweep tests for their presence alone,
  // so one left behind would keep its path from ever being swept.
  for (const auto& path : paths_)
    if (auto found = store_.installing_.find(path); found != store_.installing_.end() && --found->second <= 0)
      store_.installing_.erase(found);
}

void DiskEngineStore::activate(const std::string& plugin_id, const std::string& package, const ActiveCopy& copy) {
  PluginState state = read(plugin_id);
  // The state names a copy only once its archive is whole, so a kill before
  // the write leaves a folder that nothing names, which the next sweep takes.
  const fs::path archive = archive_of(plugin_id, copy);
  // Checked before the state is touched, so a bad folder name or a missing archive leaves the
  // previous copy in use.
  if (!is_install_folder_name(copy.folder) || !is_file(archive))
    throw fs::filesystem_error("no archive to switch on", archive, std::make_error_code(std::errc::no_such_file_or_directory));
  const ActiveCopy* previous = state.active.find(package);
  // Taken before set replaces the entry that `previous` points to.
  const std::string tail = previous ? " (was " + previous->version + ")" : "";
  state.active.set(package, copy);
  stop_point("activate:before-state");
  write(plugin_id, state);
  stop_point("activate:after-state");
  log()->info("Engine {} of {}: {} is in use{}", package, plugin_id, copy.version, tail);
  // Comes after the write, so whoever reads the state on being told finds the new copy. The sweep
  // then removes the previous copy's folder, unless a lease still holds it.
  tell(plugin_id);
  sweep(plugin_id);
}

void DiskEngineStore::deactivate(const std::string& plugin_id, const std::string& package, const std::string& why) {
  PluginState state = read(plugin_id);
  const auto removed = state.active.take(package);
  // With no active copy of the package, nothing is written, told or swept.
  if (!removed) return;
  write(plugin_id, state);
  log()->warn("Engine {} of {}: {} is no longer used, {}", package, plugin_id, removed->version, why);
  tell(plugin_id);
  sweep(plugin_id);
}

// Remembers why a version was refused, with the time. Refusing the same version again replaces the
// earlier entry. The active copies stay as they are, so there is no tell and no sweep.
void DiskEngineStore::reject(const std::string& plugin_id, const std::string& package, const std::string& version,
                             const std::string& kind, const std::string& reason) {
  PluginState state = read(plugin_id);
  OrderedMap<Refusal>* versions = state.rejected.find(package);
  if (!versions) versions = &state.rejected.set(package, {});
  versions->set(version, Refusal{kind, reason, stamp(now_())});
  write(plugin_id, state);
  log()->info("Engine {} of {}: {} is not taken ({}): {}", package, plugin_id, version, kind, reason);
}

void DiskEngineStore::checked(const std::string& plugin_id) {
  PluginState state = read(plugin_id);
  state.checked_at = stamp(now_());
  write(plugin_id, state);
}

// ---- sweep and removal -------------------------------------------------------------

namespace {

// Deletes one leftover file; a refusal waits for the next sweep.
void unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0)
    log()->info("{} stays until the next sweep: {}", path.string(), std::strerror(errno));
}

// Deletes a tree without following its links, ignoring every error.
void delete_tree(const fs::path& path) {
  std::error_code ec;
  // A link or a plain file at this path is left alone; only a real directory is deleted.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
}

}  // namespace

// Renames first and deletes second: the folder leaves its old name in one step, and a kill during
// the deletion leaves a trash name that a later sweep or settle clears. "0aff003c" becomes the
// trash prefix plus "0aff003c-" and eight random digits. The trash stays beside the folder, so the
// rename does not cross file systems.
void DiskEngineStore::remove(const fs::path& folder) {
  const fs::path trash = folder.parent_path() / (std::string(TRASH_PREFIX) + folder.filename().string() + "-" + random_hex());
  if (const std::error_code ec = rename_(folder, trash)) {
    log()->info("{} stays until the next sweep: {}", folder.string(), ec.message());
    return;
  }
  delete_tree(trash);
}

// Consults neither leases nor running installs, so the caller must know that nothing uses the
// folder.
void DiskEngineStore::discard(const fs::path& folder) { remove(folder); }

// Deletes what no active copy, lease or running install accounts for. Plain files go only when
// they bear the download or request prefix; other files are left.
void DiskEngineStore::sweep(const std::string& plugin_id) {
  const fs::path folder = plugin_dir(plugin_id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  PluginState state;
  try {
    // Without a readable state nobody can tell which folders are in use, so nothing is deleted.
    state = read(plugin_id);
  } catch (const UnreadableState& error) {
    log()->warn("Engines of {} are not swept: {}", plugin_id, error.what());
    return;
  }
  std::vector<fs::path> pointed;
  for (const auto& [package, copy] : state.active) pointed.push_back(folder / copy.folder);
  std::vector<fs::directory_entry> entries;
  // The listing is completed before anything is deleted, because remove renames entries within
  // this same folder.
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  const std::string part = std::string(STATE_FILE) + ".part";
  for (const auto& entry : entries) {
    // Built the same way as the paths in `pointed`, installing_ and held_, which are compared as
    // they are spelled.
    const fs::path path = folder / entry.path().filename();
    const std::string name = path.filename().string();
    if (name == STATE_FILE || name == part) continue;
    if (std::find(pointed.begin(), pointed.end(), path) != pointed.end()) continue;
    if (installing_.contains(path) || held(path)) continue;
    std::error_code status_error;
    const auto status = fs::symlink_status(path, status_error);
    // Tested before the directory case, which would only rename the trash once more before
    // deleting it.
    if (starts_with(name, TRASH_PREFIX)) {
      delete_tree(path);
    } else if (fs::is_directory(status)) {
      // Any other directory goes, whether or not its name looks like an install folder's.
      remove(path);
    } else if (starts_with(name, DOWNLOAD_PREFIX) || starts_with(name, REQUEST_PREFIX)) {
      unlink_file(path);
    }
  }
}

// ---- settle --------------------------------------------------------------------------

std::string DiskEngineStore::stale(const std::string& plugin_id, const ActiveCopy& copy, const std::string* floor) const {
  // The first reason that applies is returned, and empty text means the copy may stay.
  if (!floor) return "the plugin no longer declares it";
  const auto version = packaging::Version::parse(copy.version);
  const auto shipped = packaging::Version::parse(*floor);
  if (!version || !shipped) return "its version does not read";
  // An equal version is stale too: with 1.4.0 shipped, a copy of 1.4.0 goes and one of 1.4.1
  // stays.
  if (*version <= *shipped) return "the shipped engine is " + *floor;
  if (copy.magic != magic_) return "it was packed by another Python";
  if (!is_install_folder_name(copy.folder)) return "its folder is no install folder";
  if (!is_file(archive_of(plugin_id, copy))) return "its archive is gone";
  return {};
}

// Brings one plugin's state in line with its manifest: drops outdated refusals and stale copies,
// stores the new floors and writes at most once. An unreadable state throws before anything is
// changed, and settle catches it.
void DiskEngineStore::settle_one(const ks_sdk::Manifest& manifest) {
  const std::string& plugin_id = manifest.id;
  PluginState state = read(plugin_id);
  OrderedMap<std::string> floors;
  for (const auto& engine : engines_of(manifest)) floors.set(engine.package, engine.floor);
  bool changed = false;
  // A new floor is a new release of the plugin, which may carry what a
  // refused version waited for.
  std::vector<std::string> forget;
  for (const auto& [package, versions] : state.rejected) {
    const std::string* stored = state.floor.find(package);
    const std::string* declared = floors.find(package);
    // Refusals go when the package has gained or lost its floor or when the text differs, as from
    // "1.0" to "1.1". If neither side has one, they stay. Names are collected first because taking
    // them here would alter the map being walked.
    if ((stored == nullptr) != (declared == nullptr) || (stored && *stored != *declared)) forget.push_back(package);
  }
  for (const auto& package : forget) {
    state.rejected.take(package);
    changed = true;
  }
  bool stopped = false;
  // A copy of the list, since entries are taken from state.active inside the loop.
  std::vector<std::pair<std::string, ActiveCopy>> copies(state.active.begin(), state.active.end());
  for (const auto& [package, copy] : copies) {
    const std::string why = stale(plugin_id, copy, floors.find(package));
    if (why.empty()) continue;
    state.active.take(package);
    log()->info("Engine {} of {}: {} is no longer used, {}", package, plugin_id, copy.version, why);
    stopped = true;
  }
  // Order does not count, so a manifest that merely lists its engines differently causes no write.
  // Texts do: "1.0" and "1.0.0" are different floors.
  if (!same_members(state.floor, floors)) {
    state.floor = floors;
    changed = true;
  }
  if (changed || stopped) write(plugin_id, state);
  if (stopped) tell(plugin_id);
  // Runs even when nothing changed, which clears what an interrupted install or removal left
  // behind.
  sweep(plugin_id);
}

// First removes the folders of plugins that declare no engines now, then settles each declaring
// plugin by itself.
void DiskEngineStore::settle(const std::vector<std::reference_wrapper<const ks_sdk::Manifest>>& installed) {
  std::vector<const ks_sdk::Manifest*> declaring;
  for (const ks_sdk::Manifest& manifest : installed) {
    if (manifest.engine_updates.empty()) continue;
    auto same = std::find_if(declaring.begin(), declaring.end(), [&](const auto* m) { return m->id == manifest.id; });
    // When an id occurs twice the later manifest wins, in the place of the first.
    if (same != declaring.end()) *same = &manifest;
    else declaring.push_back(&manifest);
  }
  // Starts an empty record, dropping the one of an earlier call. From here on declares answers by
  // it.
  declared_.emplace();
  for (const auto* manifest : declaring) {
    auto& packages = (*declared_)[manifest->id];
    for (const auto& engine : engines_of(*manifest)) packages.insert(engine.package);
  }
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    std::vector<fs::path> entries;
    try {
      for (const auto& entry : fs::directory_iterator(root)) entries.push_back(root / entry.path().filename());
    } catch (const fs::filesystem_error& error) {
      // A failed listing ends only the search for leftover folders; entries gathered so far are
      // still handled, and the declaring plugins are settled below.
      log()->warn("Engines are not settled: {}", error.what());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
      const std::string name = path.filename().string();
      std::error_code status_error;
      if (!fs::is_directory(fs::symlink_status(path, status_error))) continue;
      // Trash at this level comes from removing a whole plugin folder.
      if (starts_with(name, TRASH_PREFIX)) {
        delete_tree(path);
        continue;
      }
      if (starts_with(name, ".")) continue;
      if (std::any_of(declaring.begin(), declaring.end(), [&](const auto* m) { return m->id == name; })) continue;
      // A worker's lease and a check in flight keep the folder they use.
      if (std::any_of(held_->begin(), held_->end(), [&](const auto& entry) { return within(entry.first, path); }) ||
          std::any_of(installing_.begin(), installing_.end(),
                      [&](const auto& entry) { return within(entry.first, path); }))
        continue;
      log()->info("Engines of {}: the plugin declares none now, its copies go", name);
      // The state file goes with the folder, so a plugin that declares engines again later starts
      // without old refusals or copies.
      remove(path);
      tell(name);
    }
  }
  for (const auto* manifest : declaring) {
    // One plugin's files never keep the others unsettled, nor the core from
    // starting.
    try {
      settle_one(*manifest);
    } catch (const UnreadableState& error) {
      log()->warn("Engines of {} are left as they are: {}", manifest->id, error.what());
    } catch (const std::exception& error) {
      log()->warn("Engines of {} are not settled: {}", manifest->id, error.what());
    }
  }
}

bool DiskEngineStore::declares(const std::string& plugin_id, const std::string& package) const {
  // Until settle has run there is nothing to judge by, so every package counts as declared.
  // Afterwards an unknown plugin or package does not.
  if (!declared_) return true;
  const auto found = declared_->find(plugin_id);
  return found != declared_->end() && found->second.contains(package);
}

}  // namespace ks_core::engines
