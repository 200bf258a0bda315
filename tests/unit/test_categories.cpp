#include "ks_sdk/categories.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using ks_sdk::FileCategory;

TEST(FileCategories, TableHoldsEachExtensionOnce) {
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& entry : ks_sdk::CATEGORIES)
    for (auto extension : entry.extensions) {
      EXPECT_TRUE(seen.insert(extension).second) << extension;
      ++total;
    }
  EXPECT_EQ(total, 73u);
  EXPECT_EQ(ks_sdk::CATEGORIES.front().category, FileCategory::picture);
  EXPECT_EQ(ks_sdk::CATEGORIES.back().category, FileCategory::code);
}

TEST(FileCategories, FromTheNameOnly) {
  const struct {
    std::string_view name;
    FileCategory expected;
  } cases[] = {
      {"photo.JPG", FileCategory::picture},
      {"Photo.JpEg", FileCategory::picture},
      {"archive.tar.gz", FileCategory::archive},
      {".tar.gz", FileCategory::archive},
      {"README", FileCategory::other},
      {".jpg", FileCategory::other},
      {".hidden", FileCategory::other},
      {"name.", FileCategory::other},
      {"", FileCategory::other},
      {"..mp4", FileCategory::video},
      {"a..mp4", FileCategory::video},
      {"dir.old/README", FileCategory::other},
      {"C:\\music\\Song.MP3", FileCategory::audio},
      {"a/b\\c.pdf", FileCategory::pdf},
      {"clip.ts", FileCategory::code},
      {"clip.m2ts", FileCategory::video},
      {"photo.jpg ", FileCategory::other},
      {"song #1.mp3", FileCategory::audio},
      {"what?.jpg", FileCategory::picture},
      {"clip #tag #friends [123].mp4", FileCategory::video},
      {"image.jpg?width=800", FileCategory::other},
      {"sheet.XLSX", FileCategory::spreadsheet},
      {"book.epub", FileCategory::document},
      {"film.M\xE2\x84\xAAV", FileCategory::video},  // the Kelvin sign lowers to k
      {"caf\xC3\xA9.JP\xC3\x89G", FileCategory::other},
      {"x.7z", FileCategory::archive},
  };
  for (const auto& c : cases) EXPECT_EQ(ks_sdk::category_of_name(c.name), c.expected) << c.name;
}

TEST(FileCategories, FromAnAddress) {
  const struct {
    std::string_view url;
    FileCategory expected;
  } cases[] = {
      {"https://example.com/media/b.mp4#t=30", FileCategory::video},
      {"https://example.com/page.php?file=a.jpg", FileCategory::other},
      {"https://example.com/image.jpg?width=800", FileCategory::picture},
      {"https://example.com", FileCategory::other},
      {"https://example.com/", FileCategory::other},
      {"https://example.com/a%2Ejpg", FileCategory::other},
      {"https://files.example.zip", FileCategory::archive},
      {"https://example.com/a.png#x?y.mp3", FileCategory::picture},
  };
  for (const auto& c : cases) EXPECT_EQ(ks_sdk::category_of_address(c.url), c.expected) << c.url;
}

TEST(FileCategories, FromAMediaType) {
  const struct {
    std::string_view kind;
    FileCategory expected;
  } cases[] = {
      {"image/png", FileCategory::picture},      {"image/svg+xml", FileCategory::picture},
      {"  Video/MP4 ", FileCategory::video},     {"audio/mpeg; charset=x", FileCategory::audio},
      {"image", FileCategory::picture},          {"application/pdf", FileCategory::other},
      {"text/html", FileCategory::other},        {"imagery/x", FileCategory::other},
      {"", FileCategory::other},                 {" image /png", FileCategory::picture},
  };
  for (const auto& c : cases) EXPECT_EQ(ks_sdk::category_of_type(c.kind), c.expected) << c.kind;
}

TEST(FileCategories, ReadingGroups) {
  EXPECT_TRUE(ks_sdk::group_holds("documents", FileCategory::spreadsheet));
  EXPECT_TRUE(ks_sdk::group_holds("documents", FileCategory::pdf));
  EXPECT_FALSE(ks_sdk::group_holds("documents", FileCategory::code));
  EXPECT_FALSE(ks_sdk::group_holds("Pictures", FileCategory::picture));
  EXPECT_TRUE(ks_sdk::group_holds("pictures", FileCategory::picture));
  EXPECT_FALSE(ks_sdk::group_holds("code", FileCategory::code));
  EXPECT_TRUE(ks_sdk::group_holds("video", FileCategory::video));
  EXPECT_TRUE(ks_sdk::group_holds("archives", FileCategory::archive));
  EXPECT_FALSE(ks_sdk::group_holds("audio", FileCategory::other));
}

TEST(FileCategories, WordsRoundTrip) {
  for (const auto& [member, word] : ks_sdk::FILE_CATEGORY_MEMBERS) {
    const auto category = ks_sdk::file_category_from_text(word);
    ASSERT_TRUE(category) << member;
    EXPECT_EQ(ks_sdk::to_text(*category), word);
  }
  EXPECT_FALSE(ks_sdk::file_category_from_text("Picture"));
}

}  // namespace
