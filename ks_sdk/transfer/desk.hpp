#pragma once
// The file-system side of a pump's transfers. Creating a partial file,
// moving a finished one into place, stamping its date and removing one are
// blocking calls that cost more than the bytes of a small file; they run on
// file threads of their own while the transfer thread keeps the sockets
// moving.
// The desk also resolves the destination root once, and is the run's one
// answer to whose file stands at a name: which partial files the files of
// the run hold (made in this run, or recorded by an earlier one and still
// the file that record describes), and which names the run's files were
// given or took as their own. A partial file nobody of the run holds is
// somebody's (a run of another project, another core, or one killed before
// it could record it): its name is taken, and nobody takes it over, but
// for the file whose name it carries. Each partial file the run makes
// carries the name of the file it is for (an extended attribute, where the
// file system keeps one): the one thing a run killed before its record was
// written leaves to tell its own partial files by.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/napping.hpp"

namespace ks_sdk::transfer {

// Two: the steps come in batches to one thread, which naps between them
// (see NappingThreads), and which runs the rounds of landings while there
// are any; the second helps only when it is busy. Two in one folder contend
// for its lock, which every link and every look at a new name takes, so
// more would mostly wait for it. The bodies of the landings are written on
// a thread of their own, which takes no such lock.
inline constexpr std::size_t FILE_THREADS = 2;

// Sizes the process's descriptor table for a run's landings; called once
// at a worker's start, while it has one thread (see desk.cpp).
void make_room_for_descriptors();

// How soon a step on the desk's threads must run. A step that holds up an
// attempt still talking to its server (a partial file to be made before the
// body can be written) wakes a thread at once. A step that only its own file
// waits for (a body read whole, landed) waits for the next round of the
// napping thread and runs in a batch with the others: the connection is back
// in use meanwhile, and one waking serves them all.
enum class Haste { now, batched };

// The extended attribute a partial file carries: whose file it is for.
inline constexpr const char* OWNER_ATTRIBUTE = "user.kestrin.owner";

// The name a file carries in OWNER_ATTRIBUTE when `writer` (the run's state
// folder, resolved) writes it for `key`.
std::string owner_name(std::string_view writer, std::string_view key);
// Whether the file behind `fd` carries `name` in OWNER_ATTRIBUTE.
bool carries_owner_name(int fd, std::string_view name);

// A file's status and, where its file system keeps one, its birth time
// (nanoseconds since the epoch), read in one statx call.
struct Looked {
  struct stat info {};
  std::optional<std::int64_t> born;
};
// As fstatat(dirfd, path, flags) answers, with the birth time: false (errno
// set) when the file cannot be looked at.
bool look_at(int dirfd, const char* path, int flags, Looked& out);
// The same for an open file.
bool look_at_fd(int fd, Looked& out);

// What tells one file on disk from another: a file at a name is still the
// one a record describes while its device and inode are the recorded ones,
// it was born when the recorded one was (a freed inode number is given to
// the next file made at once, so the number alone proves nothing), and it
// holds at least the bytes recorded (a writer killed after its last record
// wrote on into the same file).
struct FileMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  // The whole file's length as its server declared it, when it did.
  std::optional<std::int64_t> length;
  // Its birth time, where the file system keeps one.
  std::optional<std::int64_t> born;

  static FileMark of(const struct stat& info, std::optional<std::int64_t> length = std::nullopt);
  static FileMark of(const Looked& looked, std::optional<std::int64_t> length = std::nullopt);
  // Device, inode and size as above, and the birth time where both sides
  // have one.
  bool describes(const struct stat& info, std::optional<std::int64_t> born = std::nullopt) const;
  // Whether the birth times of both sides settle it (else only another
  // proof, the owner attribute, tells a reused inode number apart).
  bool proven_by_birth(std::optional<std::int64_t> seen) const { return born.has_value() && seen.has_value(); }
  // {"device", "inode", "size", "length", "born"}; read back tolerantly
  // (none for anything that is not such an object).
  Json to_json() const;
  static std::optional<FileMark> from_json(const Json& value);
  bool operator==(const FileMark&) const = default;
};

// Whose file of the run stands at a name, for all the run knows.
enum class Owner { nobody_known, this_file, another_file };

// The core's word on whose file stands at a name, over every project of the
// install and by each file's identity: asked where a name is occupied and
// where a partial file is made, never for a file that lands whole at a free
// name. Each call blocks for the core's answer; none where the core keeps
// no such record, and the run then decides alone.
class FileLedgerLink {
 public:
  enum class Word { this_item, another, nobody };
  struct Asked {
    std::filesystem::path path;
    // The file standing there now; none when nothing is.
    std::optional<FileMark> mark;
  };
  virtual ~FileLedgerLink() = default;
  // Whether the core holds any file of the run's project on record: where
  // it holds none, no file of an earlier run stands under a variant name to
  // take back, and the names are not looked at for one. Asked once a run.
  virtual std::optional<bool> holds_files() { return std::nullopt; }
  virtual std::optional<std::vector<Word>> whose(const std::string& key, const std::vector<Asked>& files) = 0;
  // The file at `path` taken as `key`'s own, to keep or to write over: false
  // when another record names it.
  virtual std::optional<bool> take(const std::string& key, const std::filesystem::path& path, const FileMark& mark) = 0;
  // The partial file about to be named `path` entered as `key`'s.
  virtual std::optional<bool> begin(const std::string& key, const std::filesystem::path& path,
                                    const FileMark& mark) = 0;
  // A file written whole, about to be given the name `path`.
  struct Landing {
    std::string key;
    std::filesystem::path path;
    FileMark mark;
  };
  // Files written whole, entered as their keys' landed files before their
  // names show them, all in one question: false for one at whose name
  // another record's file stands. The question goes at once; the callable
  // returned waits for its answer, so that the asker works meanwhile.
  using Entered = std::function<std::optional<std::vector<bool>>()>;
  virtual Entered land(const std::vector<Landing>& files) = 0;
  // A file entered by `land` that did not get its name: its entry goes.
  virtual void withdraw(const Landing& file) = 0;
};

// A file whose body is all in hand, landed in one step on the desk's
// threads: written unnamed, then given its name. The writing needs no name
// and runs on a thread of its own; the looks at names and the links share
// the folder's lock, and run on the landing thread alone, where they never
// wait for each other. The landings that come within a nap go in one
// round: each is looked at, the core's ledger enters all of them at once at
// the names they are to have, and only then is each named. So no other run
// meets one at its name before the core knows whose it is, and a round of
// small files costs the core one question.
class LandingStep {
 public:
  virtual ~LandingStep() = default;
  // Writes what no name is looked at for (the body, to an unnamed file).
  virtual void write() = 0;
  // Looks at the names: the entry to make before it is named, if any.
  virtual std::optional<FileLedgerLink::Landing> look() = 0;
  // Names it. `entered`: the core's word on that entry (none where nobody
  // was asked, or no answer came).
  virtual void name(std::optional<bool> entered) = 0;
};

// A landing step made of three callables, held by reference.
template <class Write, class Look, class Name>
class LandingOf final : public LandingStep {
 public:
  LandingOf(Write& write, Look& look, Name& name) : write_(write), look_(look), name_(name) {}
  void write() override { write_(); }
  std::optional<FileLedgerLink::Landing> look() override { return look_(); }
  void name(std::optional<bool> entered) override { name_(entered); }

 private:
  Write& write_;
  Look& look_;
  Name& name_;
};

class PartialNames;

class FileDesk {
 public:
  // `writer` names who the run writes for (the run's state folder, say):
  // with the key, it makes the name each partial file carries. Empty, the
  // run's partial files carry none, and none standing is ever this run's.
  // `kept_out` are folders no file of the run is ever made, taken or looked
  // for in (the core's own, which a destination may hold).
  explicit FileDesk(std::filesystem::path root, std::size_t threads = FILE_THREADS, std::string writer = {},
                    const std::vector<std::filesystem::path>& kept_out = {});
  ~FileDesk();
  FileDesk(const FileDesk&) = delete;
  FileDesk& operator=(const FileDesk&) = delete;

  // The root as given, and with its links resolved (read once, here).
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& real_root() const noexcept { return real_root_; }
  // Where a file may be created for `relative`, as paths::resolve_for_write
  // says for the root, looking only at the relative path's own components,
  // and never in a folder kept out. Throws paths::PathEscapeError.
  std::filesystem::path resolve(const std::string& relative) const;
  // The same with the last name left unlooked at (paths::
  // resolve_folders_for_write_below): for a step that gives the name only by
  // a link that replaces nothing, and takes `resolve` where a link stands.
  std::filesystem::path resolve_folders(const std::string& relative) const;
  // A path as the core is told it, relative to the root with "/"
  // separators: read off a path the desk resolved without asking the disk,
  // else as announced_path says.
  std::string announced(const std::filesystem::path& path) const;
  // What the text of `relative` alone refuses, before a request goes out:
  // paths::refuse_unsafe, and a path into a folder kept out by its written
  // name. Throws paths::PathEscapeError.
  void refuse_unsafe(const std::string& relative) const;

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

  // Runs `step` in the next round of landings (see LandingStep), resuming
  // once it is named, or with what it threw.
  boost::asio::awaitable<void> land(LandingStep& step);

  // Partial files held by the files of the run, by resolved path. `claim`
  // is true when the path was free (it is now `key`'s) or `key`'s already.
  bool claim(const std::filesystem::path& part, const std::string& key) { return claim(part.native(), key); }
  // The same for the path's text.
  bool claim(const std::string& part, const std::string& key);
  // Frees a path `key` holds; another key's hold stays.
  void let_go(const std::filesystem::path& part, const std::string& key) { let_go(part.native(), key); }
  void let_go(const std::string& part, const std::string& key);
  bool held(const std::filesystem::path& part) const;
  // Whether anything stands at `part`, the name of a landing file's
  // partial file, as a look would answer (see PartialNames).
  bool partial_stands(const std::string& part);

  // A partial file an earlier run recorded as `key`'s, held for it from the
  // start: no other file of the run takes its name. `mark` describes the
  // file it left. A record made before records carried one (`marked` false)
  // stands on its word; one whose mark cannot be read vouches for no file.
  void recorded(const std::filesystem::path& part, const std::string& key, std::optional<FileMark> mark,
                bool marked = true);
  // The partial file `key`'s attempt has open at `part` now, as `mark`
  // describes it: the run's own, whose record the next run checks.
  void made(const std::filesystem::path& part, const std::string& key, const FileMark& mark);
  std::optional<FileMark> mark_of(const std::filesystem::path& part) const;
  // Whether the file `info` describes, open at `part`, is `key`'s own to
  // continue: one this run made for it, or the very file an earlier run
  // recorded for it; never one another file of the run holds. A partial
  // file the desk knows nothing of is as the order says.
  // `born` is the file's birth time; `signed_for_key` whether it carries
  // the key's owner attribute: a recorded file is the same one only where
  // the birth times, or else the attribute, prove it.
  bool vouches(const std::filesystem::path& part, const std::string& key, const struct stat& info,
               std::optional<std::int64_t> born = std::nullopt, bool signed_for_key = false);
  // The core's record of files, when the run has one to ask.
  void set_ledger(std::shared_ptr<FileLedgerLink> ledger) { ledger_ = std::move(ledger); }
  FileLedgerLink* ledger() const noexcept { return ledger_.get(); }
  // Whether the run's partial files carry a name.
  bool signs() const noexcept { return !writer_.empty(); }
  // Writes on the partial file open at `fd` the name of the file it is for.
  // A file system without extended attributes keeps none, quietly.
  void sign(int fd, const std::string& key) const;
  // Whether the partial file open at `fd` carries `key`'s name, as this
  // desk's run signs it.
  bool signed_for(int fd, const std::string& key) const;

  // Whose file of the run stands at each name, by announced path: set the
  // moment a step gives a finished file its name (or the run takes a file
  // standing there as its own), before anyone else hears of it, so that
  // another file meeting the name is never taken for it.
  void placed(const std::filesystem::path& file, const std::string& key);
  void forget_placed(const std::filesystem::path& file);
  // Whose the file at `file` is, as far as the run knows: a name a file of
  // the run was given or took, or a partial file one of them holds.
  Owner owner_of(const std::filesystem::path& file, const std::string& key) const;
  // `file` taken as `key`'s own (to keep, or to write over), unless it is
  // another file's of the run already: the answer and the mark are one
  // step, so two files asking at once never both have it.
  bool take(const std::filesystem::path& file, const std::string& key);

 private:
  struct Hold {
    std::string key;
    // Held on an earlier run's record that describes its file, not yet
    // found to be that file.
    bool on_record = false;
    std::optional<FileMark> mark;
  };
  Owner owner_locked(const std::string& native, const std::string& name, const std::string& key) const;
  // `path` itself when it lies in no folder kept out; throws otherwise.
  const std::filesystem::path& kept_in(const std::filesystem::path& path) const;

  std::string signature(const std::string& key) const;
  // Lands the landings written until none is left: each round looked at,
  // asked about in one question, and named once the answer is in, the next
  // round looked at meanwhile.
  void land_rounds();

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  std::string writer_;
  // The folders kept out that the root holds or lies in, resolved, and
  // the ones it holds by their names below it ("/" separators).
  std::vector<std::filesystem::path> kept_out_;
  std::vector<std::string> kept_out_below_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Hold> held_;
  std::unordered_map<std::string, std::string> placed_;
  std::shared_ptr<FileLedgerLink> ledger_;
  std::unique_ptr<PartialNames> partial_names_;
  struct Waiting {
    LandingStep* step;
    std::function<void(std::exception_ptr)> done;
    // The step's fault (its write's, its look's or its naming's), told
    // once the landing is done.
    std::exception_ptr failure;
  };
  std::mutex landing_lock_;
  std::condition_variable landing_come_;
  std::deque<Waiting> landings_;
  // land_rounds is queued or running: a landing handed in meanwhile is
  // taken by it.
  bool landing_ = false;
  // While land_rounds gathers a round: how many landings waiting fill it.
  std::size_t gathering_for_ = 0;
  // Late, so that its threads end before what they use goes. A batched
  // step waits one nap at most (a millisecond) to be seen.
  NappingThreads threads_;
  // Where landings are written, one after another. Last: its jobs hand
  // each written landing to threads_.
  NappingThreads writes_;
};

}  // namespace ks_sdk::transfer
