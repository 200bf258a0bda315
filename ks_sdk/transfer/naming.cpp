/*
 * Settles the names a downloaded file and its partial file take on disk, and creates, opens and
 * locks the partial file. A name that is spoken for gives way to variants carrying a prefix of the
 * key's digest, tried from the shortest to the longest. collision_free_path only looks for a free
 * name, while claim_free_path also takes it, by creating and locking the partial file. The helpers
 * that derive a name from an address or shorten it trim and cut decoded text, so a cut cannot
 * split a UTF-8 sequence.
 */
#include "ks_sdk/transfer/naming.hpp"

#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/text.hpp"
#include "ks_sdk/work.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ks_sdk::transfer {
namespace {

namespace fs = std::filesystem;
namespace tt = ks_sdk::transfer_text;

}  // namespace

bool exists_following_links(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at the NUL and stat would answer for a shorter, different path, so such a
  // path counts as absent.
  if (native.find('\0') != std::string::npos) return false;
  struct stat info {};
  if (::stat(native.c_str(), &info) == 0) return true;
  // Copied at once, because building the exception may change errno.
  const int error = errno;
  // A missing name, a parent that is no folder and a circle of links all mean absent. Anything
  // else, such as EACCES, throws, so that a folder that cannot be searched is not taken for a free
  // name.
  if (error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP) return false;
  throw std::filesystem::filesystem_error("cannot query file status", path,
                                          std::error_code(error, std::generic_category()));
}

namespace {

std::u32string rstrip_dots_spaces(std::u32string text) {
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  // Callers check is_hex first. Digits sort below letters in ASCII, and 0x20 folds capitals to
  // small letters: 'F' becomes 'f', giving 5 + 10 = 15.
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Runs of %XX become bytes read as UTF-8 (U+FFFD where they do not decode);
// a per-cent sign without two hexadecimal digits stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      // The whole run is gathered before decoding, because one character may span several escapes:
      // "%C3%A9" is one letter, but its two bytes decoded apart would give two U+FFFD.
      std::string bytes;
      while (i + 2 < text.size() && text[i] == '%' && is_hex(text[i + 1]) &&
             is_hex(text[i + 2])) {
        bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 3;
      }
      out += tt::encode(tt::decode(bytes));
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

bool is_part_name(const fs::path& part) {
  const std::string name = part.filename().string();
  // Strictly longer, so a file called just ".part" does not count as a partial file.
  return name.size() > std::string_view(PART_SUFFIX).size() && name.ends_with(PART_SUFFIX);
}

std::string part_name_for(const fs::path& target) {
  if (!target.has_filename()) throw std::invalid_argument("path has no name: " + target.string());
  // The suffix lengthens the last component only: no parent to take apart.
  return target.native() + PART_SUFFIX;
}

fs::path part_path_for(const fs::path& target) { return fs::path(part_name_for(target)); }

bool is_taken(const fs::path& path) {
  if (exists_following_links(path)) return true;
  // part_path_for throws for a path without a last component, so such a path is judged by itself
  // alone.
  if (path.filename().empty()) return false;
  return exists_following_links(part_path_for(path));
}

std::string key_digest(std::string_view key) {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xa7 becomes "a7". Sixteen bytes give 32 digits, and each narrower variant
    // is a prefix of the wider ones.
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

namespace {

std::string suffixed_with(std::string_view name, std::string_view digest) {
  const std::size_t dot = name.rfind('.');
  // The digest goes before the last dot to keep the extension: "a.tar.gz" becomes
  // "a.tar~1f2e3d.gz". A leading dot starts no extension, so ".profile" becomes ".profile~1f2e3d".
  if (dot != std::string_view::npos && dot > 0) {
    std::string out;
    out.reserve(name.size() + 2 + digest.size());
    out.append(name.substr(0, dot)).append(COLLISION_MARK).append(digest).append(".").append(name.substr(dot + 1));
    return out;
  }
  return std::string(name).append(COLLISION_MARK).append(digest);
}

}  // namespace

std::string suffixed(std::string_view name, std::string_view key, std::size_t width) {
  // The view points into a temporary that lives until the end of this full expression;
  // suffixed_with copies what it needs into its own string.
  return suffixed_with(name, std::string_view(key_digest(key)).substr(0, width));
}

NameCandidates::NameCandidates(const fs::path& target, std::string_view key) : target_(target), key_(key) {
  if (!target.has_filename()) throw std::invalid_argument("path has no name: " + target.string());
}

fs::path NameCandidates::operator[](std::size_t i) const {
  if (i == 0) return target_;
  // Made for the first variant and kept for the rest. This const method therefore writes digest_,
  // without a lock, so one object should stay with one thread.
  if (digest_.empty()) digest_ = key_digest(key_);
  // i must be below size(); nothing checks it here. Index 1 takes 6 digits, index 3 takes 24.
  const std::string_view digest = std::string_view(digest_).substr(0, COLLISION_WIDTHS[i - 1]);
  return target_.parent_path() / suffixed_with(target_.filename().native(), digest);
}

fs::path collision_free_path(const fs::path& target, const std::string& key,
                             const Occupied& occupied) {
  // A caller's own test replaces the look at the disk entirely; is_taken is not asked as well.
  const Occupied taken = occupied ? occupied : Occupied(&is_taken);
  if (!taken(target)) return target;
  const NameCandidates candidates(target, key);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    fs::path candidate = candidates[i];
    if (!taken(candidate)) return candidate;
  }
  Json params = Json::object();
  params["path"] = target.string();
  params["key"] = key;
  throw PermanentError("download.collision_unresolved", std::move(params));
}

std::vector<fs::path> own_variants_standing(const fs::path& target, std::string_view key) {
  const NameCandidates candidates(target, key);
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    fs::path variant = candidates[i];
    std::error_code ignored;
    // symlink_status does not follow links, so a link to a regular file is passed over. A failed
    // query yields a status that is not a regular file, and the variant is skipped without a
    // throw.
    if (fs::is_regular_file(fs::symlink_status(variant, ignored))) out.push_back(std::move(variant));
  }
  return out;
}

std::string capped_name(std::string_view name) {
  const std::u32string text = tt::decode(name);
  // Length is counted in code points, not bytes. A name within the limit comes back as it was,
  // trailing dots included.
  if (text.size() <= MAX_NAME) return std::string(name);
  const std::size_t dot = text.rfind(U'.');
  if (dot != std::u32string::npos && dot > 0) {
    const std::size_t extension = text.size() - dot - 1;
    // With ".pdf" the extension is 3, so the stem keeps at most 120 - 3 - 1 = 116 code points and
    // the whole stays within 120. A tail of nine or more after the dot is not treated as an
    // extension, and the name is cut plainly.
    if (extension >= 1 && extension <= MAX_EXTENSION) {
      std::u32string stem = rstrip_dots_spaces(text.substr(0, MAX_NAME - extension - 1));
      // A stem of nothing but dots and spaces is trimmed away; the plain cut below then applies.
      if (!stem.empty()) return tt::encode(stem) + "." + tt::encode(text.substr(dot + 1));
    }
  }
  return tt::encode(rstrip_dots_spaces(text.substr(0, MAX_NAME)));
}

std::string stem_of(std::string_view segment) {
  // Cuts at the first dot, not the last: "a.tar.gz" gives "a", and ".pdf" gives nothing.
  return tt::strip(segment.substr(0, segment.find('.')));
}

std::string name_in_address(std::string_view url) {
  const std::string path = split_address(url).path;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // The path is split before decoding, so an escaped slash stays inside its segment: "a%2Fb" is
    // one name, "a/b".
    segments.push_back(tt::strip(percent_decode(
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                        : slash - start))));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& last = segments.back();
  if (last.empty()) return {};
  if (!stem_of(last).empty()) return last;
  std::string borrowed;
  // The test runs before the decrement, so the search starts at the segment before the last and
  // ends at index 0 without wrapping. "/report/.pdf" yields "report.pdf".
  for (std::size_t i = segments.size() - 1; i-- > 0;) {
    if (!stem_of(segments[i]).empty()) {
      borrowed = segments[i];
      break;
    }
  }
  return tt::encode(rstrip_dots_spaces(tt::decode(borrowed))) + last;
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  // Working byte by byte is enough: none of these three values occurs inside a multi-byte UTF-8
  // sequence.
  for (char c : name) out.push_back(c == '\0' || c == '/' || c == '\\' ? '_' : c);
  if (out == "." || out == "..") return {};
  return out;
}

std::string announced_path(const fs::path& path, const fs::path& root) {
  try {
    if (path.native().find('\0') != std::string::npos ||
        root.native().find('\0') != std::string::npos)
      return path.filename().string();
    // weakly_canonical accepts a path whose tail does not exist yet. Both sides are resolved, or a
    // link within the root would make its own files look outside it.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root));
    auto r = resolved_root.begin();
    auto p = resolved.begin();
    // A trailing empty component (a root written with a final slash) does not count.
    auto r_end = resolved_root.end();
    if (r != r_end && std::prev(r_end)->empty()) --r_end;
    for (; r != r_end; ++r, ++p) {
      // Whole components are compared, so "/data/run2" is not under "/data/run", as a text prefix
      // would suggest.
      if (p == resolved.end() || *p != *r) return path.filename().string();
    }
    std::string out;
    for (; p != resolved.end(); ++p) {
      if (p->empty()) continue;
      if (!out.empty()) out += "/";
      out += p->string();
    }
    return out.empty() ? "." : out;
  } catch (const fs::filesystem_error&) {
    return path.filename().string();
  }
}

bool lock_part(int fd) {
  // A signal only repeats the attempt; every other error gives false.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
}

int create_part_file(const fs::path& part_path) {
  // O_EXCL makes the check and the creation one step, so of two racing callers one gets the file.
  // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs started meanwhile.
  const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0644);
  if (fd >= 0) {
    if (lock_part(fd)) return fd;
    // Taken over between its making and its lock by a transfer of another
    // process that read it as left behind: it writes there now.
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = EEXIST;
    return -1;
  }
  if (errno == EEXIST) return -1;
  throw fs::filesystem_error("cannot create partial file", part_path,
                             std::error_code(errno, std::generic_category()));
}

int open_part_file(const fs::path& part_path) {
  // Without O_CREAT a missing file is an error. No lock is taken here; a writer still has to call
  // lock_part.
  const int fd = ::open(part_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  throw fs::filesystem_error("cannot open partial file", part_path,
                             std::error_code(errno, std::generic_category()));
}

fs::path claim_free_path(const fs::path& target, const std::string& key, int& fd) {
  const NameCandidates candidates(target, key);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const fs::path candidate = candidates[i];
    // Checks the final name alone; whether the partial name is free is settled by the exclusive
    // creation below, where -1 moves on to the next variant.
    if (exists_following_links(candidate)) continue;
    fd = create_part_file(part_path_for(candidate));
    if (fd >= 0) return candidate;
  }
  Json params = Json::object();
  params["path"] = target.string();
  params["key"] = key;
  throw PermanentError("download.collision_unresolved", std::move(params));
}

}  // namespace ks_sdk::transfer
