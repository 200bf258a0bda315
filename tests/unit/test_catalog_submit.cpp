#include "ks_core/catalog/submit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/pytext.hpp"
#include "support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::catalog;
using ks_sdk::Json;

class CatalogSubmit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  void run(asio::awaitable<void> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    future.get();
  }

  // The body of the last POST whose path ends with `suffix`, as sent.
  std::string last_body(const std::string& suffix) {
    std::string text;
    run([&]() -> asio::awaitable<void> {
      auto client = ks_core::engines::index::new_client();
      auto answer = co_await client->get(server_->url("/_requests"));
      text = co_await answer->read(1 << 24);
    }());
    const Json seen = Json::parse(text);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if ((*it)["path"].get<std::string>().ends_with(suffix) && it->contains("body"))
        return (*it)["body"].get<std::string>();
    return "";
  }

  static ks_test::TestServer* server_;
  asio::io_context io_;
};

ks_test::TestServer* CatalogSubmit::server_ = nullptr;

TEST_F(CatalogSubmit, SendsTheKeysInOrderAndCountsOnly204AsSent) {
  ServiceSubmitter taken(server_->url("/answer/204/svc///"));
  run(taken.signal("demo", "12", 3, std::nullopt));
  EXPECT_EQ(last_body("/answer/204/svc/api/signal"), R"({"plugin":"demo","entry":"12","version":3,"landed":null})");
  run(taken.signal("demo", "12", 3, 0));
  EXPECT_EQ(last_body("/answer/204/svc/api/signal"), R"({"plugin":"demo","entry":"12","version":3,"landed":0})");
  run(taken.request(" HTTPS://ann:pw@Photos.Example.co.uk:8443/a/b?token=1#top ", std::string()));
  EXPECT_EQ(last_body("/answer/204/svc/api/request"),
            R"({"url":"https://Photos.Example.co.uk:8443/a/b","site":"example.co.uk"})");
  run(taken.request("https://example.org/", std::string("  ")));
  EXPECT_EQ(last_body("/answer/204/svc/api/request"),
            R"({"url":"https://example.org/","site":"example.org","description":"  "})");
  for (const int status : {200, 201, 202, 500}) {
    ServiceSubmitter refusing(server_->url("/answer/" + std::to_string(status)));
    try {
      run(refusing.signal("demo", "12", 3, 1));
      ADD_FAILURE() << status;
    } catch (const SubmitFailed& error) {
      EXPECT_EQ(std::string(error.what()), "signal: demo entry 12 v3: HTTP " + std::to_string(status));
    }
  }
}

TEST_F(CatalogSubmit, AnUnreachableOrMissingServiceIsNotSent) {
  ks_test::LogCapture log("ks_core.catalog.submit");
  for (const std::string& base :
       {std::string("http://127.0.0.1:1"), std::string("http://someone:hunter2@127.0.0.1:1"), std::string()}) {
    ServiceSubmitter nowhere(base);
    try {
      run(nowhere.signal("demo", "12", 3, 1));
      ADD_FAILURE() << base;
    } catch (const SubmitFailed& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("signal: demo entry 12 v3: ")) << error.what();
    }
  }
  // The address's user part never reaches the log.
  EXPECT_EQ(log.count("not sent: http://127.0.0.1:1"), 2u);
  EXPECT_EQ(log.count("hunter2"), 0u);
  EXPECT_EQ(submit_url(std::nullopt), "");
  EXPECT_EQ(submit_url(""), "");
  EXPECT_EQ(submit_url("https://s.example/base///"), "https://s.example/base");
}

TEST_F(CatalogSubmit, ChecksTheAddressAndDescriptionBeforeSending) {
  ServiceSubmitter taken(server_->url("/answer/204"));
  EXPECT_NO_THROW(run(taken.request("https://example.org/", std::string(2000, 'x'))));
  std::string outside;
  for (int i = 0; i < 2000; ++i) outside += "\xf0\x9f\x98\x80";
  EXPECT_NO_THROW(run(taken.request("https://example.org/", outside)));
  try {
    run(taken.request("https://example.org/", std::string(2001, 'x')));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "the description is longer than 2000 characters");
  }
  try {
    run(taken.request("https://.../", std::nullopt));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "not a web address: 'https://.../'");
  }
}

TEST(SiteAddress, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, const char*> taken[] = {
      {"https://example.org", "https://example.org"},
      {"http://[::1]:8080/x?y", "http://[::1]:8080/x"},
      {"http://user@Host.Example/p#f", "http://Host.Example/p"},
      {"\thttps://a.example/p\n ", "https://a.example/p"},
      {"https://.../", "https://.../"},
  };
  for (const auto& [url, address] : taken) EXPECT_EQ(site_address(url), address) << url;
  for (const char* url : {"ftp://example.org/", "mailto:ann@example.org", "example.org/path", "", "https://[::1/",
                          "https://[127.0.0.1]/", "https://user@/", "https://:80/", " https:// "}) {
    try {
      site_address(url);
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "not a web address: " + ks_sdk::pytext::repr(std::string_view(url))) << url;
    }
  }
}

}  // namespace
