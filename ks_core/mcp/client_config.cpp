/*
 * Adds one server entry to a client app's settings file, in JSON or TOML, keeping the other
 * settings. add_server chooses the file and the shape of the entry; rewrite then reads, edits and
 * writes under a lock for that file. The edit functions work on text alone and throw
 * ConfigUnreadable when they cannot make the change, which happens before anything is written.
 * Text that comes back unchanged ends the work there; otherwise put replaces the file and names a
 * backup of the old one.
 */
#include "ks_core/mcp/client_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

// Both have to stand before the include. With exceptions on, toml::parse throws toml::parse_error,
// which parsed_toml relies on.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "ks_core/paths.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::mcp::client_config {
namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

namespace pytext = ks_sdk::pytext;

// Works on code points, so a space character of several bytes is removed whole.
std::string rstripped(std::string_view text) {
  std::u32string points = pytext::to_utf32(text);
  while (!points.empty() && pytext::is_space(points.back())) points.pop_back();
  return pytext::to_utf8(points);
}

std::string lstripped(std::string_view text) {
  const std::u32string points = pytext::to_utf32(text);
  std::size_t start = 0;
  while (start < points.size() && pytext::is_space(points[start])) ++start;
  return pytext::to_utf8(std::u32string_view(points).substr(start));
}

// str.splitlines(keepends=True): every Unicode line boundary, each line with its ending.
std::vector<std::string> split_lines(std::string_view text) {
  // Joining the lines gives the text back byte for byte, which toml_table_replaced needs to leave
  // its surroundings untouched. "a\r\nb" gives "a\r\n" and "b"; an empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t boundary = 0;
    // A carriage return and line feed pair is one ending; taken singly it would produce an extra
    // line.
    if (byte == '\r') boundary = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    else if (byte == '\n' || byte == 0x0B || byte == 0x0C || (byte >= 0x1C && byte <= 0x1E)) boundary = 1;
    else if (text.substr(i, 2) == "\xc2\x85") boundary = 2;
    else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") boundary = 3;
    if (boundary == 0) {
      ++i;
      continue;
    }
    i += boundary;
    lines.emplace_back(text.substr(start, i - start));
    start = i;
  }
  // A last line without an ending is kept as it is.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Turns the parser's exception into ConfigUnreadable with the position, the error type the other
// refusals here use.
toml::table parsed_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    throw ConfigUnreadable("not TOML: " + std::string(error.description()) + " (at line " +
                           std::to_string(where.line) + ", column " + std::to_string(where.column) + ")");
  }
}

// True when the entry already starts the same command with the same arguments in the same order.
// Other keys in it are not looked at, and a null entry or one that is no table is false.
bool names_the_command(const toml::node* entry, const std::string& command, const std::vector<std::string>& args) {
  const toml::table* table = entry ? entry->as_table() : nullptr;
  if (!table) return false;
  const auto* held = table->get("command");
  // value gives an empty optional for anything but a string, and that compares unequal, so a
  // number or table under "command" does not match.
  if (!held || held->value<std::string>() != command) return false;
  const auto* list = table->get("args") ? table->get("args")->as_array() : nullptr;
  if (!list || list->size() != args.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i)
    if ((*list)[i].value<std::string>() != args[i]) return false;
  return true;
}

// --- files --------------------------------------------------------------------

// The path with every link resolved, a link to nothing resolving to where it points.
fs::path resolved(const fs::path& path) {
  // Links are followed by hand because the last target may not exist. The limit of 40 hops ends a
  // circle of links.
  fs::path at = fs::absolute(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(at, error)) break;
    const fs::path to = fs::read_symlink(at, error);
    if (error) break;
    // A relative target counts from the link's own folder: /a/link pointing to ../b/f becomes
    // /a/../b/f, which is tidied to /b/f below.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  std::error_code error;
  // Weakly, so that the missing tail of a path is accepted; when even that fails, the dots are
  // resolved by spelling alone.
  const fs::path whole = fs::weakly_canonical(at, error);
  return error ? at.lexically_normal() : whole;
}

// The first backup name not taken by any entry, a link to nothing included:
// a copy is never written through a link.
fs::path unused_backup_name(const fs::path& target) {
  const std::string base = target.string() + std::string(BACKUP_SUFFIX);
  fs::path candidate = base;
  // The first name has no number and the next ends in "-2", then "-3". The status is that of the
  // entry itself, so a dangling link counts as taken.
  for (unsigned long number = 2;; ++number) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
    candidate = base + "-" + std::to_string(number);
  }
}

// Writes through to the file behind any links, so a linked settings file stays a link. Returns the
// backup's path, or nothing when there was no file to keep.
std::optional<fs::path> put(const fs::path& path, const std::string& text, bool had_a_file) {
  const fs::path target = resolved(path);
  std::optional<fs::path> backup;
  if (had_a_file) backup = unused_backup_name(target);
  try {
    fs::create_directories(target.parent_path());
    // A settings file can hold keys: the partial file and the copy take the
    // target's bits before a byte is written; a new file gets the bits any
    // new file gets.
    ks_sdk::replace_file(target, text,
                         {.suffix = "." + std::to_string(::getpid()) + ".part", .mode = 0666, .make_folder = false,
                          .exclusive = true, .keep_target_mode = true, .backup = backup});
  } catch (const fs::filesystem_error& error) {
    throw ConfigUnwritable("cannot write " + target.string() + ": " + error.code().message());
  }
  return backup;
}

// One lock for each resolved target: two writes of one file by this process
// would share the partial file's name and race for the backup's.
std::shared_ptr<std::mutex> lock_for(const fs::path& target) {
  // The guard is held through lookup and creation, so two callers cannot make different mutexes
  // for one path.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  const std::lock_guard held(guard);
  // The map holds weak pointers: a mutex lives as long as some caller holds it, and a later call
  // makes a new one in the same slot.
  auto& slot = locks[target.string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// The one path from an edit function to the disk. The edit receives the current text without a
// byte order mark, or an empty string when there is no file.
Added rewrite(const fs::path& path, const std::function<std::string(const std::string&)>& change) {
  // Keyed by the resolved path, so two links to one file share a lock. The pointer is declared
  // before the guard, so the mutex still exists when the guard unlocks it.
  const auto lock = lock_for(resolved(path));
  // Held from the read to the write; otherwise two additions could start from the same text and
  // the later one would discard the earlier.
  const std::lock_guard held(*lock);
  std::optional<std::string> before;
  try {
    before = ks_sdk::read_file(path);
  } catch (const std::system_error& error) {
    throw ConfigUnreadable("cannot read " + path.string() + ": " + error.code().message());
  }
  std::string text;
  if (before) {
    text = before->starts_with("\xef\xbb\xbf") ? before->substr(3) : *before;
    // Text that changes when made valid had broken UTF-8 in it. It is refused, since a rewrite
    // could not carry those bytes over faithfully.
    if (pytext::to_valid_utf8(text) != text) throw ConfigUnreadable(path.string() + " is not UTF-8");
  }
  std::string after;
  try {
    after = change(text);
  } catch (const ks_sdk::JsonError& error) {
    // A command or argument that is no UTF-8 text (a file name of other bytes)
    // has no JSON form: refused before anything is copied or written.
    throw ConfigUnwritable("cannot write " + path.string() + ": " + error.what());
  }
  // Same text means no write and no backup. Without a file the write goes ahead whatever the edit
  // returned.
  if (after == text && before) return {path, false, std::nullopt};
  return {path, true, put(path, after, before.has_value())};
}

fs::path claude_desktop_file(const Folders& folders, std::string_view platform) {
  fs::path folder;
  if (platform == "windows") {
    // A packaged app reads a folder of its own under AppData first.
    std::vector<fs::path> found;
    std::error_code error;
    // A missing or unreadable folder ends the loop through the error code, leaving the roaming
    // folder as the choice.
    for (fs::directory_iterator it(folders.local / "Packages", error), end; !error && it != end; it.increment(error)) {
      const std::string name = pytext::lower(it->path().filename().string());
      if (!name.starts_with("claude_")) continue;
      const fs::path inside = it->path() / "LocalCache" / "Roaming" / "Claude";
      std::error_code missing;
      if (fs::exists(inside, missing)) found.push_back(inside);
    }
    // Directory order is unspecified; sorting makes the pick the same each time when several
    // packages match.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return pytext::lower(a.string()) < pytext::lower(b.string());
    });
    folder = found.empty() ? folders.roaming / "Claude" : found.front();
  } else if (platform == "macos") {
    folder = folders.home / "Library" / "Application Support" / "Claude";
  } else {
    folder = folders.home / ".config" / "Claude";
  }
  std::error_code error;
  // The folder must already exist. Its absence is taken to mean the app is not there, and no
  // folder is made for it.
  if (!fs::is_directory(folder, error)) throw AppNotFound("no " + folder.string());
  return folder / "claude_desktop_config.json";
}

fs::path opencode_file(const Folders& folders) {
  const fs::path folder = folders.home / ".config" / "opencode";
  std::error_code error;
  // with_json_entry writes the whole document anew from parsed values, so comments could not
  // survive; a .jsonc file is therefore refused, even with an opencode.json beside it.
  if (fs::exists(folder / "opencode.jsonc", error))
    throw ConfigUnreadable(folder.string() + " keeps its settings in opencode.jsonc");
  return folder / "opencode.json";
}

}  // namespace

Folders Folders::here() {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  // Takes precedence over all else: with /tmp/h the home is /tmp/h and the roaming folder
  // /tmp/h/AppData/Roaming, whatever APPDATA says.
  if (const auto root = variable("KS_CLIENT_HOME")) {
    const fs::path home(*root);
    return {home, home / "AppData" / "Roaming", home / "AppData" / "Local"};
  }
  const auto found = paths::home_of("");
  if (!found) throw std::runtime_error("the home folder of this user is not known");
  const fs::path home(*found);
  const auto roaming = variable("APPDATA");
  const auto local = variable("LOCALAPPDATA");
  return {home, roaming ? fs::path(*roaming) : home / "AppData" / "Roaming",
          local ? fs::path(*local) : home / "AppData" / "Local"};
}

// Builds a TOML basic string, quotes included. Bytes from 0x80 up pass through, which leaves UTF-8
// characters whole.
std::string toml_string(std::string_view word) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string with_json_entry(std::string_view text, const Json& server, std::string_view section) {
  Json document = Json::object();
  // A blank file is treated as an empty object.
  if (!pytext::is_blank(text)) {
    try {
      // Duplicate keys and big integers are accepted here, so a file that has them is not turned
      // away for it.
      document = ks_sdk::read_json(text, {.max_depth = 512, .allow_duplicate_keys = true, .keep_big_integers = true});
    } catch (const ks_sdk::JsonError& error) {
      throw ConfigUnreadable(std::string("not JSON: ") + error.what());
    }
  }
  const std::string name(section);
  if (!document.is_object()) throw ConfigUnreadable(name + " is not a list of servers");
  if (!document.contains(name)) document[name] = Json::object();
  Json& servers = document[name];
  if (!servers.is_object()) throw ConfigUnreadable(name + " is not a list of servers");
  const std::string key(SERVER);
  const auto existing = servers.find(key);
  Json entry = server;
  // Members of the old entry that the new one lacks survive: {"command":"a","env":{}} updated with
  // command "b" keeps its env. An entry that is no object is replaced outright.
  if (existing != servers.end() && existing->is_object()) {
    entry = *existing;
    for (const auto& [member, value] : server.items()) entry[member] = value;
  }
  // The original text goes back, not a fresh serialization, so rewrite sees no change and the
  // user's formatting stays.
  if (existing != servers.end() && ks_sdk::same_json(entry, *existing)) return std::string(text);
  servers[key] = std::move(entry);
  return ks_sdk::write_json_python_indented(document, 2, false) + "\n";
}

// Replaces from the table's header line up to the next line that begins with a bracket, and copies
// all other lines as they are.
std::string toml_table_replaced(std::string_view text, std::string_view table) {
  const std::vector<std::string> lines = split_lines(text);
  std::optional<std::size_t> header;
  std::size_t headers = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The whole stripped line must equal the header. A header inside a multi-line string would
    // match too, which the caller's comparison has to catch.
    if (pytext::strip(lines[i]) != TOML_TABLE) continue;
    ++headers;
    header = i;
  }
  // None means the entry is written another way, such as inline or with dotted keys; several leave
  // it unclear which to replace.
  if (headers != 1) throw ConfigUnreadable("the entry is not a table of its own");
  // A bracket can also open an element of a multi-line array. Cutting there leaves stray lines,
  // and with_toml_table refuses the outcome after parsing it.
  std::size_t end = *header + 1;
  while (end < lines.size() && !lstripped(lines[end]).starts_with("[")) ++end;
  std::string out;
  for (std::size_t i = 0; i < *header; ++i) out += lines[i];
  out += table;
  for (std::size_t i = end; i < lines.size(); ++i) out += lines[i];
  return out;
}

// Edits the text so that comments elsewhere survive, then proves the edit by parsing: the result
// must equal the old document with just command and args changed.
std::string with_toml_table(std::string_view text, const std::string& command, const std::vector<std::string>& args) {
  const toml::table document = parsed_toml(text);
  const toml::node* servers = document.get("mcp_servers");
  const toml::node* entry = servers && servers->is_table() ? servers->as_table()->get(SERVER) : nullptr;
  if (names_the_command(entry, command, args)) return std::string(text);

  std::string table = std::string(TOML_TABLE) + "\ncommand = " + toml_string(command) + "\nargs = [";
  for (std::size_t i = 0; i < args.size(); ++i) table += (i ? ", " : "") + toml_string(args[i]);
  table += "]\n";
  std::string changed;
  // A new table goes at the end after one blank line, where it cannot split an existing table; a
  // blank file receives the table alone.
  if (!entry) changed = pytext::is_blank(text) ? table : rstripped(text) + "\n\n" + table;
  else changed = toml_table_replaced(text, table);

  // The expected document is built from values, independently of the text edit. Other keys of an
  // existing entry stay in it.
  toml::table expected = document;
  if (!expected.contains("mcp_servers")) expected.insert("mcp_servers", toml::table{});
  // Null when mcp_servers exists but is a plain value, which cannot hold an entry.
  toml::table* expected_servers = expected.get("mcp_servers")->as_table();
  if (!expected_servers) throw ConfigUnreadable("the entry is not one this can edit");
  if (!expected_servers->contains(SERVER)) expected_servers->insert(SERVER, toml::table{});
  toml::table* expected_entry = expected_servers->get(SERVER)->as_table();
  if (!expected_entry) throw ConfigUnreadable("the entry is not one this can edit");
  expected_entry->insert_or_assign("command", command);
  toml::array listed;
  for (const auto& arg : args) listed.push_back(arg);
  expected_entry->insert_or_assign("args", std::move(listed));

  // Compares values and not layout. If the old table also held a key such as env on its own line,
  // the new text lacks it while the expected document has it, so the edit is refused and the
  // setting is not lost.
  if (parsed_toml(changed) != expected) throw ConfigUnreadable("the entry is not one this can edit");
  return changed;
}

Added add_server(std::string_view client, const std::string& command, const std::vector<std::string>& args,
                 const Folders& folders, std::string_view platform) {
  if (client == CLAUDE_DESKTOP) {
    const Json entry{{"command", command}, {"args", args}};
    return rewrite(claude_desktop_file(folders, platform),
                   [&](const std::string& text) { return with_json_entry(text, entry); });
  }
  if (client == CODEX) {
    return rewrite(folders.home / ".codex" / "config.toml",
                   [&](const std::string& text) { return with_toml_table(text, command, args); });
  }
  if (client == OPENCODE) {
    // This client wants the program and its arguments as one array, where the JSON entry above
    // keeps them apart.
    Json line = Json::array({command});
    for (const auto& arg : args) line.push_back(arg);
    const Json entry{{"type", "local"}, {"command", std::move(line)}, {"enabled", true}};
    // Checked before rewrite, so a refusal comes before the lock and the read.
    const fs::path file = opencode_file(folders);
    return rewrite(file, [&](const std::string& text) { return with_json_entry(text, entry, "mcp"); });
  }
  throw std::invalid_argument("no settings file is known for " + pytext::repr(client));
}

}  // namespace ks_core::mcp::client_config
