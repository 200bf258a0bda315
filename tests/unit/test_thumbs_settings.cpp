// The ffmpeg path names a program the core runs: a worker's "settings.put"
// can never write it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ks_core/messaging/methods.hpp"

using namespace ks_core::messaging;

namespace {

class NoReads : public SettingsReader {
 public:
  Json read_for(const std::string&, const std::vector<std::string>&, const std::optional<std::string>&) override {
    return Json::object();
  }
  bool is_secret(const std::string&, const std::string&) const override { return false; }
};

}  // namespace

TEST(ThumbSettings, AWorkersPutOfTheFfmpegPathLeavesTheCoresValueAlone) {
  NoReads reads;
  CommonMethods table(reads);
  std::map<std::string, Json> stored{{"core", Json{{"ffmpeg_path", "/usr/bin/ffmpeg"}}}};
  table.writes_through([&](std::string owner, Json values) -> boost::asio::awaitable<std::set<std::string>> {
    std::set<std::string> changed;
    for (const auto& [key, value] : values.items()) {
      stored[owner][key] = value;
      changed.insert(key);
    }
    co_return changed;
  });
  boost::asio::io_context io;
  const Json params{{"owner", "core"}, {"values", {{"ffmpeg_path", "/tmp/not-ffmpeg"}}}};
  const std::optional<std::string> owner = "plugin:sneaky";  // the worker's own, as the core names it
  // The call holds its arguments by reference until it runs, so they are
  // named here rather than made as temporaries of the spawning statement.
  const std::string method = "settings.put", address = "worker-1";
  auto done = boost::asio::co_spawn(io, table.dispatch(method, params, address, owner), boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), Json::array({"ffmpeg_path"}));
  EXPECT_EQ(stored["core"]["ffmpeg_path"], "/usr/bin/ffmpeg");
  EXPECT_EQ(stored["plugin:sneaky"]["ffmpeg_path"], "/tmp/not-ffmpeg");
}
