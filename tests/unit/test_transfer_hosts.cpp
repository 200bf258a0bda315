#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <gtest/gtest.h>

using namespace ks_sdk::transfer;

namespace {

std::string refusal_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const InvalidHostPolicy& error) {
    return error.what();
  }
  return "no error";
}

TEST(Hosts, NormaliseTable) {
  struct Case {
    const char* host;
    const char* normal;
  } cases[] = {
      {" Gallery.TEST:8080 ", "gallery.test"}, {"[2001:DB8::1]:443", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8::1"},           {"[::1", "[::1"},
      {"host:", "host"},                        {":8080", ""},
      {"\xC3\x89T\xC3\x89.test", "\xC3\xA9t\xC3\xA9.test"},
      {"already-normal.test", "already-normal.test"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_host(c.host), c.normal) << c.host;
}

TEST(Hosts, HostOfTable) {
  EXPECT_EQ(host_of("https://user:pw@Img1.Gallery.TEST:8443/a.jpg"), "img1.gallery.test");
  EXPECT_EQ(host_of("http://[::1]:8080/x"), "::1");
  for (const char* url : {"gallery.test/a.jpg", "file:///etc/passwd", "gallery.test:8080/a.jpg"}) {
    EXPECT_EQ(refusal_of([&] { host_of(url); }), std::string("url has no host: '") + url + "'");
  }
  for (const char* url : {"http://[::1/x", "http://::1]/x", "http://a[::1]/x", "http://[::1]x/y",
                          "http://[host]/x"}) {
    EXPECT_THROW(host_of(url), std::invalid_argument) << url;
  }
}

TEST(Hosts, MaskTable) {
  namespace tt = ks_sdk::transfer_text;
  struct Case {
    const char* mask;
    const char* host;
    bool matches;
  } cases[] = {
      {"*.gallery.test", "img1.gallery.test", true}, {"*.gallery.test", "gallery.test", false},
      {"*", "", true},                              {"img?.gallery.test", "img10.gallery.test", false},
      {"img[0-9].test", "img5.test", true},         {"img[!0-9].test", "img5.test", false},
      {"img[!0-9].test", "imgx.test", true},        {"a[]]b", "a]b", true},
      {"a[b", "a[b", true},                         {"a\\b", "a\\b", true},
      {"*a*b*", "xxaxxbxx", true},                  {"*a*b", "xxaxxbxx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_matches(tt::decode(c.mask), tt::decode(c.host)), c.matches)
        << c.mask << " " << c.host;
}

TEST(Hosts, PolicyTable) {
  const HostPolicy policy({HostRule("img1.gallery.test", 1), HostRule("*.gallery.test", 4)});
  EXPECT_EQ(policy.limits_for("img1.gallery.test"), (HostLimits{"img1.gallery.test", 1, 0.0}));
  EXPECT_EQ(policy.limits_for("IMG2.gallery.test:443"), (HostLimits{"*.gallery.test", 4, 0.0}));
  EXPECT_EQ(policy.limits_for("gallery.test"), (HostLimits{"gallery.test", 6, 0.0}));
  const HostPolicy reversed({HostRule("*.gallery.test", 4), HostRule("img1.gallery.test", 1)});
  EXPECT_EQ(reversed.limits_for("img1.gallery.test").bucket, "*.gallery.test");
  const HostPolicy upper({HostRule("IMG?.Gallery.TEST")});
  EXPECT_EQ(upper.limits_for("img1.gallery.test").bucket, "img?.gallery.test");
  EXPECT_EQ(upper.limits_for("img10.gallery.test").bucket, "img10.gallery.test");
  const HostPolicy shared({HostRule("*.a.test", 2, 0.0, "Shared"), HostRule("*.b.test", 3, 0.0, "Shared")});
  EXPECT_EQ(shared.limits_for("x.a.test").bucket, "shared");
  EXPECT_EQ(shared.limits_for("x.b.test").bucket, "shared");
  const HostPolicy clamped({HostRule("big.test", 50), HostRule("two.test", 2), HostRule("none.test"),
                            HostRule("slow.test", std::nullopt, 0.5)});
  EXPECT_EQ(clamped.limits_for("big.test").connections, 10);
  EXPECT_EQ(clamped.limits_for("none.test").connections, 6);
  EXPECT_EQ(clamped.limits_for("slow.test").min_interval, 0.5);
  EXPECT_EQ(clamped.limits_for("other.test").min_interval, 0.0);
  const HostPolicy small({HostRule("two.test", 2)}, 4);
  EXPECT_EQ(small.limits_for("any.test").connections, 4);
  EXPECT_EQ(small.limits_for("two.test").connections, 2);
  EXPECT_EQ(HostPolicy({HostRule(" x.test")}).limits_for("x.test").bucket, "x.test");
  EXPECT_EQ(HostPolicy({HostRule("*")}).limits_for("").bucket, "*");
}

TEST(Hosts, RefusalTable) {
  EXPECT_EQ(refusal_of([] { HostRule("  "); }), "host mask is empty");
  EXPECT_EQ(refusal_of([] { HostRule("a.gallery.test", 0); }),
            "a.gallery.test: connections must be at least 1, got 0");
  EXPECT_EQ(refusal_of([] { HostRule("a.gallery.test", 0, -1); }),
            "a.gallery.test: connections must be at least 1, got 0");
  EXPECT_EQ(refusal_of([] { HostRule("a.test", std::nullopt, -1); }),
            "a.test: min_interval must not be negative");
  EXPECT_EQ(refusal_of([] { HostRule("a.test", std::nullopt); }), "no error");
  EXPECT_EQ(refusal_of([] { HostPolicy({}, 0, 0); }), "overall limit must be at least 1, got 0");
  EXPECT_EQ(refusal_of([] { HostPolicy({}, 1, 0); }),
            "default host limit must be at least 1, got 0");
}

}  // namespace
