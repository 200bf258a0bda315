/*
 * Drives CommonMethods through its dispatch coroutine, with settings held in memory and recording
 * handlers for writes and installs. Each test builds a fresh Table, calls a method by name with
 * JSON parameters and a caller's owner, and compares the answer or the error text. Until wire() is
 * called the table has no handlers for writes and installs, which lets the tests see those
 * refusals first. The records of reads, writes and installs then show what reached the services
 * behind the methods, not just what the caller was told.
 */
#include "ipc_helpers.hpp"
#include "ks_core/messaging/methods.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

using namespace ks_core::messaging;
namespace asio = boost::asio;

namespace {

// A settings service in memory: values and secret fields by owner, and the
// record of who read what.
class MemorySettings : public SettingsReader {
 public:
  std::map<std::string, Json> values;  // owner -> object
  std::set<std::pair<std::string, std::string>> secrets;
  // Filled for each key asked for, found or not, so a test can tell a key that was withheld from
  // one that was merely absent.
  std::vector<std::tuple<std::string, std::string, std::string>> reads;  // address, owner, key

  // No owner and an empty owner both mean "core". A key without a value is left out of the answer
  // instead of being returned as null.
  Json read_for(const std::string& address, const std::vector<std::string>& keys,
                const std::optional<std::string>& owner) override {
    const std::string target = owner && !owner->empty() ? *owner : "core";
    Json answer = Json::object();
    for (const auto& key : keys) {
      reads.emplace_back(address, target, key);
      auto found = values.find(target);
      if (found != values.end() && found->second.contains(key)) answer[key] = found->second[key];
    }
    return answer;
  }
  bool is_secret(const std::string& owner, const std::string& key) const override {
    return secrets.count({owner, key}) > 0;
  }
};

// settings must stay declared before methods: members are initialised in the order of declaration,
// and methods is built from settings.
struct Table {
  MemorySettings settings;
  CommonMethods methods{settings};
  std::vector<std::pair<std::string, Json>> writes;
  std::vector<std::pair<std::string, std::string>> installs;

  Table() {
    settings.values["core"] = {{"max_runs", 2}};
    settings.values["plugin:a"] = {{"user", "me"}, {"password", "pw-a"}};
    settings.values["plugin:b"] = {{"user", "you"}, {"password", "pw-b"}};
    settings.secrets = {{"plugin:a", "password"}, {"plugin:b", "password"}};
  }
  // Kept apart from the constructor so that a test can call the methods before any handler is set.
  // The handlers capture this, so the table must stay where it is once wired.
  void wire() {
    methods.writes_through([this](std::string owner, Json values) -> asio::awaitable<std::set<std::string>> {
      writes.emplace_back(owner, values);
      // A std::set hands the names back sorted, which is why {"zeta", "alpha"} is answered as
      // ["alpha", "zeta"].
      std::set<std::string> changed;
      for (const auto& [key, value] : values.items()) changed.insert(key);
      co_return changed;
    });
    methods.installs_through([this](std::string plugin, std::string entry) -> asio::awaitable<void> {
      installs.emplace_back(plugin, entry);
      co_return;
    });
  }
  // The answer, or "error: <message>".
  Json call(const std::string& method, const Json& params, std::optional<std::string> owner = "plugin:a") {
    // Captures by reference are fine here because the loop hands back the finished answer before
    // call() returns, so the parameters outlive the coroutine.
    return ks_test::run_on_loop([&]() -> asio::awaitable<Json> {
      Json answer;
      // Errors become plain strings, so a test can compare a refusal in the same way as an answer.
      try {
        answer = co_await methods.dispatch(method, params, "probe:0123456789ab", owner);
      } catch (const std::exception& error) {
        answer = std::string("error: ") + error.what();
      }
      co_return answer;
    });
  }
};

}  // namespace

TEST(CommonMethods, HandlesExactlyThreeNames) {
  for (const char* name : {"settings.get", "settings.put", "catalog.install"}) EXPECT_TRUE(CommonMethods::handles(name));
  // Names are matched exactly: a capital letter or a trailing space is enough to miss.
  for (const char* name : {"Settings.get", "settings.get ", "", "items.query"})
    EXPECT_FALSE(CommonMethods::handles(name)) << name;
  Table table;
  // For an unknown method the error text is just the name that was asked for.
  EXPECT_EQ(table.call("items.query", Json::object()), "error: items.query");
}

TEST(CommonMethods, ReadsTheCoresOwnAndAnotherPluginsSettingsWithoutItsSecrets) {
  Table table;
  // A missing owner, a null one and one that is not a string (5) all read the core's settings.
  EXPECT_EQ(table.call("settings.get", {{"keys", {"max_runs"}}}), (Json{{"max_runs", 2}}));
  EXPECT_EQ(table.call("settings.get", {{"owner", nullptr}, {"keys", {"max_runs"}}}), (Json{{"max_runs", 2}}));
  EXPECT_EQ(table.call("settings.get", {{"owner", 5}, {"keys", {"max_runs"}}}), (Json{{"max_runs", 2}}));
  // Its own plugin's secrets are its own.
  EXPECT_EQ(table.call("settings.get", {{"owner", "plugin:a"}, {"keys", {"user", "password"}}}),
            (Json{{"user", "me"}, {"password", "pw-a"}}));
  // Drops the reads of the calls above, so the record below belongs to the next call alone.
  table.settings.reads.clear();
  EXPECT_EQ(table.call("settings.get", {{"owner", "plugin:b"}, {"keys", {"user", "password", "nope"}}}),
            (Json{{"user", "you"}}));
  using Read = std::tuple<std::string, std::string, std::string>;
  // The other plugin's password is filtered out before the read, so the settings service is not
  // even asked for it. "nope" is no secret: it is asked for and simply not found.
  EXPECT_THAT(table.settings.reads, testing::ElementsAre(Read{"probe:0123456789ab", "plugin:b", "user"},
                                                         Read{"probe:0123456789ab", "plugin:b", "nope"}));
  // No keys at all gives an empty object, but keys of the wrong type are refused.
  EXPECT_EQ(table.call("settings.get", Json::object()), Json::object());
  EXPECT_EQ(table.call("settings.get", {{"keys", "abc"}}), "error: settings.get needs a list of keys");
}

TEST(CommonMethods, WritesOnlyForTheCallersOwnOwner) {
  Table table;
  // The missing handler is reported first, although this call also lacks an owner and values.
  EXPECT_EQ(table.call("settings.put", Json::object(), std::nullopt),
            "error: settings.put has nowhere to write on this core");
  table.wire();
  EXPECT_EQ(table.call("settings.put", {{"values", {{"x", 1}}}}, std::nullopt),
            "error: settings.put is only for a caller the core can name");
  // An empty owner is treated like no owner.
  EXPECT_EQ(table.call("settings.put", {{"values", {{"x", 1}}}}, ""),
            "error: settings.put is only for a caller the core can name");
  for (const Json& bad : {Json(nullptr), Json::array(), Json("text")})
    EXPECT_EQ(table.call("settings.put", {{"values", bad}}), "error: settings.put needs an object of values");
  // An empty object is valid and still goes to the handler, so it counts as the first of the two
  // writes below.
  EXPECT_EQ(table.call("settings.put", {{"values", Json::object()}}), Json::array());
  // The "owner" parameter does not redirect the write: it lands under the caller's own plugin:a,
  // not plugin:b.
  EXPECT_EQ(table.call("settings.put", {{"owner", "plugin:b"}, {"values", {{"zeta", 1}, {"alpha", 2}}}}),
            (Json{"alpha", "zeta"}));
  ASSERT_EQ(table.writes.size(), 2u);
  EXPECT_EQ(table.writes.back().first, "plugin:a");
}

TEST(CommonMethods, InstallsAnEntryOfTheCallersOwnPlugin) {
  Table table;
  EXPECT_EQ(table.call("catalog.install", {{"entry", "e"}}), "error: catalog.install has nowhere to go on this core");
  table.wire();
  EXPECT_EQ(table.call("catalog.install", {{"entry", "e"}}, std::nullopt),
            "error: catalog.install is only for a caller the core can name");
  // An entry has to be a string that is not empty.
  for (const Json& bad : {Json(3), Json(""), Json(nullptr)})
    EXPECT_EQ(table.call("catalog.install", {{"entry", bad}}), "error: catalog.install needs an entry");
  EXPECT_EQ(table.call("catalog.install", {{"entry", "E"}}), (Json{{"entry", "E"}}));
  // One leading "plugin:" is taken off the owner to get the plugin's name. "bare" has none and
  // stays whole, and "plugin:plugin:P" keeps its second prefix as "plugin:P".
  EXPECT_EQ(table.call("catalog.install", {{"entry", "E"}}, "bare"), (Json{{"entry", "E"}}));
  EXPECT_EQ(table.call("catalog.install", {{"entry", "E"}}, "plugin:plugin:P"), (Json{{"entry", "E"}}));
  using Install = std::pair<std::string, std::string>;
  // Exactly three installs: none of the refused calls above reached the handler.
  EXPECT_THAT(table.installs, testing::ElementsAre(Install{"a", "E"}, Install{"bare", "E"}, Install{"plugin:P", "E"}));
}
