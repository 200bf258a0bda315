#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/loop.hpp"
#include "ks_sdk/transfer/walls.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_sdk::transfer;
using ks_sdk::Json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Walls, ARefusalIsAWallOnlyWithAChallengeOrAPage) {
  struct Case {
    int status;
    Json headers;
    bool walled;
  };
  const Json html = {{"content-type", "text/html; charset=utf-8"}};
  const Json challenge = {{"cf-mitigated", "challenge"}};
  for (const Case& c : {Case{403, html, true}, Case{503, challenge, true}, Case{429, challenge, true},
                        Case{429, html, false}, Case{403, Json::object(), false}, Case{404, html, false},
                        Case{403, {{"server", "cloudflare"}}, true}}) {
    const ks_sdk::PermanentError failure("download.http_status", Json{{"status", c.status}, {"url", "u"}}, c.headers);
    EXPECT_EQ(is_walled(failure), c.walled) << c.status << c.headers.dump();
  }
  EXPECT_FALSE(is_walled(ks_sdk::TransientError("download.connection", Json{{"url", "u"}})));
}

TEST(Walls, WithoutTheComponentNoHostMoves) {
  if (walled_hosts()) GTEST_SKIP() << "the component is loaded in this process";
  EXPECT_FALSE(load_second_client("/nonexistent/second-client.so"));
  EXPECT_FALSE(walled_hosts());
  asio::io_context io;
  WireMemory memory(io.get_executor());
  EXPECT_FALSE(memory.escalate("gallery.test", 403));
  EXPECT_EQ(memory.kind_of("gallery.test"), WIRE_PLAIN);
}

TEST(Walls, AWalledHostMovesToTheSecondClientAndIsRemembered) {
  if (!load_second_client(KS_FAKE_SECOND_CLIENT)) GTEST_SKIP() << "the component could not be loaded first";
  ks_test::TestServer server;
  ks_test::TempFolder root;
  asio::io_context io;
  const fs::path file = root.path() / "state" / WIRES_FILE;
  {
    WireMemory memory(io.get_executor(), file);
    // One attempt only: the change of client spends none.
    TransferLoop loop(io.get_executor(), nullptr, nullptr,
                      DownloadSettings(5.0, 10.0, 4096, 5, RetryPolicy(1)), nullptr, nullptr, &memory);
    ks_sdk::WorkOrder order;
    order.key = "w1";
    order.url = server.url("/walled/300");
    order.destination_root = root.path();
    order.relative_path = "w.bin";
    auto future = asio::co_spawn(io, loop.fetch(order), asio::use_future);
    io.run();
    const auto outcome = future.get();
    ASSERT_TRUE(std::holds_alternative<ks_sdk::Completed>(outcome));
    EXPECT_EQ(fs::file_size(root.path() / "w.bin"), 300u);
    EXPECT_EQ(memory.kind_of("127.0.0.1"), WIRE_SECOND);
    memory.save();
  }
  const Json saved = ks_sdk::read_json(slurp(file));
  EXPECT_EQ(saved["hosts"]["127.0.0.1"]["wire"], WIRE_SECOND);
  EXPECT_EQ(saved["hosts"]["127.0.0.1"]["status"], 403);
  WireMemory again(io.get_executor(), file);
  EXPECT_EQ(again.kind_of("127.0.0.1"), WIRE_SECOND);
  EXPECT_EQ(again.kind_of("other.test"), WIRE_PLAIN);
}

}  // namespace
