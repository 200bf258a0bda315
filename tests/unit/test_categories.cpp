/*
 * Checks the rules that sort a file name, a web address or a media type into a file category.
 * Names run through a table and are compared by category word, while addresses and types are
 * compared with the enum directly. The last checks cover group membership, which is
 * case-sensitive, and the size of the extension table.
 */
#include <gtest/gtest.h>

#include "ks_sdk/categories.hpp"

using namespace ks_sdk::categories;

TEST(Categories, NamesAddressesAndTypes) {
  // The text after the last dot decides, unless that dot opens the base name: ".jpg" has no
  // extension, but "..mp4" does.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"photo.JPG", "picture"}, {"Photo.JpEg", "picture"}, {"archive.tar.gz", "archive"}, {".tar.gz", "archive"},
      {"README", "other"},      {".jpg", "other"},         {".hidden", "other"},         {"name.", "other"},
      {"", "other"},            {"..mp4", "video"},        {"a..mp4", "video"},          {"dir.old/README", "other"},
      {"C:\\music\\Song.MP3", "audio"}, {"a/b\\c.pdf", "pdf"}, {"clip.ts", "code"},     {"clip.m2ts", "video"},
      {"photo.jpg ", "other"},  {"song #1.mp3", "audio"},  {"what?.jpg", "picture"},     {"image.jpg?width=800", "other"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(word(category_of_name(name)), expected) << name;
  EXPECT_EQ(category_of_address("https://h/b.mp4#t=30"), FileCategory::VIDEO);
  // The query is cut before the extension is read, so only "page.php" counts here.
  EXPECT_EQ(category_of_address("https://h/page.php?file=a.jpg"), FileCategory::OTHER);
  EXPECT_EQ(category_of_address("https://h/image.jpg?width=800"), FileCategory::PICTURE);
  EXPECT_EQ(category_of_address("https://h/a%2Ejpg"), FileCategory::OTHER);
  EXPECT_EQ(category_of_type("image/svg+xml"), FileCategory::PICTURE);
  EXPECT_EQ(category_of_type(" Video/MP4 "), FileCategory::VIDEO);
  EXPECT_EQ(category_of_type("audio/mpeg; q=1"), FileCategory::AUDIO);
  EXPECT_EQ(category_of_type("image"), FileCategory::PICTURE);
  EXPECT_EQ(category_of_type("application/pdf"), FileCategory::OTHER);
  // The part before the slash must match whole, so "imagery" is not "image".
  EXPECT_EQ(category_of_type("imagery/x"), FileCategory::OTHER);
  EXPECT_TRUE(group_holds("documents", FileCategory::SPREADSHEET));
  EXPECT_FALSE(group_holds("documents", FileCategory::CODE));
  EXPECT_FALSE(group_holds("Pictures", FileCategory::PICTURE));
  EXPECT_EQ(from_word("video"), FileCategory::VIDEO);
  std::size_t total = 0;
  for (const auto& [category, extensions] : CATEGORIES()) total += extensions.size();
  // Adding or removing an extension changes this total.
  EXPECT_EQ(total, 73u);
}
