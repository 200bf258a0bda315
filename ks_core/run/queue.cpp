/*
 * Keeps the pending runs in a map keyed by project id, sorts them on demand, and mirrors them to a
 * JSON file. Calls that change the map go through save(), which turns the whole queue into text on
 * the calling thread and hands that text to a one-thread pool, so the writer never touches the
 * map. While a SaveHold lives, save() only sets a flag, and the last hold to end does the write.
 * read_saved() is the way back: it parses such a file into plain lines and leaves it to its caller
 * to queue them.
 */
#include "ks_core/run/queue.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

using ks_sdk::Json;

namespace {

// Made on first use; both the queue's caller and its writer thread log through it.
auto& log() {
  static auto logger = logs::logger("ks_core.run.queue");
  return logger;
}

// Python's truth of a JSON value.
bool truthy(const Json& value) {
  // 0, 0.0, "", [] and {} are false like null, while the text "0" is true because it is not empty.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<std::int64_t>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

RunQueue::RunQueue(std::filesystem::path file)
    : file_(std::move(file)), writer_(std::make_unique<boost::asio::thread_pool>(1)) {}

RunQueue::~RunQueue() { writer_->join(); }

std::vector<QueueEntry> RunQueue::entries() const {
  std::vector<QueueEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  // The map is in id order, so queue order is made here. order() starts with !was_active, and
  // false sorts before true: an active entry comes ahead of an older one that is not.
  std::sort(out.begin(), out.end(), [](const QueueEntry& a, const QueueEntry& b) { return a.order() < b.order(); });
  return out;
}

std::vector<QueueEntry> RunQueue::waiting(const LiveProjects& running) const {
  std::vector<QueueEntry> out;
  for (auto& entry : entries())
    if (!running.count(entry.project_id)) out.push_back(std::move(entry));
  return out;
}

// Counts only entries that are not live: with A, B, C queued in that order and A running, C is at
// 2 and A has no position.
std::optional<int> RunQueue::position_of(const std::string& project_id, const LiveProjects& running) const {
  if (running.count(project_id) || !contains(project_id)) return std::nullopt;
  int position = 0;
  for (const auto& entry : waiting(running)) {
    ++position;
    if (entry.project_id == project_id) return position;
  }
  return std::nullopt;
}

// A project already queued keeps its entry untouched, and nothing is written.
bool RunQueue::add(const QueueEntry& entry) {
  if (contains(entry.project_id)) return false;
  entries_.emplace(entry.project_id, entry);
  save();
  return true;
}

bool RunQueue::remove(const std::string& project_id) {
  if (entries_.erase(project_id) == 0) return false;
  save();
  return true;
}

void RunQueue::clear() {
  entries_.clear();
  save();
}

void RunQueue::mark_active(const std::string& project_id, const std::string& run_id) {
  auto found = entries_.find(project_id);
  // A line the last launch left active is active again with its new run.
  if (found == entries_.end() || (found->second.was_active && found->second.run_id == run_id)) return;
  found->second.was_active = true;
  found->second.run_id = run_id;
  save();
}

void RunQueue::forget_run(const std::string& project_id) {
  auto found = entries_.find(project_id);
  if (found == entries_.end() || found->second.run_id.empty()) return;
  // was_active stays set, so the line is then saved as active with no run named.
  found->second.run_id.clear();
  save();
}

void RunQueue::save() const {
  if (holds_ > 0) {
    save_due_ = true;
    return;
  }
  // Cleared before the write, so the end of a later hold does not write again without a new
  // request.
  save_due_ = false;
  Json lines = Json::array();
  for (const auto& entry : entries()) {
    Json line{{"project_id", entry.project_id}, {"resume", entry.resume}, {"active", entry.was_active}};
    if (entry.was_active && !entry.run_id.empty()) line["run"] = entry.run_id;
    lines.push_back(std::move(line));
  }
  const Json payload{{"version", FORMAT_VERSION}, {"entries", std::move(lines)}};
  // The task owns copies of the path and the text, so later changes to the queue cannot alter a
  // write already posted.
  boost::asio::post(*writer_, [file = file_, text = ks_sdk::write_json_python(payload, false)] {
    try {
      ks_sdk::ReplaceOptions staging;
      staging.staging_name = "queue.tmp";
      ks_sdk::replace_file(file, text, staging);
    } catch (const std::exception& e) {
      log()->warn("the queue could not be saved to {}: {}", file.string(), e.what());
    }
  });
}

boost::asio::awaitable<void> RunQueue::written() const {
  // The empty task runs on the single writer thread, hence after each write posted before it.
  co_await background::run_blocking(writer_->get_executor(), [] {});
}

void RunQueue::wait_written() const {
  std::promise<void> done;
  // Capturing the local promise by reference holds because this call does not return before it is
  // set. Called from the writer thread itself, it would wait forever.
  boost::asio::post(*writer_, [&done] { done.set_value(); });
  done.get_future().wait();
}

std::vector<SavedEntry> read_saved(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a file known to be missing returns silently; when the check itself fails, the read below
  // is tried and reports the trouble.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  Json parsed;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    parsed = ks_sdk::read_json(text.str());
  } catch (const std::exception& e) {
    log()->warn("the saved queue could not be read ({}) — starting without it", e.what());
    return {};
  }
  const Json version = parsed.is_object() && parsed.contains("version") ? parsed["version"] : Json(nullptr);
  // Compared as a number, so 1 and 1.0 pass while the text "1" does not. Passing also proves that
  // parsed is an object, which the lookup of "entries" relies on.
  if (!(version.is_number() && !version.is_boolean() && version.get<double>() == FORMAT_VERSION)) {
    log()->warn("the saved queue is version {}, this build knows {}", ks_sdk::pytext::repr(version), FORMAT_VERSION);
    return {};
  }
  std::vector<SavedEntry> out;
  const Json& lines = parsed.contains("entries") ? parsed["entries"] : Json(nullptr);
  if (!lines.is_array()) return out;
  for (const auto& line : lines) {
    if (!line.is_object()) continue;
    std::string id;
    if (line.contains("project_id")) {
      const Json& raw = line["project_id"];
      // An id that is not text is turned into text rather than costing the line.
      id = raw.is_string() ? raw.get<std::string>() : ks_sdk::pytext::repr(raw);
    }
    if (id.empty()) continue;
    // Older files name no run; a run that is not text names none.
    std::string run_id;
    if (line.contains("run") && line["run"].is_string()) run_id = line["run"].get<std::string>();
    // Repeated ids are kept here; RunQueue::add refuses the second.
    out.push_back(SavedEntry{id, line.contains("resume") && truthy(line["resume"]),
                             line.contains("active") && truthy(line["active"]), std::move(run_id)});
  }
  return out;
}

}  // namespace ks_core::run
