#include "ks_core/plugins/dist_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

namespace ks_core::plugins {

namespace fs = std::filesystem;

namespace {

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
    return read_member(archive_.get(), indexes_[static_cast<std::size_t>(at - members_.begin())], limit);
  }

 private:
  Archive archive_;
  std::vector<zip_uint64_t> indexes_;
};

std::string folded(std::string_view name) {
  std::string text(name);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

bool PackageSource::has(std::string_view member) const {
  return std::binary_search(members_.begin(), members_.end(), member);
}

FolderName split_folder_name(std::string_view folder) {
  if (folder.ends_with(DIST_INFO)) folder.remove_suffix(DIST_INFO.size());
  const auto dash = folder.find('-');
  if (dash == std::string_view::npos) return {std::string(folder), ""};
  return {std::string(folder.substr(0, dash)), std::string(folder.substr(dash + 1))};
}

std::unique_ptr<PackageSource> folder_package(const fs::path& folder) {
  return std::make_unique<FolderPackage>(folder);
}

std::optional<Read> read_member(zip_t* archive, zip_uint64_t index, std::size_t limit) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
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

bool safe_member(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start < name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto segment = name.substr(start, end - start);
    if (segment == ".." || segment == "." || (segment.empty() && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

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

LibsListing list_libs(const fs::path& libs) {
  LibsListing listing;
  std::error_code error;
  if (!fs::is_directory(libs, error)) return listing;
  for (fs::directory_iterator it(libs, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (name.ends_with(DIST_INFO) && it->is_directory(kind_error))
      listing.packages.push_back(name);
    else if (name.ends_with(".zip") && it->is_regular_file(kind_error))
      listing.archives.push_back(name);
  }
  std::sort(listing.packages.begin(), listing.packages.end());
  std::sort(listing.archives.begin(), listing.archives.end());
  return listing;
}

Headers::Headers(std::string_view text) {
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

std::optional<std::string> Headers::get(std::string_view name) const {
  const std::string key = folded(name);
  for (const auto& [field, value] : fields_)
    if (field == key) return value;
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  const std::string key = folded(name);
  std::vector<std::string> values;
  for (const auto& [field, value] : fields_)
    if (field == key) values.push_back(value);
  return values;
}

}  // namespace ks_core::plugins
