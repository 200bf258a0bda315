/*
 * Appends JSON lines to files in one folder and offers agents a tool that adds such a line.
 * record() picks a file named after the clock's day and issue() the fixed issues file; both build
 * the line and hand it to append(), which opens the folder, then the file inside it, writes and
 * closes. No descriptor is kept between lines, so a folder removed in the meantime is made again
 * by the next line. Trouble with the disk ends in a log warning, while an entry that cannot be
 * turned into a line throws to the caller.
 */
#include "ks_core/mcp/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "ks_core/frozen.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json_line.hpp"

namespace ks_core::mcp {

using ks_sdk::Json;
namespace tools = ks_sdk::tools;

namespace {

auto log() { return logs::logger("ks_core.mcp.journal"); }

// Reads errno, so it has to be called before another system call can change it.
std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor however the append ends.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The journal folder, made owner-only when missing, never reached through a
// link standing in its place.
int open_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder.parent_path());
  // EEXIST is accepted because the open below settles what stands there: O_DIRECTORY refuses a
  // plain file and O_NOFOLLOW a link.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("mkdir " + folder.string());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error("open " + folder.string());
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  // O_APPEND puts each write at the end; a short write goes on from there.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      // An interrupted call wrote nothing, so done stays as it is and the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      throw os_error("write");
    }
    // With 100 bytes to write and 60 taken, done is 60 and the next call offers the remaining 40.
    done += static_cast<std::size_t>(wrote);
  }
}

std::string day_of(isotime::UtcTime moment) {
  // The first ten characters are the date, as in 2025-03-09, which record() turns into
  // 2025-03-09.jsonl.
  return isotime::format_utc_exact(moment).substr(0, 10);
}

}  // namespace

const std::vector<std::string>& ISSUE_KINDS() {
  static const std::vector<std::string> kinds = {"guide_unclear", "tool_missing", "tool_failed", "other"};
  return kinds;
}

const tools::ToolDeclaration& REPORT_ISSUE() {
  static const tools::ToolDeclaration declaration = [] {
    Json kind = Json::object();
    kind["type"] = "string";
    // Taken from the shared list, so a new kind is added in one place.
    kind["enum"] = ISSUE_KINDS();
    kind["description"] = "What sort of problem.";
    Json text = Json::object();
    text["type"] = "string";
    text["minLength"] = 1;
    text["description"] = "What happened and what you expected.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["properties"]["kind"] = std::move(kind);
    schema["properties"]["text"] = std::move(text);
    schema["required"] = Json::array({"kind", "text"});
    schema["additionalProperties"] = false;
    return tools::ToolDeclaration(
        Json("report_issue"),
        Json("Tell the developers of Kestrin what got in your way: a guide that was unclear, a tool you needed and "
             "did not have, a tool that answered wrongly. Only in a development build. Say it plainly, with the tool "
             "and the arguments involved; it is read by people improving the tools."),
        std::move(schema), tools::Hints{});
  }();
  return declaration;
}

DevJournal::DevJournal(std::filesystem::path folder, Now now) : folder_(std::move(folder)), now_(std::move(now)) {
  // Calling an empty std::function throws, so a journal made without a clock gets the system's,
  // cut to microseconds.
  if (!now_)
    now_ = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

void DevJournal::record(Json entry) {
  // The clock is read once: two readings around midnight could stamp a line with one day and file
  // it under the other.
  const isotime::UtcTime moment = now_();
  Json line = Json::object();
  line["at"] = isotime::format_utc_exact(moment);
  // An entry that is no object adds nothing, and the line holds just its time.
  if (entry.is_object())
    for (auto& [key, value] : entry.items()) line[key] = std::move(value);
  append(day_of(moment) + ".jsonl", line);
}

void DevJournal::issue(const std::string& kind, const std::string& text) {
  Json line = Json::object();
  line["at"] = isotime::format_utc_exact(now_());
  line["kind"] = kind;
  line["text"] = text;
  append(std::string(ISSUES_FILE), line);
}

CoreTool DevJournal::tool() {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the journal. The handler's copy
  // keeps the journal alive for as long as the handler exists.
  std::shared_ptr<DevJournal> journal = shared_from_this();
  CoreHandler handler = [journal](Json arguments) -> boost::asio::awaitable<tools::ToolResult> {
    const auto text_of = [&arguments](const char* name) {
      const auto found = arguments.find(name);
      return found == arguments.end() ? std::string() : ks_sdk::i18n::str_form(*found);
    };
    journal->issue(text_of("kind"), text_of("text"));
    Json params = Json::object();
    // The activity carries the kind, or null when none was given; the agent's text is left out of
    // it.
    params["kind"] = arguments.contains("kind") ? arguments["kind"] : Json(nullptr);
    co_return tools::ToolResult(Json{{"recorded", true}}, {}, tools::Activity(Json("agent.report_issue"), params));
  };
  return CoreTool{REPORT_ISSUE(), std::move(handler)};
}

void DevJournal::append(const std::string& name, const Json& entry) {
  // An entry with no line form at all fails the caller before any disk work.
  const std::string bytes = ks_sdk::write_json_line(entry) + "\n";
  try {
    Descriptor folder{open_folder(folder_)};
    // Opened relative to the folder's descriptor, so the file lands in the folder just checked
    // even if the path is replaced in between.
    Descriptor file{::openat(folder.fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) throw os_error("open " + name);
    write_all(file.fd, bytes);
    const int fd = file.fd;
    // Ownership leaves the guard before the explicit close, whose result matters because a write
    // error may surface there; otherwise the destructor would close the same number twice.
    file.fd = -1;
    if (::close(fd) != 0) throw os_error("close " + name);
  } catch (const std::exception& error) {
    // The line is lost; the next one tries again from the start.
    log()->warn("the agent's journal could not be written in {} ({})", folder_.string(), error.what());
  }
}

bool keeps_journal() { return !frozen::is_frozen(); }

}  // namespace ks_core::mcp
