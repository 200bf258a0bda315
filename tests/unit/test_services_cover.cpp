// Fetching a project's cover picture from the local scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ks_core/api/services.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/net.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

using ks_core::api::CoverFetch;
using ks_core::api::read_cover;
using ks_sdk::Json;
using testing::HasSubstr;

namespace {

std::string encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(CoverFetch, OneGetOverHttpWithinItsBounds) {
  ks_test::TestServer server;
  ks_test::TempFolder dir;
  const std::string picture = "\x89PNG\r\n\x1a\n a picture's bytes";
  std::ofstream(dir / "p.png", std::ios::binary) << picture;
  const std::string file = server.url("/file?type=image/png&path=" + encoded((dir / "p.png").string()));
  const std::string once = server.url("/redirect?to=" + encoded(file));
  const std::string twice = server.url("/redirect?code=301&to=" + encoded(once));
  struct Case {
    const char* name;
    std::string url;
    CoverFetch fetch;
    std::optional<std::string> body;  // none: a PageError
    const char* key = "";
  };
  const std::vector<Case> cases = {
      {"a picture", file, {}, picture},
      {"two redirects", twice, {}, picture},
      {"an HTML page", server.url("/status/200?body=%3Chtml%3E"), {}, "<html>"},
      {"404", server.url("/status/404"), {}, std::nullopt, "download.http_status"},
      {"500", server.url("/status/500"), {}, std::nullopt},
      {"a hang", server.url("/sleep/10"), {.timeout = 1.0}, std::nullopt},
      {"a redirect to a file", server.url("/redirect?to=" + encoded("file://" + (dir / "p.png").string())), {},
       std::nullopt, "download.bad_url"},
      {"another scheme", "ftp://127.0.0.1/x", {}, std::nullopt, "download.bad_url"},
      {"a body over the cap", server.url("/bytes/5000"), {.max_bytes = 4000}, std::nullopt},
      {"a body over the cap, no length", server.url("/bytes/5000?nolength=1"), {.max_bytes = 4000}, std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      const auto body = read_cover(c.url, c.fetch);
      ASSERT_TRUE(c.body) << c.name << " answered";
      EXPECT_EQ(body, *c.body) << c.name;
    } catch (const ks_sdk::net::PageError& e) {
      EXPECT_FALSE(c.body) << c.name << ": " << e.what();
      if (*c.key) {
        EXPECT_EQ(e.key(), c.key) << c.name;
      }
    }
  }
  // Every request went out with the one User-Agent and nothing that names
  // the person or where they came from.
  const Json requests = Json::parse(read_cover(server.url("/_requests")));
  ASSERT_GE(requests.size(), 8u);
  for (const auto& request : requests) {
    const auto& headers = request["headers"];
    if (request["path"] == "/_requests") continue;
    EXPECT_EQ(headers.value("user-agent", ""), ks_sdk::manners::USER_AGENT) << request["path"];
    for (const char* name : {"cookie", "referer", "authorization"}) EXPECT_FALSE(headers.contains(name)) << name;
  }
}

}  // namespace
