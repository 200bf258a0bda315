#include "ks_sdk/domains.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ks_sdk::domains;
using Host = std::optional<std::string>;

TEST(Domains, HostOf) {
  const std::pair<const char*, Host> cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"magnet:?xt=urn:btih:abc", std::nullopt},
      {"mailto:a@b.org", std::nullopt},
      {"/home/user/file", std::nullopt},
      {"C:\\files\\x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"example.org", std::nullopt},
      {"example.org:8080", std::nullopt},
      {"//cdn.example.org/x", "cdn.example.org"},
      {"file://server/share", "server"},
      {"HTTPS://user:pw@Shop.Example.ORG..:8443/p", "shop.example.org"},
      {"http://a@b@Host.org/", "host.org"},
      {"http://host.org:notaport/", "host.org"},
      {"http://[2001:DB8::1]:80/", "2001:db8::1"},
      {"http://[fe80::1%25EthX]/", "fe80::1%25EthX"},
      {"http://[192.0.2.1]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://ho]st/", std::nullopt},
      {"http://x[::1]/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[v1.fe]/", "v1.fe"},
      {"http://.../", std::nullopt},
      {"http://.lead.org/", ".lead.org"},
      {"http://a b%20c.org/", "a b%20c.org"},
      {"ht\ttp://ex\nample.org/", "example.org"},
      {"\x01\x02 http://example.org/", "example.org"},
      {"http://B\xC3\x9C" "CHER.de/", "b\xC3\xBC" "cher.de"},
      {"http://evil\xEF\xBC\x8F" "x.org/", std::nullopt},
  };
  for (const auto& [source, host] : cases) EXPECT_EQ(host_of(source), host) << source;
}

TEST(Domains, SitesBrandsAndAddresses) {
  const struct {
    const char* host;
    bool address;
    const char* site;
    Host brand;
  } cases[] = {
      {"Shop.Example.CO.UK.", false, "example.co.uk", "example"},
      {"example.org", false, "example.org", "example"},
      {"co.uk", false, "co.uk", std::nullopt},
      {"localhost", false, "localhost", std::nullopt},
      {"printer.lan", false, "printer.lan", "printer"},
      {"192.0.2.10", true, "192.0.2.10", std::nullopt},
      {"192.0.2.10.", true, "192.0.2.10", std::nullopt},
      {"01.2.3.4", false, "3.4", "3"},
      {"2001:DB8::1", true, "2001:db8::1", std::nullopt},
      {"[2001:db8::1]", false, "[2001:db8::1]", std::nullopt},
      {"", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_address(c.host), c.address) << c.host;
    EXPECT_EQ(site_of(c.host), c.site) << c.host;
    EXPECT_EQ(brand_of(c.host), c.brand) << c.host;
  }
  for (const char* no : {"1.2.3", "256.1.1.1", "1.2.3.4/24", " 1.2.3.4", "::1%", "::1%a%b", "0x7f.0.0.1"})
    EXPECT_FALSE(is_address(no)) << no;
  EXPECT_TRUE(is_address("::ffff:192.0.2.1"));
  EXPECT_TRUE(is_address("fe80::1%eth0"));
}

TEST(Domains, BrandsOfSources) {
  using List = std::vector<std::string>;
  EXPECT_EQ(brands_of({"https://shop.example.co.uk/a", "http://example.org", "https://example.co.uk/b"}),
            List{"example"});
  EXPECT_EQ(brands_of({"http://localhost:8080/", "http://192.0.2.10/", "http://localhost/x"}),
            (List{"192.0.2.10", "localhost"}));
  EXPECT_EQ(brands_of({"magnet:?xt=1", "plain"}), List{});
  EXPECT_EQ(domain_of("https://Shop.Example.CO.UK/x"), "example.co.uk");
  EXPECT_EQ(domain_of("magnet:?xt=1"), std::nullopt);
}

}  // namespace
