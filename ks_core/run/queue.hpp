#pragma once
// The one queue of runs: one entry per project, ordered by what it is (a
// begun entry first, then the older project, then the smaller id), and the
// file queue.json that carries it across a restart. Loop thread only; the
// file is written on the queue's own thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ks_core::projects {
struct ProjectRows;
}

namespace ks_core::run {

inline constexpr std::string_view QUEUE_FILE = "queue.json";
inline constexpr int FORMAT_VERSION = 1;

struct QueueEntry {
  std::string project_id;
  std::string created_at;
  bool resume = false;
  std::string trigger = "manual";
  std::string asked_by;
  bool was_active = false;
  // The run launched for it while that run is live: in the file, it tells
  // the next start whether the line was still to be run or its run had
  // already ended when the core went without writing the file again.
  std::string run_id;
  // The project's rows, read and checked beside the loop by the start that
  // placed the entry, for a launch in that same step; never kept in the
  // queue, where they would go stale.
  std::shared_ptr<projects::ProjectRows> rows{};

  std::tuple<bool, const std::string&, const std::string&> order() const {
    return {!was_active, created_at, project_id};
  }
  bool operator==(const QueueEntry&) const = default;
};

using LiveProjects = std::set<std::string>;

class RunQueue {
 public:
  explicit RunQueue(std::filesystem::path file);
  // Waits for the writes asked for.
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  const std::filesystem::path& file() const { return file_; }
  std::vector<QueueEntry> entries() const;
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& project_id) const { return entries_.count(project_id) > 0; }
  // The entries whose project is not live, in queue order.
  std::vector<QueueEntry> waiting(const LiveProjects& running) const;
  // The place among the waiting, from 1; none when live or not queued.
  std::optional<int> position_of(const std::string& project_id, const LiveProjects& running) const;

  bool add(const QueueEntry& entry);
  bool remove(const std::string& project_id);
  void clear();
  void mark_active(const std::string& project_id, const std::string& run_id = {});
  // The entry stays, without its run: a run ended by the core's closing did
  // not do the entry's work, and the next start offers it again.
  void forget_run(const std::string& project_id);
  // Rewrites the file whole, in the order asked, off the caller's thread: a
  // sync of the disk under load takes tens of milliseconds, which the loop
  // must not wait out. A failure is logged and the queue in memory keeps its
  // change.
  void save() const;
  // Once every save asked for so far has reached the file (or failed).
  boost::asio::awaitable<void> written() const;
  // The same for a caller that may block.
  void wait_written() const;

  // While a hold lasts, the saves asked for wait, and the end of the last
  // hold makes one: a run asked for and started at once costs one sync and
  // rename, not two. Nothing a hold spans may wait.
  class SaveHold {
   public:
    explicit SaveHold(const RunQueue& queue) : queue_(queue) { ++queue_.holds_; }
    SaveHold(const SaveHold&) = delete;
    SaveHold& operator=(const SaveHold&) = delete;
    ~SaveHold() {
      if (--queue_.holds_ == 0 && queue_.save_due_) queue_.save();
    }

   private:
    const RunQueue& queue_;
  };
  [[nodiscard]] SaveHold hold_saves() const { return SaveHold(*this); }

 private:
  std::filesystem::path file_;
  // One thread, so the writes keep their order.
  std::unique_ptr<boost::asio::thread_pool> writer_;
  std::map<std::string, QueueEntry> entries_;
  mutable int holds_ = 0;
  mutable bool save_due_ = false;
};

struct SavedEntry {
  std::string project_id;
  bool resume = false;
  bool was_active = false;
  std::string run_id;  // empty when the line names none
  bool operator==(const SavedEntry&) const = default;
};

// The lines of a saved queue in file order; an empty list, with a warning
// unless the file is simply missing, for a file that cannot be used.
std::vector<SavedEntry> read_saved(const std::filesystem::path& path);

struct RestoreOffer {
  std::vector<QueueEntry> entries;
  explicit operator bool() const { return !entries.empty(); }
};

}  // namespace ks_core::run
