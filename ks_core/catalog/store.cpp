#include "ks_core/catalog/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <openssl/rand.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "ks_core/logs.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::catalog {
namespace {

namespace fs = std::filesystem;

auto log() { return logs::logger("ks_core.catalog.store"); }

// Workers of the plugins read these files; nothing in them is secret.
void replace(const fs::path& path, std::string_view data) {
  ks_sdk::ReplaceOptions options;
  options.mode = 0644;
  ks_sdk::replace_file(path, data, options);
}

std::string random_hex() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes from the system");
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out;
}

// Whether a listing counts `item`: a folder (a link to one too) whose name
// does not begin with ".".
bool counts(const fs::directory_entry& item) {
  std::error_code ignored;
  return !item.path().filename().string().starts_with(".") && item.is_directory(ignored);
}

// None when nothing stands at the path; a path that stands and does not read
// (a folder in its place among them) raises, never reads as no bytes.
std::optional<std::string> read_bytes(const fs::path& path) {
  try {
    return ks_sdk::read_file(path);
  } catch (const std::system_error& error) {
    throw fs::filesystem_error("cannot read", path, error.code());
  }
}

// The parsed content of a JSON file; none, silently, when it does not exist.
std::optional<Json> read_json_file(const fs::path& path) {
  try {
    const auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    return ks_sdk::read_json(*bytes);
  } catch (const std::exception& error) {
    log()->warn("Catalogue: {} does not read: {}", path.string(), error.what());
    return std::nullopt;
  }
}

// A whole number that fits the record.
std::optional<std::int64_t> whole(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

Json entry_json(const Entry& entry) {
  Json out = Json::object();
  out["entry"] = entry.entry;
  out["id"] = entry.id;
  out["version"] = entry.version;
  out["level"] = entry.level;
  out["author"] = entry.author ? Json(*entry.author) : Json(nullptr);
  out["requires"] = entry.requires_;
  return out;
}

// Writes a file of a staging folder under its own name: nobody reads that
// folder before it is renamed into place, so no name beside the file is
// needed, and any such name could be one a recipe lists. `flags` add
// O_EXCL (a new file) or O_TRUNC (over one of that name).
void write_in_place(const fs::path& path, std::string_view bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  if (fd < 0) throw fs::filesystem_error("cannot create", path, std::error_code(errno, std::generic_category()));
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  // On the disk before the folder holding it is renamed into place: an
  // installed entry never holds an empty file after a power cut.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw fs::filesystem_error("cannot write", path, std::error_code(error, std::generic_category()));
}

// Puts a folder's names on the disk, so that what it holds survives a power
// cut with it; 0 or the errno.
int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::fsync(fd) != 0) error = errno;
  if (fd >= 0) ::close(fd);
  return error;
}

// "old-<plugin>-<entry>-<hex>" back into its plugin and entry, only when
// every part is what put writes there: a name made otherwise (by hand, or by
// an older build) could lead anywhere, outside the catalogue included. The
// entry is digits and the plugin id never ends in a hyphen, so the split is
// sure.
std::optional<EntryKey> moved_aside(const std::string& name) {
  static constexpr std::string_view PREFIX = "old-";
  static constexpr std::size_t SUFFIX = 9;  // a hyphen and 8 hexadecimal digits
  if (!name.starts_with(PREFIX) || name.size() < PREFIX.size() + SUFFIX) return std::nullopt;
  const std::string_view hex = std::string_view(name).substr(name.size() - SUFFIX);
  if (hex[0] != '-' ||
      !std::all_of(hex.begin() + 1, hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  const std::string rest = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX);
  const auto split = rest.rfind('-');
  if (split == std::string::npos) return std::nullopt;
  EntryKey key{rest.substr(0, split), rest.substr(split + 1)};
  if (!ks_sdk::is_plugin_id(key.first) || !is_entry_number(key.second)) return std::nullopt;
  return key;
}

}  // namespace

std::string dumps(const Json& value) { return ks_sdk::write_json_python_indented(value, 2, false); }

CatalogStore::CatalogStore(fs::path root, Rename rename) : root_(std::move(root)), rename_(std::move(rename)) {}

void CatalogStore::rename(const fs::path& from, const fs::path& to) const {
  if (rename_)
    rename_(from, to);
  else
    fs::rename(from, to);
}

State CatalogStore::state() const {
  const auto read = read_json_file(root_ / STATE_FILE);
  State out;
  if (!read || !read->is_object()) return out;
  const Json& value = *read;
  if (const auto it = value.find("number"); it != value.end() && !it->is_boolean())
    out.number = whole(*it).value_or(0);
  if (const auto it = value.find("etag"); it != value.end() && it->is_string()) out.etag = it->get<std::string>();
  if (const auto it = value.find("checked_at"); it != value.end() && it->is_string())
    out.checked_at = it->get<std::string>();
  return out;
}

std::optional<std::string> CatalogStore::accepted() const { return read_bytes(root_ / INDEX_FILE); }

void CatalogStore::accept(std::string_view envelope, const Index& index, const std::optional<std::string>& etag,
                          const std::optional<std::string>& checked_at) {
  replace(root_ / INDEX_FILE, envelope);
  std::set<std::string> plugins = plugin_folders();
  plugins.merge(index.plugins());
  for (const std::string& plugin : plugins) {
    Json doors = Json::array();
    for (const Entry* entry : index.of(plugin)) doors.push_back(entry->door());
    Json out = Json::object();
    out["entries"] = std::move(doors);
    replace(root_ / plugin / DOORS_FILE, dumps(out));
  }
  write_state(State{index.number, etag, checked_at});
}

void CatalogStore::write_state(const State& state) {
  Json out = Json::object();
  out["number"] = state.number;
  out["etag"] = state.etag ? Json(*state.etag) : Json(nullptr);
  out["checked_at"] = state.checked_at ? Json(*state.checked_at) : Json(nullptr);
  replace(root_ / STATE_FILE, dumps(out));
}

std::set<std::string> CatalogStore::plugin_folders() const {
  std::set<std::string> out;
  std::error_code error;
  if (!fs::is_directory(root_, error)) return out;
  for (const auto& item : fs::directory_iterator(root_))
    if (counts(item)) out.insert(item.path().filename().string());
  return out;
}

std::map<EntryKey, Installed> CatalogStore::installed() const {
  std::map<EntryKey, Installed> out;
  for (const EntryKey& key : folders()) {
    const auto read = read_json_file(entry_dir(key.first, key.second) / ENTRY_FILE);
    if (!read || !read->is_object()) continue;
    const Json& value = *read;
    const auto version = value.find("version");
    const auto requires_ = value.find("requires");
    if (version == value.end() || requires_ == value.end() || !requires_->is_string()) continue;
    std::optional<std::int64_t> number =
        version->is_boolean() ? std::optional<std::int64_t>(version->get<bool>() ? 1 : 0) : whole(*version);
    if (!number) continue;
    out.emplace(key, Installed{key.first, key.second, *number, requires_->get<std::string>()});
  }
  return out;
}

std::set<EntryKey> CatalogStore::folders() const {
  std::set<EntryKey> out;
  for (const std::string& plugin : plugin_folders())
    for (const auto& item : fs::directory_iterator(root_ / plugin))
      if (counts(item)) out.emplace(plugin, item.path().filename().string());
  return out;
}

fs::path CatalogStore::entry_dir(std::string_view plugin, std::string_view entry) const {
  return root_ / plugin / entry;
}

fs::path CatalogStore::staging_root() const {
  const fs::path folder = root_ / STAGING;
  std::error_code error;
  const auto kind = fs::symlink_status(folder, error).type();
  // Anything but a real folder (a link to one elsewhere among them) goes:
  // removing a link never touches what it points at.
  if (kind != fs::file_type::directory && kind != fs::file_type::not_found) fs::remove(folder);
  fs::create_directories(root_);
  fs::create_directory(folder);
  return folder;
}

fs::path CatalogStore::staging(std::string_view name) const {
  const fs::path folder = staging_root() / (std::string(name) + "-" + random_hex());
  if (!fs::create_directory(folder))
    throw fs::filesystem_error("already there", folder, std::make_error_code(std::errc::file_exists));
  return folder;
}

void write_new(const fs::path& path, std::string_view bytes) { write_in_place(path, bytes, O_EXCL); }

void CatalogStore::put(const Entry& entry, const fs::path& assembled) const {
  // No recipe file is named entry.json (the index refuses it), so what
  // stands there is the store's own from an earlier attempt.
  write_in_place(assembled / ENTRY_FILE, dumps(entry_json(entry)), O_TRUNC);
  const fs::path target = entry_dir(entry.plugin, entry.entry);
  fs::create_directories(target.parent_path());
  std::optional<fs::path> old;
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error))) {
    // The plugin goes into the name too, so that settle can put the folder
    // back if the process ends before the new one is in.
    old = staging_root() / ("old-" + entry.plugin + "-" + entry.entry + "-" + random_hex());
    rename(target, *old);
  }
  try {
    if (const int failed = sync_folder(assembled); failed != 0)
      throw fs::filesystem_error("cannot sync", assembled, std::error_code(failed, std::generic_category()));
    rename(assembled, target);
  } catch (...) {
    if (old) rename(*old, target);
    throw;
  }
  // The entry is in place whatever this answers; the sync only hastens it.
  sync_folder(target.parent_path());
  if (old) fs::remove_all(*old, error);
}

void CatalogStore::remove(std::string_view plugin, std::string_view entry) const {
  const fs::path folder = entry_dir(plugin, entry);
  const fs::path aside = staging_root() / ("gone-" + std::string(entry) + "-" + random_hex());
  rename(folder, aside);
  std::error_code ignored;
  fs::remove_all(aside, ignored);
}

void CatalogStore::settle() const {
  const fs::path staging = root_ / STAGING;
  std::error_code error;
  std::vector<fs::path> inside;
  // Listed only when it is a real folder: through a link, whatever
  // entry-shaped folders lie elsewhere would become entries.
  if (fs::is_directory(fs::symlink_status(staging, error)))
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error))
      inside.push_back(it->path());
  for (const fs::path& path : inside) {
    const auto key = moved_aside(path.filename().string());
    // Only a folder the store moved aside goes back; a link under such a
    // name would make an entry of whatever it points at.
    std::error_code kind_error;
    if (!key || !fs::is_directory(fs::symlink_status(path, kind_error))) continue;
    const fs::path target = entry_dir(key->first, key->second);
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(target, ignored))) continue;
    fs::create_directories(target.parent_path(), ignored);
    fs::rename(path, target, ignored);
  }
  // remove_all deletes a link, never what it points at.
  fs::remove_all(staging, error);
}

}  // namespace ks_core::catalog
