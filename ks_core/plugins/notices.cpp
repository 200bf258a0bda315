/*
 * Gathers licence notices from package metadata under one read budget shared by the whole call.
 * The overlay archives are read first, and their canonical names then filter what the libs folder
 * and its archives add. Each package is read by notice_of, which charges its reads to the budget,
 * so packages read earlier have first claim on it. Sorting comes last and hides the order of
 * reading except among equal names.
 */
#include "ks_core/plugins/notices.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "ks_core/logs.hpp"
#include "ks_core/plugins/dist_info.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view METADATA = "METADATA";
constexpr std::string_view LICENSES = "licenses/";
// Upper case, because licence_file_name compares them with an upper-cased name; a lower-case entry
// would never match.
constexpr std::string_view LICENCE_PREFIXES[] = {"LICENSE", "LICENCE", "COPYING", "NOTICE"};
constexpr std::size_t LICENCE_NAME_LIMIT = 60;

auto log() { return logs::logger("ks_core.plugins.notices"); }

// What one call may still read. Once spent, nothing more is read.
struct Budget {
  std::size_t left = NOTICES_LIMIT;
  // Holds the budget warning to one per call.
  bool spent_told = false;
};

// How many bytes of one member may be read now.
std::size_t allowance(const Budget& budget) { return std::min(NOTICE_FILE_LIMIT, budget.left); }

// After reading: charges the budget and says what was cut.
void settle(Budget& budget, Read& read, std::string_view where, bool over_file_limit) {
  // The charge is clamped, so the unsigned count stops at 0 and cannot wrap round to a huge
  // allowance.
  budget.left -= std::min(budget.left, read.bytes.size());
  if (!read.cut) return;
  // Tells which limit did the cutting. With 5 MiB left the cap was 1 MiB, so the file was too
  // long; with 10 bytes left the cap was those 10, so the budget ran out.
  if (over_file_limit)
    log()->warn("{} is longer than {} bytes; the rest of it is left out", where, NOTICE_FILE_LIMIT);
  else if (!budget.spent_told) {
    budget.spent_told = true;
    log()->warn("the package notices reach {} bytes at {}; the rest is left out", NOTICES_LIMIT, where);
  }
}

// The License field is free text and may hold a whole licence or a file path. "MIT" passes; a text
// of several lines, "see docs/terms" or "Terms:" does not, and the classifiers are tried next.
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
    // Keeps the last segment: "License :: OSI Approved :: MIT License" gives "MIT License", the 4
    // being the length of " :: ". Only the first licence classifier is used.
    const std::size_t from = last == std::string::npos ? std::string_view("License ::").size() : last + 4;
    return strip(std::string_view(classifier).substr(from));
  }
  return "";
}

bool licence_file_name(std::string_view member) {
  if (member.find('/') != std::string_view::npos) return false;
  std::string upper(member);
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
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
    // The comparison uses the limit worked out before the read, as settle lowers the budget.
    settle(budget, *got, folder + "/" + member, limit == NOTICE_FILE_LIMIT);
    return std::move(got->bytes);
  };
  if (!package.has(METADATA)) return unreadable();
  const auto metadata = read(std::string(METADATA));
  if (!metadata) return unreadable();
  const Headers headers(ks_sdk::pytext::to_valid_utf8(*metadata));

  const FolderName named = split_folder_name(folder);
  Notice notice;
  notice.name = ks_sdk::pytext::strip(headers.get("Name").value_or(""));
  if (notice.name.empty()) notice.name = named.name;
  notice.version = ks_sdk::pytext::strip(headers.get("Version").value_or(""));
  if (notice.version.empty()) notice.version = named.version;
  notice.licence = licence_of(headers);

  // Files under licenses/ come before top-level ones, and this order is the order of the joined
  // texts. The size test leaves out the bare folder entry "licenses/".
  std::vector<std::string> files;
  for (const auto& member : package.members())
    if (member.starts_with(LICENSES) && member.size() > LICENSES.size()) files.push_back(member);
  for (const auto& member : package.members())
    if (licence_file_name(member)) files.push_back(member);
  for (const auto& member : files) {
    // A spent budget ends the texts but keeps the notice with its name, version and licence.
    if (budget.left == 0) break;
    const auto bytes = read(member);
    // One unreadable licence file drops the whole notice, not just its text.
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
    // The name is known only after reading, so a package left out here has already used up budget.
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
  // Taken before libs adds its own, so only overlay packages hide others; two copies within libs
  // are both listed.
  for (const auto& notice : notices) overlaid.insert(ks_sdk::canonical_package(notice.name));

  const LibsListing listing = list_libs(libs);
  std::vector<std::unique_ptr<PackageSource>> packages;
  for (const auto& folder : listing.packages) {
    try {
      packages.push_back(folder_package(libs / folder));
    } catch (const std::exception&) {
      log()->warn("could not read the licence of {}", folder);
    }
  }
  collect(packages, budget, notices, &overlaid);
  for (const auto& archive : listing.archives) collect_archive(libs / archive, budget, notices, &overlaid);

  std::vector<std::pair<std::string, Notice>> keyed;
  keyed.reserve(notices.size());
  // std::move is only a cast here; the notice is moved inside emplace_back, after lower has read
  // its name.
  for (auto& notice : notices) keyed.emplace_back(ks_sdk::pytext::lower(notice.name), std::move(notice));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Notice> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, notice] : keyed) sorted.push_back(std::move(notice));
  return sorted;
}

}  // namespace ks_core::plugins
