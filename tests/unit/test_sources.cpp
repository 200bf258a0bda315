#include "ks_core/sources/sources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ks_core::sources::host_of;
using ks_core::sources::with_scheme;

TEST(WithScheme, CompletesWhatStartsWithAHostName) {
  // The last label decides: it is letters of some script or an "xn--" form, while earlier labels
  // may be digits, as in 1.2.3.example. Nothing asks whether the ending exists, so notes.txt is
  // completed too. The split literal in "b\xC3\xBC" "cher" keeps the c from being read as another
  // hex digit.
  const std::vector<std::string> completed = {
      "shop.example", "shop.example/gallery", "shop.example/", "media.shop.example:8080/path",
      "shop.example:8080", "SHOP.EXAMPLE", "Shop.Example/Path", "shop.example?page=2", "shop.example#top",
      "shop.example:8080?x", "1.2.3.example", "b\xC3\xBC" "cher.example", "shop.xn--abc", "shop.XN--ABC",
      "ftp.shop.example", "notes.txt", "photos.dir/file", "shop.example/ more words",
      "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8.\xD1\x80\xD1\x84",  // a Cyrillic host and top-level label
  };
  // Only the prefix is added; case, port and path stay as typed.
  for (const auto& text : completed) EXPECT_EQ(with_scheme(text), "https://" + text) << text;
}

TEST(WithScheme, LeavesEverythingElseAsItCame) {
  // Blanks count only before the path: "shop.example more words" stays, while "shop.example/ more
  // words" is completed.
  const std::vector<std::string> unchanged = {
      "192.0.2.10", "192.0.2.10:8080/x", "[2001:db8::1]:8080/x", "localhost", "localhost:8080", "cats",
      "someone@shop.example", "magnet:?xt=urn:btih:abc", "mailto:someone@shop.example", "file:///tmp/x",
      "https://shop.example", "http://shop.example/x", "a.b", "shop.ex4mple", "123.456", "shop.example.",
      "shop.example:abc", "shop.example:", "shop.example more words", "shop.example,", " shop.example",
      "shop.example ", "/Users/me/file", "~/Downloads", "./foo.bar", "C:\\foo", ".shop.example", "shop..example",
      ".", "", "shop.\xFF\xFE", "shop.ex_ample", "shop.\xD9\xA3\xD9\xA4",  // Arabic-Indic digits are no letters
  };
  for (const auto& text : unchanged) EXPECT_EQ(with_scheme(text), text) << text;
  // A second pass changes nothing, because the text then has a scheme.
  EXPECT_EQ(with_scheme(with_scheme("shop.example")), "https://shop.example");
}

TEST(HostOf, ReadsTheSiteKeyOfAnAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" https://WWW.Gallery.TEST:8443/path?q=1 ", "gallery.test"},
      {"http://www.gallery.test", "gallery.test"},
      {"https://gallery.test/x", "gallery.test"},
      {"https://m.gallery.test/", "m.gallery.test"},
      {"https://www2.gallery.test", "www2.gallery.test"},
      {"https://www.www.gallery.test", "www.gallery.test"},
      {"https://www.", std::nullopt},
      {"https://www", "www"},
      {"https://gallery.test:notaport/", "gallery.test"},
      {"http://192.0.2.10:8080/", "192.0.2.10"},
      {"http://[2001:DB8::1]:80/", "2001:db8::1"},
      {"http://[192.0.2.10]/", std::nullopt},
      {"http://[not-an-address]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"gallery.test/path", std::nullopt},
      {"gallery.test:8080", std::nullopt},
      {"//gallery.test/x", "gallery.test"},
      {"file:///tmp/x", std::nullopt},
      {"https://gallery.test./", "gallery.test."},
      {"", std::nullopt},
      // beyond the table
      {"https://user:pw@x@Gallery.test/", "gallery.test"},
      {"mailto:someone@gallery.test", std::nullopt},
      {"\x01\x02https://gal\tlery.te\nst/", "gallery.test"},
      {"http://[v1.fe]/", "v1.fe"},
      {"http://[FE80::1%Eth0]/", "fe80::1%Eth0"},
      {"https://b\xC3\x9C" "cher.test/", "b\xC3\xBC" "cher.test"},
      {"https://gallery\xEF\xBC\x8F" "x.test/", std::nullopt},  // a full-width solidus becomes "/" under NFKC
  };
  // An address without a usable host must give nullopt, not an empty string.
  for (const auto& [address, expected] : cases) EXPECT_EQ(host_of(address), expected) << address;
}

}  // namespace
