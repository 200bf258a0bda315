// The package index's listing read from a stand-in index on 127.0.0.1, and
// the choice of a version from what it lists.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "ks_core/engines/index.hpp"
#include "ks_core/isotime.hpp"
#include "ks_sdk/json.hpp"
#include "log_capture.hpp"
#include "support/served_suite.hpp"
#include "temp_folder.hpp"
#include "support/run_loop.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::engines::index;
using ks_core::packaging::Version;
using ks_sdk::Json;

class ListingTest : public ks_test::ServedSuite {
 protected:
  std::string root() const { return "/index/" + ks_test::base64url(folder_.path().string()); }
  std::string index() const { return server_->url(root() + "/simple"); }

  void serve(const std::string& name, const std::string& body, int status = 200) {
    std::ofstream(folder_ / (name + ".json")) << body;
    if (status != 200) std::ofstream(folder_ / (name + ".status")) << status;
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return ks_test::run_on(io_, std::move(work));
  }

  Listing fetch(const std::string& package, const std::string& at = "") {
    return run(fetch_listing(*client_, at.empty() ? index() : at, package));
  }

  // What the listing request of `package` ends with: "" for a listing.
  std::string failure(const std::string& package) {
    try {
      fetch(package);
      return "";
    } catch (const IndexUnreachable& error) {
      return std::string("unreachable ") + error.what();
    } catch (const PackageNotListed& error) {
      return std::string("not listed ") + error.what();
    }
  }

  asio::awaitable<std::string> fetch_failure(std::string at) {
    try {
      co_await fetch_listing(*client_, at, "p");
      co_return "";
    } catch (const IndexUnreachable& error) {
      co_return std::string("unreachable ") + error.what();
    }
  }

  Json requests() {
    return ks_sdk::read_json(run([this]() -> asio::awaitable<std::string> {
      auto response = co_await client_->get(server_->url("/_requests"));
      co_return co_await response->read(1 << 24);
    }()));
  }

  ks_test::TempFolder folder_{"ks-index"};
  asio::io_context io_;
  std::unique_ptr<Client> client_ = new_client();
};

Json entry(const std::string& filename, Json more = Json::object()) {
  Json out = {{"filename", filename},
              {"url", "../../files/" + filename},
              {"hashes", {{"sha256", "ab"}}},
              {"upload-time", "2025-03-01T10:00:00.123456Z"}};
  for (auto& [key, value] : more.items()) out[key] = value;
  return out;
}

TEST_F(ListingTest, AsksTheNormalisedPageAndReadsEveryUsableEntry) {
  Json files = Json::array();
  files.push_back(entry("Some_Pkg-1.0-py3-none-any.whl", {{"url", "https://files.example/x.whl"}}));
  files.push_back(entry("some_pkg-1.0.tar.gz"));
  files.push_back(entry("other-1.0-py3-none-any.whl"));
  files.push_back(entry("some.pkg-1.1-1-py2.py3-none-any.whl",
                        {{"hashes", {{"sha256", "ABCDEF"}, {"md5", "x"}}}, {"yanked", "broken"},
                         {"requires-python", ">=3.9 "}, {"size", 12}}));
  files.push_back(entry("some_pkg-1.2-py3-none-macosx_11_0_arm64.whl", {{"upload-time", "2025-03-01 12:00:00+02:00"}}));
  files.push_back(entry("some_pkg-1.2-py3-none-any.whl"));
  files.push_back(entry("some_pkg-1.2-py3-none-any.whl", {{"url", ""}}));
  files.push_back(entry("some_pkg-1.3-x1-py3-none-any.whl"));
  files.push_back(entry("some_pkg-1.3-py3-none-any.WHL"));
  files.push_back(entry("some_pkg-1.3-py3-none-any.whl", {{"hashes", {{"sha256", ""}}}}));
  files.push_back(entry("some_pkg-1.3-py3-none-any.whl", {{"hashes", "ab"}}));
  files.push_back(entry("some_pkg-1.3-py3-none-any.whl", {{"upload-time", nullptr}}));
  files.push_back(entry("some_pkg-1.3-py3-none-any.whl", {{"upload-time", "yesterday"}}));
  files.push_back(entry("some_pkg-1.3-py3-none-any.whl", {{"url", "http://[::1/x.whl"}}));
  files.push_back(entry("some_pkg-nightly-py3-none-any.whl"));
  files.push_back("not an object");
  serve("some-pkg", Json{{"meta", {{"api-version", "1.1"}}}, {"files", files}}.dump());

  const Listing listing = fetch("Some_Pkg", index() + "//");
  EXPECT_EQ(listing.package, "some-pkg");
  std::vector<std::string> names;
  for (const auto& file : listing.files) names.push_back(file.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"Some_Pkg-1.0-py3-none-any.whl", "some.pkg-1.1-1-py2.py3-none-any.whl",
                                              "some_pkg-1.2-py3-none-macosx_11_0_arm64.whl",
                                              "some_pkg-1.2-py3-none-any.whl", "some_pkg-1.2-py3-none-any.whl"}));
  const auto& absolute = listing.files[0];
  EXPECT_EQ(absolute.url, "https://files.example/x.whl");
  EXPECT_FALSE(absolute.yanked);
  EXPECT_FALSE(absolute.requires_python);
  EXPECT_FALSE(absolute.size);
  EXPECT_EQ(ks_core::isotime::format_utc_exact(absolute.uploaded_at), "2025-03-01T10:00:00.123456+00:00");
  const auto& rich = listing.files[1];
  EXPECT_EQ(rich.url, server_->url(root() + "/files/some.pkg-1.1-1-py2.py3-none-any.whl"));
  EXPECT_EQ(rich.sha256, "abcdef");
  EXPECT_EQ(rich.version.str(), "1.1");
  EXPECT_TRUE(rich.yanked);
  EXPECT_TRUE(rich.pure);
  EXPECT_EQ(rich.requires_python, ">=3.9 ");
  EXPECT_EQ(rich.size, 12);
  EXPECT_FALSE(listing.files[2].pure);
  EXPECT_EQ(ks_core::isotime::format_utc_exact(listing.files[2].uploaded_at), "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(listing.files[4].url, server_->url(root() + "/simple/some-pkg/"));

  Json asked;
  for (const auto& seen : requests())
    if (seen["path"].get<std::string>().starts_with(root())) asked = seen;
  EXPECT_EQ(asked["path"], root() + "/simple/some-pkg/");
  EXPECT_EQ(asked["headers"]["accept"], "application/vnd.pypi.simple.v1+json");
  EXPECT_EQ(asked["headers"]["user-agent"], "Kestrin/6.1.0");
}

TEST_F(ListingTest, ValuesOfAnEntryAreReadAsTheirJsonTypesSay) {
  struct Case {
    Json more;
    bool yanked;
    std::optional<std::int64_t> size;
    std::optional<std::string> requires_python;
  };
  const std::vector<Case> cases = {
      {{{"yanked", true}, {"size", 0}}, true, 0, std::nullopt},
      {{{"yanked", ""}, {"size", true}, {"requires-python", "  "}}, false, std::nullopt, std::nullopt},
      {{{"yanked", nullptr}, {"size", 2.5}, {"requires-python", ""}}, false, std::nullopt, std::nullopt},
      {{{"yanked", 1}, {"size", -3}, {"requires-python", 3}}, false, -3, std::nullopt},
      {{{"yanked", false}, {"size", "12"}, {"requires-python", ">=3.x"}}, false, std::nullopt, ">=3.x"},
  };
  Json files = Json::array();
  for (const auto& c : cases) files.push_back(entry("pkg-1.0-py3-none-any.whl", c.more));
  serve("pkg", Json{{"files", files}}.dump());
  const Listing listing = fetch("pkg");
  ASSERT_EQ(listing.files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(listing.files[i].yanked, cases[i].yanked) << i;
    EXPECT_EQ(listing.files[i].size, cases[i].size) << i;
    EXPECT_EQ(listing.files[i].requires_python, cases[i].requires_python) << i;
  }
  serve("empty", R"({"files": []})");
  EXPECT_TRUE(fetch("empty").files.empty());

  // Only the elements of the top level's "files" are entries, and a size
  // past the signed range is none.
  const Json kept = entry("nested-1.0-py3-none-any.whl");
  Json listed = Json::array();
  listed.push_back(Json::array({kept}));
  listed.push_back(Json::object({{"entry", kept}}));
  listed.push_back(entry("nested-1.1-py3-none-any.whl", {{"size", UINT64_MAX}}));
  Json meta = Json::object();
  meta["files"] = Json::array({kept});
  serve("nested", Json{{"meta", meta}, {"files", listed}}.dump());
  const Listing nested = fetch("nested");
  ASSERT_EQ(nested.files.size(), 1u);
  EXPECT_EQ(nested.files[0].version.str(), "1.1");
  EXPECT_FALSE(nested.files[0].size);
  Json inner = Json::object();
  inner["files"] = Json::array({kept});
  serve("root", Json::array({inner}).dump());
  EXPECT_EQ(failure("root"), "unreachable " + index() + "/root/: no list of files in the answer");
}

TEST_F(ListingTest, AnswersThatAreNoListingAreTheTwoErrorsInTheirOrder) {
  const std::string page = index() + "/";
  const std::string valid = R"({"files": []})";
  struct Case {
    std::string body;
    int status;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {valid, 500, "unreachable " + page + "p/: the index answered 500"},
      {"<html>gone</html>", 410, "unreachable " + page + "p/: the index answered 410"},
      {valid, 403, "unreachable " + page + "p/: the index answered 403"},
      {valid, 429, "unreachable " + page + "p/: the index answered 429"},
      {valid, 503, "unreachable " + page + "p/: the index answered 503"},
      {"[]", 200, "unreachable " + page + "p/: no list of files in the answer"},
      {"{}", 200, "unreachable " + page + "p/: no list of files in the answer"},
      {R"({"files": null})", 200, "unreachable " + page + "p/: no list of files in the answer"},
      {R"({"files": {}})", 200, "unreachable " + page + "p/: no list of files in the answer"},
  };
  for (const auto& c : cases) {
    serve("p", c.body, c.status);
    std::filesystem::remove(folder_ / "p.status");
    if (c.status != 200) std::ofstream(folder_ / "p.status") << c.status;
    EXPECT_EQ(failure("p"), c.failure) << c.body;
  }
  // The reader's refusals hold anywhere in the text, in members no rule reads too.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  for (const std::string& body :
       {std::string("<html>an index page</html>"), "\xEF\xBB\xBF" + valid, std::string(R"({"files": [NaN]})"), std::string(R"({"files": ["\ud800"]})"), std::string("{\"files\": [\"\xff\"]}"),
        std::string(R"({"files": []} [])"), std::string(R"({"files": [)"), R"({"files": [], "x": )" + deep + "}"}) {
    serve("p", body);
    EXPECT_TRUE(failure("p").starts_with("unreachable " + page + "p/: not JSON (")) << body << " " << failure("p");
  }
  serve("p", R"({"files": [], "x": )" + deep.substr(1, 126) + "}");
  EXPECT_EQ(failure("p"), "");
  // A number past every double is infinity to the index's language, no fault.
  serve("p", R"({"files": [], "x": 1e999})");
  EXPECT_EQ(failure("p"), "");
  EXPECT_EQ(failure("Missing_Pkg"), "not listed " + page + "missing-pkg/: the index has no missing-pkg");
  EXPECT_TRUE(failure("missing-pkg").starts_with("not listed "));
  // A body past the cap is no answer; nor is an index the client will not ask.
  EXPECT_TRUE(run(fetch_failure("http://10.0.0.1/simple")).starts_with("unreachable http://10.0.0.1/simple/p/: "));
}

TEST_F(ListingTest, ARepeatedNameOrAHugeIntegerCostsNoOtherEntry) {
  // Read as the index's own language reads JSON: the last of a repeated name
  // wins, and an integer beyond 64 bits is a number, here no size.
  const std::string stale = entry("pkg-0.1-py3-none-any.whl").dump();
  std::string huge = entry("pkg-2.0-py3-none-any.whl").dump();
  huge.insert(huge.size() - 1, R"(, "size": 18446744073709551616, "size": 7)");
  std::string negative = entry("pkg-2.1-py3-none-any.whl").dump();
  negative.insert(negative.size() - 1, R"(, "size": -9223372036854775809)");
  std::string rehashed = entry("pkg-2.2-py3-none-any.whl").dump();
  rehashed.insert(rehashed.size() - 1, R"(, "hashes": {"md5": "x"})");
  // Past every double: infinity, or an exact integer, and so no size either.
  std::string infinite = entry("pkg-2.3-py3-none-any.whl", {{"requires-python", ">=3, 1e400"}}).dump();
  infinite.insert(infinite.size() - 1, R"(, "size": 1e400, "meta": [-1E+999])");
  std::string endless = entry("pkg-2.4-py3-none-any.whl").dump();
  endless.insert(endless.size() - 1, R"(, "size": )" + std::string(400, '9'));
  const std::string sound = entry("pkg-3.0-py3-none-any.whl", {{"size", 5}}).dump();
  serve("pkg", R"({"files": [)" + stale + R"(], "meta": {"a": 1, "a": 2}, "files": [)" + huge + ", " + negative +
                   ", " + rehashed + ", " + infinite + ", " + endless + ", " + sound + "]}");
  const Listing listing = fetch("pkg");
  ASSERT_EQ(listing.files.size(), 5u);
  EXPECT_EQ(listing.files[0].version.str(), "2.0");
  EXPECT_EQ(listing.files[0].size, 7);
  EXPECT_EQ(listing.files[1].version.str(), "2.1");
  EXPECT_FALSE(listing.files[1].size);
  EXPECT_EQ(listing.files[2].version.str(), "2.3");
  EXPECT_FALSE(listing.files[2].size);
  EXPECT_EQ(listing.files[2].requires_python, ">=3, 1e400");
  EXPECT_EQ(listing.files[3].version.str(), "2.4");
  EXPECT_FALSE(listing.files[3].size);
  EXPECT_EQ(listing.files[4].version.str(), "3.0");
  EXPECT_EQ(listing.files[4].size, 5);
}

TEST_F(ListingTest, RelativeAddressesResolveAgainstTheAddressThatAnswered) {
  Json files = Json::array();
  files.push_back(entry("pkg-1.0-py3-none-any.whl"));
  files.push_back(entry("pkg-1.1-py3-none-any.whl", {{"url", "https://elsewhere.example/pkg-1.1.whl"}}));
  serve("pkg", Json{{"files", files}}.dump());
  const std::string moved = server_->url(root() + "/moved/" + std::to_string(other_->port()) + "/simple");
  const Listing listing = fetch("pkg", moved);
  ASSERT_EQ(listing.files.size(), 2u);
  EXPECT_EQ(listing.files[0].url, other_->url(root() + "/files/pkg-1.0-py3-none-any.whl"));
  EXPECT_EQ(listing.files[1].url, "https://elsewhere.example/pkg-1.1.whl");
}

TEST(IndexAddress, ComesFromTheVariableWithoutTrailingSlashes) {
  EXPECT_EQ(index_url(std::nullopt), "https://pypi.org/simple");
  EXPECT_EQ(index_url(""), "https://pypi.org/simple");
  EXPECT_EQ(index_url("http://127.0.0.1:9/simple//"), "http://127.0.0.1:9/simple");
  EXPECT_EQ(index_url("///"), "");
  EXPECT_EQ(index_url(" https://m.example/s/ "), " https://m.example/s/ ");
}

TEST(ServiceUrl, APathJoinsTheBasesPathAndItsQueryStaysAfter) {
  struct Case {
    const char* base;
    const char* path;
    const char* query;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:9/simple", "/fresh/", "", "http://127.0.0.1:9/simple/fresh/"},
      {"http://127.0.0.1:9/simple?sig=t", "/fresh/", "", "http://127.0.0.1:9/simple/fresh/?sig=t"},
      {"http://127.0.0.1:9/simple/?sig=t", "/fresh/", "", "http://127.0.0.1:9/simple/fresh/?sig=t"},
      {"http://127.0.0.1:9?sig=t", "/index.json", "", "http://127.0.0.1:9/index.json?sig=t"},
      {"http://h.test/b?sig=t", "/v1/u", "version=1&os=linux", "http://h.test/b/v1/u?sig=t&version=1&os=linux"},
      {"http://h.test/b", "/v1/u", "version=1", "http://h.test/b/v1/u?version=1"},
      // What a stricter reader refuses the client sends as it stands: the
      // path still goes before the query.
      {"http://h.test/s?sig=a|b[c]\"d%zz", "/x/", "", "http://h.test/s/x/?sig=a|b[c]\"d%zz"},
      {"http://u:p{q|r}@h.test/s?sig=t", "/x/", "", "http://u:p{q|r}@h.test/s/x/?sig=t"},
      {"http://u:p%40@h.test:8080/s/", "/x/", "a=1", "http://u:p%40@h.test:8080/s/x/?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_url(c.base, c.path, c.query), c.url) << c.base;
}

// An address the client cannot read as written is no address: nothing is
// joined to it, and the refusal never quotes it.
TEST(ServiceUrl, AnAddressTheClientCannotReadAsWrittenIsRefusedUnquoted) {
  for (const char* base : {"http://alice:zq@127.0.0.1:9@127.0.0.1:8/simple",
                           "http://me@127.0.0.1:9:tok3nSECRET@127.0.0.1:8/simple", " https://m.example/s",
                           "http://u:p w@h.test/s", "127.0.0.1:8/simple", "http://h.test:99999/s", ""}) {
    ASSERT_TRUE(unreadable(base)) << base;
    try {
      (void)service_url(base, "/x/");
      ADD_FAILURE() << "joined: " << base;
    } catch (const ClientError& refused) {
      const std::string said = refused.what();
      EXPECT_EQ(said.find("zq"), std::string::npos) << said;
      EXPECT_EQ(said.find("tok3n"), std::string::npos) << said;
      EXPECT_TRUE(said.starts_with("the service's address cannot be read as written (")) << said;
    }
  }
  EXPECT_FALSE(unreadable("http://u:p{q|r}@h.test/s?sig=a|b"));
  EXPECT_FALSE(unreadable("ftp://h.test/s"));
}

TEST_F(ListingTest, AnIndexAddressWithAQueryAStricterReaderRefusesStillResolvesItsEntries) {
  Json files = Json::array();
  files.push_back(entry("pkg-1.0-py3-none-any.whl"));
  serve("pkg", Json{{"files", files}}.dump());
  const Listing listing = fetch("pkg", index() + "?sig=a|b");
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].url, server_->url(root() + "/files/pkg-1.0-py3-none-any.whl"));
}

TEST(UploadTime, ReadsTheFormsAnIndexSends) {
  const auto text = [](const Json& value) { return ks_core::isotime::format_utc_exact(_instant(value)); };
  EXPECT_EQ(text("2025-03-01T10:00:00.5Z"), "2025-03-01T10:00:00.500000+00:00");
  EXPECT_EQ(text("2025-03-01T10:00:00"), "2025-03-01T10:00:00+00:00");
  EXPECT_EQ(text("2025-03-01T10:00:00+02:00"), "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(text("2025-03-01"), "2025-03-01T00:00:00+00:00");
  EXPECT_THROW(_instant(Json(5)), std::invalid_argument);
  EXPECT_THROW(_instant(Json(nullptr)), std::invalid_argument);
  EXPECT_THROW(_instant(Json("soon")), std::invalid_argument);
}

// ---- the choice -----------------------------------------------------------------

using std::chrono::hours;
using std::chrono::seconds;

const std::chrono::system_clock::time_point NOW = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + hours(12);

WheelFile file(const std::string& version, std::chrono::system_clock::duration age = hours(48)) {
  WheelFile out{"pkg-" + version + "-py3-none-any.whl", "https://x.example/" + version, "sha-" + version,
                *Version::parse(version), std::chrono::time_point_cast<std::chrono::microseconds>(NOW - age),
                false, std::nullopt, true, std::nullopt};
  return out;
}

std::vector<std::string> chosen(const std::vector<WheelFile>& files, Choice choice) {
  std::vector<std::string> out;
  for (const auto& f : candidates(Listing{"pkg", files}, choice)) out.push_back(f.filename + " " + f.sha256);
  return out;
}

Choice stable(std::string floor, std::optional<std::string> active = std::nullopt) {
  return Choice{ks_sdk::EngineChannel::STABLE, std::move(floor), std::move(active), {}, NOW, "3.11.2"};
}

std::string names(const std::vector<WheelFile>& files, Choice choice) {
  std::string out;
  for (const auto& f : candidates(Listing{"pkg", files}, choice)) out += (out.empty() ? "" : " ") + f.version.str();
  return out;
}

TEST(Choice, TheBarIsTheGreaterOfTheFloorAndTheCopyInUse) {
  EXPECT_EQ(names({file("1.0"), file("1.1")}, stable("1.0")), "1.1");
  EXPECT_EQ(names({file("1.1"), file("1.3")}, stable("1.0", "1.2")), "1.3");
  EXPECT_EQ(names({file("1.2"), file("1.6")}, stable("1.5", "1.0")), "1.6");
  EXPECT_EQ(names({file("1.1")}, stable("1.0", "")), "1.1");
  EXPECT_EQ(names({}, stable("1.0")), "");
  EXPECT_THROW(candidates(Listing{"pkg", {}}, stable("nightly")), ks_core::packaging::InvalidVersion);
  EXPECT_THROW(candidates(Listing{"pkg", {}}, stable("1.0", "x")), ks_core::packaging::InvalidVersion);
  Choice bad_python = stable("1.0");
  bad_python.python = "3.11.2+";
  EXPECT_THROW(candidates(Listing{"pkg", {}}, bad_python), ks_core::packaging::InvalidVersion);
}

TEST(Choice, TheHoldLetsAFileInAtExactlyADay) {
  EXPECT_EQ(names({file("1.1", hours(24)), file("1.2", hours(24) - seconds(1))}, stable("1.0")), "1.1");
}

TEST(Choice, PreReleasesOnlyOnNightly) {
  const std::vector<WheelFile> files = {file("2.0rc2"), file("2.0"), file("2.0.post1"), file("2.1.dev1")};
  EXPECT_EQ(names(files, stable("1.0", "2.0rc1")), "2.0.post1 2.0");
  Choice nightly = stable("1.0", "2.0rc1");
  nightly.channel = ks_sdk::EngineChannel::NIGHTLY;
  EXPECT_EQ(names(files, nightly), "2.1.dev1 2.0.post1 2.0 2.0rc2");
}

TEST(Choice, RefusalsCountByVersionAndTheFirstFitFileOfAVersionIsTaken) {
  Choice choice = stable("1.0");
  choice.rejected = {"1.1.0", "not a version", "1.1.0"};
  EXPECT_EQ(names({file("1.1"), file("1.2")}, choice), "1.2");

  WheelFile yanked = file("1.2");
  yanked.yanked = true;
  WheelFile second = file("1.2");
  second.sha256 = "second";
  EXPECT_EQ(chosen({yanked, second}, stable("1.0")), std::vector<std::string>{"pkg-1.2-py3-none-any.whl second"});
  EXPECT_EQ(chosen({file("1.2"), second}, stable("1.0")), std::vector<std::string>{"pkg-1.2-py3-none-any.whl sha-1.2"});
  WheelFile platform = file("1.3");
  platform.pure = false;
  EXPECT_EQ(names({platform, file("1.2.0")}, stable("1.0")), "1.2.0");
}

TEST(Choice, RequiresPythonIsMetWithPreReleasesAdmitted) {
  ks_test::LogCapture log(INDEX_LOGGER);
  ks_core::logs::logger(INDEX_LOGGER)->set_level(spdlog::level::debug);
  WheelFile newest = file("1.3");
  newest.requires_python = ">=3.99";
  WheelFile unreadable = file("1.4");
  unreadable.requires_python = ">=3.x";
  WheelFile fits = file("1.2");
  fits.requires_python = ">=3.9, !=3.10.*";
  EXPECT_EQ(names({unreadable, newest, fits, file("1.1")}, stable("1.0")), "1.2 1.1");
  EXPECT_EQ(log.count("an unreadable requires-python on the index: '>=3.x'"), 1u);
  EXPECT_TRUE(_fits(">=3.13", *Version::parse("3.14.0rc1")));
  EXPECT_TRUE(_fits(std::nullopt, *Version::parse("2.7")));
  EXPECT_FALSE(_fits(">=3.12", *Version::parse("3.11.2")));
}

TEST(Choice, AFileIsOfferedWhileOneUnyankedEntryHasItsDigest) {
  WheelFile yanked = file("1.0");
  yanked.yanked = true;
  EXPECT_TRUE(offered(Listing{"pkg", {yanked, file("1.0")}}, "sha-1.0"));
  EXPECT_FALSE(offered(Listing{"pkg", {yanked}}, "sha-1.0"));
  EXPECT_FALSE(offered(Listing{"pkg", {file("1.1")}}, "sha-1.0"));
  EXPECT_FALSE(offered(Listing{"pkg", {}}, "sha-1.0"));
}

}  // namespace
