/*
 * Tests the outbound buffer first by itself and then behind the worker channel that drains it on
 * its own thread. Producers add state records, durable frames, relay frames and progress; a take
 * returns what is due, and closing makes the remainder due at once. Timing tests mostly use a
 * virtual clock that moves only when set, while the waiting and channel tests use real threads and
 * real time. Blocking calls run in futures, so a test can check both that a call is stuck and what
 * releases it.
 */
#include "ks_sdk/channel.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/log.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/records.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <future>
#include <thread>

namespace {

using ks_sdk::Json;
using ks_sdk::OutboundBuffer;
using ks_sdk::OutboundOptions;
using ks_sdk::VirtualClock;

struct Fixture {
  VirtualClock clock;
  std::shared_ptr<OutboundBuffer> buffer;
  // The clock callback captures this, so a Fixture must stay where it was built: a copied or moved
  // one would leave its buffer reading the clock of the old object.
  explicit Fixture(OutboundOptions options = {}) {
    options.clock = [this] { return clock.monotonic(); };
    buffer = std::make_shared<OutboundBuffer>(std::move(options));
  }
};

Json record(int n) { return Json{{"kind", "item"}, {"n", n}}; }
Json log_frame(const char* key) { return ks_sdk::messages::log(key); }
Json named(const char* cls, int n) { return Json{{"class", cls}, {"n", n}}; }

// Blocks until `done` reports, or gives up after a generous real bound so
// that a broken buffer fails the test rather than hanging it.
template <class T>
bool finished(std::future<T>& done) {
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}
template <class T>
bool still_waiting(std::future<T>& done) {
  // A slow machine cannot fail this check, since a thread that has not yet run also counts as
  // waiting. It shows only that the call did not return within 50 ms.
  return done.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST(OutboundBuffer, NewBufferHoldsNothing) {
  Fixture f;
  EXPECT_TRUE(f.buffer->take().empty());
  // No value means there is nothing to wait for, unlike 0.0, which means something is due now.
  EXPECT_EQ(f.buffer->due_in(), std::nullopt);
  EXPECT_FALSE(f.buffer->closed());
}

TEST(OutboundBuffer, BatchesByCountAndByAge) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.buffer->add_state(record(i));
  // The hundredth record fills the batch, so it is due although the clock has not moved.
  EXPECT_EQ(f.buffer->due_in(), 0.0);
  auto frames = f.buffer->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["class"], "state");
  EXPECT_EQ(frames[0]["records"].size(), 100u);
  EXPECT_EQ(frames[0]["records"][99]["n"], 99);

  // This record opens a new batch at time 0, due at 0.5. At 0.375 that leaves 0.125, and these
  // binary fractions are exact, so comparing doubles for equality works.
  f.buffer->add_state(record(1));
  f.clock.set(0.375);
  EXPECT_TRUE(f.buffer->take().empty());
  EXPECT_EQ(f.buffer->due_in(), 0.125);
  f.clock.set(0.5);
  frames = f.buffer->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], ks_sdk::messages::state(Json::array({record(1)})));
  // Flushing with no open batch must not queue an empty state frame.
  f.buffer->flush_records();
  EXPECT_TRUE(f.buffer->take().empty());
}

TEST(OutboundBuffer, SealedBatchTextIsTheStateBuilders) {
  Fixture f;
  f.buffer->add_state(record(1));
  f.buffer->add_state(Json{{"kind", "group"}, {"t", "é"}});
  f.buffer->flush_records();
  const auto payloads = f.buffer->take_payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // Compares the encoded text byte for byte, with a non-ASCII value included, so a batch must
  // encode exactly as the message builder's frame does.
  EXPECT_EQ(payloads[0], ks_sdk::encode_payload(ks_sdk::messages::state(
                             Json::array({record(1), Json{{"kind", "group"}, {"t", "é"}}}))));
}

TEST(OutboundBuffer, ProgressKeepsOnlyTheNewestAndIsThrottled) {
  Fixture f;
  f.buffer->set_progress(named("progress", 1));
  f.buffer->set_progress(named("progress", 2));
  // Replacing an unsent progress frame counts as an eviction: frame 2 displaced frame 1.
  EXPECT_EQ(f.buffer->progress_evicted(), 1u);
  f.clock.set(1.0);
  EXPECT_EQ(f.buffer->take(), std::vector<Json>{named("progress", 2)});
  // The last progress went out at 1.0 and the next may go at 1.25, so at 1.125 the wait is 0.125.
  f.clock.set(1.125);
  f.buffer->set_progress(named("progress", 3));
  EXPECT_EQ(f.buffer->due_in(), 0.125);
  EXPECT_TRUE(f.buffer->take().empty());
  f.clock.set(1.25);
  EXPECT_EQ(f.buffer->take(), std::vector<Json>{named("progress", 3)});
  // A full second has passed since the send at 1.25, so the next progress is due as soon as it is
  // set.
  f.clock.set(2.25);
  f.buffer->set_progress(named("progress", 4));
  EXPECT_EQ(f.buffer->take().size(), 1u);
}

TEST(OutboundBuffer, RelayShedsItsOldest) {
  Fixture f;
  for (int i = 1; i <= 9; ++i) f.buffer->add_relay(named("relay", i));
  // Nine frames meet room for eight, so frame 1 is dropped and frames 2 to 9 remain in order.
  EXPECT_EQ(f.buffer->relay_evicted(), 1u);
  const auto frames = f.buffer->take();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames.front()["n"], 2);
  EXPECT_EQ(frames.back()["n"], 9);
}

TEST(OutboundBuffer, SendOrderIsDurableRelayProgress) {
  Fixture f;
  // Added first but sent third: an open batch takes its place in the queue only when it is sealed.
  f.buffer->add_state(record(0));
  f.buffer->add_durable(log_frame("A"));
  f.buffer->add_durable(log_frame("B"));
  f.buffer->add_relay(named("relay", 0));
  f.buffer->set_progress(named("progress", 0));
  f.clock.set(0.5);  // the batch is due: take seals it behind A and B
  const auto frames = f.buffer->take();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0]["key"], "A");
  EXPECT_EQ(frames[1]["key"], "B");
  EXPECT_EQ(frames[2]["class"], "state");
  EXPECT_EQ(frames[3]["class"], "relay");
  EXPECT_EQ(frames[4]["class"], "progress");
}

TEST(OutboundBuffer, DurableProducersWaitForRoomAndNothingIsLost) {
  Fixture f({.queue_limit = 4});
  for (int i = 0; i < 4; ++i) f.buffer->add_durable(named("log", i));
  auto blocked_durable = std::async(std::launch::async, [&] { f.buffer->add_durable(named("log", 4)); });
  // A full queue holds back state records too, not just durable frames.
  auto blocked_state = std::async(std::launch::async, [&] { f.buffer->add_state(record(5)); });
  EXPECT_TRUE(still_waiting(blocked_durable));
  EXPECT_TRUE(still_waiting(blocked_state));
  auto frames = f.buffer->take();
  EXPECT_EQ(frames.size(), 4u);
  ASSERT_TRUE(finished(blocked_durable));
  ASSERT_TRUE(finished(blocked_state));
  // Both producers must have finished before this flush. Durable frame 4 is then already queued
  // and record 5 is sealed behind it, whichever thread woke first.
  f.buffer->flush_records();
  for (const auto& frame : f.buffer->take()) frames.push_back(frame);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[4]["n"], 4);
  EXPECT_EQ(frames[5]["records"][0]["n"], 5);
}

TEST(OutboundBuffer, CloseReleasesWaitersBeyondTheLimit) {
  Fixture f({.queue_limit = 2});
  f.buffer->add_durable(named("log", 0));
  f.buffer->add_durable(named("log", 1));
  auto waiting_durable = std::async(std::launch::async, [&] { f.buffer->add_durable(named("log", 2)); });
  auto waiting_state = std::async(std::launch::async, [&] { f.buffer->add_state(record(9)); });
  EXPECT_TRUE(still_waiting(waiting_durable));
  EXPECT_TRUE(still_waiting(waiting_state));
  f.buffer->set_progress(named("progress", 0));
  f.buffer->close();
  ASSERT_TRUE(finished(waiting_durable));
  ASSERT_TRUE(finished(waiting_state));
  // Closing makes everything due, yet closed() stays false until a take has emptied the buffer.
  EXPECT_EQ(f.buffer->due_in(), 0.0);
  EXPECT_FALSE(f.buffer->closed());
  const auto frames = f.buffer->take();
  // Two queued frames, the released durable frame, the batch holding record 9, and the progress
  // frame make five.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[3]["records"][0]["n"], 9);
  EXPECT_EQ(frames[4]["class"], "progress");
  EXPECT_TRUE(f.buffer->closed());
  EXPECT_EQ(f.buffer->due_in(), 0.0);
}

TEST(OutboundBuffer, ProgressNotYetDueGoesAtTheTakeAfterClose) {
  Fixture f;
  f.buffer->add_state(record(1));
  f.buffer->add_state(record(2));
  f.buffer->add_state(record(3));
  f.buffer->set_progress(named("progress", 0));
  f.buffer->take();  // the batch is young; the first progress frame goes
  // The clock stands still, so this frame is held back by the one just taken. Only the close lets
  // it go without waiting out the interval.
  f.buffer->set_progress(named("progress", 1));
  f.buffer->close();  // seals the three records at once
  const auto frames = f.buffer->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["records"].size(), 3u);
  EXPECT_EQ(frames[1]["n"], 1);
}

TEST(OutboundBuffer, BatchesSplitByBytesAndOversizedRecordsAreRefused) {
  // A small frame limit: three records fit one frame, four do not.
  const Json r = Json{{"kind", "item"}, {"pad", std::string(18, 'x')}};
  // The limit is the exact size of a three-record frame, so a fourth record cannot fit and seven
  // records split into 3, 3 and 1.
  const std::size_t limit = ks_sdk::encode_payload(ks_sdk::messages::state(Json::array({r, r, r}))).size();
  Fixture f({.max_payload = limit});
  for (int i = 0; i < 7; ++i) f.buffer->add_state(r);
  f.buffer->flush_records();
  std::vector<std::size_t> sizes;
  for (const auto& payload : f.buffer->take_payloads()) {
    EXPECT_LE(payload.size(), limit);
    sizes.push_back(ks_sdk::decode_payload(payload)["records"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
  EXPECT_THROW(f.buffer->add_state(Json{{"kind", "item"}, {"pad", std::string(200, 'x')}}), ks_sdk::RecordError);
  // JSON has no NaN, so the record is refused when added rather than failing later at the send.
  EXPECT_THROW(f.buffer->add_state(Json{{"kind", "item"}, {"n", std::nan("")}}), ks_sdk::RecordError);
  EXPECT_THROW(f.buffer->add_durable(Json{{"pad", std::string(200, 'x')}}), ks_sdk::ProtocolError);
  // A refused record or frame must leave nothing behind in the buffer.
  EXPECT_TRUE(f.buffer->take().empty());
}

TEST(OutboundBuffer, RecordAtTheFrameLimitStillTravels) {
  Fixture f;
  // Measured with an empty string, so each added 'x' costs one byte. A string of the maximum less
  // this overhead fills the frame exactly, and one more byte is refused.
  const std::size_t overhead = ks_sdk::encode_payload(ks_sdk::messages::state(Json::array({Json{{"p", ""}}}))).size();
  f.buffer->add_state(Json{{"p", std::string(ks_sdk::MAX_MESSAGE_SIZE - overhead, 'x')}});
  EXPECT_THROW(f.buffer->add_state(Json{{"p", std::string(ks_sdk::MAX_MESSAGE_SIZE - overhead + 1, 'x')}}),
               ks_sdk::RecordError);
  f.buffer->flush_records();
  const auto payloads = f.buffer->take_payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), ks_sdk::MAX_MESSAGE_SIZE);
}

TEST(OutboundBuffer, WaitForWorkWaitsForWhatIsDueNotWhatIsPresent) {
  OutboundBuffer buffer;  // real clock
  buffer.add_relay(named("relay", 0));
  const auto start = std::chrono::steady_clock::now();
  buffer.wait_for_work(30.0);  // something is due: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  buffer.take();
  buffer.add_state(record(0));  // due in 0.5 s, not now
  auto waiter = std::async(std::launch::async, [&] { buffer.wait_for_work(30.0); });
  EXPECT_TRUE(still_waiting(waiter));
  buffer.add_durable(log_frame("x"));  // an addition ends the wait early
  EXPECT_TRUE(finished(waiter));
}

TEST(OutboundBuffer, OnlyAnEarlierDeadlineEndsTheWait) {
  // Both intervals are longer than the 30-second waits below, so a wait that ends early was ended
  // by an addition and not by a deadline.
  OutboundBuffer buffer(OutboundOptions{.batch_size = 3, .batch_interval = 60.0, .progress_interval = 60.0});
  buffer.add_state(record(0));
  auto waiter = std::async(std::launch::async, [&] { buffer.wait_for_work(30.0); });
  EXPECT_TRUE(still_waiting(waiter));
  buffer.add_state(record(1));  // joins the open batch: nothing comes due sooner
  EXPECT_TRUE(still_waiting(waiter));
  buffer.add_state(record(2));  // fills the batch, which is due now
  EXPECT_TRUE(finished(waiter));
  buffer.take();

  buffer.set_progress(named("progress", 0));  // the first progress goes at once
  buffer.wait_for_work(30.0);
  buffer.take();
  // Progress 0 has just been taken, so this one is not due for about 60 seconds.
  buffer.set_progress(named("progress", 1));
  auto second = std::async(std::launch::async, [&] { buffer.wait_for_work(30.0); });
  EXPECT_TRUE(still_waiting(second));
  buffer.set_progress(named("progress", 2));  // replaces progress not yet due
  EXPECT_TRUE(still_waiting(second));
  buffer.add_relay(named("relay", 0));
  EXPECT_TRUE(finished(second));
}

TEST(WorkerChannel, CloseDeliversEverythingInOrder) {
  std::vector<Json> sent;
  std::mutex mutex;
  auto buffer = std::make_shared<OutboundBuffer>();
  ks_sdk::WorkerChannel channel([&](std::string_view p) {
    std::lock_guard lock(mutex);
    sent.push_back(ks_sdk::decode_payload(p));
  }, buffer);
  buffer->set_progress(named("progress", 0));
  channel.start();
  // Progress 0 must be sent before progress 1 is set, or the newer frame would replace it and only
  // four frames would arrive. The lock is released on every pass so that the sending thread can
  // append.
  while (true) {  // the first progress frame goes at once
    std::lock_guard lock(mutex);
    if (!sent.empty()) break;
  }
  buffer->add_state(record(1));
  buffer->add_durable(log_frame("A"));
  buffer->add_durable(log_frame("B"));
  buffer->set_progress(named("progress", 1));
  channel.close();
  EXPECT_EQ(channel.send_failure(), nullptr);
  // These reads take no lock, so they rely on close having waited for the sending thread to
  // finish.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1]["key"], "A");
  EXPECT_EQ(sent[2]["key"], "B");
  EXPECT_EQ(sent[3]["records"][0]["n"], 1);
  EXPECT_EQ(sent[4]["n"], 1);
  channel.close();  // a second close returns at once
}

TEST(WorkerChannel, SendFailureIsKeptAndReleasesBlockedProducers) {
  std::atomic<int> calls = 0;
  auto buffer = std::make_shared<OutboundBuffer>(OutboundOptions{.queue_limit = 1});
  ks_sdk::WorkerChannel channel([&](std::string_view) {
    // The first send succeeds and the second throws, which ends the sending.
    if (++calls == 2) throw ks_sdk::ProtocolError("pipe gone");
  }, buffer);
  std::vector<std::string> warnings;
  // The sink holds a reference to the local vector, so it has to be reset before the test returns.
  ks_sdk::log::set_sink([&](auto, std::string_view, std::string_view m) { warnings.emplace_back(m); });
  buffer->add_durable(log_frame("1"));
  channel.start();
  // The producer keeps going until the failure reaches it as ChannelError.
  auto producer = std::async(std::launch::async, [&] {
    // With room for one frame, a thousand additions cannot all be queued, so the producer is sure
    // to meet the failure.
    for (int i = 0; i < 1000; ++i) buffer->add_durable(log_frame("more"));
  });
  ASSERT_TRUE(finished(producer));
  // get() rethrows here the exception that stopped the producer's thread.
  EXPECT_THROW(producer.get(), ks_sdk::ChannelError);
  channel.close(1.0);
  ks_sdk::log::set_sink({});
  ASSERT_NE(channel.send_failure(), nullptr);
  EXPECT_THROW(std::rethrow_exception(channel.send_failure()), ks_sdk::ProtocolError);
  // No further send is tried after the one that failed.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(warnings, std::vector<std::string>{"sending to the core failed: pipe gone"});
  EXPECT_THROW(buffer->add_state(record(0)), ks_sdk::ChannelError);
}

TEST(WorkerChannel, CloseGivesUpOnASendThatNeverReturns) {
  // The abandoned thread may outlive this test: the send shares what it waits on.
  auto release = std::make_shared<ks_sdk::Event>();
  auto channel = std::make_unique<ks_sdk::WorkerChannel>([release](std::string_view) { release->wait(30.0); });
  channel->buffer()->add_durable(log_frame("x"));
  channel->start();
  // The send may block for up to 30 seconds, so close returns on its own 0.05-second limit. Giving
  // up this way is not recorded as a send failure.
  channel->close(0.05);
  EXPECT_EQ(channel->send_failure(), nullptr);
  release->set();
  channel.reset();  // the abandoned thread ends on its own
}

TEST(WorkerChannel, NeverStartedCloseReturnsAtOnce) {
  ks_sdk::WorkerChannel channel([](std::string_view) {});
  channel.close();
  // No thread ever ran to drain the buffer, yet an empty one must still report closed after close.
  EXPECT_TRUE(channel.buffer()->closed());
}

}  // namespace
