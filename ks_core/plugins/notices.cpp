#include "ks_core/plugins/notices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "ks_core/logs.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DIST_INFO = ".dist-info";
constexpr std::string_view METADATA = "METADATA";
constexpr std::string_view LICENSES = "licenses/";
constexpr std::string_view LICENCE_PREFIXES[] = {"LICENSE", "LICENCE", "COPYING", "NOTICE"};
constexpr std::size_t LICENCE_NAME_LIMIT = 60;

auto log() { return logs::logger("ks_core.plugins.notices"); }

// What one call may still read. Once spent, nothing more is read.
struct Budget {
  std::size_t left = NOTICES_LIMIT;
  bool spent_told = false;
};

// A member read, and whether it was cut at a limit.
struct Read {
  std::string bytes;
  bool cut = false;
};

// How many bytes of one member may be read now.
std::size_t allowance(const Budget& budget) { return std::min(NOTICE_FILE_LIMIT, budget.left); }

// After reading: charges the budget and says what was cut.
void settle(Budget& budget, Read& read, std::string_view where, bool over_file_limit) {
  budget.left -= std::min(budget.left, read.bytes.size());
  if (!read.cut) return;
  if (over_file_limit)
    log()->warn("{} is longer than {} bytes; the rest of it is left out", where, NOTICE_FILE_LIMIT);
  else if (!budget.spent_told) {
    budget.spent_told = true;
    log()->warn("the package notices reach {} bytes at {}; the rest is left out", NOTICES_LIMIT, where);
  }
}

// The member names of one metadata folder, relative to it, '/'-separated,
// sorted by code point, and a way to read each.
class PackageSource {
 public:
  virtual ~PackageSource() = default;
  const std::string& folder_name() const { return folder_name_; }
  const std::vector<std::string>& members() const { return members_; }
  bool has(std::string_view member) const { return std::binary_search(members_.begin(), members_.end(), member); }
  // Up to `limit` bytes (cut set when more were there); none when it cannot be read.
  virtual std::optional<Read> read(const std::string& member, std::size_t limit) const = 0;

 protected:
  std::string folder_name_;
  std::vector<std::string> members_;
};

class FolderPackage : public PackageSource {
 public:
  explicit FolderPackage(const fs::path& folder) : folder_(folder) {
    folder_name_ = folder.filename().string();
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
      std::error_code kind_error;
      if (!it->is_regular_file(kind_error)) continue;
      members_.push_back(it->path().lexically_relative(folder).generic_string());
    }
    if (error) throw fs::filesystem_error("cannot list", folder, error);
    std::sort(members_.begin(), members_.end());
  }

  std::optional<Read> read(const std::string& member, std::size_t limit) const override {
    const fs::path path = folder_ / member;
    // Non-blocking and regular files only: a FIFO or device must not hold
    // the caller or feed it without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    Read result;
    char buffer[65536];
    for (;;) {
      const std::size_t want = std::min(sizeof buffer, limit + 1 - result.bytes.size());
      const ssize_t got = ::read(fd, buffer, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (got == 0) break;
      result.bytes.append(buffer, static_cast<std::size_t>(got));
      if (result.bytes.size() > limit) break;
    }
    ::close(fd);
    if (result.bytes.size() > limit) {
      result.bytes.resize(limit);
      result.cut = true;
    }
    return result;
  }

 private:
  fs::path folder_;
};

// An opened ZIP archive, closed with its last holder.
using Archive = std::shared_ptr<zip_t>;

class ArchivePackage : public PackageSource {
 public:
  ArchivePackage(Archive archive, std::string folder_name, std::vector<std::pair<std::string, zip_uint64_t>> members)
      : archive_(std::move(archive)) {
    folder_name_ = std::move(folder_name);
    std::sort(members.begin(), members.end());
    for (auto& [name, index] : members) {
      members_.push_back(name);
      indexes_.push_back(index);
    }
  }

  std::optional<Read> read(const std::string& member, std::size_t limit) const override {
    const auto at = std::lower_bound(members_.begin(), members_.end(), member);
    if (at == members_.end() || *at != member) return std::nullopt;
    const zip_uint64_t index = indexes_[static_cast<std::size_t>(at - members_.begin())];
    zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
    if (file == nullptr) return std::nullopt;
    // Read by what inflates, never by the size the header declares.
    Read result;
    char buffer[65536];
    bool failed = false;
    while (result.bytes.size() <= limit) {
      const zip_uint64_t want = std::min<std::size_t>(sizeof buffer, limit + 1 - result.bytes.size());
      const zip_int64_t got = zip_fread(file, buffer, want);
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    if (result.bytes.size() > limit) {
      result.bytes.resize(limit);
      result.cut = true;
      return result;
    }
    if (failed) return std::nullopt;
    return result;
  }

 private:
  Archive archive_;
  std::vector<zip_uint64_t> indexes_;
};

// A member path that stays inside the archive: relative, no "..", no empty
// or "." segments beyond a final folder slash.
bool safe_member(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start < name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto segment = name.substr(start, end - start);
    if (segment == ".." || segment == "." || (segment.empty() && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

// The metadata folders at an archive's top level; throws std::runtime_error
// when the archive does not open.
std::vector<std::unique_ptr<PackageSource>> archive_packages(const fs::path& path) {
  int code = 0;
  zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (opened == nullptr) throw std::runtime_error("does not open as a ZIP archive");
  Archive archive(opened, zip_discard);
  std::map<std::string, std::vector<std::pair<std::string, zip_uint64_t>>> folders;
  const zip_int64_t count = zip_get_num_entries(opened, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw std::runtime_error("a member has no name");
    const std::string_view name(raw);
    if (!safe_member(name)) continue;
    const auto slash = name.find('/');
    if (slash == std::string_view::npos || name.back() == '/') continue;
    const std::string top(name.substr(0, slash));
    if (!top.ends_with(DIST_INFO)) continue;
    folders[top].emplace_back(std::string(name.substr(slash + 1)), static_cast<zip_uint64_t>(i));
  }
  std::vector<std::unique_ptr<PackageSource>> packages;
  for (auto& [folder, members] : folders)
    packages.push_back(std::make_unique<ArchivePackage>(archive, folder, std::move(members)));
  return packages;
}

// ---- METADATA ------------------------------------------------------------------

// The header block of an RFC 822 message: names matched without regard to
// case, the first occurrence wins, continuation lines kept as "\n" plus the
// line as written; the body is not read.
class Headers {
 public:
  explicit Headers(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if ((line.front() == ' ' || line.front() == '\t')) {
        if (!fields_.empty()) fields_.back().second += "\n" + std::string(line);
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) break;  // the body has begun
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      fields_.emplace_back(folded(line.substr(0, colon)), std::string(value));
    }
  }

  std::optional<std::string> get(std::string_view name) const {
    const std::string key = folded(name);
    for (const auto& [field, value] : fields_)
      if (field == key) return value;
    return std::nullopt;
  }

  std::vector<std::string> all(std::string_view name) const {
    const std::string key = folded(name);
    std::vector<std::string> values;
    for (const auto& [field, value] : fields_)
      if (field == key) values.push_back(value);
    return values;
  }

 private:
  static std::string folded(std::string_view name) {
    std::string text(name);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
  }
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool reads_as_name(const std::string& licence) {
  return !licence.empty() && licence.find('\n') == std::string::npos && licence.find('\r') == std::string::npos &&
         ks_sdk::pytext::length(licence) <= LICENCE_NAME_LIMIT && !licence.ends_with(':') &&
         licence.find('/') == std::string::npos && licence.find('\\') == std::string::npos;
}

std::string licence_of(const Headers& headers) {
  using ks_sdk::pytext::strip;
  if (const auto expression = headers.get("License-Expression")) {
    const std::string text = strip(*expression);
    if (!text.empty()) return text;
  }
  if (const auto licence = headers.get("License")) {
    const std::string text = strip(*licence);
    if (reads_as_name(text)) return text;
  }
  for (const auto& classifier : headers.all("Classifier")) {
    if (!classifier.starts_with("License ::")) continue;
    const auto last = classifier.rfind(" :: ");
    const std::size_t from = last == std::string::npos ? std::string_view("License ::").size() : last + 4;
    return strip(std::string_view(classifier).substr(from));
  }
  return "";
}

bool licence_file_name(std::string_view member) {
  if (member.find('/') != std::string_view::npos) return false;
  std::string upper(member);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(LICENCE_PREFIXES), std::end(LICENCE_PREFIXES),
                     [&](std::string_view prefix) { return upper.starts_with(prefix); });
}

// One package's notice, or none (with the warning) when its metadata cannot
// be read. Throws nothing.
std::optional<Notice> notice_of(const PackageSource& package, Budget& budget) {
  const std::string& folder = package.folder_name();
  const auto unreadable = [&] {
    log()->warn("could not read the licence of {}", folder);
    return std::nullopt;
  };
  const auto read = [&](const std::string& member) -> std::optional<std::string> {
    const std::size_t limit = allowance(budget);
    auto got = package.read(member, limit);
    if (!got) return std::nullopt;
    settle(budget, *got, folder + "/" + member, limit == NOTICE_FILE_LIMIT);
    return std::move(got->bytes);
  };
  if (!package.has(METADATA)) return unreadable();
  const auto metadata = read(std::string(METADATA));
  if (!metadata) return unreadable();
  const Headers headers(ks_sdk::pytext::to_valid_utf8(*metadata));

  const std::string stem = folder.substr(0, folder.size() - DIST_INFO.size());
  const auto dash = stem.find('-');
  Notice notice;
  notice.name = ks_sdk::pytext::strip(headers.get("Name").value_or(""));
  if (notice.name.empty()) notice.name = stem.substr(0, dash);
  notice.version = ks_sdk::pytext::strip(headers.get("Version").value_or(""));
  if (notice.version.empty() && dash != std::string::npos) notice.version = stem.substr(dash + 1);
  notice.licence = licence_of(headers);

  std::vector<std::string> files;
  for (const auto& member : package.members())
    if (member.starts_with(LICENSES) && member.size() > LICENSES.size()) files.push_back(member);
  for (const auto& member : package.members())
    if (licence_file_name(member)) files.push_back(member);
  for (const auto& member : files) {
    if (budget.left == 0) break;
    const auto bytes = read(member);
    if (!bytes) return unreadable();
    const std::string text = ks_sdk::pytext::strip(ks_sdk::pytext::to_valid_utf8(*bytes));
    if (text.empty()) continue;
    if (!notice.text.empty()) notice.text += "\n\n";
    notice.text += text;
  }
  return notice;
}

void collect(const std::vector<std::unique_ptr<PackageSource>>& packages, Budget& budget, std::vector<Notice>& into,
             const std::set<std::string>* leave_out) {
  for (const auto& package : packages) {
    if (budget.left == 0) return;
    auto notice = notice_of(*package, budget);
    if (!notice) continue;
    if (leave_out && leave_out->contains(ks_sdk::canonical_package(notice->name))) continue;
    into.push_back(std::move(*notice));
  }
}

void collect_archive(const fs::path& path, Budget& budget, std::vector<Notice>& into,
                     const std::set<std::string>* leave_out) {
  std::vector<std::unique_ptr<PackageSource>> packages;
  try {
    packages = archive_packages(path);
  } catch (const std::exception&) {
    log()->warn("could not read the packages in {}", path.filename().string());
    return;
  }
  collect(packages, budget, into, leave_out);
}

}  // namespace

ks_sdk::Json Notice::to_record() const {
  ks_sdk::Json record = ks_sdk::Json::object();
  record["name"] = name;
  record["version"] = version;
  record["licence"] = licence;
  record["text"] = text;
  return record;
}

std::vector<Notice> notices_for(const fs::path& libs, const std::vector<fs::path>& overlays) {
  Budget budget;
  std::vector<Notice> notices;
  for (const auto& overlay : overlays) collect_archive(overlay, budget, notices, nullptr);
  std::set<std::string> overlaid;
  for (const auto& notice : notices) overlaid.insert(ks_sdk::canonical_package(notice.name));

  std::error_code error;
  if (fs::is_directory(libs, error)) {
    std::vector<std::string> folders, archives;
    for (fs::directory_iterator it(libs, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      std::error_code kind_error;
      if (name.ends_with(DIST_INFO) && it->is_directory(kind_error))
        folders.push_back(name);
      else if (name.ends_with(".zip") && it->is_regular_file(kind_error))
        archives.push_back(name);
    }
    std::sort(folders.begin(), folders.end());
    std::sort(archives.begin(), archives.end());
    std::vector<std::unique_ptr<PackageSource>> packages;
    for (const auto& folder : folders) {
      try {
        packages.push_back(std::make_unique<FolderPackage>(libs / folder));
      } catch (const std::exception&) {
        log()->warn("could not read the licence of {}", folder);
      }
    }
    collect(packages, budget, notices, &overlaid);
    for (const auto& archive : archives) collect_archive(libs / archive, budget, notices, &overlaid);
  }

  std::vector<std::pair<std::string, Notice>> keyed;
  keyed.reserve(notices.size());
  for (auto& notice : notices) keyed.emplace_back(ks_sdk::pytext::lower(notice.name), std::move(notice));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Notice> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, notice] : keyed) sorted.push_back(std::move(notice));
  return sorted;
}

}  // namespace ks_core::plugins
