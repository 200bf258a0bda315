/*
 * Turns a plugin's pin file into version floors for the packages its manifest wants updated.
 * read_pins checks and decodes the bytes, splits them into lines and sorts the named packages into
 * usable pins and reasons for having none. engines_of then looks up each declared update in that
 * result, pins first. Both sides go through canonical_package, so spelling differences between
 * manifest and pin file do not hide a match. A file that cannot be used as a whole surfaces as
 * UnreadableLibs, which engines_of turns into a warning and an empty result.
 */
#include "ks_core/engines/declaration.hpp"

#include <algorithm>
#include <set>

#include "ks_core/logs.hpp"
#include "ks_core/packaging/requirements.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::engines {

namespace fs = std::filesystem;

namespace {

auto log() { return logs::logger("ks_core.engines.declaration"); }

// Compares code points, not bytes: 0x85 is also the second UTF-8 byte of U+00C5, so a test on raw
// bytes would cut that letter in two.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// str.splitlines(): CR LF is one break, every other break character one.
std::vector<std::string> split_lines(const std::u32string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i])) continue;
    lines.push_back(ks_sdk::pytext::to_utf8(std::u32string_view(text).substr(start, i - start)));
    // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  // Text that ends in a break adds no empty last line, and empty text gives no lines: "a\n\nb\n"
  // yields "a", "" and "b".
  if (start < text.size()) lines.push_back(ks_sdk::pytext::to_utf8(std::u32string_view(text).substr(start)));
  return lines;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The name that begins a line that does not read, or nothing.
std::string leading_name(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || !is_name_start(line[at])) return {};
  std::size_t end = at + 1;
  while (end < line.size() && (is_name_start(line[end]) || line[end] == '.' || line[end] == '_' || line[end] == '-'))
    ++end;
  return std::string(line.substr(at, end - at));
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const std::size_t length = ks_sdk::pytext::utf8_sequence(bytes, i, code_point);
    // A length of zero marks a malformed sequence; leaving here also keeps the loop from standing
    // still.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

Pins read_pins(const fs::path& plugin_dir) {
  std::optional<std::string> read;
  try {
    read = ks_sdk::read_file(plugin_dir / LIBS_FILE);
  } catch (const std::system_error& error) {
    throw UnreadableLibs(error.code().message());
  }
  // An absent file comes back as an empty optional, not an exception, so it is given the system's
  // own wording here.
  if (!read) throw UnreadableLibs(std::make_error_code(std::errc::no_such_file_or_directory).message());
  const std::string& bytes = *read;
  if (!valid_utf8(bytes)) throw UnreadableLibs("it is not UTF-8 text");
  Pins out;
  for (std::string line : split_lines(ks_sdk::pytext::to_utf32(bytes))) {
    // A comment needs a space before its "#", so "pkg==1.0#x" is kept whole. A "#" that opens the
    // line is caught after stripping.
    if (const auto comment = line.find(" #"); comment != std::string::npos) line.resize(comment);
    line = ks_sdk::pytext::strip(line);
    // Lines opening with "-" are installer options such as "-r other.txt"; they are skipped, and
    // files they point to are not read.
    if (line.empty() || line[0] == '#' || line[0] == '-') continue;
    packaging::Requirement requirement;
    try {
      requirement = packaging::parse_requirement(line);
    } catch (const packaging::InvalidRequirement&) {
      // One unreadable line costs only its own package; the name is kept so that the later warning
      // can say why.
      if (const auto name = leading_name(line); !name.empty())
        out.not_pins[ks_sdk::canonical_package(name)] = "lists it in a line that does not read";
      continue;
    }
    const std::string name = ks_sdk::canonical_package(requirement.name);
    // The marker is judged before the version, so a line for another runtime is never faulted for
    // its clauses. One that cannot be evaluated ends the whole read, dropping the pins gathered so
    // far.
    if (requirement.marker) {
      bool holds = false;
      try {
        holds = requirement.marker->evaluate(packaging::runtime_environment());
      } catch (const packaging::UndefinedComparison& error) {
        throw UnreadableLibs(std::string("a marker cannot be evaluated here: ") + error.what());
      }
      if (!holds) {
        out.not_pins[name] = "lists it only under a marker this runtime does not meet";
        continue;
      }
    }
    // The size test comes first because a bare name has no clause for front() to return.
    // "pkg>=1,<2" fails on its two clauses.
    if (requirement.clauses.size() != 1 || requirement.clauses.front().op != "==") {
      out.not_pins[name] = "lists it without ==";
      continue;
    }
    const std::string& version = requirement.clauses.front().version;
    if (!packaging::is_version(version)) {
      out.not_pins[name] = "pins it to '" + version + "', which is not a version";
      continue;
    }
    // Passing through a set sorts the extras and drops repeats: b, a, b becomes a, b.
    std::set<std::string> extras(requirement.extras.begin(), requirement.extras.end());
    // A later pin of the same package replaces an earlier one. An entry in not_pins may stay
    // beside it, as when two lines pin one package under opposite markers.
    out.pins[name] = Pin{name, version, {extras.begin(), extras.end()}};
  }
  return out;
}

std::vector<Engine> engines_of(const ks_sdk::Manifest& manifest) {
  std::vector<Engine> out;
  // Plugins that declare no updates never have their pin file opened, so a missing one causes no
  // warning.
  if (manifest.engine_updates.empty()) return out;
  Pins pins;
  try {
    pins = read_pins(manifest.directory);
  } catch (const UnreadableLibs& error) {
    log()->warn("Plugin {} declares engine_updates but its {} is unreadable ({}); its engines stay as shipped",
                manifest.id, LIBS_FILE, error.what());
    return out;
  }
  for (const auto& update : manifest.engine_updates) {
    const std::string name = ks_sdk::canonical_package(update.package);
    // Looking in pins first lets a good line win over a rejected line for the same package,
    // whichever came first.
    if (const auto pin = pins.pins.find(name); pin != pins.pins.end()) {
      out.push_back(Engine{manifest.id, name, update.channel, pin->second.version, pin->second.extras});
      continue;
    }
    const auto reason = pins.not_pins.find(name);
    log()->warn("Plugin {} declares engine_updates for {}, but its {} {}; that engine stays as shipped", manifest.id,
                update.package, LIBS_FILE, reason == pins.not_pins.end() ? "does not list it" : reason->second);
  }
  return out;
}

}  // namespace ks_core::engines
