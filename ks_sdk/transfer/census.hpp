#pragma once
// Whether a partial file's name stands in a folder, answered for a folder
// landed in often without a look at the name.
//
// Every file landed whole asks first whether its name's partial file
// stands: another program writing the same name, or a run's own left
// behind, holds the name. The answer is nearly always no, and a look at a
// name that is not there is the dearest look a large folder has: no cache
// holds the name, so the folder's blocks are searched for every file. It
// costs about a tenth of a small file's landing on disk, and the notices
// below less than half of that (bench/bench_census). So once a folder has
// been asked about often enough to pay for reading it whole, its names
// ending in ".part" are read once and kept current from the kernel's
// notices of the names made and removed there (inotify). A notice is
// queued before the call that made or removed the name returns, and every
// notice queued is read before an answer, so a watched folder answers as
// the look would have at that moment.
//
// Only a folder whose every change this machine makes is watched: on a
// network share, another machine's names come with no notice, and on a
// file system that folds case a look finds names the notices spell
// otherwise; those keep the look. A folder moved away, or replaced under
// its path, is forgotten on the next question; a queue that overflowed
// forgets them all. Each then takes the look until it has paid again.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ks_sdk::transfer {

class PartialNames {
 public:
  PartialNames() = default;
  ~PartialNames();
  PartialNames(const PartialNames&) = delete;
  PartialNames& operator=(const PartialNames&) = delete;

  // Whether anything stands at `part`, an absolute name ending in ".part",
  // as lstat would answer.
  bool stands(const std::string& part);
  // Whether the names of `folder` are kept from notices now.
  bool watches(const std::filesystem::path& folder);
  // Whether `folder` lies where notices could keep its names.
  static bool watchable(const std::filesystem::path& folder);

 private:
  // Asked by a name's text in place, without a copy made to ask.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct Folder {
    // Looks taken at its names since it was last watched.
    std::uint64_t looks = 0;
    // No notices can keep it (its file system, or the kernel refused).
    bool never = false;
    int watch = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::unordered_set<std::string, TextHash, std::equal_to<>> parts;
  };
  bool watch(const std::string& path, Folder& folder);
  void unwatch(Folder& folder, bool gone);
  void read_notices();
  bool still_there(const std::string& path, const Folder& folder) const;

  std::mutex lock_;
  // -1 until a folder is first watched; -2 where notices cannot be had.
  int notices_ = -1;
  std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders_;
  std::unordered_map<int, Folder*> by_watch_;
};

}  // namespace ks_sdk::transfer
