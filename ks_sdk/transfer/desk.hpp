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

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "ks_sdk/transfer/napping.hpp"

namespace ks_sdk::transfer {

// Two: landings come in batches to one thread, which naps between them
// (see NappingThreads); the second helps only when they come faster than
// one thread lands them. Two in one folder contend for its lock, which every
// link takes, so more would mostly wait for it.
inline constexpr std::size_t FILE_THREADS = 2;

// How soon a step on the desk's threads must run. A step that holds up an
// attempt still talking to its server (a partial file to be made before the
// body can be written) wakes a thread at once. A step that only its own file
// waits for (a body read whole, landed) waits for the next round of the
// napping thread and runs in a batch with the others: the connection is back
// in use meanwhile, and one waking serves them all.
enum class Haste { now, batched };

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
  // The same with the last name left unlooked at (paths::
  // resolve_folders_for_write_below): for a step that gives the name only by
  // a link that replaces nothing, and takes `resolve` where a link stands.
  std::filesystem::path resolve_folders(const std::string& relative) const;
  // A path as the core is told it, relative to the root with "/"
  // separators: read off a path the desk resolved without asking the disk,
  // else as announced_path says.
  std::string announced(const std::filesystem::path& path) const;

  // Runs a copy of `work` on a file thread; the awaiting coroutine resumes
  // on its own executor with the result, or with the exception `work` threw.
  // Callers hand in a named object: a temporary with a destructor inside a
  // co_await expression is what this compiler's coroutines get wrong.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(const Work& work, Haste haste = Haste::now) {
    using Result = std::invoke_result_t<Work&>;
    namespace asio = boost::asio;
    auto slot = std::make_shared<std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>>>();
    // Named, not a temporary inside the co_await (see above).
    const auto initiate = [this, &work, slot, haste](auto handler) {
      // The coroutine's loop is kept running until the answer is back.
      auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      threads_.push([work, slot, held, home]() {
        std::exception_ptr failure;
        try {
          if constexpr (std::is_void_v<Result>) {
            work();
            slot->emplace(true);
          } else {
            slot->emplace(work());
          }
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(home, [held, failure] { (*held)(failure); });
      }, haste == Haste::now);
    };
    using Signature = void(std::exception_ptr);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiate, asio::use_awaitable);
    if constexpr (!std::is_void_v<Result>) co_return std::move(**slot);
  }

  // Partial files held by the files of the run, by resolved path. `claim`
  // is true when the path was free (it is now `key`'s) or `key`'s already.
  bool claim(const std::filesystem::path& part, const std::string& key);
  // Frees a path `key` holds; another key's hold stays.
  void let_go(const std::filesystem::path& part, const std::string& key);
  bool held(const std::filesystem::path& part) const;

  // Whose file of the run stands at each name, by announced path: set the
  // moment a step gives a finished file its name (or the run takes a file
  // standing there as its own), before anyone else hears of it, so that
  // another file meeting the name is never taken for it.
  void placed(const std::filesystem::path& file, const std::string& key);
  std::optional<std::string> placed_by(const std::string& name) const;
  void forget_placed(const std::filesystem::path& file);

  // Whether a partial file may stand at `part`, for all the desk knows: one
  // the files of the run hold, or one its folder held when the desk read it.
  // The run's own partial files are held from before they are made, and an
  // earlier run's were all there before this run began, so a name the desk
  // answers false for needs no look in the folder of its own. A folder is
  // read once, when a second file asks about it (a folder of one file costs
  // less looked at than read); until then, and for a folder that cannot be
  // read, the answer is true.
  bool may_hold_part(const std::filesystem::path& part);

 private:
  struct Folder {
    bool read = false;
    bool readable = false;
    std::unordered_set<std::string> parts;
  };
  struct FolderHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  static bool listed(const Folder& folder, std::string_view name);

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> held_;
  std::unordered_map<std::string, std::string> placed_;
  // What the desk knows of the folders its files went to; a run spread over
  // many folders forgets them all now and then rather than growing.
  std::unordered_map<std::string, Folder, FolderHash, std::equal_to<>> folders_;
  // Last, so that its threads end before what they use goes. A batched
  // step waits one nap at most (a millisecond) to be seen.
  NappingThreads threads_;
};

}  // namespace ks_sdk::transfer
