// Throughput of the worker wire: the frame codec on small frames and on
// frames near the limit, the outbound buffer's batching, and records from the
// buffer through the drain thread into a real pipe.
#include "ks_core/ipc/frames.hpp"
#include "ks_sdk/channel.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/worker.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using ks_sdk::Json;

Json small_record(int n) {
  return Json{{"kind", "item"},      {"key", "https://example.com/a/" + std::to_string(n)},
              {"url", "https://example.com/file/" + std::to_string(n) + ".jpg"},
              {"path", "album/" + std::to_string(n) + ".jpg"}, {"size", 123456}, {"title", "Ein Bild – été"}};
}

// About `bytes` of payload made of many small records, the shape of a big batch.
Json near_limit_frame(std::size_t bytes) {
  Json records = Json::array();
  std::size_t size = 0;
  for (int n = 0; size < bytes; ++n) {
    records.push_back(small_record(n));
    size += ks_sdk::encode_payload(records.back()).size() + 2;
  }
  return ks_sdk::messages::state(std::move(records));
}

void BM_EncodeSmallFrame(benchmark::State& state) {
  const Json frame = ks_sdk::messages::state(Json::array({small_record(1)}));
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::encode_frame(frame));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * ks_sdk::encode_frame(frame).size());
}
BENCHMARK(BM_EncodeSmallFrame);

void BM_DecodeSmallFrame(benchmark::State& state) {
  const std::string payload = ks_sdk::encode_payload(ks_sdk::messages::state(Json::array({small_record(1)})));
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::decode_payload(payload));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_DecodeSmallFrame);

void BM_EncodeNearLimitFrame(benchmark::State& state) {
  const Json frame = near_limit_frame(ks_sdk::MAX_MESSAGE_SIZE - 4096);
  const std::size_t size = ks_sdk::encode_payload(frame).size();
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::encode_frame(frame));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeNearLimitFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeNearLimitFrame(benchmark::State& state) {
  const std::string payload = ks_sdk::encode_payload(near_limit_frame(ks_sdk::MAX_MESSAGE_SIZE - 4096));
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::decode_payload(payload));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_DecodeNearLimitFrame)->Unit(benchmark::kMillisecond);

// One large text value: the writer's and reader's string paths alone.
void BM_RoundTripOneLargeString(benchmark::State& state) {
  const Json frame = {{"class", "relay"}, {"payload", std::string(ks_sdk::MAX_MESSAGE_SIZE - 64, 'x')}};
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::decode_payload(ks_sdk::encode_payload(frame)));
  state.SetBytesProcessed(state.iterations() * (ks_sdk::MAX_MESSAGE_SIZE - 64));
}
BENCHMARK(BM_RoundTripOneLargeString)->Unit(benchmark::kMillisecond);

// add_state + take: the producer's cost of one record, batching included.
void BM_BufferAddState(benchmark::State& state) {
  ks_sdk::OutboundBuffer buffer({.queue_limit = 1u << 30});
  const Json record = small_record(7);
  std::size_t n = 0;
  for (auto _ : state) {
    buffer.add_state(record);
    if (++n % 1000 == 0) benchmark::DoNotOptimize(buffer.take_payloads());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferAddState);

// Records from add_state through the drain thread and the codec into a pipe,
// read and decoded at the other end: records per second end to end.
void BM_RecordsThroughAPipe(benchmark::State& state) {
  const std::size_t pad = static_cast<std::size_t>(state.range(0));
  // Padded records make frames near the limit; fewer of them keep the run short.
  const int total = pad ? 1000 : 20000;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    auto connection = std::make_shared<ks_sdk::WorkerConnection>(std::make_shared<ks_sdk::FdReader>(-1),
                                                                 std::make_shared<ks_sdk::FdWriter>(fds[1]));
    ks_sdk::WorkerChannel channel([connection](std::string_view p) { connection->send_payload(p); });
    std::thread reader([&] {
      ks_sdk::FdReader in(fds[0]);
      int seen = 0;
      while (seen < total) seen += static_cast<int>(ks_sdk::read_message(in)["records"].size());
    });
    channel.start();
    Json record = small_record(1);
    record["pad"] = std::string(pad, 'p');
    for (int i = 0; i < total; ++i) channel.buffer()->add_state(record);
    channel.close(60.0);
    reader.join();
    connection->close();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.SetLabel(pad ? "records of 100 kB" : "small records");
}
BENCHMARK(BM_RecordsThroughAPipe)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The core's writer sending one frame of so many megabytes into a pipe that
// a worker reads 64 KiB at a time, as a wide start frame goes out: the time
// per byte stays flat as the frame grows (bytes/s), the writes the pipe takes
// costing what they write and nothing for what is left behind them.
void BM_CoreSendsOneWideFrame(benchmark::State& state) {
  ks_sdk::Json frame = ks_sdk::Json::object();
  frame["text"] = std::string(static_cast<std::size_t>(state.range(0)) * 1024 * 1024, 'x');
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread reader([in = fds[0]] {
      std::vector<char> chunk(64 * 1024);
      while (::read(in, chunk.data(), chunk.size()) > 0) {
      }
      ::close(in);
    });
    boost::asio::io_context io;
    {
      ks_core::ipc::FrameWriter writer(io.get_executor(), ks_sdk::UniqueFd(fds[1]));
      writer.send(frame);
      io.run();
    }
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}
BENCHMARK(BM_CoreSendsOneWideFrame)->Arg(1)->Arg(3)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
