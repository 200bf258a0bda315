/*
 * Formats diagnostic records into one line shape and writes them straight to file descriptors. A
 * process-wide State holds the sinks, the levels and the loggers handed out so far; configure and
 * set_logger_level change it under its mutex and then push the result into those loggers. The run
 * id travels separately, in a thread-local string that RunScope sets and the formatter reads while
 * the record is being written. Worker output takes the same path after redact has masked its
 * secrets.
 */
#include "ks_core/logs.hpp"

#include "ks_sdk/pytext.hpp"

// Has to be defined before pcre2.h, which maps the generic pcre2_ names to the 8-bit functions by
// it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ks_sdk/files.hpp"

namespace ks_core::logs {
namespace fs = std::filesystem;

namespace {

// Read by LineFormatter on the thread that logs. This works because the loggers made here are
// synchronous; formatting on a background thread would find that thread's id instead.
thread_local std::string current_run_id;

// Trace has no name of its own in the log and shows as DEBUG.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

// Appends `text`, writing each byte that is not part of valid UTF-8 as the
// lone surrogate a tolerant decoder gives it (\udcXX), so a write never fails.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = ks_sdk::pytext::utf8_sequence(text, i, cp);
    if (length > 0) {
      dest.append(text.data() + i, text.data() + i + length);
      i += length;
    } else {
      const auto c = static_cast<unsigned char>(text[i]);
      const char escape[] = {'\\', 'u', 'd', 'c', HEX[c >> 4], HEX[c & 0xF]};
      dest.append(escape, escape + sizeof escape);
      ++i;
    }
  }
}

// "2025-03-04 10:15:02,117 INFO ks_core.__main__ [-] core log in ..."
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since = msg.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The cast to seconds truncates toward zero, so a time before 1970 leaves a negative
    // remainder. For -1.25 s the seconds are -1 and the remainder -250; the correction below makes
    // that 750 ms after second -2.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    std::time_t t = seconds.count();
    if (millis < 0) {
      millis += 1000;
      --t;
    }
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[40];
    const std::size_t written = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    dest.append(stamp, stamp + written);
    // Three digits with leading zeros, worked out by hand because strftime has no milliseconds: 7
    // gives ",007 ".
    const char ms[] = {',', static_cast<char>('0' + millis / 100), static_cast<char>('0' + (millis / 10) % 10),
                       static_cast<char>('0' + millis % 10), ' '};
    dest.append(ms, ms + sizeof ms);
    const std::string_view level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(' ');
    dest.push_back('[');
    const std::string_view run = current_run();
    dest.append(run.data(), run.data() + run.size());
    dest.push_back(']');
    dest.push_back(' ');
    // Only the message is escaped; the logger name and the run id go in as they are.
    append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Size rotation that names backups core.log.1 (newest) to core.log.5 and
// never rotates an empty file or one that is not a regular file.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path path) : path_(std::move(path)) {
    this->formatter_ = std::make_unique<LineFormatter>();
    open();
  }
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  // The base class calls this with its mutex held, so the size check, a rotation and the write are
  // one step for the threads of this process.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    this->formatter_->format(msg, line);
    // The descriptor is -1 here when the reopening at the end of an earlier rotation failed; each
    // new record tries again.
    if (fd_ < 0) open();
    struct stat st {};
    // The line about to be written counts toward the limit. At 5242800 bytes an 80-byte line
    // reaches 5242880 and rotates first, while a 79-byte line still goes into the current file.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::size_t>(st.st_size) + line.size() >= MAX_BYTES)
      rotate();
    write_all(line.data(), line.size());
  }
  void flush_() override {}

 private:
  void open() {
    // O_APPEND puts each write at the file's current end, O_CLOEXEC keeps the descriptor out of
    // programs the process executes, and a newly made file is open to its owner alone.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw fs::filesystem_error("cannot open the log", path_, std::error_code(errno, std::generic_category()));
  }

  fs::path numbered(int n) const { return fs::path(path_.string() + "." + std::to_string(n)); }

  // Expects an open descriptor. Whatever happens to the backups, it tries to reopen the log before
  // reporting a failure, so that later records still have somewhere to go.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::exception_ptr failure;
    try {
      // Runs from the oldest down so that no backup is overwritten before it has moved: core.log.5
      // is dropped for core.log.4, then 3 becomes 4, 2 becomes 3 and 1 becomes 2. A gap in the
      // numbers is skipped.
      for (int n = BACKUP_COUNT - 1; n >= 1; --n) {
        if (fs::exists(numbered(n))) {
          fs::remove(numbered(n + 1));
          fs::rename(numbered(n), numbered(n + 1));
        }
      }
      fs::remove(numbered(1));
      fs::rename(path_, numbered(1));
    } catch (...) {
      failure = std::current_exception();
    }
    open();
    if (failure) std::rethrow_exception(failure);
  }

  // A write may take part of the line, so the loop goes on with the remainder; a signal that
  // interrupts it is no error.
  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write the log");
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  fs::path path_;
  int fd_ = -1;
};

// Writes the same lines to standard error. Unlike the file sink it gives up on the rest of a line
// when a write fails, without throwing, so a closed console does not disturb the caller.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() { this->formatter_ = std::make_unique<LineFormatter>(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    this->formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t size = line.size();
    while (size > 0) {
      const ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}
};

// The members below the mutex are read and changed with it held; the methods do not lock it
// themselves, so their callers must.
struct State {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum root = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> own_levels;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // The nearest name wins. For "ks_core.api.server" the lookups are that name, "ks_core.api" and
  // "ks_core", and then the root level applies.
  spdlog::level::level_enum effective(std::string_view name) const {
    std::string_view probe = name;
    while (true) {
      if (auto it = own_levels.find(probe); it != own_levels.end()) return it->second;
      const auto dot = probe.rfind('.');
      if (dot == std::string_view::npos) return root;
      probe = probe.substr(0, dot);
    }
  }

  // Updates the existing logger objects in place, so a module that fetched its logger before
  // configure ran gets the new sinks and level without asking again.
  void refresh() {
    for (auto& [name, existing] : loggers) {
      existing->sinks() = sinks;
      existing->set_level(effective(name));
    }
  }
};

State& state() {
  static State instance;
  return instance;
}

spdlog::level::level_enum parse_level(std::string_view text) {
  std::string upper(text);
  // The unsigned char parameter matters: toupper is undefined for the negative values a plain char
  // can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  // Trace is the lowest level, so NOTSET lets every record through.
  if (upper == "NOTSET") return spdlog::level::trace;
  throw std::invalid_argument("Unknown level: '" + std::string(text) + "'");
}

// One compiled pattern whose named groups v1..vN mark the secret parts.
class Redactor {
 public:
  // A pattern must capture the secret text and nothing else, since apply replaces whatever its
  // capturing groups matched; other grouping has to be (?:...). The match limit bounds the
  // backtracking spent on one attempt.
  explicit Redactor(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) throw std::logic_error("bad redaction pattern");
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, 100000);
  }
  ~Redactor() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  // Keeps the text between secrets as it is. In "token=abc&x=1" the group spans 6 to 9, so
  // "token=" is copied, the mark is added, and "&x=1" follows from position 9. Match data is made
  // for each call, which lets threads share one compiled pattern.
  std::string apply(std::string_view text) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::string out;
    std::size_t start = 0;
    std::size_t copied = 0;
    while (start <= text.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data,
                                 context_);
      if (rc < 0) break;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      std::size_t end = ovector[1];
      for (int group = 1; group < rc; ++group) {
        const PCRE2_SIZE from = ovector[2 * group];
        const PCRE2_SIZE to = ovector[2 * group + 1];
        // An alternative that took no part in the match has an unset group, and an empty value has
        // nothing to hide.
        if (from == PCRE2_UNSET || to <= from) continue;
        out.append(text.substr(copied, from - copied));
        out += "[redacted]";
        copied = to;
      }
      // An empty match would be found again at the same place forever, so the search then moves on
      // by one byte.
      start = end > ovector[0] ? end : ovector[0] + 1;
    }
    pcre2_match_data_free(data);
    out.append(text.substr(std::min(copied, text.size())));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// The quoted forms are tried first and end at their closing quote. An unquoted value runs to the
// end of the line, so "Cookie: a=1; b=2" becomes "Cookie: [redacted]".
const Redactor& header_redactor() {
  // authorization: ..., 'Cookie': '...', "set-cookie": "..."
  static const Redactor r(
      "\\b(?:proxy-)?(?:authorization|cookie|set-cookie)[\"']?\\s*[:=]\\s*"
      "(?:'([^'\\r\\n]*)'|\"([^\"\\r\\n]*)\"|([^\\r\\n]+))");
  return r;
}

// The long words may carry a prefix, as in access_token=. The short ones must not follow a letter
// or digit, so "monkey=1" is left alone while "my_key=1" is masked.
const Redactor& query_redactor() {
  // token=..., access_token=..., api_key=..., password=... in addresses and forms
  static const Redactor r(
      "(?<![A-Za-z0-9])(?:[A-Za-z0-9_-]*(?:token|secret|passwd|password|api[_-]?key|apikey|sessionid|session)"
      "|key|sig|signature|auth|sid|code)=([^&\\s\"'#;,]+)");
  return r;
}

}  // namespace

fs::path log_path(const fs::path& install_dir) {
  return install_dir / std::string(LOG_DIR_NAME) / std::string(LOG_FILE_NAME);
}

fs::path configure(const fs::path& install_dir, std::string_view level, bool console) {
  const fs::path file = log_path(install_dir);
  ks_sdk::create_private_folders(file.parent_path());
  std::vector<spdlog::sink_ptr> sinks;
  // Built before the shared state is touched: when the file cannot be opened, the exception leaves
  // the earlier sinks in use.
  sinks.push_back(std::make_shared<RotatingFileSink>(file));
  if (console) sinks.push_back(std::make_shared<ConsoleSink>());
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks = std::move(sinks);
  // The sinks are attached before the level is parsed, so an unknown level name throws with the
  // new sinks already in place and the former levels kept.
  s.refresh();
  s.root = parse_level(level);
  s.refresh();
  return file;
}

// Returns the same object for the same name. One made before configure has no sinks and drops its
// records until refresh supplies them.
std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(name); it != s.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(name), s.sinks.begin(), s.sinks.end());
  created->set_level(s.effective(name));
  created->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(name), created);
  return created;
}

void set_logger_level(std::string_view name, std::string_view level) {
  // Parsed before the lock and the map entry, so a bad level name changes nothing.
  const auto parsed = parse_level(level);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.own_levels[std::string(name)] = parsed;
  s.refresh();
}

// The id in force is saved before it is overwritten, so scopes nest: after an inner scope ends,
// records carry the outer id again. A scope has to end on the thread that began it.
RunScope::RunScope(std::string_view run_id) : previous_(current_run_id) { current_run_id.assign(run_id); }

RunScope::~RunScope() { current_run_id = std::move(previous_); }

// The view points into this thread's string and is good until the next scope begins or ends on the
// thread.
std::string_view current_run() { return current_run_id.empty() ? NO_RUN : std::string_view(current_run_id); }

// Headers go first, so a cookie holding "sid=5" is already masked whole when the query pattern
// runs.
std::string redact(std::string_view line) { return query_redactor().apply(header_redactor().apply(line)); }

void worker_line(std::string_view run_id, std::string_view stream, std::string_view line) {
  // Must outlive the logging call, because the formatter reads the id during it. The worker's text
  // is passed as an argument and not as the format string, so braces in it stay plain text.
  RunScope scope(run_id);
  logger("ks_core.ipc.session")->info("worker[{}] {}", stream, redact(line));
}

}  // namespace ks_core::logs
