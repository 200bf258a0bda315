#include "ks_sdk/transfer/attempt.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/files.hpp"
#include "ks_sdk/log.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/retry.hpp"
#include "ks_sdk/transport.hpp"
#include "ks_sdk/unique_fd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <curl/curl.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace ks_sdk::transfer {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using namespace attempt_steps;

namespace {

using pytext::lower_ascii;

constexpr const char* ATTEMPT_LOGGER = "ks_sdk.transfer.attempt";

// What a person reads about a fault that is nobody's refusal: the error in
// short (a plugin hook's type and message, never its traceback) and the
// address without the tokens a signed one carries.
Json unexpected_params(const std::exception& error, const std::string& url) {
  return Json{{"detail", in_short(error)}, {"url", scrub_addresses(url)}};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A base-10 integer: white space around, an optional sign, digits, nothing
// else. Beyond 64 bits counts as unreadable.
std::optional<std::int64_t> read_integer(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

bool breaks_a_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// RFC 9110 token characters: what a header name may be made of.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Json params_of(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json out = Json::object();
  for (const auto& [name, value] : entries) out[name] = value;
  return out;
}

[[noreturn]] void part_vanished(const fs::path& part) {
  throw TransientError("download.part_vanished", params_of({{"part_path", part.string()}}));
}

[[noreturn]] void bad_url(const std::string& url, const std::string& detail) {
  throw PermanentError("download.bad_url", params_of({{"url", url}, {"detail", detail}}));
}

[[noreturn]] void system_failure(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// What `check` answers for `relative`, a refusal of the path becoming the
// attempt's permanent failure.
template <class Check>
auto refusing_as_permanent(const std::string& relative, const Check& check) {
  try {
    return check();
  } catch (const paths::PathEscapeError& error) {
    throw PermanentError("download.path_refused",
                         params_of({{"path", relative}, {"detail", std::string(error.what())}}));
  }
}

// Whether the request goes to the desk's root, which the desk resolved once.
bool under_desk(const WorkOrder& request, const FileDesk* desk) {
  return desk != nullptr && request.destination_root == desk->root();
}

// `relative` checked under the request's root: by the desk when the request
// goes there; else from scratch.
fs::path checked_for(const WorkOrder& request, FileDesk* desk, const std::string& relative) {
  if (!under_desk(request, desk)) return checked(request.destination_root, relative);
  return refusing_as_permanent(relative, [&] { return desk->resolve(relative); });
}

// As checked_for, with the folders resolved and the last name as written:
// what checked_for answers wherever no link stands at that name, without a
// look at it. Only for the unnamed landing, whose link replaces nothing and
// which leaves the name to checked_for when a link stands there.
fs::path named_for(const WorkOrder& request, FileDesk* desk, const std::string& relative) {
  if (!under_desk(request, desk)) return checked(request.destination_root, relative);
  return refusing_as_permanent(relative, [&] { return desk->resolve_folders(relative); });
}

std::optional<fs::path> recorded_part_for(const WorkOrder& request, FileDesk* desk) {
  if (!request.part_path) return std::nullopt;
  const fs::path part = checked_for(request, desk, *request.part_path);
  if (!is_part_name(part))
    throw PermanentError("download.bad_part_path", params_of({{"part_path", *request.part_path}}));
  return part;
}

// Runs a blocking file-system step on the desk's threads, or here without one.
template <class Work>
awaitable<std::invoke_result_t<const Work&>> on_desk(FileDesk* desk, const Work& work) {
  if (desk == nullptr) co_return work();
  co_return co_await desk->run(work);
}

// Something is at `path`, a link (even a dangling one) included.
bool entry_exists(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0;
}
bool entry_exists(const fs::path& path) { return entry_exists(path.c_str()); }

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

fs::path without_part_suffix(const fs::path& part) {
  const std::string name = part.filename().string();
  const std::string_view suffix = PART_SUFFIX;
  return part.parent_path() / name.substr(0, name.size() - suffix.size());
}

void make_parent(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

// The recorded partial file opened and locked before its size is read for
// the resume offset, so that nobody takes it over between that moment and
// the body. None when nothing (or no plain file) is there, which the step
// that settles the name deals with; `busy` when another transfer writes it,
// in this process or another: this attempt then leaves it alone. `info`
// describes the file held.
UniqueFd hold_recorded_part(const fs::path& part, bool& busy, Looked& looked) {
  busy = false;
  // Non-blocking, so that a pipe at the name cannot hold the open.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const struct stat& info = looked.info;
  if (!look_at_fd(fd.get(), looked) || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return UniqueFd();
  if (!lock_part(fd.get())) {
    busy = true;
    return UniqueFd();
  }
  return fd;
}

// The recorded partial file opened for this attempt (`held` when it was
// locked before the request): cut to the bytes the body continues, or
// emptied when the body is the whole file. The file is this item's own, so
// emptying it takes nothing from anybody; a link at its name is never
// followed, and one that another transfer fills now is not this attempt's.
UniqueFd open_recorded_part(const fs::path& part, const BodyPlan& plan, UniqueFd held) {
  make_parent(part);
  if (plan.append_from > 0) {
    UniqueFd fd = held.valid() ? std::move(held) : UniqueFd(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ELOOP) part_vanished(part);
      system_failure("cannot open partial file", part);
    }
    if (!lock_part(fd.get())) part_vanished(part);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) system_failure("cannot read partial file", part);
    if (!S_ISREG(info.st_mode)) part_vanished(part);
    // Shorter than the offset the server agreed to continue: another writer
    // took bytes away. Cutting it to length would fill the gap with zeros the
    // server never sent, so the file starts over.
    if (info.st_size < plan.append_from) {
      fd.reset();
      ::unlink(part.c_str());
      part_vanished(part);
    }
    if (::ftruncate(fd.get(), plan.append_from) != 0) system_failure("cannot cut partial file", part);
    return fd;
  }
  UniqueFd fd = held.valid() ? std::move(held)
                             : UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == ELOOP) part_vanished(part);
    system_failure("cannot create partial file", part);
  }
  if (!lock_part(fd.get())) part_vanished(part);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) system_failure("cannot read partial file", part);
  if (!S_ISREG(info.st_mode)) part_vanished(part);
  if (::ftruncate(fd.get(), 0) != 0) system_failure("cannot empty partial file", part);
  return fd;
}

struct Settled {
  fs::path target;
  fs::path part;
  UniqueFd fd;
  // The final move may replace a file standing at the target.
  bool replace = false;
};

// The same open file as `info` is still at `path`.
bool still_named(const fs::path& path, const struct stat& info) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino;
}

// Whether the core's ledger names the file open at `fd`, at `part`, as
// `key`'s own partial file: what tells it where no attribute is kept. Only
// a birth time proves that: a device and an inode alone are also those of a
// file the person made at the name after the item's went (ext4 gives the
// freed number to the next file), which would be emptied here.
bool ledger_names_it(int fd, const fs::path& part, const std::string& key, const FileDesk& desk) {
  FileLedgerLink* ledger = desk.ledger();
  Looked looked;
  if (ledger == nullptr || !look_at_fd(fd, looked) || !looked.born) return false;
  const auto words = ledger->whose(key, {FileLedgerLink::Asked{part, FileMark::of(looked)}});
  return words && words->size() == 1 && words->front() == FileLedgerLink::Word::this_item;
}

// A partial file this very file left at a name it may take, in a run that
// ended before it could record it (a kill), opened and emptied: one that
// carries this file's name as the desk signs it or that the ledger names
// this file's by its birth time, a regular file with one name only, never
// a link (nor what one points at), a device or a pipe, and one nobody
// writes: its lock is free, and still free once it is this attempt's, the
// name still leads to it (a writer that finished moved it into place
// before letting go of its lock). -1 when it is none of that: the name is
// somebody else's.
int open_own_leftover(const fs::path& part, const std::string& key, const FileDesk& desk) {
  // Non-blocking, so that a pipe at the name cannot hold the open.
  const int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      !(desk.signed_for(fd, key) || ledger_names_it(fd, part, key, desk)) ||
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !lock_part(fd) || !still_named(part, info) ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int link_in(int fd, const fs::path& name);

// Whether files of earlier runs of the project may stand: always, unless
// the core's ledger says it holds none of the project's.
bool files_of_earlier_runs(const FileDesk& desk) {
  FileLedgerLink* ledger = desk.ledger();
  if (ledger == nullptr) return true;
  const auto held = ledger->holds_files();
  return !held || *held;
}

// The partial file open at `fd`, to be named `part`, entered in the core's
// ledger as `key`'s; true where there is none to ask or it agrees.
bool enter_part(int fd, const fs::path& part, const std::string& key, const FileDesk& desk) {
  FileLedgerLink* ledger = desk.ledger();
  if (ledger == nullptr) return true;
  // A name that is taken keeps its entry: the file standing there may be
  // this item's own, left by a run that was killed, and its entry is what
  // tells it.
  if (entry_exists(part)) {
    errno = EEXIST;
    return false;
  }
  Looked looked;
  if (!look_at_fd(fd, looked)) return true;
  const auto entered = ledger->begin(key, part, FileMark::of(looked));
  if (entered && !*entered) {
    errno = EEXIST;
    return false;
  }
  return true;
}

// The partial file of `key` created at `part`, exclusively, locked and
// signed with the name of the file it is for before the name shows it: made
// unnamed and linked in, so that no kill ever leaves it at its name without
// its signature. Where the folder cannot hold unnamed files, created at its
// name and signed at once. -1 with errno EEXIST when the name is taken.
int create_signed_part(const fs::path& part, const std::string& key, const FileDesk& desk) {
  if (desk.signs()) {
    const std::string& native = part.native();
    const std::size_t slash = native.rfind('/');
    const std::string folder = slash == 0 || slash == std::string::npos ? "/" : native.substr(0, slash);
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd.valid()) {
      desk.sign(fd.get(), key);
      // Entered in the core's ledger before the name shows it: the one
      // thing that tells it as this item's where no attribute is kept.
      if (lock_part(fd.get()) && enter_part(fd.get(), part, key, desk) && link_in(fd.get(), part) == 0)
        return fd.release();
      if (errno == EEXIST) return -1;
    }
  }
  const int fd = create_part_file(part);
  if (fd >= 0) {
    desk.sign(fd, key);
    enter_part(fd, part, key, desk);
  }
  return fd;
}

// The free name settled among the files of a run: a candidate whose partial
// file another file of the run holds is passed over, as is one with a file
// at it (unless it is `write_over`, the name itself or one of its variants)
// and one where a partial file stands already, unless it is this file's
// own, left unrecorded (see open_own_leftover). The partial file is created
// exclusively.
Settled claim_for_run(const fs::path& target, const std::string& key, const std::optional<fs::path>& write_over,
                      FileDesk& desk) {
  const NameCandidates candidates(target, key);
  // The file to write over is tried first: the item's own, standing under
  // one of its variants, is refreshed where it stands, not landed once more
  // at a name that has come free since.
  std::array<std::size_t, NameCandidates::size()> order{};
  std::size_t placed = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (write_over && candidates[i] == *write_over) order[placed++] = i;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!(write_over && candidates[i] == *write_over)) order[placed++] = i;
  for (const std::size_t i : order) {
    const fs::path candidate = candidates[i];
    const fs::path part = part_path_for(candidate);
    const bool over = write_over && candidate == *write_over;
    // A name where a file stands is passed over before its partial name is
    // claimed, not after: a claim held only to look would turn away, for
    // that moment, the file of the run that is writing over the one there.
    if (!over && exists_following_links(candidate)) continue;
    if (!desk.claim(part, key)) continue;
    if (!over && exists_following_links(candidate)) {
      desk.let_go(part, key);
      continue;
    }
    int fd = create_signed_part(part, key, desk);
    if (fd < 0) fd = open_own_leftover(part, key, desk);
    if (fd >= 0) return Settled{candidate, part, UniqueFd(fd), over};
    desk.let_go(part, key);
  }
  throw PermanentError("download.collision_unresolved", params_of({{"path", target.string()}, {"key", key}}));
}

// The partial file now open for `key` noted on the desk as the run's own,
// with what the next run needs to know it again by.
Settled noted(Settled settled, const std::string& key, const BodyPlan& plan, FileDesk& desk) {
  Looked looked;
  if (look_at_fd(settled.fd.get(), looked)) desk.made(settled.part, key, FileMark::of(looked, plan.total));
  return settled;
}

// Nothing in here suspends: from finding a name free to its partial file
// existing, no other attempt of this event loop runs.
Settled settle_paths(const WorkOrder& request, const Download& verdict, const std::optional<fs::path>& recorded,
                     const BodyPlan& plan, const std::optional<fs::path>& over, FileDesk* desk, UniqueFd& held) {
  const bool renamed = verdict.relative_path.has_value();
  if (recorded && !renamed) {
    Settled settled{without_part_suffix(*recorded), *recorded, open_recorded_part(*recorded, plan, std::move(held))};
    if (desk == nullptr) return settled;
    desk->claim(*recorded, request.key);
    return noted(std::move(settled), request.key, plan, *desk);
  }

  const std::string& relative =
      verdict.relative_path && !verdict.relative_path->empty() ? *verdict.relative_path : request.relative_path;
  const fs::path target = checked_for(request, desk, relative);
  const bool may_write_over = over.has_value() && !entry_exists(part_path_for(*over));
  const std::optional<fs::path> write_over = may_write_over ? over : std::nullopt;
  if (desk != nullptr) {
    if (recorded && *recorded == part_path_for(target) && !exists_following_links(target)) {
      desk->claim(*recorded, request.key);
      return noted(Settled{target, *recorded, open_recorded_part(*recorded, plan, std::move(held)), false},
                   request.key, plan, *desk);
    }
    if (recorded) {
      std::error_code ignored;
      fs::remove(*recorded, ignored);
      desk->let_go(*recorded, request.key);
      if (plan.append_from > 0) part_vanished(*recorded);
    }
    make_parent(target);
    return noted(claim_for_run(target, request.key, write_over, *desk), request.key, plan, *desk);
  }
  fs::path name = write_over ? *write_over : collision_free_path(target, request.key);
  fs::path part = part_path_for(name);
  if (recorded && *recorded == part)
    return Settled{name, part, open_recorded_part(part, plan, std::move(held)), may_write_over};
  if (recorded) {
    std::error_code ignored;
    fs::remove(*recorded, ignored);
    if (plan.append_from > 0) part_vanished(*recorded);
  }
  make_parent(part);
  // Created exclusively: a file or link that appeared at the name since, in
  // this process or another one sharing the folder, is never emptied or
  // followed; the next free variant is taken instead.
  int fd = create_part_file(part);
  bool replace = may_write_over;
  if (fd < 0) {
    name = claim_free_path(target, request.key, fd);
    part = part_path_for(name);
    replace = false;
  }
  return Settled{name, part, UniqueFd(fd), replace};
}

// A body in hand written out in its pieces, gathered into as few system
// calls as the kernel takes (one for a small file); the bytes written.
std::int64_t write_pieces(int fd, const std::vector<std::string>& pieces, const fs::path& file) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  std::int64_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    left.push_back({const_cast<char*>(piece.data()), piece.size()});
    total += static_cast<std::int64_t>(piece.size());
  }
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      system_failure("cannot write partial file", file);
    }
    // A short write ends inside some piece: the rest starts there.
    auto done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done > 0) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return total;
}

awaitable<std::int64_t> write_body(Answer& answer, const Settled& settled, const BodyPlan& plan,
                                   const std::string& key, const DownloadSettings& settings,
                                   TransferObserver& observer) {
  std::int64_t written = plan.append_from;
  // A descriptor just opened stands at the start already.
  if (plan.append_from > 0 && ::lseek(settled.fd.get(), plan.append_from, SEEK_SET) < 0)
    system_failure("cannot position partial file", settled.part);
  const auto size = static_cast<std::size_t>(settings.chunk_size());
  for (;;) {
    std::optional<std::size_t> poured;
    try {
      poured = co_await answer.pour(settled.fd.get(), size);
    } catch (const std::system_error& failure) {
      throw fs::filesystem_error("cannot write partial file", settled.part, failure.code());
    }
    if (!poured) break;
    if (*poured == 0) continue;
    written += static_cast<std::int64_t>(*poured);
    observer.progress(key, written, plan.total);
  }
  co_return written;
}

// Moves the finished partial file into place. Only a REPLACE answer lets it
// replace a file; a file that appeared at the name since the name was
// settled stays, and the download takes the next free name beside it.
fs::path place(const Settled& settled, const std::string& key) {
  if (settled.replace) {
    if (::rename(settled.part.c_str(), settled.target.c_str()) == 0) return settled.target;
    if (errno == ENOENT) part_vanished(settled.part);
    // A folder at the name is no file to write over: the bytes have no name
    // to go to, and another attempt would fetch them anew.
    if (errno == EISDIR) {
      ::unlink(settled.part.c_str());
      errno = EISDIR;
    }
    system_failure("cannot move the finished file into place", settled.target);
  }
  fs::path name = settled.target;
  for (std::size_t tries = 0; tries <= COLLISION_WIDTHS.size() + 1; ++tries) {
    const int error = rename_no_replace(settled.part, name);
    if (error == 0) return name;
    if (error == ENOENT && !entry_exists(settled.part)) part_vanished(settled.part);
    if (error != EEXIST) {
      errno = error;
      system_failure("cannot move the finished file into place", name);
    }
    name = collision_free_path(settled.target, key);
  }
  throw PermanentError("download.collision_unresolved",
                       params_of({{"path", settled.target.string()}, {"key", key}}));
}

// Stamps the file with the server's date, so that a later run can compare
// the two directly; a file that arrived whole is never failed over its date.
// Through the open descriptor, after its last write: moving the file into
// place keeps the date, and no path is looked up again for it.
void keep_the_servers_date(const HeaderMap& headers, int fd) {
  const auto when = http_date(headers.get("last-modified"));
  if (!when || !std::isfinite(*when)) return;
  if (*when > 9.0e15 || *when < -9.0e15) return;
  const double whole = std::floor(*when);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(whole);
  times[0].tv_nsec = static_cast<long>((*when - whole) * 1e9);
  times[1] = times[0];
  ::futimens(fd, times);
}

const std::string& wanted_relative(const WorkOrder& request, const Download& verdict) {
  return verdict.relative_path && !verdict.relative_path->empty() ? *verdict.relative_path : request.relative_path;
}

Seen seen_of(const BodyPlan& plan, const HeaderMap& headers) {
  return Seen{plan.length_checkable ? plan.total : std::nullopt, http_date(headers.get("last-modified"))};
}

// What to do, and about which file standing.
using StandingAt = std::pair<Standing, std::optional<fs::path>>;

// The name itself is not this file's: asked in turn about each of its own
// variants that stands, the first it may take or write over is the one.
awaitable<StandingAt> own_variant(const std::string& key, const std::vector<fs::path>& standing, const Seen& seen,
                               const WhatAbout& what_about) {
  for (const auto& variant : standing) {
    const Standing answer = co_await what_about(key, variant, seen);
    if (answer != Standing::BESIDE) co_return StandingAt{answer, variant};
  }
  co_return StandingAt{Standing::BESIDE, std::nullopt};
}

awaitable<StandingAt> what_is_there(const WorkOrder& request, const Download& verdict,
                                 const std::optional<fs::path>& recorded, const BodyPlan& plan,
                                 const HeaderMap& headers, const WhatAbout& what_about) {
  if (recorded) co_return StandingAt{Standing::BESIDE, std::nullopt};
  const fs::path target = checked_for(request, nullptr, wanted_relative(request, verdict));
  std::error_code ignored;
  const Seen seen = seen_of(plan, headers);
  // Nothing at the name: the file's own variant may still stand, landed by
  // a run that found the name spoken for then, and it is taken back.
  if (!fs::exists(target, ignored))
    co_return co_await own_variant(request.key, own_variants_standing(target, request.key), seen, what_about);
  const Standing standing = co_await what_about(request.key, target, seen);
  if (standing != Standing::BESIDE) co_return StandingAt{standing, target};
  co_return co_await own_variant(request.key, own_variants_standing(target, request.key), seen, what_about);
}

// A file recognised as this item's own. One that is gone (or is no file)
// by now is not reported as completed: the attempt fetches instead.
std::optional<Completed> taken(const WorkOrder& request, const fs::path& target) {
  std::error_code error;
  const auto status = fs::status(target, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(target, error);
  if (error) return std::nullopt;
  return Completed{request.key, target, static_cast<std::int64_t>(size), false, std::nullopt, true};
}

// The file at the name the plugin has not been asked about yet, looked for
// on a file thread as the first part of the step that settles the name.
std::optional<fs::path> standing_file(const fs::path& target) {
  std::error_code ignored;
  if (!fs::exists(target, ignored)) return std::nullopt;
  return target;
}

// A body all in hand lands without a partial file: it is written to an
// unnamed file in the target's folder, stamped, and linked in under its name
// only once whole, so no name ever shows it short of its bytes and a kill
// leaves nothing behind. The folder then sees one new entry, where a partial
// file costs one made, renamed and dropped; in a folder of many small files
// that is most of the file thread's work. The name is settled as for a
// partial file: one that another file of the run holds, or where a file or
// a partial file stands, is passed over, and the link never replaces
// anything. Nothing is done, and the partial file's road is taken, where the
// folder is not there yet or cannot hold unnamed files, where /proc is not
// there to link one in, where a partial file stands at the exact name, which
// that road judges (another process may be filling it now, and only a look
// at it tells; it may be this file's own, left by a killed run), or where a
// link stands at the name:
// `target` comes with its folders resolved and its name unlooked at, and that
// road follows the link. Where the plugin is still to be
// asked about a file at the name (`ask`), that file is looked for only once
// the name turns out to be held: the step comes back with it, and the
// unnamed file is dropped. Before the link, the core's ledger enters the
// file at the name it is to have (see LandingStep): written first, named
// once the core knows it.
struct Unnamed {
  fs::path target;
  // Its partial file's name, as text: only looked at and held, never
  // taken apart.
  std::string own_part;
  UniqueFd fd;
  fs::path placed;
  std::int64_t written = 0;
  std::optional<fs::path> occupied;
  // Whether to begin with the target itself: nothing stood there.
  bool target_first = true;
  // What the core's ledger is told of the file, when it keeps one: looked
  // at once, for each name it is entered at.
  std::optional<FileMark> mark;
  // The body's fault, told once the name is looked at.
  std::exception_ptr fault;
};

// Gives the unnamed file behind `fd` the name `name`, as link(2) answers.
// Linked by the descriptor itself, the kernel walks no /proc path to find
// it; kernels before 6.10 allow that only to a process that may search any
// folder, and answer ENOENT to one that may not, which from then on goes
// through /proc (a name whose folder is gone answers ENOENT there too, so only a
// /proc link that succeeds where the descriptor was refused settles it).
// The name under /proc through which the file behind `fd` is reached.
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int link_in(int fd, const fs::path& name) {
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    const int linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0 || errno != ENOENT) return linked;
  }
  const int linked = ::linkat(AT_FDCWD, proc_name(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked == 0) by_descriptor.store(false, std::memory_order_relaxed);
  return linked;
}

// Writes the body to an unnamed file in the target's folder, looking at no
// name: that is look_at_names's, on the landing thread, which links too
// (a look at a new name and a link take the folder's lock, and side by side
// they wait for each other). None where the folder cannot hold one (it is
// not there yet, say), and the partial file's road takes the body; a fault
// of the body is kept for the look.
std::optional<Unnamed> write_unnamed(fs::path named, const std::string& key, const BodyPlan& plan,
                                     const std::vector<std::string>& body, const HeaderMap& headers,
                                     const FileDesk& desk) {
  if (!named.has_filename()) return std::nullopt;
  Unnamed out;
  out.target = std::move(named);
  const fs::path& target = out.target;
  // The folder read off the text: the target is absolute, its folders resolved.
  const std::string& native = target.native();
  const std::size_t slash = native.rfind('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : native.substr(0, slash);
  out.fd.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (out.fd.get() < 0) return std::nullopt;
  try {
    out.written = write_pieces(out.fd.get(), body, target);
    verify_length(key, plan, out.written);
  } catch (...) {
    out.fault = std::current_exception();
    return out;
  }
  keep_the_servers_date(headers, out.fd.get());
  Looked looked;
  if (desk.ledger() != nullptr && look_at_fd(out.fd.get(), looked)) {
    out.mark = FileMark::of(looked);
    // Where no birth time tells this file from one made later under its
    // freed inode number, the owner name it carries does, as a partial
    // file's: a removal asks for it.
    if (!looked.born) desk.sign(out.fd.get(), key);
  }
  return out;
}

// Looks at the names the file write_unnamed wrote is to have: false where
// the partial file's road is to take it; with `occupied` where the plugin
// is to hear of a file at the name first. `seen_free`: nothing stood at the
// target when the caller looked, a moment ago; it is not looked at again.
bool look_at_names(Unnamed& file, bool ask, bool seen_free, FileDesk& desk) {
  const fs::path& target = file.target;
  file.own_part = part_name_for(target);
  if (desk.partial_stands(file.own_part)) return false;
  if (file.fault) {
    // The plugin hears of a file at the name before any fault of the body;
    // of one behind a link there, from the partial file's road.
    if (ask && is_link(target)) return false;
    if (ask && (file.occupied = standing_file(target))) return true;
    std::rethrow_exception(file.fault);
  }
  // Whatever stands at the name itself is seen before the name's partial
  // file is claimed: the link would fail on it anyway, and a claim held
  // meanwhile would turn away the file of the run that is writing over it.
  // Only a file the project has on record can be written over by its run,
  // though, and another record's refuses the claim in the core: a project
  // holding no file of an earlier run has the name claimed unseen, and
  // what stands there is met by the link, which never replaces it, and the
  // claim withdrawn. In a folder of many new files that is one look less
  // at a name that is not there, the dearest look there is.
  if (!seen_free && files_of_earlier_runs(desk) && entry_exists(target)) {
    if (is_link(target)) return false;
    if (ask && (file.occupied = standing_file(target))) return true;
    file.target_first = false;
  }
  return true;
}

// Gives the file write_unnamed wrote the first free name of its target's:
// false where the partial file's road is to take it after all. `entered` is
// the core's word on its entry at the target, when it was asked.
bool name_unnamed(Unnamed& file, const std::string& key, bool ask, std::optional<bool> entered, FileDesk& desk) {
  const fs::path& target = file.target;
  FileLedgerLink* ledger = desk.ledger();
  const NameCandidates candidates(target, key);
  for (std::size_t i = file.target_first ? 0 : 1; i < candidates.size(); ++i) {
    // The target and its partial name are in hand: only a variant is built.
    fs::path variant = i == 0 ? fs::path() : candidates[i];
    const fs::path& candidate = i == 0 ? target : variant;
    const std::string variant_part = i == 0 ? std::string() : part_name_for(candidate);
    const std::string& part = i == 0 ? file.own_part : variant_part;
    const auto held = [&]() {
      if (i == 0 && ask) file.occupied = standing_file(candidate);
      return file.occupied.has_value();
    };
    // The entry made for this name, taken back where the name is not had.
    std::optional<FileLedgerLink::Landing> entry;
    if (i == 0) {
      // Another record's file stands at the name, for all the core knows.
      if (entered == false) {
        if (held()) return true;
        continue;
      }
      if (entered && file.mark) entry = FileLedgerLink::Landing{key, target, *file.mark};
    }
    if (!desk.claim(part, key)) {
      if (entry) ledger->withdraw(*entry);
      if (held()) return true;
      continue;
    }
    // The target's own partial file was looked for before, and what stood
    // at the name itself; whatever came there since, a dangling link or a
    // folder included, makes the link fail with EEXIST.
    const bool free = i == 0 || !entry_exists(part.c_str());
    if (free && i > 0 && file.mark) {
      // A variant is entered alone: it is met only where names collide.
      FileLedgerLink::Landing landing{key, candidate, *file.mark};
      const auto entered_here = ledger->land({landing});
      const auto word = entered_here ? entered_here() : std::nullopt;
      if (word && word->size() == 1 && !word->front()) {
        desk.let_go(part, key);
        continue;
      }
      if (word) entry = std::move(landing);
    }
    const int linked = free ? link_in(file.fd.get(), candidate) : -1;
    const int error = errno;
    desk.let_go(part, key);
    if (linked == 0) {
      // Nothing reads the unnamed file's target once it has its name.
      file.placed = i == 0 ? std::move(file.target) : std::move(variant);
      return true;
    }
    if (entry) ledger->withdraw(*entry);
    if (!free) continue;
    // The name was not looked at before (named_for): a link standing there
    // leads where checked_for would have sent the file, which the partial
    // file's road takes.
    if (i == 0 && error == EEXIST && is_link(candidate)) return false;
    if (error == EEXIST) {
      if (held()) return true;
      continue;
    }
    // No /proc to link through, or the folder went while the file waited
    // for its name (the person took it away, say): the partial file's road
    // takes the body, and makes the folder again as it makes one still to
    // be made.
    if (error == ENOENT && (!entry_exists(proc_name(file.fd.get())) || !entry_exists(candidate.parent_path())))
      return false;
    errno = error;
    system_failure("cannot move the finished file into place", candidate);
  }
  throw PermanentError("download.collision_unresolved", params_of({{"path", target.string()}, {"key", key}}));
}

// With a desk, every file-system step runs on its threads, the look for a
// file standing at the name included: the step comes back with that file
// instead, the plugin is asked about it here, and the step runs again with
// the answer. A name that is not this file's to take or write over leaves it
// the file's own variants: one of them that stands, left by an earlier run
// that found the name spoken for, is asked about in turn, so that the file
// takes back what it landed there instead of landing it once more beside.
// A body that is all in hand already (a small file, most often)
// goes to the disk in one step: written, stamped and given its name (as an
// unnamed file linked in, else through a partial file moved into place), so that the
// transfer thread hands it over once; the watcher
// hears of its bytes when the step returns, and of its partial file only
// when one is left for another attempt to continue.
awaitable<AttemptOutcome> through_desk(Answer& answer, const WorkOrder& request, const Download& download,
                                       const std::optional<fs::path>& recorded, const BodyPlan& plan,
                                       const HeaderMap& headers, const DownloadSettings& settings,
                                       TransferObserver& observer, const WhatAbout& what_about, FileDesk& desk,
                                       UniqueFd& held) {
  const bool whole = answer.complete();
  std::vector<std::string> body;
  if (whole) {
    const auto size = static_cast<std::size_t>(settings.chunk_size());
    while (auto piece = co_await answer.next_chunk(size))
      if (!piece->empty()) body.push_back(std::move(*piece));
    observer.body_read(request.key);
  }
  bool ask = !recorded.has_value();
  std::optional<fs::path> over;
  struct Done {
    std::optional<fs::path> occupied;
    std::optional<Settled> settled;
    fs::path part;
    fs::path placed;
    std::int64_t written = 0;
    bool started = false;
    // Nothing stands at the name, but the file's own variants do.
    bool variants_only = false;
    std::exception_ptr failure;
  };
  // Nothing at the name is not yet a free name for this file: a variant of
  // its own may stand beside, landed by a run that found the name spoken
  // for (a project since restored from the trash, whose rows are gone), and
  // the file takes that one back instead of landing once more.
  const auto look_for_variants = [&request, &desk](const fs::path& target, Done& out) {
    if (out.occupied || !files_of_earlier_runs(desk) || own_variants_standing(target, request.key).empty()) return;
    out.occupied = target;
    out.variants_only = true;
  };
  const auto settle = [&]() {
    Done out;
    if (ask) {
      const fs::path target = checked_for(request, &desk, wanted_relative(request, download));
      out.occupied = standing_file(target);
      look_for_variants(target, out);
    }
    if (!out.occupied) out.settled.emplace(settle_paths(request, download, recorded, plan, over, &desk, held));
    return out;
  };
  // The whole body's one step, in three parts (see LandingStep): `write`
  // leaves the unnamed file in `unnamed`, `look` settles the name it is to
  // have, `name` gives it that name.
  Done whole_done;
  std::optional<Unnamed> unnamed;
  // The partial file's road, where the body cannot land unnamed.
  const auto through_partial = [&](Done& out) {
    const fs::path target = checked_for(request, &desk, wanted_relative(request, download));
    if (ask) {
      out.occupied = standing_file(target);
      look_for_variants(target, out);
    }
    if (out.occupied) return;
    Settled settled = settle_paths(request, download, recorded, plan, over, &desk, held);
    out.part = settled.part;
    out.started = true;
    out.written = plan.append_from;
    if (plan.append_from > 0 && ::lseek(settled.fd.get(), plan.append_from, SEEK_SET) < 0)
      system_failure("cannot position partial file", settled.part);
    out.written += write_pieces(settled.fd.get(), body, settled.part);
    verify_length(request.key, plan, out.written);
    keep_the_servers_date(headers, settled.fd.get());
    // Moved into place before its lock goes with the descriptor.
    out.placed = place(settled, request.key);
    settled.fd.reset();
    desk.placed(out.placed, request.key);
    desk.let_go(settled.part, request.key);
  };
  // A folder still to be made is left to the partial file's road: the
  // unnamed file cannot be opened in it, and that road makes it.
  const auto unnamed_road = [&] { return !recorded && !over && plan.append_from == 0; };
  const auto write_whole = [&]() {
    unnamed.reset();
    if (!unnamed_road()) return;
    try {
      unnamed = write_unnamed(named_for(request, &desk, wanted_relative(request, download)), request.key, plan,
                              body, headers, desk);
    } catch (...) {
      // A name refused is refused again by the look, which tells it.
    }
  };
  const auto look_whole = [&]() -> std::optional<FileLedgerLink::Landing> {
    Done& out = whole_done;
    out = Done{};
    try {
      if (unnamed_road()) {
        // The written file's target, not a copy of it: only a body that could
        // not be written unnamed has its name made here.
        std::optional<fs::path> unwritten;
        if (!unnamed) unwritten.emplace(named_for(request, &desk, wanted_relative(request, download)));
        const fs::path& named = unnamed ? unnamed->target : *unwritten;
        // Only a project holding files of earlier runs can have variants of
        // its own standing: the others look at the name once, not twice.
        const bool seen_free = ask && files_of_earlier_runs(desk) && !entry_exists(named);
        if (seen_free) {
          look_for_variants(named, out);
          if (out.occupied) {
            unnamed.reset();
            return std::nullopt;
          }
        }
        if (unnamed && !look_at_names(*unnamed, ask, seen_free, desk)) unnamed.reset();
        if (unnamed && unnamed->occupied) {
          out.occupied = std::move(unnamed->occupied);
          unnamed.reset();
        }
        if (unnamed && unnamed->target_first && unnamed->mark)
          return FileLedgerLink::Landing{request.key, unnamed->target, *unnamed->mark};
        if (unnamed || out.occupied) return std::nullopt;
      }
      through_partial(out);
    } catch (...) {
      unnamed.reset();
      out.failure = std::current_exception();
    }
    return std::nullopt;
  };
  const auto name_whole = [&](std::optional<bool> entered) {
    if (!unnamed) return;
    Done& out = whole_done;
    try {
      const bool named = name_unnamed(*unnamed, request.key, ask, entered, desk);
      if (named && unnamed->occupied) {
        out.occupied = std::move(unnamed->occupied);
      } else if (named) {
        out.written = unnamed->written;
        out.placed = std::move(unnamed->placed);
        desk.placed(out.placed, request.key);
      }
      unnamed.reset();
      if (!named) through_partial(out);
    } catch (...) {
      unnamed.reset();
      out.failure = std::current_exception();
    }
  };
  LandingOf whole_step(write_whole, look_whole, name_whole);
  for (;;) {
    Done done;
    if (whole) {
      co_await desk.land(whole_step);
      done = std::move(whole_done);
    } else {
      done = co_await desk.run(settle);
    }
    if (done.occupied) {
      ask = false;
      const fs::path target = *done.occupied;
      const Seen seen = seen_of(plan, headers);
      StandingAt judged{Standing::BESIDE, std::nullopt};
      if (!done.variants_only) judged = StandingAt{co_await what_about(request.key, target, seen), target};
      if (judged.first == Standing::BESIDE) {
        const auto look = [&target, &request] { return own_variants_standing(target, request.key); };
        const std::vector<fs::path> variants = co_await desk.run(look);
        judged = co_await own_variant(request.key, variants, seen, what_about);
      }
      if (judged.first == Standing::TAKE) {
        if (auto mine = taken(request, *judged.second)) co_return *mine;
      } else if (judged.first == Standing::REPLACE) {
        over = judged.second;
      }
      continue;
    }
    if (whole) {
      // One call per piece written, as for a body that arrives piece by piece.
      std::int64_t reported = plan.append_from;
      for (const auto& piece : body) {
        if (reported >= done.written) break;
        reported = std::min(done.written, reported + static_cast<std::int64_t>(piece.size()));
        observer.progress(request.key, reported, plan.total);
      }
      if (done.failure) {
        if (done.started) observer.part_started(request.key, done.part, plan.resume_state(), plan.append_from);
        std::rethrow_exception(done.failure);
      }
      co_return Completed{request.key, std::move(done.placed), done.written, plan.append_from > 0, plan.resume_state(),
                          false};
    }
    Settled settled = std::move(*done.settled);
    observer.part_started(request.key, settled.part, plan.resume_state(), plan.append_from);
    const std::int64_t written = co_await write_body(answer, settled, plan, request.key, settings, observer);
    observer.body_read(request.key);
    verify_length(request.key, plan, written);
    const auto land = [&settled, &request, &headers, &desk] {
      keep_the_servers_date(headers, settled.fd.get());
      fs::path name = place(settled, request.key);
      settled.fd.reset();
      desk.placed(name, request.key);
      desk.let_go(settled.part, request.key);
      return name;
    };
    const fs::path placed = co_await desk.run(land, Haste::batched);
    co_return Completed{request.key, placed, written, plan.append_from > 0, plan.resume_state(), false};
  }
}

// The default decision needs no view of the headers: building one copies
// the headers, the name and what the plugin knows, for every file.
bool downloads_everything(const OnHeaders& on_headers) {
  using Decision = awaitable<HeadersVerdict> (*)(const HeadersView&);
  const Decision* held = on_headers.target<Decision>();
  return held != nullptr && *held == &always_download;
}

// The server, asked for the rest of a partial file, answers that there is
// none: the range starts at the end of the file (`bytes */N` with N the
// partial file's size) of the file the validator still names. The request
// carried If-Range with the recorded validator, so a server that honoured
// the range found it matching; one that names a validator of its own must
// name that one. A writer stopped after the last byte and before the name
// was given leaves such a partial file.
// Nothing recorded may say the file is longer (`declared`, the length its
// server gave when the partial file was begun), and the length must be one:
// digits alone.
bool holds_the_whole(int status, const HeaderMap& headers, const WorkOrder& request, std::int64_t offset,
                     std::optional<std::int64_t> declared) {
  if (status != 416 || offset <= 0) return false;
  if (declared && *declared != offset) return false;
  const auto range = headers.get("content-range");
  if (!range) return false;
  std::string_view text = trimmed(*range);
  if (!lower_ascii(text).starts_with("bytes")) return false;
  text = trimmed(text.substr(5));
  if (!text.starts_with('*')) return false;
  text = trimmed(text.substr(1));
  if (!text.starts_with('/')) return false;
  const std::string_view length = trimmed(text.substr(1));
  if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto whole = read_integer(length);
  if (!whole || *whole != offset) return false;
  const auto own = validator_of(headers);
  return !own || own == resume_validator(request.resume);
}

// That partial file given its name, as a finished body's is; none when it
// is no longer the size the server said is whole.
awaitable<std::optional<Completed>> land_whole_part(const WorkOrder& request, const fs::path& part,
                                                    std::int64_t size, const HeaderMap& headers, UniqueFd& held,
                                                    FileDesk* desk) {
  const auto land = [&]() -> std::optional<fs::path> {
    struct stat info {};
    if (!held.valid() || ::fstat(held.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size)
      return std::nullopt;
    keep_the_servers_date(headers, held.get());
    Settled settled{without_part_suffix(part), part, std::move(held), false};
    fs::path name = place(settled, request.key);
    if (desk != nullptr) {
      desk->placed(name, request.key);
      desk->let_go(part, request.key);
    }
    return name;
  };
  const std::optional<fs::path> placed = co_await on_desk(desk, land);
  if (!placed) co_return std::nullopt;
  BodyPlan plan;
  plan.validator = resume_validator(request.resume);
  co_return Completed{request.key, *placed, size, true, plan.resume_state(), false};
}

awaitable<AttemptOutcome> after_open(Answer& answer, const WorkOrder& request,
                                     const std::optional<fs::path>& recorded, std::int64_t offset,
                                     std::optional<std::int64_t> declared, const DownloadSettings& settings,
                                     TransferObserver& observer, const OnHeaders& on_headers,
                                     const WhatAbout& what_about, FileDesk* desk, UniqueFd& held) {
  const int status = answer.status();
  const HeaderMap& headers = answer.headers();
  const std::string& url = answer.url();
  if (is_redirect(status)) co_return redirect(request, url, status, headers);
  if (recorded && holds_the_whole(status, headers, request, offset, declared))
    if (auto landed = co_await land_whole_part(request, *recorded, offset, headers, held, desk)) co_return *landed;
  raise_for_status(status, url, headers);
  const BodyPlan plan = read_plan(status, headers, url, request, offset);

  HeadersVerdict verdict = Download{};
  if (!downloads_everything(on_headers)) {
    const HeadersView view{request.key, url, request.relative_path, status, headers, plan.total,
                           headers.get("content-type"), request.known};
    verdict = co_await on_headers(view);
  }
  if (const auto* abort = std::get_if<Abort>(&verdict)) {
    if (recorded) {
      const auto remove = [&recorded] {
        std::error_code failed;
        fs::remove(*recorded, failed);
        return failed;
      };
      const std::error_code error = co_await on_desk(desk, remove);
      if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove partial file", *recorded, error);
      if (desk != nullptr) desk->let_go(*recorded, request.key);
    }
    co_return Filtered{request.key, abort->reason_key};
  }
  const Download download = std::get<Download>(verdict);
  if (desk != nullptr)
    co_return co_await through_desk(answer, request, download, recorded, plan, headers, settings, observer,
                                    what_about, *desk, held);

  const auto [standing, occupied] = co_await what_is_there(request, download, recorded, plan, headers, what_about);
  std::optional<fs::path> over;
  if (standing == Standing::TAKE && occupied) {
    if (auto done = taken(request, *occupied)) co_return *done;
  } else if (standing == Standing::REPLACE && occupied) {
    over = occupied;
  }
  Settled settled = settle_paths(request, download, recorded, plan, over, nullptr, held);
  observer.part_started(request.key, settled.part, plan.resume_state(), plan.append_from);
  const std::int64_t written = co_await write_body(answer, settled, plan, request.key, settings, observer);
  observer.body_read(request.key);
  verify_length(request.key, plan, written);
  keep_the_servers_date(headers, settled.fd.get());
  const fs::path placed = place(settled, request.key);
  settled.fd.reset();
  co_return Completed{request.key, placed, written, plan.append_from > 0, plan.resume_state(), false};
}

awaitable<AttemptOutcome> run_attempt(Wire& wire, const WorkOrder& request, const DownloadSettings& settings,
                                      const OnHeaders& on_headers, TransferObserver& observer,
                                      const WhatAbout& what_about, FileDesk* desk) {
  // Refused before a request goes out. With a desk, the name is resolved
  // through the disk on the file thread, before anything is written, so the
  // transfer thread, which every file passes, checks only the text here and
  // spares itself a look in the folder.
  if (under_desk(request, desk))
    refusing_as_permanent(request.relative_path, [&] { desk->refuse_unsafe(request.relative_path); });
  else
    checked(request.destination_root, request.relative_path);
  auto recorded = recorded_part_for(request, desk);
  UniqueFd held;
  std::optional<std::int64_t> declared;
  if (recorded) {
    bool busy = false;
    Looked looked;
    const struct stat& info = looked.info;
    held = hold_recorded_part(*recorded, busy, looked);
    if (busy) {
      // Another transfer fills it: this one takes a name of its own.
      recorded.reset();
    } else if (held.valid() && under_desk(request, desk)) {
      // Continued only while it is the very file this item left; otherwise
      // it is somebody else's now, left as it is, and this file starts over
      // under a name of its own.
      if (desk->vouches(*recorded, request.key, info, looked.born, desk->signed_for(held.get(), request.key))) {
        if (const auto mark = desk->mark_of(*recorded)) declared = mark->length;
      } else {
        held.reset();
        desk->let_go(*recorded, request.key);
        recorded.reset();
      }
    }
  }
  std::int64_t offset = resume_offset(request, recorded);
  // A server that cannot continue the partial file says so with a 416; one
  // that does not name the partial file's own size as the whole (for the file
  // the validator still names) has another file now, and the partial file
  // is fetched afresh, once.
  for (bool afresh = false;; afresh = true) {
    RequestHeaders headers = request_headers(request, offset);
    auto answer = co_await wire.open(request.url, std::move(headers), settings.applied_connect_timeout(),
                                     settings.applied_read_timeout());
    if (!afresh && recorded && offset > 0 && answer->status() == 416 &&
        !holds_the_whole(answer->status(), answer->headers(), request, offset, declared)) {
      co_await answer->release();
      offset = 0;
      declared.reset();
      continue;
    }
    std::exception_ptr failure;
    std::optional<AttemptOutcome> outcome;
    try {
      outcome = co_await after_open(*answer, request, recorded, offset, declared, settings, observer, on_headers,
                                    what_about, desk, held);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await answer->release();
      std::rethrow_exception(failure);
    }
    // A file that has its name is the item's landing however the run ends.
    // A stop that came while it was being named makes every later co_await
    // of the coroutine throw, which would carry it off unrecorded: the
    // answer then goes with its destructor, and the outcome stands.
    try {
      co_await answer->release();
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
    }
    co_return std::move(*outcome);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

awaitable<HeadersVerdict> always_download(const HeadersView&) { co_return Download{}; }

OnHeaders plain_on_headers(std::function<HeadersVerdict(const HeadersView&)> decide) {
  return [decide = std::move(decide)](const HeadersView& view) -> awaitable<HeadersVerdict> {
    co_return decide(view);
  };
}

std::string_view standing_text(Standing standing) {
  switch (standing) {
    case Standing::TAKE:
      return "take";
    case Standing::REPLACE:
      return "replace";
    case Standing::BESIDE:
      break;
  }
  return "beside";
}

Standing standing_from_text(std::string_view text) {
  if (text == "take") return Standing::TAKE;
  if (text == "replace") return Standing::REPLACE;
  if (text == "beside") return Standing::BESIDE;
  throw std::invalid_argument("not a standing: " + std::string(text));
}

awaitable<Standing> leave_it_alone(const std::string&, const fs::path&, const Seen&) { co_return Standing::BESIDE; }

WhatAbout plain_what_about(std::function<Standing(const std::string&, const fs::path&, const Seen&)> answer) {
  return [answer = std::move(answer)](const std::string& key, const fs::path& target,
                                      const Seen& seen) -> awaitable<Standing> { co_return answer(key, target, seen); };
}

bool is_credential_header(std::string_view lower_name) {
  return lower_name == "cookie" || lower_name == "authorization" || lower_name == "proxy-authorization";
}

Json without_credentials(const Json& transport) {
  if (!transport.is_object()) return transport;
  Json out = transport;
  auto it = out.find("headers");
  if (it == out.end() || !it->is_object()) return out;
  Json kept = Json::object();
  for (const auto& [name, value] : it->items())
    if (!is_credential_header(lower_ascii(trimmed(name)))) kept[name] = value;
  *it = std::move(kept);
  return out;
}

awaitable<AttemptOutcome> attempt_transfer(Wire& wire, WorkOrder request, std::optional<DownloadSettings> settings,
                                           OnHeaders on_headers, TransferObserver* observer, WhatAbout what_about,
                                           FileDesk* desk) {
  const DownloadSettings applied = settings.value_or(DownloadSettings());
  co_return co_await attempt_order(wire, request, applied, on_headers, observer, what_about, desk);
}

awaitable<AttemptOutcome> attempt_order(Wire& wire, const WorkOrder& request, const DownloadSettings& settings,
                                        const OnHeaders& on_headers, TransferObserver* observer,
                                        const WhatAbout& what_about, FileDesk* desk) {
  static const OnHeaders every_file = always_download;
  static const WhatAbout untouched = leave_it_alone;
  NullObserver nobody;
  try {
    co_return co_await run_attempt(wire, request, settings, on_headers ? on_headers : every_file,
                                   observer != nullptr ? *observer : nobody, what_about ? what_about : untouched,
                                   desk);
  } catch (const TransferError&) {
    throw;
  } catch (const boost::system::system_error& error) {
    // A cancelled coroutine stays cancelled; it is no failure of the file.
    if (error.code() == asio::error::operation_aborted) throw;
    throw PermanentError("download.unexpected", unexpected_params(error, request.url));
  } catch (const std::exception& error) {
    throw PermanentError("download.unexpected", unexpected_params(error, request.url));
  }
}

AttemptOutcome attempt_transfer_blocking(const WireFactory& make_wire, WorkOrder request,
                                         std::optional<DownloadSettings> settings, OnHeaders on_headers,
                                         TransferObserver* observer, WhatAbout what_about) {
  asio::io_context io;
  std::optional<AttemptOutcome> outcome;
  std::exception_ptr failure;
  {
    // The client belongs to this loop and goes before it.
    const std::unique_ptr<Wire> wire = make_wire(io.get_executor());
    asio::co_spawn(io,
                   attempt_transfer(*wire, std::move(request), std::move(settings), std::move(on_headers), observer,
                                    std::move(what_about)),
                   [&](std::exception_ptr error, AttemptOutcome result) {
                     if (error)
                       failure = error;
                     else
                       outcome = std::move(result);
                   });
    io.run();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

// ---------------------------------------------------------------------------

namespace attempt_steps {

Json BodyPlan::resume_state() const {
  Json out = Json::object();
  out["validator"] = validator ? Json(*validator) : Json(nullptr);
  out["impossible"] = resume_impossible;
  return out;
}

fs::path checked(const fs::path& root, const std::string& relative_path) {
  return refusing_as_permanent(relative_path, [&] { return paths::resolve_for_write(root, relative_path); });
}

std::optional<fs::path> recorded_part(const WorkOrder& request) { return recorded_part_for(request, nullptr); }

std::optional<std::string> resume_validator(const std::optional<Json>& resume) {
  if (!resume || !resume->is_object()) return std::nullopt;
  const auto it = resume->find("validator");
  if (it == resume->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool resume_barred(const std::optional<Json>& resume) {
  if (resume && resume->is_object()) {
    const auto it = resume->find("impossible");
    if (it != resume->end() && wire_truth(*it)) return true;
  }
  const auto validator = resume_validator(resume);
  return !validator || validator->starts_with(WEAK_ETAG_PREFIX);
}

std::int64_t resume_offset(const WorkOrder& request, const std::optional<fs::path>& part) {
  if (!part || resume_barred(request.resume)) return 0;
  struct stat info {};
  // A link at the name is not this item's partial file.
  if (::lstat(part->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return std::max<std::int64_t>(0, info.st_size);
}

RequestHeaders request_headers(const WorkOrder& request, std::int64_t resume_from) {
  RequestHeaders out;
  const auto put = [&out](std::string name, std::string value) {
    for (auto& [existing, text] : out)
      if (existing == name) {
        text = std::move(value);
        return;
      }
    out.emplace_back(std::move(name), std::move(value));
  };
  // The payload as stored, read as headers_of reads it, but a header that
  // would break the request line or smuggle another header stops the attempt
  // instead of vanishing quietly.
  if (request.transport.is_object()) {
    const auto it = request.transport.find("headers");
    if (it != request.transport.end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (!(value.is_string() || value.is_number() || value.is_boolean())) continue;
        const std::string cleaned = lower_ascii(trimmed(name));
        if (is_reserved_header(cleaned)) continue;
        std::string text = wire_text(value);
        if (breaks_a_line(cleaned) || breaks_a_line(text) || !is_token(cleaned))
          throw PermanentError("download.bad_request", params_of({{"url", request.url}, {"header", cleaned}}));
        put(cleaned, std::move(text));
      }
    }
  }
  put("accept-encoding", "identity");
  const auto validator = resume_validator(request.resume);
  if (resume_from > 0 && validator) {
    put("range", "bytes=" + std::to_string(resume_from) + "-");
    put("if-range", *validator);
  }
  return out;
}

bool is_redirect(int status) { return status >= 300 && status <= 399; }

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  Origin out{lower_ascii(parsed->scheme()), lower_ascii(parsed->host_address()), std::string(parsed->port())};
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : out.scheme == "http" ? "80" : "";
  return out;
}

}  // namespace

Redirected redirect(const WorkOrder& request, const std::string& answer_url, int status, const HeaderMap& headers) {
  const auto location = headers.get("location");
  if (!location || location->empty())
    throw PermanentError("download.redirect_without_location",
                         params_of({{"url", request.url}, {"status", status}}));
  auto base = boost::urls::parse_uri(answer_url);
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!base || !reference) bad_url(request.url, "the redirect's location cannot be read");
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) bad_url(request.url, "the redirect's location cannot be read");
  const std::string scheme = lower_ascii(target.scheme());
  if (scheme != "http" && scheme != "https")
    bad_url(request.url, "a redirect may lead to http or https only, not " + scheme);
  const std::string text(target.buffer());
  // Credentials stay with the origin they were given for: another host, a
  // change of scheme (a downgrade to plain http above all) or another port,
  // which may be another service, drops them.
  const auto to = origin_of(text);
  const auto from = origin_of(request.url);
  const bool same = to && from && to->host == from->host && to->scheme == from->scheme && to->port == from->port;
  return Redirected{request.key, text, !same};
}

std::string host_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  return lower_ascii(parsed->host_address());
}

void raise_for_status(int status, const std::string& url, const HeaderMap& headers) {
  if (status < 400) return;
  const Json copy = headers.to_json();
  Json params = params_of({{"status", status}, {"url", url}});
  if (is_transient_status(status))
    throw TransientError("download.http_status", std::move(params), manners::server_pause(copy), copy);
  throw PermanentError("download.http_status", std::move(params), copy);
}

std::optional<std::string> validator_of(const HeaderMap& headers) {
  const auto etag = headers.get("etag");
  if (etag && !etag->empty() && !etag->starts_with(WEAK_ETAG_PREFIX)) return etag;
  const auto modified = headers.get("last-modified");
  if (modified && !modified->empty()) return modified;
  return etag;
}

bool is_encoded(const HeaderMap& headers) {
  const std::string coding = lower_ascii(trimmed(headers.get("content-encoding").value_or("")));
  return !(coding.empty() || coding == "identity");
}

std::optional<std::int64_t> content_length(const HeaderMap& headers) {
  const auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  return read_integer(*value);
}

std::pair<std::int64_t, std::optional<std::int64_t>> parse_content_range(const std::optional<std::string>& value) {
  if (!value || value->empty()) throw TransientError("download.content_range_missing");
  const auto unparsed = [&value]() {
    return TransientError("download.content_range_unparsed", params_of({{"value", *value}}));
  };
  std::string_view text = trimmed(*value);
  if (!lower_ascii(text).starts_with("bytes")) throw unparsed();
  text = trimmed(text.substr(5));
  const auto slash = text.find('/');
  const std::string_view range = text.substr(0, slash);
  const std::string_view whole = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  const auto start = read_integer(range.substr(0, range.find('-')));
  if (!start) throw unparsed();
  const std::string_view total_text = trimmed(whole);
  std::optional<std::int64_t> total;
  if (!total_text.empty() && total_text != "*") total = read_integer(total_text);
  return {*start, total};
}

BodyPlan read_plan(int status, const HeaderMap& headers, const std::string& url, const WorkOrder& request,
                   std::int64_t resume_from) {
  const auto recorded = resume_validator(request.resume);
  const auto own = validator_of(headers);
  const bool encoded = is_encoded(headers);
  const std::string accept_ranges = lower_ascii(trimmed(headers.get("accept-ranges").value_or("")));
  if (status == 206) {
    const auto [start, total] = parse_content_range(headers.get("content-range"));
    if (start != resume_from)
      throw TransientError("download.content_range_mismatch",
                           params_of({{"expected", resume_from}, {"offered", start}, {"url", url}}));
    // The server honoured the validator that was sent, so it still names
    // these bytes when the answer repeats none.
    const std::optional<std::string> validator = own && !own->empty() ? own : recorded;
    return BodyPlan{total, resume_from, validator, encoded, !encoded && total.has_value()};
  }
  if (status != 200)
    throw PermanentError("download.unexpected_status", params_of({{"status", status}, {"url", url}}),
                         headers.to_json());
  const auto total = content_length(headers);
  const bool ignored_our_range = resume_from > 0 && recorded && own && *own == *recorded;
  // A whole new body: only its own validator may name it. Keeping the
  // recorded one would let a later If-Range splice the old file's tail onto
  // this one's head.
  std::optional<std::string> validator;
  if (own && !own->empty()) validator = own;
  return BodyPlan{total,
                  0,
                  validator,
                  !total || accept_ranges == "none" || ignored_our_range || encoded,
                  !encoded && total.has_value()};
}

void verify_length(const std::string& key, const BodyPlan& plan, std::int64_t written) {
  if (plan.length_checkable && plan.total && written != *plan.total)
    throw TransientError("download.body_truncated",
                         params_of({{"key", key}, {"expected", *plan.total}, {"written", written}}));
}

std::optional<double> http_date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // The files of one site were mostly written together (one upload, one
  // deployment), so a run meets the same date many times over; reading one
  // takes curl a scan of several formats. The last one read is kept, per
  // thread, for the price of one comparison.
  // An unreadable one is told when it is met, not again for each file that
  // repeats it: the line takes the interpreter's lock, which the transfer
  // thread is not to wait for on every file of a site.
  thread_local std::string last_text;
  thread_local std::optional<double> last_when;
  if (*text == last_text) return last_when;
  const time_t when = curl_getdate(text->c_str(), nullptr);
  last_text = *text;
  last_when = when == static_cast<time_t>(-1) ? std::nullopt : std::optional<double>(static_cast<double>(when));
  if (!last_when) log::debug(ATTEMPT_LOGGER, "could not read an HTTP date " + pytext::repr(*text));
  return last_when;
}

}  // namespace attempt_steps

}  // namespace ks_sdk::transfer
