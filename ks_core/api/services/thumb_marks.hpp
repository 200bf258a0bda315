#pragma once
// What each finished thumbnail taught of its item (made or refused, its
// measures, a sound with no picture), written to the project's own
// database on a thread of its own, in batches: every outcome that arrived
// while the last batch was being written goes in the next, one transaction
// for each project of the batch. A commit waits for its sync, and a run that
// landed thousands of pictures finishes thousands of thumbnails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ks_core::api {

struct ThumbMark {
  std::filesystem::path project_dir;
  std::string plugin_id;
  std::string key;
  // The item's version the picture was made for; none: whatever it is now.
  std::optional<std::string> version;
  bool failed = false;
  // Measures, written when the outcome learned any of them.
  bool learned = false;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration;
  // Sound alone: the item is an audio file.
  bool sound = false;
};

// The marks of one project in one transaction; answers whether any mark
// taught something of its item (a measure or a category). A project whose
// database is gone (it was deleted meanwhile) is left alone.
bool write_thumb_marks(const std::filesystem::path& project_dir, const std::vector<ThumbMark>& marks);

class ThumbMarks {
 public:
  // `measured(project_id)` runs on `loop`, after a batch taught something of
  // that project's items.
  ThumbMarks(boost::asio::any_io_executor loop, std::function<void(const std::string&)> measured);
  // Whatever was handed in is written first; on the loop's thread, or once
  // the loop ran its last.
  ~ThumbMarks();
  ThumbMarks(const ThumbMarks&) = delete;
  ThumbMarks& operator=(const ThumbMarks&) = delete;

  void add(ThumbMark mark);
  // Done once every outcome handed in before is written (at once when none
  // waits): a reader of an item's thumbnail state reads what was learned.
  boost::asio::awaitable<void> settled();
  // From now on nothing is told to the loop (its services are going).
  void quiet();

 private:
  struct Told;
  void drain();

  boost::asio::any_io_executor loop_;
  std::shared_ptr<Told> told_;
  std::mutex mutex_;
  std::vector<ThumbMark> pending_;
  bool draining_ = false;
  // Last: its thread ends before what it uses.
  boost::asio::thread_pool thread_{1};
};

}  // namespace ks_core::api
