/*
 * Feeds notices_for unpacked package folders, zip archives and overlay archives, and checks the
 * names, versions, licences and texts it collects. Each test lays out a temporary libs folder,
 * calls the function once or more and compares the sorted notices and, where it matters, the log
 * lines. Overlay archives passed as the second argument win over the same package in libs.
 * Unreadable input costs its own entry and a warning, and the size limits shorten the result;
 * neither throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "ks_core/plugins/notices.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using ks_core::plugins::Notice;
using ks_core::plugins::notices_for;
using ks_test::write_text;
using testing::ElementsAre;

namespace {

// Read in binary mode, because understate_size patches the bytes in place and writes them back,
// and any newline translation would damage the archive.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Rewrites the uncompressed size both headers of an archive's first member declare.
void understate_size(const fs::path& path, std::uint32_t size) {
  std::string bytes = read_all(path);
  const auto put = [&](std::size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
  // A failed ASSERT leaves this helper but not the test that called it. The first local header
  // must stand at byte 0, since the sizes are patched at fixed offsets: 22 in the local header and
  // 24 in the central directory's entry.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  put(22);
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// When headers ends in a newline, the one added here makes the blank line that closes the header
// block; otherwise it just ends the last header. The closing text mentions a licence that must
// never be picked up.
std::string metadata(const std::string& headers) {
  return "Metadata-Version: 2.1\n" + headers + "\nThe body: License: not this\n";
}

}  // namespace

TEST(PackageNotices, ReadsFoldersAndArchivesWithTheirLicences) {
  ks_test::TempFolder root("ks-notices");
  const fs::path libs = root / "libs";
  // Licence expression first; licences/ (recursive) before the files beside METADATA.
  write_text(libs / "alpha-1.0.dist-info" / "METADATA",
             metadata("Name:  Alpha \nVersion: 1.0\nLicense-Expression: MIT\nLicense: BSD\n"));
  // Surrounding blanks are trimmed and the texts joined by an empty line, which gives "first",
  // "second" and "the MIT text" in the shipped copy below.
  write_text(libs / "alpha-1.0.dist-info" / "LICENSE", "  the MIT text \n");
  write_text(libs / "alpha-1.0.dist-info" / "licenses" / "A.txt", "first");
  write_text(libs / "alpha-1.0.dist-info" / "licenses" / "sub" / "B.txt", "second");
  write_text(libs / "alpha-1.0.dist-info" / "RECORD", "not a licence");
  // No name or version: the folder's; an over-long License gives way to the classifier.
  write_text(libs / "beta_pkg-2.0-extra.dist-info" / "METADATA",
             metadata("License: " + std::string(61, 'x') +
                      "\nClassifier: Development Status :: 5\nClassifier: License :: OSI Approved :: BSD License\n"
                      "Classifier: License :: Other\n"));
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character, EF BF BD, so the
  // text can still go into JSON.
  write_text(libs / "beta_pkg-2.0-extra.dist-info" / "COPYING.txt", "copying \xff text");
  // File names match whatever their case. The blank LICENSE.md below adds nothing, not even a
  // separator between the other two texts.
  write_text(libs / "beta_pkg-2.0-extra.dist-info" / "notice", "notice");
  write_text(libs / "beta_pkg-2.0-extra.dist-info" / "LICENSE.md", "   \n");
  // A License over two lines is not a name; nothing else names one.
  write_text(libs / "delta.dist-info" / "METADATA", metadata("Name: delta\nLicense: GPL\n or later\n"));
  // No METADATA at all.
  write_text(libs / "gamma-1.dist-info" / "LICENSE", "x");
  // The folder's name does not end in .dist-info, so it is skipped without a warning, even though
  // it has a METADATA file.
  write_text(libs / "not-a-package" / "METADATA", metadata("Name: never"));
  // The last three members have paths that climb with ".." or start at the root. None of them
  // gives a notice, and the package beside them is still read.
  ASSERT_TRUE(ks_test::make_zip(libs / "b.zip", {{"epsilon-0.1.dist-info/METADATA",
                                                  metadata("Name: Epsilon\nVersion: 0.1\nLicense: Apache 2.0\n")},
                                                 {"epsilon-0.1.dist-info/LICENSE", "apache"},
                                                 {"epsilon/__init__.py", ""},
                                                 {"../evil-1.dist-info/METADATA", metadata("Name: evil")},
                                                 {"/abs-1.dist-info/METADATA", metadata("Name: abs")},
                                                 {"omega-1.dist-info/../../METADATA", metadata("Name: climb")}}));
  write_text(libs / "a.zip", "not an archive");
  ASSERT_TRUE(ks_test::make_zip(
      root / "engine.zip", {{"alpha-2.0.dist-info/METADATA", metadata("Name: alpha\nVersion: 2.0\nLicense: 0BSD\n")}}));

  ks_test::LogCapture log("ks_core.plugins.notices");
  // The overlay's alpha replaces the shipped Alpha as a whole: its text is empty, not filled from
  // the older copy. Sorting ignores case, or "Epsilon" would come first.
  const auto notices = notices_for(libs, {root / "engine.zip"});
  EXPECT_THAT(notices,
              ElementsAre(Notice{"alpha", "2.0", "0BSD", ""},
                          Notice{"beta_pkg", "2.0-extra", "BSD License", "copying \xEF\xBF\xBD text\n\nnotice"},
                          Notice{"delta", "", "", ""}, Notice{"Epsilon", "0.1", "Apache 2.0", "apache"}));
  // A package folder without METADATA and a file that is no archive cost one warning each; b.zip
  // is read all the same.
  EXPECT_THAT(log.lines(), ElementsAre("warning could not read the licence of gamma-1.dist-info",
                                       "warning could not read the packages in a.zip"));

  // Without the overlay, the shipped copy with all its texts.
  const auto shipped = notices_for(libs);
  ASSERT_EQ(shipped.size(), 4u);
  EXPECT_EQ(shipped[0], (Notice{"Alpha", "1.0", "MIT", "first\n\nsecond\n\nthe MIT text"}));
  EXPECT_EQ(shipped[3].to_record().dump(),
            R"({"name":"Epsilon","version":"0.1","licence":"Apache 2.0","text":"apache"})");
}

TEST(PackageNotices, LicenceNamesAndFallbacks) {
  struct Case {
    std::string headers;
    std::string licence;
  };
  // A blank expression gives way to License, and header names ignore case. Sixty characters still
  // pass as a name, while the 61 in the test above do not; a closing colon, a slash or a backslash
  // also rules a value out. A classifier must start with "License ::" exactly, and its last part
  // is the name.
  const std::vector<Case> cases = {
      {"License-Expression:  \nLicense: MIT\n", "MIT"},
      {"License: " + std::string(60, 'y') + "\n", std::string(60, 'y')},
      {"License: Licensed under:\n", ""},
      {"License: see LICENSE/COPYING\n", ""},
      {"License: a\\b\n", ""},
      {"LICENSE: mit\n", "mit"},
      {"Classifier: License :: OSI Approved :: MIT License \n", "MIT License"},
      {"Classifier: Licensed :: X\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ks_test::TempFolder root("ks-notices");
    write_text(root / "libs" / "p-1.dist-info" / "METADATA", metadata(c.headers));
    const auto notices = notices_for(root / "libs");
    ASSERT_EQ(notices.size(), 1u) << c.headers;
    EXPECT_EQ(notices[0].licence, c.licence) << c.headers;
  }
}

TEST(PackageNotices, WhatIsReadIsBoundedWhateverTheArchiveDeclares) {
  ks_test::TempFolder root("ks-notices");
  const fs::path libs = root / "libs";
  // LICENSE comes first because understate_size patches the first member; METADATA after it must
  // still be found.
  ASSERT_TRUE(ks_test::make_zip(libs / "big.zip", {{"zeta-1.dist-info/LICENSE", std::string(3 * 1024 * 1024, 'z')},
                                                   {"zeta-1.dist-info/METADATA", metadata("Name: zeta")}}));
  // The headers now claim 10 bytes for 3145728. The expected text is exactly NOTICE_FILE_LIMIT
  // long, so reading must go by the bytes that arrive and stop at the limit.
  understate_size(libs / "big.zip", 10);
  write_text(libs / "long-1.dist-info" / "METADATA", metadata("Name: long"));
  // Five bytes over the limit: the text is cut to the limit and the package stays in the list.
  write_text(libs / "long-1.dist-info" / "LICENSE", std::string(ks_core::plugins::NOTICE_FILE_LIMIT + 5, 'l'));

  ks_test::LogCapture log("ks_core.plugins.notices");
  const auto notices = notices_for(libs);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].name, "long");
  EXPECT_EQ(notices[0].text, std::string(ks_core::plugins::NOTICE_FILE_LIMIT, 'l'));
  EXPECT_EQ(notices[1].name, "zeta");
  EXPECT_EQ(notices[1].text, std::string(ks_core::plugins::NOTICE_FILE_LIMIT, 'z'));
  EXPECT_THAT(log.lines(),
              ElementsAre("warning long-1.dist-info/LICENSE is longer than 1048576 bytes; the rest of it is left out",
                          "warning zeta-1.dist-info/LICENSE is longer than 1048576 bytes; the rest of it is left out"));
}

TEST(PackageNotices, OneCallReadsAtMostItsWholeAllowance) {
  ks_test::TempFolder root("ks-notices");
  const std::string licence(ks_core::plugins::NOTICE_FILE_LIMIT, 'x');
  // Seventeen licences of 1048576 bytes make 17825792, more than the 16777216 one call may read.
  // Counting from 10 keeps the order by name equal to the order by number.
  for (int i = 10; i < 27; ++i) {
    const fs::path folder = root / "libs" / ("p" + std::to_string(i) + "-1.dist-info");
    write_text(folder / "METADATA", metadata("Name: p" + std::to_string(i)));
    write_text(folder / "LICENSE", licence);
  }
  ks_test::LogCapture log("ks_core.plugins.notices");
  const auto notices = notices_for(root / "libs");
  std::size_t total = 0;
  for (const auto& notice : notices) total += notice.text.size();
  // p10 to p24 take fifteen full texts and p25 reaches the allowance, so sixteen packages are
  // listed and p26 is left out altogether.
  EXPECT_EQ(notices.size(), 16u);
  EXPECT_LT(total, ks_core::plugins::NOTICES_LIMIT);
  EXPECT_THAT(log.lines(), ElementsAre("warning the package notices reach 16777216 bytes at p25-1.dist-info/LICENSE; "
                                       "the rest is left out"));
}

TEST(PackageNotices, NoLibsFolderGivesOnlyTheOverlays) {
  ks_test::TempFolder root("ks-notices");
  // A missing libs folder with no overlay gives an empty list, not an error.
  EXPECT_TRUE(notices_for(root / "libs").empty());
  ASSERT_TRUE(ks_test::make_zip(root / "engine.zip",
                                {{"yt_dlp-2025.1.dist-info/METADATA", metadata("Name: yt-dlp\nVersion: 2025.1\n")}}));
  // "YT.dlp" and "yt-dlp" count as one package: case is ignored, and a dot and a hyphen are equal
  // in the comparison. The overlay's spelling and version are the ones shown.
  write_text(root / "libs" / "yt.dlp-2024.1.dist-info" / "METADATA", metadata("Name: YT.dlp\nVersion: 2024.1\n"));
  EXPECT_THAT(notices_for(root / "libs", {root / "engine.zip"}), ElementsAre(Notice{"yt-dlp", "2025.1", "", ""}));
  EXPECT_THAT(notices_for(root / "none", {root / "engine.zip"}), ElementsAre(Notice{"yt-dlp", "2025.1", "", ""}));
}
