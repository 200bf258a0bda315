#include "ks_sdk/transfer/desk.hpp"

#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/census.hpp"
#include "ks_sdk/transfer/naming.hpp"

#include <algorithm>
#include <climits>
#include <utility>
#include <cstdint>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace ks_sdk::transfer {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> unsigned_at(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

bool look_at(int dirfd, const char* path, int flags, Looked& out) {
  struct statx x {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) return false;
  out = Looked{};
  struct stat& info = out.info;
  info.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  info.st_ino = x.stx_ino;
  info.st_mode = x.stx_mode;
  info.st_nlink = x.stx_nlink;
  info.st_uid = x.stx_uid;
  info.st_gid = x.stx_gid;
  info.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  info.st_size = static_cast<off_t>(x.stx_size);
  info.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  info.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  info.st_atim = {static_cast<time_t>(x.stx_atime.tv_sec), static_cast<long>(x.stx_atime.tv_nsec)};
  info.st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)};
  info.st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), static_cast<long>(x.stx_ctime.tv_nsec)};
  if ((x.stx_mask & STATX_BTIME) != 0)
    out.born = static_cast<std::int64_t>(x.stx_btime.tv_sec) * 1000000000 + x.stx_btime.tv_nsec;
  return true;
}

bool look_at_fd(int fd, Looked& out) { return look_at(fd, "", AT_EMPTY_PATH, out); }

FileMark FileMark::of(const struct stat& info, std::optional<std::int64_t> length) {
  return FileMark{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::int64_t>(info.st_size), length, std::nullopt};
}

FileMark FileMark::of(const Looked& looked, std::optional<std::int64_t> length) {
  FileMark mark = of(looked.info, length);
  mark.born = looked.born;
  return mark;
}

bool FileMark::describes(const struct stat& info, std::optional<std::int64_t> seen) const {
  if (born && seen && *born != *seen) return false;
  return static_cast<std::uint64_t>(info.st_dev) == device && static_cast<std::uint64_t>(info.st_ino) == inode &&
         static_cast<std::int64_t>(info.st_size) >= size;
}

Json FileMark::to_json() const {
  Json out = Json::object();
  out["device"] = device;
  out["inode"] = inode;
  out["size"] = size;
  out["length"] = length ? Json(*length) : Json(nullptr);
  if (born) out["born"] = *born;
  return out;
}

std::optional<FileMark> FileMark::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto device = unsigned_at(value, "device");
  const auto inode = unsigned_at(value, "inode");
  const auto size = unsigned_at(value, "size");
  if (!device || !inode || !size || *size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  FileMark out{*device, *inode, static_cast<std::int64_t>(*size), std::nullopt};
  if (const auto length = unsigned_at(value, "length"); length && *length <= static_cast<std::uint64_t>(INT64_MAX))
    out.length = static_cast<std::int64_t>(*length);
  if (const auto it = value.find("born"); it != value.end() && it->is_number_integer())
    out.born = it->get<std::int64_t>();
  return out;
}

FileDesk::FileDesk(fs::path root, std::size_t threads, std::string writer, const std::vector<fs::path>& kept_out)
    : root_(std::move(root)),
      real_root_(paths::resolve_lenient(root_)),
      writer_(std::move(writer)),
      partial_names_(std::make_unique<PartialNames>()),
      threads_(threads, "ks-files", std::chrono::milliseconds(1), 2, {}, std::chrono::milliseconds(4)),
      writes_(1, "ks-files-write", std::chrono::milliseconds(1), 2) {
  // Only a folder the root holds, or lies in, can meet a path below it.
  for (const auto& folder : kept_out) {
    if (folder.empty()) continue;
    fs::path real = paths::resolve_lenient(folder);
    if (paths::is_within(real_root_, real) && real != real_root_)
      kept_out_below_.push_back(real.lexically_relative(real_root_).generic_string());
    if (paths::is_within(real_root_, real) || paths::is_within(real, real_root_)) kept_out_.push_back(std::move(real));
  }
}

FileDesk::~FileDesk() = default;

const fs::path& FileDesk::kept_in(const fs::path& path) const {
  for (const auto& folder : kept_out_)
    if (paths::is_within(folder, path))
      throw paths::PathEscapeError("path lies in the core's own folder: " + folder.string());
  return path;
}

fs::path FileDesk::resolve(const std::string& relative) const {
  fs::path resolved = paths::resolve_for_write_below(real_root_, relative);
  kept_in(resolved);
  return resolved;
}

fs::path FileDesk::resolve_folders(const std::string& relative) const {
  fs::path resolved = paths::resolve_folders_for_write_below(real_root_, relative);
  kept_in(resolved);
  return resolved;
}

void FileDesk::refuse_unsafe(const std::string& relative) const {
  paths::refuse_unsafe(relative);
  if (kept_out_.empty()) return;
  const std::string written = fs::path(relative).lexically_normal().generic_string();
  for (const auto& below : kept_out_below_)
    if (written.starts_with(below) && (written.size() == below.size() || written[below.size()] == '/'))
      kept_in(real_root_ / below);
  // A root inside a folder kept out has no path of its own.
  kept_in(real_root_);
}

std::string FileDesk::announced(const fs::path& path) const {
  // A bare name straight below the root, read off the text.
  const std::string& native = path.native();
  const std::string& root = real_root_.native();
  if (native.size() > root.size() + 1 && native[root.size()] == '/' && native.starts_with(root)) {
    const std::string_view name = std::string_view(native).substr(root.size() + 1);
    if (name.find('/') == std::string_view::npos && name != "." && name != "..") return std::string(name);
  }
  if (path.is_absolute() && path != real_root_ && paths::is_within(real_root_, path)) {
    const fs::path relative = path.lexically_relative(real_root_);
    bool plain = !relative.empty();
    for (const auto& part : relative) plain = plain && part != ".." && part != "." && !part.empty();
    if (plain) return relative.generic_string();
  }
  return announced_path(path, root_);
}

namespace {

// Landings in one round at most: each holds its unnamed file open until
// the round names it, and the first waits for the others' looks.
constexpr std::size_t LANDING_ROUND = 64;
// How long a round gathers before it is asked about: each question costs
// both processes a few wakings, which a round of small files shares.
constexpr std::chrono::microseconds ROUND_GATHERING{1000};
// Descriptors a run holds at most in the usual course: the unnamed files
// of the landings written and not yet named (one for each attempt at most,
// two rounds of them in the usual course), the attempts' files
// and connections, and the interpreter's own, with room to spare.
constexpr rlim_t DESCRIPTOR_ROOM = 1024;
static_assert(DESCRIPTOR_ROOM >= 8 * LANDING_ROUND, "rounds of landings would grow the descriptor table");

}  // namespace

// The kernel grows a process's descriptor table as more descriptors are open
// at once and never shrinks it; in a process of several threads each growth
// waits for an RCU grace period, which stops the opening thread for 10 to
// 30 ms. The writing thread opens every unnamed file and the whole run waits
// for it: grown once here, while nothing else runs, the table never has to
// grow under it.
void make_room_for_descriptors() {
  rlimit limit{};
  rlim_t room = DESCRIPTOR_ROOM;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    room = std::min(room, limit.rlim_cur);
  const int any = ::open("/", O_PATH | O_CLOEXEC);
  if (any < 0) return;
  if (const int last = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(room) - 1); last >= 0) ::close(last);
  ::close(any);
}

boost::asio::awaitable<void> FileDesk::land(LandingStep& step) {
  namespace asio = boost::asio;
  const auto initiate = [this, &step](auto handler) {
    // The coroutine's loop is kept running until the step is done.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [held, home](std::exception_ptr failure) {
      asio::post(home, [held, failure] { (*held)(failure); });
    };
    writes_.push([this, &step, done = std::move(done)]() mutable {
      std::exception_ptr failure;
      try {
        step.write();
      } catch (...) {
        failure = std::current_exception();
      }
      bool start = false;
      bool wake = false;
      {
        std::lock_guard hold(landing_lock_);
        landings_.push_back({&step, std::move(done), failure});
        start = !std::exchange(landing_, true);
        wake = gathering_for_ != 0 && landings_.size() >= gathering_for_;
      }
      if (start)
        threads_.push([this] { land_rounds(); });
      else if (wake)
        landing_come_.notify_one();
    });
  };
  using Signature = void(std::exception_ptr);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiate, asio::use_awaitable);
}

void FileDesk::land_rounds() {
  // The landings of one round, looked at and asked about, waiting to be named.
  struct Round {
    std::vector<Waiting> waiting;
    std::vector<FileLedgerLink::Landing> entering;
    std::vector<std::size_t> entered_for;
    FileLedgerLink::Entered entered;
    std::chrono::steady_clock::time_point since;
  };
  const auto name = [](Round& round) {
    std::vector<std::optional<bool>> words(round.waiting.size());
    if (round.entered)
      if (const auto answered = round.entered(); answered && answered->size() == round.entered_for.size())
        for (std::size_t j = 0; j < answered->size(); ++j) words[round.entered_for[j]] = (*answered)[j];
    for (std::size_t i = 0; i < round.waiting.size(); ++i) {
      Waiting& waiting = round.waiting[i];
      if (!waiting.failure) {
        try {
          waiting.step->name(words[i]);
        } catch (...) {
          waiting.failure = std::current_exception();
        }
      }
      waiting.done(waiting.failure);
    }
  };
  // One question out at a time: the files looked at while it is answered,
  // and for a moment more, go in the next.
  std::optional<Round> asked;
  Round gathered;
  for (;;) {
    std::vector<Waiting> taken;
    {
      std::unique_lock hold(landing_lock_);
      if (landings_.empty() && gathered.waiting.empty() && !asked) {
        landing_ = false;
        return;
      }
      if (landings_.empty() && !gathered.waiting.empty() && !asked) {
        // Woken for a full round only: woken for each landing as it came, the
        // thread would wake once a file while it gathers.
        gathering_for_ = LANDING_ROUND - gathered.waiting.size();
        landing_come_.wait_until(hold, gathered.since + ROUND_GATHERING,
                                 [this] { return landings_.size() >= gathering_for_; });
        gathering_for_ = 0;
      }
      const std::size_t room = LANDING_ROUND - gathered.waiting.size();
      for (std::size_t i = 0; i < room && !landings_.empty(); ++i) {
        taken.push_back(std::move(landings_.front()));
        landings_.pop_front();
      }
    }
    if (gathered.waiting.empty() && !taken.empty()) gathered.since = std::chrono::steady_clock::now();
    for (auto& waiting : taken) {
      try {
        if (!waiting.failure)
          if (auto landing = waiting.step->look()) {
            gathered.entering.push_back(std::move(*landing));
            gathered.entered_for.push_back(gathered.waiting.size());
          }
      } catch (...) {
        waiting.failure = std::current_exception();
      }
      gathered.waiting.push_back(std::move(waiting));
    }
    const bool full = gathered.waiting.size() >= LANDING_ROUND;
    if (asked && (taken.empty() || full)) {
      name(*asked);
      asked.reset();
    }
    const bool due = full || std::chrono::steady_clock::now() >= gathered.since + ROUND_GATHERING;
    if (!asked && !gathered.waiting.empty() && due) {
      if (!gathered.entering.empty() && ledger_) {
        try {
          gathered.entered = ledger_->land(gathered.entering);
        } catch (const std::exception&) {
          // Unasked, each is named as without the core's record.
        }
      }
      asked = std::move(gathered);
      gathered = Round{};
    }
  }
}

bool FileDesk::claim(const std::string& part, const std::string& key) {
  std::lock_guard hold(lock_);
  const auto [it, fresh] = held_.try_emplace(part, Hold{key});
  return fresh || it->second.key == key;
}

void FileDesk::let_go(const std::string& part, const std::string& key) {
  std::lock_guard hold(lock_);
  const auto it = held_.find(part);
  if (it != held_.end() && it->second.key == key) held_.erase(it);
}

void FileDesk::recorded(const fs::path& part, const std::string& key, std::optional<FileMark> mark, bool marked) {
  std::lock_guard hold(lock_);
  held_.try_emplace(part.native(), Hold{key, marked, mark});
}

void FileDesk::made(const fs::path& part, const std::string& key, const FileMark& mark) {
  std::lock_guard hold(lock_);
  Hold& held = held_[part.native()];
  if (!held.key.empty() && held.key != key) return;
  held = Hold{key, false, mark};
}

std::optional<FileMark> FileDesk::mark_of(const fs::path& part) const {
  std::lock_guard hold(lock_);
  const auto it = held_.find(part.native());
  if (it == held_.end()) return std::nullopt;
  return it->second.mark;
}

bool FileDesk::vouches(const fs::path& part, const std::string& key, const struct stat& info,
                       std::optional<std::int64_t> born, bool signed_for_key) {
  std::lock_guard hold(lock_);
  const auto it = held_.find(part.native());
  // Nothing of the run's says otherwise: the order's own word stands.
  if (it == held_.end()) return true;
  if (it->second.key != key) return false;
  Hold& held = it->second;
  if (!held.on_record) return true;
  if (!held.mark || !held.mark->describes(info, born)) return false;
  // Device and inode alone prove nothing: the number of a removed file is
  // the next new file's.
  if (!held.mark->proven_by_birth(born) && !signed_for_key) return false;
  held.on_record = false;
  return true;
}

bool FileDesk::partial_stands(const std::string& part) { return partial_names_->stands(part); }

bool FileDesk::held(const fs::path& part) const {
  std::lock_guard hold(lock_);
  return held_.contains(part.native());
}

void FileDesk::placed(const fs::path& file, const std::string& key) {
  std::string name = announced(file);
  std::lock_guard hold(lock_);
  placed_.insert_or_assign(std::move(name), key);
}

void FileDesk::forget_placed(const fs::path& file) {
  std::string name = announced(file);
  std::lock_guard hold(lock_);
  placed_.erase(name);
}

std::string owner_name(std::string_view writer, std::string_view key) {
  std::string both(writer);
  both.push_back('\0');
  both += key;
  return key_digest(both);
}

std::string FileDesk::signature(const std::string& key) const { return owner_name(writer_, key); }

void FileDesk::sign(int fd, const std::string& key) const {
  if (writer_.empty()) return;
  const std::string name = signature(key);
  ::fsetxattr(fd, OWNER_ATTRIBUTE, name.data(), name.size(), 0);
}

bool carries_owner_name(int fd, std::string_view name) {
  char found[64];
  const ssize_t size = ::fgetxattr(fd, OWNER_ATTRIBUTE, found, sizeof found);
  return size == static_cast<ssize_t>(name.size()) && std::string_view(found, name.size()) == name;
}

bool FileDesk::signed_for(int fd, const std::string& key) const {
  return !writer_.empty() && carries_owner_name(fd, signature(key));
}

Owner FileDesk::owner_locked(const std::string& native, const std::string& name, const std::string& key) const {
  if (const auto it = placed_.find(name); it != placed_.end())
    return it->second == key ? Owner::this_file : Owner::another_file;
  if (const auto it = held_.find(native); it != held_.end())
    return it->second.key == key ? Owner::this_file : Owner::another_file;
  return Owner::nobody_known;
}

Owner FileDesk::owner_of(const fs::path& file, const std::string& key) const {
  const std::string name = announced(file);
  std::lock_guard hold(lock_);
  return owner_locked(file.native(), name, key);
}

bool FileDesk::take(const fs::path& file, const std::string& key) {
  std::string name = announced(file);
  std::lock_guard hold(lock_);
  if (owner_locked(file.native(), name, key) == Owner::another_file) return false;
  placed_.insert_or_assign(std::move(name), key);
  return true;
}

}  // namespace ks_sdk::transfer
