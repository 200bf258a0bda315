/*
 * Checks how a file name becomes the headers it is served with: a media type is looked up from the
 * name, the type decides between showing and downloading, and that decision goes out with the
 * escaped name. Most cases are tables compared with exact text. Loaded types go into a table
 * shared by the whole process, so they stay visible to tests that run later.
 */
#include "ks_core/api/http/serving.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace ks_core::api::serving;

TEST(Serving, MediaTypeFromTheNameOnly) {
  // Case is ignored, and a dot counts only inside the last path component: "/dir.jpg/file" gets
  // the default. So does ".png", whose leading dot starts no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},    {"clip.mp4", "video/mp4"},        {"song.mp3", "audio/mpeg"},
      {"report.pdf", "application/pdf"}, {"notes.txt", "text/plain"},  {"page.html", "text/html"},
      {"logo.svg", "image/svg+xml"},  {"logo.svgz", "image/svg+xml"},   {"archive.tar.gz", "application/x-tar"},
      {"a.TGZ", "application/x-tar"}, {"README", DEFAULT_TYPE.data()}, {".png", DEFAULT_TYPE.data()},
      {"x.nosuchext", DEFAULT_TYPE.data()}, {"a.b.png", "image/png"},  {"/dir.jpg/file", DEFAULT_TYPE.data()},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_of(name), type) << name;
}

TEST(Serving, SystemRowsAddTypes) {
  const auto file = std::filesystem::temp_directory_path() / ("ks-mime-" + std::to_string(::getpid()));
  // The unnamed stream is closed at the end of this statement, so the rows are on disk before the
  // loader opens the file.
  std::ofstream(file) << "# comment\napplication/x-kestrin-test  kstest kst2\nimage/evil png\n";
  load_system_types(file);
  std::filesystem::remove(file);
  EXPECT_EQ(media_type_of("a.kstest"), "application/x-kestrin-test");
  EXPECT_EQ(media_type_of("a.KST2"), "application/x-kestrin-test");
}

TEST(Serving, InlineDecision) {
  for (const char* yes : {"image/png", "video/webm", "audio/mpeg", "application/pdf", "text/plain"})
    EXPECT_TRUE(is_inline(yes)) << yes;
  // "Image/PNG" is refused because the comparison is case-sensitive.
  for (const char* no : {"image/svg+xml", "text/html", "application/json", "application/octet-stream", "Image/PNG"})
    EXPECT_FALSE(is_inline(no)) << no;
}

TEST(Serving, ContentDisposition) {
  // The quoted name gets one "?" per non-ASCII character, the extended one escapes byte by byte:
  // five Cyrillic letters give five "?" but ten escapes. A quote or backslash would break the
  // quoted string, so each becomes "_".
  const struct {
    std::string name;
    bool inline_;
    std::string expected;
  } cases[] = {
      {"photo.jpg", true, "inline; filename=\"photo.jpg\"; filename*=UTF-8''photo.jpg"},
      {"page.html", false, "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", true,
       "inline; filename=\"?????.pdf\"; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.pdf"},
      {"a\"b.txt", false, "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%22b.txt"},
      {"\xF0\x9F\x8E\xB5 track.mp3", false, "attachment; filename=\"? track.mp3\"; filename*=UTF-8''%F0%9F%8E%B5%20track.mp3"},
      {"cafe\xCC\x81.txt", false, "attachment; filename=\"cafe?.txt\"; filename*=UTF-8''cafe%CC%81.txt"},
      {"a;b,c.png", false, "attachment; filename=\"a;b,c.png\"; filename*=UTF-8''a%3Bb%2Cc.png"},
      {"100% done.txt", false, "attachment; filename=\"100% done.txt\"; filename*=UTF-8''100%25%20done.txt"},
      {"back\\slash.txt", false, "attachment; filename=\"back_slash.txt\"; filename*=UTF-8''back%5Cslash.txt"},
      {"x\\", false, "attachment; filename=\"x_\"; filename*=UTF-8''x%5C"},
      {"a\\\"", false, "attachment; filename=\"a__\"; filename*=UTF-8''a%5C%22"},
      {"a\nb\rc\td", false, "attachment; filename=\"a?b?c\td\"; filename*=UTF-8''a%0Ab%0Dc%09d"},
      {"", false, "attachment; filename=\"\"; filename*=UTF-8''"},
      {"bad\xFF.bin", false, "attachment; filename=\"bad?.bin\"; filename*=UTF-8''bad%FF.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name, c.inline_), c.expected) << c.name;
}

TEST(Serving, HeaderSetInOrder) {
  const Headers expected = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox; default-src 'none'"},
      {"Content-Disposition", "inline; filename=\"?????.pdf\"; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.pdf"},
      {"Accept-Ranges", "bytes"},
  };
  EXPECT_EQ(serving_headers("/p/\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf"), expected);
  // Index 2 relies on the header order checked above. The type passed in decides here, not the
  // name.
  EXPECT_EQ(serving_headers("a.bin", "image/png")[2].second.substr(0, 6), "inline");
  EXPECT_EQ(serving_headers("a.bin", "")[2].second.substr(0, 10), "attachment");
}

}  // namespace
