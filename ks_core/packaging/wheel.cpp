/*
 * Takes wheel file names apart as text and opens no file. parse_wheel_filename cuts the stem at
 * its hyphens, hands the second part to Version::parse and rejoins the last three for parse_tag,
 * which expands them into a set of tags. A name that breaks a rule gives an empty optional.
 */
#include "ks_core/packaging/wheel.hpp"

#include <vector>

#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::packaging {
namespace {

// Empty pieces are kept, so "a--b" gives "a", "" and "b", and the counts the callers check include
// them. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(at, start);
    out.push_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (found == std::string_view::npos) return out;
    start = found + 1;
  }
}

// Letters, digits, "_" and "."; bytes of non-ASCII characters count as
// letters, as Unicode word characters do.
bool distribution_part(std::string_view text) {
  if (text.find("__") != std::string_view::npos) return false;
  for (const unsigned char c : text)
    if (!(c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

std::optional<std::set<Tag>> parse_tag(std::string_view text) {
  const auto places = split(text, '-');
  if (places.size() != 3) return std::nullopt;
  // The set drops repeats, and since the parts are lower-cased first, "py3.PY3-none-any" yields
  // one tag.
  std::set<Tag> tags;
  for (const auto interpreter : split(places[0], '.'))
    for (const auto abi : split(places[1], '.'))
      for (const auto platform : split(places[2], '.'))
        tags.insert(Tag{ks_sdk::pytext::lower_ascii(std::string(interpreter)),
                        ks_sdk::pytext::lower_ascii(std::string(abi)),
                        ks_sdk::pytext::lower_ascii(std::string(platform))});
  return tags;
}

std::optional<WheelName> parse_wheel_filename(std::string_view filename) {
  constexpr std::string_view SUFFIX = ".whl";
  // The length is checked first because the subtraction would wrap around for a shorter name.
  if (filename.size() < SUFFIX.size() || filename.substr(filename.size() - SUFFIX.size()) != SUFFIX)
    return std::nullopt;
  const std::string_view stem = filename.substr(0, filename.size() - SUFFIX.size());
  const auto parts = split(stem, '-');
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  if (!distribution_part(parts[0])) return std::nullopt;
  auto version = Version::parse(parts[1]);
  if (!version) return std::nullopt;
  std::optional<std::string> build;
  if (parts.size() == 6) {
    if (parts[2].empty() || parts[2][0] < '0' || parts[2][0] > '9') return std::nullopt;
    build = std::string(parts[2]);
  }
  // Counting from the end steps over the optional build part: "demo-1.0-1-py3-none-any" has six
  // parts, so the tags start at 3; without the "1" they start at 2.
  const std::size_t tag_at = parts.size() - 3;
  const std::string tag_text =
      std::string(parts[tag_at]) + "-" + std::string(parts[tag_at + 1]) + "-" + std::string(parts[tag_at + 2]);
  auto tags = parse_tag(tag_text);
  if (!tags) return std::nullopt;
  return WheelName{ks_sdk::canonical_package(parts[0]), std::move(*version), std::move(build), std::move(*tags)};
}

}  // namespace ks_core::packaging
