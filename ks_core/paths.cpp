/*
 * Settles which folders the core uses and converts paths between their written, resolved and
 * stored forms. CorePaths::resolve takes one copy of the environment and settles the projects,
 * downloads and plugins folders by argument, then variable, then default. downloads_root later
 * weighs the stored setting against what resolve recorded about an override or a portable root.
 * store_path and load_path are a pair around a root that may have moved in between. Two treatments
 * of paths run side by side: take asks the disk and follows links, while normalise_written works
 * on the text alone.
 */
#include "ks_core/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "ks_sdk/files.hpp"
#include "ks_sdk/paths.hpp"

// Declared outside the namespaces, since it has to name the C library's own global variable.
extern char** environ;

namespace ks_core::paths {
namespace {

// A variable set to the empty text counts as unset, so KS_PROJECTS_DIR="" leads to the default
// folder and not to the working directory.
std::optional<std::string> env_value(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

fs::path home_folder(const Environment& env) {
  if (auto home = home_of("", env)) return *home;
  throw std::runtime_error("cannot tell the home folder");
}

// expand_home, where a home nobody can tell is a failure rather than a
// folder literally named "~".
fs::path expand_tilde(const fs::path& path, const Environment& env) {
  const std::string text = path.string();
  // Called for its exception alone; the result is dropped and expand_home does the expanding. The
  // form "~user" is not checked here and stays as written when that home is unknown.
  if (text == "~" || text.starts_with("~/")) home_folder(env);
  return expand_home(text, env);
}

// Home expanded, made absolute, links followed as far as the path exists.
fs::path take(const fs::path& path, const Environment& env) {
  fs::path expanded = expand_tilde(path, env);
  // An empty path stands for the working directory. An explicit argument can get here empty; an
  // environment value cannot, because env_value has already turned it into none.
  if (expanded.empty()) expanded = ".";
  return fs::weakly_canonical(fs::absolute(expanded));
}

// An explicit value wins even when it is empty, since what counts is whether the optional is
// filled. Both sources go through take, so the result is absolute either way.
std::optional<fs::path> maybe(const std::optional<fs::path>& explicit_value, const Environment& env,
                              std::string_view name) {
  if (explicit_value) return take(*explicit_value, env);
  if (auto value = env_value(env, name)) return take(*value, env);
  return std::nullopt;
}

// The fallback is returned as given, without take, so the caller has to pass one that is already
// absolute.
fs::path pick(const std::optional<fs::path>& explicit_value, const Environment& env, std::string_view name,
              const fs::path& fallback) {
  if (auto value = maybe(explicit_value, env, name)) return *value;
  return fallback;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Removes every such quote at both ends, paired or not, and leaves those inside the text alone.
std::string strip_all(std::string text, char quote) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == quote) ++begin;
  while (end > begin && text[end - 1] == quote) --end;
  return text.substr(begin, end - begin);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte tell how many bytes follow: 0xC3 shifted right by 5 is 6, so
    // one more is due. A byte that cannot lead a character gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // The bound is tested before the loop reads ahead; a text ending in a lone 0xC3 stops here.
    if (extra < 0 || i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> home_of(std::string_view user, const Environment& env) {
  // Held in a local because the call below receives a view into it.
  const auto home = env_value(env, "HOME");
  return ks_sdk::paths::home_of(user, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::optional<std::string> home_of(std::string_view user) { return home_of(user, process_environment()); }

std::string expand_home(std::string_view text, const Environment& env) {
  if (!text.starts_with('~')) return std::string(text);
  const auto home = env_value(env, "HOME");
  return ks_sdk::paths::expand_home(text, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::string expand_home(std::string_view text) { return ks_sdk::paths::expand_home(text); }

bool is_plugin_id(std::string_view id) {
  // The empty test has to come first, since front and back need at least one character.
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  char previous = 0;
  for (char c : id) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '-') return false;
    // With the test of both ends above, this leaves hyphens only singly between words: "my-site2"
    // passes, "my--site" and "-my" do not.
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

bool is_project_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Environment process_environment() {
  Environment env;
  // The array ends with a null pointer, and `environ` itself may be null once the environment was
  // cleared; that gives an empty map.
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first "=" divides name and value, so "A=b=c" gives "A" the value "b=c". When a name
    // occurs twice, emplace keeps the first entry.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// Stores the folders as given; expanding and making absolute is the work of resolve, so a caller
// building one directly has to pass finished paths.
CorePaths::CorePaths(fs::path install_dir, fs::path projects_dir, fs::path downloads_dir, fs::path plugins_dir,
                     std::optional<fs::path> portable_root, bool downloads_overridden)
    : install_dir_(std::move(install_dir)),
      projects_dir_(std::move(projects_dir)),
      downloads_dir_(std::move(downloads_dir)),
      plugins_dir_(std::move(plugins_dir)),
      portable_root_(std::move(portable_root)),
      downloads_overridden_(downloads_overridden) {}

fs::path take_folder(const fs::path& given, const Environment& env) { return take(given, env); }

bool name_too_long(const fs::path& path) {
  const std::string& text = path.native();
  // The system calls below would see just the text before the null character, so no verdict on
  // length is given for such a path.
  if (text.find('\0') != std::string::npos) return false;
  // The nearest folder that is there says what the disk holds; what is not
  // there yet will be made on the same disk.
  fs::path nearest = path.is_absolute() ? fs::path("/") : fs::path(".");
  fs::path walked = path.is_absolute() ? fs::path("/") : fs::path();
  bool there = true;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    // These are not names to be created, so they do not count against the name limit, yet they
    // still move `walked` along.
    if (name.empty() || name == "." || name == "..") {
      walked /= part;
      continue;
    }
    names.push_back(name);
    walked /= part;
    // Below the first part that is missing or no folder there is nothing to ask the disk, but the
    // names are still collected for the final check.
    if (!there) continue;
    struct stat status {};
    if (::stat(walked.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) nearest = walked;
      else there = false;
    } else {
      if (errno == ENAMETOOLONG) return true;
      there = false;
    }
  }
  long name_max = ::pathconf(nearest.c_str(), _PC_NAME_MAX);
  // pathconf answers -1 on failure and also where there is no fixed limit; the system's constant
  // stands in for both.
  if (name_max <= 0) name_max = NAME_MAX;
  long path_max = ::pathconf(nearest.c_str(), _PC_PATH_MAX);
  if (path_max <= 0) path_max = PATH_MAX;
  std::error_code unplaced;
  const fs::path whole = fs::absolute(path, unplaced);
  // The path limit counts the terminating null character, hence ">=": with 4096, a path of 4095
  // bytes is the longest that fits. The name limit does not count it, hence ">" below.
  if (!unplaced && static_cast<long>(whole.native().size()) >= path_max) return true;
  return std::any_of(names.begin(), names.end(),
                     [name_max](const std::string& name) { return static_cast<long>(name.size()) > name_max; });
}

CorePaths CorePaths::resolve(const fs::path& install_dir, const ResolveOptions& options) {
  // One copy serves all the lookups below, so they agree with each other even if the process
  // environment changes meanwhile.
  const Environment env = options.environ ? *options.environ : process_environment();
  const fs::path install = take(install_dir, env);
  const auto portable = maybe(options.portable_root, env, PORTABLE_ROOT_ENV);
  const auto named_downloads = maybe(options.downloads_dir, env, DOWNLOADS_DIR_ENV);
  const fs::path projects = pick(options.projects_dir, env, PROJECTS_DIR_ENV, install / "projects");
  // The default is worked out only when nobody named a folder, because it may need a home folder
  // and throw without one. With a portable root of /media/usb it is /media/usb/downloads.
  const fs::path downloads = named_downloads ? *named_downloads : default_downloads(portable, env);
  const fs::path plugins = pick(options.plugins_dir, env, PLUGINS_DIR_ENV, install / "plugins");
  // The last argument records that an option or the variable named the folder; downloads_root then
  // ignores the stored setting.
  return CorePaths(install, projects, downloads, plugins, portable, named_downloads.has_value());
}

std::vector<fs::path> CorePaths::own_folders() const { return {install_dir_, projects_dir_, plugins_dir_}; }

std::optional<fs::path> CorePaths::own_folder_holding(const fs::path& path) const {
  const fs::path resolved = ks_sdk::paths::resolve_lenient(path);
  // The first match wins and the install folder is listed first, so with the default layout a path
  // in the projects folder answers the install folder. What is returned is the folder as stored,
  // not its resolved form.
  for (const auto& own : own_folders())
    if (!own.empty() && ks_sdk::paths::is_within(ks_sdk::paths::resolve_lenient(own), resolved)) return own;
  return std::nullopt;
}

fs::path CorePaths::plugin_data_dir() const { return install_dir_ / "plugin-data"; }

fs::path CorePaths::home_dir(std::string_view plugin_id) const {
  // Checked before joining, since an id such as "../x" would lead out of the data folder and a
  // folder would be created there.
  if (!is_plugin_id(plugin_id)) throw InvalidId("not a plugin id: " + std::string(plugin_id));
  const fs::path folder = plugin_data_dir() / std::string(plugin_id);
  // A plugin keeps its cookies and sessions here: owner-only like the other state.
  ks_sdk::create_private_folders(folder);
  return fs::weakly_canonical(folder);
}

fs::path CorePaths::catalog_root() const { return install_dir_ / CATALOG_DIR; }

// Lies beside the plugins folder, not in the install folder: plugins in /srv/ks/plugins give
// /srv/ks/catalog-snapshot.
fs::path CorePaths::catalog_snapshot() const { return plugins_dir_.parent_path() / CATALOG_SNAPSHOT_DIR; }

fs::path CorePaths::catalog_dir(std::string_view plugin_id) const {
  if (!is_plugin_id(plugin_id)) throw InvalidId("not a plugin id: " + std::string(plugin_id));
  return fs::weakly_canonical(catalog_root() / std::string(plugin_id));
}

fs::path CorePaths::project_dir(std::string_view project_id) const {
  if (!is_project_id(project_id)) throw InvalidId("not a project id: " + std::string(project_id));
  return projects_dir_ / std::string(project_id);
}

std::string_view to_string(ReadOnlyReason reason) {
  // A third reason added to the enum would read as "portable" here until it gets a case of its
  // own.
  return reason == ReadOnlyReason::environment ? "environment" : "portable";
}

// With HOME=/home/user, the line XDG_DOWNLOAD_DIR="$HOME/Media" gives /home/user/Media. The first
// line with that name settles the answer, and later ones are not read. Without XDG_CONFIG_HOME the
// home folder is needed to find the file, and the call throws when it is unknown.
std::optional<fs::path> xdg_download_dir(const Environment& env) {
  fs::path config;
  if (auto value = env_value(env, "XDG_CONFIG_HOME"))
    config = *value;
  else
    config = home_folder(env) / ".config";
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string text = buffer.str();
  if (!valid_utf8(text)) return std::nullopt;

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    // Without an "=", `eq` is npos and the whole line is taken as the name. A line commented out
    // with "#" does not match, because the "#" stays part of the name.
    const std::string name = trim(std::string_view(line).substr(0, eq));
    if (name != "XDG_DOWNLOAD_DIR") continue;
    std::string value = eq == std::string::npos ? std::string() : trim(std::string_view(line).substr(eq + 1));
    // Blanks were trimmed before the quotes come off, so blanks inside the quotes remain part of
    // the value.
    value = strip_all(strip_all(value, '"'), '\'');
    if (value.empty()) return std::nullopt;
    const std::string home = home_folder(env).string();
    // The search goes on behind the inserted text, so a home folder whose own name contains
    // "$HOME" cannot make the loop run forever.
    for (std::size_t at = value.find("$HOME"); at != std::string::npos; at = value.find("$HOME", at + home.size()))
      value.replace(at, 5, home);
    // The file may only hold full paths; a relative one would land downloads
    // wherever the core happened to start.
    if (!fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

fs::path system_downloads(const Environment& env) {
  if (auto xdg = xdg_download_dir(env)) return *xdg;
  return home_folder(env) / "Downloads";
}

fs::path system_downloads() { return system_downloads(process_environment()); }

fs::path default_downloads(const std::optional<fs::path>& portable_root, const Environment& env) {
  if (portable_root) return *portable_root / PORTABLE_DOWNLOADS;
  return system_downloads(env) / PRODUCT_NAME;
}

fs::path default_downloads(const std::optional<fs::path>& portable_root) {
  return default_downloads(portable_root, process_environment());
}

// "/a/./b/../c/" becomes "/a/c", "/../x" becomes "/x", and the empty text becomes ".". Since links
// are not looked at, "/a/link/.." becomes "/a" wherever the link leads.
std::string normalise_written(std::string_view path) {
  const bool absolute = path.starts_with('/');
  // Exactly two leading slashes are kept as a pair; three or more count as one, so "///x" becomes
  // "/x".
  const bool network = path.starts_with("//") && !path.starts_with("///");
  std::vector<std::string> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto next = path.find('/', i);
    const std::string_view segment = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (segment.empty() || segment == ".") {
      // dropped
    } else if (segment == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
    } else if (segment == ".." && absolute) {
      // above the root stays at the root
    } else {
      segments.emplace_back(segment);
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  std::string out = network ? "//" : absolute ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::optional<fs::path> picked_folder(const ks_sdk::Json& setting, const Environment& env) {
  if (!setting.is_string()) return std::nullopt;
  const std::string text = trim(setting.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  const fs::path expanded = expand_tilde(text, env);
  // A relative pick would depend on the working directory. This also turns away "~user" when that
  // home is unknown, as the text then still starts with the tilde.
  if (!expanded.is_absolute()) return std::nullopt;
  return fs::path(normalise_written(expanded.string()));
}

DownloadsRoot downloads_root(const CorePaths& paths, const ks_sdk::Json& setting) {
  // An override is tested before the portable root, so when both apply the reason given is the
  // environment. In both cases the setting is not even read.
  if (paths.downloads_overridden()) return {paths.downloads_dir(), ReadOnlyReason::environment};
  if (paths.portable_root()) return {paths.downloads_dir(), ReadOnlyReason::portable};
  try {
    if (auto picked = picked_folder(setting, process_environment())) return {*picked, std::nullopt};
  } catch (const std::exception&) {
    // No home folder to expand a tilde against: nobody picked a usable folder.
  }
  return {paths.downloads_dir(), std::nullopt};
}

std::string store_path(const fs::path& path, const std::optional<fs::path>& root) {
  const Environment env = process_environment();
  // Path and root both go through take, so a link on either side does not hide that one lies in
  // the other.
  const fs::path resolved = take(path, env);
  if (!root) return resolved.string();
  const fs::path resolved_root = take(*root, env);
  auto p = resolved.begin();
  for (auto r = resolved_root.begin(); r != resolved_root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Compared part by part and not as text, so /data/ab does not count as lying in /data/a.
    if (p == resolved.end() || *p != *r) return resolved.string();
  }
  std::string relative;
  for (; p != resolved.end(); ++p) {
    if (p->empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += p->string();
  }
  // The root itself is stored as ".", since an empty text would not read as a path.
  return relative.empty() ? "." : relative;
}

// A stored "downloads/a" is joined to the root of today: saved under /media/usb and loaded with
// /mnt/disk, it gives /mnt/disk/downloads/a. An absolute path comes back unchanged, without a look
// at the disk, and so does not move with the root.
fs::path load_path(std::string_view stored, const fs::path& root) {
  const fs::path as_path{std::string(stored)};
  if (as_path.is_absolute()) return as_path;
  const Environment env = process_environment();
  return fs::weakly_canonical(take(root, env) / as_path);
}

bool same_folder(const fs::path& one, const fs::path& other) {
  return normalise_written(one.string()) == normalise_written(other.string());
}

}  // namespace ks_core::paths
