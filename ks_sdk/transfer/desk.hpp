#pragma once
// The file-system side of a pump's transfers. Creating a partial file,
// moving a finished one into place, stamping its date and removing one are
// blocking calls that cost more than the bytes of a small file; they run on
// file threads of their own while the transfer thread keeps the sockets
// moving.
// The desk also resolves the destination root once, and knows which partial
// files the files of the run hold, so that one nobody holds (left behind by
// a run killed before it could record it) can be taken over by the file
// that wants its exact name.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace ks_sdk::transfer {

// Two: a small file's unnamed file is made without the folder's lock in the
// kernel, and making it (finding a free inode) is the dearest step of all,
// so a second thread makes the next one while the first links its own in.
// More would mostly wait for that lock, which every link takes.
inline constexpr std::size_t FILE_THREADS = 2;

class FileDesk {
 public:
  explicit FileDesk(std::filesystem::path root, std::size_t threads = FILE_THREADS);
  ~FileDesk();
  FileDesk(const FileDesk&) = delete;
  FileDesk& operator=(const FileDesk&) = delete;

  // The root as given, and with its links resolved (read once, here).
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& real_root() const noexcept { return real_root_; }
  // Where a file may be created for `relative`, as paths::resolve_for_write
  // says for the root, looking only at the relative path's own components.
  // Throws paths::PathEscapeError.
  std::filesystem::path resolve(const std::string& relative) const;
  // A path as the core is told it, relative to the root with "/"
  // separators: read off a path the desk resolved without asking the disk,
  // else as announced_path says.
  std::string announced(const std::filesystem::path& path) const;

  // Runs a copy of `work` on a file thread; the awaiting coroutine resumes
  // on its own executor with the result, or with the exception `work` threw.
  // Callers hand in a named object: a temporary with a destructor inside a
  // co_await expression is what this compiler's coroutines get wrong.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(const Work& work) {
    return boost::asio::co_spawn(pool_.get_executor(), call(work), boost::asio::use_awaitable);
  }

  // Partial files held by the files of the run, by resolved path. `claim`
  // is true when the path was free (it is now `key`'s) or `key`'s already.
  bool claim(const std::filesystem::path& part, const std::string& key);
  // Frees a path `key` holds; another key's hold stays.
  void let_go(const std::filesystem::path& part, const std::string& key);
  bool held(const std::filesystem::path& part) const;

 private:
  template <class Work>
  static boost::asio::awaitable<std::invoke_result_t<Work&>> call(Work work) {
    co_return work();
  }

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> held_;
  // Last, so that its threads end before what they use goes.
  boost::asio::thread_pool pool_;
};

}  // namespace ks_sdk::transfer
