#include "ks_core/engines/pack.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ks_core/frozen.hpp"
#include "ks_core/packaging/requirements.hpp"
#include "ks_core/packaging/version.hpp"
#include "ks_core/plugins/dist_info.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::engines {

void Request::write(const std::filesystem::path& path) const {
  ks_sdk::Json value = ks_sdk::Json::object();
  value["wheel"] = wheel.string();
  value["out"] = out.string();
  value["plugin_dir"] = plugin_dir.string();
  value["package"] = package;
  value["version"] = version;
  value["extras"] = extras;
  ks_sdk::replace_file(path, ks_sdk::write_json_python(value, true));
}

std::vector<std::string> pack_engine_command(const std::filesystem::path& request_path) {
  return {frozen::executable().string(), std::string(frozen::PACK_ENGINE), request_path.string()};
}

// ---- the check child ---------------------------------------------------------

namespace pack {
namespace {

namespace fs = std::filesystem;
using ks_sdk::Json;
using plugins::Headers;

constexpr int CALLED_WRONGLY = 2;
constexpr int ESCAPED = 1;

// A crafted wheel must not fill memory: everything it inflates to, counted as
// it comes, and the number of its members are bounded.
constexpr std::size_t INFLATE_LIMIT = std::size_t{256} << 20;
constexpr zip_int64_t MEMBER_LIMIT = 20000;
// What one visible package's METADATA may take to read.
constexpr std::size_t METADATA_LIMIT = std::size_t{1} << 20;

constexpr std::string_view PURE_TAG = "py3-none-any";
constexpr std::string_view DATA_SUFFIX = ".data";
constexpr std::string_view NATIVE_SUFFIXES[] = {".so", ".pyd", ".dylib"};
constexpr std::string_view PYCACHE = "__pycache__";

// The engine refused on its merits: the verdict line names the kind.
struct Refused {
  std::string kind;
  std::string reason;
};

[[noreturn]] void refuse(std::string kind, std::string reason) { throw Refused{std::move(kind), std::move(reason)}; }

// The request file holds no request, or `out` is there already.
struct CalledWrongly {
  std::string message;
};

// ---- the request --------------------------------------------------------------

Request read_request(const fs::path& path) {
  const std::string where = path.string() + ": ";
  std::optional<std::string> text;
  try {
    text = ks_sdk::read_file(path);
  } catch (const std::system_error& error) {
    throw CalledWrongly{where + "cannot be read (" + error.code().message() + ")"};
  }
  if (!text) throw CalledWrongly{where + "no such file"};
  Json value;
  try {
    value = ks_sdk::read_json(*text);
  } catch (const ks_sdk::JsonError& error) {
    throw CalledWrongly{where + "not JSON (" + error.what() + ")"};
  }
  if (!value.is_object()) throw CalledWrongly{where + "not a JSON object"};
  const auto member = [&](const char* key) -> const Json& {
    const auto found = value.find(key);
    if (found == value.end()) throw CalledWrongly{where + "no \"" + key + "\""};
    return *found;
  };
  const auto text_of = [&](const char* key) {
    const Json& found = member(key);
    if (!found.is_string()) throw CalledWrongly{where + "\"" + key + "\" is not a text"};
    return found.get<std::string>();
  };
  Request request;
  request.wheel = text_of("wheel");
  request.out = text_of("out");
  request.plugin_dir = text_of("plugin_dir");
  request.package = text_of("package");
  request.version = text_of("version");
  const Json& extras = member("extras");
  if (!extras.is_array() || !std::all_of(extras.begin(), extras.end(), [](const Json& e) { return e.is_string(); }))
    throw CalledWrongly{where + "\"extras\" is not a list of texts"};
  for (const Json& extra : extras) request.extras.push_back(extra.get<std::string>());
  return request;
}

// The one folder the child writes in, made by the child itself.
void make_out(const fs::path& out) {
  if (::mkdir(out.c_str(), 0777) == 0) return;
  const int error = errno;
  if (error == EEXIST) throw CalledWrongly{out.string() + " already exists"};
  throw fs::filesystem_error("cannot create the install folder", out,
                             std::error_code(error, std::generic_category()));
}

// ---- the wheel ----------------------------------------------------------------

// The normal form of a version text, or none for text that is no version.
std::optional<std::string> normal(std::string_view text) {
  const auto version = packaging::Version::parse(text);
  if (!version) return std::nullopt;
  return version->str();
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

bool is_native(std::string_view name) {
  std::string lowered(name);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(NATIVE_SUFFIXES), std::end(NATIVE_SUFFIXES),
                     [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

// A link, device, FIFO or socket, as a Unix archiver marks it.
bool is_special(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

struct Member {
  std::string name;  // in the engine archive
  std::string bytes;
};

// The wheel as the engine archive will hold it, with what the checks read.
struct Wheel {
  std::string dist_info;
  std::vector<Member> members;
  std::string metadata;
  std::string wheel;
  std::optional<std::string> top_level;
};

// What libzip says of one of its error codes.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

using OpenArchive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

OpenArchive open_wheel(const fs::path& path) {
  int code = 0;
  zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (opened != nullptr) return {opened, zip_discard};
  const std::string message = zip_error_text(code);
  // A file the child cannot read at all is no property of the version. libzip
  // also says "No such file" or "Read error" of an archive whose directory
  // points past its end, so whether the file reads is asked of the system.
  if (code == ZIP_ER_MEMORY) throw std::runtime_error("cannot read the wheel " + path.string() + ": " + message);
  if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    const bool reads = fd >= 0 && ::read(fd, &byte, 1) >= 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!reads)
      throw std::runtime_error("cannot read the wheel " + path.string() + ": " +
                               std::error_code(error, std::generic_category()).message());
    refuse("wheel", "the wheel is damaged: its directory names sizes or places the file does not hold (" + message +
                        ")");
  }
  refuse("wheel", "the wheel is not a ZIP archive (" + message + ")");
}

// Where a wheel member goes in the engine archive: the purelib content at the
// top, `.data/purelib` and `.data/platlib` moved there too; none for what an
// engine archive leaves out (scripts, headers, data, the wheel's own byte
// code and folder entries).
std::optional<std::string> placed(std::string_view name) {
  if (name.ends_with('/')) return std::nullopt;
  const auto slash = name.find('/');
  if (slash != std::string_view::npos && name.substr(0, slash).ends_with(DATA_SUFFIX)) {
    const std::string_view rest = name.substr(slash + 1);
    for (std::string_view scheme : {"purelib/", "platlib/"})
      if (rest.starts_with(scheme)) return placed(rest.substr(scheme.size()));
    return std::nullopt;
  }
  if (name.ends_with(".pyc")) return std::nullopt;
  for (std::size_t start = 0; start < name.size();) {
    const auto end = std::min(name.find('/', start), name.size());
    if (end < name.size() && name.substr(start, end - start) == PYCACHE) return std::nullopt;
    start = end + 1;
  }
  return std::string(name);
}

void check_tags(const Headers& wheel_file) {
  const auto purelib = wheel_file.get("Root-Is-Purelib");
  const std::string said = purelib ? ks_sdk::pytext::strip(*purelib) : "missing";
  if (ks_sdk::pytext::lower_ascii(said) != "true") refuse("wheel", "the wheel is not pure: Root-Is-Purelib is " + said);
  for (const auto& written : wheel_file.all("Tag")) {
    // A compressed tag set ("py2.py3-none-any") stands for each of its parts.
    const auto parts = split(ks_sdk::pytext::strip(written), "-");
    if (parts.size() != 3) continue;
    const auto has = [](const std::string& set, std::string_view one) {
      const auto pieces = split(set, ".");
      return std::find(pieces.begin(), pieces.end(), one) != pieces.end();
    };
    if (has(parts[0], "py3") && has(parts[1], "none") && has(parts[2], "any")) return;
  }
  refuse("wheel", "the wheel is not tagged " + std::string(PURE_TAG));
}

Wheel read_wheel(const Request& request) {
  OpenArchive archive = open_wheel(request.wheel);
  zip_t* za = archive.get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > MEMBER_LIMIT) refuse("wheel", "the wheel has more than " + std::to_string(MEMBER_LIMIT) + " members");

  // Every name is judged before a byte is inflated.
  std::set<std::string> names, dist_infos;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) refuse("wheel", "a member of the wheel has no name");
    const std::string name(raw);
    if (!plugins::safe_member(name)) refuse("wheel", "the member " + name + " would land outside the archive");
    if (is_special(za, index)) refuse("wheel", "the member " + name + " is a link or a device");
    if (!names.insert(name).second) refuse("wheel", "the member " + name + " stands twice in the wheel");
    if (is_native(name)) refuse("wheel", "the member " + name + " is native code, which an archive cannot load");
    const auto slash = name.find('/');
    if (slash != std::string::npos && name.substr(0, slash).ends_with(plugins::DIST_INFO))
      dist_infos.insert(name.substr(0, slash));
  }
  if (dist_infos.empty()) refuse("wheel", "the wheel has no .dist-info folder");
  if (dist_infos.size() > 1)
    refuse("wheel", "the wheel has " + std::to_string(dist_infos.size()) + " .dist-info folders: " +
                        *dist_infos.begin() + " and " + *std::next(dist_infos.begin()));
  Wheel wheel;
  wheel.dist_info = *dist_infos.begin();
  const auto [name, version] = plugins::split_folder_name(wheel.dist_info);
  if (ks_sdk::canonical_package(name) != ks_sdk::canonical_package(request.package))
    refuse("wheel", "the wheel is " + name + ", not " + request.package);
  if (!normal(version) || normal(version) != normal(request.version))
    refuse("wheel", "the wheel is version " + version + " of " + name + ", not " + request.version);
  for (const char* needed : {"METADATA", "WHEEL"})
    if (!names.contains(wheel.dist_info + "/" + needed))
      refuse("wheel", "the wheel's " + wheel.dist_info + " has no " + needed);

  std::set<std::string> placed_names;
  std::size_t inflated = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string member = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    const auto target = placed(member);
    if (!target) continue;
    if (!placed_names.insert(*target).second)
      refuse("wheel", "two members of the wheel would both be " + *target + " in the engine archive");
    auto read = plugins::read_member(za, index, INFLATE_LIMIT - inflated);
    if (!read) refuse("wheel", "the member " + member + " does not inflate: " + zip_strerror(za));
    if (read->cut)
      refuse("wheel", "the wheel inflates to more than " + std::to_string(INFLATE_LIMIT >> 20) + " MiB");
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && read->bytes.size() > stat.size)
      refuse("wheel", "the member " + member + " inflates to more than its header says");
    inflated += read->bytes.size();
    if (*target == wheel.dist_info + "/METADATA") wheel.metadata = read->bytes;
    if (*target == wheel.dist_info + "/WHEEL") wheel.wheel = read->bytes;
    if (*target == wheel.dist_info + "/top_level.txt") wheel.top_level = read->bytes;
    wheel.members.push_back({*target, std::move(read->bytes)});
  }
  check_tags(Headers(ks_sdk::pytext::to_valid_utf8(wheel.wheel)));
  return wheel;
}

// The names to import: top_level.txt's, else (the file missing, or naming
// nothing) the top-level packages and modules the archive holds. An empty
// list would let an engine that cannot be imported pass its check.
std::vector<std::string> top_level_names(const Wheel& wheel) {
  std::vector<std::string> names;
  const auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (wheel.top_level) {
    for (auto line : split(ks_sdk::pytext::to_valid_utf8(*wheel.top_level), "\n")) {
      line = ks_sdk::pytext::strip(line);
      std::replace(line.begin(), line.end(), '/', '.');
      add(line);
    }
    if (!names.empty()) return names;
  }
  for (const auto& member : wheel.members) {
    const auto slash = member.name.find('/');
    if (slash == std::string::npos) {
      if (member.name.ends_with(".py")) add(member.name.substr(0, member.name.size() - 3));
      continue;
    }
    const std::string top = member.name.substr(0, slash);
    if (top.ends_with(plugins::DIST_INFO) || top.ends_with(DATA_SUFFIX) || top == PYCACHE) continue;
    add(top);
  }
  return names;
}

// ---- what the engine needs ------------------------------------------------------

// The packages a worker of the plugin sees after mounting, each canonical
// name with its version as first found, in the order a worker's imports
// search: the plugin's libs folder and its archives, then the executable's.
std::map<std::string, std::string> visible_packages(const fs::path& plugin_dir) {
  std::map<std::string, std::string> found;
  const auto take = [&](const plugins::PackageSource& package) {
    auto [name, version] = plugins::split_folder_name(package.folder_name());
    if (const auto read = package.read("METADATA", METADATA_LIMIT)) {
      const Headers headers(ks_sdk::pytext::to_valid_utf8(read->bytes));
      if (const auto written = headers.get("Name")) name = ks_sdk::pytext::strip(*written);
      if (const auto written = headers.get("Version")) version = ks_sdk::pytext::strip(*written);
    }
    found.emplace(ks_sdk::canonical_package(name), version);
  };
  const auto take_archive = [&](const fs::path& path) {
    try {
      for (const auto& package : plugins::archive_packages(path)) take(*package);
    } catch (const std::exception&) {
      // An archive that does not open gives a worker nothing either.
    }
  };
  const auto take_folder = [&](const fs::path& folder) {
    const auto listing = plugins::list_libs(folder);
    for (const auto& name : listing.packages) {
      try {
        take(*plugins::folder_package(folder / name));
      } catch (const std::exception&) {
      }
    }
    return listing;
  };
  const fs::path libs = plugin_dir / frozen::LIBS_DIR;
  for (const auto& archive : take_folder(libs).archives) take_archive(libs / archive);
  const frozen::ImportLayout layout = frozen::import_layout();
  std::vector<fs::path> entries = layout.front;
  entries.insert(entries.end(), layout.back.begin(), layout.back.end());
  for (const auto& entry : entries) {
    std::error_code error;
    if (fs::is_directory(entry, error))
      take_folder(entry);
    else
      take_archive(entry);
  }
  return found;
}

void check_deps(const Wheel& wheel, const Request& request) {
  const Headers metadata(ks_sdk::pytext::to_valid_utf8(wheel.metadata));
  const auto requirements = metadata.all("Requires-Dist");
  if (requirements.empty()) return;
  const auto visible = visible_packages(request.plugin_dir);
  std::vector<std::string> extras{""};
  extras.insert(extras.end(), request.extras.begin(), request.extras.end());
  for (const auto& written : requirements) {
    const std::string text = ks_sdk::pytext::strip(written);
    const std::string shown = ks_sdk::pytext::strip(text.substr(0, text.find(';')));
    packaging::Requirement requirement;
    try {
      requirement = packaging::parse_requirement(text);
    } catch (const packaging::InvalidRequirement& error) {
      refuse("deps", "the requirement " + text + " does not read: " + error.what());
    }
    if (requirement.marker) {
      bool applies = false;
      for (const auto& extra : extras) {
        packaging::MarkerEnvironment environment = packaging::runtime_environment();
        environment["extra"] = extra;
        try {
          applies = requirement.marker->evaluate(environment);
        } catch (const packaging::UndefinedComparison& error) {
          refuse("deps", "the marker of " + text + " cannot be told: " + error.what());
        }
        if (applies) break;
      }
      if (!applies) continue;
    }
    const auto found = visible.find(ks_sdk::canonical_package(requirement.name));
    if (found == visible.end()) refuse("deps", "needs " + shown + ", which the plugin does not ship");
    const auto version = packaging::Version::parse(found->second);
    const bool met = std::all_of(requirement.clauses.begin(), requirement.clauses.end(), [&](const auto& clause) {
      return version && clause.contains(*version);
    });
    if (!met) refuse("deps", "needs " + shown + ", the plugin ships " + found->second);
  }
}

// ---- standard output ------------------------------------------------------------

// A private copy of standard output for the verdict, closed across exec;
// descriptor 1 then points at standard error, so nothing the engine prints,
// in this process or one it starts, reaches standard output.
int keep_stdout() {
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) throw std::system_error(errno, std::generic_category(), "cannot keep standard output");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    throw std::system_error(errno, std::generic_category(), "cannot point standard output at standard error");
  return kept;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void write_verdict(int fd, const Refused& refused) {
  Json line = Json::object();
  line["kind"] = refused.kind;
  line["reason"] = ks_sdk::pytext::to_valid_utf8(refused.reason);
  write_all(fd, ks_sdk::write_json_python(line, true) + "\n");
}

// ---- the embedded half ------------------------------------------------------------

// Byte code and the import test: Python's own business.
constexpr const char* CHECK_SOURCE = R"PY(
def _ks_compile(source, filename):
    import importlib._bootstrap_external as external
    import importlib.util
    import sys
    try:
        code = compile(source, filename, "exec", dont_inherit=True)
    except Exception as error:
        sys.stderr.write(f"{filename} does not compile and stays as source only: "
                         f"{type(error).__name__}: {error}\n")
        return None
    # Unchecked and hash-based: zipimport never compares times with it.
    return bytes(external._code_to_hash_pyc(code, importlib.util.source_hash(source), False))


def _ks_check(archive, libs, names, package):
    verdict = _ks_verdict(archive, libs, names, package)
    return tuple(part.encode("utf-8", "backslashreplace").decode("utf-8") for part in verdict)


def _ks_verdict(archive, libs, names, package):
    import importlib
    import importlib.metadata
    import os
    import sys

    import ks_sdk.engine

    def one_line(error):
        return " ".join(f"{type(error).__name__}: {error}".split())

    # The new copy alone, then the plugin's libs: the order every worker gets.
    os.environ[ks_sdk.engine.ENGINE_PATHS_ENV] = archive
    ks_sdk.engine.mount(libs)
    for name in names:
        try:
            importlib.import_module(name)
        except BaseException as error:
            return ("import", f"importing {name} raised {one_line(error)}")
    inside = archive + os.sep
    for name in names:
        module = sys.modules.get(name)
        where = getattr(module, "__file__", None)
        places = [where] if where else [str(entry) for entry in (getattr(module, "__path__", None) or [])]
        if not places or not all(place.startswith(inside) for place in places):
            return ("version", f"{name} comes from {places[0] if places else 'nowhere'}, not from the new archive")
    try:
        return ("taken", importlib.metadata.version(package))
    except Exception as error:
        return ("version", f"importlib.metadata cannot tell the version of {package}: {one_line(error)}")


def _ks_flush():
    import sys
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
)PY";

// An error of the embedded half that is no verdict on the engine.
class PythonFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new reference, or PythonFailed with the Python error printed.
PyObject* checked(PyObject* object, const char* what) {
  if (object != nullptr) return object;
  PyErr_Print();
  throw PythonFailed(std::string("the engine check failed while ") + what);
}

struct Owned {
  PyObject* object;
  explicit Owned(PyObject* o) : object(o) {}
  ~Owned() { Py_XDECREF(object); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

PyObject* text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogateescape");
}

// Adds each member and, beside each module, its byte code.
void compile_into(std::vector<Member>& members, PyObject* compile, const fs::path& archive) {
  std::vector<Member> compiled;
  for (const auto& member : members) {
    if (!member.name.ends_with(".py")) continue;
    Owned source(checked(PyBytes_FromStringAndSize(member.bytes.data(), static_cast<Py_ssize_t>(member.bytes.size())),
                         "handing over a module"));
    Owned filename(checked(text((archive / member.name).string()), "naming a module"));
    Owned code(checked(PyObject_CallFunctionObjArgs(compile, source.object, filename.object, nullptr),
                       "compiling a module"));
    if (code.object == Py_None) continue;
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(code.object, &bytes, &size) != 0) checked(nullptr, "reading byte code");
    compiled.push_back({member.name.substr(0, member.name.size() - 3) + ".pyc",
                        std::string(bytes, static_cast<std::size_t>(size))});
  }
  // A wheel's own byte code never reaches here, so no name is taken twice.
  for (auto& member : compiled) members.push_back(std::move(member));
}

// Writes the members into `<out>/engine.zip.part`, deflated. It takes its
// final name only once the engine has passed: an engine that ends the child
// with status 0 during its import test must leave no archive behind that the
// core could take as checked.
fs::path write_archive(const std::vector<Member>& members, const fs::path& out) {
  const fs::path part = out / (std::string(ARCHIVE_NAME) + ".part");
  int code = 0;
  zip_t* za = zip_open(part.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (za == nullptr) throw std::runtime_error("cannot create " + part.string() + ": " + zip_error_text(code));
  const auto fail = [&](const std::string& what) {
    const std::string message = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("cannot write " + part.string() + " (" + what + "): " + message);
  };
  for (const auto& member : members) {
    zip_source_t* source = zip_source_buffer(za, member.bytes.data(), member.bytes.size(), 0);
    if (source == nullptr) fail(member.name);
    const zip_int64_t index = zip_file_add(za, member.name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      fail(member.name);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) fail(member.name);
  }
  if (zip_close(za) != 0) fail("closing");
  return part;
}

// What a check that did not pass leaves: nothing, so that the same request
// can be made again.
void discard_out(const fs::path& out) {
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

// Flushes Python's streams, writes the verdict last and leaves without
// finalising the interpreter: a thread or an exit hook the engine left can
// neither hold the child nor write after its verdict.
[[noreturn]] void leave_python(PyObject* flush, int verdict_fd, int status, const std::optional<Refused>& refused,
                               const fs::path& out) {
  Py_XDECREF(PyObject_CallNoArgs(flush));
  PyErr_Clear();
  std::fflush(nullptr);
  if (status != 0) discard_out(out);
  if (refused) write_verdict(verdict_fd, *refused);
  ::_exit(status);
}

// The embedded half: byte code, the archive, the import and version checks.
// Never returns: once Python has run the engine's code the child writes its
// verdict and leaves.
[[noreturn]] void pack_and_import(Wheel& wheel, const Request& request, const std::string& request_path,
                                  int verdict_fd) {
  if (!frozen::start_interpreter({frozen::executable().string(), std::string(frozen::PACK_ENGINE), request_path}))
    checked(nullptr, "setting up the interpreter");
  PyObject* globals = checked(PyDict_New(), "starting");
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  Owned defined(checked(PyRun_String(CHECK_SOURCE, Py_file_input, globals, globals), "starting"));
  PyObject* compile = PyDict_GetItemString(globals, "_ks_compile");  // borrowed
  PyObject* check = PyDict_GetItemString(globals, "_ks_check");      // borrowed
  PyObject* flush = PyDict_GetItemString(globals, "_ks_flush");      // borrowed

  const fs::path out = fs::absolute(request.out);
  try {
    // Read from the members, which the archive is done with once written.
    const std::vector<std::string> to_import = top_level_names(wheel);
    compile_into(wheel.members, compile, out / ARCHIVE_NAME);
    const fs::path archive = write_archive(wheel.members, out);
    wheel.members.clear();

    Owned names(checked(PyList_New(0), "listing names"));
    for (const auto& name : to_import) {
      Owned entry(checked(text(name), "listing names"));
      if (PyList_Append(names.object, entry.object) != 0) checked(nullptr, "listing names");
    }
    Owned archive_text(checked(text(archive.string()), "naming the archive"));
    Owned libs(checked(text((fs::absolute(request.plugin_dir) / frozen::LIBS_DIR).string()), "naming libs"));
    Owned package(checked(text(request.package), "naming the package"));
    Owned verdict(checked(PyObject_CallFunctionObjArgs(check, archive_text.object, libs.object, names.object,
                                                       package.object, nullptr),
                          "importing the engine"));
    const char* kind = nullptr;
    const char* said = nullptr;
    if (!PyArg_ParseTuple(verdict.object, "ss", &kind, &said)) checked(nullptr, "reading the verdict");
    if (std::string_view(kind) != "taken") leave_python(flush, verdict_fd, REFUSED, Refused{kind, said}, out);
    if (normal(said) != normal(request.version))
      leave_python(flush, verdict_fd, REFUSED,
                   Refused{"version", "importlib.metadata says " + request.package + " is " + std::string(said) +
                                          ", not " + request.version},
                   out);
    fs::rename(archive, out / ARCHIVE_NAME);
    leave_python(flush, verdict_fd, 0, std::nullopt, out);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "--pack-engine: %s\n", error.what());
  }
  leave_python(flush, verdict_fd, ESCAPED, std::nullopt, out);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  if (argv.size() != 1) {
    std::fputs("--pack-engine needs the path of one request file\n", stderr);
    return CALLED_WRONGLY;
  }
  try {
    // Before anything of the engine is read, let alone run.
    const int verdict_fd = keep_stdout();
    const Request request = read_request(argv.front());
    make_out(request.out);
    try {
      Wheel wheel = read_wheel(request);
      const Headers metadata(ks_sdk::pytext::to_valid_utf8(wheel.metadata));
      const std::string written = ks_sdk::pytext::strip(metadata.get("Version").value_or(""));
      if (!normal(written) || normal(written) != normal(request.version))
        refuse("version", "METADATA says version " + written + ", not " + request.version);
      check_deps(wheel, request);
      pack_and_import(wheel, request, argv.front(), verdict_fd);
    } catch (const Refused& refused) {
      discard_out(request.out);
      write_verdict(verdict_fd, refused);
      return REFUSED;
    } catch (...) {
      discard_out(request.out);
      throw;
    }
  } catch (const CalledWrongly& wrong) {
    std::fprintf(stderr, "--pack-engine: %s\n", wrong.message.c_str());
    return CALLED_WRONGLY;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "--pack-engine: %s\n", error.what());
    return ESCAPED;
  }
}

}  // namespace pack

}  // namespace ks_core::engines
